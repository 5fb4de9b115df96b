// The desktop keyring: GNOME Keyring's Secret Service on a private bus.
#include <gtest/gtest.h>

#include "platform/keychain.h"
#include "platform/tests/private_keyring.h"

namespace {

namespace kc = platform::keychain;
// References to two stores with the same find, add, modify and remove calls, so the migration
// tests can put an item in through one and look for it through the other.
const platform::keychain::store& ss = platform::keychain::secret_service;
const platform::keychain::store& pt = platform::keychain::plaintext;
using velmora_test::exists;
using velmora_test::private_keyring;
using velmora_test::scoped_env;

// Walks one item through its whole life and crosses over to secret-tool in both directions, so the
// attribute names and the stored bytes have to agree with another client and not just with the
// store itself.
TEST(SecretService, StoreFindReplaceDeleteByServiceAndAccount) {
    // Has to come before the first store call: its constructor points HOME and the session bus
    // address at private ones, and its destructor stops the daemons.
    private_keyring keyring;
    std::string v;
    EXPECT_EQ(ss.find("svc", "acct", &v), kc::item_not_found);
    // On a missing item modify reports it and creates nothing, which the successful add below
    // depends on.
    EXPECT_EQ(ss.modify("svc", "acct", "x"), kc::item_not_found);
    EXPECT_EQ(ss.remove("svc", "acct"), kc::item_not_found);
    // The explicit length 4 keeps the NUL inside the string; built from the literal alone it would
    // end after "a". The last byte is not valid UTF-8, which is accepted in a secret but refused
    // in a name further down.
    const std::string binary("a\0b\xff", 4);
    ASSERT_EQ(ss.add("svc", "acct", binary), kc::success);
    EXPECT_EQ(ss.add("svc", "acct", "again"), kc::duplicate_item);
    EXPECT_EQ(ss.find("svc", "acct", &v), kc::success);
    EXPECT_EQ(v, binary);
    // A null output asks whether the item exists without taking its data.
    EXPECT_EQ(ss.find("svc", "acct", nullptr), kc::success);
    // Names are attributes of their own: these run together differently.
    ASSERT_EQ(ss.add("svcac", "ct", "other"), kc::success);
    EXPECT_EQ(ss.modify("svc", "acct", "second"), kc::success);
    EXPECT_EQ(ss.find("svc", "acct", &v), kc::success);
    EXPECT_EQ(v, "second");
    // The keyring's own client finds it by the two attributes.
    EXPECT_EQ(keyring.lookup("service svc account acct"), "second");
    EXPECT_EQ(keyring.lookup("service svcac account ct"), "other");
    // And an item another program stored under them is found too.
    int status = 0;
    // The C++ literal's double backslash reaches the shell as one, and the single quotes keep it
    // and the space in the account. printf adds no newline, so the secret is exactly "given".
    velmora_test::run("printf given | secret-tool store --label=given service Kandrel account 'a b\\c'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ss.find("Kandrel", "a b\\c", &v), kc::success);
    EXPECT_EQ(v, "given");
    EXPECT_EQ(ss.remove("svc", "acct"), kc::success);
    EXPECT_EQ(ss.find("svc", "acct", &v), kc::item_not_found);
    // The other client must miss the item as well, which shows that it left the keyring itself.
    keyring.lookup("service svc account acct", &status);
    EXPECT_NE(status, 0);
    // The neighbour whose names join to the same text survives the removal.
    EXPECT_EQ(ss.find("svcac", "ct", &v), kc::success);
    // Names the service cannot carry are refused before any call.
    EXPECT_EQ(ss.find("svc", "", &v), kc::param_error);
    EXPECT_EQ(ss.add("svc", "bad\xff", "x"), kc::param_error);
    // Length 3 carries the NUL into the account name, which a plain literal would cut off at "a".
    EXPECT_EQ(ss.add("svc", std::string("a\0b", 3), "x"), kc::param_error);
    // Nothing went to a plaintext file.
    EXPECT_FALSE(exists(kc::plaintext_folder()));
}

// Every operation on a locked keyring must give the locked status and leave the caller's data
// alone.
TEST(SecretService, ALockedKeyringIsAnErrorOfItsOwn) {
    private_keyring keyring;
    ASSERT_EQ(ss.add("svc", "acct", "secret"), kc::success);
    ASSERT_TRUE(keyring.lock());
    // A preset value makes a write on the failing path visible.
    std::string v = "unchanged";
    EXPECT_EQ(ss.find("svc", "acct", &v), kc::locked);
    EXPECT_EQ(v, "unchanged");
    EXPECT_EQ(ss.find("svc", "acct", nullptr), kc::locked);
    // What a locked keyring does not show is not known to be missing.
    EXPECT_EQ(ss.find("svc", "missing", &v), kc::locked);
    EXPECT_EQ(ss.remove("svc", "missing"), kc::locked);
    // Even a new item is refused, and the check at the end shows that it was not put in a
    // plaintext file instead.
    EXPECT_EQ(ss.add("svc", "new", "x"), kc::locked);
    EXPECT_EQ(ss.modify("svc", "acct", "x"), kc::locked);
    EXPECT_EQ(ss.remove("svc", "acct"), kc::locked);
    EXPECT_EQ(kc::error_message(kc::locked), "The desktop keyring is locked: unlock it and try again.");
    EXPECT_FALSE(exists(kc::plaintext_folder()));
}

// Separates two failures: a bus that answers but has no keyring on it gives no_such_keychain, and
// a bus that cannot be reached gives not_available.
TEST(SecretService, NoServiceOrNoBusIsAnErrorOfItsOwn) {
    std::string v;
    {
        // With false the constructor returns once the bus is up. The inner scope ends this bus and
        // restores the environment before the next cases set their own.
        private_keyring bus_only(false);
        EXPECT_EQ(ss.find("svc", "acct", &v), kc::no_such_keychain);
        EXPECT_EQ(ss.add("svc", "acct", "x"), kc::no_such_keychain);
        EXPECT_EQ(ss.modify("svc", "acct", "x"), kc::no_such_keychain);
        EXPECT_EQ(ss.remove("svc", "acct"), kc::no_such_keychain);
        EXPECT_FALSE(exists(kc::plaintext_folder()));
    }
    velmora_test::temp_dir home;
    // The private home went away with the block above, so another is needed; otherwise the folder
    // check at the end would look in the real user's home.
    scoped_env h("HOME", home.path().c_str()), d("XDG_DATA_HOME", nullptr);
    {
        // Nothing listens at this path, so connecting fails although an address is given.
        scoped_env bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus")).c_str());
        EXPECT_EQ(ss.find("svc", "acct", &v), kc::not_available);
        EXPECT_EQ(ss.add("svc", "acct", "x"), kc::not_available);
    }
    // No bus named at all: nothing is started to make one.
    scoped_env bus("DBUS_SESSION_BUS_ADDRESS", nullptr), rt("XDG_RUNTIME_DIR", home.path().c_str());
    EXPECT_EQ(ss.add("svc", "acct", "x"), kc::not_available);
    EXPECT_FALSE(exists(kc::plaintext_folder()));
    // Each message has to mention the keyring, so that a user can tell which part failed.
    for (int32_t code : {kc::not_available, kc::no_such_keychain, kc::locked, kc::service_failed})
        EXPECT_NE(kc::error_message(code).find("keyring"), std::string::npos) << code;
}

// Fills the plaintext store, moves it and reads the items back from the keyring, byte for byte.
TEST(SecretService, PlaintextItemsMoveIntoTheKeyringOnce) {
    private_keyring keyring;
    const std::string binary("p\0w\xfe", 4);
    ASSERT_EQ(pt.add("Kandrel", "Velmora/Connect options/http_proxy_password", binary),
              kc::success);
    // A 100000 byte secret checks that a long value survives the move whole.
    ASSERT_EQ(pt.add("Other", "grid key", std::string(100000, 'k')), kc::success);
    // The same item already in the keyring: the plaintext data wins.
    ASSERT_EQ(ss.add("Other", "grid key", "stale"), kc::success);
    const kc::migration m = kc::migrate_plaintext();
    EXPECT_EQ(m.folder, kc::plaintext_folder());
    // The item that was already in the keyring counts as moved too: two plaintext items give 2.
    EXPECT_EQ(m.moved, 2u);
    EXPECT_TRUE(m.kept.empty());
    EXPECT_TRUE(m.folder_removed);
    EXPECT_FALSE(exists(kc::plaintext_folder()));
    std::string v;
    EXPECT_EQ(ss.find("Kandrel", "Velmora/Connect options/http_proxy_password", &v), kc::success);
    EXPECT_EQ(v, binary);
    EXPECT_EQ(ss.find("Other", "grid key", &v), kc::success);
    EXPECT_EQ(v, std::string(100000, 'k'));
    // Nothing left: a second run moves nothing.
    const kc::migration again = kc::migrate_plaintext();
    EXPECT_EQ(again.moved, 0u);
    EXPECT_TRUE(again.kept.empty());
}

// When the keyring refuses, the plaintext copies are the only ones left, so a failed move must not
// delete or change them.
TEST(SecretService, AFailedMoveKeepsEveryPlaintextItem) {
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked keyring" : "no keyring");
        // The first pass starts the service and then locks it; the second has a bus without a
        // service. Each pass gets a new home, so its two items are the only ones there.
        private_keyring keyring(locked);
        if (locked)
            ASSERT_TRUE(keyring.lock());
        ASSERT_EQ(pt.add("Kandrel", "one", "first secret"), kc::success);
        ASSERT_EQ(pt.add("Kandrel", "two", "second secret"), kc::success);
        const kc::migration m = kc::migrate_plaintext();
        EXPECT_EQ(m.moved, 0u);
        EXPECT_FALSE(m.folder_removed);
        ASSERT_EQ(m.kept.size(), 2u);
        for (const kc::plaintext_item& it : m.kept) {
            EXPECT_EQ(it.status, locked ? kc::locked : kc::no_such_keychain) << it.account;
            EXPECT_EQ(it.service, "Kandrel");
            // The report says which item stayed and why, but does not carry its secret.
            EXPECT_TRUE(it.data.empty());
        }
        std::string v;
        EXPECT_EQ(pt.find("Kandrel", "one", &v), kc::success);
        EXPECT_EQ(v, "first secret");
        EXPECT_EQ(pt.find("Kandrel", "two", &v), kc::success);
        EXPECT_EQ(v, "second secret");
    }
}

// One bad file must not stop the good item from moving, and it keeps the folder from being
// removed.
TEST(SecretService, AnUnreadablePlaintextItemStaysAndIsNamed) {
    private_keyring keyring;
    ASSERT_EQ(pt.add("Kandrel", "good", "moved"), kc::success);
    velmora_test::write_file(kc::plaintext_folder() + "/broken", "not an item");
    // Gives the file the mode the store uses for its own items, so that its contents are what
    // makes it unreadable.
    ASSERT_EQ(chmod((kc::plaintext_folder() + "/broken").c_str(), 0600), 0);
    const kc::migration m = kc::migrate_plaintext();
    EXPECT_EQ(m.moved, 1u);
    ASSERT_EQ(m.kept.size(), 1u);
    // The file name identifies the leftover, as its contents yield no service or account.
    EXPECT_EQ(m.kept[0].file, "broken");
    EXPECT_EQ(m.kept[0].status, kc::io_error);
    EXPECT_FALSE(m.folder_removed);
    EXPECT_EQ(velmora_test::read_file(kc::plaintext_folder() + "/broken"), "not an item");
    EXPECT_EQ(keyring.lookup("service Kandrel account good"), "moved");
}

}  // namespace
