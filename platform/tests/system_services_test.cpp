// polkit, logind, desktop notifications and the system log through their
// real D-Bus interfaces, served by python3-dbusmock's templates on a private
// bus; each call checked in the service's own log of what it received.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>

#include "platform/authorization.h"
#include "platform/restart_recorder.h"
#include "platform/session_events.h"
#include "platform/sysroot.h"
#include "platform/tests/dbus_mocks.h"
#include "platform/user_alert.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::child;
using velmora_test::private_bus;
using velmora_test::scoped_env;
using velmora_test::temp_dir;

const char* const login = "org.freedesktop.login1";
const char* const notifications = "org.freedesktop.Notifications";

// Each test gets its own bus without services and starts the mocks it needs, so a missing service
// is simply one that was not started. The sandbox root keeps alerts, log lines and restart records
// inside the temporary folder.
class SystemServices : public ::testing::Test {
protected:
    temp_dir dir;
    // Only the restart tests take the real root, where logind restarts.
    scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
    // With no agent program set, authorization goes to polkit on the private bus.
    scoped_env agent{"VELMORA_AUTH_AGENT", nullptr};
    private_bus bus;
};

// Allows one action at the mock, asks for two known rights and one unknown one, and reads the
// mock's call log to see what was sent.
TEST_F(SystemServices, PolkitIsAskedForTheRightsAction) {
    child* polkit = bus.start("polkitd", "org.freedesktop.PolicyKit1");
    ASSERT_TRUE(polkit);
    // The elevate action is the one allowed, so the request for the install-helper action below is
    // denied.
    bus.call("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
             "org.freedesktop.DBus.Mock.SetAllowed", "\"['com.kandrel.velmora.elevate']\"");
    // The newlines at the end of the prompt must arrive unchanged; the log check below looks for
    // them.
    EXPECT_EQ(platform::authorize("system.privilege.admin", "Hello\n\n", "/i.png"), platform::auth_answer::allowed);
    const std::string call = bus.call("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                      "org.freedesktop.DBus.Mock.GetCalls");
    // This process, the action, the prompt and icon, interaction allowed.
    EXPECT_NE(call.find("'CheckAuthorization', [<('unix-process', {'pid': <uint32 " + std::to_string(getpid()) +
                        ">, 'start-time': <uint64 "),
              std::string::npos)
        << call;
    EXPECT_NE(call.find("<'com.kandrel.velmora.elevate'>, <{'polkit.message': 'Hello\\n\\n', "
                        "'polkit.icon_name': '/i.png'}>, <uint32 1>, <''>])"),
              std::string::npos)
        << call;
    // A successful answer leaves no error text behind.
    EXPECT_EQ(platform::last_authorization_error(), "");

    // Denied is an answer from polkit and differs from failed, which is what an unknown right or
    // an unreachable service gives.
    EXPECT_EQ(platform::authorize("com.apple.ServiceManagement.blesshelper", "", ""), platform::auth_answer::denied);
    EXPECT_EQ(platform::auth_status(platform::auth_answer::denied), -60005);
    // A right without an action is refused without asking.
    EXPECT_EQ(platform::authorize("system.other", "", ""), platform::auth_answer::failed);
    const std::string calls = bus.call("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                       "org.freedesktop.DBus.Mock.GetCalls");
    EXPECT_NE(calls.find("'com.kandrel.velmora.install-helper'"), std::string::npos) << calls;
    // The log has no trace of the unknown right, so the refusal was made before any call.
    EXPECT_EQ(calls.find("system.other"), std::string::npos) << calls;
}

// No polkit on the bus, or no bus: nothing is allowed, and the error says why.
TEST_F(SystemServices, WithoutPolkitNothingIsAllowed) {
    // The bus is running but polkitd was not started, so the bus itself answers with
    // ServiceUnknown.
    EXPECT_EQ(platform::authorize("system.privilege.admin", "", ""), platform::auth_answer::failed);
    EXPECT_NE(platform::last_authorization_error().find("ServiceUnknown"), std::string::npos)
        << platform::last_authorization_error();
    // Points the system bus at a socket that does not exist, for the rest of the test.
    scoped_env gone("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "none")).c_str());
    EXPECT_EQ(platform::authorize("system.privilege.admin", "", ""), platform::auth_answer::failed);
    EXPECT_NE(platform::last_authorization_error().find("polkit: "), std::string::npos);
}

// Each row pairs logind's answer to CanReboot with the expected status and the exact list of
// calls, so both the order and the absence of a Reboot call are checked.
TEST_F(SystemServices, RebootThroughLogind) {
    const struct {
        const char* can_reboot;
        int status;
        std::string calls;
    } cases[] = {
        {"yes", 0, "[('ListInhibitors', @av []), ('CanReboot', []), ('Reboot', [<false>])]"},
        // polkit will ask: the call allows it.
        {"challenge", 0, "[('ListInhibitors', @av []), ('CanReboot', []), ('Reboot', [<true>])]"},
        {"no", EPERM, "[('ListInhibitors', @av []), ('CanReboot', [])]"},
    };
    // Without a sandbox root the request goes to logind, which is the mock on the private bus
    // here.
    root.set(nullptr);
    for (const auto& c : cases) {
        // A bus for each row gives an empty call log and a mock with its own CanReboot answer.
        private_bus own;
        ASSERT_TRUE(own.start("logind", login, std::string("{\"CanReboot\": \"") + c.can_reboot + "\"}"));
        std::string error;
        EXPECT_EQ(platform::request_system_restart(&error), c.status) << c.can_reboot << ": " << error;
        // For "no" the log must end at CanReboot: the refusal comes back as EPERM and Reboot is
        // not sent.
        EXPECT_EQ(own.calls(login, "/org/freedesktop/login1"), c.calls) << c.can_reboot;
    }
}

// Takes a blocking shutdown inhibitor on a connection of its own, as a backup program would, and
// expects the restart to stop there.
TEST_F(SystemServices, AnInhibitorHoldsTheRebootBack) {
    root.set(nullptr);
    child* logind = bus.start("logind", login);
    ASSERT_TRUE(logind);
    sd_bus* b = nullptr;
    ASSERT_GE(sd_bus_open_system(&b), 0);
    sd_bus_message* reply = nullptr;
    // The reply carries the file descriptor that stands for the inhibitor in logind's interface,
    // so it is released after the request has been checked.
    ASSERT_GE(sd_bus_call_method(b, login, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
                                 nullptr, &reply, "ssss", "sleep:shutdown", "backup", "copying", "block"),
              0);
    std::string error;
    EXPECT_EQ(platform::request_system_restart(&error), EBUSY);
    // The message takes the name and the reason from the inhibitor, so the user learns whom to
    // wait for.
    EXPECT_EQ(error, "logind: the restart is inhibited by backup (copying)");
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(b);
    // The log ends with ListInhibitors: neither CanReboot nor Reboot was called once the inhibitor
    // was seen.
    EXPECT_EQ(bus.calls(login, "/org/freedesktop/login1"),
              "[('Inhibit', [<'sleep:shutdown'>, <'backup'>, <'copying'>, <'block'>]), ('ListInhibitors', [])]");
}

// The same call is made twice under different roots. With the real root a missing logind is an
// error, and nothing is recorded in its place.
TEST_F(SystemServices, WithoutLogindTheRestartFailsWithItsReason) {
    root.set(nullptr);
    std::string error;
    EXPECT_NE(platform::request_system_restart(&error), 0);
    EXPECT_NE(error.find("logind: "), std::string::npos) << error;
    EXPECT_NE(error.find("ServiceUnknown"), std::string::npos) << error;
    // A sandbox root only records.
    root.set((dir / "root").c_str());
    EXPECT_EQ(platform::request_system_restart(&error), 0);
    // One line, though two requests were made: the failed one left nothing in the sandbox's
    // record.
    EXPECT_EQ(platform::restart_requests(), (std::vector<std::string>{"restart " + std::to_string(getpid())}));
}

// The alert waits for its notification's end: the user's action or its close.
TEST_F(SystemServices, AlertIsANotificationThatWaitsForTheUser) {
    child* daemon = bus.start("notification_daemon", notifications);
    ASSERT_TRUE(daemon);
    // The user's click on the action, then a close (reason 2: dismissed).
    const char* const ends[] = {"ActionInvoked us \"[<uint32 1>, <'default'>]\"",
                                "NotificationClosed uu \"[<uint32 2>, <uint32 2>]\""};
    // Both alerts go to the same server, which numbers its notifications 1 and 2; the ends above
    // carry those ids in the same order.
    for (int i = 0; i < 2; ++i) {
        // A preset text shows that success clears the error.
        std::string error = "unset";
        // The call blocks until the notification ends, so it runs on another thread while this one
        // plays the user.
        std::future<int> shown =
            std::async(std::launch::async, [&] { return platform::display_alert("Cap", "oops", &error); });
        std::string notify;
        // The signal may be sent once the mock has logged the notification; sent earlier, it would
        // find no alert waiting for it.
        daemon->wait_lines([&](const std::vector<std::string>& lines) {
            int n = 0;
            // The log keeps the calls of earlier rounds, so round i takes the Notify line with
            // index i. The text up to the first blank is cut off before the comparison.
            for (const std::string& l : lines)
                if (l.find(" Notify ") != std::string::npos && n++ == i)
                    notify = l.substr(l.find(' ') + 1);
            return !notify.empty();
        });
        // The final 0 is the expiry time, which in the notification protocol means that it does
        // not expire by itself.
        EXPECT_EQ(notify, "Notify \"Velmora\" 0 \"\" \"Cap\" \"oops\" [\"default\", \"OK\"] {\"urgency\": 1} 0");
        bus.call(notifications, "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock.EmitSignal",
                 std::string("org.freedesktop.Notifications ") + ends[i]);
        EXPECT_EQ(shown.get(), 0);
        EXPECT_EQ(error, "");
    }
    // A notification that was shown is not written to the alerts file as well.
    EXPECT_FALSE(velmora_test::exists(platform::alerts_file()));
}

// A server that leaves ends the wait: nobody is left to answer.
TEST_F(SystemServices, AlertEndsWhenTheServerLeaves) {
    child* daemon = bus.start("notification_daemon", notifications);
    ASSERT_TRUE(daemon);
    std::string error = "unset";
    // Runs beside the test because nothing will answer this alert; the wait has to end through the
    // loss of the server.
    std::future<int> shown =
        std::async(std::launch::async, [&] { return platform::display_alert("Cap", "oops", &error); });
    // Waits until the alert has reached the server, so that the kill hits a waiting call and not
    // one still on its way.
    ASSERT_FALSE(private_bus::called(*daemon, "Notify").empty());
    // The service answers in turn: once this is answered, so is Notify.
    bus.calls(notifications, "/org/freedesktop/Notifications");
    // SIGKILL leaves the server no chance to send a closing signal, so its disappearance from the
    // bus is what must end the wait.
    daemon->signal(SIGKILL);
    EXPECT_EQ(shown.get(), 0);
    EXPECT_EQ(error, "");
    // The alert had already been shown, so losing the server does not put it on record.
    EXPECT_FALSE(velmora_test::exists(platform::alerts_file()));
}

// Without a notification server the alert is recorded and returns at once.
TEST_F(SystemServices, WithoutNotificationsTheAlertIsRecorded) {
    std::string error;
    // The result is still 0 because the alert was recorded; the error text tells why it was not
    // shown.
    EXPECT_EQ(platform::display_alert("Cap", "oops", &error), 0);
    EXPECT_NE(error.find("notifications: Notify: org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << error;
    // One line for each alert, with caption and text separated by a tab.
    EXPECT_EQ(velmora_test::read_file(platform::alerts_file()), "Cap\toops\n");
}

// Under a sandbox root the system log is its syslog socket, else the record.
TEST_F(SystemServices, SystemLogLinesGoToTheSyslogSocket) {
    // The socket's folder has to exist before bind can create the socket in it.
    ASSERT_TRUE(platform::make_folders(dir / "root/dev", 0755));
    const std::string path = dir / "root/dev/log";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    // Bound before the call, so that the log line finds a receiver; a datagram waits in the
    // socket's queue until it is read.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(platform::system_log("elevon", "Auth failed"), 0);
    char buf[512];
    // One recv returns one whole datagram, which is one log line.
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const std::string line(buf, size_t(n));
    // "<13>Mmm dd hh:mm:ss program[pid]: text": user.notice.
    EXPECT_EQ(line.substr(0, 4), "<13>");
    // Skips the 4 characters of "<13>" and the 16 of the time and its blank, as "Mmm dd hh:mm:ss"
    // has 15. The time itself is not compared.
    EXPECT_EQ(line.substr(4 + 16), "elevon[" + std::to_string(getpid()) + "]: Auth failed") << line;
    close(fd);
    // Closing a bound socket leaves its file in place, so that is removed too. The next call then
    // finds no socket and writes to the record, without a time or process id.
    unlink(path.c_str());
    EXPECT_EQ(platform::system_log("elevon", "Auth failed"), 0);
    EXPECT_EQ(velmora_test::read_file(platform::system_log_file()), "elevon: Auth failed\n");
}

// Each logind signal the service sends reaches the listener, in order.
TEST_F(SystemServices, SessionEventsFromLogind) {
    child* logind = bus.start("logind", login);
    ASSERT_TRUE(logind);
    // The session must exist before the listener starts, since starting looks it up by the id in
    // XDG_SESSION_ID.
    bus.call(login, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession", "c7 seat0 1000 user true");
    scoped_env session("XDG_SESSION_ID", "c7");
    velmora_test::event_recorder seen;
    std::string error;
    // The callback stores each event as its number, in order of arrival, for the comparison below.
    std::unique_ptr<platform::session_events> events = platform::session_events::start(
        [&](platform::session_event e) { seen.add("event", std::to_string(int(e))); }, error);
    ASSERT_TRUE(events) << error;
    EXPECT_EQ(events->session_path(), "/org/freedesktop/login1/session/c7");
    const std::string manager = "org.freedesktop.login1.Manager ";
    const std::string s = "/org/freedesktop/login1/session/c7";
    const std::string mock = "org.freedesktop.DBus.Mock.";
    bus.call(login, s, mock + "UpdateProperties", "org.freedesktop.login1.Session \"{'Active': <false>}\"");
    // A property change that leaves Active alone: it must produce no event.
    bus.call(login, s, mock + "UpdateProperties", "org.freedesktop.login1.Session \"{'IdleHint': <true>}\"");
    bus.call(login, s, mock + "UpdateProperties", "org.freedesktop.login1.Session \"{'Active': <true>}\"");
    bus.call(login, s, "org.freedesktop.login1.Session.Lock");
    bus.call(login, s, "org.freedesktop.login1.Session.Unlock");
    bus.call(login, "/org/freedesktop/login1", mock + "EmitSignal", manager + "PrepareForSleep b \"[<true>]\"");
    bus.call(login, "/org/freedesktop/login1", mock + "EmitSignal", manager + "PrepareForSleep b \"[<false>]\"");
    // False says that no shutdown is coming, so this gives no event either. The true one after it
    // is sent last, so once it has arrived the earlier signals have too.
    bus.call(login, "/org/freedesktop/login1", mock + "EmitSignal", manager + "PrepareForShutdown b \"[<false>]\"");
    bus.call(login, "/org/freedesktop/login1", mock + "EmitSignal", manager + "PrepareForShutdown b \"[<true>]\"");
    // inactive, active, locked, unlocked, sleep, wake, shutdown
    ASSERT_TRUE(seen.wait("event", "2"));
    std::vector<std::string> codes;
    for (const auto& e : seen.get())
        codes.push_back(e.value);
    // Nine calls give seven events, because the idle hint and the cancelled shutdown stay silent.
    EXPECT_EQ(codes, (std::vector<std::string>{"1", "0", "5", "6", "3", "4", "2"}));
    // Another session's lock is not ours.
    bus.call(login, "/org/freedesktop/login1", mock + "AddSession", "c8 seat0 1001 other false");
    bus.call(login, "/org/freedesktop/login1/session/c8", "org.freedesktop.login1.Session.Lock");
    // Sent after the other session's lock, so when this one has arrived, a wrongly accepted one
    // would be in the list already.
    bus.call(login, s, "org.freedesktop.login1.Session.Lock");
    ASSERT_TRUE(seen.wait("event", "5", 60000, 7));
    // The seven events from before plus one lock make 8; a ninth would be the lock of c8.
    EXPECT_EQ(seen.size(), 8u);
}

// Without logind the start returns nothing, and the error names the call that failed, GetSession,
// with the bus's own reason.
TEST_F(SystemServices, SessionEventsWithoutLogind) {
    std::string error;
    EXPECT_FALSE(platform::session_events::start([](platform::session_event) {}, error));
    EXPECT_NE(error.find("logind: GetSession: org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
        << error;
}

}  // namespace
