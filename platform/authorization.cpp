#include "platform/authorization.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/dbus_bus.h"
#include "platform/descriptor_io.h"

extern char** environ;

namespace platform {

namespace {

// The user may take a while over the password; a stuck polkit may not.
const uint64_t check_timeout_ms = 120000;

thread_local std::string t_error;

// The process's start time in clock ticks, as polkit identifies a process by
// (field 22 of /proc/self/stat, after the command's closing parenthesis).
uint64_t process_start_time() {
    std::string stat;
    if (!read_text_file("/proc/self/stat", stat))
        return 0;
    size_t at = stat.rfind(')');
    for (int field = 2; at != std::string::npos && field < 22; ++field)
        at = stat.find(' ', at + 1);
    return at == std::string::npos ? 0 : std::strtoull(stat.c_str() + at + 1, nullptr, 10);
}

auth_answer fail_check(dbus_bus& bus, const char* step, int r) {
    bus.fail(step, r);
    t_error = bus.error();
    return auth_answer::failed;
}

auth_answer polkit_check(const std::string& action, const std::string& prompt, const std::string& icon) {
    dbus_bus bus(dbus_bus::system_bus, check_timeout_ms);
    if (!bus.get()) {
        t_error = "polkit: " + bus.error();
        return auth_answer::failed;
    }
    dbus_message_ref m;
    int r = sd_bus_message_new_method_call(bus.get(), &m.m, "org.freedesktop.PolicyKit1",
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r >= 0)
        r = sd_bus_message_append(m.m, "(sa{sv})", "unix-process", 2, "pid", "u", uint32_t(getpid()), "start-time",
                                  "t", process_start_time());
    if (r >= 0)
        r = sd_bus_message_append(m.m, "s", action.c_str());
    // The agent shows these where the action's own texts allow it.
    if (r >= 0)
        r = sd_bus_message_open_container(m.m, 'a', "{ss}");
    if (r >= 0 && !prompt.empty())
        r = sd_bus_message_append(m.m, "{ss}", "polkit.message", prompt.c_str());
    if (r >= 0 && !icon.empty())
        r = sd_bus_message_append(m.m, "{ss}", "polkit.icon_name", icon.c_str());
    if (r >= 0)
        r = sd_bus_message_close_container(m.m);
    // 1: the user may be asked.
    if (r >= 0)
        r = sd_bus_message_append(m.m, "us", uint32_t(1), "");
    if (r < 0)
        return fail_check(bus, "polkit: cannot build the check", r);
    dbus_message_ref reply;
    if (!bus.call(m.m, &reply.m)) {
        t_error = "polkit: " + bus.error();
        return auth_answer::failed;
    }
    int authorized = 0, challenge = 0;
    bool dismissed = false;
    r = sd_bus_message_enter_container(reply.m, 'r', "bba{ss}");
    if (r >= 0)
        r = sd_bus_message_read(reply.m, "bb", &authorized, &challenge);
    if (r >= 0)
        r = sd_bus_message_enter_container(reply.m, 'a', "{ss}");
    const char *key = nullptr, *value = nullptr;
    while (r >= 0 && (r = sd_bus_message_read(reply.m, "{ss}", &key, &value)) > 0)
        if (std::string(key) == "polkit.dismissed" && std::string(value) == "true")
            dismissed = true;
    if (r < 0)
        return fail_check(bus, "polkit: unreadable answer", r);
    t_error.clear();
    if (authorized)
        return auth_answer::allowed;
    return dismissed ? auth_answer::canceled : auth_answer::denied;
}

// The test double's answer.
auth_answer agent_answer(const char* agent, const std::string& right, const std::string& prompt,
                         const std::string& icon) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return auth_answer::failed;
    const std::string program(agent);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(right.c_str()),
                               const_cast<char*>(prompt.c_str()), const_cast<char*>(icon.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string answer;
    if (rc == 0)
        read_all(out[0], answer);
    ::close(out[0]);
    if (rc != 0)
        return auth_answer::failed;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string line = answer.substr(0, answer.find('\n'));
    if (line == "allow")
        return auth_answer::allowed;
    if (line == "deny")
        return auth_answer::denied;
    if (line == "cancel")
        return auth_answer::canceled;
    return auth_answer::failed;
}

}  // namespace

std::string polkit_action(const std::string& right) {
    if (right == "system.privilege.admin")
        return "com.kandrel.velmora.elevate";
    if (right == "com.apple.ServiceManagement.blesshelper")
        return "com.kandrel.velmora.install-helper";
    return std::string();
}

std::string last_authorization_error() { return t_error; }

auth_answer authorize(const std::string& right, const std::string& prompt, const std::string& icon) {
    const char* agent = getenv("VELMORA_AUTH_AGENT");
    if (agent && *agent)
        return agent_answer(agent, right, prompt, icon);
    const std::string action = polkit_action(right);
    if (action.empty()) {
        t_error = "polkit: no action for the right " + right;
        return auth_answer::failed;
    }
    return polkit_check(action, prompt, icon);
}

int auth_status(auth_answer answer) {
    switch (answer) {
    case auth_answer::allowed:
        return 0;
    case auth_answer::denied:
        return -60005;
    case auth_answer::canceled:
        return -60006;
    case auth_answer::failed:
        break;
    }
    return -60008;
}

}  // namespace platform
