// VelmoraHelper: installs the daemons and agents of restart and resume and
// serves their command socket. Runs as root.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "tovu-rpt/files.h"
#include "helper/helper.h"
#include "tovu-rpt/init.h"
#include "helper/ipc_communicator.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/process.h"

namespace {

const tovu::errlog g_log("main");

ipc_communicator* g_server = nullptr;

// launchd ends a daemon it unloads with SIGTERM: the socket file goes too.
void terminated() {
    if (g_server)
        g_server->stop();
    tovu::errlog::wait_for_flush();
    _exit(0);
}

// The command line as user defaults: "-key value" sets key.
std::map<std::string, std::string> defaults(int argc, char** argv) {
    std::map<std::string, std::string> out;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string word = argv[i];
        if (word.size() > 1 && word[0] == '-') {
            out[word.substr(1)] = argv[i + 1];
            ++i;
        }
    }
    return out;
}

bool truth(const std::map<std::string, std::string>& d, const std::string& key) {
    auto it = d.find(key);
    if (it == d.end())
        return false;
    const std::string& v = it->second;
    return v == "1" || v == "YES" || v == "yes" || v == "true" || v == "TRUE" || v == "Y" || v == "y";
}

std::string text(const std::map<std::string, std::string>& d, const std::string& key) {
    auto it = d.find(key);
    return it == d.end() ? std::string() : it->second;
}

int run(int argc, char** argv) {
    const std::map<std::string, std::string> d = defaults(argc, argv);
    const std::string folder = tovu::dirname(tovu::get_exe_path());
    tovu::errlog::set_log_file(folder + "/velmora_helper.out");
    tovu::errlog::set_log_rotate(1048576, 1);
    if (truth(d, "test"))
        return run_test_sequence();

    const bool installed = truth(d, "installed");
    const std::string exe = text(d, "exePath");
    const std::string file = text(d, "restoreFile");
    const std::optional<std::string> id = restoreIDFromFile(file);

    if (truth(d, "runInstall")) {
        tovu::errlog::set_log_file(folder + "/velmora_helper_install.out");
        return installServiceNoInstant() ? 0 : 1;
    }
    if (!file.empty() && id) {
        if (!tovu::file_exists(file)) {
            g_log.fmt_verbose("restore file %1% does not exist, removing this service", file);
            if (!uninstallAgent(*id))
                g_log.fmt_verbose("Failed to uninstall agent for %1%", file);
            uninstallServiceRemove(*id);
            tovu::errlog::wait_for_flush();
            _exit(0);
        }
        if (installed) {
            if (!agentInstalled(*id) && (exe.empty() || !installAgent(*id, exe, file)))
                g_log.fmt_verbose("Install agent failed");
        } else {
            if (installService(exe, file, *id))
                return 0;
            g_log.fmt_verbose("Failed to install service, will not be able to resume properly");
            return 1;
        }
    } else if (!file.empty()) {
        g_log.fmt_verbose("Invalid restore file, should remove self");
        return 42;
    }

    std::unique_ptr<ipc_communicator> server(new ipc_communicator(id ? *id : std::string()));
    g_log.fmt_verbose("serving %1%", server->path());
    g_server = server.get();
    tovu::on_terminate(terminated, nullptr);
    // The main thread only waits; the server's threads do the work until
    // the process is ended.
    sigset_t none;
    sigemptyset(&none);
    for (;;)
        sigsuspend(&none);
}

}  // namespace

int main(int argc, char** argv) {
    static tovu::init framework(nullptr);
    tovu::wait_for_flush_task flush;
    return run(argc, argv);
}
