// The built desktop library loaded by the real host through load_plugin_v4,
// as a listed plug-in of a session: what it registers, its "monitors"
// handler on a display with two monitors, and its socket linked by the
// host's negotiation, with commands routed from the session channel.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "plugins/desktop/tests/xvfb_support.h"
#include "common/plugin_def.h"
#include "common/plugin_host.h"
#include "common/plugin_session.h"
#include "common/session.h"
#include "common/tests/common_fixture.h"
#include "common/tests/counting_host.h"
#include "common/tests/quiet_session.h"
#include "common/tests/recording_link.h"
#include "tovu-rpt/init.h"
#include "plugins/desktop/driver/keys.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using desktop_test::xvfb;
using velmora::program_ptr;
using velmora_test::recording_link;

std::string str(const std::string& s) { return s + char(s.size()) + char(1); }

tovu::init* g_framework = nullptr;

class DesktopPluginLoad : public velmora_test::session_fixture {
protected:
    static void SetUpTestSuite() {
        display.reset(new xvfb("1920x1080x24"));
        ASSERT_TRUE(display->up());
        ASSERT_EQ(0, display->run("xrandr --setmonitor L 960/254x1080/286+0+0 screen >/dev/null && "
                                  "xrandr --setmonitor R 960/254x1080/286+960+0 none"));
        // The plug-in's monitor list is the display of the process that loads it.
        setenv("DISPLAY", display->display().c_str(), 1);
        g_framework = new tovu::init(nullptr);
        tovu::init_object();
        velmora::session::startup(nullptr);
        velmora::plugin_host_startup(g_framework->api(), false);
    }
    static void TearDownTestSuite() { display.reset(); }

    program_ptr make(bool desk) {
        const std::string node = "ss.dpl" + std::to_string(++m_count) + (desk ? "_d" : "_c");
        program_ptr p = velmora_test::recorded_program(node, desk, m_session, m_link);
        std::filesystem::create_directories(dir / "res/desktop_4_3_0");
        std::filesystem::copy_file(DESKTOP_PLUGIN_LIBRARY, dir / "res/desktop_4_3_0/libvelmora_desktop.so",
                                   std::filesystem::copy_options::overwrite_existing);
        velmora::set_loc_folders({dir / "inst", dir / "plugins", dir / "res"});
        p.get()->build_plugin_list({{{"name", "desktop"}, {"version", "4.3.0"}, {"platform", "mac"},
                                     {"lib", ".so"}, {"channels", "desktop"}}});
        p.get()->plugin_init();
        return p;
    }

    void TearDown() override {
        if (m_program)
            m_program.get()->clear_program_interface();
        session_fixture::TearDown();
    }

    static std::unique_ptr<xvfb> display;
    int m_count = 0;
    tovu::object<velmora_test::quiet_session> m_session;
    tovu::object<recording_link> m_link;
    program_ptr m_program;
};
std::unique_ptr<xvfb> DesktopPluginLoad::display;

// One plug-in "desktop" with its counters, its information (versions,
// features and settings schema) and the process-wide "monitors" handler.
TEST_F(DesktopPluginLoad, RegistersWithTheHost) {
    velmora_test::log_capture log;
    m_program = make(true);
    // The host's own pass may be creating the session object at the same
    // time as make's: it is there once its init is under way.
    ASSERT_TRUE(log.wait_for(" initing ..."));
    std::string status;
    EXPECT_TRUE(m_program.get()->state().state_get("plugins.desktop.status", status));
    EXPECT_EQ(status, "loaded");
    velmora::plugin_init_impl* host = velmora::plugin_host();
    int desktops = 0;
    for (const auto& r : host->registry())
        desktops += r.name == "desktop";
    EXPECT_EQ(desktops, 1);

    const vorqjson::element counters = host->counters_snapshot();
    // The process-wide handler object is alive for good, so its counter
    // shows it; every other kind has no object before a session links.
    const std::pair<const char*, long long> expected[] = {
        {"desktop_socket_count", 0}, {"desktop_socket_options_count", 0}, {"desktop_session_count", 1},
        {"desktop_actions_count", 1}, {"desktop_vexa_trans_count", 0}, {"desktop_vexa_sink_count", 0},
    };
    for (const auto& c : expected) {
        long long v = -1;
        EXPECT_TRUE(vorqjson::c_get_value(counters, c.first, v)) << c.first;
        EXPECT_EQ(v, c.second) << c.first;
    }

    plugin::state root(plugin::get_root_state()->clone());
    vorqjson::element info;
    ASSERT_TRUE(root.state_get("versions.desktop", info));
    for (const auto& kv : std::map<std::string, std::string>{{"name", "desktop"}, {"version", "4.3.0"},
                                                             {"release", "2017-03-09"}, {"interface", "125"},
                                                             {"features_root", "velmora_v2"}}) {
        std::string v;
        EXPECT_TRUE(vorqjson::c_get_value(info, kv.first, v));
        EXPECT_EQ(v, kv.second);
    }
    std::string build;
    EXPECT_TRUE(vorqjson::c_get_value(info, "build", build));
    EXPECT_EQ(build.rfind("velmora ", 0), 0u) << build;
    std::vector<std::string> features;
    EXPECT_TRUE(root.state_get("features.desktop", features));
    EXPECT_EQ(std::set<std::string>(features.begin(), features.end()),
              (std::set<std::string>{"clipboard", "stream", "stream_control", "view", "view_control"}));
    for (const char* key : {"view_quality", "leave_background", "leave_effects", "desktop_driver",
                            "swap_mouse23_buttons", "direct_keys", "stream", "view_control"})
        EXPECT_GT(root.state_get_size(std::string("settings.schema.desktop.") + key), 0u) << key;

    vorqjson::element monitors = root.state_callback_invoke("desktop.monitors", vorqjson::element()).get();
    std::vector<std::string> names;
    ASSERT_TRUE(vorqjson::simplify(&monitors, names)) << monitors.to_javascript();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"monitor:L", "monitor:R"}));
    EXPECT_EQ(names.size(), 2u);
}

// The host's negotiation links the socket: the peer accepts "desktop" at
// version 10, the announcement goes out on the session channel, and later
// packet commands on the socket; commands the host forwards from the
// session channel and those on the socket's CMD stream reach the plug-in.
TEST_F(DesktopPluginLoad, TheHostLinksTheSocketAndRoutesCommands) {
    velmora_test::log_capture log;
    m_program = make(false);
    // As above: the session object may still be in the making by the host's
    // own pass; the accept is for the one that has said its version.
    ASSERT_TRUE(log.wait_for(" my_rver: "));
    velmora::session_program_ifc_imp& p = *m_program.get();
    netbuf accepts;
    velmora::push_accept_set(accepts, {{"desktop", 10, true}});
    p.process_plugin_messages("accept " + accepts.to_string());
    EXPECT_TRUE(log.wait_for("desktop: remote ver: 10"));
    std::vector<std::string> on_session;
    for (const auto& s : m_link->take())
        if (s.first == -1)
            on_session.push_back(s.second);
    ASSERT_GE(on_session.size(), 16u);
    EXPECT_EQ(on_session[0], "module_whiteboard");
    EXPECT_NE(std::find(on_session.begin(), on_session.end(), "fwd_cmd " + str("ready") + str("desktop")),
              on_session.end());

    p.state().state_callback_invoke("desktop.req_black_screen", vorqjson::elementencode("enable").value).get();
    const auto sent = m_link->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, "T" + str("req_black_screen") + str("c"));
    const int channel = sent[0].first;
    EXPECT_GT(channel, 52);

    netbuf fwd;
    fwd.append("T" + str("clipboard") + str("handles"));
    p.forward_to_socket("desktop", fwd);
    std::string clipboard;
    EXPECT_TRUE(p.state().state_get("desktop.remote.can_handle_clipboard", clipboard));
    EXPECT_EQ(clipboard, "true");
    netbuf b;
    b.append("T" + str("can_handle_black") + str("handles") + str("c"));
    p.received_channel(channel, b);
    std::string black;
    EXPECT_TRUE(p.state().state_get("desktop.remote.can_handle_black", black));
    EXPECT_EQ(black, "true");
    long long sockets = -1;
    EXPECT_TRUE(vorqjson::c_get_value(velmora::plugin_host()->counters_snapshot(), "desktop_socket_count", sockets));
    EXPECT_EQ(sockets, 1);
}

// The viewing side's translation of typed keys (the dead-key test of the
// input proxy) gives the characters and writes none of them to the log. It
// runs in a process of its own, which ends while the display is still up:
// the translator keeps its display connection for the life of the process.
TEST_F(DesktopPluginLoad, TypedTextNeverReachesTheLog) {
    int status = -1;
    const std::string out = velmora_test::run(
        "/proc/" + std::to_string(getpid()) + "/exe --gtest_filter=DesktopKeys.TranslatesWithoutLogging 2>&1",
        &status, {"DISPLAY=" + display->display(), "DESKTOP_KEYS_CHILD=1"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(DesktopKeys, TranslatesWithoutLogging) {
    if (!getenv("DESKTOP_KEYS_CHILD"))
        GTEST_SKIP() << "run by DesktopPluginLoad.TypedTextNeverReachesTheLog";
    static tovu::init framework(nullptr);
    velmora_test::log_capture log;
    std::string typed;
    for (uint16_t keycode = 24; keycode <= 29; ++keycode) {  // q w e r t y on a US layout
        uint32_t dead = 0, c = 0;
        ASSERT_TRUE(desktop::keys::translate(keycode, 1 /* Shift */, &dead, true, &c));
        typed.push_back(char(c));
    }
    EXPECT_EQ(typed, "QWERTY");
    for (const std::string& line : log.take()) {
        EXPECT_EQ(line.find("translate"), std::string::npos) << line;
        for (char c : typed)
            EXPECT_EQ(line.find(std::string(", ") + c), std::string::npos) << line;
    }
}

// A host table older than version 16 ends the entry with 1 before anything
// registers (in a second copy of the library, whose framework is unbound).
TEST_F(DesktopPluginLoad, AnOldRuntimeTableIsRefused) {
    velmora_test::counting_host host;
    EXPECT_EQ(velmora_test::run_entry_on_table(DESKTOP_PLUGIN_LIBRARY, dir / "old/libvelmora_desktop.so",
                                               g_framework->api(), 15, host),
              1);
    EXPECT_EQ(host.calls, 0);
}

}  // namespace
