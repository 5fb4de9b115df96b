// The application's start-up for the modes that need no user interface:
// the installation steps and the crash-report upload. The user interface
// itself is not part of this build; any other start says so.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_shell.h"
#include "config_store.h"
#include "error_reporting.h"
#include "files.h"
#include "init.h"
#include "log.h"
#include "platform/sysroot.h"
#include "plugin_def.h"
#include "program_update.h"
#include "sysfacts.h"

namespace {

bool starts_with(const std::string& s, const char* head) { return s.compare(0, strlen(head), head) == 0; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && starts_with(args[1], "-psn"))
        args.erase(args.begin() + 1);
    static tovu::init framework(nullptr);
    xstd::init_storage();
    const std::string installed = velmora::get_loc_installed();
    const std::string resources = tovu::dirname(installed) + "/Resources";
    // Installed means inside the system's Applications folder; anywhere else
    // this is the instant program.
    tovu::instant_app = !starts_with(installed, platform::system_path("/Applications/").c_str());
    velmora::set_loc_folders({installed, installed + "/plugins", resources + "/plugins"});
    tovu::errlog::set_log_file(installed + "/trace.out");
    if (args.size() > 1 && args[1] == "--upload-error-report") {
        try {
            tovu::error_reporting_check(&velmora::quiet_error_reporting_cb, args);
        } catch (...) {
            // Nothing was sent; the reason is in the log.
        }
        tovu::errlog::wait_for_flush();
        return 0;
    }
    if (args.size() > 1 && (starts_with(args[1], "--setup") || args[1] == "/VERYSILENT")) {
        velmora::check_setup(args);
        tovu::errlog::wait_for_flush();
        return 0;
    }
    fprintf(stderr, "velmora: the user interface is not part of this build\n");
    return 2;
}
