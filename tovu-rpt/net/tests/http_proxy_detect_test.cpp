#include "tovu-rpt/net/http_proxy_detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system_proxies.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

platform::proxy_value num(int64_t v) {
    platform::proxy_value p;
    p.type = platform::proxy_value::number;
    p.value = v;
    return p;
}
platform::proxy_value str(const std::string& s) {
    platform::proxy_value p;
    p.string = s;
    return p;
}

struct outcome {
    bool from_system;
    std::string http, https, pac;
};

outcome detect(const std::string& setting, const std::string& pac) {
    outcome o{false, "", "", ""};
    tovu::http_proxy_detect(o.from_system, o.http, o.https, o.pac, "server:443", setting, pac);
    return o;
}

struct override_guard {
    explicit override_guard(const platform::proxy_dictionary& d) { platform::set_system_proxies_override(&d); }
    ~override_guard() { platform::set_system_proxies_override(nullptr); }
};

TEST(HttpProxyDetect, SystemDictionary) {
    struct row {
        platform::proxy_dictionary dict;
        bool from_system;
        std::string http, https;
    };
    const std::vector<row> rows = {
        {{{"HTTPEnable", num(1)}, {"HTTPProxy", str("p")}, {"HTTPPort", num(3128)}}, true, "p:3128", "p:3128"},
        {{{"HTTPEnable", num(1)}, {"HTTPProxy", str("a")}, {"HTTPPort", num(80)},
          {"HTTPSEnable", num(1)}, {"HTTPSProxy", str("b")}, {"HTTPSPort", num(443)}},
         true, "a:80", "b:443"},
        // Only an HTTPS proxy: the HTTP methods use it too.
        {{{"HTTPSEnable", num(1)}, {"HTTPSProxy", str("b")}, {"HTTPSPort", num(443)}}, true, "b:443", "b:443"},
        {{{"HTTPEnable", num(0)}, {"HTTPProxy", str("p")}}, false, "", ""},
        {{{"HTTPEnable", str("1")}, {"HTTPProxy", str("p")}}, false, "", ""},
        {{{"HTTPEnable", num(1)}, {"HTTPProxy", str("pr\xc3\xb6xy")}, {"HTTPPort", num(1)}}, false, "", ""},
        {{{"HTTPEnable", num(1)}, {"HTTPProxy", str("p")}, {"HTTPPort", str("3128")}}, true, "p:8080", "p:8080"},
        {{}, false, "", ""},
    };
    for (const row& r : rows) {
        override_guard g(r.dict);
        outcome o = detect("", "");
        EXPECT_EQ(o.from_system, r.from_system) << r.http;
        EXPECT_EQ(o.http, r.http);
        EXPECT_EQ(o.https, r.https);
    }
}

TEST(HttpProxyDetect, ConfiguredSetting) {
    platform::proxy_dictionary system{{"HTTPEnable", num(1)}, {"HTTPProxy", str("sys")}};
    override_guard g(system);
    struct row {
        std::string setting, pac;
        outcome expected;
    };
    for (const row& r : std::vector<row>{
             {"proxy.local", "", {false, "proxy.local:8080", "proxy.local:8080", ""}},
             {"http=x:1;https=y:2", "", {false, "x:1", "y:2", ""}},
             {"https=y:2", "", {false, "y:2", "y:2", ""}},
             {";;x:1;;", "", {false, "x:1", "x:1", ""}},
             {"x:1;http=z:3", "", {false, "z:3", "z:3", ""}},
             {"", "http://pac/p.pac", {false, "", "", "http://pac/p.pac"}},
             {"x:1", "http://pac/p.pac", {false, "x:1", "x:1", "http://pac/p.pac"}},
         }) {
        outcome o = detect(r.setting, r.pac);
        EXPECT_EQ(o.from_system, r.expected.from_system) << r.setting;
        EXPECT_EQ(o.http, r.expected.http) << r.setting;
        EXPECT_EQ(o.https, r.expected.https) << r.setting;
        EXPECT_EQ(o.pac, r.expected.pac) << r.setting;
    }
    EXPECT_EQ(tovu::http_proxy_setting("a:1", "a:1"), "a:1");
    EXPECT_EQ(tovu::http_proxy_setting("", ""), "");
    EXPECT_EQ(tovu::http_proxy_setting("a:1", "b:2"), "http=a:1;https=b:2");
    EXPECT_EQ(add_default_proxy_port(""), "");
    EXPECT_EQ(add_default_proxy_port("h"), "h:8080");
    EXPECT_EQ(add_default_proxy_port("h:1"), "h:1");
}

TEST(HttpProxyDetect, EnvironmentAndSettingsFile) {
    velmora_test::temp_dir dir("proxies");
    {
        velmora_test::scoped_env e1("VELMORA_PROXY_SETTINGS", (dir / "none").c_str());
        velmora_test::scoped_env e2("http_proxy", "http://user:secret@webproxy:3128/");
        velmora_test::scoped_env e3("https_proxy", "");
        velmora_test::scoped_env e4("HTTPS_PROXY", "https://secure:8443");
        outcome o = detect("", "");
        EXPECT_TRUE(o.from_system);
        EXPECT_EQ(o.http, "webproxy:3128");
        EXPECT_EQ(o.https, "secure:8443");
    }
    velmora_test::write_file(dir / "proxies",
                             "# system proxies\nHTTPEnable = 1\nHTTPProxy = \"filehost\"\nHTTPPort = 81\n"
                             "HTTPSEnable = \"1\"\nHTTPSProxy = other\n");
    velmora_test::scoped_env e1("VELMORA_PROXY_SETTINGS", (dir / "proxies").c_str());
    velmora_test::scoped_env e2("http_proxy", "http://envhost:1/");
    outcome o = detect("", "");
    EXPECT_TRUE(o.from_system);
    EXPECT_EQ(o.http, "filehost:81");
    EXPECT_EQ(o.https, "filehost:81");
}

}  // namespace
