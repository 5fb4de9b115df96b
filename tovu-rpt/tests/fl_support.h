// Shared helpers of the files, log, lock-file and command-line tests: a
// private temporary folder per test, whole-file helpers that do not use the
// code under test, and a python3 child process spoken to over pipes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawnp so that the child gets the environment of the test process.
extern char** environ;

namespace fl_test {

class temp_dir {
public:
    temp_dir() {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/velmora-fl-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // templ holds the real folder name only after the call.
        if (!mkdtemp(&templ[0]))
            throw std::runtime_error("mkdtemp failed");
        m_path = templ;
    }
    ~temp_dir() {
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    // Each object owns its folder; a copy would delete it while the other object still uses it.
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A file that can't be opened gives an empty string, just like an empty file.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A newline ends a line rather than separating two, so "a\n\nb\n" gives "a", "", "b", and empty
// text gives no lines.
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

inline std::string fixture(const std::string& name) {
    return std::string(VELMORA_TEST_DIR) + "/" + name;
}

// A child process (python3 and a script) with its stdin and stdout on pipes.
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
        // Were the child to keep the write end of its own stdin, it would never see end of file
        // there.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> args;
        // The pointers borrow from argv, which must hold at least the program name.
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // While the parent held this write end, hear could not see end of file after the child
        // exits.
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
        // finish sets m_pid to -1 once the child is reaped. The check matters because kill with -1
        // would signal every process the user may signal.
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
        // Without the flush the line could stay in the stdio buffer while both sides wait for each
        // other.
        fflush(m_to);
    }
    // Blocks until a line or end of file comes. An empty result means either a blank line or the
    // end, and a line over 4095 bytes arrives in pieces.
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
        // This is the raw waitpid status: 0 for a clean exit, but exit code 1 reads as 256 on
        // Linux, so decode it with WEXITSTATUS.
        return status;
    }

private:
    pid_t m_pid = -1;
    FILE* m_to = nullptr;
    FILE* m_from = nullptr;
};

}  // namespace fl_test
