// Restart and resume on the shared computer: the restore file goes to the
// privileged helper, which starts this program again after the restart; the
// resumed program watches for its user leaving; and the restart itself.
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "plugins/desktop/driver/background.h"
#include "plugins/desktop/driver/current_app.h"
#include "plugins/desktop/plugin/desktop_plugin.h"
#include "plugins/desktop/plugin/encoder_proxy.h"
#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/ipc.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"
#include "platform/authorization.h"
#include "platform/helper_labels.h"
#include "platform/launchd_system.h"
#include "platform/path_wait.h"
#include "platform/restart_recorder.h"
#include "platform/sysroot.h"
#include "tovu-rpt/process.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"

namespace desktop {

namespace {

const tovu::errlog g_init_log("restart_init");
const tovu::errlog g_bless_log("bless_helper");
const tovu::errlog g_restart_log("restart_computer");
const tovu::errlog g_initiate_log("init_restart_");
const tovu::errlog g_switch_log("user_switch_handler");
const tovu::errlog g_poll_log("poll_console_user");

const char* const enable_label = "com.kandrel.velmora.helper_enable";
const int64_t restart_delay_ms = 10000;
const int64_t console_poll_ms = 2000;

std::mutex g_observer_mutex;
restart_recorder g_observer;
std::once_flag g_watchers_once;

// Ends this process with status once the log has its last lines. No static
// destructor runs: other threads are still live.
[[noreturn]] void end_process(int status) {
    tovu::errlog::wait_for_flush();
    _exit(status);
}

void end_on_signal() { end_process(0); }

// The programs installed for every user live here. The system root is
// taken as its real folder, since the running executable's path is one.
bool installed_program(const std::string& exe) {
    std::string apps = platform::system_path("/Applications");
    if (char* real = realpath(apps.c_str(), nullptr)) {
        apps = real;
        free(real);
    }
    return starts_with(exe, apps + "/Velmora");
}

// The application bundle of the running executable: the folder above
// "Contents/MacOS" in a bundle, else the executable's own folder.
std::string main_bundle() {
    const std::string dir = tovu::dirname(tovu::get_exe_path());
    return ends_with(dir, "/Contents/MacOS") ? tovu::dirname(tovu::dirname(dir)) : dir;
}

void schedule_console_poll() {
    tovu::fut<int> due = tovu::ptimer(tovu::relative_time() + console_poll_ms);
    tovu::pcall_(tovu::scheduler_pool(), [](int) { poll_console_user(); }, due);
}

// The workspace's notices carry the notification too; this side needs the
// code, and hears only the session and power-off ones (not sleep or lock).
void on_workspace_notice(int32_t code, void*) {
    if (code >= 0 && code <= 2)
        user_switch_handler(code);
}

}  // namespace

void to_parent_folder(std::string& path) { path = tovu::dirname(path); }

void restart_deinit() {}

bool restart_init(const std::string& file) {
    g_init_log.fmt_verbose("init to file %3%\n%1%(safemode=%2%)", "false", "false", file);
    const std::string name = tovu::basename(file);
    if (!ends_with(file, ".dat") || name.size() <= 4) {
        g_init_log.fmt_verbose("not a valid dat file, will not enable restart and resume");
        return false;
    }
    const std::string id = name.substr(0, name.size() - 4);
    const std::string agent_file = platform::launchd_agent_file(std::string(platform::restart_agent_label) + "." + id);

    if (tovu::file_exists(agent_file)) {
        // The helper's agent started this program: watch for its user going.
        std::call_once(g_watchers_once, [] {
            tovu::on_terminate(end_on_signal, nullptr);
            register_workspace_handler(on_workspace_notice);
            if (running_as_console_user())
                schedule_console_poll();
        });
        return true;
    }

    const std::string helper = tovu::dirname(get_this_dll_path()) + "/VelmoraHelper";
    const bool installed = installed_program(tovu::get_exe_path());
    std::string socket_file;
    if (!installed) {
        if (!bless_helper(helper, id, file))
            g_init_log.fmt_verbose("Failed to start instant helper");
        socket_file = ipc_priv::socket_path("velmora_helper_" + id, false);
    } else {
        if (!tovu::file_exists(platform::launchd_daemon_file(platform::helper_daemon_label)))
            bless_helper(helper, std::string(), std::string());
        socket_file = ipc_priv::socket_path("velmora_helper", false);
    }

    g_init_log.fmt_verbose("checking for %1%", socket_file);
    // The helper's socket appears once it serves: woken by its creation,
    // 3.2 s of the framework clock at most.
    if (!tovu::file_exists(socket_file)) {
        g_init_log.fmt_verbose("sleeping");
        platform::wait_for_path(socket_file, tovu::relative_to_real_ms(3200));
    }

    if (installed) {
        if (!tovu::file_exists(socket_file)) {
            g_init_log.fmt_verbose("Failed to enable restart and resume, helper is not installed");
            return false;
        }
        netbuf command;
        tovu_packet<std::string>::push(command, file);
        tovu_packet<std::string>::push(command, std::string("rnr_register"));
        // The program may end only once the helper holds the file: its reply
        // is empty on success and names the failure otherwise.
        std::string reply;
        if (!tovu::ipc::sendCommand("velmora_helper", command.to_string(), &reply))
            return false;
        if (!reply.empty()) {
            g_init_log.fmt_verbose("helper refused the restore file: %1%", reply);
            return false;
        }
        g_init_log.fmt_verbose("Restart and resume enabled, exiting...");
        end_process(0);
    }
    if (tovu::file_exists(agent_file) &&
        tovu::file_exists(platform::launchd_daemon_file(std::string(platform::helper_daemon_label) + "." + id))) {
        g_init_log.fmt_verbose("Restart and resume enabled, exiting...");
        tovu::errlog::wait_for_flush();
        tovu::silent_terminate(false);
    }
    g_init_log.fmt_verbose("Failed to enable restart and resume, helper is not installed");
    return false;
}

bool bless_helper(const std::string& helper, const std::string& id, const std::string& file) {
    const platform::auth_answer answer =
        platform::authorize("com.apple.ServiceManagement.blesshelper", std::string(), std::string());
    if (answer != platform::auth_answer::allowed) {
        // Nothing is submitted; the missing helper is reported by the caller.
        g_bless_log.fmt_verbose("authorization failed: %1%", platform::auth_status(answer));
        if (!platform::last_authorization_error().empty())
            g_bless_log.fmt_verbose("%1%", platform::last_authorization_error());
        return true;
    }
    platform::launchd_remove_job(enable_label);
    platform::launchd_job job;
    job.run_at_load = true;
    if (!id.empty() && !file.empty()) {
        job.label = std::string(enable_label) + "." + id;
        // A job of an earlier attempt for this session would refuse the new one.
        platform::launchd_remove_job(job.label);
        job.program_arguments = {helper, "-exePath", main_bundle(), "-restoreFile", file};
    } else {
        job.label = enable_label;
        job.program_arguments = {helper, "-runInstall", "1"};
    }
    std::string error;
    if (!platform::launchd_submit_job(job, error)) {
        g_bless_log.fmt_verbose("Authenticated install submit failed with error %1%", error);
        return false;
    }
    return true;
}

void set_restart_recorder(restart_recorder r) {
    std::lock_guard<std::mutex> l(g_observer_mutex);
    g_observer = std::move(r);
}

void restart_computer(bool force, const std::string& message) {
    tovu::fut<int> due = tovu::ptimer(tovu::relative_time() + restart_delay_ms);
    tovu::pcall_(tovu::scheduler_pool(), [force, message](int) {
        init_restart_();
        restart_recorder observer;
        {
            std::lock_guard<std::mutex> l(g_observer_mutex);
            observer = g_observer;
        }
        if (observer)
            observer(force, message);
    }, due);
    // The alert does not hold the restart back.
    g_restart_log.fmt_verbose("alert: %1%", message);
}

void init_restart_() {
    std::string why;
    const int status = platform::request_system_restart(&why);
    if (status != 0) {
        g_initiate_log.fmt_verbose("Failed to initiate restart: OS Error(%1%)", status);
        g_initiate_log.fmt_verbose("%1%", why);
    }
    else
        g_initiate_log.fmt_verbose("Computer is going to restart");
}

void user_switch_handler(int event) {
    g_switch_log.fmt_verbose("session switch detected, exiting");
    g_switch_log.fmt_verbose("caught user notification: %1%", event);
    if (event != 0 && event != 2)
        return;
    try {
        tovu::delete_file(marker_path());
    } catch (const tovu::exception& e) {
        g_switch_log.fmt_verbose("failed to remove bg optimize counter: %1%", e.description());
    } catch (...) {
        g_switch_log.fmt_verbose("failed to remove bg optimize counter: unknown error");
    }
    end_process(0);
}

void poll_console_user() {
    try {
        if (running_as_console_user()) {
            schedule_console_poll();
            return;
        }
        g_poll_log.fmt_verbose("console user changed");
        tovu::errlog::wait_for_flush();
        tovu::silent_terminate(false);
    } catch (...) {
        // A failed check would end the polling unseen: say so, as the next console change then goes unnoticed.
        g_poll_log.caught("console user check");
    }
}

}  // namespace desktop
