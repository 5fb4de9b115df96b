#include "common/product.h"

#include <string>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/vorqjson.h"

#ifndef VELMORA_BUILD_IDENTITY
#define VELMORA_BUILD_IDENTITY "velmora local build"
#endif

namespace velmora {

const char* velmora_version() { return "4.3.0"; }
const char* velmora_agent() { return "Velmora-Client/4.3.0 (Mac; x64)"; }
const char* velmora_rdate() { return "2017-03-09"; }
const char* velmora_trans_version() { return "1"; }
const char* velmora_trans_program() { return "Velmora Desktop"; }
const char* plugin_interface_all() { return "121-125"; }

const char* const* version_info() {
    static const char* const facts[] = {
        "version",    "4.3.0",
        "release",    "2017-03-09",
        "interface",  "121-125",
        "buildcmd",   VELMORA_BUILD_IDENTITY,
        "agent",      "Velmora-Client/4.3.0 (Mac; x64)",
        "branch",     "",
        "platform",   "mac",
        "compiledOn", "2017-03-09",
        "qtVersion",  "5.5.1",
        nullptr,      nullptr,
    };
    return facts;
}

}  // namespace velmora

namespace {

using vorqjson::element;

struct item {
    const char* key;
    const char* type;
    const char* def;  // null: no default given
    const char* text;
};

void put_item(element& items, const item& it, bool readonly, bool cmd_load) {
    element& e = items.get(it.key);
    e.make_object();
    *e.get("type").make_string() = it.type;
    if (it.def)
        *e.get("default").make_string() = it.def;
    *e.get("text").make_string() = it.text;
    if (readonly)
        *e.get("readonly").make_string() = "true";
    if (cmd_load)
        *e.get("cmd").get("on").make_string() = "load";
}

void put_values(element& e, std::initializer_list<std::pair<const char*, const char*>> values) {
    vorqjson::array_type* a = e.get("values").make_array();
    for (const auto& v : values) {
        element choice;
        *choice.get("id").make_string() = v.first;
        *choice.get("text").make_string() = v.second;
        a->push_back(std::move(choice));
    }
}

element packet_head(const char* name, const char* version) {
    element p;
    element& info = p.get("info");
    *info.get("name").make_string() = name;
    *info.get("version").make_string() = version;
    *info.get("release").make_string() = velmora::velmora_rdate();
    *info.get("interface").make_string() = "125";
    *info.get("features_root").make_string() = "velmora_v2";
    *info.get("build").make_string() = VELMORA_BUILD_IDENTITY;
    *p.get("features_root").make_string() = "velmora_v2";
    p.get("features").make_object();
    p.get("settings").make_object();
    return p;
}

struct packet_bytes {
    std::string bytes;
    explicit packet_bytes(const element& e) {
        netbuf nb;
        e.push(nb);
        bytes = nb.to_string();
    }
    const char* get(int& length) const {
        length = static_cast<int>(bytes.size());
        return bytes.data();
    }
};

element main_packet() {
    element p = packet_head("main", "4.3.0");
    element& s = p.get("settings");
    put_item(s, {"default_dashboard_screen", "number", "0", "Choose default tab on dashboard"},
             false, false);
    put_values(s.get("default_dashboard_screen"), {{"1", "Computers"}, {"0", "Sessions"}});
    put_item(s, {"welcome_tutorial_enable", "boolean", "false", "Show welcome tutorial on startup"},
             false, false);
    put_item(s,
             {"check_periodically_for_update", "number", "0",
              "Download updates automatically, but let me choose whether to install them"},
             false, false);
    put_values(s.get("check_periodically_for_update"),
               {{"3", "Never check for updates (not recommended)"},
                {"2", "Every month"},
                {"1", "Every week"},
                {"0", "Every day"}});
    put_item(s, {"language", "text", "", "Choose language"}, false, false);
    vorqjson::array_type* langs = s.get("language").get("values").make_array();
    langs->push_back(vorqjson::elementencode("en").value);
    langs->push_back(vorqjson::elementencode("").value);
    put_item(s,
             {"show_new_session_invite_dialog", "boolean", "false",
              "Show session invitation window as session is started"},
             false, false);
    put_item(s, {"first_session_view", "number", "0", "Display initial session as"}, false, false);
    put_values(s.get("first_session_view"), {{"0", "List"}, {"1", "Tile"}});
    put_item(s,
             {"join_session_autoclose", "boolean", "false",
              "Close join session window once session is ended"},
             false, false);
    return p;
}

element customization_packet() {
    element p = packet_head("customization", "4.3.0");
    element& s = p.get("settings");
    static const item items[] = {
        {"disable_forgot_password", "boolean", "false", "Remove \"Forgot Password\""},
        {"disable_signup", "boolean", "false", "Remove \"Sign Up Now\""},
        {"disable_grid_selector", "boolean", "false", "Remove server selection"},
        {"disable_computers", "boolean", "false", "Remove computers tab in dashboard view"},
        {"disable_session_transfer", "boolean", "false", "Disable session transfer functionality"},
        {"disable_sessions", "boolean", "false", "Remove sessions tab in dashboard view"},
        {"use_support_session_flow", "boolean", "true",
         "Display all session information while waiting for client to join a session"},
        {"disable_session_invitations_via_email", "boolean", "false",
         "Disable session invitations via Email"},
        {"disable_invite_operator", "boolean", "false", "Disable invite operator functionality"},
        {"disable_session_edit_dialog", "boolean", "false",
         "Disable access to Edit dialog for session information"},
        {"disable_copy_session_invite_link_to_clipboard", "boolean", "false",
         "Disable ability to copy session invite URL to clipboard"},
        {"disable_dashboard", "boolean", "false", "Disable dashboard view"},
        {"disable_remember_me_in_login", "boolean", "false",
         "Remove \"Remember me\" from the login screen"},
    };
    for (const item& it : items)
        put_item(s, it, true, true);
    return p;
}

element connect_packet() {
    element p = packet_head("connect", "1.0.0");
    element& s = p.get("connect_options");
    s.make_object();
    static const item items[] = {
        {"connect", "text", nullptr,
         "Destination address in form of \"host[:port[,port2[,port3]]]\"."},
        {"httpt_port", "text", "7615,443,80", "Direct port to be used."},
        {"http", "exists", nullptr, "Use HTTP connections. If set port 80 will be used."},
        {"https", "exists", nullptr, "Use HTTPS connections. If set port 443 will be used."},
        {"nodirect", "exists", nullptr, "Don't use direct connection."},
        {"nooldhttp", "exists", nullptr, "Disable web sockets httpt transports."},
        {"force", "text", nullptr,
         "Force specific transport. Value is list of transports separated by ' ,;'. Note: make "
         "sure transport exists."},
        {"boost", "text", nullptr,
         "Boost specific transport. Value is list of transports separated by ' ,;'."},
        {"lb", "text", nullptr, "Use specific server."},
        {"http_proxy", "text", nullptr, "HTTP Proxy server address in form of \"host:[port]\"."},
        {"http_proxy_ssl", "text", nullptr,
         "HTTPS Proxy server address in form of \"host:[port]\"."},
        {"http_proxy_user", "text", nullptr, "HTTP Proxy username."},
        {"http_proxy_password", "text", nullptr, "HTTP Proxy password."},
        {"http_proxy_pac", "text", nullptr, "HTTP Proxy pac."},
        {"mtu", "number", "0", "Try to send packets of this size."},
        {"connect_timeout", "number", "0", "Connect timeout."},
        {"retry", "number", "0", "Number of retries between reconnects."},
        {"retry_interval", "number", "0", "Retry interval between reconnects."},
    };
    for (const item& it : items)
        put_item(s, it, false, false);
    return p;
}

element previews_packet() {
    element p = packet_head("previews", "4.3.0");
    put_item(p.get("settings"),
             {"unsupported_preview_enable_auth_2fa", "boolean", "false",
              "Enable support for two-factor authentication login (unsupported preview)"},
             false, true);
    return p;
}

}  // namespace

namespace plugin_main {
const char* info_packet(int& length) {
    static const packet_bytes packet(main_packet());
    return packet.get(length);
}
}  // namespace plugin_main
namespace plugin_customization {
const char* info_packet(int& length) {
    static const packet_bytes packet(customization_packet());
    return packet.get(length);
}
}  // namespace plugin_customization
namespace plugin_connect {
const char* info_packet(int& length) {
    static const packet_bytes packet(connect_packet());
    return packet.get(length);
}
}  // namespace plugin_connect
namespace plugin_previews {
const char* info_packet(int& length) {
    static const packet_bytes packet(previews_packet());
    return packet.get(length);
}
}  // namespace plugin_previews
