// Child programs, opening documents and links, and terminate handling.
//
// A tovu::process is one started child with a pipe on its standard input
// (never written, open until the object goes) and one on its standard
// output; standard error is inherited. Exit statuses: an exit gives its code
// (0 to 255), an end by a signal minus the signal number; a program that
// cannot be executed ends its child with SIGKILL, so its status is -9.
//
// Between fork and exec a child runs only async-signal-safe calls: the
// argument vector and the candidate paths of the search-path lookup are
// built before the fork. Children get every descriptor above 2 closed, an
// empty signal mask and SIGPIPE back at its default action (the framework
// ignores it for itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovu {

class process {
public:
    typedef void (*reader_fn)(void* context, const char* bytes, size_t length);

    // Starts program with args (program itself is the first argument). A
    // program without "/" is looked up in the search path. Throws the system
    // error of "pipe" or "fork" called in "init_".
    process(const std::string& program, const std::vector<std::string>& args);
    // Closes both pipes, then kill(-9).
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    // Reads what the child wrote next (at most 8,192 bytes) and hands it to
    // reader when given. True when bytes came, false at the end of output.
    // A timeout above 0 (seconds) bounds the wait: when it passes, the child
    // is killed (status -9) and "read" is thrown; so is a closed or failing
    // pipe.
    bool read(reader_fn reader, void* context, int timeout);
    // Appends the bytes to the std::string that context points to.
    static void string_reader(void* context, const char* bytes, size_t length);

    // Whether the child has ended, without waiting; reaps it and records its
    // status when it has. Throws "done" when waitpid fails.
    bool done();
    // Sends a still known child SIGKILL, reaps it, forgets it and records
    // status as its exit status.
    void kill(int64_t status);

    // Runs program without pipes. timeout in milliseconds; -1 starts it
    // detached (its own session, no child of ours) and returns 0 at once.
    // Otherwise returns its exit status; when the time passes it is killed,
    // reaped and "system" is thrown ("system" also for fork and waitpid
    // failures).
    static int system(const std::string& program, const std::vector<std::string>& args,
                      int timeout);
    // Starts program detached as system(..., -1) does, but waits until it
    // has been executed: false, with errno from the child, when it could not
    // be (no such program, not executable), or when fork failed. Nothing
    // allocates between fork and exec.
    static bool start_detached(const std::string& program, const std::vector<std::string>& args);
    // Everything the program writes to its standard output (each read waits
    // at most timeout seconds, as read()). status, when given, receives the
    // exit status if the child has ended by then, else -1.
    static std::string system_immediate(const std::string& program,
                                        const std::vector<std::string>& args, int64_t* status,
                                        int timeout);

    // -1 once reaped or never started.
    int32_t pid() const { return m_pid; }
    // -1 until known.
    int64_t exit_status() const { return m_status; }

private:
    int32_t m_pid = -1;
    int32_t m_in = -1;
    int32_t m_out = -1;
    char m_buffer[8192];
    int64_t m_status = -1;
};

// Opens a document, folder or link with the desktop's default application,
// detached ("/usr/bin/env" with the desktop's open command and target);
// returns at once.
void generic_open(const std::string& target);
// Opens a "mailto:" link built from to, subject and body; extra is unused.
void send_email(const std::string& to, const std::string& subject, const std::string& body,
                const std::string& extra);

// Turns SIGHUP, SIGINT and SIGTERM into one call of callback on a thread of
// its own: the first of these signals runs it, later ones do nothing. The
// signal handler only writes one byte to a pipe (async-signal-safe); data is
// kept and not used. Called once, by the application's start-up.
void on_terminate(void (*callback)(), void* data);
// true: exit(0) (static destructors run); false: the process sends itself
// SIGKILL, so nothing else runs.
[[noreturn]] void silent_terminate(bool flag);
// A write to a closed socket or pipe then fails with EPIPE instead of ending
// the process.
void disable_sigpipe();
// A SIGCHLD handler that does nothing (not SIG_IGN, so ended children stay
// waitable).
void disable_sigchild();

}  // namespace tovu
