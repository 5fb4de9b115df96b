// A program that crashes on request, for the crash handler's tests.
//
//   crash_demo [--limit] [--final FILE] [--threads N] [--truncated-map FILE]
//              [--no-install] ACTION
//
// ACTION: segv, deep (150 nested calls, then segv), anon (runs an illegal
// instruction in anonymous memory), abort, abort-loader-held (abort while
// another thread holds the loader's lock; an alarm ends the program when the
// handler blocks), drop-dead, two (two threads fault at once), none (exits 0).
//
// Before acting it prints "pid=", "global=" (the address of a known global)
// and "threads=" (its thread count) lines to the standard output.
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/crash.h"
#include "tovu-rpt/threads.h"

extern "C" {
// Found in the core file at the offset its segment gives.
__attribute__((used)) unsigned char velmora_known_global[32] = "known-global:0123456789abcdefgh";
}

namespace {

char g_marker[4096];
volatile uintptr_t g_bad_address = 8;
std::atomic<int> g_ready{0};

void final_function() {
    const int fd = open(g_marker, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        if (write(fd, "ran\n", 4) != 4) {
        }
        close(fd);
    }
}

// Whether another thread sits in read(2): the crash waiter, once it runs.
// This thread reads its own entry from inside read(2), so it is skipped.
bool waiter_waiting() {
    bool found = false;
    const std::string self = std::to_string(gettid());
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || self == e->d_name)
                continue;
            char path[64], text[16] = {0};
            snprintf(path, sizeof path, "/proc/self/task/%s/syscall", e->d_name);
            if (FILE* f = fopen(path, "r")) {
                if (fgets(text, sizeof text, f) && strncmp(text, "0 ", 2) == 0)
                    found = true;
                fclose(f);
            }
        }
        closedir(d);
    }
    return found;
}

int count_threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// Parks inside dl_iterate_phdr, which holds the loader's lock meanwhile.
std::atomic<int> g_loader_held{0};
int hold_loader(dl_phdr_info*, size_t, void*) {
    g_loader_held = 1;
    for (;;)
        pause();
}

}  // namespace

extern "C" __attribute__((noinline)) void before_crash() { asm volatile(""); }

// Not instrumented: a sanitizer would report two threads' faulting stores
// as a race before they fault. The call gives it a frame of its own (the
// compiler sets up none in a leaf), as most crashing functions have.
extern "C" __attribute__((noinline, no_sanitize("address", "thread", "undefined"))) void crash_here() {
    before_crash();
    *reinterpret_cast<volatile int*>(g_bad_address) = 1;
}

extern "C" __attribute__((noinline)) int recurse_then_crash(int depth) {
    if (depth == 0)
        crash_here();
    else
        recurse_then_crash(depth - 1);
    // Work after the call keeps every frame on the stack.
    return int(g_bad_address) + depth;
}

extern "C" __attribute__((noinline)) int recurse_forever(int depth) {
    volatile char frame[256];
    frame[0] = char(depth);
    return recurse_forever(depth + 1) + frame[0];
}

// A framework thread that overflows its stack: only an alternate stack lets
// the handler run.
struct overflow_thread : tovu::thread {
    overflow_thread() : tovu::thread(true, "overflow", 1) {}
    void run() override { recurse_forever(0); }
};

int main(int argc, char** argv) {
    bool limit = false, install = true;
    int threads = 0;
    const char* truncated = nullptr;
    std::string action = "none";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--limit")
            limit = true;
        else if (a == "--no-install")
            install = false;
        else if (a == "--final" && i + 1 < argc)
            snprintf(g_marker, sizeof g_marker, "%s", argv[++i]);
        else if (a == "--threads" && i + 1 < argc)
            threads = atoi(argv[++i]);
        else if (a == "--truncated-map" && i + 1 < argc)
            truncated = argv[++i];
        else
            action = a;
    }
    if (install) {
        tovu::enable_debug_dump();
        if (limit)
            tovu::limit_debug_dumps();
    }
    if (g_marker[0])
        tovu::set_crash_call(final_function);

    if (truncated) {
        // A mapping whose file shrank: its pages can no longer be read.
        const int fd = open(truncated, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, 8192) != 0)
            return 2;
        void* p = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED || ftruncate(fd, 0) != 0)
            return 2;
    }

    const bool hold = action == "abort-loader-held";
    if (hold) {
        std::thread([] { dl_iterate_phdr(hold_loader, nullptr); }).detach();
        while (!g_loader_held)
            usleep(1000);
    }
    const int expected = 1 + threads + (hold ? 1 : 0) + (install ? 1 : 0);
    for (int i = 0; i < threads; ++i)
        std::thread([] {
            ++g_ready;
            for (;;)
                sleep(1000);
        }).detach();
    // Generous for a loaded machine; a set-up that never completes shows in
    // the thread count printed below.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((g_ready < threads || count_threads() < expected || (install && !waiter_waiting())) &&
           std::chrono::steady_clock::now() < give_up)
        usleep(1000);

    printf("pid=%d\nglobal=%p\nthreads=%d\n", int(getpid()), static_cast<void*>(velmora_known_global),
           count_threads());
    fflush(stdout);

    if (action == "segv") {
        crash_here();
    } else if (action == "deep") {
        recurse_then_crash(150);
    } else if (action == "anon") {
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        static const unsigned char ud2[2] = {0x0f, 0x0b};
        memcpy(page, ud2, sizeof ud2);
        mprotect(page, 4096, PROT_READ | PROT_EXEC);
        reinterpret_cast<void (*)()>(page)();
    } else if (action == "overflow") {
        (new overflow_thread)->detach();
        for (;;)
            sleep(1000);
    } else if (action == "abort") {
        abort();
    } else if (action == "abort-loader-held") {
        alarm(120);
        abort();
    } else if (action == "drop-dead") {
        tovu::drop_dead();
    } else if (action == "two") {
        std::atomic<int> go{0};
        auto body = [&] {
            ++go;
            while (go < 2) {
            }
            crash_here();
        };
        std::thread a(body), b(body);
        a.join();
        b.join();
    } else if (action != "none") {
        return 3;
    }
    return 0;
}
