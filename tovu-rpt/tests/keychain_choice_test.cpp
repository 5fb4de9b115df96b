// The configuration store's secrets through the keychain start-up installs:
// the desktop keyring (GNOME Keyring on a private bus) unless the user's
// setting chooses the plaintext folder.
#include <gtest/gtest.h>

#include "platform/keychain.h"
#include "platform/tests/private_keyring.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"

namespace {

namespace kc = platform::keychain;
const kc::store& pt = kc::plaintext;
using velmora_test::exists;
using velmora_test::private_keyring;
using xstd::storage_user;

const std::string locked = "The desktop keyring is locked: unlock it and try again.";

// Builds the exact log line of a failed lookup. It holds the key but no service name, and the
// tests compare whole lists of log lines, so one extra or missing line fails them.
std::string query_line(const std::string& key, const std::string& message) {
    return "secure_storage: keychain query for " + key + " failed with message: " + message;
}

// The keychain of a started program, on a private keyring; the log captured.
class KeychainChoice : public ::testing::Test {
protected:
    // The flag is handed to the private keyring, so a derived fixture can run the same steps with
    // no keyring service behind them.
    explicit KeychainChoice(bool with_service = true) : keyring(with_service) {}
    void SetUp() override {
        xstd::init_storage();
        tovu::init::install_keychain();
    }
    // Googletest runs this before the members are destroyed, so the installed keychain is replaced
    // while the private keyring still exists.
    void TearDown() override { tovu::init::install_plaintext_keychain(); }
    void choose_plaintext(bool yes) {
        // An empty value stands for the default, the desktop keyring; the setting is not deleted.
        xstd::set_config_string_ex(storage_user, tovu::init::keychain_setting, yes ? "plaintext" : "");
    }

    // Must stay the first member: root's initialiser reads keyring.dir, and members are built in
    // the order of their declaration.
    private_keyring keyring;
    velmora_test::scoped_env root{"VELMORA_SYSROOT", (keyring.dir / "root").c_str()};
    velmora_test::log_capture log;
};

class NoKeyring : public KeychainChoice {
protected:
    NoKeyring() : KeychainChoice(false) {}
};

TEST_F(KeychainChoice, SecretsGoToTheDesktopKeyringByDefault) {
    xstd::set_secure_value(storage_user, "Velmora/Connect options/http_proxy_password", "s3cret");
    // With no service argument the item is filed under the service Kandrel. The account holds a
    // blank, hence the quotes.
    EXPECT_EQ(keyring.lookup("service Kandrel account 'Velmora/Connect options/http_proxy_password'"), "s3cret");
    EXPECT_EQ(xstd::get_secure_value(storage_user, "Velmora/Connect options/http_proxy_password"), "s3cret");
    // The fourth argument replaces the default service, so this item is found under Velmora
    // instead.
    xstd::set_secure_value(storage_user, "pin", "4711", "Velmora");
    EXPECT_EQ(keyring.lookup("service Velmora account pin"), "4711");
    EXPECT_TRUE(xstd::delete_secure_value(storage_user, "pin", "Velmora"));
    EXPECT_FALSE(exists(kc::plaintext_folder()));
    EXPECT_FALSE(exists(keyring.dir / ".kandrel/Velmora/keychain"));
}

TEST_F(KeychainChoice, PlaintextOnlyWhereTheSettingChoosesItThenMovedOnce) {
    choose_plaintext(true);
    xstd::set_secure_value(storage_user, "proxy", "in a file");
    std::string v;
    ASSERT_EQ(pt.find("Kandrel", "proxy", &v), platform::keychain::success);
    EXPECT_EQ(v, "in a file");
    // Starts at 0, so a lookup that left it untouched would fail the check below.
    int status = 0;
    keyring.lookup("service Kandrel account proxy", &status);
    EXPECT_NE(status, 0);
    // Back to the default: the next operation finds the item in the keyring.
    choose_plaintext(false);
    // Drops what was logged so far; the comparison below then covers the lines of the move alone.
    log.take();
    // A plain read is enough to start the move, and it already returns the moved secret.
    EXPECT_EQ(xstd::get_secure_value(storage_user, "proxy"), "in a file");
    EXPECT_EQ(keyring.lookup("service Kandrel account proxy"), "in a file");
    EXPECT_FALSE(exists(kc::plaintext_folder()));
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "secure_storage: moved 1 keychain items from the plaintext folder " + kc::plaintext_folder() +
                      " into the desktop keyring",
                  "secure_storage: the plaintext keychain folder " + kc::plaintext_folder() + " is removed"}));
}

TEST_F(KeychainChoice, ALockedKeyringIsLoggedByNameAndNothingGoesToAFile) {
    // Stored before the lock, so the empty result below comes from the locked keyring and not from
    // a missing item.
    xstd::set_secure_value(storage_user, "kept", "old");
    ASSERT_TRUE(keyring.lock());
    log.take();
    EXPECT_EQ(xstd::get_secure_value(storage_user, "kept"), "");
    xstd::set_secure_value(storage_user, "new", "never in a file");
    // The failed read leaves one line, the failed write two: its query fails first, then the set
    // itself.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              query_line("kept", locked), query_line("new", locked),
                              "secure_storage: keychain set for new failed with message: " + locked}));
    EXPECT_FALSE(exists(kc::plaintext_folder()));
}

TEST_F(KeychainChoice, AMoveThatFailsKeepsTheFileAndSaysSoOnce) {
    choose_plaintext(true);
    xstd::set_secure_value(storage_user, "one", "first secret");
    choose_plaintext(false);
    // Locked before any operation runs under the default setting, so the first read below is the
    // one that tries the move and fails.
    ASSERT_TRUE(keyring.lock());
    log.take();
    EXPECT_EQ(xstd::get_secure_value(storage_user, "one"), "");
    EXPECT_EQ(xstd::get_secure_value(storage_user, "one"), "");
    // Two reads give three lines: the failed move is reported once, the failed query each time.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "secure_storage: keychain migration of one (Kandrel) failed with message: " +
                                  locked + "; it stays in " + kc::plaintext_folder(),
                              query_line("one", locked), query_line("one", locked)}));
    std::string v;
    // Asks the plaintext store directly, past the installed keychain, to show that the failed move
    // left the secret in place.
    EXPECT_EQ(pt.find("Kandrel", "one", &v), platform::keychain::success);
    EXPECT_EQ(v, "first secret");
}

TEST_F(NoKeyring, EveryOperationSaysThatNoKeyringRuns) {
    // Taken from the keychain's own table of messages, so the test does not depend on their
    // wording.
    const std::string none = platform::keychain::error_message(platform::keychain::no_such_keychain);
    xstd::set_secure_value(storage_user, "k", "v");
    // The error shows in the log alone: the caller gets false, the same answer as for an item that
    // does not exist.
    EXPECT_FALSE(xstd::exists_secure_value(storage_user, "k"));
    EXPECT_EQ(log.take(), (std::vector<std::string>{query_line("k", none),
                                                    "secure_storage: keychain set for k failed with message: " + none,
                                                    query_line("k", none)}));
    EXPECT_FALSE(exists(kc::plaintext_folder()));
}

}  // namespace
