#include "platform/launchd_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/descriptor_io.h"
#include "platform/sysroot.h"

extern char** environ;

namespace platform {

namespace {

const char* const record_version = "velmora-launchd-job 1";

bool plain_label(const std::string& label) {
    return !label.empty() && label != "." && label != ".." && label.find('/') == std::string::npos &&
           label.find('\0') == std::string::npos;
}

std::string record_path(const std::string& label) { return launchd_system_domain_dir() + "/" + label + ".job"; }

}  // namespace

bool launchd_start_detached(const std::vector<std::string>& args, const std::string& out, std::string& error,
                            pid_t* pid) {
    // Everything the children use is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    const pid_t first = fork();
    if (first < 0) {
        error = std::string("fork: ") + strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (first == 0) {
        setsid();
        const pid_t second = fork();
        if (second != 0) {
            if (::write(report[1], &second, sizeof second) != sizeof second) {
            }
            _exit(0);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        const int log = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
        if (in >= 0)
            dup2(in, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    ::close(report[1]);
    pid_t started = -1;
    if (::read(report[0], &started, sizeof started) != sizeof started)
        started = -1;
    ::close(report[0]);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid)
        *pid = started;
    return true;
}

std::string launchd_daemon_file(const std::string& label) {
    return system_path("/Library/LaunchDaemons/" + label + ".plist");
}

std::string launchd_agent_file(const std::string& label) {
    return system_path("/Library/LaunchAgents/" + label + ".plist");
}

std::string launchd_system_domain_dir() { return system_path("/var/db/velmora-launchd/system"); }

bool launchd_submit_job(const launchd_job& job, std::string& error) {
    if (!plain_label(job.label)) {
        error = "invalid label";
        return false;
    }
    if (job.program_arguments.empty() || job.program_arguments[0].empty() || job.program_arguments[0][0] != '/') {
        error = "the program must be an absolute path";
        return false;
    }
    if (!make_folders(launchd_system_domain_dir(), 0700)) {
        error = std::string("cannot make the domain folder: ") + strerror(errno);
        return false;
    }
    std::string record = std::string(record_version) + '\0' + (job.run_at_load ? "1" : "0") + '\0';
    for (const std::string& a : job.program_arguments)
        record += a + '\0';
    const std::string path = record_path(job.label);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? std::string("job already submitted") : std::string("cannot record the job: ") + strerror(errno);
        return false;
    }
    const bool written = write_all(fd, record.data(), record.size());
    const int write_error = errno;
    ::close(fd);
    if (!written) {
        unlink(path.c_str());
        error = std::string("cannot record the job: ") + strerror(write_error);
        return false;
    }
    if (job.run_at_load &&
        !launchd_start_detached(job.program_arguments, launchd_system_domain_dir() + "/" + job.label + ".out", error)) {
        unlink(path.c_str());
        return false;
    }
    return true;
}

bool launchd_remove_job(const std::string& label) {
    return plain_label(label) && unlink(record_path(label).c_str()) == 0;
}

bool launchd_submitted_job(const std::string& label, launchd_job& job) {
    std::string text;
    if (!plain_label(label) || !read_text_file(record_path(label), text))
        return false;
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t end; (end = text.find('\0', from)) != std::string::npos; from = end + 1)
        fields.push_back(text.substr(from, end - from));
    if (from != text.size() || fields.size() < 3 || fields[0] != record_version ||
        (fields[1] != "0" && fields[1] != "1"))
        return false;
    job.label = label;
    job.run_at_load = fields[1] == "1";
    job.program_arguments.assign(fields.begin() + 2, fields.end());
    return true;
}

}  // namespace platform
