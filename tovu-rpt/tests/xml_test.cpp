/*
 * Tests the XML escaping functions, the two event writers, the push parser and xml_normalize.
 * Parser events are recorded either as readable lines by event_log or as a nested element by
 * peer_form, which mirrors the form used by the python peer. Tables of cases pin down exact events
 * and size limits. Random documents and event streams are then checked against xmllint and
 * python's xml.sax, and the parser's events for whole input are compared with those for the same
 * input cut into small pieces.
 */
#include "tovu-rpt/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tovu-rpt/tests/jx_support.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/vorqjson.h"

using tovu::xml_sax_parser;

namespace {

// Namespace-scope objects in one source file are constructed in the order they are defined, so
// g_start is in place before g_init_entities calls init_xml_sax, and both normally precede the
// tests.
const velmora_test::netbuf_start g_start;

struct init_entities {
    init_entities() { tovu::init_xml_sax(); }
} g_init_entities;

// Every event as one readable line.
class event_log : public tovu::xml_sax_events {
public:
    // The event word and one space precede the payload. Tests that measure or join text rely on
    // "text " being 5 characters long.
    std::vector<std::string> events;

    void xml_sax_element_begin(const std::string& name) override { events.push_back("begin " + name); }
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override {
        events.push_back("attr " + name + "=" + value);
    }
    void xml_sax_element_children() override { events.push_back("children"); }
    void xml_sax_element_end(const std::string& name) override { events.push_back("end " + name); }
    void xml_sax_element_end_empty() override { events.push_back("end_empty"); }
    void xml_sax_text(const std::string& text) override { events.push_back("text " + text); }
    void xml_sax_comment(const std::string& text) override { events.push_back("comment " + text); }
};

typedef std::vector<std::string> events_t;

// Events seen before a failure are returned as well, so a caller interested in the verdict has to
// pass ok.
events_t parse(const std::string& xml, bool* ok = nullptr) {
    event_log log;
    bool result = xml_sax_parser::parse_memory(&log, xml);
    if (ok)
        *ok = result;
    return log.events;
}

// Events as the python peer writes them: start with its attributes, end
// (also for empty elements), merged text, comments; as an element.
class peer_form : public tovu::xml_sax_events {
public:
    // An array with one array per event: ["start", name, [[attribute, value], ...]], ["end",
    // name], ["text", text] or ["comment", text]. The children event has no counterpart in this
    // form and is left to the base class.
    vorqjson::element events;
    // Names of the elements still open, innermost last. The event for an empty element carries no
    // name, so its end entry takes the name from here.
    std::vector<std::string> open;

    // Made an array at once, so a document without events compares as an empty list and not as an
    // unset element.
    peer_form() { events.make_array(); }

    vorqjson::array_type& list() { return *events.make_array(); }
    static vorqjson::element text_of(const std::string& s) {
        vorqjson::element e;
        *e.make_string() = s;
        return e;
    }
    void add(std::initializer_list<std::string> parts) {
        vorqjson::element e;
        for (const std::string& p : parts)
            e.make_array()->push_back(text_of(p));
        list().push_back(e);
    }

    void xml_sax_element_begin(const std::string& name) override {
        add({"start", name});
        // The attribute list is added even if no attribute follows, giving start entries three
        // members in every case.
        list().back().make_array()->emplace_back().make_array();
        open.push_back(name);
    }
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override {
        vorqjson::element pair;
        pair.make_array()->push_back(text_of(name));
        pair.make_array()->push_back(text_of(value));
        // The pair goes into the last member of the last event, which is the attribute list only
        // as long as attributes arrive directly after their start event.
        list().back().make_array()->back().make_array()->push_back(pair);
    }
    void xml_sax_element_end(const std::string& name) override {
        add({"end", name});
        // The parser does not match end tags to start tags, so an end may arrive with nothing
        // open; pop_back on an empty vector would be undefined behaviour.
        if (!open.empty())
            open.pop_back();
    }
    void xml_sax_element_end_empty() override {
        add({"end", open.empty() ? std::string() : open.back()});
        if (!open.empty())
            open.pop_back();
    }
    void xml_sax_text(const std::string& text) override {
        // The parser may deliver one run of text in several pieces, so text following text is
        // appended to the last entry. The emptiness test has to come first because back() needs an
        // element.
        if (!list().empty() && *list().back().c_get("[0]")->c_string() == "text")
            list().back().get("[1]").make_string()->append(text);
        else
            add({"text", text});
    }
    void xml_sax_comment(const std::string& text) override { add({"comment", text}); }
};

// The escaper appends to its output and takes an explicit length, so input with embedded NUL bytes
// is passed on in full.
std::string escaped_text(const std::string& s) {
    std::string out;
    tovu::escape_xml_text(out, s.data(), s.size());
    return out;
}

std::string escaped_attribute(const std::string& s) {
    std::string out;
    tovu::escape_xml_attribute(out, s.data(), s.size());
    return out;
}

std::string utf8(uint32_t cp) {
    std::string s;
    xstd::put_utf8(s, cp);
    return s;
}

}  // namespace

TEST(XmlEscape, Modes) {
    // The double quote is the one character the two modes treat differently: it stays as it is in
    // text and becomes &quot; in attributes. The apostrophe is left alone in both.
    EXPECT_EQ(escaped_text("a<b>&\"c'"), "a&lt;b&gt;&amp;\"c'");
    EXPECT_EQ(escaped_attribute("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
    // Line ends and tabs pass through unchanged, since escaping does not normalise white space.
    EXPECT_EQ(escaped_attribute("\t\n\r "), "\t\n\r ");
    // The opening bracket shows that the buffer variants append too. The length 4 below counts
    // bytes: the two angle brackets plus the two bytes of é.
    netbuf b = netbuf::from_string("[");
    tovu::escape_xml_attribute(b, "x\"y", 3);
    tovu::escape_xml_text(b, "<\xc3\xa9>", 4);
    EXPECT_EQ(b.to_string(), "[x&quot;y&lt;\xc3\xa9&gt;");
}

TEST(XmlEscape, DropsWhatXmlDoesNotAllow) {
    // The code points sit on both sides of each boundary: the control characters with tab and 0x85
    // as exceptions, the range 0xfdd0 to 0xfddf, and the last two code points of a plane, such as
    // 0x1fffe and 0x1ffff.
    struct {
        uint32_t cp;
        bool kept;
    } cases[] = {
        {0x00, false},    {0x01, false},    {0x08, false},    {0x09, true},     {0x0b, false},
        {0x0c, false},    {0x1f, false},    {0x20, true},     {0x7e, true},     {0x7f, false},
        {0x84, false},    {0x85, true},     {0x86, false},    {0x9f, false},    {0xa0, true},
        {0xd7ff, true},   {0xe000, true},   {0xfdcf, true},   {0xfdd0, false},  {0xfdd5, false},
        {0xfddf, false},  {0xfde0, true},   {0xfde5, true},   {0xfffd, true},   {0xfffe, false},
        {0xffff, false},  {0x10000, true},  {0x1fffe, false}, {0x1ffff, false}, {0x1f600, true},
        {0x10fffd, true}, {0x10fffe, false},
    };
    for (const auto& c : cases) {
        // The neighbours show that only the character itself is dropped and that the bytes around
        // it survive.
        std::string in = "a" + utf8(c.cp) + "b";
        std::string expected = c.kept ? in : std::string("ab");
        EXPECT_EQ(escaped_text(in), expected) << std::hex << c.cp;
        EXPECT_EQ(escaped_attribute(in), expected) << std::hex << c.cp;
    }
    // Encoded surrogates and other malformed UTF-8 are dropped as the
    // decoder drops them.
    EXPECT_EQ(escaped_text("a\xed\xa0\x80" "b\x80" "c"), "abc");
}

TEST(XmlEscape, AsciiAndDecodedPathsAgree) {
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        for (size_t n = rng() % 30; n > 0; --n)
            s.push_back(char(rng() % 0x80));
        for (bool attribute : {false, true}) {
            std::string plain = attribute ? escaped_attribute(s) : escaped_text(s);
            // Appending é makes the input non-ASCII while the rest stays the same. The result must
            // be the plain one plus é, so a difference in handling any ASCII byte, controls
            // included, would show.
            std::string mixed = attribute ? escaped_attribute(s + "\xc3\xa9") : escaped_text(s + "\xc3\xa9");
            EXPECT_EQ(mixed, plain + "\xc3\xa9");
        }
    }
}

TEST(XmlWriters, WriteEvents) {
    std::string s;
    netbuf b;
    tovu::xml_write_string ws(&s);
    tovu::xml_write_buffer wb(&b);
    // Both writers get the same calls in the same order. The start tag stays open after begin so
    // that attributes can be added; children closes it with > and end_empty with />.
    for (tovu::xml_sax_events* w : std::initializer_list<tovu::xml_sax_events*>{&ws, &wb}) {
        w->xml_sax_element_begin("r");
        w->xml_sax_element_attribute("k", "a\"<&'\t");
        w->xml_sax_element_attribute("e", "");
        w->xml_sax_element_children();
        w->xml_sax_text("x<y & z>\"'");
        w->xml_sax_comment(" c ");
        w->xml_sax_element_begin("n");
        w->xml_sax_element_end_empty();
        w->xml_sax_element_end("r");
    }
    const char* expected = "<r k=\"a&quot;&lt;&amp;'\t\" e=\"\">x&lt;y &amp; z&gt;\"'<!-- c --><n/></r>";
    EXPECT_EQ(s, expected);
    EXPECT_EQ(b.to_string(), expected);
    // The default prepare hook applies prepare_attribute.
    std::string v = "a\r\nb\rc\nd\te";
    // CR LF counts as one line end and becomes a single space, while a lone CR, a lone LF and a
    // tab become one space each.
    ws.xml_sax_prepare(v);
    EXPECT_EQ(v, "a b c d e");
}

TEST(XmlParser, Events) {
    // The parser accepts a good deal of malformed input, and these cases fix what it reports for
    // it. An end tag is reported with the name it carries, an unknown entity vanishes, and a
    // numeric reference without digits decodes to NUL, hence the explicit length 7: five bytes of
    // prefix and two NULs. A comment ends at the first "--", and the byte after it is swallowed.
    struct {
        std::string xml;
        events_t events;
    } cases[] = {
        {"<a></a>", {"begin a", "end_empty"}},
        {"<a x=\"1\" y = \"2\">t</a>", {"begin a", "attr x=1", "attr y=2", "children", "text t", "end a"}},
        {"<a v=\"1\r\n2\t3\n4\r5\"/>", {"begin a", "attr v=1 2 3 4 5", "end_empty"}},
        {"<a>l1\r\nl2\rl3</a>", {"begin a", "children", "text l1\nl2\nl3", "end a"}},
        {"<a>&#65;&#x41;&amp;&lt;&gt;&quot;&apos;&unknown;&;</a>", {"begin a", "children", "text AA&<>\"'", "end a"}},
        {"<a>&#;&#x;</a>", {"begin a", "children", std::string("text \0\0", 7), "end a"}},
        {"<a>&#x20AC;&#8364;&#x1F600;</a>", {"begin a", "children", "text \xe2\x82\xac\xe2\x82\xac\xf0\x9f\x98\x80", "end a"}},
        {"<a v=\"&lt;&#x41;&quot;\"/>", {"begin a", "attr v=<A\"", "end_empty"}},
        {"<?xml version=\"1.0\"?>\n<r/>", {"begin r", "end_empty"}},
        {"<!DOCTYPE r>\r\n<?pi x?>  <r/>", {"begin r", "end_empty"}},
        {"<a>x</b>", {"begin a", "children", "text x", "end b"}},
        {"<a></b>", {"begin a", "end_empty"}},  // an end tag right after the start tag is skipped
        {"<a/>x\r\ny", {"begin a", "end_empty", "text x\r\ny"}},  // trailing text: not normalised
        {"<a><!-- hi --></a>", {"begin a", "children", "comment  hi ", "end a"}},
        {"<a><!--a-b\r\n--></a>", {"begin a", "children", "comment a-b\n", "end a"}},
        {"<a><!--x--y-->z</a>", {"begin a", "children", "comment x", "text -->z", "end a"}},
        {"<a x y=\"1\">", {"begin a", "attr x=1"}},      // absorbed up to "="
        {"<a x='1' y=\"2\"/>", {"begin a", "attr x=2", "end_empty"}},  // single quotes skipped
        {"<a\n\tb=\"1\"\n/>", {"begin a", "attr b=1", "end_empty"}},
        {"<a>t</a >", {"begin a", "children", "text t", "end a"}},
        {"< a/>", {"begin  a", "end_empty"}},  // the first byte of a name is taken as it is
        {"<é x=\"ü\">ß</é>", {"begin é", "attr x=ü", "children", "text ß", "end é"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // Starts as false, so the check below passes only if parse stored the parser's verdict,
        // which is true even for the malformed inputs.
        bool ok = false;
        EXPECT_EQ(parse(c.xml, &ok), c.events) << c.xml;
        EXPECT_TRUE(ok);
    }
}

TEST(XmlParser, LongTextArrivesInPieces) {
    // Text outside an element is reported as well, and 3000 bytes arrive as 1024 + 1024 + 952.
    events_t e = parse(std::string(3000, 'x'));
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].size() - 5, 1024u);
    EXPECT_EQ(e[1].size() - 5, 1024u);
    EXPECT_EQ(e[2].size() - 5, 952u);

    // A CR at a piece boundary stays with the next piece, so CR LF is one LF.
    e = parse("<a>" + std::string(1023, 'x') + "\r\ny</a>");
    // The five events are begin, children, two pieces of text and end. The CR would have been byte
    // 1024 of the first piece; it is held back until the LF is seen, so the pair becomes a single
    // "\n".
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[2], "text " + std::string(1023, 'x'));
    EXPECT_EQ(e[3], "text \ny");

    // Character data has no limit.
    std::string big = "<a>" + std::string(2 << 20, 'z') + "</a>";
    bool ok = false;
    e = parse(big, &ok);
    EXPECT_TRUE(ok);
    size_t total = 0;
    for (const std::string& ev : e)
        if (ev.rfind("text ", 0) == 0)
            total += ev.size() - 5;
    EXPECT_EQ(total, size_t(2 << 20));
}

TEST(XmlParser, SizeLimits) {
    // Each pair sits on a limit and one byte beyond it: 8192 for element and attribute names,
    // 0x80000 for attribute values and comments, 30 for an entity name. Values are counted after
    // decoding: 0x7ffff bytes plus &lt; make exactly 0x80000. A dash inside a comment counts too,
    // so 0x7fffe bytes plus "-x" just fit.
    struct {
        std::string ok;
        std::string too_long;
    } cases[] = {
        {"<" + std::string(8192, 'n') + "/>", "<" + std::string(8193, 'n') + "/>"},
        {"<a>x</" + std::string(8192, 'n') + ">", "<a>x</" + std::string(8193, 'n') + ">"},
        {"<a " + std::string(8192, 'k') + "=\"1\"/>", "<a " + std::string(8193, 'k') + "=\"1\"/>"},
        {"<a k=\"" + std::string(0x80000, 'v') + "\"/>", "<a k=\"" + std::string(0x80001, 'v') + "\"/>"},
        {"<a k=\"" + std::string(0x7ffff, 'v') + "&lt;\"/>", "<a k=\"" + std::string(0x80000, 'v') + "&lt;\"/>"},
        {"<!--" + std::string(0x80000, 'c') + "-->", "<!--" + std::string(0x80001, 'c') + "-->"},
        {"<!--" + std::string(0x7fffe, 'c') + "-x-->", "<!--" + std::string(0x7ffff, 'c') + "-x-->"},
        {"<a>&" + std::string(30, 'e') + ";</a>", "<a>&" + std::string(31, 'e') + ";</a>"},
        {"<a v=\"&" + std::string(30, 'e') + ";\"/>", "<a v=\"&" + std::string(31, 'e') + ";\"/>"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        parse(c.ok, &ok);
        EXPECT_TRUE(ok) << c.ok.substr(0, 20);
        parse(c.too_long, &ok);
        EXPECT_FALSE(ok) << c.too_long.substr(0, 20);
        // A failed normalisation must leave the string as it was, with no partial output in it.
        std::string normalized = c.too_long;
        EXPECT_FALSE(tovu::xml_normalize(normalized));
        // Comparing inside EXPECT_TRUE keeps strings of half a megabyte out of the failure
        // message.
        EXPECT_TRUE(normalized == c.too_long);
    }

    // The byte that hit the limit is not consumed and the state is kept.
    xml_sax_parser p;
    // After 30 letters another e is refused, and refused again on the next push. The semicolon
    // still ends the 30-letter name, which is unknown and yields nothing, so parsing carries on
    // with the text t.
    event_log log;
    std::string entity = "<a>&" + std::string(30, 'e');
    EXPECT_TRUE(p.push(&log, entity.data(), entity.size()));
    EXPECT_FALSE(p.push(&log, "e;", 2));
    EXPECT_FALSE(p.push(&log, "e", 1));
    EXPECT_TRUE(p.push(&log, ";", 1));
    EXPECT_TRUE(p.push(&log, "t</a>", 5));
    EXPECT_TRUE(p.finish(&log));
    EXPECT_EQ(log.events, (events_t{"begin a", "children", "text t", "end a"}));
}

TEST(XmlParser, Normalize) {
    // Normalising means parsing and writing again. The declaration, the doctype and extra white
    // space in tags disappear, CR LF becomes LF, and references return in the writer's own
    // spelling: &#x3c; as &lt;, and &quot; in text as a plain quote.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<a></a>", "<a/>"},
        {"<?xml version=\"1.0\"?>\r\n<!DOCTYPE a><a  x = \"1\"\ty=\"a&amp;b\">t&#x3c;\r\n<b /><!--c--></a>",
         "<a x=\"1\" y=\"a&amp;b\">t&lt;\n<b/><!--c--></a>"},
        {"<a v=\"&quot;'\">'&quot;</a>", "<a v=\"&quot;'\">'\"</a>"},
        {"<a>&#1;x</a>", "<a>x</a>"},  // decoded, then dropped by the escaper
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        EXPECT_TRUE(tovu::xml_normalize(s));
        EXPECT_EQ(s, c.out);
    }
}

namespace {

// A random well-formed document in the parser's subset (double-quoted
// attributes, no CDATA, no processing instructions inside the root), with
// the line ends, entities and references XML parsers agree on.
class doc_writer {
public:
    // The generator is held by reference, so it must outlive the writer, and each document
    // advances the caller's sequence.
    explicit doc_writer(std::mt19937& rng) : m_rng(rng) {}

    std::string document() {
        std::string d;
        if (pick(2))
            d += pick(2) ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" : "<?xml version=\"1.0\"?>";
        // A line end is put before the doctype only when a declaration precedes it.
        if (pick(3) == 0)
            d += (d.empty() ? "" : pick(2) ? "\r\n" : "\n") + std::string("<!DOCTYPE root>");
        if (!d.empty())
            d += pick(2) ? "\n" : "\r\n";
        element(d, 0);
        return d;
    }

private:
    // Yields 0 to n - 1, so n must not be 0.
    unsigned pick(unsigned n) { return unsigned(m_rng() % n); }

    std::string name() {
        static const char first[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
        static const char rest[] = "abcdefghijklmnopqrstuvwxyz0123456789_.-";
        // An XML name may not start with a digit, a dot or a dash, hence the separate table for
        // the first character. The subtraction leaves out the literal's terminating NUL.
        std::string n(1, first[pick(sizeof first - 1)]);
        for (unsigned i = pick(8); i > 0; --i)
            n += rest[pick(sizeof rest - 1)];
        if (pick(8) == 0)
            n += pick(2) ? "\xc3\xa9" : "\xe4\xb8\xad";
        return n;
    }

    // One character of content: plain text, line ends, markup characters as
    // entities or references, and characters beyond ASCII.
    void character(std::string& out, bool attribute) {
        // Twelve of the sixteen outcomes produce something special and the remaining four a plain
        // letter.
        switch (pick(16)) {
        case 0: out += "&amp;"; break;
        case 1: out += "&lt;"; break;
        // A bare > is written only if the previous byte is not ], because XML forbids the sequence
        // ]]> in character data.
        case 2: out += pick(2) ? "&gt;" : (out.empty() || out.back() != ']' ? ">" : "&gt;"); break;
        // Attribute values are written in double quotes, so a bare quote would end the value early
        // and appears only in text.
        case 3: out += attribute ? "&quot;" : (pick(2) ? "\"" : "&quot;"); break;
        case 4: out += pick(2) ? "'" : "&apos;"; break;
        case 5: out += pick(2) ? "\r\n" : (pick(2) ? "\n" : "\r"); break;
        case 6: out += "\t"; break;
        case 7: out += "&#" + std::to_string(0x21 + pick(0x5e)) + ";"; break;
        case 8: {
            static const char hex[] = "0123456789abcdef";
            // The highest value is 0xa0 + 0xd6ff = 0xd79f, which stays below the surrogates
            // starting at 0xd800.
            uint32_t cp = 0xa0 + pick(0xd700);
            std::string h;
            // Digits are taken from the low end and inserted at the front: 0x20ac grows as c, ac,
            // 0ac, 20ac. The value is at least 0xa0, so the string does not stay empty.
            for (; cp; cp >>= 4)
                h.insert(h.begin(), hex[cp & 15]);
            out += "&#x" + h + ";";
            break;
        }
        case 9: xstd::put_utf8(out, 0xa0 + pick(0x700)); break;
        case 10: xstd::put_utf8(out, pick(2) ? 0x4e00 + pick(0x5000) : 0x1f300 + pick(0x300)); break;
        case 11: out += ' '; break;
        default: out += char('a' + pick(26)); break;
        }
    }

    std::string text(unsigned max, bool attribute) {
        std::string t;
        // About one run in eight has 1000 to 3499 characters, enough to cross the parser's
        // 1024-byte pieces. The others have fewer than max, possibly none.
        unsigned n = pick(8) == 0 ? 1000 + pick(2500) : pick(max);
        for (unsigned i = 0; i < n; ++i)
            character(t, attribute);
        return t;
    }

    std::string blank() {
        static const char* blanks[] = {" ", "  ", "\n", "\r\n ", "\t"};
        return blanks[pick(5)];
    }

    void element(std::string& d, int depth) {
        std::string n = name();
        d += "<" + n;
        std::vector<std::string> used;
        for (unsigned i = pick(4); i > 0; --i) {
            std::string a = name();
            // XML forbids repeating an attribute within a tag, so a name already used is skipped
            // and the element gets one attribute fewer.
            if (std::find(used.begin(), used.end(), a) != used.end())
                continue;
            used.push_back(a);
            d += blank() + a + (pick(3) ? "=" : " = ") + "\"" + text(12, true) + "\"";
        }
        if (pick(3) == 0) {
            // An empty element is spelled in one of three ways: with />, with white space before
            // it, or as a start tag directly followed by its end tag.
            d += pick(2) ? "/>" : (pick(2) ? blank() + "/>" : "></" + n + ">");
            return;
        }
        d += ">";
        for (unsigned i = pick(depth < 4 ? 6 : 2); i > 0; --i) {
            switch (pick(4)) {
            case 0:
                // Depth 4 is the deepest level created. There this case falls through and writes
                // text, so the recursion ends.
                if (depth < 4) {
                    element(d, depth + 1);
                    break;
                }
                // fall through
            case 1:
            case 2:
                d += text(20, false);
                break;
            default: {
                std::string c;
                for (unsigned k = pick(12); k > 0; --k)
                    c += pick(6) ? char('a' + pick(26)) : (pick(2) ? '-' : ' ');
                // A comment may neither end in a dash nor contain two in a row. Trailing dashes go
                // first, then the loop shortens each run: "a---b" becomes "a--b" and then "a-b".
                while (!c.empty() && c.back() == '-')
                    c.pop_back();
                for (size_t p; (p = c.find("--")) != std::string::npos;)
                    c.erase(p, 1);
                d += "<!--" + c + "-->";
                break;
            }
            }
        }
        d += "</" + n + (pick(4) ? ">" : blank() + ">");
    }

    std::mt19937& m_rng;
};

// A random event stream through a writer: any code points in text and
// attribute values (the escaper must drop what XML does not allow), valid
// names and comments.
void random_events(std::mt19937& rng, tovu::xml_sax_events& w, int depth) {
    // Length is 0 to max - 1, so max must be positive. The first four cases aim at ranges around
    // characters that XML does not allow, the fifth takes any code point, surrogates included, and
    // the last picks one of nine mostly markup characters.
    auto value = [&](unsigned max) {
        std::string v;
        for (unsigned n = rng() % max; n > 0; --n) {
            switch (rng() % 6) {
            case 0: xstd::put_utf8(v, rng() % 0x20); break;
            case 1: xstd::put_utf8(v, 0x7f + rng() % 0x30); break;
            case 2: xstd::put_utf8(v, 0xfdc0 + rng() % 0x40); break;
            case 3: xstd::put_utf8(v, 0xfff0 + rng() % 0x10); break;
            case 4: xstd::put_utf8(v, rng() % 0x110000); break;
            default: v += "<>&\"' abc"[rng() % 9]; break;
            }
        }
        return v;
    };
    std::string name = "e" + std::to_string(rng() % 100);
    w.xml_sax_element_begin(name);
    // The counter is part of the attribute name, which keeps names unique within a tag.
    for (unsigned i = rng() % 4; i > 0; --i)
        w.xml_sax_element_attribute("a" + std::to_string(i), value(10));
    if (rng() % 3 == 0) {
        w.xml_sax_element_end_empty();
        return;
    }
    // Children are announced even if the loop below then runs zero times, so a writer also has to
    // produce a start tag directly followed by its end tag.
    w.xml_sax_element_children();
    for (unsigned i = rng() % 5; i > 0; --i) {
        unsigned k = rng() % 4;
        // At depth 5 a k of 0 reaches the last branch and writes text instead of nesting further.
        if (k == 0 && depth < 5)
            random_events(rng, w, depth + 1);
        else if (k == 1)
            w.xml_sax_comment(" note " + std::to_string(rng() % 1000) + " ");
        else
            w.xml_sax_text(value(30));
    }
    w.xml_sax_element_end(name);
}

}  // namespace

// Documents that xmllint and python accept, from our writers and from the
// document generator: xmllint checks the writers' output, and our parser's
// events equal python's xml.sax events on every file.
TEST(XmlPeers, WritersPassXmllintAndParserMatchesPythonSax) {
    velmora_test::temp_dir dir;
    std::mt19937 rng(31337);
    std::vector<std::string> files;
    std::string written_list;
    for (int i = 0; i < 300; ++i) {
        std::string s;
        tovu::xml_write_string w(&s);
        // The copy is taken before rng is used, so both writers receive the same events and must
        // give identical output, while rng itself moves on to the next document.
        std::mt19937 again = rng;
        random_events(rng, w, 0);
        netbuf b;
        tovu::xml_write_buffer wb(&b);
        random_events(again, wb, 0);
        ASSERT_EQ(b.to_string(), s);
        std::string file = dir / ("w" + std::to_string(i) + ".xml");
        velmora_test::write_file(file, s);
        files.push_back(file);
        written_list += " '" + file + "'";
        // One normalisation reaches the fixed point.
        std::string n1 = s;
        ASSERT_TRUE(tovu::xml_normalize(n1));
        // The first result may differ from s, for instance when a start tag directly followed by
        // its end tag becomes an empty tag. Only the second pass has to change nothing.
        std::string n2 = n1;
        ASSERT_TRUE(tovu::xml_normalize(n2));
        ASSERT_EQ(n1, n2);
    }
    // One xmllint run checks the 300 files, and a non-zero exit status means that at least one was
    // rejected. With --noout it prints no document, only errors.
    ASSERT_EQ(velmora_test::shell(dir.path(), "xmllint --noout" + written_list), 0);

    doc_writer docs(rng);
    const char* fixed[] = {
        "<r/>",
        "<r></r>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<r a=\"1\"\n b = \"x&amp;y\"><c>t</c>\r\n<d/><!-- n --></r>",
        "<r>&#60;&#x3E;&amp;&#x1F600;\r\r\n</r>",
    };
    // The four fixed documents come first, followed by 200 generated ones.
    for (size_t i = 0; i < 200 + sizeof fixed / sizeof *fixed; ++i) {
        std::string file = dir / ("d" + std::to_string(i) + ".xml");
        velmora_test::write_file(file, i < sizeof fixed / sizeof *fixed ? fixed[i] : docs.document());
        files.push_back(file);
    }
    // The script is given the output file first and then the documents. It writes one JSON line
    // per document in argument order, and the loop below depends on that to pair line and file.
    std::string cmd = "python3 '" + velmora_test::test_file("xml_sax_peer.py") + "' '" + (dir / "events") + "'";
    for (const std::string& f : files)
        cmd += " '" + f + "'";
    ASSERT_EQ(velmora_test::shell(dir.path(), cmd), 0);
    std::string lines = velmora_test::read_file(dir / "events");
    size_t pos = 0;
    for (const std::string& f : files) {
        size_t end = lines.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        vorqjson::element theirs = jx::json(lines.substr(pos, end - pos));
        pos = end + 1;
        std::string doc = velmora_test::read_file(f);
        peer_form ours;
        ASSERT_TRUE(xml_sax_parser::parse_memory(&ours, doc));
        EXPECT_TRUE(ours.events.equal(theirs)) << f << "\n" << doc << "\nours:   " << ours.events.to_javascript()
                                               << "\npython: " << theirs.to_javascript();
    }
}

// Fed a few bytes at a time, the parser gives the events of the whole input,
// for documents and for damaged input alike; nothing crashes.
TEST(XmlParser, ChunkedAndDamagedInput) {
    std::mt19937 rng(5);
    doc_writer docs(rng);
    for (int i = 0; i < 400; ++i) {
        std::string doc = docs.document();
        // Odd rounds overwrite four random bytes with characters that matter to the parser and
        // then cut the document at a random length, possibly to nothing.
        if (i % 2) {
            for (int k = 0; k < 4; ++k)
                doc[rng() % doc.size()] = "<>&;\"=/!?-\r x"[rng() % 13];
            doc.resize(rng() % (doc.size() + 1));
        }
        // Every seventh round discards the document and uses up to 199 random bytes, which need
        // not be valid UTF-8.
        if (i % 7 == 0) {
            doc.clear();
            for (size_t n = rng() % 200; n > 0; --n)
                doc.push_back(char(rng()));
        }
        event_log whole;
        bool whole_ok = xml_sax_parser::parse_memory(&whole, doc);
        event_log pieces;
        xml_sax_parser p;
        bool ok = true;
        // Pieces are 1 to 7 bytes long, so tags, entities, line ends and multi-byte characters get
        // split. The loop stops at the first refused push, and finish is called only if none was
        // refused.
        for (size_t at = 0; at < doc.size() && ok;) {
            size_t n = std::min(doc.size() - at, size_t(1 + rng() % 7));
            ok = p.push(&pieces, doc.data() + at, n);
            at += n;
        }
        if (ok)
            p.finish(&pieces);
        EXPECT_EQ(ok, whole_ok);
        // Pieces of character data may be cut elsewhere; join text events to
        // compare.
        auto joined = [](const events_t& ev) {
            events_t out;
            for (const std::string& e : ev) {
                if (e.rfind("text ", 0) == 0 && !out.empty() && out.back().rfind("text ", 0) == 0)
                    out.back() += e.substr(5);
                else
                    out.push_back(e);
            }
            return out;
        };
        EXPECT_EQ(joined(pieces.events), joined(whole.events)) << doc;
    }
}
