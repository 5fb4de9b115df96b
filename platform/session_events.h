// The login session's events as logind gives them on the system bus: the
// computer preparing for sleep or shutdown (PrepareForSleep,
// PrepareForShutdown), this session becoming active or not (its Active
// property) and its screen locked or unlocked (Lock, Unlock).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class session_event { active, inactive, shutdown, sleep, wake, locked, unlocked };

class session_events {
public:
    typedef std::function<void(session_event)> handler;
    // Subscribes on the system bus and starts a reader that runs h, one event
    // after the other, on its own thread. The session is XDG_SESSION_ID's,
    // else logind's "auto" (the caller's own). Null, with error set, when
    // there is no system bus or logind does not answer (in 10 s at most).
    static std::unique_ptr<session_events> start(handler h, std::string& error);
    // Stops and joins the reader; never from h itself.
    ~session_events();

    // Whether the caller is the reader's thread (in h).
    bool in_reader() const;
    // The session's object path.
    const std::string& session_path() const;

    struct state;

private:
    explicit session_events(std::unique_ptr<state> s);
    std::unique_ptr<state> m_state;
};

}  // namespace platform
