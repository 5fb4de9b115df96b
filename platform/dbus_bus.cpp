#include "platform/dbus_bus.h"

#include <cerrno>
#include <cstring>

namespace platform {

dbus_bus::dbus_bus(which w, uint64_t timeout_ms) : m_timeout_us(timeout_ms * 1000) {
    const int r = w == system_bus ? sd_bus_open_system(&m_bus) : sd_bus_open_user(&m_bus);
    if (r < 0) {
        m_bus = nullptr;
        fail(w == system_bus ? "no system bus" : "no session bus", r);
        return;
    }
    sd_bus_set_method_call_timeout(m_bus, m_timeout_us);
}

dbus_bus::~dbus_bus() {
    if (m_bus)
        sd_bus_flush_close_unref(m_bus);
}

void dbus_bus::set_timeout(uint64_t timeout_ms) {
    m_timeout_us = timeout_ms * 1000;
    if (m_bus)
        sd_bus_set_method_call_timeout(m_bus, m_timeout_us);
}

bool dbus_bus::fail(const char* step, int r, const sd_bus_error* e) {
    m_errno = r < 0 ? -r : EIO;
    m_error = std::string(step) + ": " +
              (e && e->name ? std::string(e->name) + ": " + (e->message ? e->message : "") : std::strerror(m_errno));
    return false;
}

bool dbus_bus::call(sd_bus_message* m, sd_bus_message** reply) {
    if (!m_bus)
        return false;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(m_bus, m, m_timeout_us, &e, reply);
    if (r < 0) {
        m_error.clear();
        fail(sd_bus_message_get_member(m), r, &e);
        sd_bus_error_free(&e);
        return false;
    }
    return true;
}

}  // namespace platform
