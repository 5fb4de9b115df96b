// elevon as a table: what the authorization agent is asked, what runs, what
// reaches our output, the alert, and the exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "helper/tests/helper_fixture.h"
#include "platform/tests/dbus_mocks.h"

namespace {

using namespace helper_test;

struct Elevon : sandbox {
    // The agent answers answer and records what it was asked.
    std::string agent(const std::string& answer) {
        const std::string path = dir / "agent.py";
        velmora_test::write_file(path, "#!/usr/bin/python3\nimport json,sys\nopen(" +
                                           velmora_test::quote(dir / "asked") +
                                           ",'a').write(json.dumps(sys.argv[1:])+'\\n')\nprint('" + answer + "')\n");
        chmod(path.c_str(), 0700);
        return path;
    }
};

const std::string elevon = std::string(VELMORA_BINARY_DIR) + "/helper_bin/elevon";

TEST_F(Elevon, Table) {
    const struct {
        const char* answer;
        std::string args;
        int status;
        std::string out;
        std::string asked;
        std::string alert;
    } cases[] = {
        {"allow", "", 0, "", "", ""},
        {"allow", "--p=Hello --i=/i.png", 0, "", "", ""},
        {"allow", "--p=Hello --i=/i.png /bin/echo a b", 0, "a b\n",
         "[\"system.privilege.admin\", \"Hello\\n\\n\", \"/i.png\"]\n", ""},
        {"allow", "/bin/echo --at=x", 0, "--at=x\n", "[\"system.privilege.admin\", \"\", \"\"]\n", ""},
        {"cancel", "--at=oops --ac=Cap /bin/echo no", 2, "", "[\"system.privilege.admin\", \"\", \"\"]\n", ""},
        {"deny", "--at=oops --ac=Cap /bin/echo no", 1, "", "[\"system.privilege.admin\", \"\", \"\"]\n", "Cap\toops\n"},
        {"allow", "--at=gone /no/such/program", 1, "", "[\"system.privilege.admin\", \"\", \"\"]\n", "\tgone\n"},
        {"allow", "--s=65534 /usr/bin/id", 0, "uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)\n", "", ""},
        {"allow", "--s=abc /usr/bin/id", 253, "setuid failed: 22.\n", "", ""},
        {"allow", "--s=12x /usr/bin/id", 253, "setuid failed: 22.\n", "", ""},
        {"allow", "--s=65534", 254, "", "", ""},
        {"allow", "--s=65534 /no/such/program", 254, "", "", ""},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "asked");
        fs::remove(root("/var/log/velmora/alerts"));
        int status = -1;
        // No desktop here: the alert is recorded.
        const std::string out = velmora_test::run(
            velmora_test::quote(elevon) + " " + c.args, &status,
            {"VELMORA_AUTH_AGENT=" + agent(c.answer), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus")});
        EXPECT_EQ(status, c.status) << c.args;
        EXPECT_EQ(out, c.out) << c.args;
        EXPECT_EQ(velmora_test::read_file(dir / "asked"), c.asked) << c.args;
        EXPECT_EQ(velmora_test::read_file(root("/var/log/velmora/alerts")), c.alert) << c.args;
    }
}

// Without the test double polkit answers; the failure alert is a desktop
// notification that holds elevon until the user closes it.
TEST_F(Elevon, PolkitAndTheNotification) {
    velmora_test::private_bus bus;
    velmora_test::child* polkit = bus.start("polkitd", "org.freedesktop.PolicyKit1");
    velmora_test::child* notices = bus.start("notification_daemon", "org.freedesktop.Notifications");
    ASSERT_TRUE(polkit && notices);
    std::vector<std::string> env = bus.env();
    env.push_back("VELMORA_AUTH_AGENT=");
    velmora_test::child::options o;
    o.env = env;
    velmora_test::child refused({elevon, "--p=Hello", "--at=oops", "--ac=Cap", "/bin/echo", "no"}, o);
    const std::string notify = velmora_test::private_bus::called(*notices, "Notify");
    EXPECT_EQ(notify, "Notify \"Velmora\" 0 \"\" \"Cap\" \"oops\" [\"default\", \"OK\"] {\"urgency\": 1} 0");
    EXPECT_NE(velmora_test::private_bus::called(*polkit, "CheckAuthorization").find("\"com.kandrel.velmora.elevate\""),
              std::string::npos);
    // Still waiting for the user.
    EXPECT_TRUE(refused.running());
    bus.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
             "org.freedesktop.Notifications.CloseNotification", "1");
    EXPECT_EQ(WEXITSTATUS(refused.finish()), 1);
    EXPECT_TRUE(refused.wait_end());
    EXPECT_EQ(refused.output(), "");
    EXPECT_FALSE(velmora_test::exists(root("/var/log/velmora/alerts")));
    EXPECT_EQ(velmora_test::read_file(root("/var/log/velmora/system.log")), "elevon: Auth failed\n");

    // Allowed: as root it runs the program itself.
    bus.call("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
             "org.freedesktop.DBus.Mock.SetAllowed", "\"['com.kandrel.velmora.elevate']\"");
    int status = -1;
    EXPECT_EQ(velmora_test::run(velmora_test::quote(elevon) + " /bin/echo yes", &status, env), "yes\n");
    EXPECT_EQ(status, 0);

    // A dismissed prompt is a cancel: status 2 and no alert.
    bus.call("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
             "org.freedesktop.DBus.Mock.AddMethod",
             "org.freedesktop.PolicyKit1.Authority CheckAuthorization '(sa{sv})sa{ss}us' '(bba{ss})' "
             "\"ret = (False, False, {'polkit.dismissed': 'true'})\"");
    EXPECT_EQ(velmora_test::run(velmora_test::quote(elevon) + " --at=oops /bin/echo no", &status, env), "");
    EXPECT_EQ(status, 2);
    // The first refusal's notification alone.
    const std::string shown = bus.calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    EXPECT_EQ(shown.find("'Notify'"), shown.rfind("'Notify'")) << shown;
}

}  // namespace
