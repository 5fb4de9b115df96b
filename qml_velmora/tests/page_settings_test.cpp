// Settings of a page by level, and the page's own values per grid, secret
// ones in the keychain stand-in only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QMetaEnum>
#include <filesystem>

#include "QtUtils/tr_engine_translator.h"
#include "common/settings.h"
#include "qml_velmora/tests/page_fixture.h"
#include "qml_velmora/page_settings.h"
#include "platform/keychain.h"

namespace {

using page_test::env;

vorqjson::element json(const std::string& text) {
    vorqjson::element e;
    vorqjson::element::parse_json(e, text.data(), int(text.size()));
    return e;
}

// A page on the GUI root with a settings key of a number and one of the
// session's features.
struct settings_page {
    // Declared before view, so the capture is already running when the constructor opens the page,
    // and it is destroyed after the destructor body has deleted the page.
    velmora_test::log_capture log;
    VorqQuickView* view;
    settings_page() {
        env();
        // The schema comes before the page and before any settings call, since keys outside it are
        // refused. The default is the text "1", but a read gives the number 1 because of the
        // declared type.
        velmora::settings::schema_add(
            "shelltest", json(R"({"settings": {"level": {"text": "Level", "type": "number", "default": "1"}},
                                 "features": {"feat": {"text": "Feature", "type": "boolean", "default": "false"}}})"));
        view = openQMLFile("qml/page.qml", false, "");
    }
    ~settings_page() { delete view; }
};

// The steps share one key and run in order, each building on what the earlier ones stored. A write
// at RegistryCurrentUser hides the Binary default from a DefaultValue read, and erasing it brings
// the default back.
TEST(PageSettings, LevelsOfAKeyAndTheirRefusals) {
    settings_page p;
    ASSERT_NE(p.view, nullptr);
    typedef VorqQuickView V;
    // An invalid QVariant. As a value it means that the read must give nothing; as a location it
    // means that the origin isn't asked for.
    const QVariant undefined;
    const struct {
        const char* op;  // get, set, erase
        const char* key;
        int origin;
        QVariant value;     // set: the value given; get: the value expected
        QVariant location;  // get with ret_loc: the origin expected (invalid: no ret_loc)
    } steps[] = {
        {"get", "shelltest.level", V::DefaultValue, 1, V::Binary},
        {"set", "shelltest.level", V::RegistryCurrentUser, 5, undefined},
        {"get", "shelltest.level", V::DefaultValue, 5, V::RegistryCurrentUser},
        {"get", "shelltest.level", V::Binary, 1, V::Binary},
        {"get", "shelltest.level", V::RegistryCurrentUser, 5, undefined},
        // Texts become the key's type.
        {"set", "shelltest.level", V::RegistryCurrentUser, "7", undefined},
        {"get", "shelltest.level", V::DefaultValue, 7, V::RegistryCurrentUser},
        // Outside the levels and outside the schema: refused, nothing changes.
        {"set", "shelltest.level", 9, 8, undefined},
        {"get", "shelltest.level", 9, undefined, 9},
        {"get", "shelltest.level", -2, undefined, undefined},
        {"set", "shelltest.nokey", V::RegistryCurrentUser, 3, undefined},
        {"get", "shelltest.nokey", V::DefaultValue, undefined, V::DefaultValue},
        {"get", "shelltest.level", V::DefaultValue, 7, undefined},
        {"erase", "shelltest.level", 12, undefined, undefined},
        {"get", "shelltest.level", V::DefaultValue, 7, undefined},
        {"erase", "shelltest.level", V::RegistryCurrentUser, undefined, undefined},
        {"get", "shelltest.level", V::DefaultValue, 1, V::Binary},
        // A feature of the session: the features level first.
        {"set", "shelltest.feat", V::FeaturesSession, true, undefined},
        {"get", "shelltest.feat", V::Binary, 0, undefined},
    };
    int n = 0;
    for (const auto& s : steps) {
        const QString key = s.key;
        // The cast lets numbers outside the enum, such as 9 and -2, reach the calls, which the
        // refusal steps need.
        const V::SettingsOrigin origin = static_cast<V::SettingsOrigin>(s.origin);
        if (std::string(s.op) == "set") {
            p.view->settingsSet(key, s.value, origin);
        } else if (std::string(s.op) == "erase") {
            p.view->settingsErase(key, origin);
        } else if (s.location.isValid()) {
            // With the third argument true the answer is a pair of value and origin: after the
            // write of 5, a DefaultValue read gives 5 and RegistryCurrentUser.
            const QVariantList got = p.view->settingsGet(key, origin, true).toList();
            // ASSERT, since the two lines below index the list. The step number n tells which row
            // failed.
            ASSERT_EQ(got.size(), 2) << n;
            EXPECT_EQ(got[0], s.value) << n;
            EXPECT_EQ(got[1].toInt(), s.location.toInt()) << n;
        } else {
            EXPECT_EQ(p.view->settingsGet(key, origin), s.value) << n;
        }
        ++n;
    }
    // The number in brackets is the origin asked for. For "shelltest.nokey", 5 comes from the
    // write at RegistryCurrentUser and -1 from the read at DefaultValue.
    for (const char* line : {"settings_schema: invalid type shelltest.level(9)",
                             "settings_schema: invalid type shelltest.level(-2)",
                             "settings_schema: invalid type shelltest.level(12)",
                             "settings_schema: invalid schema shelltest.nokey(5)",
                             "settings_schema: invalid schema shelltest.nokey(-1)"})
        EXPECT_TRUE(p.log.has(line)) << line;
    // Attached once for the page, on the first settings call.
    EXPECT_EQ(p.log.count("settingsGet: init on "), 1u);
}

TEST(PageSettings, LabelsOfTheLevelsAndTheThreeEnumsAgree) {
    settings_page p;
    const char* const labels[] = {"Current Value", "Default Value", "Configuration ini", "Grid User",
                                  "Grid Session",  "Local Machine", "Current User",      "Command Line",
                                  "Running Session", "GUI Features"};
    // Origins start at -1, so the label sits one place further on: origin 5 is labels[6], "Current
    // User".
    for (int org = -1; org <= 8; ++org)
        EXPECT_EQ(p.view->settingsType(static_cast<VorqQuickView::SettingsOrigin>(org)).toStdString(), labels[org + 1]);
    // -2 and 9 lie just outside the two ends of the range, 100 far beyond it.
    for (int org : {-2, 9, 100})
        EXPECT_EQ(p.view->settingsType(static_cast<VorqQuickView::SettingsOrigin>(org)), "Not Available") << org;

    const QMetaEnum window = QMetaEnum::fromType<VorqQuickView::SettingsOrigin>();
    const QMetaEnum type = QMetaEnum::fromType<SettingsOriginObj::SettingsOrigin>();
    const struct {
        const char* name;
        plugin_abi::settings_origin value;
    } abi[] = {{"DefaultValue", plugin_abi::DefaultValue},
               {"Binary", plugin_abi::Binary},
               {"ConfigurationIni", plugin_abi::ConfigurationIni},
               {"GridUser", plugin_abi::GridUser},
               {"GridSession", plugin_abi::GridSession},
               {"RegistryLocalMachine", plugin_abi::RegistryLocalMachine},
               {"RegistryCurrentUser", plugin_abi::RegistryCurrentUser},
               {"CommandLine", plugin_abi::CommandLine},
               {"RunningSession", plugin_abi::RunningSession},
               {"FeaturesSession", plugin_abi::FeaturesSession}};
    // Equal counts come first: they keep the index i within abi, and they catch a name added to
    // one enum alone.
    ASSERT_EQ(window.keyCount(), int(std::size(abi)));
    ASSERT_EQ(type.keyCount(), int(std::size(abi)));
    // The enums are compared by position, so the order of declaration must agree as well as names
    // and values.
    for (int i = 0; i < window.keyCount(); ++i) {
        EXPECT_STREQ(window.key(i), abi[i].name);
        EXPECT_STREQ(type.key(i), abi[i].name);
        EXPECT_EQ(window.value(i), int(abi[i].value)) << abi[i].name;
        EXPECT_EQ(type.value(i), int(abi[i].value)) << abi[i].name;
    }
}

TEST(PageSettings, LanguageReachesTheInterface) {
    settings_page p;
    // The bundle has no German: the translator is asked for it and stays
    // with what it has.
    p.view->settingsSet("main.language", "de");
    EXPECT_EQ(QtUtils::TrEngineTranslator::get()->requested_language, "de");
    // Erasing the setting has to reach the translator as well, without a second settingsSet. Which
    // language it asks for instead is left open.
    p.view->settingsErase("main.language");
    EXPECT_NE(QtUtils::TrEngineTranslator::get()->requested_language, "de");
}

// The values of the page's grid under "Grid\<g>\Users\qml\"; secret ones
// only in the keychain stand-in, created private.
TEST(PageStorage, PlainAndSecretValuesOfTheSelectedGrid) {
    settings_page p;
    // No grid yet: nothing is kept.
    p.view->storageSet("k", "lost");
    p.view->storageSetSecure("pin", "lost");
    EXPECT_EQ(p.view->storageGet("k").toString(), "");
    EXPECT_EQ(p.view->storageGetSecure("pin").toString(), "");

    // From here on the page has a grid. The values given before are not stored later: "k" and
    // "pin" are written anew below.
    ASSERT_TRUE(p.view->gridSelect("local"));
    p.view->storageSet("k", "v 1");
    p.view->storageSet("a.b", "dotted");
    EXPECT_EQ(p.view->storageGet("k").toString(), "v 1");
    EXPECT_EQ(p.view->storageGet("missing").toString(), "");
    const std::string home = getenv("HOME");
    EXPECT_EQ(velmora_test::read_file(home + "/.kandrel/Grid/local/Users/qml/k"), "v 1");
    // The key becomes a file name with its dot escaped as %2e, and the file holds the bare text.
    EXPECT_EQ(velmora_test::read_file(home + "/.kandrel/Grid/local/Users/qml/a%2eb"), "dotted");

    // Distinctive enough that a match in the searches below is no accident, and free of characters
    // special to the shell, as it goes unquoted into the grep command.
    const std::string secret = "s3cret-pin-4711";
    p.view->storageSetSecure("pin", QString::fromStdString(secret));
    EXPECT_EQ(p.view->storageGetSecure("pin").toString().toStdString(), secret);
    // A plain read under the same name finds nothing: secret and plain values are kept apart.
    EXPECT_EQ(p.view->storageGet("pin").toString(), "");

    size_t items = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(platform::keychain::plaintext_folder())) {
        if (!f.is_regular_file()) continue;
        struct stat st {};
        ASSERT_EQ(stat(f.path().c_str(), &st), 0);
        // The mask leaves the permission bits without the file type; 0600 means that the owner
        // alone may read and write.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
        // The comparison adds 1 for a file that contains the secret and 0 otherwise, so the count
        // must end at exactly one.
        items += velmora_test::read_file(f.path()).find(secret) != std::string::npos;
    }
    EXPECT_EQ(items, 1u);
    int status = 0;
    // grep -l prints the names of matching files, so empty output means that no file under the
    // folder holds the secret. The exit status isn't compared, as grep returns 1 when nothing
    // matches.
    EXPECT_EQ(velmora_test::run("grep -rl " + secret + " " + home + "/.kandrel", &status), "");
    vorqjson::element dump;
    // The empty path takes the whole configuration as one tree, so the search also covers values
    // that live in memory and not in a file.
    velmora::configuration_simple("")->get_element("", dump);
    EXPECT_EQ(dump.to_javascript().find(secret), std::string::npos);
    EXPECT_FALSE(p.log.has(secret));
}

}  // namespace
