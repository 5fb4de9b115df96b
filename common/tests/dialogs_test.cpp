// Dialog files and the dialog description reader: the reader's own rules as
// a table, Python's ElementTree as the reference on well-formed dialogs, the
// dialog files on disk, and the literals that carry dialog texts into QML.
#include "common/dialogs.h"

#include <gtest/gtest.h>

#include "common/tests/common_fixture.h"
#include "tovu-rpt/fut.h"
#include "common/tests/quiet_session.h"
#include "common/session.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using velmora::xml_dialog_read;
using velmora_test::write_file;

std::string json_of(const std::string& xml) { return xml_dialog_read(xml).to_javascript(); }

// The failing step named by what the reader throws, "" when it reads.
std::string failure_of(const std::string& xml) {
    try {
        xml_dialog_read(xml);
        return std::string();
    } catch (const tovu::exception& e) {
        return e.description();
    }
}

TEST(xml_dialog_read, reads_by_its_own_rules) {
    struct row {
        const char* xml;
        const char* json;
    };
    const row rows[] = {
        {"<a x=\"1\" y='2'>hi</a>", R"({"attributes":{"x":"1","y":"2"},"name":"a","value":"hi"})"},
        {"<a/>", R"({"attributes":null,"name":"a"})"},
        {"<a>", R"({"attributes":null,"name":"a","value":""})"},
        {"<a b=c/>", R"({"attributes":{"b":"c/"},"name":"a","value":""})"},
        {"<a><b/>y</a>",
         R"({"attributes":null,"children":[{"attributes":null,"name":"b"}],"name":"a","value":"y"})"},
        {" <a flag x = 'q\\'s'>  two  words </a>\n",
         R"({"attributes":{"x":"q\u0027s"},"name":"a","value":"two  words"})"},
        {"<a>\\<b\\></a>", R"({"attributes":null,"name":"a","value":"\u003cb\u003e"})"},
        // Each entity decoded once: a written "&lt;" stays text.
        {"<a t='&amp;lt;b&amp;gt;'>&amp;amp; &quot;&apos;&#39;&lt;&gt;</a>",
         R"({"attributes":{"t":"\u0026lt;b\u0026gt;"},"name":"a","value":"\u0026amp; \u0022\u0027\u0027\u003c\u003e"})"},
        {"<?x?>", R"({"attributes":null,"name":"?x?","value":""})"},
    };
    for (const row& r : rows) EXPECT_EQ(json_of(r.xml), r.json) << r.xml;
}

TEST(xml_dialog_read, malformed_descriptions_name_the_step) {
    struct row {
        const char* xml;
        const char* step;
    };
    const row rows[] = {
        {"", "parse_tag"},
        {"text", "parse_tag"},
        {"<a", "parse_tag"},
        {"<a><b></a>", "parse_tag"},
        {"<a>x<b/>y</a>", "parse_tag"},
        {"<a/ >", "parse_tag"},
        {"<a></a", "parse_tag"},
        {"<a x='1>", "parse_attributes"},
        {"<a x", "parse_attributes"},
        {"<a x=1 ", "parse_attributes"},
        {"<a/>b", "load"},
        {"</a>", "load"},
    };
    for (const row& r : rows) {
        const std::string error = failure_of(r.xml);
        EXPECT_NE(error.find(r.step), std::string::npos) << r.xml << ": " << error;
        EXPECT_NE(error.find(" at byte "), std::string::npos) << error;
    }
    // Nesting is bounded instead of running the stack out.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    EXPECT_NE(failure_of(deep).find("too deeply"), std::string::npos);
}

// Python's ElementTree, mapped to the same shape, as an independent reader.
TEST(xml_dialog_read, agrees_with_element_tree_on_well_formed_dialogs) {
    const char* const compare_py = R"PY(
import json, sys, xml.etree.ElementTree as ET
def shape(e):
    out = {"name": e.tag, "attributes": dict(e.attrib) or None}
    kids = [shape(k) for k in e]
    if e.text is not None or kids:
        out["value"] = (e.text or "").strip()
    if kids:
        out["children"] = kids
    return out
xml, ours = sys.stdin.read().split("\x01")
ref = shape(ET.fromstring(xml))
print("same" if ref == json.loads(ours) else "differs: " + json.dumps(ref, sort_keys=True))
)PY";
    const char* const dialogs[] = {
        "<dialog title=\"Rate the session\" width=\"200\" height=\"90\">\n"
        "  <static left=\"7\" top=\"5\" title=\"How was it?\"/>\n"
        "  <combobox result=\"rating\" selected=\"1\" delimiters=\";\">good;fair;poor</combobox>\n"
        "  <button id=\"IDOK\" title=\"&lt;b&gt;OK&lt;/b&gt;\"/>\n"
        "  <button id=\"IDCANCEL\" title='Tom &amp; Jerry &amp;lt;3'/>\n"
        "</dialog>",
        "<dialog><data result=\"transcript\">@CHAT_TRANSCRIPT@</data><edit style=\"ES_MULTILINE\"/></dialog>",
        "<dialog result=\"r\"><button style=\"BS_AUTOCHECKBOX\" result=\"c\">true</button></dialog>",
    };
    for (const char* xml : dialogs) {
        velmora_test::child py({"python3", "-c", compare_py});
        py.say(std::string(xml) + '\x01' + json_of(xml));
        py.finish();
        EXPECT_EQ(py.hear(), "same") << xml;
    }
}

class dialog_files_test : public velmora_test::session_fixture {};

TEST_F(dialog_files_test, texts_by_language_with_options_apart) {
    const std::string ini = dir / "dialogs.ini";
    write_file(ini,
               "\xEF\xBB\xBF[en]\r\neos_dialog=<dialog title='Bye'><br>line<br/>two</dialog>\r\n"
               "sos_dialog=<dialog/>\r\n[fr]\r\neos_dialog=<dialog title='Salut'/>\r\n"
               "[options]\r\neos_dialog=not a text\r\nsend_chat=1\r\n");
    using velmora::language::get_dialog_ini_;
    EXPECT_EQ(get_dialog_ini_("de", ini, "eos_dialog"), "<dialog title='Bye'>\r\nline\r\ntwo</dialog>");
    EXPECT_EQ(get_dialog_ini_("fr", ini, "eos_dialog"), "<dialog title='Salut'/>");
    EXPECT_EQ(get_dialog_ini_("fr", ini, "sos_dialog"), "<dialog/>");
    EXPECT_EQ(get_dialog_ini_("options", ini, "send_chat"), "");
    std::map<std::string, std::string> options{{"stale", "1"}};
    EXPECT_EQ(get_dialog_ini_("en", ini, "none", &options), "");
    EXPECT_EQ(options, (std::map<std::string, std::string>{{"eos_dialog", "not a text"}, {"send_chat", "1"}}));

    kv_sections sections{{"en", {{"k", "v"}}}};
    EXPECT_EQ(velmora::language::get_ini_string(sections, "en", "k"), "v");
    EXPECT_EQ(velmora::language::get_ini_string(sections, "en", "x"), "");
    EXPECT_EQ(velmora::language::get_ini_string(sections, "de", "k"), "");
}

TEST_F(dialog_files_test, missing_or_malformed_files_are_logged) {
    const std::string ini = dir / "dialogs.ini";
    write_file(ini, "[en]\neos_dialog=<dialog/>\n=no key\n");
    std::map<std::string, std::string> options{{"kept", "1"}};
    EXPECT_EQ(velmora::language::get_dialog_ini_("en", ini, "eos_dialog", &options), "");
    EXPECT_EQ(options.count("kept"), 1u);
    EXPECT_TRUE(logged("failed to read dialog texts " + ini));
    EXPECT_EQ(velmora::language::get_dialog_ini_("en", dir / "none.ini", "eos_dialog", &options), "");
    EXPECT_TRUE(logged("failed to read dialog texts " + std::string(dir / "none.ini")));
}

TEST_F(dialog_files_test, a_malformed_server_dialog_is_not_kept) {
    tovu::init_object();
    if (!velmora::session::started_up()) velmora::session::startup(nullptr);
    tovu::object<velmora_test::quiet_session> s(new velmora_test::quiet_session);
    velmora::configuration_ptr config = velmora::configuration_simple("ss.dlg_d");
    s->init(config, {});
    s->requestcode();
    auto message = [&](const std::string& dialog) {
        netbuf b;
        tovu_packet<std::map<std::string, std::string>>::push(b, {{"dialog", dialog}});
        s->func(b, {});
        tovu::pcall_(velmora::get_executor(velmora::pool_0), [] { return 0; }).sync(60000, true);
    };
    message("<dialog title='ok'/>");
    message("<dialog><static></dialog>");
    EXPECT_EQ(config->get("options.eos_dialog"), "<dialog title='ok'/>");
    EXPECT_TRUE(logged("ignoring malformed end-of-session dialog"));
    message("");
    EXPECT_EQ(config->get("options.eos_dialog"), "");
}

TEST(dialog_qml, texts_cannot_leave_their_literal) {
    const std::string hostile = "'); Qt.quit(); ('\\\n</Text><b>&amp;";
    const std::string literal = velmora::dialog_qml_literal(hostile);
    EXPECT_EQ(literal.front(), '\'');
    EXPECT_EQ(literal.back(), '\'');
    const std::string inside = literal.substr(1, literal.size() - 2);
    EXPECT_EQ(inside.find_first_of("'\"<>&\n"), std::string::npos) << literal;
    for (size_t i = inside.find('\\'); i != std::string::npos; i = inside.find('\\', i + 1))
        EXPECT_EQ(inside[i + 1], 'u') << literal;
    EXPECT_NE(literal.find("\\u0027"), std::string::npos);

    for (const char* ok : {"7", "-2", "12.5"}) EXPECT_EQ(velmora::dialog_qml_number(ok), ok);
    for (const char* bad : {"", "-", "1+Qt.quit()", "1.2.3", "0x10", "7 "})
        EXPECT_THROW(velmora::dialog_qml_number(bad), tovu::exception) << bad;
}

}  // namespace
