// elevon: runs a program with administrator rights after the authorization
// prompt (its output copied to ours), or as a given user. No framework: the
// C library and the system's authorization, alert and log alone. Started
// by a user, it asks polkit, then runs itself as root through pkexec (the
// polkit action names this program), and that run starts the program.
//
//   elevon [--i=ICON] [--p=PROMPT] [--at=ALERT] [--ac=CAPTION] PROGRAM ARGS...
//   elevon --s=UID PROGRAM ARGS...
//
// Exit status: 0 after a run, 1 when the run was refused or failed, 2 when
// the prompt was cancelled, 253 when the user could not be switched to,
// 254 when the program after "--s=" could not be started.
#include <errno.h>
#include <grp.h>
#include <spawn.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/authorization.h"
#include "platform/user_alert.h"

extern char** environ;

namespace {

const char* const pkexec_program = "/usr/bin/pkexec";

enum class run_result { done, canceled, failed };

bool starts(const char* arg, const char* prefix) { return std::strncmp(arg, prefix, std::strlen(prefix)) == 0; }

run_result auth_failed() {
    platform::system_log("elevon", "Auth failed");
    return run_result::failed;
}

// This program again as root, through pkexec, to run program: its output
// reaches ours directly. pkexec ends with the program's status, 126 or
// 127 when it refused or failed.
run_result through_pkexec(const std::string& program, const std::vector<std::string>& args) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return auth_failed();
    self[n] = 0;
    std::vector<char*> argv{const_cast<char*>(pkexec_program), self, const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    fflush(stdout);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, pkexec_program, nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        std::fprintf(stderr, "elevon: cannot start %s: %s\n", pkexec_program, std::strerror(rc));
        return auth_failed();
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? run_result::done : auth_failed();
}

// Runs program as root after a yes to the administrator right, copying its
// output to ours.
run_result makesudo(const std::string& program, const std::vector<std::string>& args, const std::string* icon,
                    const std::string* prompt) {
    const platform::auth_answer answer =
        platform::authorize("system.privilege.admin", prompt ? *prompt : std::string(), icon ? *icon : std::string());
    if (answer == platform::auth_answer::canceled)
        return run_result::canceled;
    if (answer != platform::auth_answer::allowed) {
        const std::string why = platform::last_authorization_error();
        if (!why.empty())
            std::fprintf(stderr, "elevon: %s\n", why.c_str());
        return auth_failed();
    }
    // The privileged run is a run as root: nothing else can give the rights.
    if (geteuid() != 0)
        return through_pkexec(program, args);
    int out[2];
    if (pipe(out) != 0)
        return auth_failed();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return auth_failed();
    }
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (setuid(0) == 0)
            execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    char buffer[1024];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || fwrite(buffer, 1, size_t(n), stdout) != size_t(n))
            break;
    }
    fflush(stdout);
    close(out[0]);
    int status = 0;
    bool ran = false;
    for (pid_t ended; (ended = wait(&status)) > 0 || errno == EINTR;)
        if (ended == pid)
            ran = WIFEXITED(status) && WEXITSTATUS(status) != 127;
    // A program that could not be started is a failed privileged run.
    return ran ? run_result::done : auth_failed();
}

// "--s=": the user id is its decimal digits, nothing else; the groups are
// that user's, so nothing of ours stays with the program.
int switch_user(const char* id, char** rest) {
    if (!*id || std::strspn(id, "0123456789") != std::strlen(id) || std::strlen(id) > 10) {
        std::printf("setuid failed: %d.\n", EINVAL);
        return -3;
    }
    const unsigned long value = std::strtoul(id, nullptr, 10);
    const uid_t uid = uid_t(value);
    if (value != uid) {
        std::printf("setuid failed: %d.\n", EINVAL);
        return -3;
    }
    const passwd* pw = getpwuid(uid);
    const gid_t gid = pw ? pw->pw_gid : gid_t(uid);
    const bool groups = pw ? initgroups(pw->pw_name, gid) == 0 : setgroups(1, &gid) == 0;
    if (!groups || setgid(gid) != 0 || setuid(uid) != 0) {
        std::printf("setuid failed: %d.\n", errno);
        return -3;
    }
    if (!rest[0])
        return -2;
    execv(rest[0], rest);
    return -2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string icon, prompt, alert_text, alert_caption;
    bool has_icon = false, has_prompt = false, has_alert = false, has_caption = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (starts(a, "--s="))
            return switch_user(a + 4, argv + i + 1);
        if (starts(a, "--i=")) {
            icon = a + 4;
            has_icon = true;
        } else if (starts(a, "--p=")) {
            prompt = std::string(a + 4) + "\n\n";
            has_prompt = true;
        } else if (starts(a, "--at=")) {
            alert_text = a + 5;
            has_alert = true;
        } else if (starts(a, "--ac=")) {
            alert_caption = a + 5;
            has_caption = true;
        } else {
            const std::vector<std::string> args(argv + i + 1, argv + argc);
            const run_result r = makesudo(a, args, has_icon ? &icon : nullptr, has_prompt ? &prompt : nullptr);
            if (r == run_result::failed && has_alert) {
                std::string why;
                platform::display_alert(has_caption ? alert_caption : std::string(), alert_text, &why);
                if (!why.empty())
                    std::fprintf(stderr, "elevon: no desktop notification (%s); the alert is in %s\n", why.c_str(),
                                 platform::alerts_file().c_str());
            }
            return r == run_result::done ? 0 : r == run_result::canceled ? 2 : 1;
        }
    }
    return 0;
}
