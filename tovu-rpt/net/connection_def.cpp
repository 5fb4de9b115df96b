#include "tovu-rpt/net/connection_def.h"

#include <cctype>

#include "tovu-rpt/exception.h"

namespace tovu {

connection_def::connection_def(xstd::StorageLocation s) : scope(s) { init({}); }

connection_def::connection_def(const std::map<std::string, std::string>& values, xstd::StorageLocation s)
    : scope(s) {
    init(values);
}

connection_def::connection_def(const std::string& grid_id, const std::string& conf, const std::string& cp_protocol,
                               xstd::StorageLocation s)
    : scope(s) {
    init({{"grid_id", grid_id}, {"grid_conf", conf}, {"cp_protocol", cp_protocol}});
}

connection_def::~connection_def() = default;

void connection_def::fix_reg_conf(std::string& name) {
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = ' ';
    for (size_t at; (at = name.find("  ")) != std::string::npos;) name.replace(at, 2, " ");
    for (size_t at; (at = name.find(" .")) != std::string::npos;) name.replace(at, 2, ".");
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    if (name.empty()) name = "tmp";
}

void connection_def::init(const std::map<std::string, std::string>& values) {
    auto value = [&](const char* key) {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    grid_conf = value("grid_conf");
    fix_reg_conf(grid_conf);
    if (scope == xstd::storage_user) {
        user_conf = value("user_conf");
        fix_reg_conf(user_conf);
    }
    for (const char* key : {"grid_id", "cp_protocol"}) {
        const std::string given = value(key);
        if (!given.empty() && get_grid_setting(key).empty()) set_grid_setting(key, given);
    }
}

std::string connection_def::get_grid_conf() const {
    if (grid_conf.empty()) throw exception::function("get_grid_conf");
    return "Grid\\" + grid_conf;
}

std::string connection_def::get_user_conf() const {
    if (user_conf.empty() || scope != xstd::storage_user) throw exception::function("get_user_conf");
    return get_grid_conf() + "\\Users\\" + user_conf;
}

std::string connection_def::get_grid_setting(const std::string& name) const {
    return xstd::get_config_string_ex(scope, get_grid_conf() + "\\" + name);
}

void connection_def::set_grid_setting(const std::string& name, const std::string& value) {
    xstd::set_config_string_ex(scope, get_grid_conf() + "\\" + name, value, xstd::storage_file);
}

bool connection_def::exists() const { return xstd::exists_config_storage(scope, get_grid_conf() + "\\"); }

std::string connection_def::get_grid_id() const { return get_grid_setting("grid_id"); }
std::string connection_def::get_cp_protocol() const { return get_grid_setting("cp_protocol"); }
std::string connection_def::get_address() { return get_grid_setting("address"); }

}  // namespace tovu
