// The "video" plug-in of a talk session: its registration, the session the
// host makes, the socket with the video peer protocol, and the user
// interface's actions.
#include <mutex>

#include "plugins/talk/plugin/call_state.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "plugins/talk/plugin/talk_settings.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/talk/plugin/video.h"

namespace talk {

// Both counts change only through the __atomic builtins in the constructors and destructors, and
// register_video gives their addresses to the host. They have to stay plain integers with static
// lifetime.
int32_t g_video_session_count = 0;
int32_t g_video_socket_count = 0;

namespace {

tovu::errlog g_log("talk plugin - video");

// Held across the check for the XVideo system and its initialization, so two sockets set up at the
// same time cannot both initialize it.
std::mutex g_video_setup_mutex;
std::mutex g_test_mutex;
// One test object is shared by all sockets and guarded by g_test_mutex. It is empty until
// create_sink builds it or set_video_test supplies it, and a socket that closes leaves it in
// place.
tovu::refc_obj_ex<talk_plugin_video_test> g_video_test;

vorqjson::element object_of(const row_t& m) {
    vorqjson::element e;
    e.set(m);
    return e;
}

// A missing key gives false for whatever value is asked. With no "value" in the row, both has(m,
// "value", "1") and has(m, "value", "0") are false, so callers test the two cases separately.
bool has(const row_t& m, const char* key, const char* value) {
    auto it = m.find(key);
    return it != m.end() && it->second == value;
}

// Both interfaces share one intrusive count, and the private destructor leaves release() as the
// way to destroy the object. m_lock guards m_program, m_handler and m_transport, which closed()
// empties. Other methods copy a reference under the lock and use it after unlocking, so calls into
// the program, handler or transport do not run with m_lock held.
class video_socket final : public sink, public plugin_abi::callback_ifc {
public:
    video_socket(const program_ref& program, plugin_abi::socket_trans* trans, int32_t remote_version);

    int32_t add_ref() override { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t release() override {
        // The result is kept in a local because no member may be read after the delete. The
        // acquire-release order lets the deleting thread see what other threads wrote before they
        // dropped their references.
        const int32_t left = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    // Lowers the count without deleting at zero, unlike release(), so a creator can give up its
    // own hold and still return a live object.
    void unhold() { m_count.fetch_sub(1, std::memory_order_acq_rel); }
    int32_t version() override { return 1; }
    void closed() override;
    void opened() override;
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf> data) override;
    int32_t forwarded(xapi_in<netbuf>) override { return 0; }
    vorqjson::element call_handler(xapi_in<std::string> name, xapi_in<vorqjson::element> args) override;
    int32_t invoke(xapi_in<std::string> name, xapi_in<netbuf>) override;

    // The rest of the set-up, which may fail.
    void create_handler();

private:
    ~video_socket() { __atomic_sub_fetch(&g_video_socket_count, 1, __ATOMIC_SEQ_CST); }

    program_ref program() {
        tovu::rec_lock l(m_lock);
        return m_program;
    }
    // Throws when there is no handler, which is the case before create_handler() succeeds and
    // again after closed(). received() and invoke() catch this, while call_handler() lets it reach
    // its caller.
    tovu::refc_obj_ex<video_handler> handler() {
        tovu::rec_lock l(m_lock);
        if (!m_handler)
            throw tovu::exception("get");
        return m_handler;
    }
    void send_command(const char* command, const char* field = nullptr);
    void read(netbuf& nb);
    vorqjson::element action(const std::string& name, const row_t& m, const vorqjson::element& args);
    void ask_for_video();
    void set_auto_start(bool on);

    std::atomic<int32_t> m_count{0};
    tovu::rec_mutex m_lock;
    program_ref m_program;
    tovu::refc_obj_ex<video_handler> m_handler;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_transport;
    plugin::state m_state;
    int32_t m_remote_version;
    // Set by connection_down when capture was running, consumed by the next connection_up, and
    // cleared by end_call.
    std::atomic<bool> m_restart_after_reconnection{false};
    std::atomic<bool> m_auto_start{false};
};

// The count goes up here and down in the destructor, so it stays balanced even when
// create_handler() fails and the socket is released at once.
video_socket::video_socket(const program_ref& program, plugin_abi::socket_trans* trans, int32_t remote_version)
    : m_program(program), m_transport(trans), m_remote_version(remote_version) {
    __atomic_add_fetch(&g_video_socket_count, 1, __ATOMIC_SEQ_CST);
}

// The caller must already hold a reference. This method hands out the socket as a callback, and a
// reference taken and dropped on a count of 0 would go to 1, back to 0, and delete the object in
// the middle of its set-up.
void video_socket::create_handler() {
    program_ref p = program();
    if (!p)
        throw tovu::exception("get");
    m_state.state_init(p.get()->get_state(xapi_in<std::string>(std::string("talk"))));
    m_state.state_set("video.socket_created", "1", false);
    {
        std::lock_guard<std::mutex> l(g_video_setup_mutex);
        if (!XVideo::System::instance()) {
            // The executor is set before initialize() runs, and both steps are skipped once an
            // instance exists.
            XVideo::System::setExecutor(get_executor(0));
            XVideo::System::initialize();
        }
    }
    // The handler is built outside m_lock and published only when complete, so handler() on
    // another thread either throws or returns a finished object.
    tovu::refc_obj_ex<video_handler> h(new video_handler(p, raw(m_transport), m_remote_version));
    {
        tovu::rec_lock l(m_lock);
        m_handler = h;
    }
    h.get()->post(&video_handler::watch_devices);
    // Subscribes to "rec.init", which arrives in invoke(). closed() removes the subscription with
    // the same name and a false flag.
    p.get()->callback_manage(xapi_in<std::string>(std::string("rec.init")), this, true);
}

// The optional field is pushed before the command name, as opened() does with its formats. For
// example, ("encoder_restart", "1") pushes "1" first and "encoder_restart" second.
void video_socket::send_command(const char* command, const char* field) {
    tovu_abi::refc_obj<plugin_abi::socket_trans> t;
    {
        tovu::rec_lock l(m_lock);
        t = m_transport;
    }
    netbuf nb;
    if (field)
        tovu_packet<std::string>::push(nb, field);
    tovu_packet<std::string>::push(nb, command);
    t.get()->send(xapi_in<netbuf>(nb));
}

void video_socket::opened() {
    program_ref p = program();
    tovu_abi::refc_obj<sink> self(this);
    // Registers under the one name that call_handler() accepts; closed() withdraws it under the
    // same name.
    manage(raw(p), "video_handler", self, true);
    // A tovu exception while offering the formats is only logged, so the socket still counts as
    // created below. Other exception types pass through to the caller.
    try {
        tovu_abi::refc_obj<plugin_abi::socket_trans> t;
        {
            tovu::rec_lock l(m_lock);
            t = m_transport;
        }
        netbuf nb;
        push_formats(nb, codec_table());
        tovu_packet<std::string>::push(nb, "my_formats");
        t.get()->send(xapi_in<netbuf>(nb));
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("%1%", e.what());
    }
    m_state.state_set("video.socket_created", "1", false);
}

void video_socket::closed() {
    m_state.state_set("video.socket_created", "0", false);
    program_ref p;
    tovu::refc_obj_ex<video_handler> h;
    tovu_abi::refc_obj<plugin_abi::socket_trans> t;
    {
        // The members are swapped into locals under the lock and used after it. From here on
        // handler() throws, and a concurrent second close finds all three empty.
        tovu::rec_lock l(m_lock);
        std::swap(p, m_program);
        std::swap(h, m_handler);
        std::swap(t, m_transport);
    }
    // A second close finds nothing left to undo.
    if (!p && !h && !t)
        return;
    try {
        if (h)
            h.get()->post(&video_handler::stop);
    } catch (...) {
        // Closing goes on: this socket lets go of the handler either way.
    }
    if (p)
        p.get()->callback_manage(xapi_in<std::string>(std::string("rec.init")), this, false);
    // Keeps the socket alive until the method ends, even if removing the registration drops the
    // last other reference.
    tovu_abi::refc_obj<sink> self(this);
    manage(raw(p), "video_handler", self, false);
}

// Nothing thrown while a packet is handled leaves this method. A bad packet, or one that arrives
// after closed(), is logged and dropped, and the result is 0 in either case.
int32_t video_socket::received(xapi_in<netbuf> data) {
    try {
        netbuf nb;
        data.copy_to(nb);
        read(nb);
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("%1%", e.what());
    } catch (const std::exception& e) {
        g_log.fmt_verbose("%1%", e.what());
    } catch (...) {
        g_log.fmt_verbose("exception occurred when received video data");
    }
    return 0;
}

// Frames and codec messages are posted to the handler. Requests to start or stop playing or
// encoding are raised as "video_event" instead, marked with received "1" to show that they came
// from the peer.
void video_socket::read(netbuf& nb) {
    video_message m;
    read_video_message(nb, m);
    const std::string& command = m.command;
    if (command == "video") {
        handler().get()->post_decode(XVideo::makeFrame(XVideo::VideoFormat(), m.frame), remote);
    } else if (command == "my_formats") {
        handler().get()->post_packet(&video_handler::answer_formats, m.rest);
    } else if (command == "your_formats") {
        handler().get()->post_packet(&video_handler::take_peer_formats, m.rest);
    } else if (command == "set_playback_codec") {
        handler().get()->post_packet(&video_handler::set_playback_codec, m.rest);
    } else if (command == "set_recording_codec") {
        handler().get()->post_packet(&video_handler::set_recording_codec, m.rest);
    } else if (command == "encoder_start") {
        handler().get()->post_packet(&video_handler::start_encoder, m.rest);
    } else if (command == "player_start" || command == "player_stop") {
        // Both commands are raised as the action "player_start" and differ only in the value. A
        // "player_stop" thus becomes player_start with "0", the form in which action() stops the
        // player.
        const char* value = command == "player_start" ? "1" : "0";
        m_state.state_set("video.request", value, false);
        m_state.state_callback_invoke("video_event",
                                      object_of({{"action", "player_start"}, {"value", value}, {"received", "1"}}), true);
    } else if (command == "encoder_restart" || command == "encoder_stop") {
        const bool restart = command == "encoder_restart";
        row_t e{{"action", command}, {"value", restart ? "1" : "0"}, {"received", "1"}};
        // The key is added only when the message carried the field, so a listener can tell an
        // absent setting from an empty one.
        if (m.has_auto_start)
            e["auto_start"] = m.auto_start;
        m_state.state_callback_invoke("video_event", object_of(e), true);
    } else {
        g_log.fmt_verbose("received unknown fun: %1%", command);
    }
}

// Reacts to "rec.init" by having the handler send its recording options again; other names are
// ignored. It returns 0 even on failure.
int32_t video_socket::invoke(xapi_in<std::string> name, xapi_in<netbuf>) {
    try {
        if (name.str() == "rec.init")
            handler().get()->post(&video_handler::resend_recording_options);
    } catch (...) {
        // A recording that starts while the socket closes finds no handler.
    }
    return 0;
}

// --- the user interface's actions ---

void video_socket::set_auto_start(bool on) {
    // The flag is stored before the handler is looked up, so it keeps the new value even when
    // handler() throws.
    m_auto_start = on;
    handler().get()->set_auto_start(on);
}

void video_socket::ask_for_video() {
    vorqjson::element q;
    *q.get("message").make_string() = "Remote side has requested your video stream. Do you want to start video streaming?";
    *q.get("buttons").make_string() = "no|yes";
    *q.get("onButton").make_string() = "yes";
    *q.get("handlerName").make_string() = "talk.handler";
    // These fields form the "request" action with camera "1", which action() answers by starting
    // to send video and letting frames out.
    q.get("params").set(row_t{{"action", "request"}, {"camera", "1"}});
    m_state.state_callback_invoke("message", q, true);
}

// Null arguments are treated as a fresh element. A wrong handler name or a missing action is
// logged and the arguments are returned unchanged, while exceptions from action() go on to the
// caller.
vorqjson::element video_socket::call_handler(xapi_in<std::string> name, xapi_in<vorqjson::element> args) {
    vorqjson::element a;
    if (!args.is_null())
        args.make(a);
    const std::string n = name.str();
    g_log.fmt_verbose("received action: %1%", n);
    const row_t m = event_fields(a);
    if (n != "video_handler") {
        g_log.fmt_verbose("wrong handler for action type: %1%", n);
        return a;
    }
    if (!m.count("action")) {
        g_log.fmt_verbose("no action specified in arguments");
        return a;
    }
    return action(m.at("action"), m, a);
}

// Runs one action and returns the arguments, except for encoder_restart during an incoming call.
// An action that matches no branch does nothing and is not logged. Most branches need the handler
// and throw once the socket is closed.
vorqjson::element video_socket::action(const std::string& act, const row_t& m, const vorqjson::element& args) {
    // A missing key reads as an empty string, so a comparison with "1" treats it as not set.
    // Branches that must tell the two apart check m.count() first.
    auto value = [&m](const char* key) {
        auto it = m.find(key);
        return it == m.end() ? std::string() : it->second;
    };
    if (act == "player_start") {
        if (has(m, "value", "1")) {
            handler().get()->post_side(&video_handler::start_player, remote);
            handler().get()->set_send_frames(true);
        } else if (has(m, "value", "0")) {
            handler().get()->post_side(&video_handler::stop_player, remote);
            // Frames stop here only for remote versions up to 9, and only when the event says
            // "received" is "0". With version 9 and received "0" sending stops; with version 10,
            // or with the received "1" that read() sets, it goes on.
            if (m_remote_version <= 9 && has(m, "received", "0"))
                handler().get()->set_send_frames(false);
        }
    } else if (act == "encoder_stop") {
        handler().get()->post(&video_handler::stop_capture);
    } else if (act == "encoder_restart") {
        std::string status, camera;
        m_state.state_get("internal_status", status);
        m_state.state_get("video.camera.active", camera);
        if (m.count("auto_start"))
            set_auto_start(true);
        // The user is asked only in an established call with the camera off and auto start unset.
        // If the camera is already "1" in that state, the branches below do not match either and
        // the state is just logged.
        if (status == "callEstablished" && camera != "1" && !m_auto_start) {
            ask_for_video();
        } else if (status == "incomingCall") {
            // An incoming call gets an empty element instead of the arguments, and no capture is
            // started.
            return vorqjson::element();
        } else if (status == "requestCall") {
            handler().get()->post(&video_handler::restart_encoder);
        } else {
            g_log.fmt_verbose("talk state: %1%", status);
        }
    } else if (act == "request_call") {
        handler().get()->post_start_sending(program());
        // With auto_start "1" the flag is set and the peer gets the field "1" with the command; a
        // different value sends "0". Without the key the flag is left alone and the command goes
        // out with no field.
        if (m.count("auto_start")) {
            set_auto_start(value("auto_start") == "1");
            send_command("encoder_restart", m_auto_start ? "1" : "0");
        } else {
            send_command("encoder_restart");
        }
    } else if (act == "end_call") {
        // Cleared first, so a later connection_up does not bring back video for a call that has
        // ended.
        m_restart_after_reconnection = false;
        // One reference serves the steps below, so they reach the same handler even if closed()
        // empties the member in between.
        tovu::refc_obj_ex<video_handler> h = handler();
        h.get()->set_send_consent(false);
        h.get()->post(&video_handler::stop_capture);
        h.get()->post_side(&video_handler::stop_player, remote);
        h.get()->set_send_frames(false);
        send_command("encoder_stop");
        set_auto_start(false);
    } else if (act == "request") {
        if (has(m, "camera", "0")) {
            // Consent is withdrawn before the stop is posted. A camera value other than "0" or "1"
            // changes nothing.
            handler().get()->set_send_consent(false);
            handler().get()->post(&video_handler::stop_capture);
        } else if (has(m, "camera", "1")) {
            handler().get()->post_start_sending(program());
            handler().get()->set_send_frames(true);
        }
    } else if (act == "accept_call") {
        handler().get()->post_start_sending(program());
        send_command("encoder_restart");
        handler().get()->set_send_frames(true);
        set_auto_start(false);
    } else if (act == "send_frames") {
        if (!m.count("value"))
            g_log.fmt_verbose("value for action %1% is not provided", act);
        else
            handler().get()->set_send_frames(value("value") == "1");
    } else if (act == "encoder_start") {
        // A value of "1" does not start the camera by itself: it leads to the question, and only
        // in an established call whose camera is off. A different value withdraws consent, stops
        // capture and stops frames.
        if (!m.count("value")) {
            g_log.fmt_verbose("value must be provided");
        } else if (value("value") != "1") {
            handler().get()->set_send_consent(false);
            handler().get()->post(&video_handler::stop_capture);
            handler().get()->set_send_frames(false);
        } else {
            std::string status, camera;
            m_state.state_get("internal_status", status);
            m_state.state_get("video.camera.active", camera);
            if (status == "callEstablished" && camera != "1")
                ask_for_video();
        }
    } else if (act == "test_camera_restart") {
        // Test actions go to the shared test object, so they do not depend on this socket's
        // handler.
        video_test().get()->post_restart(program());
    } else if (act == "test_camera_stop") {
        video_test().get()->post_stop(program());
    } else if (act == "change_quality") {
        if (!m.count("id") || !m.count("side"))
            g_log.fmt_verbose("id of a codec or side is not provided (id: %1%, side: %2%)", m.count("id") ? 1 : 0,
                              m.count("side") ? 1 : 0);
        else
            handler().get()->post_change_codec(value("id"), value("side") == "0" ? remote : local);
    } else if (act == "connection_down") {
        tovu::refc_obj_ex<video_handler> h = handler();
        // Without a running capture nothing is stopped and the restart flag keeps its value, so a
        // call without video does not gain it on reconnection.
        if (h.get()->is_capturing()) {
            m_restart_after_reconnection = true;
            h.get()->set_send_consent(false);
            h.get()->post(&video_handler::stop_capture);
            h.get()->post_side(&video_handler::stop_player, remote);
            h.get()->set_send_frames(false);
            send_command("encoder_stop");
        }
    } else if (act == "connection_up") {
        // The incoming row is passed on with only its action replaced, so its other fields
        // survive. The exchange reads and clears the flag in one step: after one interrupted
        // capture the first connection_up carries video "1" and the next does not.
        row_t r = m;
        r["action"] = "request_call";
        if (m_restart_after_reconnection.exchange(false))
            r["video"] = "1";
        m_state.state_callback_invoke("handler", object_of(r), true);
    } else if (act == "switch_video") {
        if (!m.count("value")) {
            g_log.fmt_verbose("value parameter is not provided for action %1%", act);
        } else if (!m.count("dev_id")) {
            g_log.fmt_verbose("dev_id parameter is not provided for action %1%", act);
        } else if (value("value") == "1") {
            // The preference is stored even when the camera is idle. It has to be set before the
            // restart below, which happens only if capture is running.
            settings::instance().get()->set_preferred_video_capture_device(value("dev_id"), program());
            tovu::refc_obj_ex<video_handler> h = handler();
            if (h.get()->is_capturing()) {
                h.get()->post(&video_handler::stop_capture);
                h.get()->post_start_sending(program());
            }
        }
    }
    return args;
}

// Holds the program for the sockets it creates and passes them the version given to accept().
// m_mutex guards m_program, which stop() empties.
class video_session final : public plugin_abi::session_plugin_ifc {
public:
    explicit video_session(plugin_abi::session_program_ifc* program) : m_program(program) {
        __atomic_add_fetch(&g_video_session_count, 1, __ATOMIC_SEQ_CST);
    }
    int32_t add_ref() override { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t release() override {
        const int32_t left = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    void unhold() { m_count.fetch_sub(1, std::memory_order_acq_rel); }
    int32_t version() override { return 2; }
    void stop() override {
        // Declared before the lock, so it is destroyed after the unlock, and a last reference to
        // the program is dropped outside m_mutex.
        program_ref p;
        tovu::rec_lock l(m_mutex);
        std::swap(p, m_program);
    }
    uint32_t init() override { return 10; }
    // The version is recorded before it is judged, so a refused one is also stored. Zero is
    // refused, and so is a value above the signed range: 4294967295 becomes -1. After stop() the
    // state is no longer updated, but the answer is the same.
    bool accept(uint32_t v) override {
        const int32_t version = static_cast<int32_t>(v);
        m_remote_version = version;
        program_ref p = program();
        if (p) {
            plugin::state talk(p.get()->get_state(xapi_in<std::string>(std::string("talk"))));
            talk.state_set("video.remote_version", static_cast<long long>(version), false);
        }
        return version > 0;
    }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans* trans) override;
    void start() override {}

    void setup() {
        program_ref p = program();
        p.get()->enable_plugin("video", false);
        plugin::state talk(p.get()->get_state(xapi_in<std::string>(std::string("talk"))));
        vorqjson::element kind;
        *kind.make_string() = "video";
        talk.state_callback_invoke("check_handler", kind, false);
    }

private:
    ~video_session() { __atomic_sub_fetch(&g_video_session_count, 1, __ATOMIC_SEQ_CST); }
    program_ref program() {
        tovu::rec_lock l(m_mutex);
        return m_program;
    }

    std::atomic<int32_t> m_count{0};
    tovu::rec_mutex m_mutex;
    program_ref m_program;
    // Stays 0 until accept() runs; create_sink() passes the current value to each new socket,
    // which keeps it unchanged.
    std::atomic<int32_t> m_remote_version{0};
};

plugin_abi::socket_sink* video_session::create_sink(plugin_abi::socket_trans* trans) {
    video_socket* s = new video_socket(program(), trans, m_remote_version);
    // Holds the socket through the set-up. On failure release() takes the count from 1 to 0 and
    // deletes it, and the host gets a null pointer instead of an exception.
    s->add_ref();
    try {
        s->create_handler();
    } catch (...) {
        s->release();
        tovu::errlog("video").fmt_verbose("cannot create socket");
        return nullptr;
    }
    // The test object is built only if none exists. A failure here is logged and the socket is
    // still returned, since calls do not depend on it.
    try {
        std::lock_guard<std::mutex> l(g_test_mutex);
        if (!g_video_test)
            g_video_test = tovu::refc_obj_ex<talk_plugin_video_test>(new talk_plugin_video_test());
    } catch (...) {
        g_log.fmt_verbose("cannot create video test");
    }
    // Handed over with the count it had before the set-up held it.
    s->unhold();
    return s;
}

}  // namespace

// Works like create_sink(), with a hold during the set-up that is given up without deleting, but a
// failed set-up is rethrown here instead of turned into a null pointer.
plugin_abi::session_plugin_ifc* create_video_session(plugin_abi::session_program_ifc* program) {
    video_session* s = new video_session(program);
    s->add_ref();
    try {
        s->setup();
    } catch (...) {
        s->release();
        throw;
    }
    // Handed over with a count of 0, as the host expects.
    s->unhold();
    return s;
}

// The reference is copied under the lock, so the caller's object stays alive even if
// set_video_test() replaces it right afterwards.
tovu::refc_obj_ex<talk_plugin_video_test> video_test() {
    std::lock_guard<std::mutex> l(g_test_mutex);
    return g_video_test;
}

// Passing an empty reference clears the shared object, and the next successful create_sink()
// builds a new one.
void set_video_test(const tovu::refc_obj_ex<talk_plugin_video_test>& test) {
    std::lock_guard<std::mutex> l(g_test_mutex);
    g_video_test = test;
}

void register_video(plugin_abi::init_ifc* host) {
    host->register_counter("video_socket_count", &g_video_socket_count);
    host->register_counter("video_session_count", &g_video_session_count);
    host->register_plugin("video", create_video_session, nullptr);
}

}  // namespace talk
