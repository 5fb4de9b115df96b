// The one way the X stand-ins use a display: each source (capture, cursor,
// input, clipboard) owns an x11_loop, a display connection used by exactly
// one thread.
//
// Threading contract:
// - Before start() the constructing thread may use display(); after it only
//   the loop's thread does. Everything else hands work over with sync(),
//   which runs it on that thread and waits; a sync() from the loop's own
//   thread (a handler or a task) runs inline.
// - on_event and idle run on the loop's thread, as do the sources' own
//   handlers called from them. Work on the loop's thread must never wait
//   for a thread that may itself be waiting in sync() on the same loop.
// - A task that throws hands the exception to its sync() caller; a handler
//   that throws is logged. Either way the loop carries on.
// - An X error never ends the process: inside an x11_error_trap on the
//   thread making the call it is recorded for that call, anywhere else it is
//   logged and dropped.
#pragma once
#include <X11/Xlib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace platform {

int x11_error_handler(Display*, XErrorEvent*);

class x11_loop {
public:
    // Opens the display; throws tovu::exception naming it when it cannot.
    explicit x11_loop(const std::string& display);
    ~x11_loop();
    // Starts the thread; set the handlers first.
    void start();
    void sync(const std::function<void()>& f);
    // sync() for work with a result.
    template <typename F>
    auto call(F f) -> decltype(f()) {
        typedef decltype(f()) result;
        if constexpr (std::is_void_v<result>) {
            sync(f);
        } else {
            result r{};
            sync([&] { r = f(); });
            return r;
        }
    }
    // Makes the thread go round again (tasks, events, idle()); any number
    // of calls before it does count once.
    void wake();
    Display* display() const { return m_dpy; }

    std::function<void(XEvent&)> on_event;
    std::function<int()> idle;

private:
    void run();

    Display* m_dpy;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<std::function<void()>> m_tasks;
    bool m_quit = false;
};

// Brackets X calls whose errors the caller handles: requests already sent
// are flushed out first, then every error of this display on this thread
// is recorded until the trap ends. Traps nest; the innermost records.
class x11_error_trap {
public:
    explicit x11_error_trap(Display* dpy);
    ~x11_error_trap();
    x11_error_trap(const x11_error_trap&) = delete;
    x11_error_trap& operator=(const x11_error_trap&) = delete;
    // Waits for the server to answer what was sent so far; the first error
    // code since the trap began, 0 when none.
    int check();

private:
    friend int x11_error_handler(Display*, XErrorEvent*);
    Display* m_dpy;
    x11_error_trap* m_outer;
    int m_code = 0;
};

}  // namespace platform
