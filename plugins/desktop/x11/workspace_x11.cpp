#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "tovu-rpt/files.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"
#include "platform/session_events.h"
#include "plugins/desktop/x11/workspace_events.h"

namespace platform {
namespace {

const tovu::fmt_dbg g_log("workspace_events");

std::mutex g_mutex;
workspace_events::handler g_handler;

void deliver_code(int code) {
    workspace_events::handler h;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        h = g_handler;
    }
    if (h)
        h(code);
}

int code_of(session_event e) {
    switch (e) {
    case session_event::active:
        return workspace_active;
    case session_event::inactive:
        return workspace_resigned;
    case session_event::shutdown:
        return workspace_power_off;
    case session_event::sleep:
        return workspace_will_sleep;
    case session_event::wake:
        return workspace_did_wake;
    case session_event::locked:
        return workspace_screen_locked;
    case session_event::unlocked:
        break;
    }
    return workspace_screen_unlocked;
}

void deliver(const std::string& word) {
    int code = -1;
    if (word == "active")
        code = workspace_active;
    else if (word == "resigned")
        code = workspace_resigned;
    else if (word == "power_off")
        code = workspace_power_off;
    if (code < 0) {
        if (!word.empty())
            g_log.fmt_verbose("unknown notice \"%1%\"", word.substr(0, 32));
        return;
    }
    deliver_code(code);
}

// Reads notices until stop is readable.
void reader(int fd, int stop) {
    std::string line;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents)
            return;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            continue;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                deliver(line);
                line.clear();
            } else if (line.size() < 64) {
                line += buf[i];
            }
        }
    }
}

// The reader's thread and the pipe that stops it.
struct reader_thread {
    std::thread thread;
    int stop[2] = {-1, -1};
    int fd = -1;
    std::unique_ptr<session_events> logind;
    // Stops and joins the reader, then closes its FIFO; never called with
    // g_mutex held (the reader takes it to deliver) nor from the reader.
    void end() {
        logind.reset();
        if (!thread.joinable())
            return;
        if (::write(stop[1], "x", 1) != 1) {
            // Only a full pipe refuses, and that already stops the reader.
        }
        thread.join();
        ::close(stop[0]);
        ::close(stop[1]);
        ::close(fd);
        *this = reader_thread();
    }
};

// The running reader; the process's end stops and joins it.
struct reader_owner {
    reader_thread current;
    ~reader_owner() { current.end(); }
};

// Made here, 0600, or one of ours from before; never followed through a link.
int open_fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        return -1;
    // Read and write: the FIFO never reports an end when a writer closes.
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    fchmod(fd, 0600);
    return fd;
}

// Opens the FIFO and starts its reader into r (g_mutex held).
bool start_reader(reader_thread& r) {
    int fd = -1;
    try {
        fd = open_fifo(workspace_events::fifo_path());
    } catch (const std::exception& e) {
        g_log.fmt_verbose("no private folder: %1%", e.what());
    }
    if (fd < 0) {
        g_log.fmt_verbose("cannot open the notice FIFO");
        return false;
    }
    if (pipe2(r.stop, O_CLOEXEC) != 0) {
        g_log.fmt_verbose("cannot make the reader's stop pipe");
        ::close(fd);
        return false;
    }
    r.fd = fd;
    r.thread = std::thread(reader, fd, r.stop[0]);
    std::string error;
    r.logind = session_events::start([](session_event e) { deliver_code(code_of(e)); }, error);
    if (!r.logind)
        g_log.fmt_verbose("no session events from logind: %1%", error);
    return true;
}

}  // namespace

std::string workspace_events::fifo_path() {
    return tovu::private_base_dir() + "/workspace." + std::to_string(getpid());
}

bool workspace_events::set_handler(handler h) {
    // Made after g_mutex and g_handler, so destroyed before them.
    static reader_owner owner;
    reader_thread ending;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        g_handler = std::move(h);
        if (g_handler) {
            if (owner.current.fd >= 0)
                return true;
            return start_reader(owner.current);
        }
        // A handler that clears itself cannot join its own thread.
        if (owner.current.thread.get_id() != std::this_thread::get_id() &&
            !(owner.current.logind && owner.current.logind->in_reader()))
            std::swap(ending, owner.current);
    }
    ending.end();
    return true;
}

bool session_on_console(bool* on_console) {
    std::string state;
    try {
        const std::string path = tovu::private_base_dir() + "/console_session";
        if (tovu::file_exists(path))
            tovu::get_file(state, path);
    } catch (const std::exception&) {
    }
    if (!state.empty()) {
        *on_console = state[0] != '0';
        return true;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    XCloseDisplay(d);
    *on_console = true;
    return true;
}

}  // namespace platform
