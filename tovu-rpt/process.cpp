// Child programs and terminate handling: see process.h.
#include "tovu-rpt/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/crash.h"
#include "tovu-rpt/exception.h"
#include "platform/desktop_open.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/url.h"

namespace tovu {

namespace {

// Everything a child needs after fork, made before it: the argument vector,
// the paths execvp would try, and the shell's argument vector for a file
// that is no executable format (execvp's fallback).
struct exec_plan {
    std::vector<std::string> words;
    std::vector<char*> argv;
    std::vector<std::string> candidates;
    std::vector<char*> shell_argv;

    exec_plan(const std::string& program, const std::vector<std::string>& args) {
        words.reserve(args.size() + 1);
        words.push_back(program);
        words.insert(words.end(), args.begin(), args.end());
        for (std::string& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        shell_argv.push_back(const_cast<char*>("/bin/sh"));
        shell_argv.push_back(nullptr);   // the candidate, set in the child
        for (size_t i = 1; i < words.size(); ++i)
            shell_argv.push_back(&words[i][0]);
        shell_argv.push_back(nullptr);

        if (program.find('/') != std::string::npos) {
            candidates.push_back(program);
            return;
        }
        if (program.empty())
            return;
        const char* path = getenv("PATH");
        std::string dirs = path ? path : "/bin:/usr/bin";
        size_t from = 0;
        for (;;) {
            const size_t colon = dirs.find(':', from);
            std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
            candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
            if (colon == std::string::npos)
                break;
            from = colon + 1;
        }
    }

    // In the child: execvp's search over the prepared paths.
    void exec() {
        for (std::string& c : candidates) {
            execv(c.c_str(), argv.data());
            if (errno == ENOEXEC) {
                shell_argv[1] = &c[0];
                execv("/bin/sh", shell_argv.data());
            }
        }
    }
};

// Child side, async-signal-safe only.
void reset_signals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
}

void close_from(unsigned first) {
    if (syscall(SYS_close_range, first, ~0U, 0) == 0)
        return;
    for (int fd = getdtablesize() - 1; fd >= int(first); --fd)
        close(fd);
}

// A descriptor moved to 3 or above, so two dup2 calls onto 0 and 1 cannot
// overwrite each other.
int above_stdio(int fd) {
    if (fd > 2)
        return fd;
    return fcntl(fd, F_DUPFD, 3);
}

[[noreturn]] void child_failed() {
    ::kill(getpid(), SIGKILL);
    for (;;)
        pause();
}

int64_t status_of(int st) {
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return -int64_t(WTERMSIG(st));
    return -1;
}

pid_t wait_blocking(pid_t pid, int* st) {
    pid_t r;
    do
        r = waitpid(pid, st, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

void close_fd(int32_t& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

process::process(const std::string& program, const std::vector<std::string>& args) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    auto close_all = [&] {
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0)
                close(fd);
    };
    if (pipe2(in, O_CLOEXEC) != 0)
        throw exception::system_error("init_", "pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
        exception e = exception::system_error("init_", "pipe");
        close_all();
        throw e;
    }
    exec_plan plan(program, args);
    const pid_t pid = fork();
    if (pid < 0) {
        exception e = exception::system_error("init_", "fork");
        close_all();
        throw e;
    }
    if (pid == 0) {
        reset_signals();
        const int r = above_stdio(in[0]);
        const int w = above_stdio(out[1]);
        if (r < 0 || w < 0 || dup2(r, 0) < 0 || dup2(w, 1) < 0)
            child_failed();
        close_from(3);
        plan.exec();
        child_failed();
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    m_pid = pid;
}

process::~process() {
    close_fd(m_in);
    close_fd(m_out);
    kill(-9);
}

bool process::read(reader_fn reader, void* context, int timeout) {
    if (m_out < 0)
        throw exception::function("read");
    if (timeout > 0) {
        bool readable = false, error = false;
        wait_for_event(m_out, &readable, nullptr, &error, timeout);
        if (!readable && !error) {
            kill(-9);
            throw exception::function("read");
        }
    }
    ssize_t n;
    do
        n = ::read(m_out, m_buffer, sizeof m_buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        throw exception::function("read");
    if (n == 0)
        return false;
    if (reader)
        reader(context, m_buffer, size_t(n));
    return true;
}

void process::string_reader(void* context, const char* bytes, size_t length) {
    static_cast<std::string*>(context)->append(bytes, length);
}

bool process::done() {
    if (m_pid == -1)
        return true;
    int st = 0;
    pid_t r;
    do
        r = waitpid(m_pid, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        throw exception::function("done");
    if (r == 0 || !(WIFEXITED(st) || WIFSIGNALED(st)))
        return false;
    m_status = status_of(st);
    m_pid = -1;
    return true;
}

void process::kill(int64_t status) {
    if (m_pid == -1)
        return;
    ::kill(m_pid, SIGKILL);
    int st;
    wait_blocking(m_pid, &st);
    m_pid = -1;
    m_status = status;
}

int process::system(const std::string& program, const std::vector<std::string>& args, int timeout) {
    const int64_t deadline = timeout != -1 ? relative_time() + timeout : 0;
    exec_plan plan(program, args);
    const pid_t pid = fork();
    if (pid < 0)
        throw exception::function("system");
    if (pid == 0) {
        reset_signals();
        close_from(3);
        if (timeout == -1) {
            setsid();
            if (fork() != 0)
                child_failed();   // the intermediate child; the grandchild runs on
        }
        plan.exec();
        child_failed();
    }
    int st = 0;
    if (timeout == -1) {
        wait_blocking(pid, &st);
        return 0;
    }
    for (;;) {
        if (relative_time() > deadline) {
            ::kill(pid, SIGKILL);
            wait_blocking(pid, &st);
            throw exception::function("system");
        }
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            throw exception::function("system");
        if (r == pid && (WIFEXITED(st) || WIFSIGNALED(st)))
            return int(status_of(st));
        usleep(100 * 1000);
    }
}

bool process::start_detached(const std::string& program, const std::vector<std::string>& args) {
    exec_plan plan(program, args);
    // The program's exec closes the write end; a failure writes its errno.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(report[0]);
        close(report[1]);
        errno = e;
        return false;
    }
    if (pid == 0) {
        reset_signals();
        close(report[0]);
        if (report[1] != 3 && (dup2(report[1], 3) != 3 || fcntl(3, F_SETFD, FD_CLOEXEC) != 0))
            child_failed();
        close_from(4);
        setsid();
        const pid_t inner = fork();
        if (inner == 0) {
            plan.exec();
        } else if (inner > 0) {
            child_failed();   // the intermediate child; the grandchild runs on
        }
        const int e = errno;
        (void)!::write(3, &e, sizeof e);
        child_failed();
    }
    close(report[1]);
    int st = 0;
    wait_blocking(pid, &st);
    int e = 0;
    ssize_t n;
    do
        n = ::read(report[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == ssize_t(sizeof e)) {
        errno = e;
        return false;
    }
    return true;
}

std::string process::system_immediate(const std::string& program,
                                      const std::vector<std::string>& args, int64_t* status,
                                      int timeout) {
    process p(program, args);
    std::string out;
    while (p.read(&string_reader, &out, timeout)) {
    }
    if (status)
        *status = p.done() ? p.exit_status() : -1;
    return out;
}

void generic_open(const std::string& target) {
    process::system("/usr/bin/env", {platform::open_command(), target}, -1);
}

void send_email(const std::string& to, const std::string& subject, const std::string& body,
                const std::string& extra) {
    (void)extra;
    mailto link;
    link.to = to;
    link.subject = subject;
    link.body = body;
    generic_open(link.as_string());
}

// --- Terminate handling ---

namespace {

// The handler's only act is one write(2) to this pipe: async-signal-safe, and
// a blocking read that every runtime lets signals interrupt.
int g_terminate_pipe[2] = {-1, -1};
void (*g_terminate_callback)() = nullptr;
bool g_terminate_installed = false;

class terminate_thread : public thread {
public:
    explicit terminate_thread(void* data) : thread(true, "", 0), m_data(data) {}
    void run() override {
        char byte;
        while (read(g_terminate_pipe[0], &byte, 1) != 1) {
            if (errno != EINTR)
                return;
        }
        if (g_terminate_callback)
            g_terminate_callback();
    }

private:
    void* m_data;
};

void terminate_handler(int) {
    const int saved = errno;
    // A full pipe just means the callback has long been asked for.
    if (write(g_terminate_pipe[1], "t", 1) != 1 && errno != EAGAIN)
        drop_dead();
    errno = saved;
}

void do_nothing(int) {}

}  // namespace

void on_terminate(void (*callback)(), void* data) {
    g_terminate_callback = callback;
    if (g_terminate_installed)
        return;
    if (pipe2(g_terminate_pipe, O_CLOEXEC) != 0)
        throw exception::system_error("on_terminate", "pipe2");
    fcntl(g_terminate_pipe[1], F_SETFL, O_NONBLOCK);
    g_terminate_installed = true;
    terminate_thread* t = new terminate_thread(data);
    try {
        t->detach();
    } catch (...) {
        delete t;
        throw;
    }
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        signal(sig, terminate_handler);
}

void silent_terminate(bool flag) {
    if (flag)
        exit(0);
    ::kill(getpid(), SIGKILL);
    for (;;)
        pause();
}

void disable_sigpipe() { signal(SIGPIPE, SIG_IGN); }

void disable_sigchild() { signal(SIGCHLD, do_nothing); }

}  // namespace tovu
