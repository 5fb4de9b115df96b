// The video module's stand-in until the camera side exists: it registers
// "video", keeps itself off until the talk channel asks for it, and answers
// "video_handler" without a camera.
#include "log.h"
#include "talk_plugin.h"

namespace talk {

int32_t g_video_session_count = 0;
int32_t g_video_socket_count = 0;

namespace {

class video_socket : public plugin_abi::counted<sink> {
public:
    video_socket(plugin_abi::session_program_ifc* program) : m_program(program) {}
    int32_t version() override { return 1; }
    void closed() override {
        tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
        {
            tovu::rec_lock l(m_mutex);
            std::swap(p, m_program);
        }
        tovu_abi::refc_obj<sink> self(this);
        manage(raw(p), "video_handler", self, false);
    }
    void opened() override {
        tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
        {
            tovu::rec_lock l(m_mutex);
            p = m_program;
        }
        tovu_abi::refc_obj<sink> self(this);
        manage(raw(p), "video_handler", self, true);
    }
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf>) override { return 0; }
    int32_t forwarded(xapi_in<netbuf>) override { return 0; }
    vorqjson::element call_handler(xapi_in<std::string>, xapi_in<vorqjson::element> args) override {
        vorqjson::element a;
        if (!args.is_null())
            args.make(a);
        std::map<std::string, std::string> m;
        vorqjson::simplify(&a, m);
        if (m["action"] == "send_frames" && !m.count("value"))
            tovu::errlog("video").fmt_verbose("value for action %1% is not provided", m["action"]);
        return vorqjson::element();
    }

private:
    // closed() comes on the host's thread, the rest on others.
    tovu::rec_mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    live_count m_live{&g_video_socket_count};
};

class video_session : public plugin_abi::counted<plugin_abi::session_plugin_ifc> {
public:
    explicit video_session(plugin_abi::session_program_ifc* program) : m_program(program) {
        program->enable_plugin("video", false);
        plugin::state talk(program->get_state(xapi_in<std::string>(std::string("talk"))));
        vorqjson::element kind;
        *kind.make_string() = "video";
        talk.state_callback_invoke("check_handler", kind, false);
    }
    int32_t version() override { return 2; }
    void stop() override {
        tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
        tovu::rec_lock l(m_mutex);
        std::swap(p, m_program);
    }
    uint32_t init() override { return 10; }
    bool accept(uint32_t v) override { return static_cast<int32_t>(v) > 0; }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans*) override {
        tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
        {
            tovu::rec_lock l(m_mutex);
            p = m_program;
        }
        return p ? new video_socket(p.get()) : nullptr;
    }
    void start() override {}

private:
    tovu::rec_mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    live_count m_live{&g_video_session_count};
};

plugin_abi::session_plugin_ifc* video_factory(plugin_abi::session_program_ifc* program) {
    return new video_session(program);
}

}  // namespace

void register_video(plugin_abi::init_ifc* host) {
    host->register_counter("video_session_count", &g_video_session_count);
    host->register_counter("video_socket_count", &g_video_socket_count);
    host->register_plugin("video", video_factory, nullptr);
}

}  // namespace talk
