#include "platform/session_events.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/dbus_bus.h"

namespace platform {

namespace {

const uint64_t setup_timeout_ms = 10000;
const char* const login_service = "org.freedesktop.login1";
const char* const manager_path = "/org/freedesktop/login1";
const char* const manager_iface = "org.freedesktop.login1.Manager";
const char* const session_iface = "org.freedesktop.login1.Session";

}  // namespace

struct session_events::state {
    dbus_bus bus{dbus_bus::system_bus, setup_timeout_ms};
    handler h;
    std::string path;
    sd_bus_slot* slots[5] = {};
    int stop[2] = {-1, -1};
    std::thread reader;

    ~state() {
        for (sd_bus_slot* s : slots)
            sd_bus_slot_unref(s);
        if (stop[0] >= 0) {
            ::close(stop[0]);
            ::close(stop[1]);
        }
    }

    void run() {
        for (;;) {
            int r;
            while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
            }
            // A closed connection: no more events come.
            if (r < 0)
                return;
            pollfd p[2] = {{sd_bus_get_fd(bus.get()), short(sd_bus_get_events(bus.get())), 0}, {stop[0], POLLIN, 0}};
            uint64_t until = 0;
            int timeout = -1;
            if (sd_bus_get_timeout(bus.get(), &until) > 0 && until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t at = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
                timeout = until > at ? int((until - at + 999) / 1000) : 0;
            }
            if (poll(p, 2, timeout) < 0 && errno != EINTR)
                return;
            if (p[1].revents)
                return;
        }
    }
};

namespace {

typedef session_events::state state;

int on_prepare(sd_bus_message* m, void* data, sd_bus_error*) {
    state* s = static_cast<state*>(data);
    int starting = 0;
    if (sd_bus_message_read(m, "b", &starting) < 0)
        return 0;
    if (std::strcmp(sd_bus_message_get_member(m), "PrepareForShutdown") == 0) {
        // false: a shutdown was cancelled, nothing to tell.
        if (starting)
            s->h(session_event::shutdown);
    } else {
        s->h(starting ? session_event::sleep : session_event::wake);
    }
    return 0;
}

int on_lock(sd_bus_message* m, void* data, sd_bus_error*) {
    const bool lock = std::strcmp(sd_bus_message_get_member(m), "Lock") == 0;
    static_cast<state*>(data)->h(lock ? session_event::locked : session_event::unlocked);
    return 0;
}

int on_properties(sd_bus_message* m, void* data, sd_bus_error*) {
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || std::strcmp(iface, session_iface) != 0)
        return 0;
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* name = nullptr;
        int active = 0;
        if (sd_bus_message_read(m, "s", &name) < 0)
            return 0;
        if (std::strcmp(name, "Active") == 0) {
            if (sd_bus_message_read(m, "v", "b", &active) < 0)
                return 0;
            static_cast<state*>(data)->h(active ? session_event::active : session_event::inactive);
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return 0;
        }
        r = sd_bus_message_exit_container(m);
    }
    return 0;
}

}  // namespace

session_events::session_events(std::unique_ptr<state> s) : m_state(std::move(s)) {}

session_events::~session_events() {
    if (m_state->reader.joinable()) {
        if (::write(m_state->stop[1], "x", 1) != 1) {
            // Only a full pipe refuses, and that already stops the reader.
        }
        m_state->reader.join();
    }
}

bool session_events::in_reader() const { return m_state->reader.get_id() == std::this_thread::get_id(); }

const std::string& session_events::session_path() const { return m_state->path; }

std::unique_ptr<session_events> session_events::start(handler h, std::string& error) {
    std::unique_ptr<state> s(new state);
    s->h = std::move(h);
    sd_bus* bus = s->bus.get();
    if (!bus) {
        error = "logind: " + s->bus.error();
        return nullptr;
    }
    const char* id = getenv("XDG_SESSION_ID");
    sd_bus_error e = SD_BUS_ERROR_NULL;
    dbus_message_ref reply;
    int r = sd_bus_call_method(bus, login_service, manager_path, manager_iface, "GetSession", &e, &reply.m, "s",
                               id && *id ? id : "auto");
    const char* path = nullptr;
    if (r >= 0)
        r = sd_bus_message_read(reply.m, "o", &path);
    if (r < 0) {
        s->bus.fail("GetSession", r, &e);
        sd_bus_error_free(&e);
        error = "logind: " + s->bus.error();
        return nullptr;
    }
    s->path = path;
    // Subscribed before start returns: nothing sent after it is missed.
    state* d = s.get();
    r = sd_bus_match_signal(bus, &s->slots[0], login_service, manager_path, manager_iface, "PrepareForShutdown",
                            on_prepare, d);
    if (r >= 0)
        r = sd_bus_match_signal(bus, &s->slots[1], login_service, manager_path, manager_iface, "PrepareForSleep",
                                on_prepare, d);
    if (r >= 0)
        r = sd_bus_match_signal(bus, &s->slots[2], login_service, s->path.c_str(), session_iface, "Lock", on_lock, d);
    if (r >= 0)
        r = sd_bus_match_signal(bus, &s->slots[3], login_service, s->path.c_str(), session_iface, "Unlock", on_lock,
                                d);
    if (r >= 0)
        r = sd_bus_match_signal(bus, &s->slots[4], login_service, s->path.c_str(), "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", on_properties, d);
    if (r < 0 || pipe2(s->stop, O_CLOEXEC) != 0) {
        error = "logind: cannot subscribe: " + std::string(std::strerror(r < 0 ? -r : errno));
        return nullptr;
    }
    s->reader = std::thread([d] { d->run(); });
    return std::unique_ptr<session_events>(new session_events(std::move(s)));
}

}  // namespace platform
