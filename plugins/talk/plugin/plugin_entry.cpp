// load_plugin_v4, the info record, the counters, the talk executors and the
// talk manager that pairs handler paths with module sockets.
#include <mutex>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"
#include "plugins/talk/plugin/talk_plugin.h"

#ifndef TALK_BUILD_TEXT
#define TALK_BUILD_TEXT "velmora talk local build"
#endif

namespace talk {

int32_t g_data_count = 0;
int32_t g_socket_count = 0;
int32_t g_session_count = 0;
int32_t g_options_count = 0;
int32_t g_handler_count = 0;
int32_t g_handle_connection_count = 0;

tovu::init* g_framework = nullptr;

namespace {

using vorqjson::element;

void put_text(element& e, const char* key, const char* value) { *e.get(key).make_string() = value; }

element& setting(element& settings, const char* name, const char* type, const char* text, const char* def) {
    element& s = settings.get(name);
    s.make_object();
    put_text(s, "type", type);
    put_text(s, "text", text);
    if (def)
        put_text(s, "default", def);
    return s;
}

void placeholder_values(element& s) {
    element choice;
    put_text(choice, "id", "");
    put_text(choice, "text", "");
    s.get("values").make_array()->push_back(std::move(choice));
}

// The talk thread: one framework thread running posted work in order.
class single_thread_executor : public tovu::piggyback_executor, public tovu::thread {
public:
    single_thread_executor() : tovu::thread(false, "", 0), m_wake(2147483647, 0) { detach(); }
    void wake() override { m_wake.post(); }
    void run() override {
        for (;;) {
            m_wake.wait();
            execute_tasks();
        }
    }

private:
    tovu::semaphore m_wake;
};

std::once_flag g_executors_once;
single_thread_executor* g_talk_thread = nullptr;
tovu::queued_executor* g_talk_pool = nullptr;

std::mutex g_manager_mutex;
// Never destroyed: tasks on the manager's queue may still run on the
// scheduler pool while the process ends.
tovu::refc_obj<talk_manager>& g_manager = *new tovu::refc_obj<talk_manager>;

}  // namespace

element info_tree() {
    element p;
    p.get("features").make_object();
    put_text(p, "features_root", "velmora_v2");
    element& info = p.get("info");
    put_text(info, "name", "talk");
    put_text(info, "version", "4.3.0");
    put_text(info, "interface", "125");
    put_text(info, "release", "2017-03-09");
    put_text(info, "build", TALK_BUILD_TEXT);
    put_text(info, "features_root", "velmora_v2");
    element& settings = p.get("settings");
    setting(settings, "auto_gain", "boolean", "Auto adjust microphone volume", "true");
    setting(settings, "system_audio_mode", "boolean", "Use system audio", "true");
    setting(settings, "echo_cancelation", "boolean", "Acoustic echo cancellation", "true");
    placeholder_values(setting(settings, "audio_captures", "text", "Select audio capture device", nullptr));
    placeholder_values(setting(settings, "audio_playbacks", "text", "Select audio playback device", nullptr));
    placeholder_values(setting(settings, "video_captures", "text", "Select video capture device", nullptr));
    placeholder_values(setting(settings, "video_codecs", "text", "Video quality", nullptr));
    element& video = setting(settings, "video_component", "text", "Video", "");
    *video.get("values").make_array()->emplace_back().make_string() = "";
    return p;
}

const char* info_packet(int& length) {
    static const std::string bytes = plugin::info_bytes(info_tree());
    length = static_cast<int>(bytes.size());
    return bytes.data();
}

tovu::executor get_executor(int index) {
    std::call_once(g_executors_once, [] {
        g_talk_thread = new single_thread_executor;
        g_talk_pool = new tovu::queued_executor(tovu::scheduler_pool());
    });
    return (index & 0xff) == 1 ? g_talk_pool->get_executor() : g_talk_thread->get_executor();
}

void talk_manager::data::expire(int) {
    try {
        ready.set(false);
    } catch (const tovu::exception&) {
    }
}

talk_manager::talk_manager() : m_executor(tovu::scheduler_pool()) {}

void talk_manager::manage_socket(const std::string& path, tovu_abi::refc_obj<sink> socket, bool add) {
    tovu::errlog log("talk::manage");
    auto it = m_sockets.find(path);
    if (!add) {
        if (it == m_sockets.end())
            return;
        data* d = it->second.get();
        if (raw(d->socket) != raw(socket)) {
            log.fmt_verbose("invalid socket: %1%", path);
            return;
        }
        try {
            d->ready.set_exception(tovu::exception("erase"));
        } catch (const tovu::exception&) {
        }
        m_sockets.erase(it);
        return;
    }
    if (it == m_sockets.end())
        it = m_sockets.emplace(path, tovu::refc_obj<data>(new data(path))).first;
    data* d = it->second.get();
    try {
        d->ready.set(true);
    } catch (const tovu::exception&) {
    }
    if (d->socket)
        log.fmt_verbose("socket already set: %1%", path);
    d->socket = socket;
}

void talk_manager::release_sockets(const std::string& prefix) {
    std::vector<std::string> paths;
    for (const auto& kv : m_sockets)
        if (kv.first.compare(0, prefix.size(), prefix) == 0 && kv.first.size() >= prefix.size())
            paths.push_back(kv.first);
    for (const std::string& p : paths) {
        auto it = m_sockets.find(p);
        if (it != m_sockets.end())
            manage_socket(p, it->second.get()->socket, false);
    }
}

tovu::refc_obj<talk_manager::data> talk_manager::find_or_create(const std::string& path, bool& created) {
    auto it = m_sockets.find(path);
    created = it == m_sockets.end();
    if (created)
        it = m_sockets.emplace(path, tovu::refc_obj<data>(new data(path))).first;
    return it->second;
}

tovu::refc_obj<talk_manager> manager() {
    std::lock_guard<std::mutex> l(g_manager_mutex);
    return g_manager;
}

std::string this_path(plugin_abi::session_program_ifc* program) {
    if (!program)
        return std::string();
    plugin::state root(program->get_state(xapi_in<std::string>(std::string())));
    std::string value;
    root.state_get("this", value);
    return value;
}

void manage(plugin_abi::session_program_ifc* program, const std::string& name, tovu_abi::refc_obj<sink>& socket,
            bool add) {
    if (!program) {
        tovu::errlog("talk::manage").fmt_verbose("null session !! on: %1%", name);
        return;
    }
    const std::string path = this_path(program) + ".talk." + name;
    tovu::refc_obj<talk_manager> m = manager();
    if (!m)
        return;
    tovu_abi::refc_obj<sink> copy = socket;
    tovu::pcall_(m.get()->executor(), [m, path, copy, add]() { m.get()->manage_socket(path, copy, add); });
}

bool register_talk(plugin_abi::init_ifc* host) {
    static const std::pair<const char*, int32_t*> counters[] = {
        {"talk_data_count", &g_data_count},
        {"talk_socket_count", &g_socket_count},
        {"talk_session_count", &g_session_count},
        {"talk_options_count", &g_options_count},
        {"talk_handler_count", &g_handler_count},
        {"talk_handle_connection_count", &g_handle_connection_count},
    };
    for (const auto& c : counters)
        host->register_counter(c.first, c.second);
    // A session may be made on another thread as soon as "talk" is
    // registered, and its handlers need the manager.
    tovu::refc_obj<talk_manager> fresh(new talk_manager);
    {
        std::lock_guard<std::mutex> l(g_manager_mutex);
        g_manager = fresh;
    }
    host->register_plugin("talk", talk_factory, info_packet);
    register_audio(host);
    register_video(host);
    return true;
}

}  // namespace talk

extern "C" __attribute__((visibility("default"))) int load_plugin_v4(plugin_abi::init_ifc* host) {
    try {
        tovu_api_t* table = static_cast<tovu_api_t*>(host->runtime_api());
        talk::g_framework = new tovu::init(table);
        plugin_abi::g_init_ifc = host;
        // The talk executors run on the scheduler pool, which older tables lack.
        if (!table || table->version < 20)
            return 1;
        return talk::register_talk(host) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
