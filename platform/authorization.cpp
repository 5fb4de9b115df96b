#include "platform/authorization.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/descriptor_io.h"

extern char** environ;

namespace platform {

auth_answer authorize(const std::string& right, const std::string& prompt, const std::string& icon) {
    const char* agent = getenv("VELMORA_AUTH_AGENT");
    if (!agent || !*agent)
        return auth_answer::failed;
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
