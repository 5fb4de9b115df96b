// The user session's notices as the system would give them to a program:
// the session became active, resigned active (another user took the
// console), the computer will power off; also sleep, wake and the screen
// locked or unlocked. logind gives them on the system bus (the session's
// Active property, PrepareForShutdown, PrepareForSleep, Lock and Unlock).
//
// Test double: this process also hears them on its own FIFO in the private
// per-user folder, "workspace." + its process id, one word a line:
// "active", "resigned" or "power_off".
#pragma once
#include <functional>
#include <string>

namespace platform {

enum workspace_event : int {
    workspace_resigned = 0,
    workspace_active = 1,
    workspace_power_off = 2,
    workspace_will_sleep = 3,
    workspace_did_wake = 4,
    workspace_screen_locked = 5,
    workspace_screen_unlocked = 6,
};

class workspace_events {
public:
    typedef std::function<void(int code)> handler;
    // The first call subscribes to logind and opens the FIFO, each with its
    // reader; h runs on a reader's thread, one notice after the other. An
    // empty h stops and joins the readers and closes the FIFO (the next
    // handler opens them again); the process's end does the same. Without
    // logind (no system bus, no service) a line says so and only the FIFO
    // is heard. False when the FIFO cannot be opened.
    static bool set_handler(handler h);
    // This process's FIFO.
    static std::string fifo_path();
};

// The session facts the system keeps: false when there are none (no X
// display to reach); else on_console tells whether this session owns the
// console. The file "console_session" in the private per-user folder
// holding "0" says it does not.
bool session_on_console(bool* on_console);

}  // namespace platform
