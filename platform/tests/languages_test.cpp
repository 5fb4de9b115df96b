/*
 * Checks how POSIX locale names become language tags, and how the locale variables become a list
 * of preferred languages. The first test is a table of names and tags, in which an empty tag means
 * the name was refused. The second sets up the environment for each row and compares both the
 * returned flag and the list.
 */
#include "platform/languages.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

namespace {

// The rows cover dropped encodings, letter case, scripts taken from a modifier such as @latin or
// implied by a Chinese region, and the old code iw turning into he.
TEST(CanonicalLanguage, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"pt_BR.UTF-8", "pt-BR"},
        {"pt_BR", "pt-BR"},
        {"pt-br", "pt-BR"},
        {"de", "de"},
        {"DE_at.ISO-8859-1", "de-AT"},
        {"de_DE@euro", "de-DE"},
        {"de_DE.UTF-8@euro", "de-DE"},
        {"sr_RS@latin", "sr-Latn-RS"},
        {"sr_RS.UTF-8@cyrillic", "sr-Cyrl-RS"},
        {"zh_CN.UTF-8", "zh-Hans-CN"},
        {"zh_TW", "zh-Hant-TW"},
        {"zh_HK", "zh-Hant-HK"},
        {"zh", "zh-Hans"},
        {"zh_Hant_TW", "zh-Hant-TW"},
        {"uz_Latn_UZ", "uz-Latn-UZ"},
        {"es_419", "es-419"},
        {"iw_IL", "he-IL"},
        {"ca_ES_valencia", "ca-ES-valencia"},
        {"C", ""},
        {"C.UTF-8", ""},
        {"POSIX", ""},
        {"", ""},
        {"x", ""},
        {"12_AB", ""},
        {"en_U$", ""},
        {"de__DE", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, platform::canonical_language(c.first)) << c.first;
    // An overlong name is refused, not cut short.
    EXPECT_EQ("", platform::canonical_language(std::string(10000, 'a')));
}

// LANGUAGE entries come first, then the first non-empty one of LC_ALL, LC_MESSAGES and LANG. Empty
// entries are skipped and repeats dropped, so en_US twice in LANGUAGE and once in LANG gives a
// single en-US.
TEST(PreferredLanguages, EnvironmentOrder) {
    typedef std::vector<std::pair<const char*, const char*>> env_t;
    struct env_case {
        env_t env;
        bool present;
        std::vector<std::string> list;
    };
    const env_case cases[] = {
        {{}, false, {}},
        {{{"LANGUAGE", ""}, {"LANG", ""}}, false, {}},
        {{{"LANGUAGE", "::"}}, false, {}},
        {{{"LANGUAGE", "pt_BR:pt:en"}}, true, {"pt-BR", "pt", "en"}},
        {{{"LANGUAGE", "fr::de"}, {"LANG", "it_IT.UTF-8"}}, true, {"fr", "de", "it-IT"}},
        {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "it_IT"}}, true, {"de-DE"}},
        {{{"LC_MESSAGES", "fr_FR"}, {"LANG", "it_IT"}}, true, {"fr-FR"}},
        {{{"LANG", "it_IT"}}, true, {"it-IT"}},
        {{{"LC_ALL", ""}, {"LANG", "it_IT"}}, true, {"it-IT"}},
        {{{"LANGUAGE", "en_US:en_US.UTF-8"}, {"LANG", "en_US.UTF-8"}}, true, {"en-US"}},
        {{{"LANG", "C.UTF-8"}}, true, {}},
    };
    for (const auto& c : cases) {
        velmora_test::scoped_locale_env env(c.env);
        // Starts with an old entry, so a call that appends without clearing shows up.
        std::vector<std::string> list{"stale"};
        EXPECT_EQ(c.present, platform::preferred_languages(list));
        // Without a setting the list's contents are not checked. LANG=C.UTF-8 does count as a
        // setting and must empty the list.
        if (c.present) {
            EXPECT_EQ(c.list, list);
        }
    }
}

}  // namespace
