#include "common/settings.h"

#include <gtest/gtest.h>

#include "common/tests/common_fixture.h"
#include "common/config_init.h"
#include "common/host_startup.h"

namespace {

using plugin_abi::settings_origin;
using velmora::configuration_ptr;
using velmora::configuration_simple;
using velmora::settings;
using vorqjson::element;

element json(const std::string& text) {
    element e;
    element::parse_json(e, text.data(), static_cast<int>(text.size()));
    return e;
}

class Settings : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        settings::startup(root);
        settings::set_changed_hook([this](const std::string& key) { changed.push_back(key); });
        velmora::register_builtin_packets();
        s.paths_load();
    }
    void TearDown() override {
        settings::set_changed_hook(nullptr);
        session_fixture::TearDown();
    }

    std::string text(const std::string& key, settings_origin origin = plugin_abi::DefaultValue,
                     settings_origin* found = nullptr) {
        std::string out;
        settings_origin o = origin;
        if (!s.get(key, out, o))
            return "<none>";
        if (found)
            *found = o;
        return out;
    }

    configuration_ptr root = configuration_simple("");
    settings s{""};
    std::vector<std::string> changed;
};

TEST_F(Settings, StartupWritesPathsAndBuiltInSchema) {
    EXPECT_EQ(root->get_vector("settings.paths"), s.paths);
    EXPECT_EQ(root->get_vector("config.settings.paths"), s.paths);
    EXPECT_EQ(s.paths[0], "settings.defaults.");
    EXPECT_EQ(s.paths[6], "config.app_on.");
    EXPECT_EQ(root->get("settings.schema.main.language.class"), "settings");
    vorqjson::element values;
    ASSERT_TRUE(root->get_element("settings.schema.main.default_dashboard_screen.values", values));
    EXPECT_EQ(values.to_javascript(), "[{\"id\":1,\"text\":\"Computers\"},{\"id\":0,\"text\":\"Sessions\"}]");
    // Plain strings are dropped from a values list.
    EXPECT_EQ(root->child_count("settings.schema.main.language.values"), 0u);
    settings_origin o;
    EXPECT_EQ(text("connect.httpt_port", plugin_abi::DefaultValue, &o), "7615,443,80");
    EXPECT_EQ(o, plugin_abi::Binary);
    EXPECT_EQ(text("customization.use_support_session_flow"), "true");
    EXPECT_EQ(text("connect.http"), "");
    element e;
    ASSERT_TRUE(root->get_element("settings.schema.connect.http.connect_option", e));
    EXPECT_EQ(*e.c_number(), 1);
}

TEST_F(Settings, CommandLineLevelIsReadOnlyAndTyped) {
    root->set("config.app_on.load.customization.disable_dashboard", "true");
    element v;
    settings_origin o = plugin_abi::CommandLine;
    ASSERT_TRUE(s.get("customization.disable_dashboard", v, o));
    EXPECT_EQ(*v.c_number(), 1);
    EXPECT_FALSE(s.set("customization.disable_dashboard", "false", plugin_abi::CommandLine));
    EXPECT_TRUE(changed.empty());
    settings_origin found;
    EXPECT_EQ(text("customization.disable_dashboard", plugin_abi::DefaultValue, &found), "true");
    EXPECT_EQ(found, plugin_abi::CommandLine);

    root->set("config.app_on.load.connect.httpt_port", "443");
    EXPECT_EQ(text("connect.httpt_port", plugin_abi::DefaultValue, &found), "443");
    EXPECT_EQ(found, plugin_abi::CommandLine);
}

TEST_F(Settings, NeqAndOnEmptyCommandLines) {
    settings::schema_add("t", json(R"({"settings":{"flag":{"type":"boolean","text":"F","cmd":[{"on":"load","neq":"0"}]},
        "word":{"type":"text","text":"W","cmd":{"on":"join","key":"w","on_empty":"dflt"}}}})"));
    const struct {
        const char* value;
        const char* expect;
    } rows[] = {{"0", "false"}, {"yes", "true"}, {"", "true"}};
    for (const auto& r : rows) {
        root->set("config.app_on.load.t.flag", r.value);
        EXPECT_EQ(text("t.flag", plugin_abi::CommandLine), r.expect) << r.value;
    }
    root->set("config.app_on.join.t.w", "");
    EXPECT_EQ(text("t.word"), "dflt");
    root->set("config.app_on.join.t.w", "given");
    EXPECT_EQ(text("t.word"), "given");
}

TEST_F(Settings, SessionPathsAndRunningValue) {
    configuration_ptr session = configuration_simple("ss.1_c");
    vorqjson::element config;
    root->get_element("config", config);
    session->set_element("", config);
    settings::path_set(session, plugin_abi::RunningSession, "ss.1_c.settings.");
    settings::path_set(session, plugin_abi::CommandLine, "ss.1_c.app_on.");
    settings::path_set(session, plugin_abi::FeaturesSession, "ss.1_c.features.");
    session->set("settings.main.language", "fr");
    settings node("ss.1_c.x");
    node.paths_load();
    EXPECT_EQ(node.root, "ss.1_c");
    EXPECT_EQ(node.paths[7], "ss.1_c.settings.");
    std::string value;
    settings_origin o = plugin_abi::DefaultValue;
    ASSERT_TRUE(node.get("main.language", value, o));
    EXPECT_EQ(value, "fr");
    EXPECT_EQ(o, plugin_abi::RunningSession);

    // Writing without an origin goes to the running session there.
    EXPECT_TRUE(node.set("main.first_session_view", "1", plugin_abi::DefaultValue));
    EXPECT_EQ(session->get("settings.main.first_session_view"), "");
    element n;
    ASSERT_TRUE(session->get_element("settings.main.first_session_view", n));
    EXPECT_EQ(*n.c_number(), 1);
    EXPECT_EQ(changed, std::vector<std::string>{"main.first_session_view"});

    settings lonely("nolist");
    lonely.paths_load();
    for (const std::string& p : lonely.paths)
        EXPECT_TRUE(p.empty());
}

TEST_F(Settings, RootWritesGoToTheUserStore) {
    EXPECT_TRUE(s.set("main.welcome_tutorial_enable", "TRUE", plugin_abi::DefaultValue));
    EXPECT_EQ(velmora_test::read_file(dir / ".kandrel/Velmora/main/welcome_tutorial_enable"),
              "true");
    settings_origin o;
    EXPECT_EQ(text("main.welcome_tutorial_enable", plugin_abi::DefaultValue, &o), "true");
    EXPECT_EQ(o, plugin_abi::RegistryCurrentUser);
    EXPECT_TRUE(s.erase("main.welcome_tutorial_enable", plugin_abi::DefaultValue));
    EXPECT_EQ(text("main.welcome_tutorial_enable", plugin_abi::DefaultValue, &o), "false");
    EXPECT_EQ(o, plugin_abi::Binary);
    EXPECT_EQ(changed.size(), 2u);
}

TEST_F(Settings, ConnectionOptionOverrideAtUserLevel) {
    EXPECT_TRUE(s.set("connect.httpt_port", "443", plugin_abi::RegistryCurrentUser));
    settings_origin o;
    EXPECT_EQ(text("connect.httpt_port", plugin_abi::DefaultValue, &o), "443");
    EXPECT_EQ(o, plugin_abi::RegistryCurrentUser);
    // The default removes the override instead of storing it.
    EXPECT_TRUE(s.set("connect.httpt_port", "7615,443,80", plugin_abi::RegistryCurrentUser));
    EXPECT_EQ(text("connect.httpt_port", plugin_abi::DefaultValue, &o), "7615,443,80");
    EXPECT_EQ(o, plugin_abi::Binary);
    EXPECT_FALSE(s.set("connect.httpt_port", "1", plugin_abi::RegistryLocalMachine));
    EXPECT_TRUE(s.set("connect.lb", "s2", plugin_abi::RegistryCurrentUser));
    EXPECT_TRUE(s.erase("connect.lb", plugin_abi::RegistryCurrentUser));
    EXPECT_EQ(text("connect.lb", plugin_abi::RegistryCurrentUser), "<none>");
}

TEST_F(Settings, FailuresAreLoggedAndFalse) {
    EXPECT_FALSE(s.set("main.language", "x", static_cast<settings_origin>(9)));
    EXPECT_TRUE(logged("invalid type main.language(9)"));
    EXPECT_FALSE(s.set("nobody.key", "x", plugin_abi::DefaultValue));
    EXPECT_TRUE(logged("invalid schema nobody.key(-1)"));
    EXPECT_FALSE(s.set("", "x", plugin_abi::DefaultValue));
    EXPECT_FALSE(s.set("main.language", element(), plugin_abi::Binary));
    EXPECT_FALSE(s.set("main.language", "x", plugin_abi::GridUser));
    EXPECT_FALSE(s.set("main.language", "x", plugin_abi::FeaturesSession));
    EXPECT_TRUE(changed.empty());
}

TEST_F(Settings, DeclarationTable) {
    settings::schema_add("d", json(R"({"settings":{
        "a":{"type":"permission","text":"A","default":"1"},
        "b":{"type":"weird","text":"B"},
        "c":{"type":"text"},
        "d":"notanobject",
        "e":{"type":"folder","text":"E","default":"/x"},
        "f":{"type":"number","text":"F","default":"12","values":[{"id":"3","text":"t"},{"id":"4"},"s"]},
        "g":{"type":"exists","text":"G","cmd":["bad",{"key":"x"}]}},
        "features":{"h":{"type":"boolean","text":"H"}}})"));
    EXPECT_EQ(root->get("settings.schema.d.a.type"), "boolean");
    EXPECT_EQ(text("d.a"), "true");
    EXPECT_EQ(text("d.b"), "<none>");
    EXPECT_TRUE(logged("invalid type weird"));
    EXPECT_EQ(text("d.c"), "<none>");
    EXPECT_TRUE(logged("missing text"));
    EXPECT_TRUE(logged("invalid definition"));
    EXPECT_EQ(text("d.e"), "");
    EXPECT_EQ(text("d.f"), "12");
    EXPECT_EQ(root->child_count("settings.schema.d.f.values"), 1u);
    EXPECT_TRUE(logged("invalid deault_cmd line"));
    EXPECT_TRUE(logged("missing 'on' key"));
    EXPECT_EQ(root->get("settings.schema.d.h.class"), "features");

    settings::schema_add("d", json(R"({"settings":{"a":{"type":"text","text":"again","default":"zzz"}}})"));
    EXPECT_TRUE(logged("schema item already exists"));
    EXPECT_EQ(text("d.a"), "true");
}

TEST(SettingsForms, TextAndElementTable) {
    const struct {
        int type;
        const char* text;
        const char* back;
    } rows[] = {
        {0, "TRUE", "true"}, {0, "1", "true"}, {0, "yes", "false"}, {2, "42", "42"},
        {2, "x", "0"},       {4, "a", "1"},    {4, "", ""},         {1, "t", "t"},
        {3, "/p", "/p"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(settings::element_to_text(r.type, settings::text_to_element(r.type, r.text)),
                  r.back)
            << r.type << " " << r.text;
    EXPECT_EQ(settings::element_to_text(0, vorqjson::element()), "");
}

}  // namespace
