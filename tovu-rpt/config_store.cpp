// Configuration storage and keychain: see config_store.h.
#include "tovu-rpt/config_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "platform/sysroot.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/xstd.h"

namespace xstd {

namespace {

tovu::rec_mutex* g_storage_mutex = nullptr;
std::map<std::string, std::string>* g_overrides = nullptr;
std::atomic<unsigned> g_temp_counter{0};

tovu::rec_mutex& storage_mutex() {
    // Made on first use as well, so nothing fails before start-up.
    static tovu::rec_mutex* m = [] {
        if (!g_storage_mutex)
            __atomic_store_n(&g_storage_mutex, new tovu::rec_mutex(), __ATOMIC_RELEASE);
        g_overrides = new std::map<std::string, std::string>();
        return g_storage_mutex;
    }();
    return *m;
}

std::map<std::string, std::string>& overrides() {
    storage_mutex();
    return *g_overrides;
}

std::vector<std::string> segments(const std::string& path) {
    std::string p = path;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    while (replace_all(p, "//", "/")) {
    }
    std::vector<std::string> pieces;
    get_tokens(pieces, p, '/');
    if (pieces.empty())
        pieces.push_back("_");
    for (std::string& s : pieces)
        s = urlencode(s, urlencode_strict, true);
    return pieces;
}

std::string override_key(const std::string& file) { return "ex_" + file; }

void set_override(const std::string& file, const std::string& value) {
    tovu::rec_lock l(storage_mutex());
    overrides()[override_key(file)] = value;
}

void remove_override(const std::string& file) {
    tovu::rec_lock l(storage_mutex());
    overrides().erase(override_key(file));
}

const tovu::fmt_dbg g_set_log("set_config_string_ex");
const tovu::fmt_dbg g_secure_log("secure_storage");

// Writes value into a new file beside the target (created with its final
// mode, never following a link) and moves it over the target. The target
// keeps its old contents unless this returns true.
bool replace_file(const std::string& file, const std::string& value, StorageLocation location) {
    const std::string temp = tovu::dirname(file) + "/.kandrel-tmp-" + std::to_string(getpid()) + "-" +
                             std::to_string(++g_temp_counter);
    const mode_t mode = location == storage_user ? 0600 : 0644;
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // The creation mode passed the umask; a user's value is 0600 whatever
    // the umask says.
    if (location == storage_user && fchmod(fd, 0600) != 0)
        g_set_log.fmt_verbose("failed to chmod on sessions lock: %1%", tovu::system_error_string());
    bool ok = tovu::write_all(fd, value.data(), value.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), file.c_str()) == 0)
        return true;
    unlink(temp.c_str());
    return false;
}

// Our own temporary files begin with "." (a name no encoded segment has).
bool listed(const std::string& name) { return !name.empty() && name[0] != '.'; }

}  // namespace

void init_storage() { storage_mutex(); }

bool storage_ready() { return __atomic_load_n(&g_storage_mutex, __ATOMIC_ACQUIRE) != nullptr; }

std::string get_config_dir_ex(StorageLocation location) {
    if (location == storage_system)
        return platform::system_path("/etc/kandrel/");
    if (location == storage_user) {
        const char* home = getenv("HOME");
        std::string base = home ? home : "/tmp";
        if (base.empty() || base.back() != '/')
            base += "/";
        return base + ".kandrel" + "/";
    }
    return std::string();
}

std::string get_config_dir_ex(StorageLocation location, const std::string& path) {
    return get_config_dir_ex(location) + join_tokens("/", segments(path));
}

std::string get_config_string_ex(StorageLocation location, const std::string& path,
                                 StorageType* type) {
    const std::string file = get_config_dir_ex(location, path);
    if (type)
        *type = storage_memory;
    {
        tovu::rec_lock l(storage_mutex());
        auto it = overrides().find(override_key(file));
        if (it != overrides().end())
            return it->second;
    }
    if (type)
        *type = storage_file;
    std::string value;
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return value;
    try {
        tovu::get_file(value, file);
    } catch (...) {
        value.clear();
    }
    return value;
}

bool set_config_string_ex(StorageLocation location, const std::string& path,
                          const std::string& value, StorageType type) {
    const std::string file = get_config_dir_ex(location, path);
    if (type == storage_memory) {
        set_override(file, value);
        return true;
    }
    // Every folder on the way: a file in the way is deleted, a level that
    // cannot be made is left for the write to report.
    const std::string base = get_config_dir_ex(location);
    // The store's own folder and those above it (a fresh system root may
    // have no "etc" yet).
    if (base.size() > 1)
        platform::make_folders(base.substr(0, base.size() - 1), 0755);
    const std::vector<std::string> segs = segments(path);
    for (size_t i = 0; i < segs.size(); ++i) {
        // base, base + first segment, ... up to the file's folder.
        std::string name = base + join_ntokens("/", segs, 0, i);
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        if (name.empty())
            continue;
        struct stat st;
        if (stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            unlink(name.c_str());
        mkdir(name.c_str(), 0755);
    }
    remove_override(file);
    if (value.empty()) {
        // Deleting is the write here; a folder in the key's place holds no
        // value either.
        if (unlink(file.c_str()) == 0 || errno == ENOENT || errno == EISDIR)
            return true;
        return false;
    }
    if (replace_file(file, value, location))
        return true;
    if (location == storage_system)
        set_override(file, value);
    return false;
}

void list_config_keys_ex(StorageLocation location, const std::string& path,
                         std::vector<std::string>& keys) {
    const std::string folder = get_config_dir_ex(location, path);
    try {
        tovu::read_dir dir(folder);
        for (std::string name = dir.next(); !name.empty(); name = dir.next())
            if (listed(name) && tovu::is_directory(folder + "/" + name))
                keys.push_back(urldecode(name));
    } catch (...) {
        g_set_log.caught("list keys");
    }
}

void list_config_values_ex(StorageLocation location, const std::string& path,
                           std::map<std::string, std::string>& values) {
    const std::string folder = get_config_dir_ex(location, path);
    try {
        tovu::read_dir dir(folder);
        for (std::string name = dir.next(); !name.empty(); name = dir.next()) {
            if (!listed(name) || tovu::is_directory(folder + "/" + name))
                continue;
            try {
                std::string contents;
                tovu::get_file(contents, folder + "/" + name);
                values[urldecode(name)] = contents;
            } catch (...) {
                g_set_log.caught("get_file");
            }
        }
    } catch (...) {
        g_set_log.caught("list values");
    }
}

void delete_config_storage(StorageLocation location, const std::string& path) {
    std::string folder;
    try {
        folder = get_config_dir_ex(location, path);
        tovu::delete_recursive(folder);
    } catch (...) {
        // A path never written had nothing to delete.
        if (folder.empty() || tovu::file_exists(folder))
            g_set_log.caught("delete_recursive");
    }
}

bool exists_config_storage(StorageLocation location, const std::string& path) {
    return tovu::file_exists(get_config_dir_ex(location, path));
}

// --- Keychain ---

namespace {

std::atomic<const keychain_ops*> g_keychain{nullptr};

const char* service_name(const char* service) { return service ? service : "Kandrel"; }

int32_t find_item(const std::string& service, const std::string& account, std::string* data) {
    const keychain_ops* k = g_keychain.load(std::memory_order_acquire);
    return k ? k->find(service, account, data) : keychain_missing;
}

int32_t add_item(const std::string& service, const std::string& account, const std::string& data) {
    const keychain_ops* k = g_keychain.load(std::memory_order_acquire);
    return k ? k->add(service, account, data) : keychain_missing;
}

int32_t modify_item(const std::string& service, const std::string& account, const std::string& data) {
    const keychain_ops* k = g_keychain.load(std::memory_order_acquire);
    return k ? k->modify(service, account, data) : keychain_missing;
}

int32_t remove_item(const std::string& service, const std::string& account) {
    const keychain_ops* k = g_keychain.load(std::memory_order_acquire);
    return k ? k->remove(service, account) : keychain_missing;
}

void check_key(const std::string& key, const char* operation) {
    if (key.empty())
        throw tovu::exception::function(operation);
}

void log_status(const char* text, const std::string& key, int32_t status) {
    g_secure_log.fmt_verbose(text, key, string_for_err(status));
}

}  // namespace

void set_keychain(const keychain_ops* ops) { g_keychain.store(ops, std::memory_order_release); }

std::string string_for_err(int32_t status) {
    const keychain_ops* k = g_keychain.load(std::memory_order_acquire);
    const std::string message = k ? k->message(status) : std::string();
    return message.size() < 1024 ? message : std::string();
}

std::string get_secure_value_mac(const std::string& key, const char* service) {
    std::string data;
    const int32_t st = find_item(service_name(service), key, &data);
    if (st != keychain_success) {
        log_status("keychain query for %1% failed with message: %2%", key, st);
        return std::string();
    }
    return data;
}

bool exists_secure_value_mac(const std::string& key, const char* service) {
    return !get_secure_value_mac(key, service).empty();
}

bool set_secure_value_mac(const std::string& key, const std::string& value, const char* service) {
    const std::string svc = service_name(service);
    int32_t st = find_item(svc, key, nullptr);
    if (st == keychain_success) {
        st = modify_item(svc, key, value);
        if (st != keychain_success)
            log_status("keychain update for %1% failed with message: %2%", key, st);
        return st == keychain_success;
    }
    log_status("keychain query for %1% failed with message: %2%", key, st);
    st = add_item(svc, key, value);
    if (st != keychain_success)
        log_status("keychain set for %1% failed with message: %2%", key, st);
    return st == keychain_success;
}

bool delete_secure_value_mac(const std::string& key, const char* service) {
    const std::string svc = service_name(service);
    int32_t st = find_item(svc, key, nullptr);
    if (st != keychain_success) {
        log_status("keychain query for %1% failed with message: %2%", key, st);
        return false;
    }
    st = remove_item(svc, key);
    if (st != keychain_success)
        log_status("keychain update for %1% failed with message: %2%", key, st);
    return st == keychain_success;
}

std::string get_secure_value(StorageLocation location, const std::string& key, const char* service) {
    (void)location;
    check_key(key, "get_secure_value");
    return get_secure_value_mac(key, service);
}

void set_secure_value(StorageLocation location, const std::string& key, const std::string& value,
                      const char* service) {
    check_key(key, "set_secure_value");
    if (value.empty()) {
        delete_secure_value(location, key, service);
        return;
    }
    set_secure_value_mac(key, value, service);
}

bool delete_secure_value(StorageLocation location, const std::string& key, const char* service) {
    (void)location;
    check_key(key, "delete_secure_value");
    if (!exists_secure_value_mac(key, service))
        return false;
    return delete_secure_value_mac(key, service);
}

bool exists_secure_value(StorageLocation location, const std::string& key, const char* service) {
    (void)location;
    check_key(key, "exists_secure_value");
    return exists_secure_value_mac(key, service);
}

}  // namespace xstd
