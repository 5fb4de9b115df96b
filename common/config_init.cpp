#include "common/config_init.h"

#include <cctype>
#include <cstdio>
#include <set>

#include "tovu-rpt/cmdline.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/net/connection_def.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/kvfile.h"
#include "tovu-rpt/log.h"
#include "common/product.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/net/tovu-util-sock.h"
#include "tovu-rpt/url.h"

namespace velmora {

const char* const g_product_names[3] = {"Velmora", "Vorq Ostrevo", "API"};

namespace {

const char* const k_default_ports = "7615,443,80";

std::string enc_name(const std::string& name) { return urlencode(name, urlencode_strict, true); }

xstd::StorageLocation loc(int location) {
    return location == xstd::storage_system ? xstd::storage_system : xstd::storage_user;
}

// Names listed from the store or already fixed by read_conf are used as
// they stand, so the grid is not renamed on the way.
tovu::connection_def stored_grid(int location, const std::string& grid) {
    tovu::connection_def def(loc(location));
    def.grid_conf = grid;
    return def;
}

std::set<std::string> port_set(const std::string& ports) {
    std::vector<std::string> pieces;
    tokenize(pieces, ports, ";, ");
    return std::set<std::string>(pieces.begin(), pieces.end());
}

}  // namespace

namespace grid_store {

bool exists(int location, const std::string& grid) {
    return !grid.empty() && stored_grid(location, grid).exists();
}

std::string get(int location, const std::string& grid, const std::string& setting) {
    return grid.empty() ? std::string() : stored_grid(location, grid).get_grid_setting(setting);
}

void set(int location, const std::string& grid, const std::string& setting,
         const std::string& value) {
    stored_grid(location, grid).set_grid_setting(setting, value);
}

std::vector<std::string> list(int location) {
    std::vector<std::string> keys;
    xstd::list_config_keys_ex(loc(location), "Grid", keys);
    return keys;
}

}  // namespace grid_store

std::string fix_reg_conf(const std::string& name) {
    std::string s = name;
    tovu::connection_def::fix_reg_conf(s);
    return s;
}

bool get_arg_value(const std::vector<std::string>& args, const std::string& name, size_t& i,
                   bool takes_value) {
    if (i >= args.size() || args[i] != name)
        return false;
    if (!takes_value)
        return true;
    if (i + 1 >= args.size())
        return false;
    ++i;
    return true;
}

std::string redacted_cmdline(const std::vector<std::string>& args) {
    return join_tokens(" ", redacted_args(args));
}

configuration_init::configuration_init(const configuration_ptr& config) : config(config) { init(); }

void configuration_init::set(const std::string& path, const std::string& value) {
    config->set(path, value);
}

void configuration_init::init() {
    if (!config->get("platform_info.platform").empty())
        return;
    std::map<std::string, std::string> info;
    info["platform"] = tovu::platform();
    info["flavor"] = tovu::os_flavor();
    info["os_version"] = tovu::os_version();
    info["os_arch"] = tovu::os_arch();
    info["product"] = "Velmora";
    info["version"] = velmora_version();
    info["agent"] = velmora_agent();
    info["mac_address"] = join_tokens(",", tovu::get_nifs_hw());
    info["plugin_interface"] = plugin_interface_all();
    config->set_map("platform_info", info);
    const tovu::errlog log("configuration");
    for (const auto& entry : info)
        log.fmt_verbose("  %1% : %2%", entry.first, entry.second);
}

void configuration_init::read_conf(const std::string& path) {
    const tovu::errlog log("configuration_init");
    log.fmt_verbose("reading %1%", path);
    kv_sections sections;
    try {
        tovu::kvs_load_file(path, sections);
    } catch (...) {
        // An absent file reads as an empty one; a broken one is worth a line.
        if (tovu::file_exists(path))
            tovu::errlog("config_init").caught("read configuration");
    }
    std::map<std::string, std::string> section;
    auto found = sections.find("Velmora");
    if (found != sections.end())
        section = found->second;
    if (section.count("grid_conf") && !section["grid_conf"].empty())
        section["grid_conf"] = fix_reg_conf(section["grid_conf"]);
    config->set_map("config", section);

    static const char* const copies[][2] = {{"language", "platform_info.language"},
                                            {"DisableTopMostWindow", "options.DisableTopMostWindow"},
                                            {"customization", "options.customization"}};
    for (const auto& c : copies) {
        auto it = section.find(c[0]);
        if (it != section.end() && config->get(c[1]).empty())
            config->set(c[1], it->second);
    }

    const std::string grid_conf = section["grid_conf"];
    const std::string grid_id = section["grid_id"];
    const std::string connect = section["connect"];
    if (grid_conf.empty() || grid_id.empty() || connect.empty()) {
        log.fmt_verbose("not using configuration from file");
        return;
    }
    if (!section["tcp_ports"].empty()) {
        section["httpt_port"] = section["tcp_ports"];
        section.erase("http");
        section.erase("https");
    } else {
        unpolish_connect_options_ports(section);
    }
    polish_connect_options(section);
    const std::string enc = enc_name(grid_conf);
    config->set("grids." + enc + ".grid_conf", grid_conf);
    config->set("grids." + enc + ".grid_id", grid_id);
    const int user = xstd::storage_user;
    if (!grid_store::exists(user, grid_conf)) {
        grid_store::set(user, grid_conf, "grid_id", grid_id);
        grid_store::set(user, grid_conf, "Velmora::address", connect);
    }
    if (grid_store::get(user, grid_conf, "Velmora::address").empty())
        grid_store::set(user, grid_conf, "Velmora::address", connect);
    if (grid_store::get(user, grid_conf, "Velmora::ports").empty())
        grid_store::set(user, grid_conf, "Velmora::ports", section["httpt_port"]);
}

void configuration_init::polish_connect_options(connect_options& options) {
    std::string ports = options["httpt_port"];
    size_t b = ports.find_first_not_of("\t\n\r ");
    size_t e = ports.find_last_not_of("\t\n\r ");
    ports = b == std::string::npos ? std::string() : ports.substr(b, e - b + 1);
    if (ports.empty())
        ports = k_default_ports;
    options["httpt_port"] = ports;
    const std::set<std::string> set = port_set(ports);
    if (set.count("80"))
        options["http"] = "1";
    else
        options.erase("http");
    if (set.count("443"))
        options["https"] = "1";
    else
        options.erase("https");
    options["original"] = options["connect"];
}

void configuration_init::unpolish_connect_options_ports(connect_options& options) {
    std::string ports = options["httpt_port"];
    if (ports.empty())
        ports = k_default_ports;
    std::set<std::string> set = port_set(ports);
    set.erase("80");
    set.erase("443");
    std::string rebuilt = join_tokens(",", std::vector<std::string>(set.begin(), set.end()));
    auto http = options.find("http");
    if (http != options.end() && !http->second.empty())
        rebuilt += ",80";
    auto https = options.find("https");
    if (https != options.end() && !https->second.empty())
        rebuilt += ",443";
    options["httpt_port"] = rebuilt;
}

void configuration_init::grid_read() {
    std::set<std::string> ids, names;
    for (int location : {int(xstd::storage_user), int(xstd::storage_system)}) {
        for (const std::string& key : grid_store::list(location)) {
            if (key.empty())
                continue;
            const std::string id = grid_store::get(location, key, "grid_id");
            if (id.empty() || ids.count(id))
                continue;
            const std::string enc = enc_name(key);
            if (names.count(enc))
                continue;
            std::string address;
            for (const char* product : g_product_names) {
                address = grid_store::get(location, key, std::string(product) + "::address");
                if (!address.empty())
                    break;
            }
            if (address.empty())
                continue;
            ids.insert(id);
            names.insert(enc);
            config->set("grids." + enc + ".grid_conf", key);
            config->set("grids." + enc + ".grid_id", id);
        }
    }
}

std::string configuration_init::grid_conf_from_address(const std::string& address,
                                                       const std::string& ports) {
    for (int location : {int(xstd::storage_user), int(xstd::storage_system)}) {
        for (const std::string& key : grid_store::list(location)) {
            if (grid_store::get(location, key, "grid_id").empty())
                continue;
            for (const char* product : g_product_names) {
                const std::string p(product);
                if (grid_store::get(location, key, p + "::address") != address)
                    continue;
                const std::string stored = grid_store::get(location, key, p + "::ports");
                if (stored.empty() || ports.empty() || stored == ports)
                    return key;
            }
        }
    }
    return std::string();
}

bool configuration_init::grid_connect_params(const std::string& grid, const std::string& product,
                                             connect_options& out) {
    int location = xstd::storage_user;
    if (!grid_store::exists(location, grid)) {
        location = xstd::storage_system;
        if (!grid_store::exists(location, grid))
            return false;
    }
    configuration_ptr view = configuration_simple("config");
    configuration_init start(view);
    out = view->get_map("app_on.load.connect");
    std::string address, source;
    auto connect = out.find("connect");
    if (connect != out.end()) {
        address = connect->second;
        if (!address.empty())
            source = ".";
        if (product != "Velmora")
            out.erase("hint");
    }
    if (address.empty() && !grid.empty()) {
        address = view->get("grids." + enc_name(grid) + ".address");
        if (!address.empty())
            source = ".";
    }
    std::string ports;
    while (address.empty()) {
        if (!product.empty()) {
            address = grid_store::get(location, grid, product + "::address");
            source = product;
        }
        for (const char* name : g_product_names) {
            if (!address.empty())
                break;
            if (product == name)
                continue;
            address = grid_store::get(location, grid, std::string(name) + "::address");
            source = name;
        }
        for (const char* name : g_product_names) {
            ports = grid_store::get(location, grid, std::string(name) + "::ports");
            if (!ports.empty())
                break;
        }
        if (!address.empty())
            break;
        if (location == xstd::storage_system)
            throw tovu::exception("grid_connect_params");
        location = xstd::storage_system;
    }
    // An address the user gave for a stored grid keeps the grid's ports.
    for (const char* name : g_product_names) {
        if (!ports.empty())
            break;
        ports = grid_store::get(location, grid, std::string(name) + "::ports");
    }
    out["connect"] = address;
    if (!out.count("httpt_port") && !ports.empty())
        out["httpt_port"] = ports;
    polish_connect_options(out);
    if (source != product)
        out["query_address"] = product;
    return true;
}

bool configuration_init::read_cmdline_file(const std::string& path, bool flag,
                                           std::vector<std::string>* list) {
    std::string text;
    try {
        tovu::get_file(text, path);
    } catch (...) {
        text.clear();
    }
    if (text.empty())
        return false;
    read_cmdline(text, flag, list);
    return true;
}

void configuration_init::read_cmdline(const std::string& text, bool flag,
                                      std::vector<std::string>* list) {
    std::vector<std::string> args;
    tovu::parse_cmdline(text, args, true);
    read_cmdline(args, flag);
    if (list)
        *list = args;
}

void configuration_init::read_cmdline(const std::vector<std::string>& args, bool flag) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--cmd" && i + 1 < args.size()) {
            ++i;
            if (!flag)
                read_cmdline_file(args[i], true, nullptr);
            continue;
        }
        config->set("app_args[]", args[i]);
    }
    static const std::set<std::string> events = {"load", "join", "connect", "disconnect",
                                                 "close"};
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (starts_with(args[i], "--on-")) {
            const std::string event = args[i].substr(5);
            ++i;
            if (events.count(event))
                append_options(event, args[i]);
        } else if (args[i] == "--open-at-end") {
            ++i;
            append_options("disconnect",
                           "main?open_url=" + urlencode(args[i], urlencode_strict, true));
        }
    }
}

void configuration_init::append_options(const std::string& event, const std::string& value) {
    try {
        std::string target = "main", query = value;
        if (value.find('?') != std::string::npos)
            cgi_parse_path_param(value, &target, &query, nullptr, false);
        connect_options map = cgi_parse_param(query);
        if (event == "load" && target == "main") {
            static const char* const moved[] = {"disable_signup", "disable_forgot_password",
                                                "disable_dashboard", "disable_computers",
                                                "disable_grid_selector"};
            connect_options custom;
            for (const char* key : moved) {
                auto it = map.find(key);
                if (it != map.end()) {
                    custom.insert(*it);
                    map.erase(it);
                }
            }
            if (!custom.empty())
                append_options(event, "customization", custom);
        }
        if (!map.empty())
            append_options(event, target, map);
    } catch (...) {
        tovu::errlog("config_init").caught("append_options");
    }
}

void configuration_init::append_options(const std::string& event, const std::string& target,
                                        const connect_options& options) {
    tovu::errlog("append_options").fmt_verbose("%1%.%2%: %3%", event, target,
                                               redacted_params(options));
    config->append("app_on." + event + "." + target, options);
    config->set("app_run." + target, "true");
}

void configuration_init::read_branch(const std::string& path) {
    try {
        std::string text;
        tovu::get_file(text, path);
        url_params map;
        std::vector<std::string> pairs;
        tokenize(pairs, text, '&');
        for (const std::string& pair : pairs) {
            const size_t eq = pair.find('=');
            const std::string key = urldecode(pair.substr(0, eq), true);
            if (!key.empty())
                map.emplace(key, eq == std::string::npos ? std::string()
                                                         : urldecode(pair.substr(eq + 1), true));
        }
        config->append("platform_info", map);
        config->append("branch", map);
    } catch (...) {
        // An absent file reads as an empty one; a broken one is worth a line.
        if (tovu::file_exists(path))
            tovu::errlog("config_init").caught("read branch");
    }
}

void configuration_init::check_cmdline(std::vector<std::string>* list) {
    const std::vector<std::string> args = config->get_vector("app_args");
    tovu::errlog("configuration")
        .fmt_verbose("checking %1% cmdline arguments: \"%2%\"", args.size(), redacted_cmdline(args));
    struct option {
        const char* name;
        const char* path;
        const char* path2;
    };
    static const option table[] = {
        {"--output-file", "options.code-output-file", nullptr},
        {"--session-message", "options.session-message", nullptr},
        {"--proxy-notification", "options.proxy-notification", nullptr},
        {"--proxy-address", "app_on.load.connect.connect", "app_on.load.connect.original"},
        {"--proxy-address-hint", "app_on.load.connect.hint", nullptr},
        {"--httpt-port", "app_on.load.connect.httpt_port", nullptr},
        {"--conn-options", nullptr, nullptr},
        {"--force-transport", "app_on.load.connect.force", nullptr},
        {"--username", "auth.username", nullptr},
        {"--password", "auth.password", nullptr},
        {"--web-login", "auth.weblogin", nullptr},
    };
    for (size_t i = 0; i < args.size(); ++i) {
        if (get_arg_value(args, "--auto-close", i, false)) {
            config->set("options.auto_close", "true");
            continue;
        }
        for (const option& o : table) {
            if (!get_arg_value(args, o.name, i, true))
                continue;
            if (!o.path) {
                config->append("app_on.load.connect", cgi_parse_param(args[i]));
            } else {
                config->set(o.path, args[i]);
                if (o.path2)
                    config->set(o.path2, args[i]);
            }
            break;
        }
    }
    if (list)
        *list = args;
}

}  // namespace velmora

namespace velmora {

void startup_configuration(configuration_init& start, const std::string& conf_file,
                           const std::string& static_dir, bool instant,
                           const std::vector<std::string>& args) {
    if (!conf_file.empty())
        start.read_conf(conf_file);
    if (!static_dir.empty())
        start.read_branch(static_dir + "/branch.txt");
    if (instant && !conf_file.empty())
        start.read_cmdline_file(tovu::dirname(conf_file) + "/cmdline.txt", true, nullptr);
    if (!static_dir.empty() &&
        !start.read_cmdline_file(static_dir + "/custom_cmdline.txt", true, nullptr) && instant)
        start.read_cmdline_file(static_dir + "/custom_cmdline_desk.txt", true, nullptr);
    start.read_cmdline(args, false);
    start.check_cmdline(nullptr);
    start.view()->erase("app_on.load.connect.connect");
    start.view()->erase("app_on.load.connect.original");
    start.grid_read();
}

}  // namespace velmora
