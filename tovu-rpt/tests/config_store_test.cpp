#include "tovu-rpt/config_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::exists;
using velmora_test::mode_of;
using velmora_test::read_file;
using velmora_test::scoped_env;
using velmora_test::temp_dir;
using xstd::storage_file;
using xstd::storage_memory;
using xstd::storage_system;
using xstd::storage_user;
using xstd::StorageType;

// HOME and the system root (with its /etc) in a private folder; the log
// captured.
class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "root/etc");
        xstd::init_storage();
        log.take();
    }

    std::vector<std::string> take_lines() { return log.take(); }

    temp_dir dir;
    scoped_env home{"HOME", dir.path().c_str()};
    scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
    velmora_test::log_capture log;
};

std::string user_base(const temp_dir& d) { return d.path() + "/.kandrel/"; }

TEST_F(ConfigStore, OneFilePerKeyPathHoldingExactlyTheValue) {
    const std::string key = "AutoTransport/Last public IP/relay.example-host.com";
    EXPECT_TRUE(xstd::set_config_string_ex(storage_user, key, "5"));
    const std::string file = user_base(dir) + "AutoTransport/Last+public+IP/relay%2eexample%2dhost%2ecom";
    EXPECT_EQ(xstd::get_config_dir_ex(storage_user, key), file);
    EXPECT_EQ(read_file(file), "5");
    EXPECT_EQ(velmora_test::run("stat -c %a '" + file + "'"), "600\n");
    StorageType type = storage_memory;
    EXPECT_EQ(xstd::get_config_string_ex(storage_user, key, &type), "5");
    EXPECT_EQ(type, storage_file);

    // Base folders: the user's HOME (one "/" between), the system root's
    // "/etc/kandrel/", "/tmp" without HOME, nothing for other locations.
    EXPECT_EQ(xstd::get_config_dir_ex(storage_user), user_base(dir));
    {
        scoped_env slash("HOME", (dir.path() + "/").c_str());
        EXPECT_EQ(xstd::get_config_dir_ex(storage_user), user_base(dir));
    }
    {
        scoped_env none("HOME", nullptr);
        EXPECT_EQ(xstd::get_config_dir_ex(storage_user), "/tmp/.kandrel/");
    }
    EXPECT_EQ(xstd::get_config_dir_ex(storage_system), dir / "root/etc/kandrel/");
    {
        scoped_env plain("VELMORA_SYSROOT", nullptr);
        EXPECT_EQ(xstd::get_config_dir_ex(storage_system), "/etc/kandrel/");
    }
    EXPECT_EQ(xstd::get_config_dir_ex(xstd::StorageLocation(2)), "");
    EXPECT_TRUE(xstd::set_config_string_ex(storage_system, "Grid/url", "https://x"));
    EXPECT_EQ(read_file(dir / "root/etc/kandrel/Grid/url"), "https://x");
    EXPECT_EQ(mode_of(dir / "root/etc/kandrel/Grid/url") & 0600, 0600);
}

TEST_F(ConfigStore, KeyPathsNameTheSameFile) {
    const std::string file = xstd::get_config_dir_ex(storage_user, "a/b");
    for (const char* p : {"a\\b", "/a//b/", "a/b/", "\\a\\\\b"})
        EXPECT_EQ(xstd::get_config_dir_ex(storage_user, p), file) << p;
    for (const char* p : {"", "/", "//\\"})
        EXPECT_EQ(xstd::get_config_dir_ex(storage_user, p), user_base(dir) + "_") << p;
    EXPECT_EQ(xstd::get_config_dir_ex(storage_user, "x.y/a b-c"), user_base(dir) + "x%2ey/a+b%2dc");
}

TEST_F(ConfigStore, EmptyValuesAndTheOverrideTable) {
    ASSERT_TRUE(xstd::set_config_string_ex(storage_user, "k", "disk"));
    const std::string file = user_base(dir) + "k";
    // A memory-only write hides the file's value from this process.
    EXPECT_TRUE(xstd::set_config_string_ex(storage_user, "k", "memory", storage_memory));
    StorageType type;
    EXPECT_EQ(xstd::get_config_string_ex(storage_user, "k", &type), "memory");
    EXPECT_EQ(type, storage_memory);
    EXPECT_EQ(read_file(file), "disk");
    EXPECT_TRUE(xstd::set_config_string_ex(storage_user, "k", "", storage_memory));
    EXPECT_EQ(xstd::get_config_string_ex(storage_user, "k", &type), "");
    EXPECT_EQ(type, storage_memory);
    // A file-backed write takes the override away again.
    EXPECT_TRUE(xstd::set_config_string_ex(storage_user, "k", "disk2"));
    EXPECT_EQ(xstd::get_config_string_ex(storage_user, "k", &type), "disk2");
    EXPECT_EQ(type, storage_file);
    // An empty value deletes the file.
    EXPECT_TRUE(xstd::set_config_string_ex(storage_user, "k", ""));
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(xstd::get_config_string_ex(storage_user, "k", &type), "");
    EXPECT_EQ(type, storage_file);
    // Existence and deletion look at files only.
    xstd::set_config_string_ex(storage_user, "only/in/memory", "v", storage_memory);
    EXPECT_FALSE(xstd::exists_config_storage(storage_user, "only/in/memory"));
    xstd::set_config_string_ex(storage_user, "tree/a/b", "1");
    xstd::set_config_string_ex(storage_user, "tree/c", "2");
    EXPECT_TRUE(xstd::exists_config_storage(storage_user, "tree"));
    xstd::delete_config_storage(storage_user, "tree");
    EXPECT_FALSE(xstd::exists_config_storage(storage_user, "tree"));
    xstd::delete_config_storage(storage_user, "tree");   // nothing there: no failure
    xstd::delete_config_storage(storage_user, "only/in/memory");
    EXPECT_EQ(xstd::get_config_string_ex(storage_user, "only/in/memory"), "v");
}

TEST_F(ConfigStore, FailedWritesAreReportedAndSystemWideOnesLiveInMemory) {
    // A system root whose "etc" is a file: no configuration folder can be made.
    ASSERT_EQ(rmdir((dir / "root/etc").c_str()), 0);
    velmora_test::write_file(dir / "root/etc", "not a folder");
    EXPECT_FALSE(xstd::set_config_string_ex(storage_system, "x/y", "v"));
    StorageType type;
    EXPECT_EQ(xstd::get_config_string_ex(storage_system, "x/y", &type), "v");
    EXPECT_EQ(type, storage_memory);

    // A value under a/b while a/b/c exists: a/b is a folder and stays one.
    ASSERT_TRUE(xstd::set_config_string_ex(storage_user, "a/b/c", "deep"));
    EXPECT_FALSE(xstd::set_config_string_ex(storage_user, "a/b", "v"));
    EXPECT_EQ(xstd::get_config_string_ex(storage_user, "a/b/c"), "deep");
    EXPECT_EQ(xstd::get_config_string_ex(storage_user, "a/b", &type), "");
    EXPECT_EQ(type, storage_file);
    // A value under p/q/r while p/q holds one: p/q becomes a folder.
    ASSERT_TRUE(xstd::set_config_string_ex(storage_user, "p/q", "leaf"));
    EXPECT_TRUE(xstd::set_config_string_ex(storage_user, "p/q/r", "below"));
    EXPECT_EQ(xstd::get_config_string_ex(storage_user, "p/q/r"), "below");
    EXPECT_EQ(xstd::get_config_string_ex(storage_user, "p/q"), "");

    // The same conflict system-wide keeps the value in memory.
    std::filesystem::create_directories(dir / "root2/etc");
    scoped_env fresh("VELMORA_SYSROOT", (dir / "root2").c_str());
    ASSERT_TRUE(xstd::set_config_string_ex(storage_system, "a/b/c", "deep"));
    EXPECT_FALSE(xstd::set_config_string_ex(storage_system, "a/b", "v"));
    EXPECT_EQ(xstd::get_config_string_ex(storage_system, "a/b", &type), "v");
    EXPECT_EQ(type, storage_memory);
}

TEST_F(ConfigStore, AWriteThatFailsKeepsTheOldValue) {
    ASSERT_TRUE(xstd::set_config_string_ex(storage_user, "session/token", "old"));
    const std::string folder = user_base(dir) + "session";
    // A child whose files may not grow past 4 bytes: the new value cannot be
    // written.
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(xstd::set_config_string_ex(storage_user, "session/token", "a much longer value") ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the failure was not reported";
    EXPECT_EQ(xstd::get_config_string_ex(storage_user, "session/token"), "old");
    // Nothing is left behind beside it.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"token"});
}

TEST_F(ConfigStore, UserValuesArePrivateFromCreationWhateverTheUmask) {
    struct row {
        mode_t umask_value;
        xstd::StorageLocation location;
        int mode;
    };
    const row rows[] = {
        {0, storage_user, 0600},
        {022, storage_user, 0600},
        {0277, storage_user, 0600},
        {022, storage_system, 0644},
    };
    int n = 0;
    for (const row& r : rows) {
        const std::string key = "modes/k" + std::to_string(n++);
        const mode_t old = umask(r.umask_value);
        EXPECT_TRUE(xstd::set_config_string_ex(r.location, key, "value"));
        umask(old);
        EXPECT_EQ(mode_of(xstd::get_config_dir_ex(r.location, key)), r.mode) << key;
    }
    // A replaced value is a new file: a link planted in its place is
    // replaced, its target never written.
    velmora_test::write_file(dir / "target", "untouched");
    const std::string file = xstd::get_config_dir_ex(storage_user, "modes/link");
    ASSERT_EQ(symlink((dir / "target").c_str(), file.c_str()), 0);
    EXPECT_TRUE(xstd::set_config_string_ex(storage_user, "modes/link", "new"));
    EXPECT_EQ(read_file(dir / "target"), "untouched");
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(mode_of(file), 0600);
}

TEST_F(ConfigStore, ListingsDecodeNames) {
    const std::string folder = user_base(dir) + "list";
    ASSERT_TRUE(xstd::set_config_string_ex(storage_user, "list/x.y", "one"));
    ASSERT_TRUE(xstd::set_config_string_ex(storage_user, "list/sub/z", "two"));
    ASSERT_TRUE(xstd::set_config_string_ex(storage_user, "list/Last public IP/h", "3"));
    EXPECT_TRUE(exists(folder + "/x%2ey"));
    // A temporary file left by a writer that died is no value.
    velmora_test::write_file(folder + "/.kandrel-tmp-1-1", "partial");
    std::map<std::string, std::string> values;
    xstd::list_config_values_ex(storage_user, "list", values);
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"x.y", "one"}}));
    std::vector<std::string> keys;
    xstd::list_config_keys_ex(storage_user, "list", keys);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"Last public IP", "sub"}));
    keys.clear();
    xstd::list_config_keys_ex(storage_user, "missing", keys);
    EXPECT_TRUE(keys.empty());
}

TEST_F(ConfigStore, ReadersNeverSeeAPartOrNoValueWhileOthersWrite) {
    const std::string a(65536, 'a'), b(65536, 'b');
    ASSERT_TRUE(xstd::set_config_string_ex(storage_user, "busy/key", a));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i)
                xstd::set_config_string_ex(storage_user, "busy/key", (i + w) % 2 ? a : b);
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (!stop) {
                const std::string v = xstd::get_config_string_ex(storage_user, "busy/key");
                if (v != a && v != b)
                    ++bad;
            }
        });
    threads[0].join();
    threads[1].join();
    stop = true;
    for (size_t i = 2; i < threads.size(); ++i)
        threads[i].join();
    EXPECT_EQ(bad, 0);
}

// --- Keychain ---

const std::string not_found = "The item could not be found in the keychain.";

std::string query_line(const std::string& key, const std::string& message = not_found) {
    return "secure_storage: keychain query for " + key + " failed with message: " + message;
}

TEST_F(ConfigStore, KeychainRoundTripAndItsLogLines) {
    const std::string secret = "s3cr3t-value";
    EXPECT_EQ(xstd::get_secure_value(storage_user, "proxy", nullptr), "");
    EXPECT_EQ(take_lines(), std::vector<std::string>{query_line("proxy")});

    // A new item: the lookup fails (and says so), then the item is added.
    xstd::set_secure_value(storage_user, "proxy", secret, nullptr);
    EXPECT_EQ(take_lines(), std::vector<std::string>{query_line("proxy")});
    EXPECT_EQ(xstd::get_secure_value(storage_user, "proxy", "Kandrel"), secret);
    EXPECT_TRUE(xstd::exists_secure_value(storage_system, "proxy"));
    EXPECT_EQ(xstd::get_secure_value(storage_user, "proxy", "Other service"), "");
    take_lines();
    // An update, quietly.
    xstd::set_secure_value(storage_user, "proxy", "second", nullptr);
    EXPECT_EQ(xstd::get_secure_value(storage_user, "proxy"), "second");
    EXPECT_TRUE(take_lines().empty());

    // An empty value deletes; on a missing item it only asks.
    xstd::set_secure_value(storage_user, "never-set", "", nullptr);
    EXPECT_EQ(take_lines(), std::vector<std::string>{query_line("never-set")});
    xstd::set_secure_value(storage_user, "proxy", "", nullptr);
    EXPECT_TRUE(take_lines().empty());
    EXPECT_FALSE(xstd::exists_secure_value(storage_user, "proxy"));
    EXPECT_FALSE(xstd::delete_secure_value(storage_user, "proxy"));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{query_line("proxy"), query_line("proxy")}));
    xstd::set_secure_value(storage_user, "gone", "x");
    take_lines();
    EXPECT_TRUE(xstd::delete_secure_value(storage_user, "gone"));
    EXPECT_EQ(xstd::get_secure_value(storage_user, "gone"), "");
}

TEST_F(ConfigStore, KeychainRefusesEmptyKeysBeforeAnyCall) {
    auto text = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const tovu::exception& e) {
            return e.description();
        }
        return std::string("(no exception)");
    };
    EXPECT_EQ(text([] { xstd::get_secure_value(storage_user, ""); }), ":Error in 'get_secure_value'");
    EXPECT_EQ(text([] { xstd::set_secure_value(storage_user, "", "v"); }), ":Error in 'set_secure_value'");
    EXPECT_EQ(text([] { xstd::delete_secure_value(storage_user, ""); }), ":Error in 'delete_secure_value'");
    EXPECT_EQ(text([] { xstd::exists_secure_value(storage_user, ""); }), ":Error in 'exists_secure_value'");
    EXPECT_TRUE(take_lines().empty());
    EXPECT_FALSE(exists(dir / ".local"));
}

TEST_F(ConfigStore, KeychainFailuresNeverLogTheSecret) {
    const std::string secret = "hunter2-never-logged";
    xstd::set_secure_value(storage_user, "account", secret);
    // A keychain folder others may enter is refused.
    const std::string folder = dir / ".local/share/velmora/keychain";
    ASSERT_EQ(mode_of(folder), 0700);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    take_lines();
    EXPECT_EQ(xstd::get_secure_value(storage_user, "account"), "");
    xstd::set_secure_value(storage_user, "account", secret + "-2");
    const std::string refused = "The keychain folder is not private to this user.";
    const std::vector<std::string> lines = take_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         query_line("account", refused), query_line("account", refused),
                         "secure_storage: keychain set for account failed with message: " + refused}));
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(xstd::string_for_err(0), "No error.");
    EXPECT_EQ(xstd::string_for_err(12345), "");
}

// The store reaches the keychain only through what start-up installed.
struct keychain_swap {
    explicit keychain_swap(const xstd::keychain_ops* ops) { xstd::set_keychain(ops); }
    ~keychain_swap() { tovu::init::install_plaintext_keychain(); }
};

std::map<std::string, std::string> g_fake_items;

const xstd::keychain_ops fake_keychain = {
    [](const std::string& service, const std::string& account, std::string* data) -> int32_t {
        auto it = g_fake_items.find(service + "/" + account);
        if (it == g_fake_items.end())
            return -25300;
        if (data)
            *data = it->second;
        return 0;
    },
    [](const std::string& service, const std::string& account, const std::string& data) -> int32_t {
        g_fake_items[service + "/" + account] = data;
        return 0;
    },
    [](const std::string& service, const std::string& account, const std::string& data) -> int32_t {
        g_fake_items[service + "/" + account] = data;
        return 0;
    },
    [](const std::string& service, const std::string& account) -> int32_t {
        return g_fake_items.erase(service + "/" + account) ? 0 : -25300;
    },
    [](int32_t status) { return status == -25300 ? std::string("fake: not found") : std::string(); },
};

TEST_F(ConfigStore, KeychainIsTheInstalledOneAndNoneFailsEveryCall) {
    {
        keychain_swap fake(&fake_keychain);
        xstd::set_secure_value(storage_user, "proxy", "v1");
        EXPECT_EQ(g_fake_items, (std::map<std::string, std::string>{{"Kandrel/proxy", "v1"}}));
        EXPECT_EQ(xstd::get_secure_value(storage_user, "proxy"), "v1");
        EXPECT_TRUE(xstd::delete_secure_value(storage_user, "proxy"));
        EXPECT_TRUE(g_fake_items.empty());
        take_lines();
        EXPECT_EQ(xstd::get_secure_value(storage_user, "proxy"), "");
        EXPECT_EQ(take_lines(), std::vector<std::string>{query_line("proxy", "fake: not found")});
    }
    EXPECT_FALSE(exists(dir / ".local"));
    {
        keychain_swap none(nullptr);
        xstd::set_secure_value(storage_user, "proxy", "v2");
        EXPECT_EQ(xstd::get_secure_value(storage_user, "proxy"), "");
        EXPECT_FALSE(xstd::exists_secure_value(storage_user, "proxy"));
        EXPECT_EQ(xstd::string_for_err(xstd::keychain_missing), "");
        EXPECT_EQ(take_lines().size(), 4u);  // the set's query and add, then two queries
    }
    EXPECT_FALSE(exists(dir / ".local"));
}

}  // namespace
