// The helper's installation in a sandbox system root: session ids, job
// files as python's plistlib reads them, the per-session install by the
// program itself with the owners and modes of its session folder, the
// exit statuses, and the agent started in each console session.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "helper/helper.h"
#include "helper/tests/helper_fixture.h"
#include "helper/launchd.h"
#include "helper/launchd_messages.h"

namespace {

using namespace helper_test;

struct HelperInstall : sandbox {
    // The helper program's run with args; its exit status.
    int run_helper(const std::vector<std::string>& args) {
        std::string command = velmora_test::quote(helper());
        for (const std::string& a : args)
            command += " " + velmora_test::quote(a);
        int status = -1;
        velmora_test::run(command, &status);
        return status;
    }

    std::string restore_file(const std::string& id) {
        fs::create_directories(root("/home/u"));
        const std::string path = root("/home/u/" + id + ".dat");
        velmora_test::write_file(path, "saved");
        chmod(path.c_str(), 0600);
        return path;
    }

    struct stat facts(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    // Unloads and removes what a per-session install left (its daemon runs).
    void TearDown() override {
        for (const std::string& id : ids)
            uninstallServiceRemove(id);
    }

    std::vector<std::string> ids;
};

TEST(RestoreIds, FromFileNames) {
    const struct {
        const char* path;
        const char* id;
    } cases[] = {{"/x/abc.dat", "abc"}, {"abc.dat", "abc"}, {"/x/a.dat.dat", "a"}, {"/x/abc.data", nullptr},
                 {"/x/abc", nullptr},   {"/x/.dat", nullptr}, {"/x/..dat", nullptr}, {"/x/...dat", nullptr},
                 {"/x/a.datb.dat", "ab"}};
    for (const auto& c : cases) {
        const std::optional<std::string> id = restoreIDFromFile(c.path);
        EXPECT_EQ(id.has_value(), c.id != nullptr) << c.path;
        if (id && c.id) {
            EXPECT_EQ(*id, c.id) << c.path;
        }
    }
}

// The document: a fixed prolog, the elements in order, escaped texts, and no
// line feed after the end.
TEST(JobFiles, PlistDocument) {
    const std::string doc = tovu::get_plist({tovu::plist_elem("Label", "a&b"),
                                             tovu::plist_elem("ProgramArguments", std::vector<std::string>{"<x>", "y"}),
                                             tovu::plist_elem("Empty", std::vector<std::string>{}),
                                             tovu::plist_elem("RunAtLoad", true)});
    const std::string prolog =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    EXPECT_EQ(doc.find("<key>"), 171u) << "the first element follows the 171-byte prolog";
    EXPECT_EQ(doc, prolog +
                       "<key>Label</key>\n<string>a&amp;b</string>\n"
                       "<key>ProgramArguments</key>\n<array>\n\t<string>&lt;x&gt;</string>\n\t<string>y</string>\n"
                       "</array>\n"
                       "<key>Empty</key>\n<array>\n</array>\n"
                       "<key>RunAtLoad</key>\n<true/>\n"
                       "</dict>\n</plist>");
}

// The first per-session run moves the file and the helper, copies the
// bundle and installs the daemon that runs the moved helper; the folder
// opens to others only around root's own "helper/" and "app/".
TEST_F(HelperInstall, PerSessionInstall) {
    const std::string id = "abc" + std::to_string(getpid());
    ids.push_back(id);
    const std::string bundle = application("/Users/u/Velmora.app");
    const std::string file = restore_file(id);
    ASSERT_EQ(run_helper({"-exePath", bundle, "-restoreFile", file}), 0);

    const std::string folder = root("/Library/VorqRuntime/sessions/" + id);
    const group* admin = getgrnam("admin");
    const gid_t admin_gid = admin ? admin->gr_gid : 0;
    const struct {
        std::string path;
        mode_t mode;
        gid_t gid;
    } table[] = {
        {root("/Library/VorqRuntime"), 0755, 0},
        {root("/Library/VorqRuntime/sessions"), 0755, 0},
        {folder, 01777, 0},
        {folder + "/" + id + ".dat", 0600, 0},
        {folder + "/helper", 0755, 0},
        {folder + "/helper/VelmoraHelper", 0755, 0},
        {folder + "/app", 0755, 0},
        {folder + "/app/Velmora.app", 0775, admin_gid},
        {folder + "/app/Velmora.app/Contents/MacOS/velmora", 0775, admin_gid},
        {folder + "/app/Velmora.app/Contents/Resources/qml/main.qml", 0775, admin_gid},
    };
    for (const auto& t : table) {
        const struct stat st = facts(t.path);
        EXPECT_EQ(st.st_mode & 07777, t.mode) << t.path;
        EXPECT_EQ(st.st_uid, 0u) << t.path;
        EXPECT_EQ(st.st_gid, t.gid) << t.path;
    }
    EXPECT_FALSE(velmora_test::exists(file));
    EXPECT_FALSE(velmora_test::exists(root("/usr/libexec/VelmoraHelper")));

    const std::string daemon = root("/Library/LaunchDaemons/com.kandrel.velmora.helper." + id + ".plist");
    EXPECT_EQ(facts(daemon).st_mode & 07777, 0644u);
    const std::vector<std::string> read = plist(daemon);
    ASSERT_EQ(read.size(), 5u);
    EXPECT_EQ(read[0], "[\"Label\", \"ProgramArguments\", \"RunAtLoad\", \"OnDemand\"]");
    EXPECT_EQ(read[2], "ProgramArguments=[\"" + folder + "/helper/VelmoraHelper\", \"-installed\", \"1\", \"-exePath\", \"" +
                           folder + "/app/Velmora.app/Contents/MacOS/velmora\", \"-restoreFile\", \"" + folder + "/" + id +
                           ".dat\"]");
    EXPECT_EQ(read[3], "RunAtLoad=true");
    EXPECT_EQ(read[4], "OnDemand=false");
    const std::vector<std::vector<std::string>> runs = launchctl_runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0], (std::vector<std::string>{"load", "-w", daemon}));

    // Gone again: unloaded first, while its file was still there.
    uninstallServiceRemove(id);
    ids.clear();
    EXPECT_FALSE(velmora_test::exists(daemon));
    EXPECT_FALSE(velmora_test::exists(folder));
    EXPECT_EQ(launchctl_runs().back(), (std::vector<std::string>{"unload", "-w", daemon}));
}

// A session folder whose "helper/" or "app/" is not root's alone stops the
// install before anything is moved into it.
TEST_F(HelperInstall, ForeignSessionFoldersStopTheInstall) {
    const std::string bundle = application("/Users/u/Velmora.app");
    const struct {
        const char* sub;
        uid_t owner;
        mode_t mode;
    } cases[] = {{"helper", 65534, 0755}, {"app", 0, 0777}, {"helper", 0, 0775}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "bad" + std::to_string(++n) + "x" + std::to_string(getpid());
        const std::string folder = root("/Library/VorqRuntime/sessions/" + id);
        fs::create_directories(folder + "/" + c.sub);
        ASSERT_EQ(chown((folder + "/" + c.sub).c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod((folder + "/" + c.sub).c_str(), c.mode), 0);
        const std::string file = restore_file(id);
        EXPECT_EQ(run_helper({"-exePath", bundle, "-restoreFile", file}), 1) << c.sub;
        EXPECT_TRUE(velmora_test::exists(file)) << c.sub;
        EXPECT_FALSE(velmora_test::exists(folder + "/" + id + ".dat")) << c.sub;
        EXPECT_EQ(velmora_test::mode_of(folder), 0755) << c.sub;
        EXPECT_FALSE(velmora_test::exists(root("/Library/LaunchDaemons/com.kandrel.velmora.helper." + id + ".plist")));
    }
}

// Exit statuses: 42 for a file without an id, before anything serves; the
// machine-wide install runs the helper where it is.
TEST_F(HelperInstall, ExitStatusesAndMachineWideInstall) {
    EXPECT_EQ(run_helper({"-restoreFile", root("/home/u/x.txt")}), 42);
    const std::string helper_path = helper();
    int status = -1;
    // Each program it starts is left at its exec: the daemon never ends.
    const std::string trace = dir / "trace.txt";
    velmora_test::run("strace -f -b execve -qq -s 4096 -e trace=execve -o " + velmora_test::quote(trace) + " " +
                          velmora_test::quote(helper_path) + " -runInstall 1",
                      &status, {"ASAN_OPTIONS=detect_leaks=0"});  // no leak check under ptrace
    EXPECT_EQ(status, 0);
    const std::string daemon = root("/Library/LaunchDaemons/com.kandrel.velmora.helper.plist");
    const std::vector<std::string> read = plist(daemon);
    ASSERT_EQ(read.size(), 5u);
    EXPECT_EQ(read[2], "ProgramArguments=[\"" + helper_path + "\"]");
    EXPECT_TRUE(velmora_test::exists(root("/usr/libexec/velmora_helper_install.out")));
    EXPECT_NE(velmora_test::read_file(trace).find("execve(\"" + root("/bin/launchctl") + "\", [\"" + root("/bin/launchctl") +
                                                  "\", \"load\", \"-w\", \"" + daemon + "\"]"),
              std::string::npos);
    // The daemon the load started serves the machine-wide socket; unloading
    // ends it.
    osx::launchd_daemon_uninstall("com.kandrel.velmora.helper");
    EXPECT_FALSE(velmora_test::exists(daemon));
}

// The helper's log beside it turns over once it reaches 1 MiB, keeping one
// older file: a run that takes it past the size leaves it all in ".0".
TEST_F(HelperInstall, LogRotation) {
    const struct {
        size_t before;      // bytes the log held
        bool rotated;
    } cases[] = {{1000, false}, {1048500, false}, {1048576, true}, {2000000, true}};
    helper();
    const std::string log = root("/usr/libexec/velmora_helper.out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        velmora_test::write_file(log, std::string(c.before, 'a'));
        velmora_test::write_file(log + ".0", "older\n");
        velmora_test::write_file(log + ".1", "oldest\n");
        EXPECT_EQ(run_helper({"-restoreFile", root("/home/u/x.txt")}), 42);
        const std::string line = "main: Invalid restore file, should remove self";
        const std::string kept = velmora_test::read_file(c.rotated ? log + ".0" : log);
        EXPECT_EQ(kept.compare(0, c.before, std::string(c.before, 'a')), 0);
        EXPECT_NE(kept.find(line), std::string::npos);
        EXPECT_EQ(velmora_test::exists(log), !c.rotated);
        EXPECT_EQ(velmora_test::read_file(log + ".0") == "older\n", !c.rotated);
        EXPECT_EQ(velmora_test::exists(log + ".1"), !c.rotated);
        EXPECT_FALSE(velmora_test::exists(log + ".2"));
    }
}

// The built-in test sequence works in a folder of its own, never on a name
// in /tmp that anyone could have prepared, and leaves nothing behind.
TEST_F(HelperInstall, TestSequenceInAPrivateFolder) {
    application();
    const std::string planted = "/tmp/test1245.dat";
    const bool had = velmora_test::exists(planted);
    EXPECT_EQ(run_helper({"-test", "1"}), 0);
    EXPECT_EQ(velmora_test::exists(planted), had);
    EXPECT_FALSE(velmora_test::exists(root("/Library/VorqRuntime/sessions/test1245")));
    EXPECT_FALSE(velmora_test::exists(root("/Library/LaunchAgents/com.kandrel.velmora.restart.test1245.plist")));
    EXPECT_FALSE(velmora_test::exists(root("/Library/LaunchDaemons/com.kandrel.velmora.helper.test1245.plist")));
    const std::vector<std::vector<std::string>> runs = launchctl_runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front()[0], "load");
    EXPECT_EQ(runs.back()[0], "unload");
}

// An agent goes to every console session: from 10.11 by bootstrap into the
// user's domain (its id from "id"), on 10.10 by bsexec with sudo; its
// removal stops it first.
TEST_F(HelperInstall, AgentPerConsoleSession) {
    int status = -1;
    velmora_test::run("printf '%s\\n' '[7] [04242] [cons] [nobody  ] [console     ] [                    ] "
                      "[0.0.0.0        ] [2026-12-27T00:00:00,000000+00:00]' | utmpdump -r -o " +
                          velmora_test::quote(root("/var/run/utmp")),
                      &status);
    ASSERT_EQ(status, 0);
    const std::string agent = root("/Library/LaunchAgents/com.kandrel.velmora.restart.s1.plist");
    const struct {
        const char* version;
        std::vector<std::string> start, stop;
    } cases[] = {
        {"10.11", {"bootstrap", "gui/65534", agent}, {"bootout", "gui/65534", agent}},
        {"10.10",
         {"bsexec", "4242", "/usr/bin/sudo", "-u", "nobody", "/bin/launchctl", "load", agent},
         {"bsexec", "4242", "/usr/bin/sudo", "-u", "nobody", "/bin/launchctl", "unload", agent}},
    };
    for (const auto& c : cases) {
        version(c.version);
        fs::remove(root("/var/log/velmora/launchctl.log"));
        ASSERT_TRUE(installAgent("s1", "/Applications/Velmora.app/Contents/MacOS/velmora", "/f/s1.dat"));
        const std::vector<std::string> read = plist(agent);
        ASSERT_EQ(read.size(), 6u);
        EXPECT_EQ(read[0], "[\"Label\", \"LimitLoadToSessionType\", \"ProgramArguments\", \"KeepAlive\", \"RunAtLoad\"]");
        EXPECT_EQ(read[2], "LimitLoadToSessionType=[\"Aqua\", \"LoginWindow\"]");
        EXPECT_EQ(read[3], "ProgramArguments=[\"/Applications/Velmora.app/Contents/MacOS/velmora\", \"--connect-restore\", "
                           "\"/f/s1.dat\", \"--on-connect\", \"desktop?restart=continue\", \"--auto-close\", "
                           "\"--wait-for-console\"]");
        velmora_test::scoped_time_scale fast(20);
        EXPECT_TRUE(uninstallAgent("s1"));
        EXPECT_EQ(launchctl_runs(), (std::vector<std::vector<std::string>>{c.start, c.stop})) << c.version;
    }
}

// Before 10.10 the agent is loaded by a one-shot job in the user's own
// launchd: its messages, byte for byte as python's struct writes them.
TEST_F(HelperInstall, AgentThroughTheUsersLaunchdBefore1010) {
    version("10.9");
    const std::string folder = root("/tmp/launchd-501");
    fs::create_directories(folder);
    // The user connects as itself: the way there must be open to it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    const std::string agent = root("/Library/LaunchAgents/com.kandrel.velmora.restart.s2.plist");
    velmora_test::child peer({"/usr/bin/python3", velmora_test::test_file("launchd_peer.py"), folder + "/sock",
                              launchctl_path(), "load", "-S", "Aqua", agent});
    ASSERT_EQ(peer.hear(), "ready");
    // Each reply comes in two reads: its body goes only once the reader has
    // taken the header alone.
    velmora_test::log_capture log;
    std::thread bodies([&] {
        for (size_t i = 1; i <= 3 && log.wait_for("got 16 - retrying", 60000, i); ++i)
            peer.say("body");
    });
    EXPECT_TRUE(installAgent("s2", "/Applications/Velmora.app/Contents/MacOS/velmora", "/f/s2.dat"));
    bodies.join();
    EXPECT_EQ(log.count("got 16 - retrying"), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(peer.hear(), "same") << i;
    EXPECT_EQ(geteuid(), 0u);
}

TEST(LaunchData, Encodings) {
    const struct {
        std::string text;
        size_t size;
    } cases[] = {{"kandrel.jobsubmit", 24 + 24}, {"1234567", 24 + 8}, {"12345678", 24 + 16}, {"", 24 + 8}};
    for (const auto& c : cases)
        EXPECT_EQ(launch_data::add_string(c.text).to_string().size(), c.size) << c.text;
    netbuf short_one;
    short_one.append(std::string(23, '\0'));
    EXPECT_THROW(launch_data::pop(short_one), tovu::exception);
}

}  // namespace
