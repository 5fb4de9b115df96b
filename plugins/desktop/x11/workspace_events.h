// The user session's notices as the system would give them to a program:
// the session became active, resigned active (another user took the
// console), the computer will power off. This process hears them on its own
// FIFO in the private per-user folder, "workspace." + its process id, one
// word a line: "active", "resigned" or "power_off".
#pragma once
#include <functional>
#include <string>

namespace platform {

enum workspace_event : int {
    workspace_resigned = 0,
    workspace_active = 1,
    workspace_power_off = 2,
};

class workspace_events {
public:
    typedef std::function<void(int code)> handler;
    // The first call opens the FIFO and starts its reader; h runs on the
    // reader's thread, one notice after the other. An empty h stops and
    // joins the reader and closes the FIFO (the next handler opens it
    // again); the process's end does the same. False when the FIFO cannot be
    // opened.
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
