// The video session and socket over the real host's program interface: the
// versions a peer may offer, the user interface's actions with their log
// lines, sent messages and state handler calls, the peer messages that
// become events, and a second close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tests/common_fixture.h"
#include "common/tests/recording_link.h"
#include "tovu-rpt/init.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/talk/plugin/video.h"

namespace {

using velmora_test::recording_trans;

// Drives one video sink from both ends and reads the result in four places: packets kept by the
// transport, handler calls kept by talk_core, keys of the "talk" state node and log lines. Tests
// enter through act for the user's side and through received for the peer's, after open has built
// program, session and socket in that order. Work may be posted to talk executor 0, so on0 comes
// before reading what was sent. Expected packets are joined from packed strings in push order,
// which puts the command last.
std::string str(const std::string& s) {
    netbuf nb;
    tovu::packet_push<std::string>(nb, s);
    return nb.to_string();
}

netbuf buf(const std::string& s) { return netbuf::from_buffer(s.data(), int(s.size())); }

// The talk core's state handlers as the video side calls them.
struct talk_core : plugin::state_callback_proxy {
    // Holds calls from the whole test; nothing here empties it, so a test that counts calls has to
    // remember where it began.
    velmora_test::event_recorder calls;
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override {
        calls.add(name, args.to_javascript());
        return vorqjson::element();
    }
};

// Waits until talk executor 0 has run everything posted before. The closure holds the gate by
// reference, so returning before it has run would leave it a dead object.
void on0() {
    velmora_test::gate done;
    tovu::pcall_(talk::get_executor(0), [&]() { done.open(); });
    done.wait();
}

class VideoSocket : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        velmora_test::start_plugin_host([](velmora::plugin_init_impl*) {});
        // Static, so the folder is made by the first SetUp and its path stays good for the later
        // tests of the program.
        static velmora_test::temp_dir cameras("video-socket-cameras");
        setenv("VELMORA_CAMERA_DIR", cameras.path().c_str(), 1);
    }
    // Undoes open in reverse. Each step is guarded because a test may never call open, or may have
    // dropped the socket itself.
    void TearDown() override {
        if (m_socket)
            m_socket.get()->closed();
        // What closing posted to the executor has to run while socket, session and program are
        // still held.
        on0();
        m_socket = tovu_abi::refc_obj<talk::sink>();
        m_session = tovu_abi::refc_obj<plugin_abi::session_plugin_ifc>();
        if (m_core)
            m_core.get()->state_callback_clear();
        if (m_program)
            m_program.get()->clear_program_interface();
        session_fixture::TearDown();
    }

    // Builds a fresh call with a peer of the given version. The version is accepted before the
    // sink is made, and the returned reference is good only while m_socket holds the sink.
    talk::sink& open(uint32_t peer) {
        m_program = velmora_test::recorded_program("ss.vs" + std::to_string(++m_count), true, m_qs, m_link);
        m_core = tovu::refc_obj<talk_core>(new talk_core);
        m_core.get()->state_init(m_program.get()->get_state(xapi_in<std::string>(std::string("talk"))));
        // Registered before the session exists, so calls made while it is accepted and opened are
        // recorded too.
        for (const char* n : {"video_event", "message", "handler", "check_handler"})
            m_core.get()->state_callback_add(n);
        m_session = talk::create_video_session(m_program.get());
        EXPECT_TRUE(m_session.get()->accept(peer));
        m_trans = new recording_trans;
        m_socket = static_cast<talk::sink*>(m_session.get()->create_sink(m_trans.get()));
        EXPECT_TRUE(m_socket);
        m_socket.get()->opened();
        on0();
        // Drops the packets sent on opening; a test then sees only what its own steps send.
        m_trans.get()->take();
        return *m_socket.get();
    }

    vorqjson::element act(const std::string& handler, const vorqjson::element& args) {
        return m_socket.get()->call_handler(xapi_in<std::string>(handler), xapi_in<vorqjson::element>(args));
    }
    // Every value in the map is text, so this form can't give an action a number; a test that
    // needs one builds the element itself.
    vorqjson::element act(const std::map<std::string, std::string>& m) {
        vorqjson::element e;
        e.set(m);
        return act("video_handler", e);
    }
    // Shares its name with the namespace, yet talk::sink still works in this class: lookup before
    // "::" ignores functions. The node is read from the current m_program on each call.
    plugin::state talk() { return plugin::state(m_program.get()->get_state(xapi_in<std::string>(std::string("talk")))); }
    std::string key(const char* k) {
        std::string v;
        talk().state_get(k, v);
        return v;
    }

    velmora::program_ptr m_program;
    tovu::object<velmora_test::quiet_session> m_qs;
    tovu::object<velmora_test::recording_link> m_link;
    tovu_abi::refc_obj<recording_trans> m_trans;
    tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> m_session;
    tovu_abi::refc_obj<talk::sink> m_socket;
    tovu::refc_obj<talk_core> m_core;
    // Numbers the nodes within one test, as in "ss.vs1"; the framework makes a new fixture, and so
    // a new count from 0, for each test.
    int m_count = 0;
};

TEST_F(VideoSocket, VersionsAPeerMayOffer) {
    // The cast turns -3 into 4294967293, and the state must still show -3: the offer is read as
    // signed. Refused versions are written to the state as well.
    for (int32_t v : {0, -3, 9, 10}) {
        m_program = velmora_test::recorded_program("ss.vv" + std::to_string(++m_count), true, m_qs, m_link);
        tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> s(talk::create_video_session(m_program.get()));
        EXPECT_EQ(s.get()->accept(uint32_t(v)), v > 0) << v;
        long long shown = 0;
        talk().state_get("video.remote_version", shown);
        EXPECT_EQ(shown, v);
        EXPECT_EQ(s.get()->init(), 10u);
        EXPECT_EQ(s.get()->version(), 2);
        m_program.get()->clear_program_interface();
        // Emptied so that TearDown doesn't clear the interface again.
        m_program = velmora::program_ptr();
    }
}

TEST_F(VideoSocket, ActionsTheirLogLinesAndWhatTheySend) {
    open(10);
    vorqjson::element args;
    args.set(std::map<std::string, std::string>{{"action", "end_call"}});
    // Another handler's name: logged, the arguments come back, nothing sent.
    EXPECT_EQ(act("audio_handler", args).to_javascript(), args.to_javascript());
    EXPECT_TRUE(logged("wrong handler for action type: audio_handler"));
    // An integer where a text is expected counts as missing.
    vorqjson::element integer;
    *integer.get("action").make_string() = "send_frames";
    *integer.get("value").make_number() = 1;
    act("video_handler", integer);
    EXPECT_TRUE(logged("value for action send_frames is not provided"));
    act("video_handler", vorqjson::element());
    EXPECT_TRUE(logged("no action specified in arguments"));

    // The rows run in order on one socket, and the last leaves the state that "connection_up"
    // needs. In a log text such as "(id: 1, side: 0)" the digits tell which parameters were given:
    // id "2" was there, side was not.
    const struct {
        std::map<std::string, std::string> args;
        std::vector<std::string> sent;
        const char* log;
    } cases[] = {
        {{{"action", "request_call"}, {"auto_start", "1"}}, {str("1") + str("encoder_restart")}, nullptr},
        {{{"action", "request_call"}}, {str("encoder_restart")}, nullptr},
        {{{"action", "accept_call"}}, {str("encoder_restart")}, nullptr},
        {{{"action", "end_call"}}, {str("encoder_stop")}, nullptr},
        {{{"action", "change_quality"}, {"id", "2"}}, {}, "id of a codec or side is not provided (id: 1, side: 0)"},
        {{{"action", "switch_video"}, {"value", "1"}}, {}, "dev_id parameter is not provided for action switch_video"},
        {{{"action", "switch_video"}}, {}, "value parameter is not provided for action switch_video"},
        {{{"action", "encoder_start"}}, {}, "value must be provided"},
        {{{"action", "connection_down"}}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.at("action"));
        take_log();
        act(c.args);
        on0();
        std::vector<std::string> sent;
        // Playback and player messages are left out of the comparison, so the table says nothing
        // about them. The first row also takes whatever the refused calls above it sent.
        for (const std::string& s : m_trans.get()->take())
            if (s.find("set_playback_codec") == std::string::npos && s.find("player_start") == std::string::npos &&
                s.find("player_stop") == std::string::npos)
                sent.push_back(s);
        EXPECT_EQ(sent, c.sent);
        if (c.log)
            EXPECT_TRUE(logged(c.log));
    }
    // After "connection_down" without a capture, "connection_up" asks for
    // the call again without video.
    act({{"action", "connection_up"}});
    EXPECT_TRUE(m_core.get()->calls.wait("handler", "{\"action\":\"request_call\"}"));
}

TEST_F(VideoSocket, ARestartRequestDependsOnTheCallState) {
    open(10);
    // auto_start here means that the key is present; its value is then "0". Only the second row
    // asks the user: call established, camera off and no auto_start from the peer.
    const struct {
        const char* status;
        const char* camera;
        bool auto_start;
        bool null_result;
        bool asks;
    } cases[] = {
        {"incomingCall", "0", false, true, false},
        {"callEstablished", "0", false, false, true},
        {"callEstablished", "0", true, false, false},
        {"callEstablished", "1", false, false, false},
    };
    const std::string question = "Remote side has requested your video stream.";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.camera + (c.auto_start ? " auto" : ""));
        talk().state_set("internal_status", c.status, false);
        talk().state_set("video.camera.active", c.camera, false);
        std::map<std::string, std::string> m{{"action", "encoder_restart"}, {"value", "1"}, {"received", "1"}};
        if (c.auto_start)
            m["auto_start"] = "0";
        // Calls of earlier rows are still in the recorder, so counting starts behind them.
        const size_t before = m_core.get()->calls.size();
        EXPECT_EQ(act(m).is_null(), c.null_result);
        size_t asked = 0;
        // Read without waiting: the question must have been put by the time act returns.
        const auto calls = m_core.get()->calls.get();
        for (size_t i = before; i < calls.size(); ++i)
            asked += calls[i].what == "message" && calls[i].value.find(question) != std::string::npos;
        EXPECT_EQ(asked > 0, c.asks);
    }
}

TEST_F(VideoSocket, PeerMessagesBecomeEventsAndASecondCloseIsHarmless) {
    talk::sink& s = open(10);
    s.received(xapi_in<netbuf>(buf(str("player_stop"))));
    EXPECT_EQ(key("video.request"), "0");
    // A peer's "player_stop" becomes the "player_start" event with value "0"; there is no stop
    // event of its own.
    EXPECT_TRUE(m_core.get()->calls.wait("video_event", "{\"action\":\"player_start\",\"received\":\"1\",\"value\":\"0\"}"));
    s.received(xapi_in<netbuf>(buf(str("encoder_restart"))));
    EXPECT_TRUE(m_core.get()->calls.wait("video_event", "{\"action\":\"encoder_restart\",\"received\":\"1\",\"value\":\"1\"}"));
    // A value packed before the command arrives as auto_start; the bare command above gives an
    // event without that key.
    s.received(xapi_in<netbuf>(buf(str("0") + str("encoder_restart"))));
    EXPECT_TRUE(m_core.get()->calls.wait(
        "video_event", "{\"action\":\"encoder_restart\",\"auto_start\":\"0\",\"received\":\"1\",\"value\":\"1\"}"));
    // An unknown command and an empty packet are logged, and received still returns 0.
    EXPECT_EQ(s.received(xapi_in<netbuf>(buf(str("xyz")))), 0);
    EXPECT_TRUE(logged("received unknown fun: xyz"));
    EXPECT_EQ(s.received(xapi_in<netbuf>(buf(""))), 0);
    EXPECT_TRUE(logged("error parsing packet"));

    s.closed();
    EXPECT_EQ(key("video.socket_created"), "0");
    // Clears the log so that the line looked for below can only come from the packet received
    // after the close.
    take_log();
    netbuf frame;
    tovu::packet_push<netbuf>(frame, buf("abc"));
    tovu::packet_push<std::string>(frame, "video");
    EXPECT_EQ(s.received(xapi_in<netbuf>(frame)), 0);
    EXPECT_TRUE(logged("get"));
    s.closed();
    on0();
    // Keeps TearDown from closing a third time. The reference s is dead from here on.
    m_socket = tovu_abi::refc_obj<talk::sink>();
}

}  // namespace
