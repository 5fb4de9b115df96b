// A display connection owned by one thread: other threads hand it work with
// sync, events go to the owner's handler, and idle() says how long the
// thread may sleep (-1: until an event or a task).
#pragma once
#include <X11/Xlib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class x11_loop {
public:
    // Opens the display; throws tovu::exception when it cannot.
    explicit x11_loop(const std::string& display);
    ~x11_loop();
    // Starts the thread; set the handlers first.
    void start();
    void sync(const std::function<void()>& f);
    Display* display() const { return m_dpy; }

    std::function<void(XEvent&)> on_event;
    std::function<int()> idle;

private:
    void wake();
    void run();

    Display* m_dpy;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<std::function<void()>> m_tasks;
    bool m_quit = false;
};

}  // namespace platform
