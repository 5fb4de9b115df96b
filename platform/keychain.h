// The user's secret store: generic passwords under (service, account), with
// the status codes of the macOS keychain. Two stores stand behind it; the
// framework picks one per operation (tovu::init::install_keychain). Nothing
// here logs: callers log statuses, never data.
//
// The desktop keyring (secret_service): the Secret Service on the session
// bus through libsecret, which GNOME Keyring and KWallet both answer. An
// item carries the attributes "service" and "account" under the schema
// "org.velmora.GenericPassword" and is found by the two alone, whoever
// stored it; a new one goes into the default collection. A locked keyring (after the unlock prompt the
// service may show), no session bus or nothing answering on it are errors
// of their own (locked, not_available, no_such_keychain); nothing falls back
// to the plaintext store.
//
// The plaintext store (plaintext): a per-user folder of mode 0700
// ($XDG_DATA_HOME/velmora/keychain, else $HOME/.local/share/velmora/keychain),
// one file of mode 0600 per item, named by the SHA-512 of service and
// account and holding both names and the data. Every file is created 0600
// with O_CREAT|O_EXCL|O_NOFOLLOW and moved into place whole, so a reader sees
// the old or the new data, never a part. A folder that is not a real
// directory of this user, or that others may enter, is refused
// (invalid_keychain) and nothing is read from or written to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace keychain {

enum status : int32_t {
    success = 0,
    io_error = -36,
    param_error = -50,
    write_permission = -61,
    service_failed = -2070,
    not_available = -25291,
    no_such_keychain = -25294,
    invalid_keychain = -25295,
    duplicate_item = -25299,
    item_not_found = -25300,
    locked = -25308,
};

// The message for a status; empty for a code it does not know.
std::string error_message(int32_t code);

// One store's operations. find gives the item's data into data (when
// given); add makes a new item (duplicate_item when it exists); modify
// replaces an existing item's data (item_not_found when there is none).
struct store {
    int32_t (*find)(const std::string& service, const std::string& account, std::string* data);
    int32_t (*add)(const std::string& service, const std::string& account, const std::string& data);
    int32_t (*modify)(const std::string& service, const std::string& account, const std::string& data);
    int32_t (*remove)(const std::string& service, const std::string& account);
};

extern const store plaintext;
// Names must be UTF-8 here (param_error otherwise): the service takes
// attributes as D-Bus strings.
extern const store secret_service;

// The folder plaintext items live in.
std::string plaintext_folder();

struct plaintext_item {
    std::string file;  // its name in the folder
    std::string service, account, data;
    int32_t status = success;  // io_error: the file could not be read whole
};
// Every item file in the folder; item_not_found when there is no folder.
int32_t list_plaintext(std::vector<plaintext_item>& items);

struct migration {
    std::string folder;                // the plaintext folder
    size_t moved = 0;                  // items now in the keyring, their files gone
    std::vector<plaintext_item> kept;  // status: why each stayed (data cleared)
    bool folder_removed = false;
};
// Moves every plaintext item into the desktop keyring: an item's file goes
// only once the keyring gives its data back unchanged, and the folder once
// it is empty. An item that fails stays where it is.
migration migrate_plaintext();

}  // namespace keychain
}  // namespace platform
