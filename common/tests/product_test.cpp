#include "common/product.h"

#include <gtest/gtest.h>

#include "common/host_startup.h"
#include "tovu-rpt/netbuf.h"

namespace {

TEST(Product, IdentityAndBuildFacts) {
    EXPECT_STREQ(velmora::velmora_version(), "4.3.0");
    EXPECT_STREQ(velmora::velmora_agent(), "Velmora-Client/4.3.0 (Mac; x64)");
    EXPECT_STREQ(velmora::velmora_rdate(), "2017-03-09");
    EXPECT_STREQ(velmora::velmora_trans_version(), "1");
    EXPECT_STREQ(velmora::velmora_trans_program(), "Velmora Desktop");
    const char* const* facts = velmora::version_info();
    const char* names[] = {"version", "release", "interface", "buildcmd",  "agent",
                           "branch",  "platform", "compiledOn", "qtVersion"};
    int n = 0;
    for (; facts[2 * n]; ++n) {
        ASSERT_LT(n, 9);
        EXPECT_STREQ(facts[2 * n], names[n]);
        ASSERT_NE(facts[2 * n + 1], nullptr);
    }
    EXPECT_EQ(n, 9);
    EXPECT_STREQ(facts[5], "121-125");
    EXPECT_STREQ(facts[13], "mac");
}

TEST(Product, PacketsPopExactlyAndNameThemselves) {
    const struct {
        const char* name;
        const char* (*info)(int&);
        const char* version;
    } rows[] = {{"main", plugin_main::info_packet, "4.3.0"},
                {"customization", plugin_customization::info_packet, "4.3.0"},
                {"connect", plugin_connect::info_packet, "1.0.0"},
                {"previews", plugin_previews::info_packet, "4.3.0"}};
    for (const auto& r : rows) {
        int a = 0, b = 0;
        const char* first = r.info(a);
        EXPECT_EQ(first, r.info(b));
        EXPECT_EQ(a, b);
        const vorqjson::element e = velmora::read_info_packet(r.info);
        std::string name, version, root;
        ASSERT_TRUE(vorqjson::c_get_value(e, "info.name", name));
        EXPECT_EQ(name, r.name);
        vorqjson::c_get_value(e, "info.version", version);
        EXPECT_EQ(version, r.version);
        vorqjson::c_get_value(e, "features_root", root);
        EXPECT_EQ(root, "velmora_v2");
    }
    const vorqjson::element m = velmora::read_info_packet(plugin_main::info_packet);
    EXPECT_EQ(m.c_get("settings.check_periodically_for_update.values")->to_javascript(),
              "[{\"id\":\"3\",\"text\":\"Never check for updates (not recommended)\"},"
              "{\"id\":\"2\",\"text\":\"Every month\"},{\"id\":\"1\",\"text\":\"Every week\"},"
              "{\"id\":\"0\",\"text\":\"Every day\"}]");
    const vorqjson::element c = velmora::read_info_packet(plugin_customization::info_packet);
    EXPECT_EQ(c.c_get("settings")->c_object()->size(), 13u);
    EXPECT_EQ(c.c_get("settings.disable_dashboard")->to_javascript(),
              "{\"cmd\":{\"on\":\"load\"},\"default\":\"false\",\"readonly\":\"true\",\"text\":"
              "\"Disable dashboard view\",\"type\":\"boolean\"}");
    const vorqjson::element k = velmora::read_info_packet(plugin_connect::info_packet);
    EXPECT_EQ(k.c_get("connect_options")->c_object()->size(), 18u);
    EXPECT_TRUE(k.c_get("settings")->c_object()->empty());
    EXPECT_EQ(k.c_get("connect_options.http.default"), nullptr);
}

}  // namespace
