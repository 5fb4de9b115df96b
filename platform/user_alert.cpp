#include "platform/user_alert.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/dbus_bus.h"
#include "platform/descriptor_io.h"
#include "platform/sysroot.h"

namespace platform {

namespace {

const uint64_t notify_timeout_ms = 10000;
const char* const notify_service = "org.freedesktop.Notifications";
const char* const notify_path = "/org/freedesktop/Notifications";

// What the server said of our notification, or that it left.
struct alert_wait {
    uint32_t id = 0;
    bool done = false;
};

int on_notice(sd_bus_message* m, void* data, sd_bus_error*) {
    alert_wait* w = static_cast<alert_wait*>(data);
    uint32_t id = 0;
    if (sd_bus_message_read(m, "u", &id) >= 0 && id == w->id)
        w->done = true;
    return 0;
}

int on_owner(sd_bus_message* m, void* data, sd_bus_error*) {
    const char *name = nullptr, *was = nullptr, *now = nullptr;
    // Only the server leaving ends the wait, not any other client.
    if (sd_bus_message_read(m, "sss", &name, &was, &now) >= 0 && std::strcmp(name, notify_service) == 0 && !*now)
        static_cast<alert_wait*>(data)->done = true;
    return 0;
}

// Shows the notification and waits for its end; false with error set when
// there is no server to show it.
bool notify(const std::string& header, const std::string& message, std::string& error) {
    dbus_bus bus(dbus_bus::session_bus, notify_timeout_ms);
    if (!bus.get()) {
        error = "notifications: " + bus.error();
        return false;
    }
    alert_wait wait;
    // Listening before the call: the answer may come before its reply.
    sd_bus_slot *action = nullptr, *closed = nullptr, *owner = nullptr;
    int r = sd_bus_match_signal(bus.get(), &action, nullptr, notify_path, notify_service, "ActionInvoked", on_notice,
                                &wait);
    if (r >= 0)
        r = sd_bus_match_signal(bus.get(), &closed, nullptr, notify_path, notify_service, "NotificationClosed",
                                on_notice, &wait);
    if (r >= 0)
        r = sd_bus_add_match(bus.get(), &owner,
                             "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                             "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                             "arg0='org.freedesktop.Notifications'",
                             on_owner, &wait);
    dbus_message_ref m;
    if (r >= 0)
        r = sd_bus_message_new_method_call(bus.get(), &m.m, notify_service, notify_path, notify_service, "Notify");
    // Application, no replacement, no icon; the one action dismisses it.
    if (r >= 0)
        r = sd_bus_message_append(m.m, "susssas", "Velmora", uint32_t(0), "", header.c_str(), message.c_str(), 2,
                                  "default", "OK");
    // Normal urgency, never expiring: it stays until the user answers.
    if (r >= 0)
        r = sd_bus_message_append(m.m, "a{sv}i", 1, "urgency", "y", uint8_t(1), int32_t(0));
    dbus_message_ref reply;
    bool ok = r >= 0 ? bus.call(m.m, &reply.m) : bus.fail("cannot build the notification", r);
    if (ok && (r = sd_bus_message_read(reply.m, "u", &wait.id)) < 0)
        ok = bus.fail("unreadable reply", r);
    while (ok && !wait.done) {
        r = sd_bus_process(bus.get(), nullptr);
        if (r == 0)
            r = sd_bus_wait(bus.get(), UINT64_MAX);
        // The bus went away: nobody is left to answer.
        if (r < 0)
            break;
    }
    sd_bus_slot_unref(action);
    sd_bus_slot_unref(closed);
    sd_bus_slot_unref(owner);
    if (!ok)
        error = "notifications: " + bus.error();
    return ok;
}

// One user.notice datagram to the syslog socket at path; 0 or the errno.
int syslog_datagram(const std::string& path, const std::string& program, const std::string& text) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path)
        return ENAMETOOLONG;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    char stamp[32];
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    const std::string line = "<" + std::to_string(LOG_USER | LOG_NOTICE) + ">" + stamp + " " + program + "[" +
                             std::to_string(getpid()) + "]: " + text;
    const ssize_t n = sendto(fd, line.data(), line.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                             socklen_t(sizeof addr));
    const int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

}  // namespace

std::string alerts_file() { return system_path("/var/log/velmora/alerts"); }
std::string system_log_file() { return system_path("/var/log/velmora/system.log"); }

int display_alert(const std::string& header, const std::string& message, std::string* error) {
    std::string why;
    const bool shown = notify(header, message, why);
    if (error)
        *error = why;
    if (shown)
        return 0;
    return append_line(alerts_file(), header + "\t" + message, 0600);
}

int system_log(const std::string& program, const std::string& text) {
    if (system_path("/") == "/" &&
        sd_journal_send("MESSAGE=%s", text.c_str(), "SYSLOG_IDENTIFIER=%s", program.c_str(), "PRIORITY=%d",
                        LOG_NOTICE, nullptr) == 0)
        return 0;
    if (syslog_datagram(system_path("/dev/log"), program, text) == 0)
        return 0;
    return append_line(system_log_file(), program + ": " + text, 0600);
}

}  // namespace platform
