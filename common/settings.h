// Typed, declared settings with nine origins.
//
// A schema item (declared from an information packet) fixes a setting's type,
// default and the command-line options that may supply it. A value may
// exist at levels 0 (built-in default) to 8 (features of the session);
// reading without an origin gives the highest level that has one. Levels
// live in the configuration tree, except 4 and 5 (the configuration store,
// system and user location; connection options in the stored connect
// options). Each settings object maps the levels to path prefixes
// ("settings.paths"); an empty prefix means the level does not exist for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/configuration.h"
#include "common/plugin_abi.h"

namespace velmora {

struct settings_cmd_line {
    std::string path;
    std::string neq;
    std::string on_empty;
};

struct settings_schema_item {
    int32_t type = 1;  // 0 boolean, 1 text, 2 number, 3 folder, 4 exists
    bool readonly = false;
    int32_t option_offset = 0;  // connection options: where the option name starts
    bool features = false;
    std::vector<settings_cmd_line> cmd_lines;
};

// Where the stored connection options of a product ("" for the common set)
// are read and written. The default keeps them in the configuration store.
struct connect_options_io {
    std::function<void(std::map<std::string, std::string>&, const std::string&)> import_options;
    std::function<void(const std::map<std::string, std::string>&, const std::string&)>
        store_options;
};

class settings : public tovu::refc_obj_class {
public:
    static const int levels = 9;

    explicit settings(const std::string& root);

    // Once, with the root view: creates the schema and connection-option
    // stores and writes the process-wide paths list.
    static void startup(const configuration_ptr& root);
    // Declares the classes "settings", "features" and "connect_options".
    static void schema_add(const std::string& name, const vorqjson::element& info);
    static void schema_add(const std::string& name, const vorqjson::element& info,
                           const std::string& class_name);
    // Replaces the entry of origin in the view's "settings.paths".
    static void path_set(const configuration_ptr& view, plugin_abi::settings_origin origin,
                         const std::string& prefix);

    // Called with the key after every successful set and every erase of a
    // declared key (the host turns it into "settings.changed." + key).
    static void set_changed_hook(std::function<void(const std::string&)> hook);
    // Replaces how connection options are stored (the transport layer's).
    static void set_connect_options_io(const connect_options_io& io);

    void paths_load();
    void paths_clear();

    bool get(const std::string& key, vorqjson::element& value,
             plugin_abi::settings_origin& origin) const;
    bool get(const std::string& key, std::string& text, plugin_abi::settings_origin& origin) const;
    bool set(const std::string& key, const std::string& text,
             const plugin_abi::settings_origin& origin) const;
    bool set(const std::string& key, const vorqjson::element& value,
             const plugin_abi::settings_origin& origin) const;
    bool erase(const std::string& key, const plugin_abi::settings_origin& origin) const;

    // Typed forms of a value; an element of another kind gives "".
    static vorqjson::element text_to_element(int32_t type, const std::string& text);
    static std::string element_to_text(int32_t type, const vorqjson::element& e);

    std::vector<std::string> paths;
    std::string root;

private:
    bool find_item(const std::string& key, int32_t origin, settings_schema_item& item) const;
    bool read_level(const std::string& key, const settings_schema_item& item, int level,
                    vorqjson::element& value) const;
    int write_level(int32_t origin) const;
    bool update_product_option(const std::string& key, const settings_schema_item& item,
                               const std::string& text) const;
    void changed(const std::string& key) const;
};

}  // namespace velmora
