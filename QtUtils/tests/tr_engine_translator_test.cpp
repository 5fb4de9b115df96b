// The engine translator in Qt's chain: lookups with context aliases, the
// rendered source for missing texts, the language choice and the layout
// flip, and the language list.
#include "QtUtils/tr_engine_translator.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include "tovu-rpt/tests/test_support.h"

namespace {

int g_argc = 1;
char g_name[] = "tr_engine_translator_test";
char* g_argv[] = {g_name, nullptr};

tovu::tr_engine test_engine() {
    tovu::tr_engine e;
    e.languages["de"] = {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"PRIORITY", "200"}};
    e.languages["ar"] = {{"NAME", "Arabic"}, {"NATIVE", "Arabic-native"}, {"PRIORITY", "150"}, {"LAYOUT", "RTL"}};
    e.translations["gui"]["B"]["Hello"]["de"] = "Hallo";
    e.translations["gui"]["B"]["Hello"]["ar"] = "Marhaba";
    e.substitutions["Velmora"] = "Brand";
    return e;
}

TEST(TrEngineTranslator, TranslatesSwitchesLanguageAndLayoutAndListsLanguages) {
    velmora_test::scoped_env platform("QT_QPA_PLATFORM", "offscreen");
    // Kept: Qt's offscreen platform frees its screens only with the process.
    static QGuiApplication* app = new QGuiApplication(g_argc, g_argv);
    (void)app;
    QtUtils::TrEngineTranslator* t = QtUtils::TrEngineTranslator::get();
    int retranslated = 0, flipped = 0;
    QObject::connect(t, &QtUtils::TrEngineTranslator::retranslateUi, [&] { ++retranslated; });
    QObject::connect(t, &QtUtils::TrEngineTranslator::retranslateFlipUi, [&] { ++flipped; });

    // Before the engine: stored only.
    t->setLanguage("de");
    EXPECT_EQ(retranslated, 0);
    QtUtils::g_translations_enable_rtl_layout = true;
    QtUtils::mapContext("A", "B");
    QtUtils::useTrEngine(test_engine(), false);
    EXPECT_EQ(t->current_language, "de");
    EXPECT_EQ(retranslated, 1);
    EXPECT_EQ(QCoreApplication::translate("A", "Hello"), "Hallo");
    EXPECT_EQ(QCoreApplication::translate("B", "Hello"), "Hallo");
    // Missing: the rendered source with the substitutions.
    EXPECT_EQ(QCoreApplication::translate("A", "About Velmora"), "About Brand");

    t->setLanguage("ar");
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(flipped, 1);
    t->setLanguage("ar");
    EXPECT_EQ(flipped, 1);
    EXPECT_EQ(retranslated, 3);
    EXPECT_EQ(QCoreApplication::translate("A", "Hello"), "Marhaba");

    vorqjson::element list;
    t->languages(list);
    const vorqjson::object_type* o = list.c_object();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(*o->at("default").c_string(), "ar");
    std::vector<std::string> ids;
    for (const vorqjson::element& item : *o->at("values").c_array()) ids.push_back(*item.c_object()->at("id").c_string());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "de"), ids.end());
    EXPECT_EQ(QtUtils::TrEngineTranslator::chooserEntry(true, "N", "E"),
              QString(QChar(0x202B)) + "N " + QChar(0x202A) + "(E)");
    EXPECT_EQ(QtUtils::forceDirection(true, ""), "");

    // An unknown code falls back to the system's match, else English.
    t->setLanguage("xx");
    EXPECT_FALSE(t->current_language.empty());
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
}

}  // namespace
