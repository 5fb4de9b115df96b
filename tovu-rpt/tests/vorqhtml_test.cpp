#include "tovu-rpt/vorqhtml.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/tests/test_support.h"

using tovu::vorqhtml_2_html;

namespace {

struct piece {
    bool tag;
    std::wstring out;
    tovu::vorqhtml_attributes attrs;
};

std::vector<piece> scan(const std::wstring& text) {
    std::vector<piece> pieces;
    size_t pos = 0;
    while (pos != std::wstring::npos) {
        piece p;
        const size_t before = pos;
        p.tag = tovu::vorqhtml_next_tag(text, pos, p.out, p.attrs);
        pieces.push_back(p);
        if (pos != std::wstring::npos && pos <= before) {
            ADD_FAILURE() << "no progress";
            break;
        }
    }
    return pieces;
}

std::wstring w(const std::string& s) { return xstd::to_wide(XSTD_CP_UTF8, s); }

TEST(VorqhtmlScanner, PiecesAndAttributes) {
    struct scan_case {
        const char* text;
        std::vector<piece> pieces;
    };
    const scan_case cases[] = {
        {"a<b>x</b><br/>",
         {{false, L"a", {}}, {true, L"b", {}}, {false, L"x", {}}, {true, L"/b", {}},
          {true, L"br/", {}}}},
        {"<br />", {{true, L"br/", {}}}},
        {"<font color=ff0000 size=\"2\">",
         {{true, L"font", {{L"color", L"ff0000"}, {L"size", L"2"}}}}},
        {"<a href='say \"hi\"'>", {{true, L"a", {{L"href", L"say \"hi\""}}}}},
        {"<x v=\"a\\\"b\" w=c\\d>", {{true, L"x", {{L"v", L"a\"b"}, {L"w", L"c\\d"}}}}},
        {"<x v=\"unterminated value>", {{true, L"x", {{L"v", L"unterminated value"}}}}},
        {"<x v=\"end\\>", {{true, L"x", {{L"v", L"end"}}}}},
        {"<x a a=1 a=2 flag>", {{true, L"x", {{L"a", L"2"}, {L"flag", L""}}}}},
        {"<x  a=1   b=2 />", {{true, L"x/", {{L"a", L"1"}, {L"b", L"2"}}}}},
        {"<a href=http://h/>", {{true, L"a/", {{L"href", L"http://h/"}}}}},
        {"<B Color=X>", {{true, L"B", {{L"Color", L"X"}}}}},
        {"<x v=&amp;>", {{true, L"x", {{L"v", L"&amp;"}}}}},
        {"a < b", {{false, L"a ", {}}, {false, L"< b", {}}}},
        {"<>x", {{true, L"", {}}, {false, L"x", {}}}},
        {"", {{false, L"", {}}}},
        {"x<", {{false, L"x", {}}, {false, L"<", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<piece> got = scan(w(c.text));
        ASSERT_EQ(c.pieces.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.pieces[i].tag, got[i].tag) << i;
            EXPECT_EQ(c.pieces[i].out, got[i].out) << i;
            EXPECT_EQ(c.pieces[i].attrs, got[i].attrs) << i;
        }
    }
    // attrs is added to, not replaced; a position past the end is used up.
    tovu::vorqhtml_attributes attrs{{L"old", L"1"}};
    size_t pos = 0;
    std::wstring out;
    EXPECT_TRUE(tovu::vorqhtml_next_tag(L"<x a=2>", pos, out, attrs));
    EXPECT_EQ((tovu::vorqhtml_attributes{{L"a", L"2"}, {L"old", L"1"}}), attrs);
    pos = 99;
    EXPECT_FALSE(tovu::vorqhtml_next_tag(L"<x>", pos, out, attrs));
    EXPECT_EQ(std::wstring::npos, pos);
    EXPECT_EQ(L"", out);
}

TEST(Vorqhtml, GuiText) {
    EXPECT_EQ(L"line 1\nline 2x", tovu::vorqhtml_as_guitext(L"line 1<br/>line 2<b>x</b>"));
    EXPECT_EQ(L"a\nb\nc <d", tovu::vorqhtml_as_guitext(L"a<br>b<br />c<font color=1> <d"));
    EXPECT_EQ(L"", tovu::vorqhtml_as_guitext(L""));
    EXPECT_EQ(L"link", tovu::vorqhtml_as_guitext(L"<a href='x'>link</a><img src=y/>"));
}

TEST(Vorqhtml, Html) {
    const std::pair<const char*, const char*> cases[] = {
        {"a<b>x</b><br>", "a<b>x</b><br/>"},
        {"<b><i>x</b>y</i>", "<b><i>x</i></b>y"},
        {"<font color=ff0000>r</font>", "<font color=\"#ff0000\">r</font>"},
        {"<font color=red>r</font>", "<font>r</font>"},
        {"<font color=\" 0xAb\">r</font>", "<font color=\"# 0xAb\">r</font>"},
        {"<font>r", "<font>r</font>"},
        {"<a href='say \"hi\"'>x</a> <a href=y>z</a>",
         "<a _TC=\"href_0\" href=\"say &quot;hi&quot;\">x</a> <a _TC=\"href_1\" href=\"y\">z</a>"},
        {"<a>x", "<a _TC=\"href_0\" href=\"\">x</a>"},
        {"<b><u>x", "<b><u>x</u></b>"},
        {"<b><u>x<cl>y", "<b><u>x</u></b>y"},
        {"a < b", "a &lt; b"},
        {"x<b>y<img src=http://h/p", "x<b>y&lt;img src=http://h/p</b>"},
        {"a &amp; b &lt;c&gt; d>e", "a &amp; b &lt;c&gt; d>e"},
        {"a < b <img src=x>!", "a !"},  // the "<" runs to the first ">"
        {"<img src=x> <ellipsis>c</ellipsis> <p>d</p><img/>", " c d"},
        {"x</b></font></a>", "x"},
        {"<x v=\"q\\\"q\">", ""},
        {"<br/><cl/>", "<br/>"},
        {"Grüße <b>€</b>", "Grüße <b>€</b>"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, vorqhtml_2_html(c.first)) << c.first;
    // Malformed UTF-8 is cleaned by the lenient conversion, never fatal.
    const std::string bad = std::string("a\xff\xc3<b>x");
    EXPECT_NO_THROW(vorqhtml_2_html(bad));
}

// Start tags as python's own HTML parser sees them: "tag name=value ..."
// per line, names lower-cased, values decoded.
std::string python_start_tags(const std::string& html) {
    const std::string cmd =
        "python3 -c '\n"
        "import sys, html.parser\n"
        "class P(html.parser.HTMLParser):\n"
        "    def handle_starttag(self, tag, attrs):\n"
        "        print(tag, *[k + \"=\" + (v or \"\") for k, v in attrs])\n"
        "p = P(); p.feed(bytes.fromhex(sys.argv[1]).decode()); p.close()\n"
        "' " + velmora_test::hex(html);
    int status = -1;
    const std::string out = velmora_test::run(cmd, &status);
    if (status != 0)
        return "python failed: " + out;
    return out;
}

TEST(Vorqhtml, AttributeValuesCannotLeaveTheirAttribute) {
    struct hostile {
        const char* markup;
        const char* html;
        const char* tags;  // as python's parser reads them
    };
    const hostile cases[] = {
        {"<font color='ff0000\" onclick=\"alert(1)'>r</font>",
         "<font color=\"#ff0000&quot; onclick=&quot;alert(1)\">r</font>",
         "font color=#ff0000\" onclick=\"alert(1)\n"},
        {"<font color=\"1\\\"><script>x\">r", "<font color=\"#1&quot;\">x\">r</font>",
         "font color=#1\"\n"},
        {"<font color=a'b>r", "<font color=\"#a&#39;b\">r</font>", "font color=#a'b\n"},
        {"<a href='x\" onmouseover=\"y'>l</a>",
         "<a _TC=\"href_0\" href=\"x&quot; onmouseover=&quot;y\">l</a>",
         "a _tc=href_0 href=x\" onmouseover=\"y\n"},
        {"<b>x<img src=http://h/p.png", "<b>x&lt;img src=http://h/p.png</b>", "b\n"},
        {"<a href=\"&amp;<>\">l</a>", "<a _TC=\"href_0\" href=\"&amp;amp;&lt;\">\">l</a>",
         "a _tc=href_0 href=&amp;<\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markup);
        const std::string html = vorqhtml_2_html(c.markup);
        EXPECT_EQ(c.html, html);
        EXPECT_EQ(c.tags, python_start_tags(html));
    }
}

TEST(Vorqhtml, RandomMarkupNeverBreaks) {
    const std::string alphabet = "<>/ =\"'\\abfontcolrhe1\xc3\xa9";
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const size_t len = rng() % 40;
        for (size_t i = 0; i < len; ++i)
            text.push_back(alphabet[rng() % alphabet.size()]);
        const std::string html = vorqhtml_2_html(text);
        // Every opened tag is closed. Text pieces hold no "<" or no ">", and
        // the alphabet has no "#" or "_", so these never count text.
        const std::pair<const char*, const char*> pairs[] = {
            {"<b>", "</b>"}, {"<i>", "</i>"}, {"<u>", "</u>"},
            {"<a _TC=", "</a>"}, {"<font>", nullptr}, {"<font color=\"#", nullptr}};
        auto count = [&html](const std::string& what) {
            size_t n = 0;
            for (size_t p = html.find(what); p != std::string::npos; p = html.find(what, p + 1))
                ++n;
            return n;
        };
        for (const auto& p : pairs) {
            if (p.second) {
                EXPECT_EQ(count(p.first), count(p.second)) << text << " -> " << html;
            }
        }
        EXPECT_EQ(count("<font>") + count("<font color=\"#"), count("</font>"))
            << text << " -> " << html;
        tovu::vorqhtml_as_guitext(w(text));
    }
}

TEST(StripTagsHelper, CollectsCharacterData) {
    strip_tags_helper helper;
    EXPECT_TRUE(tovu::xml_sax_parser::parse_memory(&helper, "<p>b<i>c</i>d</p>"));
    EXPECT_EQ("bcd", helper.text());

    strip_tags_helper entities;
    EXPECT_TRUE(tovu::xml_sax_parser::parse_memory(&entities, "a &amp; <!-- no --><br/>b"));
    EXPECT_EQ("a & b", entities.text());

    // The parser refuses an over-long entity name; the caller keeps its text.
    std::string input = "x &" + std::string(31, 'e') + ";";
    strip_tags_helper refused;
    EXPECT_FALSE(tovu::xml_sax_parser::parse_memory(&refused, input));
}

}  // namespace
