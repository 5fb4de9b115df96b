// The translation-source recorder: merging of sightings, its messages, the
// image rule and the document, checked byte for byte where the form is fixed
// and read back by xmllint and Python's xml.etree.
#include "tovu-rpt/translation_recorder.h"

#include <gtest/gtest.h>

#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tsource.h"
#include "tovu-rpt/vorqjson.h"

using rec = tovu::translation_recorder;

namespace {

const velmora_test::netbuf_start g_start;

struct sighting {
    const char* raw;
    const char* file;  // null: no position
    int x;
    const char* ctx_default;
};

struct recorder_case {
    const char* name;
    std::vector<sighting> sightings;
    size_t records;  // after finish
    bool positioned;  // every record left has its image
    std::vector<std::string> messages;
};

bool reject_xml(const std::string&) { return false; }

std::string whole(const netbuf& b) {
    const char* data = nullptr;
    int length = 0;
    b.whole(data, length);
    return std::string(data, size_t(length));
}

TEST(TranslationRecorder, MergesSightingsAndReportsProblems) {
    const recorder_case cases[] = {
        {"exact duplicate",
         {{"[ctx=main]Open", "p.png", 1, nullptr}, {"[ctx=main]Open", "p.png", 1, nullptr}},
         1, true,
         {"info: added translation source for [main /// Open]"}},
        {"another image, then none: only the positioned ones stay",
         {{"[ctx=main]Open", "p.png", 1, nullptr},
          {"[ctx=main]Open", "p.png", 7, nullptr},
          {"[ctx=main]Open", nullptr, 0, nullptr}},
         2, true,
         {"info: added translation source for [main /// Open]"}},
        {"clash keeps the first",
         {{"[ctx=main|alias=a]Open", nullptr, 0, nullptr}, {"[ctx=main|alias=b]Open", nullptr, 0, nullptr}},
         1, false,
         {"info: added translation source for [main /// Open]",
          "error: translation clash [\n<translationSource><context>main</context>\n<cString>Open</cString>\n"
          "<alias>a</alias>\n<nullTranslation>Open</nullTranslation>\n<forTranslator>Open</forTranslator>\n"
          "<simplified>Open</simplified>\n<output>gui</output>\n<importance></importance>\n<comment></comment>\n"
          "</translationSource>\n] != [\n<translationSource><context>main</context>\n<cString>Open</cString>\n"
          "<alias>b</alias>\n<nullTranslation>Open</nullTranslation>\n<forTranslator>Open</forTranslator>\n"
          "<simplified>Open</simplified>\n<output>gui</output>\n<importance></importance>\n<comment></comment>\n"
          "</translationSource>\n]",
          "warning: no image for [main /// Open]"}},
        {"raw arguments warned once, empty context, default context",
         {{"[]{{x}} %1", "p.png", 1, nullptr}, {"[]Close", "p.png", 1, "dlg"}},
         2, true,
         {"warning: translator will see raw (unchecked) arguments [{{x}} %1]", "warning: empty context for [{{x}} %1]",
          "info: added translation source for [ /// {{x}} %1]", "info: added translation source for [dlg /// Close]"}},
        {"dropped texts",
         {{"[ctx=c]", nullptr, 0, nullptr}, {"[ctx=c]<p>x</p>", nullptr, 0, nullptr}},
         0, true,
         {"error: empty cString in context [c]", "error: cannot convert [<p>x</p>] to translation source"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec r(true);
        for (const sighting& s : c.sightings) {
            rec::imagepos pos;
            if (s.file) {
                pos.file = s.file;
                pos.x = s.x;
            }
            r.record(s.raw, s.file ? &pos : nullptr, s.ctx_default, nullptr, "gui", nullptr);
        }
        netbuf doc;
        std::vector<std::string> messages{"stale"};
        std::vector<rec::source> sources;
        r.finish(doc, &messages, &sources);
        EXPECT_EQ(c.records, sources.size());
        EXPECT_EQ(c.messages, messages);
        for (const rec::source& s : sources)
            EXPECT_EQ(c.positioned, !s.image.file.empty());
    }

    // The image warning comes again at every finish while no image is known.
    rec r(true);
    r.record("[ctx=main]Open", nullptr, nullptr, nullptr, "gui", nullptr);
    netbuf a, b;
    r.finish(a, nullptr, nullptr);
    std::vector<std::string> messages;
    r.finish(b, &messages, nullptr);
    EXPECT_EQ(std::vector<std::string>({"info: added translation source for [main /// Open]",
                                        "warning: no image for [main /// Open]",
                                        "warning: no image for [main /// Open]"}),
              messages);
    EXPECT_EQ(whole(a), whole(b));

    // The embedding program's XML check drops a text it refuses.
    rec::verify_xml = reject_xml;
    rec v(false);
    v.record("[ctx=c]Open", nullptr, nullptr, nullptr, "gui", nullptr);
    rec::verify_xml = nullptr;
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(std::vector<std::string>({"error: invalid XML [Open]"}), v.messages);
}

TEST(TranslationRecorder, WritesTheDocumentExactly) {
    rec r(false);
    netbuf empty;
    r.dump_records(empty);
    EXPECT_EQ(
        "<translationSources moduleName=\"\" programName=\"\" pluginName=\"\" version=\"\" platform=\"\" "
        "translationVersion=\"\" temporary=\"\"><contexts></contexts></translationSources>",
        whole(empty));
    EXPECT_TRUE(r.empty());

    rec::source s;
    s.context = "main";
    s.cstring = "Open";
    s.translations = {{"en", "Open"}, {"de", "Oeffnen"}, {"fr", "Open"}};
    std::string without;
    rec::dump_record(without, s, true, true);
    EXPECT_NE(std::string::npos, without.find("<image file=\"\" x=\"\" y=\"\" w=\"\" h=\"\"/>"));
    EXPECT_NE(std::string::npos, without.find("<fromTranslator languageCode=\"de\">Oeffnen</fromTranslator>"));
    EXPECT_EQ(std::string::npos, without.find("\"en\""));
    EXPECT_EQ(std::string::npos, without.find("\"fr\""));
    s.image = {"p.png", 1, 2, 30, 40};
    std::string with;
    rec::dump_record(with, s, true, false);
    EXPECT_EQ(
        "\n<translationSource><context>main</context>\n<cString>Open</cString>\n<alias></alias>\n"
        "<nullTranslation></nullTranslation>\n<forTranslator></forTranslator>\n<simplified></simplified>\n"
        "<output></output>\n<importance></importance>\n<comment></comment>\n"
        "<image file=\"p.png\" x=\"1\" y=\"2\" w=\"30\" h=\"40\"/></translationSource>\n",
        with);

    r.module_name = "Velmora";
    r.temporary = true;
    r.contexts["standard dialogs"].importance = "low";
    r.resources["k"] = {"c", "n", "f.png"};
    netbuf doc;
    r.dump_records(doc);
    EXPECT_EQ(
        "<translationSources moduleName=\"Velmora\" programName=\"\" pluginName=\"\" version=\"\" platform=\"\" "
        "translationVersion=\"\" temporary=\"1\"><contexts><context name=\"standard dialogs\"><importance>low"
        "</importance>\n</context></contexts><translationResource><context>c</context>\n<name>n</name>\n"
        "<fileName>f.png</fileName>\n</translationResource></translationSources>",
        whole(doc));
}

TEST(TranslationRecorder, DocumentReadsBackInOtherParsers) {
    rec r(true);
    r.module_name = "Velmora & <co>";
    r.program_name = "say \"hi\"";
    r.contexts["hidden one"].importance = "hidden";
    const std::map<std::string, std::string> translations{{"de", "A & <b>"}, {"ja", "\xe6\x97\xa5"}};
    rec::imagepos pos{"translation_sources_image.png", 3, 4, 50, 60};
    r.record("a < b & \"c\"", &pos, "c", "note", "gui", &translations);
    r.record("[output=html|ctx=h]<b>Bold</b> <_arg _T=\"n\">%1</_arg>", nullptr, nullptr, nullptr, "gui", nullptr);
    r.record("Save &As", &pos, "menu", nullptr, "gui", nullptr);
    netbuf doc;
    std::vector<rec::source> sources;
    r.finish(doc, nullptr, &sources);
    ASSERT_EQ(3u, sources.size());

    velmora_test::temp_dir dir;
    const std::string file = dir.path() + "/sources.xml";
    velmora_test::write_file(file, whole(doc));
    int status = -1;
    velmora_test::run("xmllint --noout " + velmora_test::quote(file), &status);
    EXPECT_EQ(0, status);
    const std::string out =
        velmora_test::run("python3 " + velmora_test::quote(velmora_test::test_file("translation_sources_reader.py")) +
                              " " + velmora_test::quote(file),
                          &status);
    ASSERT_EQ(0, status) << out;
    const std::vector<std::string> lines = velmora_test::split_lines(out);
    ASSERT_EQ(4u, lines.size());
    auto parse = [](const std::string& line) {
        vorqjson::element e;
        vorqjson::element::parse_json(e, line.data(), int(line.size()));
        return e;
    };
    auto text = [](const vorqjson::element& e, const char* key) { return *e.c_object()->at(key).c_string(); };
    const vorqjson::element head = parse(lines[0]);
    const vorqjson::element& attributes = head.c_object()->at("attributes");
    EXPECT_EQ("Velmora & <co>", text(attributes, "moduleName"));
    EXPECT_EQ("say \"hi\"", text(attributes, "programName"));
    EXPECT_EQ("", text(attributes, "temporary"));
    EXPECT_EQ("hidden", text(head.c_object()->at("contexts"), "hidden one"));
    for (size_t i = 0; i < sources.size(); ++i) {
        const rec::source& s = sources[i];
        SCOPED_TRACE(s.cstring);
        const vorqjson::element e = parse(lines[i + 1]);
        EXPECT_EQ(s.context, text(e, "context"));
        EXPECT_EQ(s.cstring, text(e, "cString"));
        EXPECT_EQ(s.alias, text(e, "alias"));
        EXPECT_EQ(s.null_translation, text(e, "nullTranslation"));
        EXPECT_EQ(s.for_translator, text(e, "forTranslator"));
        EXPECT_EQ(s.simplified, text(e, "simplified"));
        EXPECT_EQ(s.output, text(e, "output"));
        EXPECT_EQ(s.comment, text(e, "comment"));
        const vorqjson::element& image = e.c_object()->at("image");
        EXPECT_EQ(s.image.file, text(image, "file"));
        EXPECT_EQ(s.image.file.empty() ? "" : std::to_string(s.image.w), text(image, "w"));
        const vorqjson::object_type* read = e.c_object()->at("translations").c_object();
        ASSERT_NE(nullptr, read);
        EXPECT_EQ(s.translations.size(), read->size());
        for (const auto& t : s.translations) EXPECT_EQ(t.second, text(e.c_object()->at("translations"), t.first.c_str()));
    }
    // Defaults fill what the text's header leaves open.
    EXPECT_EQ("note", sources[0].comment);
    EXPECT_EQ("<b>Bold</b> <value name=\"n\"/>", sources[1].for_translator);
    EXPECT_EQ("menu", sources[2].context);
}

}  // namespace
