// Plug-in packages and the host's record of one plug-in.
//
// A package ("*.plugin") is a key=value property block, a zero byte and an
// LZMA-compressed minitar payload with the plug-in's library and files. Its
// signature (RSA over SHA-512 of the canonical properties, NUL and payload)
// is checked before anything is extracted; a release build trusts only the
// release key. Extraction goes into a locked folder of the instance folder;
// plugin_extracted keeps, per full name, what was extracted.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "tovu-rpt/kvfile.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/threads.h"

namespace velmora {

enum Plg_Avail : int32_t {
    avail_listed = 0,
    avail_wanted = 1,
    avail_prepare = 2,
    avail_downloading = 3,
    avail_downloaded = 4,
    avail_extracted = 5,
    avail_loaded = 6,
    avail_invalid = 7,
};

// The application's folders for plug-ins (the shell's; settable for tests
// and the headless tools): instance (extraction), plugins (saved
// packages), resource (installed with the application).
struct plugin_folders {
    std::string instance;
    std::string plugins;
    std::string resource;
};
void set_loc_folders(const plugin_folders& folders);
std::string get_loc_instance();
std::string get_loc_plugins();
std::string get_loc_plugins_resource();

// The file-name ending of plug-in libraries when a package names none.
extern const char* const k_default_library_ending;

class plugin_def : public tovu::refc_obj_class {
public:
    // A package from a file (is_file) or from its bytes. Throws
    // "kv_load_content" for bytes without the zero byte.
    plugin_def(const std::string& source, bool is_file);
    // The server's list entry; "auto_start" implies "auto_dl".
    explicit plugin_def(const kv_map& properties);

    static std::string get_full_name(const kv_map& properties);
    std::string get_full_name() const { return get_full_name(properties); }
    std::string get_name() const { return value("name"); }
    std::string get_platform() const { return value("platform"); }
    kv_map get_info() const { return properties; }
    bool auto_start() const { return value("auto_start") == "true"; }
    bool auto_dl() const { return value("auto_dl") == "true"; }
    static std::set<std::string> channels(const kv_map& properties);
    std::string get_plugin_path(const std::string& folder, const std::string& extension) const;
    std::string get_binary_file(const std::set<std::string>& paths) const;
    // Against this build's keys, or the given ones.
    bool verify_sig() const;
    bool verify_sig(const tovu::kv_trusted_keys& keys) const;

    // Null, with a line appended to error for a signature fault, when the
    // package cannot be used.
    static tovu::refc_obj<plugin_def> prepare_plugin_load(const std::string& source, bool is_file,
                                                          const std::string& expected_signature,
                                                          std::string& error);
    static tovu::refc_obj<plugin_def> prepare_plugin(const std::string& source, bool is_file,
                                                     const kv_map& listed, std::string& error,
                                                     bool save);
    bool extract_plugin(bool* save);
    bool save_plugin() const;
    bool is_installed();
    static void link_definition(const plugin_def& from, plugin_def& to);
    void update_def(plugin_def& other);
    static void extract_plugins(const std::string& source, const std::string& target);

    static tovu::rec_mutex& g_plugins_mtx();
    // Only plug-ins installed with the application are used.
    static bool g_use_installed_plugins_only;
    // The plug-in host start-up (root state, init interface, settings store,
    // built-in packets), once per process.
    static void startup(void* runtime_api, bool installed_only);

    Plg_Avail avail = avail_listed;
    bool preparing = false;
    netbuf downloaded;
    std::string download_error;
    int32_t download_result = 0;  // 0 none, 1 complete, -1 cancelled, -2 failed
    std::string package;
    kv_map properties;
    std::string payload;

private:
    std::string value(const char* key) const;
};

typedef tovu::refc_obj<plugin_def> plugin_def_ptr;
typedef ::kv_map kv_map;
inline kv_map kv_map_of(std::initializer_list<std::pair<const std::string, std::string>> pairs) {
    return kv_map(pairs);
}

class plugin_extracted : public tovu::refc_obj_class {
public:
    plugin_extracted(std::string library, std::set<std::string> files, tovu::lock_directory* lock);
    ~plugin_extracted() override;

    static std::string library_file(const std::string& full_name);
    static void add_extracted(const std::string& full_name, const std::string& library,
                              const std::set<std::string>& files, tovu::lock_directory* lock);
    void delete_files();

private:
    std::set<std::string> m_files;
    std::string m_library;
    tovu::lock_directory* m_lock;
};

}  // namespace velmora
