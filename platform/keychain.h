// The user's secret store: generic passwords under (service, account), with
// the status codes of the macOS keychain. The Linux stand-in keeps them in a
// per-user folder of mode 0700 ($XDG_DATA_HOME/velmora/keychain, else
// $HOME/.local/share/velmora/keychain), one file of mode 0600 per item,
// named by the SHA-512 of service and account and holding both names and the
// data. Every file is created 0600 with O_CREAT|O_EXCL|O_NOFOLLOW and moved
// into place whole, so a reader sees the old or the new data, never a part.
//
// A folder that is not a real directory of this user, or that others may
// enter, is refused (invalid_keychain) and nothing is read from or written
// to it. Nothing here logs: callers log statuses, never data.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
namespace keychain {

enum status : int32_t {
    success = 0,
    io_error = -36,
    param_error = -50,
    write_permission = -61,
    invalid_keychain = -25295,
    duplicate_item = -25299,
    item_not_found = -25300,
};

// The folder items live in.
std::string folder();

// The item's data into data (when given).
int32_t find_generic_password(const std::string& service, const std::string& account,
                              std::string* data);
// A new item; duplicate_item when it exists.
int32_t add_generic_password(const std::string& service, const std::string& account,
                             const std::string& data);
// Replaces an existing item's data; item_not_found when there is none.
int32_t modify_generic_password(const std::string& service, const std::string& account,
                                const std::string& data);
int32_t delete_generic_password(const std::string& service, const std::string& account);

// The message for a status; empty for a code it does not know.
std::string error_message(int32_t code);

}  // namespace keychain
}  // namespace platform
