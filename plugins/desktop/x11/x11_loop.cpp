#include "plugins/desktop/x11/x11_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"

namespace platform {
namespace {

const tovu::fmt_dbg g_log("x11");

thread_local x11_error_trap* t_trap = nullptr;

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(&x11_error_handler); });
}

}  // namespace

// Xlib's own handler ends the process: a requestor that went away or a
// server that cannot map our memory would take the desktop down with it.
int x11_error_handler(Display* dpy, XErrorEvent* e) {
    if (t_trap && t_trap->m_dpy == dpy) {
        if (!t_trap->m_code)
            t_trap->m_code = e->error_code;
        return 0;
    }
    char text[128] = "";
    XGetErrorText(dpy, e->error_code, text, sizeof text);
    g_log.fmt_verbose("X error %1% (%2%), request %3%.%4%", int(e->error_code), text, int(e->request_code),
                      int(e->minor_code));
    return 0;
}

x11_error_trap::x11_error_trap(Display* dpy) : m_dpy(dpy), m_outer(t_trap) {
    XSync(m_dpy, False);
    t_trap = this;
}

x11_error_trap::~x11_error_trap() {
    XSync(m_dpy, False);
    t_trap = m_outer;
}

int x11_error_trap::check() {
    XSync(m_dpy, False);
    return m_code;
}

x11_loop::x11_loop(const std::string& display) {
    install_error_handler();
    m_dpy = XOpenDisplay(display.c_str());
    if (!m_dpy) {
        const char* shown = display.empty() ? getenv("DISPLAY") : display.c_str();
        throw tovu::exception(std::string("cannot open display \"") + (shown ? shown : "") + "\"");
    }
    // Non-blocking: a wake never waits for the thread, and a drain stops at
    // an empty pipe whatever was written.
    if (pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        XCloseDisplay(m_dpy);
        throw tovu::exception("pipe");
    }
}

x11_loop::~x11_loop() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_quit = true;
        }
        wake();
        m_thread.join();
    }
    XCloseDisplay(m_dpy);
    close(m_wake[0]);
    close(m_wake[1]);
}

void x11_loop::start() {
    m_thread = std::thread([this] { run(); });
}

void x11_loop::sync(const std::function<void()>& f) {
    if (std::this_thread::get_id() == m_thread.get_id()) {
        f();
        return;
    }
    std::unique_lock<std::mutex> l(m_mutex);
    bool done = false;
    std::exception_ptr failure;
    m_tasks.push_back([&] {
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> g(m_mutex);
        done = true;
        m_done.notify_all();
    });
    l.unlock();
    wake();
    l.lock();
    m_done.wait(l, [&] { return done; });
    if (failure)
        std::rethrow_exception(failure);
}

void x11_loop::wake() {
    const char c = 0;
    // A full pipe (EAGAIN) already holds a wake.
    while (write(m_wake[1], &c, 1) < 0 && errno == EINTR) {
    }
}

void x11_loop::run() {
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_quit)
                break;
            tasks.swap(m_tasks);
        }
        for (auto& t : tasks)
            t();
        int timeout = -1;
        try {
            while (XPending(m_dpy)) {
                XEvent ev;
                XNextEvent(m_dpy, &ev);
                if (on_event)
                    on_event(ev);
            }
            if (idle)
                timeout = idle();
        } catch (const std::exception& e) {
            // One failed handler loses its event, not the desktop.
            g_log.fmt_verbose("event handler failed: %1%", e.what());
            continue;
        }
        if (timeout == 0)
            continue;
        pollfd fds[2] = {{ConnectionNumber(m_dpy), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
            char buf[64];
            ssize_t n;
            while ((n = read(m_wake[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            }
        }
    }
}

}  // namespace platform
