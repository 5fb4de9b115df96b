#include "tovu-rpt/tsource.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/translate.h"

using tovu::tr_cstring;
using tovu::tr_for_translator;
using tovu::tr_simplified;

namespace {

// An entity name longer than the parser allows: the one input on which the
// tolerant parser reports failure.
const std::string unparsable = "x &" + std::string(31, 'e') + "; y";

const char* const fails = "<fails>";

TEST(TranslateRules, TableAndRepeatedInitialisation) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] { tovu::init_translate(); });
    for (auto& t : threads)
        t.join();
    tovu::init_translate();
    const tovu::translate_rules& rules = tovu::get_translate_rules();
    EXPECT_EQ(&rules, &tovu::get_translate_rules());

    for (const char* tag : {"s", "b", "i", "strong", "em", "br", "font"})
        EXPECT_TRUE(tovu::valid_translate_tag(tag)) << tag;
    for (const char* tag : {"p", "value", "content", "_arg", "B", ""})
        EXPECT_FALSE(tovu::valid_translate_tag(tag)) << tag;
    EXPECT_TRUE(tovu::valid_translate_attr("font", "color"));
    EXPECT_FALSE(tovu::valid_translate_attr("font", "size"));
    EXPECT_FALSE(tovu::valid_translate_attr("b", "color"));
    EXPECT_FALSE(tovu::valid_translate_attr("p", "color"));
    EXPECT_FALSE(tovu::valid_translate_children("s"));
    EXPECT_FALSE(tovu::valid_translate_children("br"));
    EXPECT_TRUE(tovu::valid_translate_children("b"));
    EXPECT_TRUE(tovu::valid_translate_children("unknown"));
    EXPECT_EQ(" ", tovu::strip_to_text("br"));
    EXPECT_EQ("", tovu::strip_to_text("b"));
    EXPECT_EQ("", tovu::strip_to_text("unknown"));
}

struct form_case {
    const char* source;
    const char* translator;  // or fails
    const char* simplified;  // or fails
};

TEST(TranslatorForms, Table) {
    const form_case cases[] = {
        {"", "", ""},
        {"Open <_arg _T=\"file\">%1</_arg> now", "Open <value name=\"file\"/> now",
         "Open <value name=\"file\"/> now"},
        {"<_arg _TC=\"link\">the <b>site</b></_arg>",
         "<content name=\"link\">the <b>site</b></content>", "<content name=\"link\">the site</content>"},
        // The value's markup and text stay with the argument.
        {"<b _T=\"n\">x<i>y</i><br/></b>", "<value name=\"n\"/>", "<value name=\"n\"/>"},
        {"Save <s/>all<br/>files", "Save <s/>all<br/>files", "_s_ Save all files"},
        {"a<s/>b<s/>c", "a<s/>b<s/>c", "_s_ abc"},
        {"<br/>", "<br/>", ""},
        {"<br></br>", "<br/>", ""},
        {"<font color=\"red\">x</font>", "<font color=\"red\">x</font>", "x"},
        {"<strong>a</strong> <em>b</em>", "<strong>a</strong> <em>b</em>", "a b"},
        // Comments are ignored; entities stay escaped.
        {"a<!-- for translators -->b", "ab", "ab"},
        {"Fish &amp; Chips &lt;3", "Fish &amp; Chips &lt;3", "Fish &amp; Chips &lt;3"},
        // White-space is cleaned.
        {"  Open  <_arg _T=\"file\">%1</_arg>\n\t now ", "Open <value name=\"file\"/> now",
         "Open <value name=\"file\"/> now"},
        // An argument inside a content argument, and one name used twice alike.
        {"<_arg _TC=\"c\">see <_arg _T=\"v\">%1</_arg></_arg>",
         "<content name=\"c\">see <value name=\"v\"/></content>",
         "<content name=\"c\">see <value name=\"v\"/></content>"},
        {"<_arg _T=\"a\">%1</_arg> or <_arg _T=\"a\">%1</_arg>",
         "<value name=\"a\"/> or <value name=\"a\"/>", "<value name=\"a\"/> or <value name=\"a\"/>"},
        // Failures: markers, rules, layout, parse.
        {"<_arg>x</_arg>", fails, fails},
        {"<b _T=\"a\" _TC=\"b\">x</b>", fails, fails},
        {"<_arg _T=\"\">x</_arg>", fails, fails},
        {"<_arg _TC=\"\">x</_arg>", fails, fails},
        {"<p>x</p>", fails, fails},
        {"<font size=\"2\">x</font>", fails, fails},
        {"<br>x</br>", fails, fails},
        {"<s>x</s>", fails, fails},
        {"<value name=\"x\"/>", fails, fails},
        {"<b _T=\"n\">x <_arg _T=\"m\">%1</_arg></b>", fails, fails},
        {"<b _T=\"n\">x <i _TC=\"m\">y</i></b>", fails, fails},
        {"<_arg _T=\"a\">%1</_arg> <_arg _T=\"a\">%2</_arg>", fails, fails},
        {"<_arg _T=\"a\">%1</_arg> <b _T=\"a\">%1</b>", fails, fails},
        {"<font _TC=\"a\" color=\"red\">x</font> <font _TC=\"a\" color=\"blue\">x</font>", fails,
         fails},
        {"</b>x", fails, fails},
        {unparsable.c_str(), fails, fails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const tr_cstring source(c.source);
        tr_for_translator tf;
        tr_simplified ts;
        const bool tf_ok = tovu::cstring_to_for_translator(tf, source);
        const bool ts_ok = tovu::cstring_to_simplified(ts, source);
        if (c.translator == fails) {
            EXPECT_FALSE(tf_ok) << tf.text;
        } else {
            EXPECT_TRUE(tf_ok);
            EXPECT_EQ(c.translator, tf.text);
        }
        if (c.simplified == fails) {
            EXPECT_FALSE(ts_ok) << ts.text;
        } else {
            EXPECT_TRUE(ts_ok);
            EXPECT_EQ(c.simplified, ts.text);
        }
    }
}

TEST(TranslatorForms, UnparsableTextIsLeftUnchanged) {
    std::string text = unparsable;
    EXPECT_FALSE(tovu::strip_tstring_(text));
    EXPECT_FALSE(tovu::clean_ws_tstring_(text));
    EXPECT_FALSE(tovu::cstring_to_tsource_(text, true, true));
    EXPECT_EQ(unparsable, text);
}

TEST(LayoutCheck, NestedArgumentsRecordLinearMemory) {
    // 6,000 nested content arguments: each recording spans all inside it.
    const int depth = 6000;
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<b _TC=\"a" + std::to_string(i) + "\">";
    text += "x";
    for (int i = 0; i < depth; ++i)
        text += "</b>";
    tovu::cstring_check_layout_sax layout;
    ASSERT_TRUE(tovu::xml_sax_parser::parse_memory(&layout, text));
    EXPECT_TRUE(layout.check());
    EXPECT_LE(layout.journal.size(), 2 * text.size());
    ASSERT_EQ(layout.owned.size(), size_t(depth));
    EXPECT_EQ(layout.markup(*layout.owned.back()), "<b _TC=\"a5999\">x</b>");
    EXPECT_EQ(layout.markup(*layout.owned.front()).size(), layout.journal.size());

    // Equal uses compare their own ranges; an unclosed one runs to the end.
    for (const auto& c : std::vector<std::pair<std::string, bool>>{
             {"<_arg _TC=\"n\">x<b>y</b></_arg> and <_arg _TC=\"n\">x<b>y</b></_arg>", true},
             {"<_arg _TC=\"n\">x<b>y</b></_arg> and <_arg _TC=\"n\">x<b>z</b></_arg>", false},
             {"<_arg _TC=\"n\">x</_arg><_arg _TC=\"n\">x", false},
             {"<_arg _T=\"v\"><b _TC=\"c\">x</b></_arg>", false},
             {"<b _TC=\"c\"><_arg _T=\"v\">x</_arg></b>", true},
         }) {
        tovu::cstring_check_layout_sax check;
        ASSERT_TRUE(tovu::xml_sax_parser::parse_memory(&check, c.first)) << c.first;
        EXPECT_EQ(check.check(), c.second) << c.first;
    }
}

TEST(TranslatorForms, WhiteSpaceCleaning) {
    const std::pair<const char*, const char*> cases[] = {
        {"  a\n\tb  ", "a b"},
        {" a <b> b </b> c ", "a <b> b </b> c"},
        {"\r\n", ""},
        {"x<br/>\n\n<br/> y", "x<br/> <br/> y"},
    };
    for (const auto& c : cases) {
        std::string text = c.first;
        EXPECT_TRUE(tovu::clean_ws_tstring_(text));
        EXPECT_EQ(c.second, text) << c.first;
    }
}

TEST(TranslationOutput, GuiHtmlAndOtherKinds) {
    struct out_case {
        const char* output;
        const char* markup;
        const char* result;
    };
    const out_case cases[] = {
        {"gui", "Fish &amp; Chips <s/>now", "Fish && Chips &now"},
        {"gui", "<b>Bold</b><br/>next", "Bold\nnext"},
        {"gui", "a &lt;b&gt; <font color=\"red\">c</font>", "a <b> c"},
        {"html", "<s/>Open <b>it</b>", "Open <b>it</b>"},
        {"html", "x &amp; <br/>y<s/>", "x &amp; <br/>y"},
        {"gui", "", ""},
    };
    for (const auto& c : cases) {
        std::string out = "old";
        tovu::emit_translation_output(out, tr_cstring(c.markup), c.output);
        EXPECT_EQ(c.result, out) << c.output << " " << c.markup;
    }
    for (const char* kind : {"qml", "", "GUI"}) {
        std::string out = "old";
        tovu::emit_translation_output(out, tr_cstring("<s/>x"), kind);
        EXPECT_EQ("old", out) << kind;
    }
    std::string out = "old";
    tovu::emit_translation_output(out, tr_cstring("<s/>x"), nullptr);
    EXPECT_EQ("old", out);
    tovu::emit_translation_output(out, tr_cstring(unparsable), "gui");
    EXPECT_EQ("old", out);
    tovu::emit_translation_output(out, tr_cstring(unparsable), "html");
    EXPECT_EQ("old", out);
}

TEST(TranslationOutput, StripShortcuts) {
    tr_cstring text("<s/>Open <b>the <s/>file</b>");
    EXPECT_TRUE(tovu::strip_shortcuts(text));
    EXPECT_EQ("Open <b>the file</b>", text.text);
    tr_cstring bad(unparsable);
    EXPECT_FALSE(tovu::strip_shortcuts(bad));
    EXPECT_EQ(unparsable, bad.text);
}

struct verify_case {
    const char* source;  // translator form
    std::string destination;
    std::vector<std::string> messages;
};

TEST(VerifyDestination, MessagesInOrder) {
    const char* src = "Open <value name=\"file\"/> now";
    const std::string shortcut =
        "Shortcut '<s/>' must be in front of a letter (note: shortcuts are recommended but not "
        "obligatory)";
    const verify_case cases[] = {
        {src, "Jetzt <value name=\"file\"/> öffnen", {}},
        {src, " Jetzt <value name=\"file\"/> öffnen", {"White-space does not match on the left side"}},
        {src, "Jetzt <value name=\"file\"/> öffnen\n\n",
         {"White-space does not match on the right side"}},
        {" a ", "b", {"White-space does not match on the left side",
                      "White-space does not match on the right side"}},
        {src, "Jetzt <value name=\"y\"/>",
         {"Unknown value element 'y'", "Value element 'file' is missing"}},
        {src, "<value name=\"file\">x</value>", {"Element <value> cannot have content"}},
        {src, "<value name=\"file\" id=\"2\"/>", {"Element <value> can only have attribute 'name'"}},
        {src, "<p>x</p><value name=\"file\"/>", {"Invalid element <p>"}},
        {src, "<b class=\"k\">x</b><value name=\"file\"/>",
         {"Invalid attribute 'class' in <b class=\"k\">"}},
        {src, "<br>x</br><value name=\"file\"/>", {"Element <br> cannot have content"}},
        {src, "<font color=\"red\">x</font><value name=\"file\"/>", {}},
        {"Open", "<s/> Open", {shortcut}},
        {"Open", "Open<s/>", {shortcut}},
        {"Open", "<s/>Open", {}},
        {"Open", "<s/>1", {}},
        {"Open", "<s/><s/>Open", {shortcut}},
        {"<content name=\"x\">site</content>", "<content name=\"x\">Seite</content>", {}},
        {"<content name=\"x\">site</content>", "Seite", {"Content element 'x' is missing"}},
        {"<content name=\"x\">site</content>", "<content name=\"z\">S</content>",
         {"Unknown content element 'z'", "Content element 'x' is missing"}},
        {"a", "<content>S</content>", {"Unknown content element ''"}},
        {src, unparsable, {"Cannot parse dest"}},
        {src, " " + unparsable, {"White-space does not match on the left side", "Cannot parse dest"}},
        {unparsable.c_str(), "x &amp; y", {"Cannot parse src"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        std::vector<std::string> messages;
        const bool result = tovu::verify_tdestination(tr_for_translator(c.source),
                                                      tr_for_translator(c.destination), &messages);
        EXPECT_EQ(c.messages, messages);
        EXPECT_EQ(c.messages.empty(), result);
        EXPECT_EQ(result, tovu::verify_tdestination(tr_for_translator(c.source),
                                                    tr_for_translator(c.destination), nullptr));
    }
}

struct convert_case {
    const char* source;
    const char* translation;
    const char* result;  // or fails
};

TEST(TranslateCstring, BackToSourceMarkup) {
    const convert_case cases[] = {
        {"Open <_arg _T=\"file\">%1</_arg> now", "Jetzt <value name=\"file\"/> öffnen",
         "Jetzt %1 öffnen"},
        {"<b _TC=\"x\">site</b>", "<content name=\"x\">Seite</content>", "<b>Seite</b>"},
        {"<_arg _TC=\"x\">site</_arg>", "<content name=\"x\">Seite</content>", "Seite"},
        {"<b _T=\"n\">x<i>y</i></b> left", "rechts <value name=\"n\"/>", "rechts <b>x<i>y</i></b>"},
        {"<font color=\"red\" _TC=\"c\">red</font> text", "<content name=\"c\">rot</content> Text",
         "<font color=\"red\">rot</font> Text"},
        {"<_arg _T=\"v\">a &lt; b &amp; c</_arg>!", "<value name=\"v\"/>?", "a &lt; b &amp; c?"},
        {"Save <s/>file", "<s/>Datei <b>speichern</b>", "<s/>Datei <b>speichern</b>"},
        // A value used twice, once restored per use.
        {"<_arg _T=\"a\">%1</_arg> of <_arg _T=\"a\">%1</_arg>",
         "<value name=\"a\"/> von <value name=\"a\"/>", "%1 von %1"},
        {"<_arg _TC=\"c\">see <_arg _T=\"v\">%1</_arg></_arg>",
         "<content name=\"c\">siehe <value name=\"v\"/></content>", "siehe %1"},
        {"Open <_arg _T=\"file\">%1</_arg>", "Jetzt <value name=\"y\"/>", fails},
        {"Open", " Open", fails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        tr_cstring source(c.source);
        const bool ok = tovu::translate_cstring(source, tr_for_translator(c.translation), nullptr);
        if (c.result == fails) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(c.source, source.text);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(c.result, source.text);
        }
    }
}

TEST(TranslateCstring, InvalidSourceIsReported) {
    tr_cstring source("<p>x</p>");
    std::vector<std::string> errors;
    EXPECT_FALSE(tovu::translate_cstring(source, tr_for_translator("x"), &errors));
    EXPECT_EQ(std::vector<std::string>{"Invalid translation source: <p>x</p>"}, errors);
    EXPECT_FALSE(tovu::translate_cstring(source, tr_for_translator("x"), nullptr));

    errors.clear();
    tr_cstring arg("Open <_arg _T=\"file\">%1</_arg>");
    EXPECT_FALSE(tovu::translate_cstring(arg, tr_for_translator("Jetzt"), &errors));
    EXPECT_EQ(std::vector<std::string>{"Value element 'file' is missing"}, errors);
}

TEST(TranslateCstring, OwnTranslatorFormRendersTheSource) {
    tr_cstring source("Open  <_arg _T=\"file\">%1</_arg>  now ");
    tr_for_translator own;
    ASSERT_TRUE(tovu::cstring_to_for_translator(own, source));
    ASSERT_TRUE(tovu::translate_cstring(source, own, nullptr));
    EXPECT_EQ("Open %1 now", source.text);

    // A marker before a space fails its own check.
    tr_cstring spaced("<s/> Open");
    ASSERT_TRUE(tovu::cstring_to_for_translator(own, spaced));
    EXPECT_FALSE(tovu::translate_cstring(spaced, own, nullptr));
}

}  // namespace
