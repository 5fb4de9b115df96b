/*
 * Exercises the plaintext store on a real file system, under a temporary home for each test. The
 * cases check the status codes, the names and modes of the files, the refusal of a folder that
 * others could reach or replace, and adds that race each other. The fixture sets the environment
 * before a test body runs, and the store finds its folder through HOME and XDG_DATA_HOME. Most
 * cases act through the store and then look at the folder directly, so an effect on disk is
 * checked as well as the returned status.
 */
#include "platform/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tovu-rpt/tests/test_support.h"

namespace {

namespace kc = platform::keychain;
const platform::keychain::store& pt = platform::keychain::plaintext;
using velmora_test::mode_of;
using velmora_test::scoped_env;
using velmora_test::temp_dir;

class Keychain : public ::testing::Test {
protected:
    // Declared first because home takes its path from it. Members are destroyed in reverse order,
    // so the environment is restored before the folder goes.
    temp_dir dir;
    scoped_env home{"HOME", dir.path().c_str()};
    scoped_env data{"XDG_DATA_HOME", nullptr};

    // Lists the names in the store's folder, in no particular order. The folder must exist, so add
    // an item first: directory_iterator throws on a missing one.
    std::vector<std::string> items() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(kc::plaintext_folder()))
            names.push_back(e.path().filename());
        return names;
    }
};

// The steps build on each other: the three calls on an empty store come first, and the final find
// depends on the remove before it.
TEST_F(Keychain, StatusCodesOfEveryOperation) {
    EXPECT_EQ(kc::plaintext_folder(), dir / ".local/share/velmora/keychain");
    std::string value;
    EXPECT_EQ(pt.find("svc", "acct", &value), kc::item_not_found);
    EXPECT_EQ(pt.remove("svc", "acct"), kc::item_not_found);
    EXPECT_EQ(pt.modify("svc", "acct", "x"), kc::item_not_found);
    EXPECT_EQ(pt.add("svc", "acct", "first"), kc::success);
    EXPECT_EQ(pt.add("svc", "acct", "again"), kc::duplicate_item);
    EXPECT_EQ(pt.find("svc", "acct", &value), kc::success);
    EXPECT_EQ(value, "first");
    EXPECT_EQ(pt.modify("svc", "acct", "second"), kc::success);
    EXPECT_EQ(pt.find("svc", "acct", nullptr), kc::success);
    EXPECT_EQ(pt.find("svc", "acct", &value), kc::success);
    EXPECT_EQ(value, "second");
    EXPECT_EQ(pt.remove("svc", "acct"), kc::success);
    EXPECT_EQ(pt.find("svc", "acct", &value), kc::item_not_found);
    // An empty account is a wrong argument, not a missing item.
    EXPECT_EQ(pt.find("svc", "", &value), kc::param_error);
    for (int32_t code : {kc::success, kc::io_error, kc::param_error, kc::write_permission,
                         kc::invalid_keychain, kc::duplicate_item, kc::item_not_found})
        EXPECT_FALSE(kc::error_message(code).empty()) << code;
    // A code that is not one of the store's own gives an empty text and no made-up message.
    EXPECT_EQ(kc::error_message(-1), "");
}

TEST_F(Keychain, OnePrivateFilePerServiceAndAccount) {
    // Names that run together differently are different items; data is
    // kept byte for byte.
    const std::string binary("a\0b\xff", 4);
    ASSERT_EQ(pt.add("ab", "c", binary), kc::success);
    // "a" with "bc" joins to the same "abc" as "ab" with "c", yet both adds succeed. The value of
    // 1 << 20 bytes is 1 MiB.
    ASSERT_EQ(pt.add("a", "bc", std::string(1 << 20, 'z')), kc::success);
    std::string v;
    EXPECT_EQ(pt.find("ab", "c", &v), kc::success);
    EXPECT_EQ(v, binary);
    EXPECT_EQ(pt.find("a", "bc", &v), kc::success);
    EXPECT_EQ(v.size(), size_t(1 << 20));
    EXPECT_EQ(mode_of(kc::plaintext_folder()), 0700);
    EXPECT_EQ(mode_of(dir / ".local/share/velmora"), 0700);
    const auto names = items();
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& n : names) {
        // Both file names have 128 characters although the service and account differ in length.
        EXPECT_EQ(n.size(), 128u);
        EXPECT_EQ(mode_of(kc::plaintext_folder() + "/" + n), 0600);
    }
    // XDG_DATA_HOME moves the store when it is an absolute path.
    {
        scoped_env xdg("XDG_DATA_HOME", (dir / "xdg").c_str());
        EXPECT_EQ(kc::plaintext_folder(), dir / "xdg/velmora/keychain");
    }
    // A relative path is ignored and the folder under HOME is used again.
    scoped_env relative("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(kc::plaintext_folder(), dir / ".local/share/velmora/keychain");
}

// Spoils the folder in three ways, by mode, by owner and by a link, and expects invalid_keychain
// each time.
TEST_F(Keychain, RefusesAFolderThatIsNotPrivate) {
    ASSERT_EQ(pt.add("svc", "acct", "secret"), kc::success);
    // 0750 lets the group read and enter the folder, which is already enough for a refusal.
    ASSERT_EQ(chmod(kc::plaintext_folder().c_str(), 0750), 0);
    std::string v;
    EXPECT_EQ(pt.find("svc", "acct", &v), kc::invalid_keychain);
    EXPECT_EQ(pt.add("svc", "other", "x"), kc::invalid_keychain);
    EXPECT_EQ(pt.remove("svc", "acct"), kc::invalid_keychain);
    ASSERT_EQ(chmod(kc::plaintext_folder().c_str(), 0700), 0);
    // Giving a folder to another user needs root, so this step is skipped for an ordinary user.
    if (geteuid() == 0) {
        // Owned by someone else.
        ASSERT_EQ(chown(kc::plaintext_folder().c_str(), 4242, 4242), 0);
        EXPECT_EQ(pt.find("svc", "acct", &v), kc::invalid_keychain);
        ASSERT_EQ(chown(kc::plaintext_folder().c_str(), 0, 0), 0);
    }
    // A link in the folder's place is not followed.
    const std::string real = dir / "elsewhere";
    // The target keeps its owner and its 0700 mode, so the link itself is the one thing left to
    // refuse.
    std::filesystem::rename(kc::plaintext_folder(), real);
    ASSERT_EQ(symlink(real.c_str(), kc::plaintext_folder().c_str()), 0);
    EXPECT_EQ(pt.find("svc", "acct", &v), kc::invalid_keychain);
    EXPECT_EQ(pt.add("svc", "new", "x"), kc::invalid_keychain);
    // Still one file: the refused add wrote nothing through the link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real), std::filesystem::directory_iterator()), 1);
}

// Eight threads add the same item with different values. One must succeed and the other seven must
// see a duplicate, so checking and creating have to act as one step.
TEST_F(Keychain, ConcurrentAddsOfOneItemLetOneWin) {
    std::atomic<int> wins{0}, duplicates{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            const int32_t st = pt.add("svc", "shared", "value" + std::to_string(i));
            if (st == kc::success)
                ++wins;
            else if (st == kc::duplicate_item)
                ++duplicates;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(duplicates, 7);
    EXPECT_EQ(items().size(), 1u);   // no temporary file left behind
}

}  // namespace
