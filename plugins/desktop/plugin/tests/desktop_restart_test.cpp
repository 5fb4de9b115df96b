// Restart and resume on the shared side: the restore file handed to a fake
// helper on its socket (the program ends only once the helper took it), the
// job submitted when no helper is installed, our helper installed by that
// job through a simulated restart, the resumed program and its watchers,
// and the restart request. Paths that end the program run in a child
// process. This program sits in a bundle folder, so a system root
// whose Applications folder links there makes it the installed program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugins/desktop/driver/background.h"
#include "tovu-rpt/clocks.h"
#include "plugins/desktop/plugin/tests/desktop_fixture.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/ipc.h"
#include "tovu-rpt/lockfile.h"
#include "platform/launchd_system.h"
#include "platform/restart_recorder.h"
#include "plugins/desktop/x11/workspace_events.h"
#include "platform/tests/dbus_mocks.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/vorqjson.h"

namespace {

using namespace desktop_test;
namespace fs = std::filesystem;


class DesktopRestart : public DesktopChannel {
protected:
    void SetUp() override {
        DesktopChannel::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A private folder (restore files, the workspace FIFO, the marker,
        // the console state) of this test, which its children inherit; off
        // the console, so no console poll outlives the test.
        if (!in_child()) {
            fs::create_directories(dir / "run");
            runtime.reset(new velmora_test::scoped_env("XDG_RUNTIME_DIR", (dir / "run").c_str()));
            velmora_test::write_file(tovu::private_base_dir() + "/console_session", "0");
            fs::create_directories(dir / "root/tmp");
            shared_root.reset(new velmora_test::scoped_env("DESKTOP_RESTART_ROOT", (dir / "root").c_str()));
        }
    }

    // The machine-wide helper's socket in this test's system root.
    std::string machine_socket() const { return dir / "root/tmp/velmora_helper.ipc"; }
    // A host child works in the parent's root, where the helper listens.
    static void parent_root() { setenv("VELMORA_SYSROOT", getenv("DESKTOP_RESTART_ROOT"), 1); }

    // A shared side whose viewer may control it, its session id sid.
    desktop::desktop_socket& sharing(const std::string& sid) {
        desktop::desktop_socket& s = open(10);
        m_session->config()->set_map("session_params", {{"sid_string", sid}});
        controlled = share(s, 3, true);
        return s;
    }

    std::string restore_file(const std::string& sid) {
        return tovu::private_base_dir() + "/" + velmora_test::hex(sid) + ".dat";
    }

    // This program becomes the installed one.
    void install_program(bool daemon) {
        fs::create_directories(dir / "root");
        fs::create_directory_symlink(std::string(VELMORA_BINARY_DIR) + "/restart_apps", fs::path(dir / "root/Applications"));
        if (daemon)
            put(platform::launchd_daemon_file("com.kandrel.velmora.helper"));
    }

    void put(const std::string& path, const std::string& bytes = "x") {
        fs::create_directories(fs::path(path).parent_path());
        velmora_test::write_file(path, bytes);
    }

    // An authorization agent that records its arguments and answers answer.
    void auth_agent(const std::string& answer) {
        const std::string script = dir / "agent.sh";
        velmora_test::write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" >> " + velmora_test::quote(dir / "asked") +
                                             "\necho " + answer + "\n");
        chmod(script.c_str(), 0700);
        agent.set(script.c_str());
    }

    // What the fake helper heard, as its JSON line.
    vorqjson::element heard(velmora_test::child& helper) {
        const std::string line = helper.hear();
        vorqjson::element e;
        vorqjson::element::parse_json(e, line.data(), int(line.size()));
        return e;
    }

    // Whether a "handles" capability went to the peer with value on.
    bool announced(const std::string& capability, bool on) {
        const std::string bytes = (on ? T : F) + str(capability) + str("handles");
        for (const std::string& s : m_trans.get()->take())
            if (s.find(bytes) != std::string::npos)
                return true;
        return false;
    }

    // A line of notices to this process's workspace FIFO.
    static void tell(const std::string& words) {
        const int fd = ::open(platform::workspace_events::fifo_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || write(fd, words.data(), words.size()) != ssize_t(words.size()))
            _exit(4);
        close(fd);
    }

    // A system root the helper and launchctl work in, the helper reached
    // through a link at beside (where the job runs it from): its logs and
    // everything it installs stay in the root.
    // Shared with the host child, which works in the parent's root
    // (DESKTOP_RESTART_ROOT) and ends without clean-up: its folders go with
    // this test's.
    void host_root() {
        if (in_child())
            return;
        sandbox_root(helper_beside());
        fs::create_directories(dir / "tmp");
        tmp.reset(new velmora_test::scoped_env("TMPDIR", (dir / "tmp").c_str()));
    }
    static bool in_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }
    // The parent test's process id, in the child too.
    static pid_t first_pid() { return in_child() ? getppid() : getpid(); }
    static std::string helper_beside() { return tovu::dirname(tovu::get_exe_path()) + "/VelmoraHelper"; }

    void sandbox_root(const std::string& beside) {
        put(dir / "root/dev/console", "");
        put(dir / "root/etc/os-release", "VERSION_ID=\"10.11\"\n");
        fs::create_directories(dir / "root/bin");
        fs::create_symlink(std::string(VELMORA_BINARY_DIR) + "/tools/launchctl", fs::path(dir / "root/bin/launchctl"));
        const std::string copy = dir / "root/usr/libexec/VelmoraHelper";
        fs::create_directories(fs::path(copy).parent_path());
        fs::copy_file(std::string(VELMORA_BINARY_DIR) + "/helper_bin/VelmoraHelper", copy);
        unlink(beside.c_str());
        fs::create_symlink(copy, fs::path(beside));
    }

    // The restart: the helper's daemon ends with everything else, then boot
    // and login start the jobs again, and the agent starts the program with
    // the resume arguments for the moved restore file.
    void restart_and_resume(const std::string& daemon_label, const std::string& moved) {
        const std::string launchctl = velmora_test::quote(dir / "root/bin/launchctl");
        const int first = pidfd_of(dir / ("root/var/run/velmora-launchd/" + daemon_label + ".pid"));
        velmora_test::run(launchctl + " unload " + velmora_test::quote(platform::launchd_daemon_file(daemon_label)));
        if (first >= 0) {
            pollfd p{first, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 60000), 1);
            close(first);
        }
        int status = -1;
        velmora_test::run(launchctl + " simulate-restart", &status);
        EXPECT_EQ(status, 0);
        ASSERT_TRUE(velmora_test::wait_for_path(moved + ".args"));
        EXPECT_EQ(velmora_test::split_lines(velmora_test::read_file(moved + ".args")),
                  (std::vector<std::string>{"--connect-restore", moved, "--on-connect", "desktop?restart=continue",
                                            "--auto-close", "--wait-for-console"}));
    }

    // A descriptor that becomes readable when the process in the pid file
    // ends; -1 when there is none.
    static int pidfd_of(const std::string& pid_file) {
        const long pid = std::strtol(velmora_test::read_file(pid_file).c_str(), nullptr, 10);
        return pid > 1 ? int(syscall(SYS_pidfd_open, pid_t(pid), 0)) : -1;
    }

    std::string text_of(const vorqjson::element& e, const char* key) {
        std::string v;
        vorqjson::c_get_value(e, key, v);
        return v;
    }

    tovu::refc_obj<fake_runner> controlled;
    velmora_test::scoped_env agent{"VELMORA_AUTH_AGENT", nullptr};
    std::unique_ptr<velmora_test::scoped_env> runtime, shared_root, tmp;
};

// The restore id is the file's name without ".dat"; anything else is no
// restore file. With the id's agent in place this is the resumed program:
// nothing goes to a helper.
TEST_F(DesktopRestart, RestoreIdsAndTheResumedProgram) {
    for (const char* bad : {"/x/abc.DAT", "/x/abc", "/x/.dat", "/x/abc.dat/"}) {
        take_log();
        EXPECT_FALSE(desktop::restart_init(bad)) << bad;
        EXPECT_TRUE(logged("not a valid dat file, will not enable restart and resume")) << bad;
    }
    put(platform::launchd_agent_file("com.kandrel.velmora.restart.abc"));
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(desktop::restart_init("/x/abc.dat"));
    EXPECT_FALSE(logged("checking for"));

    std::string path = "/a/b/instance";
    desktop::to_parent_folder(path);
    EXPECT_EQ(path, "/a/b");
}

// An installed helper that cannot take the file: the session goes on, the
// saved file is gone, the peer hears nothing of a restart, and a later
// request tries again.
TEST_F(DesktopRestart, HelperFailureKeepsTheSession) {
    install_program(true);
    const std::string sid = "\x61\x5a-refused-" + std::to_string(getpid());
    desktop::desktop_socket& s = sharing(sid);
    velmora_test::child helper({"python3", velmora_test::test_file("fake_helper.py"), machine_socket(),
                                "Failed to move restore file"});
    ASSERT_EQ(helper.hear(), "ready");
    m_trans.get()->take();
    s.enable_restart(true);
    const vorqjson::element got = heard(helper);
    EXPECT_EQ(text_of(got, "command"), "rnr_register");
    EXPECT_EQ(text_of(got, "argument"), restore_file(sid));
    EXPECT_EQ(text_of(got, "left"), "");
    EXPECT_TRUE(logged("helper refused the restore file: Failed to move restore file"));
    EXPECT_TRUE(logged("clearing restart and resume file"));
    EXPECT_FALSE(velmora_test::exists(restore_file(sid)));
    EXPECT_FALSE(announced("restart_active", true));
    vorqjson::element enabled;
    EXPECT_FALSE(desktop_state().state_get("restart_enabled", enabled));
    EXPECT_FALSE(logged("Restart and resume enabled"));

    // Without a helper now: the socket is waited for, then given up.
    velmora_test::scoped_time_scale fast(20);
    take_log();
    s.enable_restart(true);
    EXPECT_EQ(log->count("restart_init: sleeping"), 1u);
    EXPECT_TRUE(logged("Failed to enable restart and resume, helper is not installed"));
}

// The helper took the file: the host ends with status 0. The file it was
// handed was this user's alone when it got there, whatever the umask.
TEST_F(DesktopRestart, HelperSuccessEndsTheHost) {
    install_program(true);
    // The child runs this test again up to its statement: one helper, the
    // parent's, and one session id for both.
    const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const std::string sid = "taken-" + std::to_string(child ? getppid() : getpid());
    std::unique_ptr<velmora_test::child> helper;
    if (!child) {
        helper.reset(new velmora_test::child({"python3", velmora_test::test_file("fake_helper.py"), machine_socket(), ""}));
        ASSERT_EQ(helper->hear(), "ready");
    }
    EXPECT_EXIT(
        {
            parent_root();
            umask(0);
            sharing(sid).enable_restart(true);
        },
        ::testing::ExitedWithCode(0), "");
    const vorqjson::element got = heard(*helper);
    EXPECT_EQ(text_of(got, "command"), "rnr_register");
    EXPECT_EQ(text_of(got, "argument"), restore_file(sid));
    EXPECT_EQ(text_of(got, "mode"), "0o600");
    EXPECT_EQ(text_of(got, "kind"), "file");
    EXPECT_EQ(velmora_test::mode_of(restore_file(sid)), 0600);
    tovu::delete_file(restore_file(sid));
}

// Our own helper on the socket: it takes the file into its session folder
// and installs the agent that resumes the session, and the host ends.
TEST_F(DesktopRestart, OurHelperTakesTheRegistration) {
    install_program(true);
    const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const std::string sid = "ours-" + std::to_string(child ? getppid() : getpid());
    const std::string id = velmora_test::hex(sid);
    std::unique_ptr<velmora_test::child> helper;
    if (!child) {
        put(dir / "root/dev/console", "");
        put(dir / "root/etc/os-release", "VERSION_ID=\"10.11\"\n");
        const std::string copy = dir / "root/usr/libexec/VelmoraHelper";
        fs::create_directories(fs::path(copy).parent_path());
        fs::copy_file(std::string(VELMORA_BINARY_DIR) + "/helper_bin/VelmoraHelper", copy);
        unlink(machine_socket().c_str());
        helper.reset(new velmora_test::child({copy}));
        ASSERT_TRUE(velmora_test::wait_for_path(machine_socket()));
    }
    EXPECT_EXIT(
        {
            parent_root();
            sharing(sid).enable_restart(true);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string moved = dir / ("root/Library/VorqRuntime/sessions/" + id + "/" + id + ".dat");
    EXPECT_FALSE(velmora_test::exists(restore_file(sid)));
    EXPECT_EQ(velmora_test::mode_of(moved), 0600);
    const std::string agent = velmora_test::read_file(
        platform::launchd_agent_file("com.kandrel.velmora.restart." + id));
    EXPECT_NE(agent.find("<string>--connect-restore</string>\n\t<string>" + moved + "</string>"), std::string::npos);
    helper->signal(SIGTERM);
    helper->finish();
}

// No helper yet: the authorized job installs the machine-wide one, which
// takes the registration, and the host ends. After a restart the agent
// starts the program with the resume arguments; its withdrawal takes the
// agent, and the machine-wide helper leaves the session folder.
TEST_F(DesktopRestart, JobInstallsOurHelperAndTheRestartResumes) {
    const std::string sid = "resume-" + std::to_string(first_pid());
    const std::string id = velmora_test::hex(sid);
    const std::string beside = helper_beside();
    host_root();
    if (!in_child())
        unlink(machine_socket().c_str());
    install_program(false);
    auth_agent("allow");
    EXPECT_EXIT(
        {
            // The host, its job and the helper work in the parent's root.
            parent_root();
            sharing(sid).enable_restart(true);
        },
        ::testing::ExitedWithCode(0), "");
    unlink(beside.c_str());
    const std::string daemon = dir / "root/Library/LaunchDaemons/com.kandrel.velmora.helper.plist";
    const std::string launchctl = velmora_test::quote(dir / "root/bin/launchctl");
    ASSERT_TRUE(velmora_test::exists(daemon));
    EXPECT_TRUE(velmora_test::exists(dir / "root/usr/libexec/velmora_helper_install.out"));
    const std::string moved = dir / ("root/Library/VorqRuntime/sessions/" + id + "/" + id + ".dat");
    EXPECT_EQ(velmora_test::mode_of(moved), 0600);
    const std::string agent = platform::launchd_agent_file("com.kandrel.velmora.restart." + id);
    ASSERT_TRUE(velmora_test::exists(agent));

    ASSERT_NO_FATAL_FAILURE(restart_and_resume("com.kandrel.velmora.helper", moved));

    // The resumed program's withdrawal, as it sends it.
    ASSERT_TRUE(velmora_test::wait_for_path(machine_socket()));
    netbuf command;
    tovu_packet<std::string>::push(command, moved);
    tovu_packet<std::string>::push(command, std::string("rnr_resign"));
    std::string reply = "unset";
    EXPECT_TRUE(tovu::ipc::sendCommand("velmora_helper", command.to_string(), &reply));
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(velmora_test::exists(agent));
    EXPECT_TRUE(velmora_test::exists(moved));
    velmora_test::run(launchctl + " unload " + velmora_test::quote(daemon));
}

// Not installed: the job starts the session's own helper, which moves the
// file and a copy of the program into the session folder and installs its
// daemon; the host kills itself. After a restart the copy resumes, and its
// withdrawal takes the agent, the daemon and the session folder.
TEST_F(DesktopRestart, SessionHelperResumesAndGoesWithTheWithdrawal) {
    const std::string sid = "own-" + std::to_string(first_pid());
    const std::string id = velmora_test::hex(sid);
    const std::string beside = helper_beside();
    host_root();
    auth_agent("allow");
    EXPECT_EXIT(
        {
            parent_root();
            sharing(sid).enable_restart(true);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    unlink(beside.c_str());
    const std::string folder = dir / ("root/Library/VorqRuntime/sessions/" + id);
    const std::string moved = folder + "/" + id + ".dat";
    const std::string daemon = dir / ("root/Library/LaunchDaemons/com.kandrel.velmora.helper." + id + ".plist");
    const std::string agent = platform::launchd_agent_file("com.kandrel.velmora.restart." + id);
    EXPECT_EQ(velmora_test::mode_of(moved), 0600);
    ASSERT_TRUE(velmora_test::exists(daemon));
    ASSERT_TRUE(velmora_test::exists(agent));

    ASSERT_NO_FATAL_FAILURE(restart_and_resume("com.kandrel.velmora.helper." + id, moved));

    const std::string socket = dir / ("root/tmp/velmora_helper_" + id + ".ipc");
    ASSERT_TRUE(velmora_test::wait_for_path(socket));
    const int serving = pidfd_of(dir / ("root/var/run/velmora-launchd/com.kandrel.velmora.helper." + id + ".pid"));
    netbuf command;
    tovu_packet<std::string>::push(command, moved);
    tovu_packet<std::string>::push(command, std::string("rnr_resign"));
    std::string reply;
    tovu::ipc::sendCommand("velmora_helper_" + id, command.to_string(), &reply);
    // The daemon's own unload ends it; what it removed is gone by then.
    ASSERT_GE(serving, 0);
    pollfd p{serving, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 60000), 1);
    close(serving);
    EXPECT_FALSE(velmora_test::exists(agent));
    EXPECT_FALSE(velmora_test::exists(daemon));
    EXPECT_FALSE(velmora_test::exists(folder));
}

// Not installed: the session's own helper is started by an authorized job,
// and only a yes submits it. Installed without the machine-wide daemon: the
// job installs that daemon.
TEST_F(DesktopRestart, JobsSubmittedForTheHelper) {
    velmora_test::scoped_time_scale fast(20);
    const std::string helper = tovu::dirname(tovu::get_exe_path()) + "/VelmoraHelper";
    const std::string bundle = std::string(VELMORA_BINARY_DIR) + "/restart_apps/Velmora.app";
    const std::string file = "/x/0a1b.dat";
    const struct {
        const char* answer;
        bool submitted;
    } cases[] = {{"deny", false}, {"cancel", false}, {"maybe", false}, {"allow", true}};
    for (const auto& c : cases) {
        auth_agent(c.answer);
        platform::launchd_remove_job("com.kandrel.velmora.helper_enable.0a1b");
        take_log();
        EXPECT_FALSE(desktop::restart_init(file)) << c.answer;
        EXPECT_TRUE(logged("Failed to enable restart and resume, helper is not installed")) << c.answer;
        platform::launchd_job job;
        ASSERT_EQ(platform::launchd_submitted_job("com.kandrel.velmora.helper_enable.0a1b", job), c.submitted)
            << c.answer;
        if (c.submitted) {
            EXPECT_TRUE(job.run_at_load);
            EXPECT_EQ(job.program_arguments,
                      (std::vector<std::string>{helper, "-exePath", bundle, "-restoreFile", file}));
        }
    }
    std::string asked;
    for (int i = 0; i < 4; ++i)
        asked += "com.apple.ServiceManagement.blesshelper|||";
    EXPECT_EQ(velmora_test::read_file(dir / "asked"), asked);

    install_program(false);
    EXPECT_FALSE(desktop::restart_init(file));
    platform::launchd_job job;
    ASSERT_TRUE(platform::launchd_submitted_job("com.kandrel.velmora.helper_enable", job));
    EXPECT_EQ(job.program_arguments, (std::vector<std::string>{helper, "-runInstall", "1"}));
}

// In the resumed program the enabling tells the peer and the state; a
// second one stops at its log line; an active session keeps the program.
TEST_F(DesktopRestart, ResumedProgramReportsRestartActive) {
    const std::string sid = "resumed-" + std::to_string(getpid());
    put(platform::launchd_agent_file("com.kandrel.velmora.restart." + velmora_test::hex(sid)));
    desktop::desktop_socket& s = sharing(sid);
    m_trans.get()->take();
    s.enable_restart(true);
    EXPECT_TRUE(announced("restart_active", true));
    long long enabled = 0;
    EXPECT_TRUE(desktop_state().state_get("restart_enabled", enabled));
    EXPECT_EQ(enabled, 1);
    take_log();
    s.enable_restart(true);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"desktop: enabling restart: true"}));
    desktop::user_switch_handler(1);
    EXPECT_TRUE(logged("caught user notification: 1"));

    s.enable_restart(false);
    EXPECT_TRUE(announced("restart_active", false));
    EXPECT_FALSE(velmora_test::exists(restore_file(sid)));
}

// The resumed program hears its session's notices on the workspace FIFO:
// becoming active keeps it, resigning or the power going off ends it with
// the background marker gone. It is killed when the console changes hands.
TEST_F(DesktopRestart, ResumedProgramEndsWithItsUser) {
    const std::string console = tovu::private_base_dir() + "/console_session";
    put(platform::launchd_agent_file("com.kandrel.velmora.restart.abc"));
    for (const char* word : {"resigned", "power_off"}) {
        put(desktop::marker_path());
        velmora_test::write_file(console, "0");
        EXPECT_EXIT(
            {
                desktop::restart_init("/x/abc.dat");
                tell("active\n");
                if (!log->wait_for("caught user notification: 1") || !velmora_test::exists(desktop::marker_path()))
                    _exit(3);
                tell(std::string(word) + "\n");
                for (;;)
                    pause();
            },
            ::testing::ExitedWithCode(0), "")
            << word;
        EXPECT_FALSE(velmora_test::exists(desktop::marker_path())) << word;
    }

    velmora_test::write_file(console, "1");
    EXPECT_EXIT(
        {
            velmora_test::scoped_time_scale fast(20);
            desktop::restart_init("/x/abc.dat");
            velmora_test::write_file(console, "0");
            for (;;)
                pause();
        },
        ::testing::KilledBySignal(SIGKILL), "");
}

// logind's notices reach the resumed program too; a screen lock is not its
// user leaving.
TEST_F(DesktopRestart, ResumedProgramHearsLogindButNotTheLock) {
    put(platform::launchd_agent_file("com.kandrel.velmora.restart.abc"));
    put(desktop::marker_path());
    velmora_test::write_file(tovu::private_base_dir() + "/console_session", "0");
    velmora_test::private_bus bus;
    ASSERT_TRUE(bus.start("logind", "org.freedesktop.login1"));
    const std::string login = "org.freedesktop.login1", path = "/org/freedesktop/login1/session/r1";
    bus.call(login, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession", "r1 seat0 1000 user true");
    velmora_test::scoped_env session("XDG_SESSION_ID", "r1");
    EXPECT_EXIT(
        {
            desktop::restart_init("/x/abc.dat");
            bus.call(login, path, "org.freedesktop.login1.Session.Lock");
            bus.call(login, path, "org.freedesktop.DBus.Mock.UpdateProperties",
                     "org.freedesktop.login1.Session \"{'Active': <true>}\"");
            // In order on one reader: the lock came first, and was not taken.
            if (!log->wait_for("caught user notification: 1") || log->has("caught user notification: 5"))
                _exit(3);
            bus.call(login, path, "org.freedesktop.DBus.Mock.UpdateProperties",
                     "org.freedesktop.login1.Session \"{'Active': <false>}\"");
            for (;;)
                pause();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(velmora_test::exists(desktop::marker_path()));
}

// A granted "req_reboot" gives exactly one request to the system's restart,
// ten seconds after it came, and nothing restarts.
TEST_F(DesktopRestart, RebootRequestIsRecordedOnceAfterTheDelay) {
    velmora_test::scoped_time_scale fast(20);
    desktop::desktop_socket& s = sharing("reboot");
    tovu_abi::refc_obj<consent_dialog> dialog(new consent_dialog);
    dialog.get()->events = &events;
    *dialog.get()->answer.get("action").make_string() = "continue";
    dialog.get()->state_init(desktop_state().node()->clone());
    dialog.get()->state_callback_add("streaming_request");
    const int64_t asked = tovu::relative_time();
    command(s, buf(F + str("normal") + str("req_reboot")), false);
    ASSERT_TRUE(events.wait("restart", "[]Velmora issued reboot ..."));
    EXPECT_GE(events.times("restart", "[]Velmora issued reboot ...").front() - asked, 10000);
    EXPECT_EQ(platform::restart_requests(), (std::vector<std::string>{"restart " + std::to_string(getpid())}));
    EXPECT_TRUE(logged("restart_computer: alert: []Velmora issued reboot ..."));
    EXPECT_TRUE(logged("init_restart_: Computer is going to restart"));
    dialog.get()->state_callback_clear();
}

}  // namespace
