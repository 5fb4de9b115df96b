// The "audio" plug-in of a talk session: its registration, the session the
// host makes, and the socket with its peer messages and user actions.
#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/talk/plugin/talk_audio.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"

namespace talk {

int32_t g_audio_common_count = 0;
int32_t g_audio_socket_count = 0;
int32_t g_audio_session_count = 0;

bool read_audio_message(const netbuf& packet, audio_message& out) {
    try {
        netbuf nb = packet;
        tovu_packet<std::string>::pop(nb, out.command);
        if (out.command == "init") {
            int value = 0;
            tovu_packet<int>::pop(nb, value);
            out.playback_devices = value;
        }
        out.rest = nb;
        return true;
    } catch (const tovu::exception&) {
        return false;
    }
}

namespace {

tovu::errlog g_log("talk plugin audio");

vorqjson::element object_of(const std::map<std::string, std::string>& m) {
    vorqjson::element e;
    e.set(m);
    return e;
}

class audio_socket : public plugin_abi::counted<sink> {
public:
    audio_socket(plugin_abi::socket_trans* transport, uint32_t peer_version, plugin_abi::session_program_ifc* program);
    int32_t version() override { return 1; }
    void closed() override;
    void opened() override;
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf> data) override {
        tovu_abi::refc_obj<audio_socket> self(this);
        netbuf copy;
        data.copy_to(copy);
        on_talk_thread([self, copy]() { self.get()->on_packet(copy); });
        return 0;
    }
    int32_t forwarded(xapi_in<netbuf>) override { return 0; }
    vorqjson::element call_handler(xapi_in<std::string> name, xapi_in<vorqjson::element> args) override {
        tovu_abi::refc_obj<audio_socket> self(this);
        const std::string n = name.str();
        vorqjson::element a;
        if (!args.is_null())
            args.make(a);
        on_talk_thread([self, n, a]() { self.get()->handle_action(n, a); });
        return vorqjson::element();
    }

    void on_packet(const netbuf& packet);
    void handle_action(const std::string& name, const vorqjson::element& args);
    void ring_timeout();

private:
    // Peer messages and actions run there in order, and only once the audio
    // devices are known: a call taken before would find none and be lost.
    static void on_talk_thread(std::function<void()> f);
    void send_init();
    bool old_peer() const { return m_peer_version < 10; }
    void send(const std::string& command, const netbuf* prefix = nullptr);
    void event(const char* callback, const std::map<std::string, std::string>& m);
    void start_playback(bool notify);
    void start_capture(bool notify);
    void stop_playback(bool notify);
    void stop_capture(bool notify);
    void cancel_ring_timeout();
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program();
    tovu::refc_obj<audio_engine> engine();
    static tovu::refc_obj<audio_system> system() { return audio_system::instance(); }

    plugin::state m_talk;
    uint32_t m_peer_version;
    // Flags below are touched on the talk thread only.
    bool m_capturing = false;
    bool m_playing = false;
    bool m_notify_encoder_on_accept = false;
    // A call this side placed or accepted: the microphone and the camera
    // open only for it.
    bool m_consented = false;
    bool m_resume = false;
    // Also cancelled by "closed" on the host's thread.
    std::atomic<int64_t> m_ring_task{-1};
    tovu::rec_mutex m_lock;
    // Its mute is this session's own: other sessions' peers cannot lift it.
    tovu::refc_obj<audio_engine> m_engine;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_transport;
    live_count m_live{&g_audio_socket_count};
};

audio_socket::audio_socket(plugin_abi::socket_trans* transport, uint32_t peer_version,
                           plugin_abi::session_program_ifc* program)
    : m_peer_version(peer_version), m_program(program), m_transport(transport) {
    try {
        m_talk.state_init(program->get_state(xapi_in<std::string>(std::string("talk"))));
        m_talk.state_set("audio.socket_created", "1", false);
        g_log.fmt_verbose("start");
        tovu::refc_obj<audio_engine> e(new audio_engine(transport, program));
        {
            tovu::rec_lock l(m_lock);
            m_engine = e;
        }
        e.get()->attach();
        audio_test::instance_or_create();
        g_log.fmt_verbose("done");
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("error: %1%", e.what());
    } catch (...) {
        g_log.fmt_verbose("error: N/A");
    }
}

tovu_abi::refc_obj<plugin_abi::session_program_ifc> audio_socket::program() {
    tovu::rec_lock l(m_lock);
    return m_program;
}

tovu::refc_obj<audio_engine> audio_socket::engine() {
    tovu::rec_lock l(m_lock);
    if (!m_engine)
        throw tovu::exception("get");
    return m_engine;
}

void audio_socket::send(const std::string& command, const netbuf* prefix) {
    tovu_abi::refc_obj<plugin_abi::socket_trans> t;
    {
        tovu::rec_lock l(m_lock);
        t = m_transport;
    }
    if (!t)
        throw tovu::exception("get");
    netbuf nb = prefix ? *prefix : netbuf();
    tovu_packet<std::string>::push(nb, command);
    t.get()->send(xapi_in<netbuf>(nb));
}

void audio_socket::on_talk_thread(std::function<void()> f) {
    tovu::refc_obj<audio_system> s;
    try {
        s = system();
    } catch (const tovu::exception&) {
        tovu::pcall_(get_executor(0), std::move(f));
        return;
    }
    s.get()->when_listed(get_executor(0), std::move(f));
}

// The peer learns how many speakers this side has.
void audio_socket::send_init() {
    try {
        netbuf count;
        tovu_packet<unsigned int>::push(count, system().get()->playback_device_count());
        send("init", &count);
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("error: %1%", e.what());
    }
}

void audio_socket::event(const char* callback, const std::map<std::string, std::string>& m) {
    m_talk.state_callback_invoke(callback, object_of(m), true);
}

void audio_socket::opened() {
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    tovu_abi::refc_obj<sink> self(this);
    manage(raw(p), "audio_handler", self, true);
    on_talk_thread([self] { static_cast<audio_socket*>(self.get())->send_init(); });
    m_talk.state_set("audio.socket_created", "1", false);
    if (!plugin_abi::g_init_ifc)
        return;
    plugin::state root(plugin_abi::g_init_ifc->root_state());
    std::map<std::string, std::string> video, audio, m;
    root.state_get("config.app_on.connect.video", video);
    root.state_get("config.app_on.connect.audio", audio);
    if (video.count("stream"))
        m["video"] = "1";
    if (audio.count("stream") || m["video"] == "1")
        m["audio"] = "1";
    if (m.count("audio")) {
        m["action"] = "request_call";
        m["auto_start"] = "1";
        event("handler", m);
    }
}

void audio_socket::closed() {
    cancel_ring_timeout();
    m_talk.state_set("audio.socket_created", "0", false);
    try {
        system().get()->stop_ringtone();
    } catch (const tovu::exception&) {
    }
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
    tovu::refc_obj<audio_engine> e;
    tovu_abi::refc_obj<plugin_abi::socket_trans> t;
    {
        tovu::rec_lock l(m_lock);
        std::swap(p, m_program);
        std::swap(t, m_transport);
        std::swap(e, m_engine);
    }
    try {
        if (e)
            e.get()->shutdown();
    } catch (const tovu::exception&) {
    }
    tovu_abi::refc_obj<sink> self(this);
    manage(raw(p), "audio_handler", self, false);
}

void audio_socket::start_playback(bool notify) {
    if (!m_playing) {
        m_playing = true;
        g_log.fmt_verbose("starting playback...");
        system().get()->set_playback_device(program());
        engine().get()->open_playback();
    }
    if (notify) {
        send("encoder_start");
        g_log.fmt_verbose("sending request for remote audio encoder start");
    }
}

void audio_socket::start_capture(bool notify) {
    if (!m_consented) {
        g_log.fmt_verbose("capture refused: no call placed or accepted here");
        return;
    }
    if (!m_capturing) {
        system().get()->set_capture_device(program());
        engine().get()->start_capture();
        m_capturing = true;
        g_log.fmt_verbose("capture started");
    }
    if (notify) {
        send("player_start");
        g_log.fmt_verbose("send request for audio player start");
    }
}

void audio_socket::stop_playback(bool notify) {
    if (m_playing) {
        g_log.fmt_verbose("stopping playback...");
        engine().get()->stop_playback();
        m_playing = false;
    }
    if (notify) {
        send("encoder_stop");
        g_log.fmt_verbose("sending request for remote audio encoder stop");
    }
}

void audio_socket::stop_capture(bool notify) {
    if (m_capturing) {
        engine().get()->stop_capture();
        m_capturing = false;
        g_log.fmt_verbose("capture stopped");
    }
    if (notify) {
        send("player_stop");
        g_log.fmt_verbose("send request for audio player stop");
    }
}

void audio_socket::cancel_ring_timeout() {
    const int64_t id = m_ring_task.exchange(-1);
    if (id > 0)
        tovu::cancel_task(id);
}

void audio_socket::on_packet(const netbuf& packet) {
    audio_message msg;
    if (!read_audio_message(packet, msg)) {
        g_log.fmt_verbose("bad audio message of %1% bytes dropped", packet.size());
        return;
    }
    try {
        const std::string& c = msg.command;
        if (c == "audio") {
            try {
                engine().get()->received(msg.rest);
            } catch (const tovu::exception&) {
                g_log.fmt_verbose("cannot decode audio packet");
                stop_playback(true);
            }
        } else if (c == "init") {
            g_log.fmt_verbose("remote side playback devices cnt: %1%", msg.playback_devices);
            m_talk.state_set("audio.devices.playback.remote", static_cast<long long>(msg.playback_devices), false);
        } else if (c == "player_start") {
            event("audio_event", {{"action", "player_start"}, {"value", "1"}, {"received", "1"}});
            // The camera starts only in a call this side placed or accepted.
            if (m_consented)
                event("video_handler", {{"action", "send_frames"}, {"value", "1"}, {"received", "1"}});
            else
                g_log.fmt_verbose("camera not started: no call placed or accepted here");
            m_notify_encoder_on_accept = false;
        } else if (c == "encoder_start") {
            event("audio_event", {{"action", "encoder_start"}, {"value", "1"}, {"received", "1"}});
            m_notify_encoder_on_accept = true;
        } else if (c == "player_stop" || c == "encoder_stop") {
            const bool player = c == "player_stop";
            if (player) {
                stop_playback(old_peer());
                stop_capture(old_peer());
            } else {
                stop_capture(old_peer());
                stop_playback(old_peer());
            }
            event("audio_event", {{"action", player ? "player_start" : "encoder_start"}, {"value", "0"}, {"received", "1"}});
            engine().get()->muted = false;
            m_talk.state_set("audio.muted", "0", false);
            m_talk.state_set("video.request", "0", false);
        }
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("%1%", e.what());
    }
}

void audio_socket::handle_action(const std::string& name, const vorqjson::element& args) {
    if (name != "audio_handler")
        return;
    std::map<std::string, std::string> m;
    vorqjson::simplify(&args, m);
    if (!m.count("action"))
        g_log.fmt_verbose("action is not defined");
    const std::string action = m["action"];
    auto has = [&m](const char* k) { return m.count(k) != 0; };
    try {
        if (action == "request_call") {
            m_consented = true;
            start_playback(true);
        } else if (action == "player_start") {
            if (m["value"] == "1" && has("currentState") && m["currentState"] == "callEstablished") {
                start_playback(false);
                start_capture(old_peer());
            } else if (m["value"] == "0") {
                stop_playback(true);
            }
        } else if (action == "end_call") {
            m_resume = false;
            stop_capture(true);
            stop_playback(true);
            m_consented = false;
            system().get()->stop_ringtone();
            cancel_ring_timeout();
        } else if (action == "accept_call") {
            m_consented = true;
            if (has("notify"))
                m_notify_encoder_on_accept = m["notify"] == "1";
            start_capture(true);
            start_playback(m_notify_encoder_on_accept);
            m_notify_encoder_on_accept = false;
        } else if (action == "toggle_ringtone") {
            if (!has("value") || !has("currentState")) {
                g_log.fmt_verbose("you need to provide value and current state argument when toggling ringtone");
                return;
            }
            if (m["value"] == "1") {
                const std::string& st = m["currentState"];
                if (st != "requestCall" && st != "incomingCall")
                    return;
                try {
                    system().get()->set_playback_device(program());
                } catch (const tovu::exception& e) {
                    g_log.fmt_verbose("%1%", e.what());
                }
                system().get()->play_ringtone(st == "requestCall", false);
                if (m_ring_task < 0) {
                    tovu_abi::refc_obj<audio_socket> self(this);
                    int64_t id = -1;
                    tovu::fut<int> due = tovu::ptimer(tovu::relative_time() + 40000, &id);
                    m_ring_task = id;
                    tovu::pcall_(get_executor(0), [self](int&) { self.get()->ring_timeout(); }, due);
                }
            } else {
                system().get()->stop_ringtone();
                cancel_ring_timeout();
            }
        } else if (action == "request") {
            if (has("sound")) {
                const bool muted = m["sound"] == "0";
                engine().get()->muted = muted;
                m_talk.state_set("audio.muted", muted ? "1" : "0", false);
            }
        } else if (action == "connection_down") {
            if (m_playing) {
                m_resume = true;
                stop_capture(true);
                stop_playback(true);
            }
        } else if (action == "connection_up") {
            if (m_resume) {
                m_resume = false;
                tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
                if ((p && p.get()->is_desk()) || old_peer())
                    event("video_handler", {{"action", "connection_up"}, {"audio", "1"}});
            }
        } else {
            tovu::refc_obj<audio_system> s = system();
            tovu::refc_obj<audio_test> test = audio_test::instance_or_create();
            tovu::pcall_(s.get()->executor1(), [test, m] { return handle_test(test, m); });
        }
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("%1%", e.what());
    }
}

void audio_socket::ring_timeout() {
    if (m_ring_task.exchange(-1) < 0)
        return;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    const bool desk = p && p.get()->is_desk();
    event("handler", {{"action", "timeout"}, {"localUserStarted", desk ? "1" : "0"}});
}

class audio_session : public plugin_abi::counted<plugin_abi::session_plugin_ifc> {
public:
    explicit audio_session(plugin_abi::session_program_ifc* program) : m_program(program) {
        plugin::state talk(program->get_state(xapi_in<std::string>(std::string("talk"))));
        program->enable_plugin("audio", false);
        vorqjson::element kind;
        *kind.make_string() = "audio";
        talk.state_callback_invoke("check_handler", kind, false);
    }
    int32_t version() override { return 2; }
    void stop() override {
        tovu::rec_lock l(m_mutex);
        m_program = tovu_abi::refc_obj<plugin_abi::session_program_ifc>();
    }
    uint32_t init() override { return 10; }
    bool accept(uint32_t v) override {
        m_peer_version = v;
        tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
        if (p) {
            plugin::state talk(p.get()->get_state(xapi_in<std::string>(std::string("talk"))));
            talk.state_set("audio.remote_version", static_cast<long long>(v), false);
        }
        return static_cast<int32_t>(v) > 0;
    }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans* socket) override {
        try {
            tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
            if (!p)
                throw tovu::exception("get");
            return new audio_socket(socket, m_peer_version, p.get());
        } catch (...) {
            tovu::errlog("audio").fmt_verbose("cannot create socket");
            return nullptr;
        }
    }
    void start() override {}

private:
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program() {
        tovu::rec_lock l(m_mutex);
        return m_program;
    }
    tovu::rec_mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    std::atomic<uint32_t> m_peer_version{0};
    live_count m_live{&g_audio_session_count};
};

plugin_abi::session_plugin_ifc* audio_factory(plugin_abi::session_program_ifc* program) {
    return new audio_session(program);
}

}  // namespace

void register_audio(plugin_abi::init_ifc* host) {
    tovu::refc_obj<audio_system> system(new audio_system);
    audio_system::set_instance(system);
    tovu::pcall_(system.get()->executor1(), [system] {
        try {
            system.get()->init();
        } catch (const tovu::exception& e) {
            g_log.fmt_verbose("%1%", e.what());
            system.get()->devices_listed();
        } catch (...) {
            system.get()->devices_listed();
            throw;
        }
    });
    host->register_counter("audio_common_count", &g_audio_common_count);
    host->register_counter("audio_socket_count", &g_audio_socket_count);
    host->register_counter("audio_session_count", &g_audio_session_count);
    host->register_plugin("audio", audio_factory, nullptr);
}

}  // namespace talk
