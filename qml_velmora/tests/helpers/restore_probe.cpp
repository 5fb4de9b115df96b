// The start-up restore under the GUI watchdog, at a test time scale:
//   restore_probe SCALE LOG FILE
// Prints "waiting" as the check of FILE begins, "beat" at each 30 s
// (relative) tick of a timer on the GUI thread, then "restored" (exit 0) or
// "error TEXT" (exit 1).
#include <QGuiApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tovu-rpt/clocks.h"
#include "common/configuration.h"
#include "common/plugin_host.h"
#include "qml_velmora/session_cb.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"
#include "qml_velmora/connect_restore.h"
#include "qml_velmora/gui_executor.h"
#include "qml_velmora/qml_types.h"

namespace {
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: restore_probe SCALE LOG FILE\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    static tovu::init framework(nullptr);
    tovu::set_time_scale_for_test(std::atof(argv[1]));
    xstd::init_storage();
    tovu::errlog::set_log_file(argv[2]);
    init_executor();
    velmora::plugin_host_startup(framework.api(), false);
    velmora::session::startup(nullptr);
    VorqState::init();
    velmora::set_global_notification(velmora::create_notification({}));
    const std::vector<std::string> args{argv[0], "--connect-restore", argv[3]};
    velmora::configuration_simple("config")->set_vector("app_args", args);

    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [] { say("beat"); });
    QTimer::singleShot(0, [&beat, args] {
        say("waiting");
        beat.start(int(tovu::relative_to_real_ms(30000)));
        int status = 0;
        try {
            velmora_qml::check_connect_restore(args);
            say("restored");
        } catch (const tovu::exception& e) {
            say("error " + e.description());
            status = 1;
        }
        tovu::errlog::wait_for_flush();
        // The session may still be starting: nothing is torn down.
        _exit(status);
    });
    return app.exec();
}
