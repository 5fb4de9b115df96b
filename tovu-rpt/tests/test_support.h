// Helpers the tests (and benchmarks) share: a private temporary folder,
// whole-file I/O and file facts that do not go through the code under test,
// log time stamps, shell commands and child processes (python3 peers) with
// their lines, environment overrides, waiting on other threads, the log
// captured, the test time scale, and the text of what a call throws.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"

extern char** environ;

namespace velmora_test {

// ---------------------------------------------------------------------------
// Files and folders

// A fresh folder under TMPDIR (or /tmp), removed with its contents at the end.
class temp_dir {
public:
    explicit temp_dir(const std::string& tag = "velmora") {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
        if (!mkdtemp(&templ[0]))
            throw std::runtime_error("mkdtemp failed");
        m_path = templ;
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Threads of this process now.
inline int live_threads() {
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator()));
}

// Names in a folder, without "." and ".." (none when it cannot be read).
inline std::set<std::string> folder_entries(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

// The whole file; a file that cannot be read reads as "".
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file's content; throws when it cannot be written.
inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Whether anything (a dangling link too) has that name.
inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Permission bits, or -1 when the path does not exist.
inline int mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Lines without their '\n'; a last line without one counts too.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t eol = text.find('\n', from);
        if (eol == std::string::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, eol - from));
        from = eol + 1;
    }
    return lines;
}

// Whether line starts with a log line's time stamp, "YYYY-MM-DDTHH:MM:SSZ ".
inline bool has_stamp(const std::string& line) {
    static const char pattern[] = "dddd-dd-ddTdd:dd:ddZ ";
    if (line.size() < sizeof pattern - 1)
        return false;
    for (size_t i = 0; i + 1 < sizeof pattern; ++i) {
        const char c = line[i];
        if (pattern[i] == 'd' ? (c < '0' || c > '9') : c != pattern[i])
            return false;
    }
    return true;
}

#ifdef VELMORA_TEST_DIR
// A file beside the test sources (fixture scripts live there).
inline std::string test_file(const std::string& name) { return std::string(VELMORA_TEST_DIR) + "/" + name; }
#endif

// Lower-case hexadecimal of bytes, written without the code under test.
inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// n bytes of every value, the same for the same seed.
inline std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// ---------------------------------------------------------------------------
// Commands and child processes

// s as one single-quoted word of /bin/sh.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A child process (python3 and a script, say) with its stdin on a pipe and
// its stdout read by a thread of its own: every line is kept with the time
// it arrived, so a test can wait for a line, take lines in order, or look at
// all of them. The pipes are close-on-exec, so no other child holds them
// open. Killed at the end (its process group when it has one of its own)
// unless it was finished, and when the process that started it dies.
class child {
public:
    using clock = std::chrono::steady_clock;
    struct options {
        // Its own process group: stop and the end signal every process in it.
        bool own_group = false;
        // Only the bytes are kept, not lines (binary output).
        bool bytes_only = false;
        // Added to the environment, "NAME=value" each, replacing an inherited
        // entry of that name.
        std::vector<std::string> env;
    };

    explicit child(const std::vector<std::string>& argv) : child(argv, options()) {}
    child(const std::vector<std::string>& argv, const options& o) : m_options(o) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error("pipe failed");
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // An entry given here replaces the inherited one of that name: with
        // both present, getenv would find the inherited one first.
        auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
        std::set<std::string> given;
        for (const std::string& e : o.env)
            given.insert(name_of(e));
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (!given.count(name_of(*e)))
                env_text.push_back(*e);
        env_text.insert(env_text.end(), o.env.begin(), o.env.end());
        std::vector<char*> env;
        for (std::string& e : env_text)
            env.push_back(&e[0]);
        env.push_back(nullptr);
        // Everything the child needs is made here: between fork and exec it
        // makes only async-signal-safe calls. An exec that fails sends its
        // errno back through a close-on-exec pipe.
        const std::string program = find_program(argv.empty() ? std::string() : argv[0]);
        int failed[2];
        if (pipe2(failed, O_CLOEXEC) != 0)
            failed[0] = failed[1] = -1;
        const pid_t parent = getpid();
        m_pid = program.empty() || failed[0] < 0 ? -1 : fork();
        if (m_pid == 0) {
            // It dies with the test: a test killed by a signal (a crash, a
            // timeout) would otherwise leave it running, holding the pipes
            // ctest waits on.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(127);
            if (o.own_group)
                setpgid(0, 0);
            // A pipe end already at 0 or 1 only loses its close-on-exec flag.
            if ((in[0] == 0 ? fcntl(0, F_SETFD, 0) : dup2(in[0], 0)) < 0 ||
                (out[1] == 1 ? fcntl(1, F_SETFD, 0) : dup2(out[1], 1)) < 0)
                _exit(127);
            // The test's other descriptors stay its own: a helper that
            // outlives a death test's child would otherwise hold its status
            // pipe open, and the waiting test with it.
            const int keep = failed[1] > 2 ? failed[1] : 3;
            if (keep > 3)
                close_range(3, unsigned(keep - 1), 0);
            close_range(unsigned(keep + 1), ~0u, 0);
            execve(program.c_str(), args.data(), env.data());
            const int err = errno;
            if (::write(failed[1], &err, sizeof err) < 0) {
            }
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_to = in[1];
        int exec_error = 0;
        if (failed[1] >= 0)
            ::close(failed[1]);
        if (m_pid > 0) {
            ssize_t n;
            while ((n = ::read(failed[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
            }
            if (n > 0) {
                waitpid(m_pid, nullptr, 0);
                m_pid = -1;
            }
        }
        if (failed[0] >= 0)
            ::close(failed[0]);
        if (m_pid <= 0) {
            m_pid = -1;
            ::close(out[0]);
            close_pipes();
            throw std::runtime_error("spawn failed: " + (argv.empty() ? std::string() : argv[0]));
        }
        m_reader = std::thread([this, from = out[0]] { read_all(from); });
    }
    ~child() {
        if (m_pid > 0)
            signal(SIGKILL);
        close_input();
        reap();
        // A grandchild may still hold its stdout: the reader stops anyway.
        if (m_wake[1] >= 0 && ::write(m_wake[1], "x", 1) < 0) {
        }
        if (m_reader.joinable())
            m_reader.join();
        close_pipes();
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    pid_t pid() const { return m_pid; }
    // Whether it has not exited yet (one that has is reaped here).
    bool running() {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid)
            return true;
        m_pid = -1;
        return false;
    }

    // Sends sig to it (to its group when it has one).
    void signal(int sig) const {
        if (m_pid > 0)
            ::kill(m_options.own_group ? -m_pid : m_pid, sig);
    }
    void say(const std::string& line) { write(line + "\n"); }
    // Bytes as they are on its stdin.
    void write(const std::string& bytes) {
        for (size_t at = 0; m_to >= 0 && at < bytes.size();) {
            const ssize_t n = ::write(m_to, bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                break;
            at += size_t(n);
        }
    }
    void close_input() {
        if (m_to >= 0)
            ::close(m_to);
        m_to = -1;
    }

    // The next line not taken yet, without its end; "" at the end of its
    // output or when none comes within ms.
    std::string hear(int ms = 120000) {
        std::unique_lock<std::mutex> l(m_mutex);
        if (!m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_next < m_lines.size() || m_ended; }) ||
            m_next >= m_lines.size())
            return std::string();
        return m_lines[m_next++];
    }
    // Takes the first line, which must be "word PORT ..."; the port, and the
    // words after it in rest. Throws with the line otherwise.
    int ready(const std::string& word = "ready", std::vector<std::string>* rest = nullptr) {
        const std::string line = hear();
        std::istringstream in(line);
        std::string first;
        int port = 0;
        in >> first >> port;
        if (first != word || port <= 0)
            throw std::runtime_error("peer did not start: \"" + line + "\"");
        for (std::string w; rest && in >> w;)
            rest->push_back(w);
        return port;
    }

    // Every line so far, taken or not.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_lines;
    }
    // The lines so far that begin with prefix.
    std::vector<std::string> lines_of(const std::string& prefix) {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<std::string> out;
        for (const std::string& line : m_lines)
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line);
        return out;
    }
    // Waits for a line beginning with prefix; the first one, and when it
    // arrived. "" when none came within ms.
    std::string first(const std::string& prefix, int ms = 120000, clock::time_point* at = nullptr) {
        std::unique_lock<std::mutex> l(m_mutex);
        std::string found;
        m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
            for (size_t i = 0; i < m_lines.size(); ++i)
                if (m_lines[i].compare(0, prefix.size(), prefix) == 0) {
                    found = m_lines[i];
                    if (at)
                        *at = m_times[i];
                    return true;
                }
            return m_ended;
        });
        return found;
    }
    bool heard(const std::string& prefix, int ms = 120000) { return !first(prefix, ms).empty(); }
    // Waits until pred holds for the lines so far (it sees each new line).
    bool wait_lines(const std::function<bool(const std::vector<std::string>&)>& pred, int ms = 120000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return pred(m_lines); });
    }
    // Waits until pred holds for its output so far, byte for byte (it sees
    // each new read).
    bool wait_bytes(const std::function<bool(const std::string&)>& pred, int ms = 120000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return pred(m_bytes); });
    }
    // Everything it wrote so far, byte for byte.
    std::string output() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_bytes;
    }
    // Waits for the end of its output (up to ms); whether it came.
    bool wait_end(int ms = 120000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_ended; });
    }

    // Closes its stdin and waits for it to exit; the wait status.
    int finish() {
        close_input();
        return reap();
    }
    // Sends sig and waits for it to exit; the wait status. One that is still
    // there after grace_ms is killed (and says so on stderr): a helper that
    // does not end must not hold its test's tear-down for ever.
    int stop(int sig = SIGTERM, int grace_ms = 15000) {
        signal(sig);
        close_input();
        if (m_pid > 0) {
            const int fd = int(::syscall(SYS_pidfd_open, m_pid, 0));
            if (fd >= 0) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, grace_ms) == 0) {
                    fprintf(stderr, "child %d still there %d ms after signal %d: killed\n", int(m_pid), grace_ms,
                            sig);
                    signal(SIGKILL);
                }
                ::close(fd);
            }
        }
        return reap();
    }

private:
    // name as execvp would find it along this process's PATH; "" when
    // nowhere.
    static std::string find_program(const std::string& name) {
        if (name.empty() || name.find('/') != std::string::npos)
            return name;
        const char* given = getenv("PATH");
        const std::string path = given ? given : "/usr/local/bin:/usr/bin:/bin";
        for (size_t at = 0; at <= path.size();) {
            const size_t end = std::min(path.find(':', at), path.size());
            const std::string dir = end > at ? path.substr(at, end - at) : ".";
            const std::string candidate = dir + "/" + name;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
            at = end + 1;
        }
        return std::string();
    }
    int reap() {
        int status = 0;
        if (m_pid > 0)
            waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }
    void close_pipes() {
        close_input();
        for (int& fd : m_wake) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    void read_all(int from) {
        char buf[65536];
        std::string partial;
        for (;;) {
            pollfd fds[2] = {{from, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno == EINTR)
                continue;
            if (fds[1].revents)
                break;
            const ssize_t n = ::read(from, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> l(m_mutex);
            m_bytes.append(buf, size_t(n));
            if (!m_options.bytes_only) {
                partial.append(buf, size_t(n));
                for (size_t eol; (eol = partial.find('\n')) != std::string::npos; partial.erase(0, eol + 1))
                    add_line(partial.substr(0, eol));
            }
            m_cv.notify_all();
        }
        ::close(from);
        std::lock_guard<std::mutex> l(m_mutex);
        if (!partial.empty())
            add_line(partial);
        m_ended = true;
        m_cv.notify_all();
    }
    void add_line(std::string line) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        m_lines.push_back(std::move(line));
        m_times.push_back(clock::now());
    }

    options m_options;
    pid_t m_pid = -1;
    int m_to = -1;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::vector<clock::time_point> m_times;
    size_t m_next = 0;
    std::string m_bytes;
    bool m_ended = false;
    std::thread m_reader;
};

// Runs command through /bin/sh and returns its standard output; status gets
// the exit status (or -1 when it did not exit normally). env adds
// "NAME=value" entries to its environment.
inline std::string run(const std::string& command, int* status = nullptr,
                       const std::vector<std::string>& env = {}) {
    child::options o;
    o.bytes_only = true;
    o.env = env;
    child c({"/bin/sh", "-c", command}, o);
    c.close_input();
    const int rc = c.finish();
    c.wait_end();
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return c.output();
}

// Runs command through /bin/sh inside dir, its output on the test's error
// stream; its exit status (-1 when it did not exit normally), 0 for success.
inline int shell(const std::string& dir, const std::string& command) {
    int status = 0;
    run("exec >&2; cd " + quote(dir) + " && " + command, &status);
    return status;
}

// ---------------------------------------------------------------------------
// Process state

// Keeps an environment variable's value, which comes back at the end of the
// scope (also when an assertion leaves the test early); set changes it
// meanwhile, null unsets it.
class scoped_env {
public:
    explicit scoped_env(const char* name) : m_name(name) {
        const char* old = getenv(name);
        m_had = old != nullptr;
        if (old)
            m_old = old;
    }
    scoped_env(const char* name, const char* value) : scoped_env(name) { set(value); }
    ~scoped_env() { set(m_had ? m_old.c_str() : nullptr); }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

    void set(const char* value) const {
        if (value)
            setenv(m_name.c_str(), value, 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

// Sets exactly the given locale variables for one scope: LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG are unset unless given.
class scoped_locale_env {
public:
    explicit scoped_locale_env(const std::vector<std::pair<const char*, const char*>>& values) {
        for (const auto& v : values)
            setenv(v.first, v.second, 1);
    }

private:
    scoped_env m_language{"LANGUAGE", nullptr};
    scoped_env m_all{"LC_ALL", nullptr};
    scoped_env m_messages{"LC_MESSAGES", nullptr};
    scoped_env m_lang{"LANG", nullptr};
};

// What the start-up does in a real deliverable: installs this deliverable's
// buffer implementation with its caches. One instance at namespace scope.
struct netbuf_start {
    netbuf_start() {
        netbuf::install(netbuf_impl);
        netbuf::init(netbuf::init_args{false, true});
    }
};

// ---------------------------------------------------------------------------
// Threads

// Polls pred every millisecond; false when it is still false after ms.
inline bool eventually(const std::function<bool()>& pred, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Asks pred again at each batch of events on the inotify descriptor fd until
// it holds or end passes; closes fd.
inline bool inotify_wait(int fd, bool found, const std::function<bool()>& pred,
                         std::chrono::steady_clock::time_point end) {
    while (!found) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) > 0) {
            char events[4096];
            while (read(fd, events, sizeof events) > 0) {
            }
        }
        found = pred();
    }
    ::close(fd);
    return found;
}

// Waits until pred holds, asking again each time a file in folder dir is
// created, moved there or written and closed; false when it still does not
// after ms.
inline bool wait_in_folder(const std::string& dir, const std::function<bool()>& pred, int ms = 60000) {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0)
        return false;
    // Watched before the first look, so nothing in between goes unseen.
    const bool found = inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) >= 0 && pred();
    return inotify_wait(fd, found, pred, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

// Waits until something appears at path (created or moved there), woken by
// the folder's change events; false when nothing came within ms.
inline bool wait_for_path(const std::string& path, int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // A folder not made yet cannot be watched: it is waited for first, in
    // its own parent.
    if (access(dir.c_str(), F_OK) != 0 && !wait_for_path(dir, ms))
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return wait_in_folder(dir, [&] { return access(path.c_str(), F_OK) == 0; }, int(std::max<int64_t>(0, left.count())));
}

// Waits until the file at path holds text, woken by its writes (a log kept
// open gives no close event); false when it does not within ms. Only what
// was written since the last look is read again.
inline bool wait_for_text(const std::string& path, const std::string& text, int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (!wait_for_path(path, ms))
        return false;
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0)
        return false;
    std::string seen;
    off_t offset = 0;
    auto holds = [&] {
        std::ifstream in(path, std::ios::binary);
        in.seekg(offset);
        const std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += off_t(more.size());
        // Kept: enough of the old tail for a text cut between two writes.
        seen = seen.substr(seen.size() > text.size() ? seen.size() - text.size() : 0) + more;
        return seen.find(text) != std::string::npos;
    };
    const bool found = inotify_add_watch(fd, path.c_str(), IN_MODIFY) >= 0 && holds();
    return inotify_wait(fd, found, holds, end);
}

// Lines recorded from any thread, read back in arrival order.
class journal {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_lines.push_back(line);
    }
    std::vector<std::string> get() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_lines;
    }
    void clear() {
        std::lock_guard<std::mutex> l(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Events heard from any thread (each status a session reports, say), with
// the relative time each came at. Tests ask whether an event happened, which
// stays true, instead of polling a state that may already have moved on.
class event_recorder {
public:
    struct entry {
        std::string what, value;
        int64_t at;
    };
    void add(const std::string& what, const std::string& value) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_entries.push_back({what, value, tovu::relative_time()});
        m_cv.notify_all();
    }
    // A callback that records into this.
    std::function<void(const std::string&, const std::string&)> recorder() {
        return [this](const std::string& what, const std::string& value) { add(what, value); };
    }
    std::vector<entry> get() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_entries;
    }
    size_t size() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_entries.size();
    }
    // Times of the events what=value from entry from on.
    std::vector<int64_t> times(const std::string& what, const std::string& value, size_t from = 0) const {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<int64_t> out;
        for (size_t i = from; i < m_entries.size(); ++i)
            if (m_entries[i].what == what && m_entries[i].value == value)
                out.push_back(m_entries[i].at);
        return out;
    }
    bool happened(const std::string& what, const std::string& value, size_t from = 0) const {
        return !times(what, value, from).empty();
    }
    // Waits until what=value has happened at entry from or later.
    bool wait(const std::string& what, const std::string& value, int ms = 60000, size_t from = 0) {
        return wait_for([&](const std::vector<entry>& all) {
            for (size_t i = from; i < all.size(); ++i)
                if (all[i].what == what && all[i].value == value)
                    return true;
            return false;
        }, ms);
    }
    // Waits until pred holds for the events so far (it sees each new one).
    bool wait_for(const std::function<bool(const std::vector<entry>&)>& pred, int ms = 60000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return pred(m_entries); });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<entry> m_entries;
};

// A gate that work can wait on until the test opens it.
class gate {
public:
    void open() {
        std::lock_guard<std::mutex> l(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cond.wait(l, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

// Wakes a test that waits for what callbacks on other threads bring about:
// they call notify() after each change, and wait() checks pred again at
// every one. pred runs without the waiter's lock, so it may take locks a
// notifier holds. The time-out only bounds a failure.
class waiter {
public:
    void notify() {
        std::lock_guard<std::mutex> l(m_mutex);
        ++m_changes;
        m_cond.notify_all();
    }
    bool wait(const std::function<bool()>& pred, int ms = 60000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> l(m_mutex);
        for (;;) {
            const uint64_t seen = m_changes;
            l.unlock();
            if (pred())
                return true;
            l.lock();
            if (!m_cond.wait_until(l, end, [&] { return m_changes != seen; }))
                return false;
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    uint64_t m_changes = 0;
};

// ---------------------------------------------------------------------------
// The log

// Collects the log's lines (without stamps) instead of the file while it
// lives. A capture made while another lives takes the lines until it ends,
// then the other has them again. Waits are woken by each line.
class log_capture {
public:
    // set_log_sink waits for a batch under way, whose sink takes the lock:
    // it is called without it.
    log_capture() {
        {
            std::lock_guard<std::mutex> l(state().m);
            m_outer = state().current;
            state().current = this;
        }
        tovu::errlog::set_log_sink(&sink);
    }
    ~log_capture() {
        tovu::errlog::wait_for_flush();
        {
            std::lock_guard<std::mutex> l(state().m);
            state().current = m_outer;
        }
        if (!m_outer)
            tovu::errlog::set_log_sink(nullptr);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Every line so far, once the writer has caught up.
    std::vector<std::string> lines() {
        tovu::errlog::wait_for_flush();
        std::lock_guard<std::mutex> l(state().m);
        return m_lines;
    }
    // The lines so far, each ended by '\n'.
    std::string text() {
        std::string out;
        for (const std::string& line : lines())
            out += line + "\n";
        return out;
    }
    // The lines so far; the next call starts after them.
    std::vector<std::string> take() {
        tovu::errlog::wait_for_flush();
        std::lock_guard<std::mutex> l(state().m);
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
    }
    bool has(const std::string& part) { return count(part) > 0; }
    size_t count(const std::string& part) {
        size_t n = 0;
        for (const std::string& line : lines())
            n += line.find(part) != std::string::npos;
        return n;
    }
    // Waits for a line that holds part (for count of them).
    bool wait_for(const std::string& part, int ms = 60000, size_t count = 1) {
        std::unique_lock<std::mutex> l(state().m);
        return state().cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
            size_t n = 0;
            for (const std::string& line : m_lines)
                n += line.find(part) != std::string::npos;
            return n >= count;
        });
    }

private:
    // Never destroyed: the writer thread may still deliver at exit.
    struct shared {
        std::mutex m;
        std::condition_variable cv;
        log_capture* current = nullptr;
    };
    static shared& state() {
        static shared* s = new shared();
        return *s;
    }
    static void sink(const char* text, size_t length) {
        std::lock_guard<std::mutex> l(state().m);
        if (!state().current)
            return;
        state().current->m_lines.emplace_back(text, length);
        state().cv.notify_all();
    }
    log_capture* m_outer = nullptr;
    std::vector<std::string> m_lines;
};

// ---------------------------------------------------------------------------
// Time

// Runs the framework's relative clock factor times as fast for one scope;
// the old factor comes back at the end, also when an assertion leaves the
// test early.
class scoped_time_scale {
public:
    explicit scoped_time_scale(double factor) : m_old(tovu::time_scale()) { tovu::set_time_scale_for_test(factor); }
    ~scoped_time_scale() { tovu::set_time_scale_for_test(m_old); }
    // Another factor for the rest of the scope.
    void set(double factor) const { tovu::set_time_scale_for_test(factor); }
    scoped_time_scale(const scoped_time_scale&) = delete;
    scoped_time_scale& operator=(const scoped_time_scale&) = delete;

private:
    double m_old;
};

// ---------------------------------------------------------------------------
// Errors

// What error_of gives for a call that returns.
inline const std::string no_error = "no error";

// The description of the tovu::exception f throws, or no_error.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const tovu::exception& e) {
        return e.description();
    }
    return no_error;
}

// error_of for a future: what its get() throws.
template <class Future>
std::string failure_text(const Future& f) {
    return error_of([&] { f.get(); });
}

}  // namespace velmora_test
