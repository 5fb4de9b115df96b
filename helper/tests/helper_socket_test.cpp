// The machine-wide helper's command socket, spoken to by an independent
// python client: registration and resignation with their replies, who may
// ask, the frame limits, and a client that says nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "helper/tests/helper_fixture.h"

namespace {

using namespace helper_test;

struct HelperSocket : sandbox {
    // The machine-wide socket, in this test's system root.
    std::string machine_socket() const { return root("/tmp/velmora_helper.ipc"); }
    void SetUp() override {
        sandbox::SetUp();
        unlink(machine_socket().c_str());
        server.reset(new velmora_test::child({helper()}));
        ASSERT_TRUE(velmora_test::wait_for_path(machine_socket()));
    }
    void TearDown() override {
        server->signal(SIGTERM);
        server->finish();
    }

    // The reply the client got ("null" when none), after running it as uid.
    std::string ask(const std::vector<std::string>& args, const std::string& as = "") {
        return ask_at(machine_socket(), args, as);
    }
    std::string ask_at(const std::string& socket, const std::vector<std::string>& args, const std::string& as = "") {
        std::string command = as.empty() ? "" : "setpriv --reuid=" + as + " --regid=" + as + " --clear-groups ";
        command += "/usr/bin/python3 " + velmora_test::quote(velmora_test::test_file("helper_client.py")) + " " +
                   velmora_test::quote(socket);
        for (const std::string& a : args)
            command += " " + velmora_test::quote(a);
        const std::string out = velmora_test::run(command);
        const std::string head = "{\"reply\": ";
        if (out.compare(0, head.size(), head) != 0)
            return "no answer: " + out;
        return out.substr(head.size(), out.find_last_of('}') - head.size());
    }

    std::unique_ptr<velmora_test::child> server;
};

// "rnr_register" needs the installed application and the caller's own
// regular file; it moves the file and installs the agent. "rnr_resign"
// takes the agent away; this helper keeps the session folder. Another user
// changes nothing.
TEST_F(HelperSocket, RegisterAndResign) {
    const std::string id = "feed" + std::to_string(getpid());
    fs::create_directories(root("/home/u"));
    const std::string file = root("/home/u/" + id + ".dat");
    velmora_test::write_file(file, "saved");
    chmod(file.c_str(), 0600);
    EXPECT_EQ(ask({"rnr_register", file}), "\"Velmora executable not found\"");
    EXPECT_TRUE(velmora_test::exists(file));

    application();
    // A link to the file, and a file of another user, are refused.
    const std::string link = root("/home/u/" + id + "0.dat");
    fs::create_symlink(file, fs::path(link));
    EXPECT_EQ(ask({"rnr_register", link}), "\"Failed to move restore file\"");
    const std::string foreign = root("/home/u/" + id + "1.dat");
    velmora_test::write_file(foreign, "theirs");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ask({"rnr_register", foreign}), "\"Failed to move restore file\"");
    EXPECT_EQ(ask({"rnr_register", root("/home/u/none.txt")}), "\"Invalid restore file\"");

    EXPECT_EQ(ask({"rnr_register", file}), "\"\"");
    const std::string moved = root("/Library/VorqRuntime/sessions/" + id + "/" + id + ".dat");
    const std::string agent = root("/Library/LaunchAgents/com.kandrel.velmora.restart." + id + ".plist");
    EXPECT_FALSE(velmora_test::exists(file));
    EXPECT_EQ(velmora_test::read_file(moved), "saved");
    EXPECT_EQ(velmora_test::mode_of(moved), 0600);
    const std::vector<std::string> read = plist(agent);
    ASSERT_EQ(read.size(), 6u);
    EXPECT_EQ(read[3], "ProgramArguments=[\"" + root("/Applications/Velmora.app/Contents/MacOS/velmora") +
                           "\", \"--connect-restore\", \"" + moved +
                           "\", \"--on-connect\", \"desktop?restart=continue\", \"--auto-close\", "
                           "\"--wait-for-console\"]");

    // The console is root's: another user is turned away unread. It reaches
    // the socket through folders anyone may search, as on a machine.
    for (const std::string& f : {dir.path(), root("")})
        ASSERT_EQ(chmod(f.c_str(), 0755), 0);
    EXPECT_EQ(ask({"rnr_resign", moved}, "65534"), "null");
    EXPECT_TRUE(velmora_test::exists(agent));

    EXPECT_EQ(ask({"rnr_resign", moved}), "\"\"");
    EXPECT_FALSE(velmora_test::exists(agent));
    EXPECT_TRUE(velmora_test::exists(moved));
}

// 1 MiB is the largest request; one byte more is dropped unanswered. A
// request that is no packet of two texts, or an unknown command, gets an
// empty reply. A client that sends nothing holds up nobody.
TEST_F(HelperSocket, FramesAndSilentClients) {
    velmora_test::child silent({"/usr/bin/python3", velmora_test::test_file("helper_client.py"), machine_socket(),
                                "--silent"});
    ASSERT_EQ(silent.hear(), "connected");
    EXPECT_EQ(ask({"--length", "1048577"}), "null");
    EXPECT_EQ(ask({"--length", "1048576"}), "\"\"");
    EXPECT_EQ(ask({"--length", "5", "--send", "3"}), "null");
    EXPECT_EQ(ask({"unknown", "/x/a.dat"}), "\"\"");
    EXPECT_EQ(ask({"--one", "rnr_register"}), "\"\"");
    silent.close_input();
    silent.finish();
}

// A second system root on the same machine gets a helper of its own: each
// takes its requests at its own socket, and neither displaces the other.
TEST_F(HelperSocket, EachSystemRootHasItsOwnHelper) {
    const velmora_test::temp_dir other("helper-root");
    const std::string copy = other / "root/usr/libexec/VelmoraHelper";
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(std::string(VELMORA_BINARY_DIR) + "/helper_bin/VelmoraHelper", copy);
    velmora_test::child second({copy}, {false, false, {"VELMORA_SYSROOT=" + (other / "root")}});
    const std::string other_socket = other / "root/tmp/velmora_helper.ipc";
    ASSERT_TRUE(velmora_test::wait_for_path(other_socket));
    // "rnr_register" of a file that is not there: each helper answers from
    // its own root (the other has no application installed).
    application();
    fs::create_directories(root("/home/u"));
    const std::string file = root("/home/u/none.dat");
    EXPECT_EQ(ask({"rnr_register", file}), "\"Failed to move restore file\"");
    EXPECT_EQ(ask_at(other_socket, {"rnr_register", file}), "\"Velmora executable not found\"");
    EXPECT_TRUE(velmora_test::exists(machine_socket()));
    second.signal(SIGTERM);
    second.finish();
    EXPECT_FALSE(velmora_test::exists(other_socket));
    EXPECT_TRUE(velmora_test::exists(machine_socket()));
}

}  // namespace
