// The desktop socket over the real host's program interface (its session
// channel a recorder) and a recording socket: the announcement and framing
// for each peer version, the command table, the handlers, the consent a
// peer's restart needs, and the codec adapters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugins/desktop/plugin/tests/desktop_fixture.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using namespace desktop_test;

std::string packet(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts)
        out += p;
    return out;
}

// The announcement goes on the session channel (packets in the "fwd_cmd "
// form, texts raw) whatever the peer's version; after it, a version-10
// peer gets packet commands on the socket's CMD stream, older ones keep the
// session channel. Codec bytes are framed by version.
TEST_F(DesktopChannel, AnnouncementAndFramingByPeerVersion) {
    const std::vector<std::string> announcement = {
        "module_whiteboard",
        "module_whiteboard_new",
        "module_whiteboard_new_2",
        fwd(T + str("rfb_virtual") + str("handles")),
        fwd(T + str("req_control_f12") + str("handles")),
        fwd(T + str("unicode_keyboard") + str("handles")),
        fwd(F + T + T + str("admin_mode") + str("handles")),
        fwd(T + str("elevated") + str("handles")),
        fwd(T + str("is_elevated") + str("handles")),
        fwd(T + str("can_handle_restart") + str("handles")),
        fwd(T + str("req_show_control") + str("handles")),
        fwd(T + str("req_show_hi_color") + str("handles")),
        fwd(T + str("clipboard") + str("handles")),
        // {0: "Automatic", 2: "Use hooks"}: key, text in ascending order, count.
        fwd(i32(0) + str("Automatic") + i32(2) + str("Use hooks") + i32(2) + T + str("desktop_driver") +
            str("handles")),
        "remote_stream_play",
        fwd(str("ready")),
    };
    const std::string black = T + str("req_black_screen");
    const struct {
        uint32_t peer;
        std::vector<std::string> socket_after;   // a packet command after the announcement
        std::vector<std::string> session_after;
        std::string codec;                       // 3 codec bytes on stream 4
        bool ready_line;
    } cases[] = {
        {0, {}, {fwd(black)}, "abc", false},
        {5, {}, {fwd(black)}, "abc" + str("rfb"), false},
        {10, {black + str("c")}, {}, "abc" + i32(4) + str("r"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        take_log();
        desktop::desktop_socket& s = open(c.peer);
        EXPECT_EQ(session_sent(), announcement);
        EXPECT_TRUE(m_trans.get()->take().empty());
        EXPECT_EQ(logged("will receive ready state"), c.ready_line);
        desktop_state().state_callback_invoke("req_black_screen", vorqjson::elementencode("enable").value).get();
        EXPECT_EQ(m_trans.get()->take(), c.socket_after);
        EXPECT_EQ(session_sent(), c.session_after);

        tovu::refc_obj<desktop::desktop_socket::vexa_transport_rec_fwd> t(
            new desktop::desktop_socket::vexa_transport_rec_fwd(&s, 4));
        t.get()->send(buf("abc"));
        EXPECT_EQ(m_trans.get()->take(), std::vector<std::string>{c.codec});
        t.get()->close();
        m_socket.get()->closed();
        m_socket = tovu_abi::refc_obj<plugin_abi::socket_sink>();
    }
}

// Incoming socket bytes by version: unframed to stream 0 (version 0),
// "rfb" to stream 0 and anything else dropped (5), "r" with a number to
// that stream, without one dropped (10); unknown streams are logged.
TEST_F(DesktopChannel, IncomingSocketBytesReachTheirStream) {
    desktop::desktop_socket& v0 = open(0);
    tovu::refc_obj<fake_runner> r = share(v0, 0, false);
    v0.receive_buffer(buf("raw"));
    EXPECT_EQ(events.get().back().value, "raw");
    m_socket.get()->closed();

    desktop::desktop_socket& v5 = open(5);
    r = share(v5, 0, false);
    const size_t before = events.size();
    v5.receive_buffer(buf("xyz" + str("r")));
    EXPECT_EQ(events.size(), before);
    v5.receive_buffer(buf("xyz" + str("rfb")));
    EXPECT_EQ(events.get().back().value, "xyz");
    m_socket.get()->closed();

    desktop::desktop_socket& v10 = open(10);
    r = share(v10, 2, false);
    v10.receive_buffer(buf("12" + i32(2) + str("r")));
    EXPECT_EQ(events.get().back().value, "12");
    const size_t now = events.size();
    v10.receive_buffer(buf(str("r")));
    v10.receive_buffer(buf("1234567" + i32(7) + str("r")));
    EXPECT_EQ(events.size(), now);
    EXPECT_TRUE(logged("unknown stream:7, size:7"));
}

// Recording: what the sharing codec sends is recorded unframed with the
// adapter's header; a viewing stream records what arrives. Closing a share
// transport removes its stream and tells the peer once; the view wrapper
// closes its runner once.
TEST_F(DesktopChannel, AdaptersRecordAndCloseOnce) {
    desktop::desktop_socket& s = open(10, false);
    tovu_abi::refc_obj<recording_callback> rec(new recording_callback(&events));
    m_program.get()->callback_manage(xapi_in<std::string>(std::string("rec.data")), rec.get(), true);
    m_trans.get()->take();

    tovu::refc_obj<desktop::desktop_socket::vexa_transport_rec_fwd> t(
        new desktop::desktop_socket::vexa_transport_rec_fwd(&s, 4));
    tovu::refc_obj<fake_runner> runner = share(s, 4, true);
    t.get()->send(buf("0123456789"));
    EXPECT_EQ(m_trans.get()->take(), std::vector<std::string>{"0123456789" + i32(4) + str("r")});
    std::vector<event_recorder::entry> got = events.get();
    ASSERT_EQ(got.back().what, "rec.data");
    // The bytes, then the header the recording module pops first: side,
    // "vnc", the adapter's recording id.
    netbuf recorded = buf(got.back().value);
    std::string side, kind, id;
    tovu_packet<std::string>::pop(recorded, side);
    tovu_packet<std::string>::pop(recorded, kind);
    tovu_packet<std::string>::pop(recorded, id);
    EXPECT_EQ(side, "client");
    EXPECT_EQ(kind, "vnc");
    EXPECT_GT(std::stoll(id), 0);
    EXPECT_EQ(recorded.to_string(), "0123456789");

    t.get()->close();
    t.get()->close();
    EXPECT_FALSE(s.find_stream(4, false));
    EXPECT_EQ(m_trans.get()->take(), std::vector<std::string>{i32(4) + str("desk_connection_closed_0") + str("c")});
    EXPECT_THROW(t.get()->send(buf("late")), tovu::exception);

    tovu::refc_obj<fake_runner> viewer(new fake_runner(&events));
    tovu::refc_obj<desktop::desktop_socket::vexa_sink_rec> wrap(
        new desktop::desktop_socket::vexa_sink_rec(&s, tovu::refc_obj<desktop::sink>(viewer.get())));
    s.put_view_stream(3, tovu::refc_obj<desktop::sink>(wrap.get()));
    s.receive_buffer(buf("pix" + i32(3) + str("r")));
    got = events.get();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2].what, "rec.data");
    EXPECT_EQ(got.back().value, "pix");
    command(s, buf(i32(3) + str("desk_connection_closed_0")), false);
    wrap.get()->close();
    EXPECT_EQ(events.times("close", "").size(), 1u);
    EXPECT_THROW(wrap.get()->ioctl("quality", "x"), tovu::exception);
    m_program.get()->callback_manage(xapi_in<std::string>(std::string("rec.data")), rec.get(), false);
}

// "handles": every capability lands in the record's "remote." key; admin
// mode pops its two extras but writes them only when on; "rfb_virtual"
// switches numbered streams on whatever its value.
TEST_F(DesktopChannel, HandlesTable) {
    desktop::desktop_socket& s = open(5);
    const struct {
        std::string capability;
        bool value;
        std::string key;
    } rows[] = {
        {"unicode_keyboard", true, "remote.can_handle_unicode"},
        {"req_control_f12", false, "remote.can_handle_F12"},
        {"elevated", true, "remote.admin_active"},
        {"can_handle_restart", true, "remote.can_handle_restart"},
        {"can_handle_black", true, "remote.can_handle_black"},
        {"is_elevated", false, "remote.is_elevated"},
        {"restart_active", true, "remote.restart_active"},
        {"req_show_control", true, "remote.can_req_show_control"},
        {"req_show_hi_color", false, "remote.can_req_show_hi_color"},
        {"clipboard", true, "remote.can_handle_clipboard"},
        {"reboot_norm", true, "remote.can_handle_reboot_norm"},
        {"reboot_safe", false, "remote.can_handle_reboot_safe"},
    };
    for (const auto& r : rows) {
        command(s, buf((r.value ? T : F) + str(r.capability) + str("handles")), true);
        EXPECT_EQ(state_text(r.key), r.value ? "true" : "false") << r.capability;
    }
    command(s, buf(T + T + F + str("admin_mode") + str("handles")), true);
    EXPECT_EQ(state_text("remote.can_handle_admin"), "false");
    EXPECT_EQ(state_text("remote.is_admin"), "");
    command(s, buf(F + T + T + str("admin_mode") + str("handles")), true);
    EXPECT_EQ(state_text("remote.is_admin"), "true");
    EXPECT_EQ(state_text("remote.is_vista"), "false");
    command(s, buf(i32(3) + str("Three") + i32(1) + T + str("desktop_driver") + str("handles")), true);
    EXPECT_EQ(state_text("remote.desktop_driver.values.3"), "Three");
    command(s, buf(T + str("teleport") + str("handles")), true);
    EXPECT_TRUE(logged("unknown status teleport"));
    EXPECT_FALSE(s.channel().get()->rfb);
    command(s, buf(F + str("rfb_virtual") + str("handles")), true);
    EXPECT_TRUE(s.channel().get()->rfb);
}

// "my_monitors", legacy texts and forwards to runners.
TEST_F(DesktopChannel, CommandsReachStateAndRunners) {
    desktop::desktop_socket& s = open(10);
    // Ids 0 and 1 (last to first, count), a rectangle only for key 1.
    const std::string rect = i32(10) + i32(0) + i32(100) + i32(50);  // top, left, right, bottom
    command(s, buf(i32(1) + rect + i32(1) + i32(1) + i32(0) + i32(2) + str("my_monitors")), false);
    vorqjson::element monitors;
    ASSERT_TRUE(desktop_state().state_get("monitors", monitors));
    EXPECT_EQ(monitors.to_javascript(), "[{\"id\":\"0\"},{\"height\":40,\"id\":\"1\",\"left\":0,\"top\":10,\"width\":100}]");

    // Without a share runner the forward fails after the state write.
    s.forward_buffer(buf(str("WhiteboardTimeout=abc")));
    long long timeout = -1;
    EXPECT_TRUE(desktop_state().state_get("whiteboard_timeout", timeout));
    EXPECT_EQ(timeout, 0);
    EXPECT_TRUE(logged("err: get"));
    command(s, buf(F + T + str("clipboard")), false);

    tovu::refc_obj<fake_runner> r = share(s, 3, true);
    const struct {
        std::string packet;
        std::string name, value;
    } forwards[] = {
        {str("WhiteboardTimeout=30"), "whiteboard_timeout", "30"},
        {str("select_monitor"), "select_monitor", "-1"},
        {i32(1) + str("select_monitor"), "select_monitor", "1"},
        {F + T + str("clipboard"), "clipboard", "false"},
        {std::string(1, '\x07') + char(1) + str("desktop_driver"), "desktop_driver", "7"},
        {str("req_control"), "req_control", ""},
        {str("req_black_screen"), "black_screen", ""},
        {T + str("req_black_screen"), "black_screen",
         "[]Remote user is working on this computer ...<br/>Press ESC to stop screen blackout (few seconds delay)."},
    };
    for (const auto& f : forwards) {
        command(s, buf(f.packet), false);
        ASSERT_GT(events.size(), 0u);
        EXPECT_EQ(events.get().back().what, f.name);
        EXPECT_EQ(events.get().back().value, f.value);
    }
    EXPECT_TRUE(desktop_state().state_get("whiteboard_timeout", timeout));
    EXPECT_EQ(timeout, 30);
}

// The administrator login as the handler sends it.
TEST_F(DesktopChannel, AdminEnableSplitsUserAndDomain) {
    open(10);
    m_trans.get()->take();
    const struct {
        std::string username, domain, remote_dialog;
        std::string sent_user, sent_domain, sent_password;
        bool dialog;
    } rows[] = {
        {"\\\\corp\\alice", "", "", "alice", "corp", "pw", false},
        {"bob@example.org", "", "", "bob", "example.org", "pw", false},
        {"carol", "", "", "carol", ".", "pw", false},
        {"dave@x", "given", "", "dave@x", "given", "pw", false},
        {"eve", "d", "true", "", "", "", true},
    };
    for (const auto& r : rows) {
        vorqjson::element args;
        *args.get("username").make_string() = r.username;
        *args.get("password").make_string() = "pw";
        *args.get("domain").make_string() = r.domain;
        *args.get("remote_dialog").make_string() = r.remote_dialog;
        desktop_state().state_callback_invoke("admin_enable", args).get();
        const std::string expected = str("admin_pwd") + str("") + (r.dialog ? T : F) + str(r.sent_password) +
                                     str(r.sent_domain) + str(r.sent_user) + str("admin_pwd") + str("c");
        EXPECT_EQ(m_trans.get()->take(), std::vector<std::string>{expected}) << r.username;
    }
}

// Typed secrets stay out of the log on both sides: the password the user
// gives for the administrator login, and the peer's "admin_pwd".
TEST_F(DesktopChannel, TypedPasswordNeverReachesTheLog) {
    desktop::desktop_socket& s = open(10);
    vorqjson::element args;
    *args.get("username").make_string() = "alice";
    *args.get("password").make_string() = "Tr0ub4dor-typed";
    desktop_state().state_callback_invoke("admin_enable", args).get();
    const std::vector<std::string> sent = m_trans.get()->take();
    ASSERT_EQ(sent.size(), 1u);
    netbuf back = buf(sent[0]);
    std::string mark;
    tovu_packet<std::string>::pop(back, mark);
    s.receive_buffer(buf(sent[0]));
    s.forward_buffer(back);
    EXPECT_TRUE(logged("cmd admin_pwd"));
    EXPECT_FALSE(logged("Tr0ub4dor"));
}

// A peer's "req_reboot" and "restart_init" act on this computer only while
// the peer controls a stream this side shares, and only after the local
// user said yes; no answer, an empty one or "cancel" is no.
TEST_F(DesktopChannel, RestartCommandsNeedControlAndConsent) {
    // The granted restart follows ten seconds after the request.
    velmora_test::scoped_time_scale fast(20);
    desktop::desktop_socket& s = open(10);
    tovu_abi::refc_obj<consent_dialog> dialog(new consent_dialog);
    dialog.get()->events = &events;
    dialog.get()->state_init(desktop_state().node()->clone());
    dialog.get()->state_callback_add("streaming_request");
    const std::string reboot = T + str("normal") + str("req_reboot");

    command(s, buf(reboot), false);
    command(s, buf(str("restart_init")), false);
    EXPECT_TRUE(log->wait_for("restart_init refused: the peer has no control"));
    tovu::refc_obj<fake_runner> view_only = share(s, 3, false);
    command(s, buf(reboot), false);
    EXPECT_EQ(log->count("req_reboot refused: the peer has no control"), 2u);
    EXPECT_TRUE(events.times("asked", "req_reboot").empty());

    tovu::refc_obj<fake_runner> controlled = share(s, 5, true);
    for (const char* answer : {"{}", "{\"action\":\"cancel\"}", "\"yes\""}) {
        take_log();
        dialog.get()->answer = vorqjson::element();
        vorqjson::element::parse_json(dialog.get()->answer, answer, int(strlen(answer)));
        command(s, buf(reboot), false);
        command(s, buf(str("restart_init")), false);
        EXPECT_TRUE(log->wait_for("restart_init refused by the local user"));
        EXPECT_TRUE(log->wait_for("req_reboot refused by the local user"));
    }
    EXPECT_TRUE(events.times("restart", "").empty());
    EXPECT_FALSE(logged("enabling restart: true"));

    *dialog.get()->answer.get("action").make_string() = "continue";
    command(s, buf(T + str("normal") + str("req_reboot")), false);
    ASSERT_TRUE(events.wait("restart", "force []Velmora issued reboot ..."));
    command(s, buf(str("restart_init")), false);
    EXPECT_TRUE(log->wait_for("enabling restart: true"));
    EXPECT_GE(events.times("asked", "restart_init").size(), 4u);
    dialog.get()->state_callback_clear();
}

// Only the local user's "continue" shares this screen: no answer, an empty
// one, one without an action, "cancel" or any other action never reach the
// streaming start.
TEST_F(DesktopChannel, ConsentNeverFailsOpen) {
    desktop::desktop_socket& s = open(10);
    for (const char* answer : {"null", "{}", "\"continue\"", "{\"action\":\"\"}", "{\"action\":\"cancel\"}",
                               "{\"action\":\"later\"}", "[\"continue\"]"}) {
        vorqjson::element a;
        vorqjson::element::parse_json(a, answer, int(strlen(answer)));
        s.handle_streaming_request_response(a, true);
    }
    EXPECT_FALSE(logged("streaming is disabled"));
    EXPECT_FALSE(logged("streaming_start"));
    const char* go = "{\"action\":\"continue\"}";
    vorqjson::element a;
    vorqjson::element::parse_json(a, go, int(strlen(go)));
    s.handle_streaming_request_response(a, true);
    EXPECT_TRUE(log->wait_for("streaming is disabled"));
}

// A restart gives the new stream the control the old one had at the time,
// never more: a viewer granted only a view stays without control.
TEST_F(DesktopChannel, RestartKeepsTheControlItHad) {
    for (const bool control : {false, true}) {
        desktop::desktop_socket& s = open(10);
        take_log();
        const size_t from = events.get().size();
        tovu::refc_obj<fake_runner> r = share(s, 3, control);
        command(s, buf(str("restart_streaming")), false);
        ASSERT_TRUE(events.wait("close", "", 60000, from));
        EXPECT_TRUE(log->wait_for(std::string("restart with control:") + (control ? "true" : "false")));
        // The viewer lost the stream and says so; that starts it again.
        command(s, buf(i32(3) + str("desk_connection_closed_0")), false);
        EXPECT_TRUE(log->wait_for("restarting stream"));
        m_socket.get()->closed();
    }
}

// A runner put under a number that already holds one closes the one it
// replaces: no stream goes on that nothing in the map can reach or stop.
TEST_F(DesktopChannel, AReplacedStreamIsClosed) {
    desktop::desktop_socket& s = open(10);
    for (const bool share_side : {true, false}) {
        event_recorder first_events, second_events;
        tovu::refc_obj<fake_runner> first(new fake_runner(&first_events));
        tovu::refc_obj<fake_runner> second(new fake_runner(&second_events));
        for (fake_runner* r : {first.get(), second.get()}) {
            if (share_side)
                s.put_share_stream(3, tovu::refc_obj<desktop::sink>(r), false);
            else
                s.put_view_stream(3, tovu::refc_obj<desktop::sink>(r));
        }
        EXPECT_EQ(first_events.times("close", "").size(), 1u) << share_side;
        EXPECT_TRUE(second_events.times("close", "").empty()) << share_side;
        s.deliver(3, buf("x"));
        EXPECT_TRUE(second_events.happened("received", "x")) << share_side;
        s.find_stream(3, true);
    }
}

// Closing the socket fails the readiness, closes every stream once, drops
// the handlers and leaves later sends without effect; the counters go back.
TEST_F(DesktopChannel, ClosedReleasesEverything) {
    desktop::desktop_socket& s = open(10);
    tovu::refc_obj<fake_runner> r = share(s, 3, true);
    const tovu::fut<int> ready = s.ready();
    m_socket.get()->closed();
    EXPECT_EQ(events.times("close", "").size(), 1u);
    EXPECT_NE(ready.try_exception(), nullptr);
    session_sent();
    desktop_state().state_callback_invoke("req_black_screen", vorqjson::elementencode("enable").value);
    EXPECT_TRUE(session_sent().empty());
    EXPECT_TRUE(m_trans.get()->take().empty());
    m_socket = tovu_abi::refc_obj<plugin_abi::socket_sink>();
    r = tovu::refc_obj<fake_runner>();
    EXPECT_EQ(desktop::g_socket_count, 0);
    EXPECT_EQ(desktop::g_socket_options_count, 0);
}

}  // namespace

namespace {

// The stored information packet decodes to the tree the host reads, in
// 2367 bytes: the build text (repository, commit, branch) has 89.
TEST(DesktopInfoPacket, DecodesToTheTree) {
    int length = 0;
    const char* bytes = desktop::info_packet(length);
    netbuf nb;
    nb.append(bytes, length);
    vorqjson::element e;
    e.pop(nb, false);
    EXPECT_TRUE(nb.empty());
    EXPECT_TRUE(e.equal(desktop::info_tree()));
    std::string build;
    ASSERT_TRUE(vorqjson::c_get_value(e, "info.build", build));
    EXPECT_EQ(build.size(), 89u);
    EXPECT_EQ(build.rfind("velmora ", 0), 0u);
    EXPECT_EQ(length, 2367);
    const struct {
        const char* path;
        const char* value;
    } texts[] = {
        {"features_root", "velmora_v2"},
        {"info.name", "desktop"},
        {"info.version", "4.3.0"},
        {"features.stream_control.cmd.neq", "disable"},
        {"features.clipboard.cmd.key", "clipboard"},
        {"features.view.default", "true"},
        {"settings.view_quality.default", "high_speed"},
        {"settings.view_quality.cmd.key", "color"},
        {"settings.desktop_driver.type", "number"},
        {"settings.direct_keys.example", "VK_A+VK_CTRL+VK_ALT,VK_U+VK_CTRL+VK_ALT"},
        {"settings.swap_mouse23_buttons.text", "Swap right-click and middle-click mouse buttons"},
    };
    for (const auto& t : texts) {
        std::string v;
        EXPECT_TRUE(vorqjson::c_get_value(e, t.path, v)) << t.path;
        EXPECT_EQ(v, t.value) << t.path;
    }
    EXPECT_EQ(e.c_get("features")->c_object()->size(), 5u);
    EXPECT_EQ(e.c_get("settings")->c_object()->size(), 6u);
    EXPECT_EQ(e.c_get("settings.leave_background.cmd")->c_array()->size(), 2u);
    EXPECT_EQ(e.c_get("settings.desktop_driver.values")->c_array()->size(), 3u);
    EXPECT_EQ(e.c_get("features.stream.cmd"), nullptr);
}

}  // namespace
