// load_plugin_v4 and what it registers: the session type "desktop" with its
// information packet, the live counters and the process-wide "monitors"
// handler.
#include <cstdlib>
#include <mutex>

#include "plugins/desktop/vexa/codec_thread.h"
#include "plugins/desktop/vexa/desktop_driver.h"
#include "plugins/desktop/plugin/desktop_plugin.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"
#include "plugins/desktop/driver/screen_capture.h"

#ifndef DESKTOP_BUILD_TEXT
#define DESKTOP_BUILD_TEXT "velmora desktop local build"
#endif

namespace desktop {

int32_t g_socket_count = 0;
int32_t g_socket_options_count = 0;
int32_t g_session_count = 0;
int32_t g_actions_count = 0;
int32_t g_vexa_trans_count = 0;
int32_t g_vexa_sink_count = 0;

namespace {

using vorqjson::element;

void put_text(element& e, const char* key, const char* value) { *e.get(key).make_string() = value; }

element cmd(const char* on, const char* key, const char* neq = nullptr) {
    element c;
    put_text(c, "on", on);
    put_text(c, "key", key);
    if (neq)
        put_text(c, "neq", neq);
    return c;
}

void put_values(element& e, std::initializer_list<std::pair<const char*, const char*>> values) {
    vorqjson::array_type* a = e.get("values").make_array();
    for (const auto& v : values) {
        element choice;
        put_text(choice, "id", v.first);
        put_text(choice, "text", v.second);
        a->push_back(std::move(choice));
    }
}

element& setting(element& settings, const char* name, const char* type, const char* def, const char* text) {
    element& s = settings.get(name);
    s.make_object();
    put_text(s, "type", type);
    put_text(s, "default", def);
    put_text(s, "text", text);
    return s;
}

// Process-wide handlers on the root's "desktop" state.
class basic_gui_actions : public plugin::state_callback_proxy {
public:
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element&) override {
        if (name != "monitors")
            return vorqjson::element();
        std::vector<vexa::monitor> monitors;
        vexa::get_monitors(monitors);
        vorqjson::element out;
        if (monitors.empty())
            return out;
        vorqjson::array_type* a = out.make_array();
        for (const vexa::monitor& m : monitors) {
            vorqjson::element n;
            *n.make_string() = m.name;
            a->push_back(std::move(n));
        }
        return out;
    }

private:
    live_count m_live{&g_actions_count};
};

}  // namespace

// Kept for the life of the process, as the host's table is.
tovu::init* g_framework = nullptr;

namespace {

void collect(void* user, void* raw) {
    netbuf nb;
    nb.assign_from_ptr(raw);
    *static_cast<std::string*>(user) = nb.to_string();
}

}  // namespace

element info_tree() {
    element p;
    put_text(p, "features_root", "velmora_v2");
    element& info = p.get("info");
    put_text(info, "name", "desktop");
    put_text(info, "version", "4.3.0");
    put_text(info, "release", "2017-03-09");
    put_text(info, "interface", "125");
    put_text(info, "features_root", "velmora_v2");
    // Padded or cut to 89 bytes, so the packet keeps its published length
    // of 2367 bytes whatever the commit and branch are.
    std::string build(DESKTOP_BUILD_TEXT);
    build.resize(89, ' ');
    *info.get("build").make_string() = build;

    element& features = p.get("features");
    static const struct {
        const char* name;
        const char* text;
        const char* key;
    } permissions[] = {
        {"stream", "Desktop streaming is enabled", nullptr},
        {"view", "Remote desktop viewing is enabled", nullptr},
        {"view_control", "Remote desktop control is enabled", nullptr},
        {"stream_control", "Desktop stream control is enabled", "control"},
        {"clipboard", "Using clipboard while viewing or streaming desktop is enabled", "clipboard"},
    };
    for (const auto& f : permissions) {
        element& e = features.get(f.name);
        put_text(e, "type", "permission");
        put_text(e, "default", "true");
        put_text(e, "text", f.text);
        if (f.key)
            e.get("cmd") = cmd("connect", f.key, "disable");
    }

    element& settings = p.get("settings");
    element& quality = setting(settings, "view_quality", "text", "high_speed",
                               "Choose stream quality. Users with low broadband speeds are recommended "
                               "to use high speed");
    put_values(quality, {{"64k", "Best quality"}, {"high_speed", "High speed"}});
    quality.get("cmd") = cmd("connect", "color");
    element& background = setting(settings, "leave_background", "boolean", "false",
                                  "Leave background while sharing this desktop");
    vorqjson::array_type* both = background.get("cmd").make_array();
    both->push_back(cmd("connect", "leavebackground"));
    both->push_back(cmd("connect", "leave_background"));
    setting(settings, "leave_effects", "boolean", "false", "Leave desktop effects while sharing this desktop")
        .get("cmd") = cmd("connect", "leave_effects");
    element& driver = setting(settings, "desktop_driver", "number", "0",
                              "For fast and reliable screen sharing it is recommended to use automatic "
                              "selection of desktop streaming method, however, you may choose a specific one");
    put_values(driver, {{"2", "Use hooks"}, {"5", "Use desktop streams"}, {"0", "Automatic"}});
    setting(settings, "swap_mouse23_buttons", "boolean", "false",
            "Swap right-click and middle-click mouse buttons");
    element& keys = setting(settings, "direct_keys", "text", "",
                            "Keyboard shortcuts passed to the remote computer which are not translated to "
                            "UNICODE characters. Keys must be preceeded with VK_. For example, when "
                            "VK_CTRL+VK_ALT+VK_W key combination is defined, the keyboard shortcut "
                            "CTRL+ALT+W will not result in | character on the remote computer");
    put_text(keys, "example", "VK_A+VK_CTRL+VK_ALT,VK_U+VK_CTRL+VK_ALT");
    return p;
}

const char* info_packet(int& length) {
    static const std::string bytes = plugin::info_bytes(info_tree());
    length = static_cast<int>(bytes.size());
    return bytes.data();
}

std::string translate(const std::string& text) {
    std::string out = text;
    if (plugin_abi::g_init_ifc)
        plugin_abi::g_init_ifc->translate("desktop", text.c_str(), collect, &out);
    return out;
}

plugin_abi::session_plugin_ifc* factory(plugin_abi::session_program_ifc* program) {
    return new desktop_session(program);
}

void register_desktop(plugin_abi::init_ifc* host) {
    plugin_abi::state_ifc* root = host->root_state();
    // Created once, lives as long as the process.
    basic_gui_actions* actions = new basic_gui_actions;
    actions->add_ref();
    if (root)
        actions->state_init(root->sub(xapi_in<std::string>(std::string("desktop"))));
    actions->state_callback_add("monitors");
    vexa::vexa_log_init();
    // The monitor list and the viewer's clipboard of the host process: the
    // X display it runs on.
    const char* display = std::getenv("DISPLAY");
    install_x11_driver(display ? display : "");
    install_x11_clipboard_driver(display ? display : "");
    static const std::pair<const char*, int32_t*> counters[] = {
        {"desktop_socket_count", &g_socket_count},
        {"desktop_socket_options_count", &g_socket_options_count},
        {"desktop_session_count", &g_session_count},
        {"desktop_actions_count", &g_actions_count},
        {"desktop_vexa_trans_count", &g_vexa_trans_count},
        {"desktop_vexa_sink_count", &g_vexa_sink_count},
        {"desktop_viewer_clipboard_count", &g_viewer_clipboard_count},
    };
    for (const auto& c : counters)
        host->register_counter(c.first, c.second);
    host->register_plugin("desktop", factory, info_packet);
}

}  // namespace desktop

extern "C" __attribute__((visibility("default"))) int load_plugin_v4(plugin_abi::init_ifc* host) {
    plugin_abi::g_init_ifc = host;
    try {
        if (!desktop::g_framework)
            desktop::g_framework = new tovu::init(static_cast<tovu_api_t*>(host->runtime_api()));
    } catch (...) {
        return 1;
    }
    desktop::register_desktop(host);
    return 0;
}
