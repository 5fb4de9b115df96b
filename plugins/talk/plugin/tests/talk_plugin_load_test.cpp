// The built talk library loaded by the real host through load_plugin_v4:
// what it registers, the tables it refuses, and a call between two
// sessions of this process whose audio sockets are linked to each other.
#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "common/plugin_def.h"
#include "common/plugin_host.h"
#include "common/plugin_session.h"
#include "common/session.h"
#include "common/tests/common_fixture.h"
#include "common/tests/counting_host.h"
#include "common/tests/quiet_session.h"
#include "common/tests/recording_link.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using velmora::program_ptr;
using velmora_test::recording_link;

tovu::init* g_framework = nullptr;

// One side's end of a socket linked straight to the other side's socket;
// what goes through is recorded as (side, command).
struct linked_trans : plugin_abi::counted<plugin_abi::socket_trans> {
    linked_trans(const std::string& side, velmora_test::event_recorder& r) : name(side), rec(r) {}
    int32_t version() override { return 1; }
    int32_t send(xapi_in<netbuf> data) override {
        netbuf nb;
        data.copy_to(nb);
        netbuf probe = nb;
        std::string command;
        tovu_packet<std::string>::pop(probe, command);
        rec.add(name, command);
        if (plugin_abi::socket_sink* p = peer.load())
            p->received(xapi_in<netbuf>(nb));
        return 0;
    }
    std::string name;
    velmora_test::event_recorder& rec;
    // A test may cut the link while the plug-in's threads send.
    std::atomic<plugin_abi::socket_sink*> peer{nullptr};
};

struct chat_recorder : plugin_abi::counted<plugin_abi::callback_ifc> {
    chat_recorder(const std::string& side, velmora_test::event_recorder& r) : name(side), rec(r) {}
    int32_t invoke(xapi_in<std::string>, xapi_in<netbuf> data) override {
        netbuf nb;
        data.copy_to(nb);
        std::map<std::string, std::string> fields;
        tovu_packet<std::map<std::string, std::string>>::pop(nb, fields);
        rec.add(name + " chat", fields["text"] + "|" + fields["translate"]);
        return 0;
    }
    std::string name;
    velmora_test::event_recorder& rec;
};

// "rec.data" hand-offs as (side, kind and tag), "speex local" say.
struct rec_data_recorder : plugin_abi::counted<plugin_abi::callback_ifc> {
    rec_data_recorder(const std::string& side, velmora_test::event_recorder& r) : name(side), rec(r) {}
    int32_t invoke(xapi_in<std::string>, xapi_in<netbuf> data) override {
        netbuf nb;
        data.copy_to(nb);
        std::string tag, kind;
        tovu_packet<std::string>::pop(nb, tag);
        tovu_packet<std::string>::pop(nb, kind);
        std::string part;
        tovu_packet<std::string>::pop(nb, part);
        rec.add(name + " rec.data", kind + " " + tag);
        rec.add(name + " " + tag + " bytes", nb.to_string());
        return 0;
    }
    std::string name;
    velmora_test::event_recorder& rec;
};

class TalkPluginLoad : public velmora_test::session_fixture {
public:
    static void SetUpTestSuite() {
        // The library's audio system finds a silent microphone and speakers
        // that play into nothing.
        setenv("VELMORA_AUDIO", "virtual", 1);
        setenv("VELMORA_AUDIO_WAV_IN", "", 1);
        g_framework = new tovu::init(nullptr);
        tovu::init_object();
        velmora::session::startup(nullptr);
        velmora::plugin_host_startup(g_framework->api(), false);
    }

    struct side {
        tovu::object<velmora_test::quiet_session> session;
        tovu::object<recording_link> link;
        program_ptr program;
    };

    void make(side& s, const std::string& name, bool desk) {
        const std::string node = "ss.talk_" + name + std::to_string(++m_count);
        s.program = velmora_test::recorded_program(node, desk, s.session, s.link);
        s.program.get()->state().state_set("this", node);
        std::filesystem::create_directories(dir / "res/talk_4_3_0");
        // Never rewritten while a session has it loaded.
        std::filesystem::copy_file(TALK_PLUGIN_LIBRARY, dir / "res/talk_4_3_0/libvelmora_talk.so",
                                   std::filesystem::copy_options::skip_existing);
        velmora::set_loc_folders({dir / "inst", dir / "plugins", dir / "res"});
        s.program.get()->build_plugin_list({{{"name", "talk"}, {"version", "4.3.0"}, {"platform", "mac"},
                                             {"lib", ".so"}, {"channels", "talk,audio,video"}}});
        s.program.get()->plugin_init();
        // The plug-in objects may still be in the making on the session's
        // queue when another run of plugin_init found them begun.
        settle();
        // The library loads once a process; calls need its audio system.
        static bool audio_ready = false;
        if (!audio_ready)
            audio_ready = log->wait_for("Audio system initialized") &&
                          log->wait_for("setup default audio capture device") &&
                          log->wait_for("setup default audio playback device");
    }

    // Everything queued on the session pools so far has run.
    static void settle() {
        for (velmora::ThreadPool p : {velmora::pool_2, velmora::pool_1, velmora::pool_3, velmora::pool_0})
            tovu::pcall_(velmora::get_executor(p), [] { return 0; }).sync(-1, false);
    }

    // A desk A and a client B whose chat lines are recorded as "a chat" and
    // "b chat".
    void make_pair(velmora_test::event_recorder& rec) {
        make(m_a, "a", true);
        make(m_b, "b", false);
        m_chat_a = tovu_abi::refc_obj<chat_recorder>(new chat_recorder("a", rec));
        m_chat_b = tovu_abi::refc_obj<chat_recorder>(new chat_recorder("b", rec));
        m_a.program.get()->callback_manage(xapi_in<std::string>(std::string("chat.append")), m_chat_a.get(), true);
        m_b.program.get()->callback_manage(xapi_in<std::string>(std::string("chat.append")), m_chat_b.get(), true);
    }

    static std::string path(side& s) { return *s.program.get()->state().state_get_raw("this").c_string(); }

    plugin_abi::plugin_factory factory(const std::string& name) {
        for (const auto& r : velmora::plugin_host()->registry())
            if (r.name == name)
                return r.factory;
        return nullptr;
    }

    void TearDown() override {
        for (side* s : {&m_a, &m_b})
            if (s->program)
                s->program.get()->clear_program_interface();
        // Work the sessions queued before the clearing ends before they go.
        settle();
        session_fixture::TearDown();
    }

    int m_count = 0;
    side m_a, m_b;
    // Outlives whatever the sessions still deliver after a test body.
    velmora_test::event_recorder m_rec;
    tovu_abi::refc_obj<chat_recorder> m_chat_a, m_chat_b;
};

// The audio sockets of A and B, linked to each other, open until the end
// of the scope.
struct linked_audio {
    template <class Fixture>
    linked_audio(Fixture& f, velmora_test::event_recorder& rec) {
        plugin_abi::plugin_factory audio = f.factory("audio");
        EXPECT_NE(audio, nullptr);
        sa = tovu_abi::refc_obj<plugin_abi::session_plugin_ifc>(audio(f.m_a.program.get()));
        sb = tovu_abi::refc_obj<plugin_abi::session_plugin_ifc>(audio(f.m_b.program.get()));
        EXPECT_TRUE(sa.get()->accept(10));
        EXPECT_TRUE(sb.get()->accept(10));
        ta = tovu_abi::refc_obj<linked_trans>(new linked_trans("a", rec));
        tb = tovu_abi::refc_obj<linked_trans>(new linked_trans("b", rec));
        ka = tovu_abi::refc_obj<plugin_abi::socket_sink>(sa.get()->create_sink(ta.get()));
        kb = tovu_abi::refc_obj<plugin_abi::socket_sink>(sb.get()->create_sink(tb.get()));
        ta.get()->peer = kb.get();
        tb.get()->peer = ka.get();
        ka.get()->opened();
        kb.get()->opened();
        EXPECT_TRUE(rec.wait("a", "init"));
        EXPECT_TRUE(rec.wait("b", "init"));
    }
    ~linked_audio() {
        ka.get()->closed();
        kb.get()->closed();
    }
    tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> sa, sb;
    tovu_abi::refc_obj<linked_trans> ta, tb;
    tovu_abi::refc_obj<plugin_abi::socket_sink> ka, kb;
};

long long counter(const char* name) {
    long long v = -1;
    vorqjson::c_get_value(velmora::plugin_host()->counters_snapshot(), name, v);
    return v;
}

// "talk", "audio" and "video" with every counter and the info record; the
// library exports its entry alone.
TEST_F(TalkPluginLoad, RegistersWithTheHost) {
    make(m_a, "a", true);
    std::string status;
    EXPECT_TRUE(m_a.program.get()->state().state_get("plugins.talk.status", status));
    EXPECT_EQ(status, "loaded");
    std::map<std::string, int> kinds;
    for (const auto& r : velmora::plugin_host()->registry())
        ++kinds[r.name];
    EXPECT_EQ(kinds["talk"], 1);
    EXPECT_EQ(kinds["audio"], 1);
    EXPECT_EQ(kinds["video"], 1);
    for (const char* c : {"talk_data_count", "talk_socket_count", "talk_options_count", "talk_handler_count",
                          "talk_handle_connection_count", "audio_common_count", "audio_socket_count",
                          "video_socket_count"})
        EXPECT_EQ(counter(c), c == std::string("talk_options_count") || c == std::string("talk_handler_count") ||
                                      c == std::string("talk_handle_connection_count")
                                  ? 1
                                  : 0)
            << c;
    EXPECT_EQ(counter("talk_session_count"), 1);
    EXPECT_EQ(counter("audio_session_count"), 1);
    EXPECT_EQ(counter("video_session_count"), 1);

    plugin::state root(plugin::get_root_state()->clone());
    vorqjson::element info;
    ASSERT_TRUE(root.state_get("versions.talk", info));
    for (const auto& kv : std::map<std::string, std::string>{{"name", "talk"}, {"version", "4.3.0"},
                                                             {"release", "2017-03-09"}, {"interface", "125"},
                                                             {"features_root", "velmora_v2"}}) {
        std::string v;
        EXPECT_TRUE(vorqjson::c_get_value(info, kv.first, v)) << kv.first;
        EXPECT_EQ(v, kv.second);
    }
    for (const char* key : {"auto_gain", "system_audio_mode", "echo_cancelation", "audio_captures",
                            "audio_playbacks", "video_captures", "video_codecs", "video_component"})
        EXPECT_GT(root.state_get_size(std::string("settings.schema.talk.") + key), 0u) << key;

    int rc = -1;
    const std::string symbols =
        velmora_test::run("nm -D --defined-only " + std::string(TALK_PLUGIN_LIBRARY) + " | grep -v ' [VWwAuvi] '", &rc);
    EXPECT_EQ(velmora_test::split_lines(symbols).size(), 1u) << symbols;
    EXPECT_NE(symbols.find(" T load_plugin_v4"), std::string::npos) << symbols;
}

// Tables 15 to 19 end the entry with 1 before anything registers: the talk
// executors need the scheduler pool of table 20 (each in a copy of its own).
TEST_F(TalkPluginLoad, TablesBeforeTheSchedulerPoolAreRefused) {
    for (int version = 15; version <= 19; ++version) {
        velmora_test::counting_host host;
        EXPECT_EQ(velmora_test::run_entry_on_table(TALK_PLUGIN_LIBRARY,
                                                   dir / ("old" + std::to_string(version) + "/libvelmora_talk.so"),
                                                   g_framework->api(), version, host),
                  1)
            << version;
        EXPECT_EQ(host.calls, 0) << version;
    }
}

// A places the call, B rings and accepts, A ends it: both call states run
// their course, the sockets exchange the audio protocol, and A's chat gets
// the line. B's microphone opens only once B accepted.
TEST_F(TalkPluginLoad, ACallBetweenTwoSessions) {
    velmora_test::event_recorder& rec = m_rec;
    make_pair(rec);

    linked_audio link(*this, rec);
    auto status = [](side& s) {
        std::string v;
        s.program.get()->state().state_get("talk.internal_status", v);
        return v;
    };
    auto handler = [](side& s, const std::map<std::string, std::string>& m) {
        vorqjson::element e;
        e.set(m);
        s.program.get()->state().state_callback_invoke("talk.handler", e);
    };
    const std::string a = path(m_a), b = path(m_b);
    // A state as the talk thread publishes it, from the lines logged since
    // the last step.
    auto reached = [this](const std::string& who, const char* state) {
        return log->wait_for(who + " internal_status \"" + state + "\"");
    };

    log->take();
    handler(m_a, {{"action", "request_call"}, {"audio", "1"}});
    ASSERT_TRUE(reached(a, "requestCall"));
    ASSERT_TRUE(reached(b, "incomingCall"));
    EXPECT_EQ(status(m_a), "requestCall");
    EXPECT_EQ(status(m_b), "incomingCall");
    EXPECT_TRUE(rec.happened("a", "encoder_start"));
    // Ringing is not consent: B's microphone stays shut.
    EXPECT_FALSE(rec.happened("b", "player_start"));
    EXPECT_FALSE(log->has("capture started"));

    log->take();
    handler(m_b, {{"action", "accept_call"}, {"type", "audio"}});
    ASSERT_TRUE(reached(b, "callEstablished"));
    ASSERT_TRUE(reached(a, "callEstablished"));
    ASSERT_TRUE(rec.wait("b", "player_start"));
    ASSERT_TRUE(rec.wait("b", "encoder_start"));
    EXPECT_EQ(status(m_a), "callEstablished");
    EXPECT_EQ(status(m_b), "callEstablished");

    log->take();
    handler(m_a, {{"action", "end_call"}});
    ASSERT_TRUE(rec.wait("a chat", "[output=html]Call ended|true"));
    ASSERT_TRUE(reached(a, ""));
    ASSERT_TRUE(reached(b, ""));
    ASSERT_TRUE(rec.wait("a", "player_stop"));
    ASSERT_TRUE(rec.wait("a", "encoder_stop"));
    EXPECT_EQ(status(m_a), "");
    EXPECT_EQ(status(m_b), "");
    // Peers of this version never answer a stop with stops of their own,
    // and the line is the ending side's.
    EXPECT_FALSE(rec.happened("b", "player_stop"));
    EXPECT_FALSE(rec.happened("b chat", "[output=html]Call ended|true"));

}

// Nobody answers: at the 40 s ring time-out (run 400 times as fast) the
// desk's call ends with its chat line and both sides are back to "".
TEST_F(TalkPluginLoad, AnUnansweredCallEndsAtTheRingTimeout) {
    velmora_test::event_recorder& rec = m_rec;
    make_pair(rec);
    linked_audio link(*this, rec);
    const std::string a = path(m_a), b = path(m_b);

    log->take();
    velmora_test::scoped_time_scale fast(400);
    const int64_t start = tovu::relative_time();
    vorqjson::element e;
    e.set(std::map<std::string, std::string>{{"action", "request_call"}, {"audio", "1"}});
    m_a.program.get()->state().state_callback_invoke("talk.handler", e);
    ASSERT_TRUE(log->wait_for(b + " internal_status \"incomingCall\""));
    ASSERT_TRUE(rec.wait("a chat", "[output=html]Call ended - no answer|true"));
    EXPECT_GE(tovu::relative_time() - start, 40000);
    ASSERT_TRUE(log->wait_for(a + " internal_status \"\""));
    ASSERT_TRUE(log->wait_for(b + " internal_status \"\""));
    EXPECT_TRUE(log->has("call timeout"));
    // Only the desk reports the unanswered call.
    EXPECT_FALSE(rec.happened("b chat", "[output=html]Call ended - no answer|true"));
    EXPECT_TRUE(rec.wait("a", "player_stop"));
}

// A peer's "player_start" outside a call placed or accepted here opens
// neither the camera ("send_frames") nor the microphone.
TEST_F(TalkPluginLoad, APeerAloneOpensNoCameraOrMicrophone) {
    velmora_test::event_recorder& rec = m_rec;
    make_pair(rec);
    linked_audio link(*this, rec);
    const std::string b = path(m_b);
    log->take();
    netbuf start;
    tovu_packet<std::string>::push(start, std::string("player_start"));
    link.kb.get()->received(xapi_in<netbuf>(start));
    ASSERT_TRUE(log->wait_for(b + " internal_status \"incomingCall\""));
    EXPECT_TRUE(log->wait_for("camera not started: no call placed or accepted here"));
    EXPECT_FALSE(log->has("capture started"));
    EXPECT_FALSE(rec.happened("b", "player_start"));
}

// "connection.status" drives the call state: lost in a call, back to none
// when the link is up again.
TEST_F(TalkPluginLoad, TheConnectionStatusReachesTheCallState) {
    make(m_a, "a", true);
    const std::string a = path(m_a);
    const plugin::state& root = m_a.program.get()->state();
    log->take();
    vorqjson::element e;
    e.set(std::map<std::string, std::string>{{"action", "request_call"}});
    root.state_callback_invoke("talk.handler", e);
    ASSERT_TRUE(log->wait_for(a + " internal_status \"requestCall\""));
    root.state_set("connection.status", "down");
    ASSERT_TRUE(log->wait_for(a + " internal_status \"connectionLost\""));
    log->take();
    root.state_set("connection.status", "up");
    ASSERT_TRUE(log->wait_for(a + " internal_status \"\""));
    EXPECT_TRUE(log->has("talk options {\"action\":\"connection_up\"}"));
}

}  // namespace

namespace {

// Each session's mute is its own: A muted hands nothing on while B, from
// the same microphone, goes on; a stop from B's peer unmutes B alone.
TEST_F(TalkPluginLoad, MuteIsEachSessionsOwn) {
    velmora_test::event_recorder& rec = m_rec;
    make_pair(rec);
    tovu_abi::refc_obj<rec_data_recorder> ra(new rec_data_recorder("a", rec)), rb(new rec_data_recorder("b", rec));
    m_a.program.get()->callback_manage(xapi_in<std::string>(std::string("rec.data")), ra.get(), true);
    m_b.program.get()->callback_manage(xapi_in<std::string>(std::string("rec.data")), rb.get(), true);
    linked_audio link(*this, rec);
    auto handler = [](side& s, const std::map<std::string, std::string>& m) {
        vorqjson::element e;
        e.set(m);
        s.program.get()->state().state_callback_invoke("talk.handler", e);
    };
    auto count = [&rec](const char* what) { return rec.times(what, "speex local").size(); };
    // Waits until B handed on n more packets of its own.
    auto b_packets = [&](size_t n) {
        const size_t target = count("b rec.data") + n;
        return rec.wait_for([&](const std::vector<velmora_test::event_recorder::entry>& all) {
            size_t n = 0;
            for (const auto& e : all)
                n += e.what == "b rec.data" && e.value == "speex local";
            return n >= target;
        });
    };
    const std::string a = path(m_a), b = path(m_b);

    handler(m_a, {{"action", "request_call"}, {"audio", "1"}});
    ASSERT_TRUE(log->wait_for(b + " internal_status \"incomingCall\""));
    handler(m_b, {{"action", "accept_call"}, {"type", "audio"}});
    ASSERT_TRUE(log->wait_for(a + " internal_status \"callEstablished\""));
    ASSERT_TRUE(rec.wait("a rec.data", "speex local"));
    ASSERT_TRUE(rec.wait("b rec.data", "speex local"));
    // The peers hear each other: both send, both keep the peer's packets.
    ASSERT_TRUE(rec.wait("a", "audio"));
    ASSERT_TRUE(rec.wait("b rec.data", "speex remote"));
    // One encoder for both calls: B keeps the very bytes A kept.
    std::string first;
    ASSERT_TRUE(rec.wait_for([&first](const std::vector<velmora_test::event_recorder::entry>& all) {
        for (const auto& e : all)
            if (e.what == "a local bytes") {
                first = e.value;
                return true;
            }
        return false;
    }));
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(rec.wait("b local bytes", first));

    handler(m_a, {{"action", "request"}, {"sound", "0"}});
    ASSERT_TRUE(velmora_test::wait_state(m_a.program.get()->state(), "talk.audio.muted", "1"));
    ASSERT_TRUE(b_packets(5));
    const size_t muted_at = count("a rec.data");
    ASSERT_TRUE(b_packets(10));
    EXPECT_EQ(count("a rec.data"), muted_at);

    log->take();
    // B's answers to this stop stay off A: A never sent it, and A's own
    // handling of B's stop (which unmutes A, as a call's end does) would
    // race the check below.
    link.tb.get()->peer = nullptr;
    netbuf stop;
    tovu_packet<std::string>::push(stop, std::string("player_stop"));
    link.kb.get()->received(xapi_in<netbuf>(stop));
    ASSERT_TRUE(log->wait_for("talk options {\"action\":\"player_start\",\"received\":\"1\",\"value\":\"0\"}"));
    // The stop writes B's mute after it hands the event on.
    EXPECT_TRUE(velmora_test::wait_state(m_b.program.get()->state(), "talk.audio.muted", "0"));
    std::string muted_a;
    m_a.program.get()->state().state_get("talk.audio.muted", muted_a);
    EXPECT_EQ(muted_a, "1");
    m_a.program.get()->callback_manage(xapi_in<std::string>(std::string("rec.data")), ra.get(), false);
    m_b.program.get()->callback_manage(xapi_in<std::string>(std::string("rec.data")), rb.get(), false);
}

// The settings page's tests on the root "talk" node: the microphone opens
// for the capture test without any call and closes with its stop; an
// action without "value" is refused.
TEST_F(TalkPluginLoad, TheCaptureTestOpensTheMicrophoneWithoutACall) {
    make_pair(m_rec);
    // The first audio socket sets the tests up.
    linked_audio link(*this, m_rec);
    plugin::state root(plugin::get_root_state()->clone());
    auto action = [&root](const std::map<std::string, std::string>& m) {
        vorqjson::element e;
        e.set(m);
        root.state_callback_invoke("talk.audio_handler", e);
    };
    log->take();
    action({{"action", "test_recording"}});
    EXPECT_TRUE(log->wait_for("need to provide value parameter for test_recording"));
    action({{"action", "test_capture_device"}, {"value", "1"}});
    ASSERT_TRUE(log->wait_for("opened capture: Virtual Microphone"));
    action({{"action", "test_capture_device"}, {"value", "0"}});
    EXPECT_TRUE(log->wait_for("closed capture"));
}

// The playback test plays the call sound once: for a second, then the
// ringtone stops by itself (on the test time scale).
TEST_F(TalkPluginLoad, ThePlaybackTestPlaysTheCallSoundOnce) {
    make_pair(m_rec);
    linked_audio link(*this, m_rec);
    plugin::state root(plugin::get_root_state()->clone());
    log->take();
    velmora_test::scoped_time_scale fast(100);
    const int64_t start = tovu::relative_time();
    vorqjson::element e;
    e.set(std::map<std::string, std::string>{{"action", "test_playback_device"}, {"value", "1"}});
    root.state_callback_invoke("talk.audio_handler", e);
    ASSERT_TRUE(log->wait_for("trying to play ringtone"));
    ASSERT_TRUE(log->wait_for("ringtone stopped"));
    EXPECT_GE(tovu::relative_time() - start, 1000);
    EXPECT_EQ(log->count("trying to play ringtone"), 1u);
}

}  // namespace
