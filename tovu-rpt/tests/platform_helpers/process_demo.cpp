// A program for the terminate-handling tests.
//
//   process_demo terminate   prints "ready", runs the terminate handling
//                            (its callback says on which thread it runs), 300 ms
//                            after the callback prints "end" and exits 0
//   process_demo silent 0|1  silent_terminate with that flag; a static
//                            object prints "destructor" when destroyed
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "tovu-rpt/process.h"

namespace {

std::atomic<int> g_calls{0};

void say(const char* text) {
    if (write(1, text, strlen(text)) < 0) {
    }
}

void on_signal() {
    ++g_calls;
    say(gettid() != getpid() ? "terminate on its own thread\n" : "terminate on the main thread\n");
}

struct announces_destruction {
    ~announces_destruction() { say("destructor\n"); }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "terminate") {
        tovu::on_terminate(on_signal, nullptr);
        say("ready\n");
        for (int i = 0; i < 10000 && g_calls == 0; ++i)
            usleep(1000);
        usleep(300 * 1000);
        say("end\n");
        return 0;
    }
    if (mode == "silent" && argc > 2) {
        static announces_destruction object;
        tovu::silent_terminate(std::string(argv[2]) == "1");
    }
    return 2;
}
