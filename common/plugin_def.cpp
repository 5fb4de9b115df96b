#include "common/plugin_def.h"

#include <memory>
#include <mutex>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/kvfile.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/lzpack.h"
#include "tovu-rpt/tovu_packet.h"

namespace velmora {

const char* const k_default_library_ending = ".so";

namespace {

std::mutex g_folders_mutex;
plugin_folders g_folders;

std::map<std::string, tovu::refc_obj<plugin_extracted>>& extracted_libs() {
    static auto* table = new std::map<std::string, tovu::refc_obj<plugin_extracted>>();
    return *table;
}

std::string with_slash(const std::string& folder) {
    return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

void append_refusal(std::string& error, const std::string& full_name, const char* why) {
    error += "Plugin \"" + full_name + "\" not used due to " + why + "\r\n";
}

}  // namespace

void set_loc_folders(const plugin_folders& folders) {
    std::lock_guard<std::mutex> l(g_folders_mutex);
    g_folders = folders;
}

namespace {
plugin_folders folders() {
    std::lock_guard<std::mutex> l(g_folders_mutex);
    if (g_folders.instance.empty()) {
        const std::string base = tovu::private_base_dir();
        g_folders.instance = base + "/instance";
        g_folders.plugins = base + "/plugins";
    }
    return g_folders;
}
}  // namespace

std::string get_loc_instance() { return folders().instance; }
std::string get_loc_plugins() { return folders().plugins; }
std::string get_loc_plugins_resource() { return folders().resource; }

bool plugin_def::g_use_installed_plugins_only = false;

tovu::rec_mutex& plugin_def::g_plugins_mtx() {
    static tovu::rec_mutex* m = new tovu::rec_mutex();
    return *m;
}

plugin_def::plugin_def(const std::string& source, bool is_file) {
    if (is_file)
        tovu::get_file(package, source);
    else
        package = source;
    tovu::kv_load_content(package, properties, &payload);
}

plugin_def::plugin_def(const kv_map& listed) : properties(listed) {
    if (value("auto_start") == "true")
        properties["auto_dl"] = "true";
}

std::string plugin_def::value(const char* key) const {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

std::string plugin_def::get_full_name(const kv_map& p) {
    auto name = p.find("name");
    auto version = p.find("version");
    std::string full = (name == p.end() ? std::string() : name->second) + "_" +
                       (version == p.end() ? std::string() : version->second);
    for (char& c : full)
        if (c == '.')
            c = '_';
    return full;
}

std::set<std::string> plugin_def::channels(const kv_map& p) {
    std::set<std::string> out;
    auto it = p.find("channels");
    if (it != p.end()) {
        std::vector<std::string> names;
        tokenize(names, it->second, ',');
        for (const std::string& n : names)
            if (!n.empty())
                out.insert(n);
    }
    if (out.empty()) {
        auto name = p.find("name");
        out.insert(name == p.end() ? std::string() : name->second);
    }
    return out;
}

std::string plugin_def::get_plugin_path(const std::string& folder,
                                        const std::string& extension) const {
    return folder + "/" + get_full_name() + "_" + get_platform() + "." + extension;
}

std::string plugin_def::get_binary_file(const std::set<std::string>& paths) const {
    std::string ending = value("lib");
    if (ending.empty())
        ending = k_default_library_ending;
    for (const std::string& p : paths)
        if (ends_with(p, ending))
            return p;
    return std::string();
}

bool plugin_def::verify_sig() const { return verify_sig(tovu::kv_build_keys()); }

bool plugin_def::verify_sig(const tovu::kv_trusted_keys& keys) const {
    if (!properties.count("signature"))
        return false;
    try {
        return tovu::kv_verify_trusted(keys, properties, &payload);
    } catch (...) {
        return false;
    }
}

plugin_def_ptr plugin_def::prepare_plugin_load(const std::string& source, bool is_file,
                                               const std::string& expected_signature,
                                               std::string& error) {
    tovu::errlog("plugin_def").fmt_verbose("trying to prepare plugin: %1%",
                                           is_file ? source : std::string("buffer"));
    plugin_def_ptr def;
    try {
        def = new plugin_def(source, is_file);
    } catch (...) {
        return plugin_def_ptr();
    }
    if (!expected_signature.empty() && expected_signature != def->value("signature")) {
        append_refusal(error, def->get_full_name(), "mismatch in signature.");
        return plugin_def_ptr();
    }
    if (!def->verify_sig()) {
        append_refusal(error, def->get_full_name(), "invalid signature.");
        return plugin_def_ptr();
    }
    return def;
}

plugin_def_ptr plugin_def::prepare_plugin(const std::string& source, bool is_file,
                                          const kv_map& listed, std::string& error, bool save) {
    std::string expected;
    if (!is_file) {
        auto it = listed.find("signature");
        if (it != listed.end())
            expected = it->second;
    }
    plugin_def_ptr def = prepare_plugin_load(source, is_file, expected, error);
    if (!def || !def->extract_plugin(&save))
        return plugin_def_ptr();
    if (save)
        def->save_plugin();
    return def;
}

bool plugin_def::extract_plugin(bool* save) {
    const std::string full = get_full_name();
    if (!plugin_extracted::library_file(full).empty()) {
        avail = avail_extracted;
        if (save)
            *save = false;
        return true;
    }
    const std::string instance = get_loc_instance();
    tovu::create_directory_tree(instance);
    std::set<std::string> files;
    std::unique_ptr<tovu::lock_directory> lock(tovu::extract_lz_files_ex(instance, payload, &files));
    if (!lock)
        return false;
    avail = avail_invalid;
    const std::string library = get_binary_file(files);
    if (library.empty()) {
        plugin_extracted cleanup(std::string(), files, lock.release());
        return false;
    }
    avail = avail_extracted;
    plugin_extracted::add_extracted(full, library, files, lock.release());
    return true;
}

bool plugin_def::save_plugin() const {
    try {
        const std::string folder = get_loc_plugins();
        tovu::create_directory_tree(folder);
        tovu::put_file(get_plugin_path(folder, "plugin"), package);
        return true;
    } catch (...) {
        return false;
    }
}

bool plugin_def::is_installed() {
    const std::string full = get_full_name();
    if (!plugin_extracted::library_file(full).empty())
        return true;
    const std::string folder = get_loc_plugins_resource() + "/" + full;
    try {
        std::set<std::string> files;
        tovu::read_dir dir(folder);
        for (std::string name = dir.next(); !name.empty(); name = dir.next())
            if (name != "." && name != "..")
                files.insert(folder + "/" + name);
        const std::string library = get_binary_file(files);
        if (!library.empty()) {
            plugin_extracted::add_extracted(full, library, std::set<std::string>(), nullptr);
            return true;
        }
    } catch (...) {
        return false;
    }
    tovu::errlog("plugin").fmt_verbose("not installed in %1%", folder);
    return false;
}

void plugin_def::link_definition(const plugin_def& from, plugin_def& to) {
    if (from.value("auto_start") == "true")
        to.properties["auto_start"] = "true";
}

void plugin_def::update_def(plugin_def& other) {
    if (&other == this)
        return;
    for (const auto& p : other.properties)
        properties.emplace(p.first, p.second);
    link_definition(other, *this);
    payload = other.payload;
    avail = other.avail;
}

void plugin_def::extract_plugins(const std::string& source_folder,
                                 const std::string& target_folder) {
    const tovu::errlog log("extract_plugins");
    const std::string source = with_slash(source_folder);
    const std::string target = with_slash(target_folder.empty() ? source_folder : target_folder);
    try {
        tovu::create_directory_tree(target);
    } catch (...) {
        // It may be there already; what uses it next reports a real fault.
    }
    std::vector<std::string> packages;
    tovu::find_files(packages, source + "*.plugin");
    log.fmt_verbose("got %1% plugins", packages.size());
    std::map<std::string, kv_map> index;
    try {
        netbuf nb;
        tovu::get_file(nb, target + "plugins.map");
        tovu_packet<std::map<std::string, kv_map>>::pop(nb, index);
    } catch (...) {
        index.clear();
    }
    for (const std::string& file : packages) {
        log.fmt_verbose("checking %1%", file);
        std::string error;
        plugin_def_ptr def = prepare_plugin_load(file, true, std::string(), error);
        if (!def) {
            log.fmt_verbose("error %1%", error);
            continue;
        }
        log.fmt_verbose("... extracting");
        tovu::lock_directory* raw = nullptr;
        std::set<std::string> files;
        const bool failed = tovu::extract_lz_files(target, def->payload, &files, &raw, std::string());
        std::unique_ptr<tovu::lock_directory> lock(raw);
        if (failed || !lock)
            continue;
        log.fmt_verbose("... done");
        def->properties["path"] = lock->path();
        index[def->get_full_name()] = def->properties;
        if (source != target) {
            log.fmt_verbose("... copy");
            try {
                tovu::copy_file(file, target + tovu::basename(file));
            } catch (...) {
                continue;
            }
        }
    }
    if (!index.empty()) {
        log.fmt_verbose("extracted %1% plugins", index.size());
        try {
            netbuf nb;
            tovu_packet<std::map<std::string, kv_map>>::push(nb, index);
            tovu::put_file(target + "plugins.map", nb);
        } catch (...) {
            tovu::errlog("plugin_def").caught("save plugins.map");
        }
    }
}

plugin_extracted::plugin_extracted(std::string library, std::set<std::string> files,
                                   tovu::lock_directory* lock)
    : m_files(std::move(files)), m_library(std::move(library)), m_lock(lock) {}

plugin_extracted::~plugin_extracted() {
    delete_files();
    delete m_lock;
}

void plugin_extracted::delete_files() {
    while (!m_files.empty()) {
        const std::string first = *m_files.begin();
        try {
            tovu::delete_file(first);
        } catch (...) {
            try {
                tovu::delete_locked_file(first);
            } catch (...) {
                return;
            }
        }
        m_files.erase(m_files.begin());
    }
}

std::string plugin_extracted::library_file(const std::string& full_name) {
    tovu::rec_lock l(plugin_def::g_plugins_mtx());
    auto it = extracted_libs().find(full_name);
    return it == extracted_libs().end() ? std::string() : it->second->m_library;
}

void plugin_extracted::add_extracted(const std::string& full_name, const std::string& library,
                                     const std::set<std::string>& files,
                                     tovu::lock_directory* lock) {
    tovu::refc_obj<plugin_extracted> record(new plugin_extracted(library, files, lock));
    tovu::refc_obj<plugin_extracted> old;
    {
        tovu::rec_lock l(plugin_def::g_plugins_mtx());
        old = extracted_libs()[full_name];
        extracted_libs()[full_name] = record;
    }
}

}  // namespace velmora
