// A start after a restart of the shared computer: a restore file that gives
// no session is withdrawn from the helper's command socket (a socat peer
// here) and the start fails, never showing the first window; a valid one
// rejoins its desk (a vsession through the local relay) without the start
// dialog; and the wait for the session's lock leaves the GUI thread serving,
// so the watchdog stays quiet.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tovu-rpt/config_store.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/netbuf.h"
#include "qml_velmora/tests/program_fixture.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "tovu-rpt/vorqjson.h"
#include "qml_velmora/tests/x_window_wait.h"

namespace {

using program_test::program;

TEST(ConnectRestore, AFileThatGivesNoSessionIsWithdrawnAndTheStartFails) {
    program p;
    // The helper's socket is in the program's system root.
    const std::string helper_socket = p.store.dir / "root/tmp/velmora_helper.ipc";
    velmora_test::run("mkdir -p " + program_test::quote(p.store.dir / "root/tmp"));
    char exe[PATH_MAX];
    ASSERT_TRUE(realpath(p.executable().c_str(), exe));
    // The installed program: the system-wide store names this executable.
    const std::string key = xstd::get_config_dir_ex(xstd::storage_system, "velmora::Gui");
    velmora_test::run("mkdir -p " + program_test::quote(key.substr(0, key.rfind('/'))));
    velmora_test::write_file(key, exe);
    ASSERT_EQ(xstd::get_config_string_ex(xstd::storage_system, "velmora::Gui"), exe);
    const std::string file = p.dir / "abc.dat";
    velmora_test::write_file(file, "not a saved session");
    velmora_test::child helper({"python3", velmora_test::test_file("helper_peer.py"), helper_socket});
    ASSERT_TRUE(velmora_test::wait_for_path(helper_socket));

    auto app = p.start({"--connect-restore", file});
    const int status = app->finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(helper.hear(), "{\"command\": \"rnr_resign\", \"argument\": \"" + file + "\", \"left\": 0}");
    EXPECT_EQ(p.window("Velmora"), 0u);
    helper.finish();
}

// A peer's own home, so its stores are its own.
std::vector<std::string> home_of(const std::string& dir) {
    velmora_test::run("mkdir -p " + program_test::quote(dir));
    return {"HOME=" + dir, "XDG_DATA_HOME=" + dir + "/data", "XDG_CONFIG_HOME=" + dir + "/config",
            "QT_QPA_PLATFORM=offscreen"};
}

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// A client that joined a desk saved its state and ended with restart and
// resume armed; the program started with that file joins the desk again at
// once, never showing the start dialog the bundle has for a plain start.
TEST(ConnectRestore, AValidFileRejoinsTheDeskWithoutTheStartDialog) {
    program p;
    const std::string resources = p.bundle + "/Contents/Resources";
    const std::string keys = resources + "/session_keys";
    velmora_test::run(program_test::quote(at_test::relay::source("scripts/gen-session-keys")) + " " +
                      program_test::quote(keys) + " >/dev/null");
    const std::string sod = "[en]\nsod_dialog=<dialog title='Start?'><button id='IDOK' title='OK'/></dialog>\n";
    for (const char* f : {"dialogs.ini", "dialogs_client.ini"})
        velmora_test::write_file(resources + "/conf_static/" + f, sod);
    const std::string password = "desk-pass-" + std::to_string(getpid());
    velmora_test::write_file(p.dir / "relay.json", "{\"users\": {\"desk-user\": \"" + password + "\"}}");
    at_test::relay relay({"--settings", p.dir / "relay.json"});
    const std::string password_file = p.dir / "password";
    velmora_test::write_file(password_file, password + "\n");
    chmod(password_file.c_str(), 0600);

    velmora_test::child desk({VSESSION, "desk", "--relay", relay.address(), "--keys", keys, "--user", "desk-user",
                              "--password-file", password_file, "--log", p.dir / "desk.log"},
                             velmora_test::child::options{false, false, home_of(p.dir / "desk")});
    const std::string code_line = desk.first("code ");
    ASSERT_FALSE(code_line.empty()) << velmora_test::read_file(p.dir / "desk.log");
    velmora_test::child first({VSESSION_GUI, "client", "--relay", relay.address(), "--code", code_line.substr(5),
                               "--keys", keys, "--resources", std::string(VELMORA_TEST_DIR) + "/resources",
                               "--instance", p.dir / "first/instance", "--log", p.dir / "first.log"},
                              velmora_test::child::options{false, false, home_of(p.dir / "first")});
    ASSERT_TRUE(first.heard("status continue")) << velmora_test::read_file(p.dir / "first.log");
    ASSERT_TRUE(desk.heard("status continue"));
    const std::string saved_dir = p.dir / "saved";
    mkdir(saved_dir.c_str(), 0700);
    first.say("save " + saved_dir);
    ASSERT_TRUE(first.wait_lines([](const std::vector<std::string>& lines) {
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.compare(0, 6, "saved ") == 0 || l.compare(0, 6, "error ") == 0;
        });
    }));
    const std::string saved_line = first.first("saved ", 0);
    ASSERT_FALSE(saved_line.empty()) << first.output();
    const std::string saved = saved_line.substr(6);
    // The desktop plug-in armed restart and resume: the end keeps the file.
    first.say("set desktop.restart_enabled 1");
    first.say("quit");
    EXPECT_EQ(first.finish(), 0);
    ASSERT_TRUE(tovu::file_exists(saved));
    ASSERT_TRUE(desk.heard("connection down"));

    auto app = p.start({"--connect-restore", saved});
    EXPECT_TRUE(desk.wait_lines([](const std::vector<std::string>& lines) {
        return count_of(lines, "connection up") >= 2;
    })) << p.trace();
    EXPECT_EQ(p.window("Start?"), 0u);
    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait_end(60000));
    app->finish();
    desk.say("quit");
    EXPECT_EQ(desk.finish(), 0);
    // A restoring start keeps its log in the first free instance folder.
    const std::string trace = velmora_test::read_file(tovu::get_temp_path() + "/1/trace.out");
    EXPECT_NE(trace.find("checking " + saved), std::string::npos) << trace;
    EXPECT_EQ(trace.find("dialogs.sod"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("sod:"), std::string::npos) << trace;
    // The first page shows the resumed session, not a new code or a login.
    EXPECT_NE(trace.find(" qml: resumed ss.1_"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(" qml: request_code"), std::string::npos) << trace;

    // The same bundle started plainly asks first: the dialog is there to be
    // left out.
    auto plain = p.start();
    EXPECT_FALSE(page_test::wait_window(p.x.display(), "^Start[?]$").empty())
        << p.trace();
    plain->stop();
}

// A saved session another process holds: the core waits for its lock for
// longer than the watchdog's period and gives up, while a timer of the GUI
// thread keeps ticking and the watchdog says nothing. At a time scale of 20
// the period (120 s) is 6 s, the wait (126.5 s) 6.3 s.
TEST(ConnectRestore, TheWaitForTheSessionLockLeavesTheGuiThreadServing) {
    velmora_test::temp_dir dir{"restorelock"};
    const std::string file = dir / "ab12.dat";
    vorqjson::element content;
    *content.get("session_params.code").make_string() = "123456789";
    *content.get("session_params.sid_string").make_string() = "ab12";
    *content.get("connect_params.connect").make_string() = "127.0.0.1:9";
    netbuf bytes;
    content.push(bytes);
    tovu::put_file_private(file, bytes.to_string());
    tovu::lock_file held(file + ".lock", 0600);
    ASSERT_TRUE(held.locked());

    velmora_test::child probe({RESTORE_PROBE, "20", dir / "probe.log", file},
                              velmora_test::child::options{false, false, home_of(dir / "home")});
    EXPECT_EQ(probe.hear(), "waiting");
    // The wait's end is the event: the core gives up on the lock.
    EXPECT_EQ(probe.first("error "), "error session in use by another process (" + std::to_string(getpid()) + ")");
    const int status = probe.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // Ticks at 30, 60, 90 and 120 s of the wait: the GUI thread served them
    // while the core waited, before it answered.
    const std::vector<std::string> lines = probe.lines();
    EXPECT_GE(count_of(lines, "beat"), 2u) << probe.output();
    const std::string log = velmora_test::read_file(dir / "probe.log");
    EXPECT_NE(log.find("giving up on the session lock"), std::string::npos) << log;
    EXPECT_EQ(log.find("watchdog"), std::string::npos) << log;
}

}  // namespace
