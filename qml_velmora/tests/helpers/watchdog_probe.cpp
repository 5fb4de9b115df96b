// A GUI thread under the watchdog, at a test time scale:
//   watchdog_probe SCALE LOG BLOCK_MS
// After "ready" the GUI thread is blocked for BLOCK_MS of relative time
// (-1: for good); then it prints "unblocked", runs two more watchdog
// periods and prints "alive".
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tovu-rpt/clocks.h"
#include "qml_velmora/gui_executor.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/threads.h"

namespace {
void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: watchdog_probe SCALE LOG BLOCK_MS\n");
        return 2;
    }
    static tovu::init framework(nullptr);
    tovu::set_time_scale_for_test(std::atof(argv[1]));
    tovu::errlog::set_log_file(argv[2]);
    const long long block = std::atoll(argv[3]);
    QCoreApplication app(argc, argv);
    init_executor();
    QTimer::singleShot(0, [block] {
        say("ready");
        tovu::semaphore never(1, 0);
        if (block < 0)
            for (;;) never.wait_ms(1000000);
        never.wait_ms(block);
        say("unblocked");
        QTimer::singleShot(int(tovu::relative_to_real_ms(240000)), [] {
            say("alive");
            QCoreApplication::quit();
        });
    });
    app.exec();
    tovu::errlog::wait_for_flush();
    return 0;
}
