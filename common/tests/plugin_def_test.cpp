#include "common/plugin_def.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/tests/common_fixture.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using velmora::plugin_def;
using velmora::plugin_def_ptr;
using velmora_test::quote;
using velmora_test::read_file;
using velmora_test::write_file;

std::string key(const char* name) { return std::string(VELMORA_BINARY_DIR "/keys/") + name + ".pem"; }

size_t files_below(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

class Packages : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        folders = {dir / "instance", dir / "plugins", dir / "resource"};
        velmora::set_loc_folders(folders);
        std::filesystem::create_directories(dir / "files/sub");
        write_file(dir / "files/libecho.so", "not really a library");
        write_file(dir / "files/sub/data.txt", "data");
    }

    // A package signed with the key, properties in the given order.
    std::string make(const std::string& name, const char* with_key,
                     const std::vector<std::string>& props) {
        std::string cmd = VELMORA_TEST_DIR "/make_plugin.sh " + quote(dir / name) + " " +
                          quote(key(with_key)) + " " + quote(dir / "files") + " echo";
        for (const std::string& p : props)
            cmd += " " + quote(p);
        EXPECT_EQ(velmora_test::shell(dir.path(), cmd), 0) << cmd;
        return dir / name;
    }
    std::vector<std::string> echo_props(const std::string& extra = "") {
        std::vector<std::string> p{"name=echo", "version=1.0.0", "platform=mac", "lib=.so",
                                   "signature_key=development"};
        if (!extra.empty())
            p.push_back(extra);
        return p;
    }

    velmora::plugin_folders folders;
};

TEST_F(Packages, SignedPackageIsVerifiedExtractedIntoALockedFolderAndSaved) {
    const std::string file = make("echo.plugin", "development", echo_props("channels=a,b"));
    std::string error;
    plugin_def_ptr def = plugin_def::prepare_plugin(file, true, {}, error, true);
    ASSERT_TRUE(def) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(def->avail, velmora::avail_extracted);
    EXPECT_EQ(def->get_full_name(), "echo_1_0_0");
    EXPECT_EQ(plugin_def::channels(def->properties), (std::set<std::string>{"a", "b"}));
    const std::string library = velmora::plugin_extracted::library_file("echo_1_0_0");
    ASSERT_FALSE(library.empty());
    EXPECT_EQ(read_file(library), "not really a library");
    EXPECT_EQ(read_file(std::filesystem::path(library).parent_path() / "sub/data.txt"), "data");
    EXPECT_TRUE(velmora_test::exists(std::filesystem::path(library).parent_path() / "writeacc.dat"));
    EXPECT_EQ(read_file(folders.plugins + "/echo_1_0_0_mac.plugin"), read_file(file));

    // Already extracted: nothing is written again.
    bool save = true;
    EXPECT_TRUE(def->extract_plugin(&save));
    EXPECT_FALSE(save);
}

TEST_F(Packages, BadPackagesAreRefusedBeforeAnythingIsExtracted) {
    const std::string good = make("good.plugin", "development", echo_props());
    const std::string bytes = read_file(good);
    struct row {
        const char* what;
        std::string package;
        std::string expected_error;
    };
    std::string flipped = bytes;
    flipped[flipped.size() - 3] ^= 0x01;
    std::string changed = bytes;
    changed.replace(changed.find("platform=mac"), 12, "platform=mak");
    std::string unsigned_package = bytes;
    const size_t s = unsigned_package.find("signature=");
    unsigned_package.erase(s, unsigned_package.find('\n', s) + 1 - s);
    const std::string invalid = "Plugin \"echo_1_0_0\" not used due to invalid signature.\r\n";
    const row rows[] = {
        {"flipped payload byte", flipped, invalid},
        {"changed property", changed, invalid},
        {"no signature", unsigned_package, invalid},
        {"development signature, release key asked",
         read_file(make("r.plugin", "development",
                        {"name=echo", "version=1.0.0", "platform=mac", "lib=.so"})),
         invalid},
        {"release signature, development key asked",
         read_file(make("d.plugin", "release", echo_props())), invalid},
        {"no zero byte", "name=echo\nversion=1\n", ""},
    };
    for (const row& r : rows) {
        write_file(dir / "bad.plugin", r.package);
        std::string error;
        EXPECT_FALSE(plugin_def::prepare_plugin(dir / "bad.plugin", true, {}, error, true)) << r.what;
        EXPECT_EQ(error, r.expected_error) << r.what;
        std::string error2;
        EXPECT_FALSE(plugin_def::prepare_plugin(r.package, false, {}, error2, false)) << r.what;
        EXPECT_EQ(files_below(folders.instance), 0u) << r.what;
        EXPECT_EQ(files_below(folders.plugins), 0u) << r.what;
    }
    // A downloaded buffer must carry the signature the server listed.
    std::string error;
    EXPECT_FALSE(plugin_def::prepare_plugin(bytes, false, {{"signature", "other"}}, error, false));
    EXPECT_EQ(error, "Plugin \"echo_1_0_0\" not used due to mismatch in signature.\r\n");
}

TEST_F(Packages, OnlyDevelopmentAndTestBuildsTrustTheDevelopmentKey) {
    plugin_def dev(read_file(make("dev.plugin", "development", echo_props())), false);
    plugin_def rel(read_file(make("rel.plugin", "release",
                                  {"name=echo", "version=1.0.0", "platform=mac"})),
                   false);
    tovu::kv_trusted_keys keys;
    keys.release = read_file(VELMORA_BINARY_DIR "/keys/release.key");
    keys.development = read_file(VELMORA_BINARY_DIR "/keys/development.key");
    keys.development_allowed = true;
    EXPECT_TRUE(dev.verify_sig(keys));
    EXPECT_TRUE(rel.verify_sig(keys));
    keys.development_allowed = false;  // a release build
    EXPECT_FALSE(dev.verify_sig(keys));
    EXPECT_TRUE(rel.verify_sig(keys));
    EXPECT_TRUE(dev.verify_sig());  // this is a test build
}

TEST_F(Packages, RecordsFromListsAndMerging) {
    plugin_def listed({{"name", "talk"}, {"version", "1.2.3"}, {"platform", "mac"},
                       {"auto_start", "true"}});
    EXPECT_TRUE(listed.auto_dl());
    EXPECT_EQ(listed.get_full_name(), "talk_1_2_3");
    EXPECT_EQ(listed.get_plugin_path("/p", "plugin"), "/p/talk_1_2_3_mac.plugin");
    EXPECT_EQ(plugin_def::channels(listed.properties), std::set<std::string>{"talk"});
    EXPECT_EQ(listed.get_binary_file({"/x/a.txt", "/x/libtalk.so"}), "/x/libtalk.so");
    EXPECT_EQ(listed.get_binary_file({"/x/a.dylib"}), "");

    plugin_def other({{"name", "other"}, {"size", "10"}});
    other.payload = "p";
    other.avail = velmora::avail_downloaded;
    listed.update_def(other);
    EXPECT_EQ(listed.get_name(), "talk");
    EXPECT_EQ(listed.properties["size"], "10");
    EXPECT_EQ(listed.payload, "p");
    EXPECT_EQ(listed.avail, velmora::avail_downloaded);

    std::filesystem::create_directories(folders.resource + "/talk_1_2_3");
    EXPECT_FALSE(listed.is_installed());
    write_file(folders.resource + "/talk_1_2_3/libtalk.so", "x");
    EXPECT_TRUE(listed.is_installed());
}

TEST_F(Packages, PreExtractionWritesTheIndex) {
    std::filesystem::create_directories(dir / "src");
    make("src/echo.plugin", "development", echo_props());
    write_file(dir / "src/broken.plugin", "name=x\n");
    plugin_def::extract_plugins(dir / "src", "");
    netbuf nb;
    nb.append(read_file(dir / "src/plugins.map"));
    std::map<std::string, kv_map> index;
    tovu_packet<std::map<std::string, kv_map>>::pop(nb, index);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index["echo_1_0_0"]["name"], "echo");
    EXPECT_TRUE(velmora_test::exists(index["echo_1_0_0"]["path"] + "/libecho.so"));

    plugin_def::extract_plugins(dir / "src", dir / "dst");
    EXPECT_TRUE(velmora_test::exists(dir / "dst/echo.plugin"));
    EXPECT_TRUE(velmora_test::exists(dir / "dst/plugins.map"));
}

}  // namespace
