// The actions of "new." that run programs, called as pages call them: the
// relay's signed test program started with the arguments of a command line,
// the sibling product's link, the update checks and applying an update.
#include <gtest/gtest.h>

#include "common/config_init.h"
#include "common/plugin_client.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/files.h"
#include "qml_velmora/gui_actions.h"
#include "qml_velmora/tests/page_fixture.h"
#include "qml_velmora/qml_types.h"
#include "services/tests/web_support.h"

namespace {

using page_test::env;
using page_test::settle;
using velmora_test::quote;

// The relay that serves the test program, with the grid "G" leading to it.
struct program_relay {
    velmora_test::temp_dir dir{"programs"};
    std::unique_ptr<at_test::relay> relay;
    std::unique_ptr<velmora_test::child> said;

    program_relay() {
        env();
        web_test::must_run("mkfifo " + quote(dir / "said"));
        velmora_test::write_file(dir / "tester.sh",
                                 "#!/bin/sh\nprintf 'arg %s\\n' \"$@\" > " + quote(dir / "said") + "\n");
        web_test::sign_build(dir / "tester.sh", dir / "tester.sig");
        velmora_test::write_file(dir / "settings.json", R"({"programs": {"Vorq Tester":
            {"file": "tester.sh", "signature": "tester.sig", "name": "Vorq Tester 1.0"}}})");
        relay.reset(new at_test::relay({"--settings", dir / "settings.json"}));
        velmora::grid_store::set(xstd::storage_user, "G", "grid_id", "1");
        velmora::grid_store::set(xstd::storage_user, "G", "Velmora::address", "127.0.0.1");
        velmora::grid_store::set(xstd::storage_user, "G", "Velmora::ports", std::to_string(relay->port));
    }
    // The arguments the next start of the program said.
    std::vector<std::string> heard() {
        said.reset(new velmora_test::child({"cat", dir / "said"}));
        EXPECT_TRUE(said->wait_end());
        return said->lines();
    }
};

std::string action(const std::string& name, const vorqjson::element& args) {
    const plugin::state root(velmora::gui_root_state()->sub(xapi_in<std::string>("")));
    return settle(root.state_callback_invoke("new." + name, args));
}

std::string action(const std::string& name, const std::string& json) { return action(name, web_test::json(json)); }

template <class T>
vorqjson::element value(T v) {
    return vorqjson::elementencode(v).value;
}

TEST(PageProgramActions, RunExternalStartsTheProgramWithItsArgumentsAndNoShell) {
    program_relay r;
    const std::string planted = r.dir / "planted";
    // The command line -a "b c" "$(touch planted)", as JSON text.
    const std::string line = R"("-a \"b c\" \"$(touch )" + planted + R"()\"")";
    EXPECT_EQ(action("run_external", R"({"grid_conf": "G", "program": "Vorq Tester", "cmdline": )" + line + "}"),
              "1");
    EXPECT_EQ(r.heard(), (std::vector<std::string>{"arg -a", "arg b c", "arg $(touch " + planted + ")"}));
    EXPECT_FALSE(velmora_test::exists(planted));
    EXPECT_EQ(action("run_external", R"({"grid_conf": "G", "program": "Vorq Tester", "cmdline": ["-a", "b c"]})"),
              "1");
    EXPECT_EQ(r.heard(), (std::vector<std::string>{"arg -a", "arg b c"}));

    // Refusals, before anything is fetched.
    EXPECT_EQ(action("run_external", R"({"program": "Vorq Tester", "cmdline": "x"})"), "failed: no grid specified");
    EXPECT_EQ(action("run_external", R"({"grid_conf": "G", "cmdline": "x"})"), "failed: no program specified");
    EXPECT_EQ(action("run_external", R"({"grid_conf": "G", "program": "Vorq Tester"})"),
              "failed: no cmdline specified");
    // A program the relay does not have.
    EXPECT_EQ(action("run_external", R"({"grid_conf": "G", "program": "Vorq Nothing", "cmdline": []})"), "0");
}

TEST(PageProgramActions, SiblingLinkUpdateChecksAndUpgradeAnswerAtOnce) {
    program_relay r;
    velmora_test::log_capture log;
    // A link without a command line starts nothing.
    EXPECT_EQ(action("run_ostrevo", R"({"grid_conf": "G", "link": "velmora://run?other=1"})"), "0");
    EXPECT_TRUE(log.wait_for("cmdline unknown"));
    EXPECT_EQ(action("run_ostrevo", R"({"link": "velmora://run"})"), "failed: no grid specified");
    EXPECT_EQ(action("run_ostrevo", R"({"grid_conf": "G"})"), "failed: no link specified");

    // The installed program's checks; setting 3 turns the periodic ones off.
    tovu::instant_app = false;
    EXPECT_EQ(action("periodical_upgrade_check", value(3LL)), "0");
    EXPECT_TRUE(log.wait_for("periodical upgrades are turned off"));
    // Nothing prepared: applying the update leaves the program running. The
    // tree offers "upgrade" to installed programs only; this one is instant.
    EXPECT_EQ(settle(velmora_qml::gui_actions()->handle_callback_ex("upgrade", value(1LL))), "0");
    EXPECT_EQ(settle(velmora_qml::gui_actions()->handle_callback_ex("upgrade", value("false"))), "0");
    EXPECT_EQ(action("upgrade_check", vorqjson::element()), "0");
    tovu::instant_app = true;
    EXPECT_EQ(action("crash", value("none")), "null");
}

}  // namespace
