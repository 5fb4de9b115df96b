// Helpers the tests (and benchmarks) share: a private temporary folder,
// whole-file I/O and file facts that do not go through the code under test,
// log time stamps, shell commands and child processes (python3 peers),
// environment overrides, waiting on other threads, and the text of what a
// call throws.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exception.h"
#include "netbuf.h"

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

// Runs command through /bin/sh and returns its standard output; status gets
// the exit status (or -1 when it did not exit normally).
inline std::string run(const std::string& command, int* status = nullptr) {
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Runs command through /bin/sh inside dir; the status system() gives, 0 for
// success.
inline int shell(const std::string& dir, const std::string& command) {
    return std::system(("cd " + quote(dir) + " && " + command).c_str());
}

// A child process (python3 and a script, say) with its stdin and stdout on
// pipes; killed at the end unless it was finished.
class child {
public:
    explicit child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (rc != 0)
            throw std::runtime_error("spawn failed");
        m_to = fdopen(in[1], "w");
        m_from = fdopen(out[0], "r");
    }
    ~child() {
        if (m_to)
            fclose(m_to);
        if (m_from)
            fclose(m_from);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    pid_t pid() const { return m_pid; }

    void say(const std::string& line) {
        fputs((line + "\n").c_str(), m_to);
        fflush(m_to);
    }
    // The next line without its end, or "" at the end of the output.
    std::string hear() {
        char buf[4096];
        if (!fgets(buf, sizeof buf, m_from))
            return std::string();
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    // Closes its stdin and waits; the exit status.
    int finish() {
        if (m_to) {
            fclose(m_to);
            m_to = nullptr;
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    FILE* m_to = nullptr;
    FILE* m_from = nullptr;
};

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
