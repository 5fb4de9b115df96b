#include "platform/restart_recorder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dbus_bus.h"
#include "platform/descriptor_io.h"
#include "platform/sysroot.h"

namespace platform {

namespace {

// logind answers at once; an interactive reboot waits for the user's password.
const uint64_t query_timeout_ms = 10000;
const uint64_t reboot_timeout_ms = 120000;

const char* const login_service = "org.freedesktop.login1";
const char* const login_path = "/org/freedesktop/login1";
const char* const login_manager = "org.freedesktop.login1.Manager";

int failed(std::string* error, const std::string& why, int number) {
    if (error)
        *error = why;
    return number ? number : EIO;
}

// The program blocking shutdown, "who (why)"; empty when none does.
bool blocking_inhibitor(dbus_bus& bus, std::string& who) {
    dbus_message_ref reply;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus.get(), login_service, login_path, login_manager, "ListInhibitors", &e, &reply.m, "");
    if (r < 0)
        bus.fail("ListInhibitors", r, &e);
    sd_bus_error_free(&e);
    if (r < 0)
        return false;
    r = sd_bus_message_enter_container(reply.m, 'a', "(ssssuu)");
    const char *what = nullptr, *by = nullptr, *why = nullptr, *mode = nullptr;
    uint32_t uid = 0, pid = 0;
    while (r >= 0 && (r = sd_bus_message_read(reply.m, "(ssssuu)", &what, &by, &why, &mode, &uid, &pid)) > 0) {
        const std::string kinds = std::string(":") + what + ":";
        if (std::strcmp(mode, "block") == 0 && kinds.find(":shutdown:") != std::string::npos) {
            who = std::string(by) + " (" + why + ")";
            return true;
        }
    }
    if (r < 0)
        return bus.fail("ListInhibitors", r);
    return true;
}

int logind_reboot(std::string* error) {
    dbus_bus bus(dbus_bus::system_bus, query_timeout_ms);
    if (!bus.get())
        return failed(error, "logind: " + bus.error(), bus.error_number());
    std::string who;
    if (!blocking_inhibitor(bus, who))
        return failed(error, "logind: " + bus.error(), bus.error_number());
    if (!who.empty())
        return failed(error, "logind: the restart is inhibited by " + who, EBUSY);
    // "challenge": polkit will ask the user, so the call must allow it.
    dbus_message_ref reply;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus.get(), login_service, login_path, login_manager, "CanReboot", &e, &reply.m, "");
    const char* can = nullptr;
    if (r >= 0)
        r = sd_bus_message_read(reply.m, "s", &can);
    if (r < 0) {
        bus.fail("CanReboot", r, &e);
        sd_bus_error_free(&e);
        return failed(error, "logind: " + bus.error(), -r);
    }
    const std::string answer = can;
    if (answer != "yes" && answer != "challenge")
        return failed(error, "logind: this user may not restart the computer (" + answer + ")", EPERM);
    dbus_message_ref call;
    r = sd_bus_message_new_method_call(bus.get(), &call.m, login_service, login_path, login_manager, "Reboot");
    if (r >= 0)
        r = sd_bus_message_append(call.m, "b", answer == "challenge");
    if (r < 0)
        return failed(error, "logind: cannot build the call", -r);
    bus.set_timeout(reboot_timeout_ms);
    dbus_message_ref done;
    if (!bus.call(call.m, &done.m))
        return failed(error, "logind: " + bus.error(), bus.error_number());
    return 0;
}

}  // namespace

std::string restart_requests_file() { return system_path("/var/log/velmora/restart_requests"); }

int request_system_restart(std::string* error) {
    if (system_path("/") != "/") {
        const int r = append_line(restart_requests_file(), "restart " + std::to_string(getpid()), 0644);
        if (r != 0 && error)
            *error = restart_requests_file() + ": " + strerror(r);
        return r;
    }
    return logind_reboot(error);
}

std::vector<std::string> restart_requests() {
    std::string text;
    std::vector<std::string> out;
    if (!read_text_file(restart_requests_file(), text))
        return out;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(text.substr(from, nl - from));
    return out;
}

}  // namespace platform
