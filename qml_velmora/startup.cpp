#include "qml_velmora/startup.h"

#include <cctype>
#include <cstring>

#include "services/app_shell.h"
#include "tovu-rpt/cmdline.h"
#include "common/config_init.h"
#include "common/plugin_def.h"
#include "common/plugin_client.h"
#include "common/plugin_host.h"
#include "modules/modules.h"
#include "modules/sysinfo/sysinfo_module.h"
#include "common/session.h"
#include "common/product.h"
#include "qml_velmora/session_cb.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/crash.h"
#include "tovu-rpt/files.h"
#include "qml_velmora/gui_actions.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/kvfile.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/process.h"
#include "services/program_update.h"
#include "qml_velmora/qml_files.h"
#include "qml_velmora/qml_types.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/threads.h"
#include "qml_velmora/translations.h"
#include "QtUtils/tr_engine_translator.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/vorqjson.h"

namespace velmora {

namespace {
tovu::init* g_framework = nullptr;
}

void startup() {
    g_framework = new tovu::init(nullptr);
    tovu::init_make_socket();
    xstd::init_storage();
    tovu::enable_debug_dump();
    tovu::limit_debug_dumps();
    tovu::on_terminate(&velmora_qml::qml_on_terminate, nullptr);
    tovu::socket::g_nodelay = true;
    tovu::socket::socket_foreach(&tovu::socket::set_nodelay);
    tovu::print_threads(false);
}

void* startup_runtime_api() { return g_framework ? g_framework->api() : nullptr; }

}  // namespace velmora

namespace velmora_qml {

namespace {

bool starts_with(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

std::string read_whole(const std::string& path) {
    std::string text;
    try {
        tovu::get_file(text, path);
    } catch (...) {
        text.clear();
    }
    return text;
}

// What a URL's "cmdline" may carry: options that only pick what to start.
// A code is letters, digits and "-".
bool url_option_allowed(const std::string& name, const std::string& value) {
    if (name != "--connect" || value.empty() || value.size() > 64) return false;
    for (char c : value)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    return true;
}

}  // namespace

void store_start_option(const velmora::configuration_ptr& view, const std::vector<std::string>& list, size_t index,
                        const std::string& prefix) {
    std::string name = list[index].substr(2);
    for (char& c : name)
        if (c == '.') c = '_';
    const bool has_value = index + 1 < list.size() && !starts_with(list[index + 1], "--");
    const std::string value = has_value ? list[index + 1] : "true";
    if (name == "stream-options" && has_value) {
        url_params pairs;
        if (value.find('=') != std::string::npos) {
            pairs = cgi_parse_param(value);
        } else {
            size_t from = 0;
            while (from <= value.size()) {
                size_t end = value.find(';', from);
                if (end == std::string::npos) end = value.size();
                if (end > from) pairs[value.substr(from, end - from)] = "true";
                from = end + 1;
            }
        }
        tovu::errlog("stream-options")
            .fmt_verbose("using params: %1%, res: %2%", value, cgi_get_param(pairs, urlencode_strict));
        view->set_map(prefix + "." + name, pairs);
        return;
    }
    view->set(prefix + "." + name, value);
}

std::vector<std::string> url_start_arguments(const std::vector<std::string>& args) {
    if (args.size() < 2 || !starts_with(args[1], get_velmora_schema("://"))) return args;
    const tovu::errlog log("qml startup");
    log.fmt_verbose("have velmora schema");
    std::string text = args[1];
    for (size_t i = 2; i < args.size(); ++i) text += " " + args[i];
    const tovu::url u(text);
    std::vector<std::string> out{args[0], "--proxy-address", u.get_http_host()};
    if (u.port != 0) {
        out.push_back("--httpt-port");
        out.push_back(std::to_string(u.port));
    }
    const auto cmdline = u.params.find("cmdline");
    if (cmdline != u.params.end() && !cmdline->second.empty()) {
        std::vector<std::string> given;
        tovu::parse_cmdline(cmdline->second, given, false);
        for (size_t i = 0; i < given.size(); ++i) {
            const std::string value = i + 1 < given.size() ? given[i + 1] : std::string();
            if (url_option_allowed(given[i], value)) {
                out.push_back(given[i]);
                out.push_back(value);
                ++i;
            } else if (starts_with(given[i], "--")) {
                // The name only: a dropped value may be a secret.
                log.fmt_verbose("url option dropped: %1%", given[i]);
            }
        }
    }
    log.fmt_verbose("new count: %1%", out.size());
    log.fmt_verbose("url arguments: %1%",
                    velmora::redacted_cmdline(std::vector<std::string>(out.begin() + 1, out.end())));
    return out;
}

std::string grid_of_address(const std::string& address) {
    if (address.empty()) return std::string();
    // Split as the server-address check splits what it records.
    const size_t colon = address.find(':');
    if (colon == std::string::npos) return velmora::configuration_init::grid_conf_from_address(address, "");
    return velmora::configuration_init::grid_conf_from_address(address.substr(0, colon), address.substr(colon + 1));
}

plugin::state gui_root_state() {
    return plugin::state(velmora::gui_root_state()->sub(xapi_in<std::string>(std::string())));
}

void startup(std::vector<std::string> list) {
    const tovu::errlog log("qml startup");
    log.fmt_verbose("cmd line arg count: %1%", list.size());
    velmora::configuration_ptr view = velmora::configuration_simple("config");
    std::string gui_type;
    {
        velmora::configuration_init init(view);
        init.read_conf(get_resource_path("conf", "configuration.ini"));
        gui_type = read_whole(get_resource_path("conf_static", "gui_type.txt"));
        while (!gui_type.empty() && isspace(static_cast<unsigned char>(gui_type.back()))) gui_type.pop_back();
        if (!gui_type.empty()) view->set("gui_type", gui_type);
        const std::string branch = get_resource_path("conf_static", "branch.txt");
        if (tovu::file_exists(branch)) init.read_branch(branch);
        read_customization_conf(view);
        init_customization_images(view);

        list = url_start_arguments(list);
        if (list.size() > 2 && list[1] == "--gui-type") gui_type = list[2];

        const bool has_gui_type_file = tovu::file_exists(get_resource_path("conf_static", "gui_type.txt"));
        if (tovu::instant_app) {
            std::vector<std::string> given;
            const std::string file = get_resource_path("conf", "cmdline.txt");
            if (tovu::file_exists(file) && init.read_cmdline_file(file, true, &given) && !given.empty() &&
                !has_gui_type_file && (velmora::is_start_setup_arg(given[0]) || given[0] == "/VERYSILENT")) {
                given.insert(given.begin(), std::string());
                velmora::check_setup(given);
                tovu::errlog::wait_for_flush();
                tovu::silent_terminate(false);
            }
        }
        const std::string custom = get_resource_path("conf_static", "custom_cmdline.txt");
        const bool custom_read = tovu::file_exists(custom) && init.read_cmdline_file(custom, true, nullptr);
        const std::string desk = get_resource_path("conf_static", "custom_cmdline_desk.txt");
        if (!custom_read && tovu::instant_app && tovu::file_exists(desk)) init.read_cmdline_file(desk, true, nullptr);

        list.erase(list.begin());
        init.read_cmdline(list, false);
        init.check_cmdline(&list);

        bool sibling = false, join = false, restore = false, skip_start = false;
        std::string connect_type;
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string& a = list[i];
            if (i + 1 == list.size() && a != "--get-code") break;
            if (a == "--connect-uid") {
                connect_type = "connect-uid";
                sibling = true;
            } else if (a == "--connect-search") {
                connect_type = "connect-search";
                sibling = true;
            } else if (a == "--connect") {
                if (list[i + 1].size() < 12) {
                    join = true;
                } else {
                    connect_type = "connect";
                    sibling = true;
                }
            } else if (a == "--connect-restore") {
                restore = true;
            } else if (a == "--username" || a == "--password" || a == "--get-code" || a == "--proxy-address" ||
                       a == "--grid-conf" || a == "--web-login" || a == "--resume-session") {
                store_start_option(view, list, i, "skip_start");
                skip_start = true;
            }
        }
        if (!connect_type.empty()) view->set("connect_type", connect_type);
        if (gui_type.empty()) gui_type = sibling ? "ostrevo_connect" : join ? "join_session" : "";
        if (restore) {
            log.fmt_verbose("forcing gui_type = connect_restore");
            gui_type = "connect_restore";
        }

        view->set_element("app_on.load.connect.connect", vorqjson::element());
        view->set_element("app_on.load.connect.original", vorqjson::element());
        init.grid_read();

        const std::string default_grid = xstd::get_config_string_ex(xstd::storage_user, "Velmora\\default_grid");
        if (tovu::instant_app || default_grid.empty())
            xstd::set_config_string_ex(xstd::storage_user, "Velmora\\default_grid", view->get("config.grid_conf"),
                                       tovu::instant_app ? xstd::storage_memory : xstd::storage_file);
        // The server the command line names is this run's grid when one is
        // stored for it; the stored preference stays as it was.
        const std::string proxy_grid = grid_of_address(view->get("skip_start.proxy-address"));
        if (!proxy_grid.empty()) {
            log.fmt_verbose("default grid of the proxy address: %1%", proxy_grid);
            xstd::set_config_string_ex(xstd::storage_user, "Velmora\\default_grid", proxy_grid, xstd::storage_memory);
        }
        std::vector<std::string> with_program(list);
        with_program.insert(with_program.begin(), velmora::get_loc_executable());
        velmora::set_global_notification(velmora::create_notification(with_program));

        // Program identity.
        view->set("instant_app", tovu::instant_app ? "1" : "0");
        const std::string installed =
            xstd::get_config_string_ex(xstd::storage_system, get_velmora_schema("::Gui"));
        view->set("binaries.installed", installed);
        kv_sections qml_config;
        try {
            tovu::kvs_load_file(get_resource_path("qml", "config.ini"), qml_config);
        } catch (...) {
            // A missing or damaged file names no pages; the defaults below hold.
        }
        for (const auto& c : qml_config["contexts"])
            if (!c.first.empty()) QtUtils::mapContext(c.first.c_str(), c.second.c_str());
        std::string product = "Velmora";
        if (gui_type == "join_session") {
            product = "Velmora Client";
            std::string agent = velmora::velmora_agent();
            if (!starts_with(agent, "Velmora-Client")) {
                replace_all(agent, "Velmora", "Velmora-Client");
                tovu::errlog("velmora").fmt_verbose("set user agent to: %1%", agent);
            }
            view->set("platform_info.agent", agent);
        }
        view->set("platform_info.product", product);

        // First page.
        kv_map& boot = qml_config["boot"];
        std::string first = boot["page_" + gui_type];
        if (!first.empty()) {
            view->set("gui_type", gui_type);
            for (size_t i = 0; i < list.size(); ++i)
                if (starts_with(list[i], "--")) store_start_option(view, list, i, gui_type);
        } else if (skip_start && !boot["page_skip_start"].empty()) {
            first = boot["page_skip_start"];
        } else if (tovu::instant_app) {
            first = !installed.empty() && tovu::file_exists(installed) && !boot["page_instant_2_installed"].empty()
                        ? boot["page_instant_2_installed"]
                        : boot["page_instant"];
        } else {
            first = boot["page_installed"];
        }
        const auto& substitutes = QtUtils::TrEngineTranslator::get()->engine.substitutions;
        const auto renamed = substitutes.find(product);
        if (renamed != substitutes.end()) {
            tovu::errlog("velmora").fmt_verbose("new product name specified in customization: %1%", renamed->second);
            view->set("platform_info.product", renamed->second);
        }
        if (first.empty()) first = "qml/root.qml";
        view->set("qml.first", first);
        kv_map& singletons = qml_config["singletons"];
        for (const char* name : {"server", "server_login", "session", "root"})
            view->set(std::string("qml.") + name, singletons[name]);
        view->set_map("qml.debug", qml_config["debug"]);
        log.fmt_verbose("gui type: %1%, first page: %2%", gui_type, first);

        // Layers below the windows.
        velmora::session::startup(app_translator());
        velmora::plugin_host_startup(velmora::startup_runtime_api(), !tovu::instant_app);
        register_gui_counters();

        // The language choice of the settings, completed with the translator's.
        velmora::configuration_ptr whole = velmora::configuration_simple("");
        QtUtils::TrEngineTranslator* translator = QtUtils::TrEngineTranslator::get();
        vorqjson::element language;
        whole->get_element("settings.schema.main.language", language);
        translator->languages(language);
        whole->set_element("settings.schema.main.language", language);
        whole->set("settings.defaults.main.language", translator->current_language);

        plugin::connect_settings();
        register_recording_plugin();
        register_sysinfo_plugin();
        register_gui_actions();

        // One session that ends the program with it.
        if (gui_type.empty()) {
            const plugin::state root = gui_root_state();
            root.state_settings_init();
            if (skip_start && root.state_settings_get_str("customization.disable_dashboard") == "true" &&
                (!view->get("skip_start.get-code").empty() || !view->get("skip_start.resume-session").empty())) {
                log.fmt_verbose("detected customization \"disable_dashboard\" and program parameter skip_start");
                log.fmt_verbose("program is running in single session mode with auto-close enabled");
                view->set("options.auto_close", "true");
            }
        }
    }
}

}  // namespace velmora_qml
