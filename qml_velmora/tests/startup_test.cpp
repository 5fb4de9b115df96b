// Start options into the configuration, and the arguments a URL start gives.
#include "qml_velmora/startup.h"

#include <gtest/gtest.h>

#include "common/config_init.h"
#include "services/app_shell.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using args = std::vector<std::string>;

TEST(StartOption, NameValueAndStreamOptions) {
    const struct {
        args list;
        size_t index;
        const char* key;
        const char* text;  // the value as text, or the pairs as "k=v&..."
    } cases[] = {
        {{"--session.type", "x"}, 0, "P.session_type", "x"},
        {{"--username", "alice", "--password"}, 0, "P.username", "alice"},
        {{"--get-code"}, 0, "P.get-code", "true"},
        {{"--grid-conf", "--get-code"}, 0, "P.grid-conf", "true"},
        {{"--stream-options", "a;b"}, 0, "P.stream-options", "a=true&b=true"},
        {{"--stream-options", "a=1&b=2"}, 0, "P.stream-options", "a=1&b=2"},
        {{"--stream-options", "--connect"}, 0, "P.stream-options", "true"},
    };
    for (const auto& c : cases) {
        velmora::configuration_ptr view = velmora::configuration_simple("start_option_test");
        view->erase("P");
        velmora_qml::store_start_option(view, c.list, c.index, "P");
        std::string got = view->get(c.key);
        if (got.empty()) {
            std::string joined;
            vorqjson::element e;
            ASSERT_TRUE(view->get_element(c.key, e)) << c.key;
            if (const vorqjson::object_type* o = e.c_object())
                for (const auto& m : *o) joined += (joined.empty() ? "" : "&") + m.first + "=" + *m.second.c_string();
            got = joined;
        }
        EXPECT_EQ(got, c.text) << c.list[0];
    }
}

TEST(UrlStart, ServerFromTheUrlAndOnlyAllowedOptions) {
    velmora_test::temp_dir bundle("bundle");
    velmora_qml::set_resource_folder(bundle.path());
    const struct {
        const char* url;
        args expected;
    } cases[] = {
        {"velmora://[::1]:8443/?cmdline=--connect%20123456789",
         {"p", "--proxy-address", "[::1]:8443", "--httpt-port", "8443", "--connect", "123456789"}},
        {"velmora://relay.example/", {"p", "--proxy-address", "relay.example"}},
        {"velmora://h:1/?cmdline=--password%20x%20--connect%20%22a;b%22%20--cmd%20f", {"p", "--proxy-address", "h:1",
                                                                                   "--httpt-port", "1"}},
        {"velmora://h/?cmdline=--connect", {"p", "--proxy-address", "h"}},
    };
    for (const auto& c : cases) EXPECT_EQ(velmora_qml::url_start_arguments({"p", c.url}), c.expected) << c.url;
    // Extra elements belong to the URL.
    EXPECT_EQ(velmora_qml::url_start_arguments({"p", "velmora://h/?cmdline=--connect", "42"}),
              (args{"p", "--proxy-address", "h", "--connect", "42"}));
    // No URL of the scheme: unchanged.
    EXPECT_EQ(velmora_qml::url_start_arguments({"p", "other://h/", "x"}), (args{"p", "other://h/", "x"}));
    velmora_qml::set_resource_folder("");
}

// The command line's server as a stored grid: its host and, when given, its
// ports must match what the server-address check recorded.
TEST(GridOfAddress, TheStoredGridOfTheCommandLinesServer) {
    at_test::private_store store;
    velmora::grid_store::set(xstd::storage_user, "local", "grid_id", "7");
    velmora::grid_store::set(xstd::storage_user, "local", "Velmora::address", "127.0.0.1");
    velmora::grid_store::set(xstd::storage_user, "local", "Velmora::ports", "8443");
    const struct {
        const char* address;
        const char* grid;
    } cases[] = {
        {"127.0.0.1:8443", "local"}, {"127.0.0.1", "local"}, {"127.0.0.1:7615", ""},
        {"127.0.0.2:8443", ""},      {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(velmora_qml::grid_of_address(c.address), c.grid) << c.address;
}

}  // namespace
