// Which secret store stands behind the configuration store's keychain
// operations: see tovu::init::install_keychain.
#include <mutex>
#include <set>

#include "platform/keychain.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"

namespace tovu {

namespace {

namespace kc = platform::keychain;

const fmt_dbg g_log("secure_storage");

// Once per process and plaintext folder; other operations wait for it, so
// none misses an item still on its way.
void migrate_once() {
    // Never destroyed: a pool thread may still be here while the process exits.
    static std::mutex* const m = new std::mutex;
    static std::set<std::string>* const tried = new std::set<std::string>;
    std::lock_guard<std::mutex> l(*m);
    if (!tried->insert(kc::plaintext_folder()).second)
        return;
    const kc::migration r = kc::migrate_plaintext();
    if (r.moved)
        g_log.fmt_verbose("moved %1% keychain items from the plaintext folder %2% into the desktop keyring",
                          r.moved, r.folder);
    for (const kc::plaintext_item& it : r.kept) {
        const std::string what = it.file.empty() ? std::string("the plaintext folder")
                                 : it.account.empty() ? "the file " + it.file
                                                      : it.account + " (" + it.service + ")";
        g_log.fmt_verbose("keychain migration of %1% failed with message: %2%; it stays in %3%", what,
                          xstd::string_for_err(it.status), r.folder);
    }
    if (r.folder_removed)
        g_log.fmt_verbose("the plaintext keychain folder %1% is removed", r.folder);
}

// The setting is read at every operation: the user may change it while the
// program runs.
const kc::store& chosen() {
    if (xstd::get_config_string_ex(xstd::storage_user, init::keychain_setting) == "plaintext")
        return kc::plaintext;
    migrate_once();
    return kc::secret_service;
}

int32_t find(const std::string& service, const std::string& account, std::string* data) {
    return chosen().find(service, account, data);
}

int32_t add(const std::string& service, const std::string& account, const std::string& data) {
    return chosen().add(service, account, data);
}

int32_t modify(const std::string& service, const std::string& account, const std::string& data) {
    return chosen().modify(service, account, data);
}

int32_t remove(const std::string& service, const std::string& account) { return chosen().remove(service, account); }

}  // namespace

const char* const init::keychain_setting = "Velmora\\keychain";

void init::install_keychain() {
    static const xstd::keychain_ops chosen = {&find, &add, &modify, &remove, &kc::error_message};
    xstd::set_keychain(&chosen);
}

void init::install_plaintext_keychain() {
    static const xstd::keychain_ops plaintext = {kc::plaintext.find, kc::plaintext.add, kc::plaintext.modify,
                                                 kc::plaintext.remove, &kc::error_message};
    xstd::set_keychain(&plaintext);
}

}  // namespace tovu
