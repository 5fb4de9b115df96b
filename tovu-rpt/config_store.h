// The persistent key-value store, shaped like a registry of nested keys,
// and the secrets kept beside it in the user's keychain.
//
// A value lives in a file of its own whose path mirrors the key path below
// the base folder of its location: the system root's "/etc/kandrel/" for
// the system-wide location, HOME (else "/tmp") + "/.kandrel/" for the user.
// Key segments are separated by "\" or "/"; each segment is url-encoded in
// the strict mode with "+" for a space ("Last public IP" -> "Last+public+IP",
// "." -> "%2e"). A file holds the value's bytes exactly.
//
// Values are written whole to a new file (mode 0600 for the user's values,
// 0644 for system-wide ones, set at creation) that then replaces the old
// one, so a failed write leaves the old value in place and is reported.
// A system-wide write that fails keeps the value in the in-memory override
// table for the rest of the process; so do memory-only writes. The store
// never throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace xstd {

enum StorageLocation : int32_t {
    storage_system = 0,
    storage_user = 1,
};

// Where a value lives.
enum StorageType : int32_t {
    storage_file = 0,
    storage_memory = 1,
};

// Creates the storage mutex unless it exists; start-up calls it first.
void init_storage();
// Whether it exists yet (start-up's order test).
bool storage_ready();

// The location's base folder, with its trailing "/"; "" for an unknown one.
std::string get_config_dir_ex(StorageLocation location);
// The file of a key path (a key without any segment is "_").
std::string get_config_dir_ex(StorageLocation location, const std::string& path);

// The value, or "" when there is none; type (may be null) receives where it
// was found: the override table (1) or the file (0).
std::string get_config_string_ex(StorageLocation location, const std::string& path,
                                 StorageType* type = nullptr);
// Stores value in its file (storage_file; an empty value deletes the file)
// or in the override table only (storage_memory). True when it was stored
// where asked; false when the file could not be written (the old value then
// stays, and a system-wide value lives on in the override table).
bool set_config_string_ex(StorageLocation location, const std::string& path,
                          const std::string& value, StorageType type = storage_file);
// Decoded names of the sub-keys (folders) directly under path, in the
// order the system lists them.
void list_config_keys_ex(StorageLocation location, const std::string& path,
                         std::vector<std::string>& keys);
// Decoded name to contents of every value (file) directly under path.
void list_config_values_ex(StorageLocation location, const std::string& path,
                           std::map<std::string, std::string>& values);
// Deletes path's file or folder with everything below it; failures are
// swallowed. The override table is not touched.
void delete_config_storage(StorageLocation location, const std::string& path);
// Whether path's file or folder exists (the override table not consulted).
bool exists_config_storage(StorageLocation location, const std::string& path);

// The user's secret store behind the keychain operations below: generic
// passwords under (service, account) with the system keychain's status
// codes. The framework has none of its own; start-up installs the
// platform's (tovu::init::install_keychain). Until then, and after
// set_keychain(nullptr), every keychain operation fails with
// keychain_missing.
struct keychain_ops {
    // The item's data into data (when given).
    int32_t (*find)(const std::string& service, const std::string& account, std::string* data);
    // A new item; fails when it exists.
    int32_t (*add)(const std::string& service, const std::string& account, const std::string& data);
    // An existing item's new data.
    int32_t (*modify)(const std::string& service, const std::string& account,
                      const std::string& data);
    int32_t (*remove)(const std::string& service, const std::string& account);
    // The message for a status; "" for one it does not know.
    std::string (*message)(int32_t status);
};
const int32_t keychain_success = 0;
const int32_t keychain_missing = -25291;
// ops must outlive every keychain operation.
void set_keychain(const keychain_ops* ops);

// Keychain: generic passwords named by service (null: "Kandrel") and the key
// as account; the location plays no part. An empty key throws
// tovu::exception (the operation's name). Failures are logged under
// "secure_storage" with the key and the system's message, never the value,
// and give "" or false.
std::string get_secure_value(StorageLocation location, const std::string& key,
                             const char* service = nullptr);
// An empty value deletes the item instead.
void set_secure_value(StorageLocation location, const std::string& key, const std::string& value,
                      const char* service = nullptr);
// When the item exists (with data), deletes it and returns whether that
// worked; otherwise false.
bool delete_secure_value(StorageLocation location, const std::string& key,
                         const char* service = nullptr);
// Whether the item exists and holds data.
bool exists_secure_value(StorageLocation location, const std::string& key,
                         const char* service = nullptr);
// The system's message for a keychain status; "" when it has none or the
// message does not fit 1,024 bytes.
std::string string_for_err(int32_t status);

// The keychain forms behind the four operations above.
std::string get_secure_value_mac(const std::string& key, const char* service);
bool set_secure_value_mac(const std::string& key, const std::string& value, const char* service);
bool delete_secure_value_mac(const std::string& key, const char* service);
bool exists_secure_value_mac(const std::string& key, const char* service);

}  // namespace xstd
