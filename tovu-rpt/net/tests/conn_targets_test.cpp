#include "tovu-rpt/net/conn_targets.h"

#include <gtest/gtest.h>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/xstd.h"

namespace {

using tovu::destination;
using velmora_test::scoped_env;

// prefix, then count letters a-z, then suffix.
bool shaped(const std::string& s, const std::string& prefix, size_t count, const std::string& suffix) {
    if (s.size() != prefix.size() + count + suffix.size() || s.compare(0, prefix.size(), prefix) != 0 ||
        s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (size_t i = prefix.size(); i < prefix.size() + count; ++i)
        if (s[i] < 'a' || s[i] > 'z')
            return false;
    return true;
}

struct store_fixture {
    velmora_test::temp_dir dir{"targets"};
    scoped_env home{"HOME", dir.path().c_str()};
    scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
    scoped_env data{"XDG_DATA_HOME", (dir / "data").c_str()};
    int made = std::system(("mkdir -p " + velmora_test::quote(dir / "root/etc/kandrel")).c_str());
};

TEST(ConnTargets, ExpandStarAndDomainKeys) {
    store_fixture f;
    EXPECT_EQ(tovu::expand_star("relay.example:443", "geo*.grid.example"), "relay.example:443");
    EXPECT_TRUE(shaped(tovu::expand_star("a*b", ""), "a", 7, "b"));
    EXPECT_NE(tovu::expand_star("*", ""), tovu::expand_star("*", ""));
    EXPECT_EQ(tovu::boost_transport_tgt("geo*.grid.example:7615"), ".grid.example:7615");
    EXPECT_EQ(tovu::boost_transport_tgt("plain:1"), "plain:1");
    tovu::save_my_ip("geo*.grid.example", "10.1.2.3");
    EXPECT_EQ(tovu::my_saved_ip("x*.grid.example"), "10.1.2.3");
    EXPECT_TRUE(shaped(tovu::expand_star("geo*.grid.example", "geo*.grid.example"), "geomyipakabacad", 4,
                       ".grid.example"));
    tovu::save_my_ip("geo*.v6.example", "::1");
    EXPECT_TRUE(shaped(tovu::expand_star("*", "geo*.v6.example"), "myiz" + std::string(30, 'a') + "ab", 4, ""));
}

TEST(ConnTargets, SetTarget) {
    store_fixture f;
    destination d("", tovu::lb_none);
    EXPECT_TRUE(tovu::set_target(d, "geo*.grid.example:7615", "192.168.0.1", nullptr));
    EXPECT_EQ(d.first, "velmora-192-168-0-1.randip.grid.example");
    EXPECT_TRUE(tovu::set_target(d, "geo*.grid.example:7615", "192.168.0.1", nullptr));

    destination e("", tovu::lb_none);
    EXPECT_TRUE(tovu::set_target(e, "relay.example", "-3-.relay2.example", nullptr));
    EXPECT_EQ(e, destination("relay2.example", 3));
    EXPECT_EQ(tovu::lb_string(e), "-3-.relay2.example");
    EXPECT_FALSE(tovu::set_target(e, "relay.example", "-3-.relay2.example", nullptr));
    const std::string keep = "10.0.0.9";
    tovu::set_target_opts opts;
    opts.keep_ip = &keep;
    EXPECT_TRUE(tovu::set_target(e, "relay.example", "relay3.example", &opts));
    EXPECT_EQ(e, destination("10.0.0.9", tovu::lb_none));

    EXPECT_EQ(tovu::get_server_from_serverfield("one", false), "");
    EXPECT_EQ(tovu::get_server_from_serverfield("one two", false), "two");
    EXPECT_EQ(tovu::get_server_from_serverfield("a b c d", false), "c");
    EXPECT_EQ(tovu::get_server_from_serverfield("a  b c d", true), "d");
    xstd::http answer;
    answer.is_request = false;
    answer.set_field("Server", "relay 1 node-a.example node-b.example");
    tovu::set_target_serverfield_opts alt;
    alt.alt_server = true;
    destination g("", tovu::lb_none);
    EXPECT_TRUE(tovu::set_target(g, "relay.example", answer, &alt));
    EXPECT_EQ(g.first, "node-b.example");
    EXPECT_FALSE(tovu::set_target(g, "relay.example", xstd::http(), &alt));

    std::string host = "-1-.-2-.h";
    tovu::set_lb_server(7, host);
    EXPECT_EQ(host, "-7-.h");
    int index = 0;
    std::string no = "-x-.h";
    EXPECT_FALSE(tovu::extract_lb_server(index, no));
    EXPECT_EQ(no, "-x-.h");
    // The number reads as "%d" reads it: a sign, digits, and nothing after
    // them counts.
    struct {
        const char* target;
        bool found;
        int index;
        const char* rest;
    } const cases[] = {{"--5-.h", true, -5, "h"},      {"-12-.host.example", true, 12, "host.example"},
                       {"-+7-.h", true, 7, "h"},       {"-3x-.h", true, 3, "h"},
                       {"-12host", false, 0, "-12host"}, {"-99999999999-.h", false, 0, "-99999999999-.h"},
                       {"--.h", false, 0, "--.h"}};
    for (const auto& c : cases) {
        std::string target = c.target;
        int got = 0;
        EXPECT_EQ(tovu::extract_lb_server(got, target), c.found) << c.target;
        EXPECT_EQ(target, c.rest) << c.target;
        if (c.found) {
            EXPECT_EQ(got, c.index) << c.target;
        }
    }
}

TEST(ConnTargets, StoredConnectOptionsKeepThePasswordInTheKeychain) {
    store_fixture f;
    const std::map<std::string, std::string> options{{"http_proxy", "proxy.example:3128"},
                                                     {"http_proxy_user", "alice"},
                                                     {"http_proxy_password", "s3cret-pw"},
                                                     {"force", "wstun-direct"},
                                                     {"empty", ""}};
    tovu::store_connect_options(options, "Velmora");
    // Nothing in any file holds the password, in clear or scrambled.
    const std::string files = velmora_test::run("cat $(find " + velmora_test::quote(f.dir / ".kandrel") +
                                                " -type f) 2>/dev/null");
    EXPECT_EQ(files.find("s3cret-pw"), std::string::npos);
    EXPECT_NE(files.find("wstun-direct"), std::string::npos);
    EXPECT_EQ(files.find("proxy.example"), std::string::npos);
    std::map<std::string, std::string> stored;
    xstd::list_config_values_ex(xstd::storage_user, "Velmora/Connect options", stored);
    EXPECT_EQ(stored.count("http_proxy_password") + stored.count("http_proxy_password_io1"), 0u);
    EXPECT_EQ(stored.count("http_proxy_io1"), 1u);
    EXPECT_EQ(stored.count("empty"), 0u);
    EXPECT_EQ(xstd::get_secure_value(xstd::storage_user, "Velmora/Connect options/http_proxy_password"),
              "s3cret-pw");

    std::map<std::string, std::string> back;
    tovu::import_connect_options(back, "Velmora");
    std::map<std::string, std::string> expected = options;
    expected.erase("empty");
    EXPECT_EQ(back, expected);

    // What the caller gives wins; the system node is separate.
    std::map<std::string, std::string> given{{"http_proxy_password", "mine"}};
    tovu::import_connect_options(given, "Velmora");
    EXPECT_EQ(given["http_proxy_password"], "mine");
    std::map<std::string, std::string> system;
    tovu::import_connect_options(system, "");
    EXPECT_TRUE(system.empty());
    tovu::store_connect_options({{"force", "direct"}}, "");
    tovu::import_connect_options(system, "");
    EXPECT_EQ(system["force"], "direct");

    // An older version's scrambled password is still read.
    tovu::store_connect_options({}, "Old");
    std::string plain = "abcd" + std::string("old-pw") + "wxyz";
    const std::string s = xstd::obscure_buf(plain, tovu::connect_options_seed);
    xstd::set_config_string_ex(xstd::storage_user, "Old/Connect options/http_proxy_password_io1",
                               xstd::encode_base64(s.data(), int(s.size())).to_string());
    std::map<std::string, std::string> old;
    tovu::import_connect_options(old, "Old");
    EXPECT_EQ(old["http_proxy_password"], "old-pw");
}

}  // namespace
