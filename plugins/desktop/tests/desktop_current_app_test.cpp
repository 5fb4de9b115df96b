// The process and the user session: the application wrapper, the one
// handler of the session's notices (from logind, and on this process's
// FIFO) and the console test.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/desktop/driver/current_app.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/lockfile.h"
#include "plugins/desktop/x11/workspace_events.h"
#include "plugins/desktop/tests/xvfb_support.h"
#include "platform/tests/dbus_mocks.h"

namespace {

velmora_test::event_recorder* g_events = nullptr;
void first_handler(int32_t code, void*) { g_events->add("first", std::to_string(code)); }
void second_handler(int32_t code, void*) { g_events->add("second", std::to_string(code)); }

// One private folder for the whole program: the FIFO is opened once.
class current_app : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new velmora_test::temp_dir;
        setenv("XDG_RUNTIME_DIR", dir->path().c_str(), 1);
    }
    static void TearDownTestSuite() {
        desktop::register_workspace_handler(nullptr);
        unsetenv("XDG_RUNTIME_DIR");
        delete dir;
    }
    void SetUp() override { g_events = &events; }
    void TearDown() override {
        desktop::register_workspace_handler(nullptr);
        g_events = nullptr;
    }
    static void tell(const std::string& words) {
        const int fd = open(platform::workspace_events::fifo_path().c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ssize_t(words.size()), write(fd, words.data(), words.size()));
        close(fd);
    }
    velmora_test::event_recorder events;
    static velmora_test::temp_dir* dir;
};
velmora_test::temp_dir* current_app::dir = nullptr;

TEST_F(current_app, wrapper_names_the_process) {
    tovu::refc_obj<osx::osx_application_ifc> app = osx::create_current_app();
    std::string comm = velmora_test::read_file("/proc/self/comm");
    comm.pop_back();
    EXPECT_EQ(comm, app->name());
    EXPECT_EQ(0, app->default_zero());
    EXPECT_EQ(-1, app->default_minus_one());
}

TEST_F(current_app, notices_reach_the_one_handler_in_order) {
    desktop::register_workspace_handler(&first_handler);
    // The same handler again leaves one registration: each notice once.
    desktop::register_workspace_handler(&first_handler);
    EXPECT_EQ(0600, velmora_test::mode_of(platform::workspace_events::fifo_path()));
    tell("active\nresigned\nbogus\npower_off\n");
    ASSERT_TRUE(events.wait("first", "2"));
    std::vector<std::string> seen;
    for (const auto& e : events.get())
        seen.push_back(e.what + " " + e.value);
    EXPECT_EQ((std::vector<std::string>{"first 1", "first 0", "first 2"}), seen);

    // A second handler replaces the first.
    desktop::register_workspace_handler(&second_handler);
    tell("resigned\n");
    ASSERT_TRUE(events.wait("second", "0"));
    tell("active\n");
    ASSERT_TRUE(events.wait("second", "1"));
    EXPECT_EQ(5u, events.size()) << "the first handler heard no more";
}

// The reader is owned: clearing the handler stops and joins it, and a new
// handler hears notices again.
TEST_F(current_app, clearing_the_handler_ends_the_reader) {
    desktop::register_workspace_handler(&first_handler);
    const int reading = velmora_test::live_threads();
    desktop::register_workspace_handler(nullptr);
    EXPECT_EQ(reading - 1, velmora_test::live_threads());
    desktop::register_workspace_handler(&second_handler);
    tell("power_off\n");
    ASSERT_TRUE(events.wait("second", "2"));
    desktop::register_workspace_handler(nullptr);
}

// logind's signals for this session, as the service sends them, reach the
// handler; without logind a line says so and the FIFO alone is heard.
TEST_F(current_app, logind_notices_reach_the_handler) {
    {
        velmora_test::scoped_env none("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir->path() + "/none")).c_str());
        velmora_test::log_capture log;
        desktop::register_workspace_handler(&first_handler);
        EXPECT_TRUE(log.has("workspace_events: no session events from logind: logind: "));
        desktop::register_workspace_handler(nullptr);
    }
    velmora_test::private_bus bus;
    ASSERT_TRUE(bus.start("logind", "org.freedesktop.login1"));
    const std::string login = "org.freedesktop.login1";
    bus.call(login, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession", "c3 seat0 1000 user true");
    velmora_test::scoped_env session("XDG_SESSION_ID", "c3");
    desktop::register_workspace_handler(&first_handler);
    const std::string path = "/org/freedesktop/login1/session/c3";
    bus.call(login, path, "org.freedesktop.DBus.Mock.UpdateProperties",
             "org.freedesktop.login1.Session \"{'Active': <false>}\"");
    ASSERT_TRUE(events.wait("first", "0"));
    bus.call(login, path, "org.freedesktop.login1.Session.Lock");
    ASSERT_TRUE(events.wait("first", "5"));
    bus.call(login, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.EmitSignal",
             "org.freedesktop.login1.Manager PrepareForShutdown b \"[<true>]\"");
    ASSERT_TRUE(events.wait("first", "2"));
    EXPECT_EQ(3u, events.size());
    // Clearing ends both readers.
    const int reading = velmora_test::live_threads();
    desktop::register_workspace_handler(nullptr);
    EXPECT_EQ(reading - 2, velmora_test::live_threads());
}

TEST_F(current_app, console_user_follows_the_session) {
    const std::string state = tovu::private_base_dir() + "/console_session";
    {
        velmora_test::scoped_env no_display("DISPLAY", nullptr);
        velmora_test::log_capture log;
        EXPECT_FALSE(desktop::running_as_console_user());
        EXPECT_TRUE(log.has("running_as_console_user: Unable to get session dictionary."));
    }
    desktop_test::xvfb x("64x64x24");
    ASSERT_TRUE(x.up());
    velmora_test::scoped_env display("DISPLAY", x.display().c_str());
    EXPECT_TRUE(desktop::running_as_console_user());
    // Another user took the console (fast user switching).
    velmora_test::write_file(state, "0");
    EXPECT_FALSE(desktop::running_as_console_user());
    velmora_test::write_file(state, "1");
    EXPECT_TRUE(desktop::running_as_console_user());
}

}  // namespace
