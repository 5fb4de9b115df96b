// Grid definitions: the name sanitiser, settings written once, and the
// per-user node only in user scope, over a private configuration store.
#include "tovu-rpt/net/connection_def.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using tovu::connection_def;

class ConnectionDef : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "root/etc");
        xstd::init_storage();
    }
    velmora_test::temp_dir dir;
    velmora_test::scoped_env home{"HOME", dir.path().c_str()};
    velmora_test::scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
};

TEST_F(ConnectionDef, SanitisedNames) {
    const std::pair<std::string, std::string> rows[] = {
        {"grid!", "grid"},     {"  a . b  ", "a. b"}, {"..word..", "word"}, {"", "tmp"},
        {"!!!", "tmp"},        {"a/b\\c", "a b c"},   {"../../etc", "etc"}, {"x-1.y", "x-1.y"},
        {" . . x", "x"},
    };
    for (const auto& r : rows) {
        std::string s = r.first;
        connection_def::fix_reg_conf(s);
        EXPECT_EQ(s, r.second) << "[" << r.first << "]";
    }
}

TEST_F(ConnectionDef, IdentifierAndProtocolWrittenOnce) {
    connection_def first("id-1", "My Grid!", "2", xstd::storage_user);
    EXPECT_EQ(first.get_grid_conf(), "Grid\\My Grid");
    EXPECT_TRUE(first.exists());
    connection_def second("id-2", "My Grid", "3", xstd::storage_user);
    EXPECT_EQ(second.get_grid_id(), "id-1");
    EXPECT_EQ(second.get_cp_protocol(), "2");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, "Grid/My Grid/grid_id"), "id-1");

    second.set_grid_setting("address", "relay.example:7615");
    EXPECT_EQ(first.get_address(), "relay.example:7615");
    second.set_grid_setting("address", "");
    EXPECT_EQ(first.get_address(), "");

    connection_def other("", "other", "", xstd::storage_user);
    EXPECT_FALSE(other.exists());
    EXPECT_EQ(other.get_grid_id(), "");
}

TEST_F(ConnectionDef, UserNodeOnlyInUserScope) {
    connection_def user({{"grid_conf", "g"}, {"user_conf", "bob/../x"}}, xstd::storage_user);
    EXPECT_EQ(user.get_user_conf(), "Grid\\g\\Users\\bob.. x");
    connection_def empty(xstd::storage_user);
    EXPECT_EQ(empty.get_grid_conf(), "Grid\\tmp");
    EXPECT_EQ(empty.get_user_conf(), "Grid\\tmp\\Users\\tmp");
    connection_def system({{"grid_conf", "g"}, {"user_conf", "bob"}}, xstd::storage_system);
    EXPECT_EQ(system.get_grid_conf(), "Grid\\g");
    EXPECT_THROW(system.get_user_conf(), tovu::exception);
}

}  // namespace
