#include "x11_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "exception.h"

namespace platform {

x11_loop::x11_loop(const std::string& display) {
    m_dpy = XOpenDisplay(display.c_str());
    if (!m_dpy)
        throw tovu::exception("cannot open display");
    if (pipe(m_wake) != 0) {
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
    m_tasks.push_back([&] {
        f();
        std::lock_guard<std::mutex> g(m_mutex);
        done = true;
        m_done.notify_all();
    });
    l.unlock();
    wake();
    l.lock();
    m_done.wait(l, [&] { return done; });
}

void x11_loop::wake() {
    const char c = 0;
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
        while (XPending(m_dpy)) {
            XEvent ev;
            XNextEvent(m_dpy, &ev);
            if (on_event)
                on_event(ev);
        }
        const int timeout = idle ? idle() : -1;
        if (timeout == 0)
            continue;
        pollfd fds[2] = {{ConnectionNumber(m_dpy), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
            char buf[64];
            while (read(m_wake[0], buf, sizeof buf) == sizeof buf) {
            }
        }
    }
}

}  // namespace platform
