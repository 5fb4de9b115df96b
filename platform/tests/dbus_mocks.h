// A private D-Bus of the test's own (the session bus daemon that
// dbus-run-session would start, run here as our own child so that it dies
// with the test, even one that ends by _exit), named in this process as both
// the system and the session bus, and python3-dbusmock's service templates
// on it. Each service's call log is its output: every
// call it receives is a line "<time> Method <arguments>".
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

namespace velmora_test {

class private_bus {
public:
    private_bus() {
        m_bus.reset(new child({"dbus-daemon", "--session", "--nofork", "--print-address=1"}));
        m_address = m_bus->hear();
        if (m_address.empty())
            throw std::runtime_error("dbus-daemon did not start");
        m_system.set(m_address.c_str());
        m_session.set(m_address.c_str());
    }
    ~private_bus() {
        m_services.clear();
        m_bus.reset();
    }

    const std::string& address() const { return m_address; }
    std::vector<std::string> env() const {
        return {"DBUS_SYSTEM_BUS_ADDRESS=" + m_address, "DBUS_SESSION_BUS_ADDRESS=" + m_address};
    }

    // Starts the template's service (Debian's python, where dbusmock is) and
    // returns once its name is on the bus; null when it did not come.
    child* start(const std::string& templ, const std::string& name, const std::string& parameters = "") {
        std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", templ};
        if (!parameters.empty())
            argv.insert(argv.end(), {"-p", parameters});
        child::options o;
        o.env = env();
        m_services.emplace_back(new child(argv, o));
        int status = -1;
        run("exec gdbus wait --address " + quote(m_address) + " --timeout 60 " + name, &status);
        return status == 0 ? m_services.back().get() : nullptr;
    }

    // gdbus call on the bus: its output, empty (and status non-zero) on an error.
    std::string call(const std::string& dest, const std::string& path, const std::string& method,
                     const std::string& args = "", int* status = nullptr) {
        return run("exec gdbus call --address " + quote(m_address) + " --dest " + dest + " --object-path " + path +
                       " --method " + method + " " + args + " 2>&1",
                   status);
    }

    // The calls the mock object at path received so far (its GetCalls),
    // without their times: "[('Method', [<arg>, ...]), ...]".
    std::string calls(const std::string& dest, const std::string& path) {
        const std::string text = call(dest, path, "org.freedesktop.DBus.Mock.GetCalls");
        const std::string list = std::regex_replace(text, std::regex("\\((uint64 )?[0-9]+, '"), "('");
        return list.size() > 4 ? list.substr(1, list.size() - 4) : list;
    }

    // Waits for the service's log line of a call of method; its text after
    // the time, "" when none came.
    static std::string called(child& service, const std::string& method, int ms = 60000) {
        std::string found;
        service.wait_lines(
            [&](const std::vector<std::string>& lines) {
                for (const std::string& l : lines) {
                    const size_t space = l.find(' ');
                    if (space != std::string::npos && l.compare(space + 1, method.size() + 1, method + " ") == 0) {
                        found = l.substr(space + 1);
                        return true;
                    }
                }
                return false;
            },
            ms);
        return found;
    }

private:
    std::unique_ptr<child> m_bus;
    std::string m_address;
    scoped_env m_system{"DBUS_SYSTEM_BUS_ADDRESS"};
    scoped_env m_session{"DBUS_SESSION_BUS_ADDRESS"};
    std::vector<std::unique_ptr<child>> m_services;
};

}  // namespace velmora_test
