#include "common/settings.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "tovu-rpt/config_store.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/threads.h"

namespace velmora {

using plugin_abi::Binary;
using plugin_abi::CommandLine;
using plugin_abi::ConfigurationIni;
using plugin_abi::FeaturesSession;
using plugin_abi::RegistryCurrentUser;
using plugin_abi::RegistryLocalMachine;
using plugin_abi::RunningSession;

namespace {

using vorqjson::element;

struct schema_store {
    tovu::rec_mutex mutex;
    std::map<std::string, settings_schema_item> items;
    settings defaults{""};
};

struct option_store {
    tovu::rec_mutex mutex;
    std::map<std::string, std::string> product_options;
    std::map<std::string, std::string> common_options;
};

struct globals {
    std::mutex mutex;
    configuration_ptr root;
    std::shared_ptr<schema_store> schema;
    std::shared_ptr<option_store> options;
    std::function<void(const std::string&)> changed;
    connect_options_io io;
};

globals& g() {
    static globals* instance = new globals();
    return *instance;
}

configuration_ptr root_view() {
    std::lock_guard<std::mutex> l(g().mutex);
    return g().root;
}
std::shared_ptr<schema_store> schema() {
    std::lock_guard<std::mutex> l(g().mutex);
    return g().schema;
}
std::shared_ptr<option_store> options() {
    std::lock_guard<std::mutex> l(g().mutex);
    return g().options;
}
connect_options_io io() {
    std::lock_guard<std::mutex> l(g().mutex);
    return g().io;
}

// The default option storage: one value per option under the product's key.
std::string options_key(const std::string& product) {
    return product.empty() ? std::string("Connect options") : "Connect options\\" + product;
}
void default_import(std::map<std::string, std::string>& out, const std::string& product) {
    std::map<std::string, std::string> stored;
    xstd::list_config_values_ex(xstd::storage_user, options_key(product), stored);
    for (const auto& s : stored)
        out.emplace(s.first, s.second);
}
void default_store(const std::map<std::string, std::string>& values, const std::string& product) {
    xstd::delete_config_storage(xstd::storage_user, options_key(product));
    for (const auto& v : values) {
        if (!v.second.empty())
            xstd::set_config_string_ex(xstd::storage_user, options_key(product) + "\\" + v.first,
                                       v.second);
    }
}

void reload_options(option_store& store) {
    const connect_options_io o = io();
    store.product_options.clear();
    store.common_options.clear();
    if (o.import_options) {
        o.import_options(store.product_options, "Velmora");
        o.import_options(store.common_options, "");
    }
}

std::string lower(const std::string& text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

bool text_of(const element& e, std::string& out) {
    if (e.type() == element::type_string) {
        out = *e.c_string();
        return true;
    }
    if (e.type() == element::type_binary) {
        out = e.c_netbuf()->to_string();
        return true;
    }
    return false;
}

long long parse_number(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    return errno ? 0 : v;
}

element number(long long v) {
    element e;
    *e.make_number() = v;
    return e;
}

element normalise(int32_t type, const element& e) {
    return settings::text_to_element(type, settings::element_to_text(type, e));
}

std::string store_key(const std::string& prefix, const std::string& key) {
    std::string path = prefix + key;
    replace_all(path, ".", "\\");
    return path;
}

std::string option_name(const std::string& key, const settings_schema_item& item) {
    return key.substr(std::min<size_t>(key.size(), static_cast<size_t>(item.option_offset)));
}

}  // namespace

settings::settings(const std::string& root) : paths(levels), root(root) {}

void settings::set_changed_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> l(g().mutex);
    g().changed = std::move(hook);
}

void settings::set_connect_options_io(const connect_options_io& o) {
    {
        std::lock_guard<std::mutex> l(g().mutex);
        g().io = o;
    }
    if (auto store = options()) {
        tovu::rec_lock l(store->mutex);
        reload_options(*store);
    }
}

void settings::startup(const configuration_ptr& root) {
    auto store = std::make_shared<schema_store>();
    auto opts = std::make_shared<option_store>();
    {
        std::lock_guard<std::mutex> l(g().mutex);
        g().root = root;
        g().schema = store;
        g().options = opts;
        if (!g().io.import_options)
            g().io = connect_options_io{default_import, default_store};
    }
    {
        tovu::rec_lock l(opts->mutex);
        reload_options(*opts);
    }
    std::vector<std::string>& p = store->defaults.paths;
    p.assign(levels, std::string());
    p[Binary] = "settings.defaults.";
    p[ConfigurationIni] = "config.conf_ini.";
    p[RegistryLocalMachine] = "Velmora\\";
    p[RegistryCurrentUser] = "Velmora\\";
    p[CommandLine] = "config.app_on.";
    root->set_vector("config.settings.paths", p);
    root->set_vector("settings.paths", p);
}


void settings::path_set(const configuration_ptr& view, plugin_abi::settings_origin origin,
                        const std::string& prefix) {
    if (origin < 0 || origin >= levels)
        return;
    std::vector<std::string> list = view->get_vector("settings.paths");
    if (list.size() < static_cast<size_t>(levels))
        list.resize(levels);
    list[origin] = prefix;
    view->set_vector("settings.paths", list);
}

void settings::paths_clear() { paths.assign(levels, std::string()); }

void settings::paths_load() {
    paths_clear();
    configuration_ptr doc = root_view();
    if (doc) {
        for (;;) {
            element list;
            if (doc->get_element(vorqjson::prefix_path(root, "settings.paths"), list) &&
                list.c_array()) {
                const vorqjson::array_type& a = *list.c_array();
                for (size_t i = 0; i < a.size() && i < static_cast<size_t>(levels); ++i) {
                    std::string text;
                    if (text_of(a[i], text))
                        paths[i] = text;
                }
                break;
            }
            const size_t dot = root.rfind('.');
            if (dot == std::string::npos)
                break;
            root.resize(dot);
        }
    }
    tovu::errlog("settings").fmt_verbose("using paths root: %1%", root);
}

element settings::text_to_element(int32_t type, const std::string& text) {
    switch (type) {
    case 0: {
        const std::string l = lower(text);
        return number(l == "1" || l == "true" ? 1 : 0);
    }
    case 2:
        return number(parse_number(text));
    case 4:
        return number(text.empty() ? 0 : 1);
    default:
        return vorqjson::elementencode(text).value;
    }
}

std::string settings::element_to_text(int32_t type, const element& e) {
    std::string text;
    const bool is_text = text_of(e, text);
    const long long* n = e.c_number();
    switch (type) {
    case 0:
        if (n)
            return *n ? "true" : "false";
        if (is_text)
            return text == "1" || text == "true" ? "true" : "false";
        return std::string();
    case 2:
        if (n)
            return std::to_string(*n);
        if (is_text)
            return std::to_string(parse_number(text));
        return std::string();
    case 4:
        if (n)
            return *n ? "1" : "";
        if (is_text)
            return text == "1" || text == "true" ? "1" : "";
        return std::string();
    default:
        return is_text ? text : std::string();
    }
}

bool settings::find_item(const std::string& key, int32_t origin, settings_schema_item& item) const {
    if (key.empty())
        return false;
    if (origin < -1 || origin >= levels) {
        tovu::errlog("settings_schema").fmt_verbose("invalid type %2%(%1%)", origin, key);
        return false;
    }
    auto store = schema();
    if (store) {
        tovu::rec_lock l(store->mutex);
        auto it = store->items.find(key);
        if (it != store->items.end()) {
            item = it->second;
            return true;
        }
    }
    tovu::errlog("settings_schema").fmt_verbose("invalid schema %2%(%1%)", origin, key);
    return false;
}

bool settings::read_level(const std::string& key, const settings_schema_item& item, int level,
                          element& value) const {
    if (level < 0 || level >= levels || paths[level].empty())
        return false;
    const std::string& prefix = paths[level];
    configuration_ptr doc = root_view();
    switch (level) {
    case RegistryLocalMachine:
    case RegistryCurrentUser: {
        if (item.features)
            return false;
        if (item.option_offset) {
            auto store = options();
            if (!store)
                return false;
            tovu::rec_lock l(store->mutex);
            const auto& map =
                level == RegistryLocalMachine ? store->common_options : store->product_options;
            auto it = map.find(option_name(key, item));
            if (it == map.end())
                return false;
            value = text_to_element(item.type, it->second);
            return true;
        }
        const std::string text = xstd::get_config_string_ex(
            level == RegistryLocalMachine ? xstd::storage_system : xstd::storage_user,
            store_key(prefix, key));
        if (text.empty())
            return false;
        value = text_to_element(item.type, text);
        return true;
    }
    case CommandLine: {
        if (!doc)
            return false;
        for (const settings_cmd_line& line : item.cmd_lines) {
            element found;
            if (!doc->get_element(prefix + line.path, found))
                continue;
            std::string text = element_to_text(1, found);
            if (text.empty() && !line.on_empty.empty())
                text = line.on_empty;
            if (item.type == 0 && !line.neq.empty())
                text = text == line.neq ? "false" : "true";
            value = text_to_element(item.type, text);
            return true;
        }
        return false;
    }
    default: {
        element found;
        if (!doc || !doc->get_element(prefix + key, found))
            return false;
        value = normalise(item.type, found);
        return true;
    }
    }
}

bool settings::get(const std::string& key, element& value,
                   plugin_abi::settings_origin& origin) const {
    settings_schema_item item;
    if (!find_item(key, origin, item))
        return false;
    if (origin != plugin_abi::DefaultValue)
        return read_level(key, item, origin, value);
    for (int level = item.features ? FeaturesSession : RunningSession; level >= 0; --level) {
        if (read_level(key, item, level, value)) {
            origin = static_cast<plugin_abi::settings_origin>(level);
            return true;
        }
    }
    return false;
}

bool settings::get(const std::string& key, std::string& text,
                   plugin_abi::settings_origin& origin) const {
    element value;
    if (!get(key, value, origin))
        return false;
    settings_schema_item item;
    find_item(key, -1, item);
    text = element_to_text(item.type, value);
    return true;
}

int settings::write_level(int32_t origin) const {
    if (origin != plugin_abi::DefaultValue)
        return origin;
    if (!paths[RunningSession].empty())
        return RunningSession;
    if (!paths[RegistryCurrentUser].empty())
        return RegistryCurrentUser;
    return Binary;
}

bool settings::update_product_option(const std::string& key, const settings_schema_item& item,
                                     const std::string& text) const {
    configuration_ptr doc = root_view();
    element def;
    if (!doc || paths[Binary].empty() || !doc->get_element(paths[Binary] + key, def))
        return false;
    const std::string def_text = element_to_text(item.type, def);
    auto store = options();
    if (!store)
        return false;
    const std::string name = option_name(key, item);
    tovu::rec_lock l(store->mutex);
    auto common = store->common_options.find(name);
    const bool same_as_common = common != store->common_options.end() && common->second == text;
    if (!text.empty() && !same_as_common && text != def_text)
        store->product_options[name] = text;
    else
        store->product_options.erase(name);
    const connect_options_io o = io();
    if (o.store_options)
        o.store_options(store->product_options, "Velmora");
    reload_options(*store);
    return true;
}

bool settings::set(const std::string& key, const std::string& text,
                   const plugin_abi::settings_origin& origin) const {
    settings_schema_item item;
    if (!find_item(key, origin, item))
        return false;
    return set(key, text_to_element(item.type, text), origin);
}

bool settings::set(const std::string& key, const element& value,
                   const plugin_abi::settings_origin& origin) const {
    settings_schema_item item;
    if (!find_item(key, origin, item))
        return false;
    const int level = write_level(origin);
    if (value.is_null() || paths[level].empty())
        return false;
    const element typed = normalise(item.type, value);
    switch (level) {
    case CommandLine:
    case FeaturesSession:
        return false;
    case RegistryLocalMachine:
    case RegistryCurrentUser:
        if (item.option_offset) {
            if (level == RegistryLocalMachine ||
                !update_product_option(key, item, element_to_text(item.type, typed)))
                return false;
        } else if (!xstd::set_config_string_ex(
                       level == RegistryLocalMachine ? xstd::storage_system : xstd::storage_user,
                       store_key(paths[level], key), element_to_text(item.type, typed))) {
            return false;
        }
        break;
    default: {
        configuration_ptr doc = root_view();
        if (!doc)
            return false;
        doc->set_element(paths[level] + key, typed);
    }
    }
    changed(key);
    return true;
}

bool settings::erase(const std::string& key, const plugin_abi::settings_origin& origin) const {
    settings_schema_item item;
    if (!find_item(key, origin, item))
        return false;
    const int level = write_level(origin);
    if (!paths[level].empty()) {
        switch (level) {
        case CommandLine:
        case FeaturesSession:
            break;
        case RegistryLocalMachine:
        case RegistryCurrentUser:
            if (!item.option_offset)
                xstd::set_config_string_ex(
                    level == RegistryLocalMachine ? xstd::storage_system : xstd::storage_user,
                    store_key(paths[level], key), std::string());
            else if (level == RegistryCurrentUser)
                update_product_option(key, item, std::string());
            break;
        default:
            if (configuration_ptr doc = root_view())
                doc->erase(paths[level] + key);
        }
    }
    changed(key);
    return true;
}

void settings::changed(const std::string& key) const {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> l(g().mutex);
        hook = g().changed;
    }
    if (hook)
        hook(key);
}

void settings::schema_add(const std::string& name, const element& info) {
    for (const char* cls : {"settings", "features", "connect_options"})
        schema_add(name, info, cls);
}

void settings::schema_add(const std::string& name, const element& info,
                          const std::string& class_name) {
    auto store = schema();
    configuration_ptr doc = root_view();
    if (!store || !doc)
        return;
    const element* members = info.c_get(class_name);
    const vorqjson::object_type* object = members ? members->c_object() : nullptr;
    if (!object)
        return;
    const tovu::errlog log("add_schema");
    for (const auto& member : *object) {
        const std::string key = name + "." + member.first;
        log.fmt_verbose("checking %1%", key);
        std::map<std::string, std::string> def;
        if (!vorqjson::simplify(&member.second, def)) {
            log.fmt_verbose("invalid definition");
            continue;
        }
        if (def["text"].empty()) {
            log.fmt_verbose("missing text");
            continue;
        }
        {
            tovu::rec_lock l(store->mutex);
            if (store->items.count(key)) {
                log.fmt_verbose("schema item already exists");
                continue;
            }
        }
        settings_schema_item item;
        element completed(member.second);
        item.features = class_name == "features";
        if (class_name == "connect_options")
            item.option_offset = static_cast<int32_t>(key.find('.') + 1);
        std::string type = def["type"];
        if (type == "permission") {
            type = "boolean";
            *completed.get("type").make_string() = type;
        }
        if (type == "boolean") {
            item.type = 0;
        } else if (type == "number") {
            item.type = 2;
        } else if (type == "text") {
            item.type = 1;
        } else if (type == "folder") {
            item.type = 3;
        } else if (type == "exists") {
            item.type = 4;
        } else {
            tovu::errlog("settings_schema_item").fmt_verbose("invalid type %1%", type);
            continue;
        }
        item.readonly = def["readonly"] == "true";
        *completed.get("connect_option").make_number() = item.option_offset ? 1 : 0;
        *completed.get("readonly").make_number() = item.readonly ? 1 : 0;
        *completed.get("class").make_string() = class_name;
        const element* values = member.second.c_get("values");
        if (values && values->c_array()) {
            vorqjson::array_type rebuilt;
            for (const element& v : *values->c_array()) {
                const element* id = v.c_object() ? v.c_get("id") : nullptr;
                const element* text = v.c_object() ? v.c_get("text") : nullptr;
                if (!id || !text)
                    continue;
                element choice;
                choice.get("id") = normalise(item.type, *id);
                choice.get("text") = *text;
                rebuilt.push_back(std::move(choice));
            }
            completed.get("values").set(rebuilt);
        }
        doc->set_element("settings.schema." + key, completed);

        const element* cmd = member.second.c_get("cmd");
        std::vector<const element*> lines;
        if (cmd && cmd->c_array()) {
            for (const element& e : *cmd->c_array())
                lines.push_back(&e);
        } else if (cmd && !cmd->is_null()) {
            lines.push_back(cmd);
        }
        for (const element* e : lines) {
            std::map<std::string, std::string> line;
            if (!vorqjson::simplify(e, line)) {
                tovu::errlog("settings").fmt_verbose("invalid deault_cmd line");
                continue;
            }
            if (line["on"].empty()) {
                tovu::errlog("settings").fmt_verbose("missing 'on' key");
                continue;
            }
            const std::string k = line["key"].empty() ? member.first : line["key"];
            item.cmd_lines.push_back({line["on"] + "." + name + "." + k, line["neq"],
                                      line["on_empty"]});
        }
        if (class_name == "connect_options")
            item.cmd_lines.push_back({"load." + key, "", ""});

        const std::string def_text = item.type == 3 ? std::string() : def["default"];
        doc->set_element(store->defaults.paths[Binary] + key, text_to_element(item.type, def_text));
        tovu::rec_lock l(store->mutex);
        store->items.emplace(key, std::move(item));
    }
}

}  // namespace velmora
