/*
 * Checks the translation engine from raw source string to translated text: splitting off the
 * bracketed attributes, storing an engine as a byte pack, looking up and substituting text,
 * listing languages, matching the system locale, and rendering source text without a translation.
 * Most engine tests start from sample_engine(), whose table keys are the converted markup that
 * extraction yields, so raw strings and markup lead to the same entries. Log output goes through a
 * filter installed before the tests start and collects in one vector, guarded by a mutex and
 * shared by the whole process. A test that compares log lines therefore has to clear that vector
 * first.
 */
#include "tovu-rpt/translate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tests/test_support.h"

using tovu::tr_cstring;
using tovu::tr_engine;
using velmora_test::scoped_locale_env;

namespace {

// Objects at namespace scope in one source file are constructed in the order they are defined, so
// this one exists before g_capture installs the log filter. Keep it first.
const velmora_test::netbuf_start g_start;

// Log lines are captured here instead of reaching a file.
std::mutex g_log_mutex;
// Guarded by g_log_mutex. Lines from earlier tests stay here until a test clears them.
std::vector<std::string> g_log_lines;
// Builds the string from pointer and length, so it doesn't rely on a terminating zero. It takes
// g_log_mutex itself, so a caller must not hold that mutex while running code that logs.
int capture_log(const char* text, size_t length) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.emplace_back(text, length);
    return 0;
}
// The constructor does the work: defining g_capture installs the filter during static
// initialization, before the tests run. The mutex and the vector are defined above it, so they are
// ready for the first line captured.
struct capture_log_setup {
    capture_log_setup() { tovu::errlog::set_log_filter(capture_log); }
} g_capture;

typedef std::map<std::string, std::string> fields_t;

// One extraction: the raw string, the output to assume if the string names none (null for no
// default), and the expected markup and complete attribute map.
struct raw_case {
    const char* raw;
    const char* default_output;
    const char* markup;
    fields_t fields;
};

// Covers both halves of extraction: how the bracketed part is split into fields, and when the body
// is converted from a plain GUI string into markup.
TEST(ExtractCstring, AttributePartAndGuiStrings) {
    // Conversion turns "&" into <s/>, "&&" into &amp; and escapes stray angle brackets, but leaves
    // "Save <b>&As</b>" as it is. An attribute part, even "[]", turns conversion off unless
    // fix_gui_string=1 asks for it. A field name runs to the first "=" and its value to the next
    // "|", so "[flag|ctx=x]" gives the name "flag|ctx", while "[ctx=a=b|flag]" gives "a=b" and
    // drops "flag". Repeated fields join as "a :: b", unless the first is empty. The part must
    // begin at the first character and ends at the first "]".
    const raw_case cases[] = {
        {"[output=html|ctx=main]Press <b>OK</b>", nullptr, "Press <b>OK</b>",
         {{"output", "html"}, {"ctx", "main"}}},
        {"Save &As && Close", "gui", "Save <s/>As &amp; Close", {{"output", "gui"}}},
        {"[]Save &As && Close", "gui", "Save &As && Close", {{"output", "gui"}}},
        {"Save <b>&As</b>", "gui", "Save <b>&As</b>", {{"output", "gui"}}},
        {"a < b > c & d", "gui", "a &lt; b &gt; c <s/> d", {{"output", "gui"}}},
        {"Save &As", "html", "Save &As", {{"output", "html"}}},
        {"Save &As", nullptr, "Save &As", {}},
        {"[output=gui|fix_gui_string=1]&Open", nullptr, "<s/>Open",
         {{"output", "gui"}, {"fix_gui_string", "1"}}},
        {"[fix_gui_string=1]&Open", "gui", "<s/>Open", {{"output", "gui"}, {"fix_gui_string", "1"}}},
        {"[comment=a|comment=b]x", nullptr, "x", {{"comment", "a :: b"}}},
        {"[comment=|comment=b]x", nullptr, "x", {{"comment", "b"}}},
        {"[flag|ctx=x]y", nullptr, "y", {{"flag|ctx", "x"}}},
        {"[ctx=a=b|flag]y", nullptr, "y", {{"ctx", "a=b"}}},
        {"[ctx=]y", nullptr, "y", {{"ctx", ""}}},
        {"[alias=al|importance=9|ctx=c]]z", nullptr, "]z",
         {{"alias", "al"}, {"importance", "9"}, {"ctx", "c"}}},
        {"[no closing bracket", nullptr, "[no closing bracket", {}},
        {" [ctx=x]y", nullptr, " [ctx=x]y", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        tr_cstring out;
        // The old entry proves that extraction replaces the map: no expected map contains "stale",
        // so merging into it would fail each case.
        fields_t fields{{"stale", "old"}};
        tovu::extract_cstring_from_raw(c.raw, out, fields, nullptr, nullptr, c.default_output);
        EXPECT_EQ(c.markup, out.text);
        EXPECT_EQ(c.fields, fields);
    }
}

TEST(ExtractCstring, DefaultsAndAccessors) {
    tr_cstring out;
    fields_t fields;
    // Defaults fill in fields that are missing or empty: the empty ctx becomes "dctx" and the
    // missing output becomes "html", while the given comment "mine" wins over "dcomment".
    tovu::extract_cstring_from_raw("[ctx=|comment=mine]x", out, fields, "dctx", "dcomment", "html");
    EXPECT_EQ("dctx", tovu::cstring_context(fields));
    EXPECT_EQ("mine", tovu::cstring_comment(fields));
    EXPECT_EQ("html", tovu::cstring_output(fields));
    EXPECT_EQ("", tovu::cstring_alias(fields));
    EXPECT_EQ("", tovu::cstring_importance(fields));
    // Reuses the filled map on purpose. The context "dctx" from the first call must be gone, and
    // the accessor returns an empty string for a missing field.
    tovu::extract_cstring_from_raw("[alias=a|importance=high]x", out, fields, nullptr, nullptr,
                                   nullptr);
    EXPECT_EQ("a", tovu::cstring_alias(fields));
    EXPECT_EQ("high", tovu::cstring_importance(fields));
    EXPECT_EQ("", tovu::cstring_context(fields));
}

// The shared fixture. Translations are nested by output, context, source markup and language code,
// where the code "" marks a neutral text used as fallback. Several tests depend on its exact
// content, including the expected log lines, so a new language or entry here can change their
// results.
tr_engine sample_engine() {
    tr_engine e;
    e.seq = "42";
    // The key is what extraction makes of "Save &As && Close" with gui output, so a lookup by raw
    // string and one by markup both end here.
    e.translations["gui"]["main"]["Save <s/>As &amp; Close"] = {
        {"de", "Speichern <s/>unter &amp; Schließen"}, {"", "Save As (neutral)"}};
    e.translations["gui"]["main"]["Open"] = {{"pt_BR", "Abrir"}, {"fr", "Ouvrir"}};
    // $HOST stays in the stored text and is replaced at lookup, from the substitutions of the
    // engine that does the translating.
    e.translations["html"][""]["Press <b>OK</b>"] = {{"de", "Drücke <b>OK</b> bei $HOST"}};
    e.aliases["old"] = {"a", "b", "c"};
    e.languages["de"] = {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"PRIORITY", "150"},
                         {"MATCH_MAC", "de"}};
    // MATCH_MAC_AFTER puts "pt" behind "pt_BR" in the matching order. The pattern "pt" also fits
    // "pt-BR", so if it were tried first, Brazilian users would get plain Portuguese.
    e.languages["pt"] = {{"NAME", "Portuguese"}, {"NATIVE", "Português"}, {"MATCH_MAC", "pt"},
                         {"MATCH_MAC_AFTER", "pt_BR"}};
    e.languages["pt_BR"] = {{"NAME", "Portuguese (Brazil)"}, {"MATCH_MAC", "pt-BR"}};
    e.languages["ar"] = {{"NAME", "Arabic"}, {"LAYOUT", "RTL"}};
    return e;
}

// Compares the parts that travel in a pack; substitutions are left out because they don't. The
// size check is an ASSERT, which leaves this helper at once, so the two iterators below can't run
// past the shorter map.
void expect_same_pack(const tr_engine& a, const tr_engine& b) {
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.translations, b.translations);
    EXPECT_EQ(a.languages, b.languages);
    ASSERT_EQ(a.aliases.size(), b.aliases.size());
    for (auto i = a.aliases.begin(), j = b.aliases.begin(); i != a.aliases.end(); ++i, ++j) {
        EXPECT_EQ(i->first, j->first);
        EXPECT_EQ(i->second.first, j->second.first);
        EXPECT_EQ(i->second.second, j->second.second);
        EXPECT_EQ(i->second.third, j->second.third);
    }
}

// Round trip through both buffer types, netbuf and std::string. They must produce identical bytes,
// and reading must use up the whole buffer.
TEST(LanguagePack, WrittenReadBackAndUsed) {
    const tr_engine written = sample_engine();
    netbuf pack;
    tovu_packet<tr_engine>::push(pack, written);
    std::string as_string;
    tovu_packet<tr_engine>::push(as_string, written);
    EXPECT_EQ(pack.to_string(), as_string);

    tr_engine read;
    // Set before reading to show that a pop leaves substitutions alone; the $HOST lookup below
    // needs this value.
    read.substitutions["$HOST"] = "desk-1";
    tovu_packet<tr_engine>::pop(pack, read);
    EXPECT_EQ(0, pack.size());
    expect_same_pack(written, read);
    EXPECT_EQ(1u, read.substitutions.size());  // not part of the pack

    // The two translate() forms order their arguments differently: the raw form takes context
    // before output, the tr_cstring form takes output before context. Both are plain strings, so
    // the compiler won't catch a swap.
    EXPECT_EQ("Speichern <s/>unter &amp; Schließen",
              read.translate("Save &As && Close", "main", "gui", "de", false));
    EXPECT_EQ("Drücke <b>OK</b> bei desk-1",
              read.translate("html", "", tr_cstring("Press <b>OK</b>"), "de", false));

    tr_engine from_string;
    tovu_packet<tr_engine>::pop(as_string, from_string);
    EXPECT_TRUE(as_string.empty());
    expect_same_pack(written, from_string);
}

// The layout built from the serializer's own pieces, in the written order.
TEST(LanguagePack, LayoutAndExtensionBuffers) {
    const tr_engine e = sample_engine();
    // Readers take values from the end of a buffer, so what is pushed last is read first. Here the
    // languages come off first, and the nested buffer for later additions lies beneath them.
    netbuf ext1;
    tovu_packet<netbuf>::push(ext1, netbuf());
    tovu_packet<tr_engine::language_table>::push(ext1, e.languages);
    netbuf expected;
    tovu_packet<netbuf>::push(expected, ext1);
    tovu_packet<std::string>::push(expected, e.seq);
    tovu_packet<tr_engine::translation_table>::push(expected, e.translations);
    // The alias map spelled out by hand: key, the three strings of its value, then the number of
    // entries. The count goes last so that a reader meets it first.
    tovu_packet<std::string>::push(expected, std::string("old"));
    for (const char* part : {"a", "b", "c"})
        tovu_packet<std::string>::push(expected, std::string(part));
    tovu_packet<unsigned int>::push(expected, 1u);
    netbuf ours;
    tovu_packet<tr_engine>::push(ours, e);
    EXPECT_EQ(expected.to_string(), ours.to_string());

    // A later writer's extension buffer 2: buffer 3 and a table, both dropped.
    netbuf ext3 = netbuf::from_string("future");
    netbuf ext2;
    tovu_packet<netbuf>::push(ext2, ext3);
    std::map<std::string, std::map<std::string, std::map<std::string, netbuf>>> extra{
        {"k", {{"x", {{"y", netbuf::from_string("z")}}}}}};
    tovu_packet<decltype(extra)>::push(ext2, extra);
    netbuf ext1b;
    tovu_packet<netbuf>::push(ext1b, ext2);
    // Pushed after ext2, so a reader gets the languages it knows and can leave the unknown rest of
    // the buffer unread.
    tovu_packet<tr_engine::language_table>::push(ext1b, e.languages);
    netbuf pack;
    tovu_packet<netbuf>::push(pack, ext1b);
    tovu_packet<std::string>::push(pack, std::string("7"));
    tovu_packet<tr_engine::translation_table>::push(pack, e.translations);
    tovu_packet<std::map<std::string, tr_engine::alias_map>>::push(pack, {});
    tr_engine read;
    tovu_packet<tr_engine>::pop(pack, read);
    EXPECT_EQ("7", read.seq);
    EXPECT_EQ(e.languages, read.languages);
    EXPECT_TRUE(read.aliases.empty());

    // An empty extension buffer 1: languages keep what they held.
    netbuf old_pack;
    tovu_packet<netbuf>::push(old_pack, netbuf());
    tovu_packet<std::string>::push(old_pack, std::string("8"));
    tovu_packet<tr_engine::translation_table>::push(old_pack, {});
    tovu_packet<std::map<std::string, tr_engine::alias_map>>::push(old_pack, {});
    // Pops into the engine filled above. The translations are replaced by the pack's empty table,
    // but the languages survive because this pack carries none.
    tovu_packet<tr_engine>::pop(old_pack, read);
    EXPECT_EQ("8", read.seq);
    EXPECT_TRUE(read.translations.empty());
    EXPECT_EQ(e.languages, read.languages);
}

// A pop must be all or nothing: if it throws, the target still holds its former sequence,
// languages and translations.
TEST(LanguagePack, DamagedPacksThrowAndChangeNothing) {
    const tr_engine written = sample_engine();
    std::string pack;
    tovu_packet<tr_engine>::push(pack, written);
    tr_engine before;
    // Marker values that the pack doesn't contain, so a partly applied read would show up in the
    // checks below.
    before.seq = "kept";
    before.languages["xx"] = {{"NAME", "X"}};

    // Every truncation at the front (the reader starts at the end).
    for (size_t cut = 1; cut <= pack.size(); ++cut) {
        std::string damaged = pack.substr(cut);
        tr_engine target = before;
        try {
            tovu_packet<tr_engine>::pop(damaged, target);
            ADD_FAILURE() << "accepted a pack cut by " << cut;
        } catch (const tovu::exception& ex) {
            EXPECT_EQ("kept", target.seq);
            EXPECT_EQ(before.languages, target.languages);
            EXPECT_TRUE(target.translations.empty());
        }
    }
    // Random byte damage: a failure is an exception, never a crash.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        std::string damaged = pack;
        for (int k = 0; k < 3; ++k)
            damaged[rng() % damaged.size()] = char(rng());
        netbuf nb = netbuf::from_string(damaged);
        tr_engine target = before;
        // Success is accepted here, unlike in the loop above, because a changed byte inside a text
        // still leaves a readable pack. A different exception type would escape the handler and
        // fail the test.
        try {
            tovu_packet<tr_engine>::pop(nb, target);
        } catch (const tovu::exception&) {
            EXPECT_EQ("kept", target.seq);
        }
    }
}

// Looks up markup and raw strings, with and without the neutral fallback, and checks that a miss
// throws instead of returning an empty or untranslated text.
TEST(Engine, TranslateFallbackAndFailures) {
    tr_engine e = sample_engine();
    const tr_cstring save("Save <s/>As &amp; Close");
    EXPECT_EQ("Save As (neutral)", e.translate("gui", "main", save, "it", true));
    // Substitutions also apply to a fallback text: "neutral" inside "Save As (neutral)" becomes
    // "fallback".
    e.substitutions["neutral"] = "fallback";
    EXPECT_EQ("Save As (fallback)", e.translate("gui", "main", save, "it", true));

    struct miss {
        const char* output;
        const char* context;
        const char* source;
        const char* language;
        bool fallback;
    };
    // The rows fail at different levels: fallback switched off, no neutral entry, wrong output,
    // wrong context, and a source that differs by one trailing space. Keys must match exactly.
    const miss misses[] = {
        {"gui", "main", "Save <s/>As &amp; Close", "it", false},
        {"gui", "main", "Open", "it", true},  // no "" entry
        {"html", "main", "Open", "fr", true},
        {"gui", "other", "Open", "fr", true},
        {"gui", "main", "Open ", "fr", true},
    };
    for (const auto& m : misses) {
        try {
            e.translate(m.output, m.context, tr_cstring(m.source), m.language, m.fallback);
            ADD_FAILURE() << m.source << " " << m.language;
        } catch (const tovu::exception& ex) {
            EXPECT_STREQ(":Error in 'translate'", ex.what());
        }
    }
    // The raw form: the attribute part decides output and context.
    EXPECT_EQ("Ouvrir", e.translate("[ctx=main|output=gui]Open", nullptr, nullptr, "fr", false));
    EXPECT_EQ("Ouvrir", e.translate("Open", "main", "gui", "fr", false));
    EXPECT_EQ("Speichern <s/>unter &amp; Schließen",
              e.translate("Save &As && Close", "main", "gui", "de", false));
    // After an attribute part the body is not converted, so it is another key.
    EXPECT_THROW(e.translate("[]Save &As && Close", "main", "gui", "de", false), tovu::exception);
}

// Substitutions run one after another in the map's key order, and later ones see the results of
// earlier ones: "abc" becomes "bbc" through a, then "ccc" through b. An unordered container would
// make the result unpredictable.
TEST(Engine, SubstitutionsInKeyOrder) {
    tr_engine e;
    e.substitutions = {{"a", "b"}, {"b", "c"}, {"", "never"}};
    EXPECT_EQ("ccc", e.substitute("abc"));
    e.substitutions = {{"%APP%", "Velmora"}};
    EXPECT_EQ("Velmora and Velmora", e.substitute("%APP% and %APP%"));
}

// A language can be found by code, NAME or NATIVE, with case taken into account, so "German" is
// found and "german" is not.
TEST(Engine, LanguageLookup) {
    tr_engine e = sample_engine();
    e.languages["xx"] = {{"PRIORITY", "12abc"}, {"LAYOUT", "rtl"}};
    e.languages["yy"] = {{"NAME", "Why"}, {"PRIORITY", "many"}};
    struct lookup {
        const char* given;
        bool found;
        const char* code;
        const char* name;
        const char* native;
        int priority;
        bool rtl;
    };
    // Missing properties have stand-bys: the name falls back to the code, as for "xx", and the
    // native name to the name, as for "Arabic". Priority takes the leading digits, so "12abc"
    // gives 12, while "many" or no value gives 0.
    const lookup cases[] = {
        {"de", true, "de", "German", "Deutsch", 150, false},
        {"German", true, "de", "German", "Deutsch", 150, false},
        {"Deutsch", true, "de", "German", "Deutsch", 150, false},
        {"ar", true, "ar", "Arabic", "Arabic", 0, true},
        {"xx", true, "xx", "xx", "xx", 12, false},  // lower-case "rtl" is not right-to-left
        {"Why", true, "yy", "Why", "Why", 0, false},
        {"pt_BR", true, "pt_BR", "Portuguese (Brazil)", "Portuguese (Brazil)", 0, false},
        {"", false, "", "", "", 0, false},
        {"german", false, "", "", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // Start values that no lookup returns, so an output left unwritten is noticed. After a
        // miss the code must still be "-".
        std::string code = "-", name = "-", native = "-";
        int priority = -1;
        bool rtl = false;
        EXPECT_EQ(c.found, e.get_language(c.given, &code, &name, &native, &priority, &rtl));
        if (!c.found) {
            EXPECT_EQ("-", code);
            continue;
        }
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(c.native, native);
        EXPECT_EQ(c.priority, priority);
        EXPECT_EQ(c.rtl, rtl);
        // Callers may pass null for outputs they don't need; the return value alone then tells
        // whether the language exists.
        EXPECT_TRUE(e.get_language(c.given, nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    // The custom lookup returns an iterator into the engine's own language table, or its end() on
    // a miss, so check it before passing it on.
    EXPECT_TRUE(tovu::tr_engine_layout_rtl(e.find_language_custom("Arabic")));
    EXPECT_EQ(e.languages.end(), e.find_language_custom("none"));
}

// Two lists are compared: get_languages() collects codes from the translations and adds "en",
// while get_languages_nice() keeps those that also have a language entry and sorts them for
// display.
TEST(Engine, LanguageLists) {
    tr_engine empty;
    std::set<std::string> codes;
    empty.get_languages(codes);
    EXPECT_EQ(std::set<std::string>{"en"}, codes);
    std::vector<std::string> nice;
    empty.get_languages_nice(nice, 100);
    EXPECT_TRUE(nice.empty());  // "en" has no entry

    tr_engine e;
    const std::pair<const char*, std::map<std::string, std::string>> langs[] = {
        {"en", {{"NAME", "English"}, {"PRIORITY", "200"}}},
        {"de", {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"PRIORITY", "150"}}},
        {"fr", {{"NAME", "French"}, {"NATIVE", "Français"}, {"PRIORITY", "150"}}},
        {"cs", {{"NAME", "Czech"}, {"NATIVE", "Čeština"}, {"PRIORITY", "50"}}},
        {"sk", {{"NAME", "Slovak"}, {"NATIVE", "Slovenčina"}, {"PRIORITY", "50"}}},
        {"zz", {{"NAME", "Unused"}, {"PRIORITY", "300"}}},  // no translation
    };
    for (const auto& l : langs)
        e.languages[l.first] = l.second;
    // "ja" has translations but no language entry, so it appears among the codes but not in the
    // display list. The neutral "" is not a language and appears in neither.
    for (const char* code : {"de", "fr", "cs", "sk", "ja", ""})
        e.translations["gui"]["c"]["x"][code] = "t";
    e.translations["html"]["c"]["y"]["de"] = "t";
    codes.clear();
    e.get_languages(codes);
    EXPECT_EQ((std::set<std::string>{"cs", "de", "en", "fr", "ja", "sk"}), codes);

    // Higher priority comes first; equal ones come out here in order of NAME, not code, so French
    // precedes German. The "-" separates priorities at or above the threshold from those below: at
    // 150, French and German still stand above it. With nothing on one side, as at 300 or 0, there
    // is no separator.
    const std::pair<int, std::vector<std::string>> expected[] = {
        {100, {"English", "Français", "Deutsch", "-", "Čeština", "Slovenčina"}},
        {300, {"English", "Français", "Deutsch", "Čeština", "Slovenčina"}},
        {0, {"English", "Français", "Deutsch", "Čeština", "Slovenčina"}},
        {150, {"English", "Français", "Deutsch", "-", "Čeština", "Slovenčina"}},
        {200, {"English", "-", "Français", "Deutsch", "Čeština", "Slovenčina"}},
    };
    for (const auto& x : expected) {
        // The existing element shows that the list is appended to, not cleared, and that earlier
        // content doesn't cause a leading separator.
        std::vector<std::string> out{"kept"};
        e.get_languages_nice(out, x.first);
        std::vector<std::string> want{"kept"};
        want.insert(want.end(), x.second.begin(), x.second.end());
        EXPECT_EQ(want, out) << "threshold " << x.first;
    }
}

// Sorting compares each language by its chain of MATCH_MAC_AFTER references, farthest first. "pt"
// sorts as "pt_BR", "pt" and "a" as "pt_BR", "a", so both follow "pt_BR" itself, with "a" ahead of
// "pt".
TEST(LanguageMatching, SortedByChains) {
    tr_engine::language_table t;
    t["pt"] = {{"MATCH_MAC_AFTER", "pt_BR"}};
    t["pt_BR"] = {};
    t["de"] = {};
    t["a"] = {{"MATCH_MAC_AFTER", "pt_BR"}};
    t["zz"] = {{"MATCH_MAC_AFTER", "missing"}};  // sorts as "missing", "zz"
    t["c1"] = {{"MATCH_MAC_AFTER", "c2"}};
    t["c2"] = {{"MATCH_MAC_AFTER", "c1"}};  // a cycle ends after 1000 steps
    std::vector<std::string> out;
    tovu::fetch_sorted_languages(out, t, "MATCH_MAC");
    EXPECT_EQ((std::vector<std::string>{"c1", "c2", "de", "zz", "pt_BR", "a", "pt"}), out);

    std::vector<std::string> patterns{"x"};
    // Patterns are appended to the vector, and the empty pieces between or around the bars are
    // dropped.
    tovu::parse_language_match(patterns, "|pt||pt-PT|");
    EXPECT_EQ((std::vector<std::string>{"x", "pt", "pt-PT"}), patterns);
}

// Pairs of variable name and value for the locale environment of one case.
typedef std::vector<std::pair<const char*, const char*>> env_t;

// Drives locale detection through environment variables and checks which language code wins.
TEST(LanguageMatching, SystemLanguageFromEnvironment) {
    const tr_engine e = sample_engine();
    struct match_case {
        env_t env;
        bool use_default;
        bool result;
        const char* out;
    };
    // LANGUAGE is a colon-separated list; LC_ALL and LC_MESSAGES win over LANG. The encoding after
    // "." is dropped and "C" counts as no locale. "pt_PT" turns into "pt-PT", which doesn't fit
    // the pattern "pt-BR" but does fit "pt" followed by "-". If nothing matches, the default flag
    // decides between "en" with true, and false with the output untouched.
    const match_case cases[] = {
        {{{"LANGUAGE", "pt_BR:en"}}, false, true, "pt_BR"},
        {{{"LANGUAGE", "pt_PT"}}, false, true, "pt"},
        {{{"LANG", "pt_BR.UTF-8"}}, false, true, "pt_BR"},
        {{{"LANG", "pt.UTF-8"}}, false, true, "pt"},
        {{{"LC_ALL", "de_AT.UTF-8"}, {"LANG", "pt_BR.UTF-8"}}, false, true, "de"},
        {{{"LC_MESSAGES", "de_DE@euro"}, {"LANG", "pt_BR"}}, false, true, "de"},
        {{{"LANGUAGE", "fr:pt_BR"}}, false, false, "unchanged"},  // only the first takes part
        {{{"LANGUAGE", "fr:pt_BR"}}, true, true, "en"},
        {{{"LANG", "C"}}, false, false, "unchanged"},
        {{{"LANG", "C.UTF-8"}}, true, true, "en"},
        {{}, false, false, "unchanged"},
        {{}, true, true, "en"},
        {{{"LANGUAGE", "pt_BR"}}, true, true, "pt_BR"},
        {{{"LANGUAGE", "ptx"}}, false, false, "unchanged"},  // "pt" must be followed by "-"
    };
    for (const auto& c : cases) {
        // Must stay in scope until match_system() has run, as it provides the environment for this
        // case.
        scoped_locale_env env(c.env);
        std::string out = "unchanged";
        EXPECT_EQ(c.result, tovu::match_system(out, e, c.use_default)) << c.out;
        EXPECT_EQ(c.out, out);
    }
}

TEST(LanguageMatching, LogLines) {
    const tr_engine e = sample_engine();
    {
        // The lock has a scope of its own because capture_log() takes the same non-recursive
        // mutex; holding it across match_system() would block the logging.
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log_lines.clear();
    }
    {
        scoped_locale_env env(env_t{{"LANGUAGE", "pt_BR.UTF-8:en_US"}});
        std::string out;
        EXPECT_TRUE(tovu::match_system(out, e, true));
    }
    {
        // Uses the overload that takes just the language table. With no locale set it logs two
        // lines: the failure and the default.
        scoped_locale_env env(env_t{});
        std::string out;
        EXPECT_TRUE(tovu::match_system(out, e.languages, true));
        EXPECT_EQ("en", out);
    }
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // The complete sequence from both calls, so an additional or reordered log line fails the test
    // too. The language list shows the matching order, with "pt" after "pt_BR".
    const std::vector<std::string> want = {
        "system locale (mac): AppleLanguages = [pt-BR, en-US]",
        "system locale (mac): using first non-empty: 'pt-BR'",
        "system locale (mac): matching language from list: [ar, de, pt_BR, pt]",
        "system locale (mac): ... ok, match found: pt_BR",
        "system locale (mac): failed to get locale info from system",
        "system locale (mac): ... no match, using default: en",
    };
    EXPECT_EQ(want, g_log_lines);
}

// One in-place rendering. If ok is false, result repeats raw, since a failed call must leave the
// text as it was.
struct null_case {
    const char* raw;
    const char* default_output;
    bool strip;
    bool ok;
    const char* result;
};

// Renders the source text itself for display, which requires undoing the markup in the way the
// chosen output needs.
TEST(NullTranslation, RendersSourceWithoutTranslation) {
    // For gui, markup becomes plain text: runs of blanks shrink to one, the trailing blank goes,
    // and <br/> becomes a newline. The strip flag removes the shortcut "&" but keeps "&&". For
    // html, <s/> is dropped and other tags stay. An output that is neither, or none at all,
    // succeeds with an empty text. Failures are a tag gui can't show, <s/> before a blank, and
    // <_arg> without _T.
    const null_case cases[] = {
        {"Save &As && Close", "gui", false, true, "Save &As && Close"},
        {"Save &As && Close", "gui", true, true, "Save As && Close"},
        {"[output=gui]Open  <_arg _T=\"file\">%1</_arg>  now ", nullptr, false, true,
         "Open %1 now"},
        // Without an attribute part a gui body is a plain string, "<" included.
        {"a <_arg>", "gui", false, true, "a <_arg>"},
        {"[output=html]<s/>Open <b>it</b> &amp; go", "gui", false, true, "Open <b>it</b> &amp; go"},
        {"[output=gui]Line<br/>two", nullptr, false, true, "Line\ntwo"},
        {"[output=qml]Open", nullptr, false, true, ""},
        {"Open", nullptr, false, true, ""},
        {"[output=gui]<p>x</p>", nullptr, false, false, "[output=gui]<p>x</p>"},
        {"[output=gui]<s/> Open", nullptr, false, false, "[output=gui]<s/> Open"},
        {"[output=gui]a<_arg>b</_arg>", nullptr, false, false, "[output=gui]a<_arg>b</_arg>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        std::string text = c.raw;
        EXPECT_EQ(c.ok, tovu::null_translation(text, c.default_output, c.strip));
        EXPECT_EQ(c.result, text);
    }
    // The form with a separate output string writes to it on success only. For html the _TC
    // attribute is removed while its tag stays.
    std::string out = "untouched";
    EXPECT_FALSE(tovu::null_translation(out, tr_cstring("<font size=\"1\">x</font>"), "gui", false));
    EXPECT_EQ("untouched", out);
    EXPECT_TRUE(tovu::null_translation(out, tr_cstring("<b _TC=\"x\">big</b> deal"), "html", false));
    EXPECT_EQ("<b>big</b> deal", out);
}

// Four threads share one const engine without a lock, so translate() and null_translation() must
// not change shared state, such as a hidden cache, without protecting it.
TEST(Engine, ConcurrentReaders) {
    const tr_engine e = sample_engine();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Local to each round, because null_translation() rewrites it in place. The
                // argument becomes "%1", &amp; becomes "&&" and <s/> becomes "&", giving "Open %1
                // && &go".
                std::string text = "[output=gui]Open <_arg _T=\"n\">%1</_arg> &amp; <s/>go";
                bool ok = e.translate("Open", "main", "gui", "fr", false) == "Ouvrir" &&
                          tovu::null_translation(text, "gui", false) && text == "Open %1 && &go";
                if (ok)
                    ++good;
            }
        });
    }
    // The threads hold references to locals of this test, so they must be joined before it ends
    // and before the counter is read. Four threads of 200 rounds make 800.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(800, good.load());
}

}  // namespace
