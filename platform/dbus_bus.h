// A D-Bus connection for one call or one listener (sd-bus). Every call has a
// time-out, so a service that is missing or stuck ends in a clear error
// rather than a hang.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

namespace platform {

class dbus_bus {
public:
    enum which { system_bus, session_bus };
    // Connects to the bus its environment names (DBUS_SYSTEM_BUS_ADDRESS,
    // DBUS_SESSION_BUS_ADDRESS); method calls wait timeout_ms at most.
    dbus_bus(which w, uint64_t timeout_ms);
    ~dbus_bus();
    dbus_bus(const dbus_bus&) = delete;
    dbus_bus& operator=(const dbus_bus&) = delete;

    // Null when the connection could not be made; error() says why.
    sd_bus* get() const { return m_bus; }
    const std::string& error() const { return m_error; }

    // Sends m and waits for its reply; false with error() set on a failure,
    // the service's error name and message in it.
    bool call(sd_bus_message* m, sd_bus_message** reply);
    void set_timeout(uint64_t timeout_ms);
    // The errno of the last failure (EIO when it had none).
    int error_number() const { return m_errno; }

    // Notes a failure of step with sd-bus's result r and the service's
    // error e, when given; always false.
    bool fail(const char* step, int r, const sd_bus_error* e = nullptr);

private:
    sd_bus* m_bus = nullptr;
    uint64_t m_timeout_us;
    std::string m_error;
    int m_errno = 0;
};

// Unreferences a message at the end of a scope.
struct dbus_message_ref {
    sd_bus_message* m = nullptr;
    ~dbus_message_ref() { sd_bus_message_unref(m); }
};

}  // namespace platform
