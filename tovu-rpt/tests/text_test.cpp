/*
 * Pins down the exact results of the text helpers: number formatting, line and key-value parsing,
 * splitting, joining, replacing and escaping. Much of it is tables of input and expected output
 * run through one loop, so a new case is usually one more row. Where a helper fills a caller's
 * container, some tests put an entry in first to show that it appends. The escaping tests at the
 * end go further, with seeded random text read back by Python and the string-building and
 * buffer-appending forms compared with each other.
 */
#include "tovu-rpt/text.h"

#include <gtest/gtest.h>

#include <random>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tests/test_support.h"

using velmora_test::error_of;
using velmora_test::hex;
using velmora_test::read_file;
using velmora_test::run;
using velmora_test::temp_dir;
using velmora_test::write_file;

namespace {

TEST(NumberFormatting, Table) {
    // The arguments are value, base, fill character and least width. Padding goes in front of the
    // finished text, so the sign of -5 counts as one of the four characters and ends up behind the
    // zeros.
    EXPECT_EQ(tovu::fnum<int>(255, 16, '0', 4), "00ff");
    EXPECT_EQ(tovu::fnum<int>(-5, 10, '0', 4), "00-5");
    EXPECT_EQ(tovu::fnum<int>(7, 2, '0', 0), "7");
    EXPECT_EQ(tovu::fnum<int>(8, 8, ' ', 0), "10");
    // Outside base ten a negative value shows its two's complement bits: -1 as 32 one-bits is
    // 37777777777 in octal, and ffffffff for itoa in base 16 below.
    EXPECT_EQ(tovu::fnum<int>(-1, 8, ' ', 0), "37777777777");
    // An unsigned char is formatted as a number, not as the character with that code.
    EXPECT_EQ(tovu::fnum<unsigned char>(10, 16, ' ', 0), "a");
    EXPECT_EQ(tovu::fnum<unsigned char>(200, 10, ' ', 5), "  200");
    EXPECT_EQ(tovu::fnum<unsigned long>(0xDEADBEEFCAFEul, 16, ' ', 0), "deadbeefcafe");
    EXPECT_EQ(tovu::fnum<unsigned int>(42, 10, 'x', 1), "42");
    // The TLS layer's error form: "-0x" and the negated code in hex.
    EXPECT_EQ("-0x" + tovu::fnum<int>(0x7780, 16), "-0x7780");
    EXPECT_EQ(tovu::itoa(-1, 16), "ffffffff");
    EXPECT_EQ(tovu::itoa(-42, 10), "-42");

    // Leading blanks are skipped and reading stops at the first non-digit. Text without a number
    // gives 0, and values outside the int range stick at its nearer end instead of wrapping.
    EXPECT_EQ(tovu::atoi(" 42abc"), 42);
    EXPECT_EQ(tovu::atoi("abc"), 0);
    EXPECT_EQ(tovu::atoi(""), 0);
    EXPECT_EQ(tovu::atoi("-17"), -17);
    EXPECT_EQ(tovu::atoi("99999999999"), 2147483647);
    EXPECT_EQ(tovu::atoi("-99999999999"), -2147483647 - 1);

    // The highest byte comes first: 0xC0, 0xA8, 0x00, 0x01 read as 192, 168, 0, 1.
    EXPECT_EQ(tovu::addr_as_string(0xC0A80001u), "192.168.0.1");
    EXPECT_EQ(tovu::addr_as_string(0xFFFFFFFFu), "255.255.255.255");
}

TEST(NumberFormatting, NiceUnits) {
    struct row {
        uint64_t value;
        bool rate;
        const char* text;
    };
    // The one decimal is cut off, not rounded: 1535 / 1024 is 1.499 and prints as 1.4. TB is the
    // largest unit, so the biggest 64-bit value stays there as 16777215.9 instead of rounding up
    // to 16777216.0.
    const row rows[] = {
        {1536, false, "1.5 KB"},         {1535, false, "1.4 KB"},
        {1023, false, "1023.0 B"},       {0, false, "0.0 B"},
        {1048576, false, "1.0 MB"},      {10240, true, "10.0 KB/s"},
        {1024, true, "1.0 KB/s"},        {2048ull << 40, false, "2048.0 TB"},
        {~0ull, false, "16777215.9 TB"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tovu::nice_bytes(r.value, r.rate), r.text) << r.value;
    // The last argument is the step between prefixes, so 2500 is divided by 1000 once and the
    // prefix K goes in front of the given unit.
    EXPECT_EQ(tovu::nice_unit(2500, "m", 1000), "2.5 Km");
}

TEST(MiniChar, MovesToTheHeapOnlyPastItsInlineSize) {
    mini_char<4> m;
    for (char c : std::string("abcd"))
        m.append(c);
    EXPECT_FALSE(m.on_heap());
    EXPECT_EQ(m.str(), "abcd");
    // The fifth character exceeds the four inline places. The text read back below must hold both
    // the characters moved to the heap and those appended there.
    m.append('e');
    EXPECT_TRUE(m.on_heap());
    m.append('f');
    EXPECT_EQ(std::string(m), "abcdef");
    // Clearing also goes back to inline storage, and the object must accept new characters
    // afterwards.
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(m.on_heap());
    m.append('z');
    EXPECT_EQ(m.str(), "z");
}

TEST(Lines, FindEolAndGetLines) {
    const std::string t = "ab\r\ncd\ref\n";
    auto pos = t.begin();
    // The call returns the end of the line's text and moves pos to the start of the next line.
    // Here the text ends at index 2 and the next line starts at 4.
    auto eol = find_eol(pos, t.end());
    EXPECT_EQ(eol - t.begin(), 2);
    EXPECT_EQ(pos - t.begin(), 4);  // past CR and LF
    eol = find_eol(pos, t.end());
    EXPECT_EQ(eol - t.begin(), 6);
    EXPECT_EQ(pos - t.begin(), 7);  // past a lone CR
    find_eol(pos, t.end());
    EXPECT_TRUE(pos == t.end());
    // Without a line end, both the result and the moved position are the end of the text.
    auto none = std::string("xyz");
    auto p2 = none.begin();
    EXPECT_TRUE(find_eol(p2, none.end()) == none.end());
    EXPECT_TRUE(p2 == none.end());

    struct row {
        std::string text;
        std::vector<std::string> lines;
    };
    const std::string bom(g_tovu_bom_utf8, g_tovu_bom_utf8_sizeof);
    // A line end closes a line and does not open another, so "d\n" adds no empty last line while
    // "\n" alone is one empty line. A text that is empty, or holds just the mark, has no lines.
    const row rows[] = {
        {"a\r\nb\rc\n\nd\n", {"a", "b", "c", "", "d"}},
        {bom + "x", {"x"}},
        {"", {}},
        {bom, {}},
        {"\n", {""}},
        {"last", {"last"}},
        {"x" + bom, {"x" + bom}},  // only a leading mark is skipped
    };
    for (const auto& r : rows) {
        // The entry put in beforehand must survive, because get_lines appends to the vector.
        std::vector<std::string> lines = {"kept"};
        get_lines(r.text, lines);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), r.lines.begin(), r.lines.end());
        EXPECT_EQ(lines, expected) << hex(r.text);
    }
}

TEST(Lines, Trim) {
    // Space, tab, CR and LF are trimmed at both ends. Vertical tab, form feed and the two UTF-8
    // bytes of a no-break space stay.
    const std::pair<std::string, std::string> rows[] = {
        {"\t a b \r\n", "a b"}, {"   ", ""}, {"", ""}, {"x", "x"}, {"\va\f", "\va\f"},
        {"\xc2\xa0x", "\xc2\xa0x"},
    };
    for (const auto& r : rows) {
        std::string s = r.first;
        trim(s);
        EXPECT_EQ(s, r.second);
    }
}

TEST(KeyValue, ParseMap) {
    kv_map m;
    // Empty lines are skipped, blanks around key and value go, and the first "=" divides the line,
    // so x gets "1=2".
    parse_map(m, " k = v \n\nx=1=2\r\n");
    EXPECT_EQ(m, (kv_map{{"k", "v"}, {"x", "1=2"}}));

    kv_map n;
    // The explicit length carries the zero byte into the string. Parsing stops at that byte, so z
    // does not reach the map.
    parse_map(n, std::string("k=v\n\0z=9\n", 10));
    EXPECT_EQ(n, (kv_map{{"k", "v"}}));

    kv_map e;
    parse_map(e, "");
    EXPECT_TRUE(e.empty());

    kv_map later;
    // A repeated key keeps its last value.
    parse_map(later, "a=1\na=2\n");
    EXPECT_EQ(later["a"], "2");

    // A line needs an "=" with a non-blank key before it. Two spaces count as a bad line, although
    // a wholly empty line is accepted. The throw ends the parse, so after=2 is not stored.
    for (const char* bad : {"novalue\n", "=x\n", "  \n", " = x\n"}) {
        kv_map partial;
        EXPECT_EQ(error_of([&] { parse_map(partial, std::string("ok=1\n") + bad + "after=2\n"); }),
                  ":Error in 'parse_map_line'")
            << bad;
        EXPECT_EQ(partial, (kv_map{{"ok", "1"}})) << "entries before the failure stay";
    }
}

TEST(KeyValue, ParseMapLineWithGivenPosition) {
    kv_map m;
    // The given index says which "=" divides the line: index 3 is the second one, which leaves
    // "a=b" as the key.
    parse_map_line(m, "a=b=c", 3);
    EXPECT_EQ(m["a=b"], "c");
    // An empty line neither throws nor adds an entry.
    parse_map_line(m, "");
    EXPECT_EQ(m.size(), 1u);
}

TEST(KeyValue, SectionsAndSectionedMaps) {
    // Lines ahead of the first header belong to the section named "". A header may have blanks
    // before it and text after it, which is dropped, and a second [s] continues the first.
    const std::vector<std::string> lines = {"a=1", "[s]", "b = 2", "junk", "  [t] x", "c=3",
                                            "[s]", "d=4", "[empty]", "nothing here"};
    section_lines sections;
    parse_sections(sections, lines);
    EXPECT_EQ(sections[""], (std::vector<std::string>{"a=1"}));
    EXPECT_EQ(sections["s"], (std::vector<std::string>{"b = 2", "junk", "d=4"}));
    EXPECT_EQ(sections["t"], (std::vector<std::string>{"c=3"}));

    kv_sections sectioned;
    // Unlike parse_map, this one passes over lines without "=", such as "junk". A section left
    // without pairs, here "empty", gets no entry. A blank key before "=" still throws, as the next
    // check shows.
    EXPECT_TRUE(parse_map_2(sectioned, lines));
    EXPECT_EQ(sectioned, (kv_sections{{"", {{"a", "1"}}},
                                      {"s", {{"b", "2"}, {"d", "4"}}},
                                      {"t", {{"c", "3"}}}}));
    kv_sections bad;
    EXPECT_EQ(error_of([&] { parse_map_2(bad, {"[x]", " =1"}); }), ":Error in 'parse_map_line'");

    // A header needs "]"; "[" alone is an ordinary line.
    section_lines open;
    parse_sections(open, {"[nope", "x=1"});
    EXPECT_EQ(open[""], (std::vector<std::string>{"[nope", "x=1"}));
}

TEST(KeyValue, JoinMapRoundTrip) {
    const kv_map m = {{"b", "2"}, {"a", "1"}, {"c", ""}};
    // The output follows the map's key order, not the order of insertion, and an empty value still
    // gets its "=", so it survives the way back.
    EXPECT_EQ(join_map(m), "a=1\nb=2\nc=\n");
    kv_map back;
    parse_map(back, join_map(m));
    EXPECT_EQ(back, m);
    EXPECT_EQ(join_map({}), "");
}

TEST(Splitting, Strtok) {
    std::string t = "  ab cd";
    // The token is cut off the front of the caller's string together with the separators around
    // it, so t is left as "cd". A string of nothing but separators holds no token and throws.
    EXPECT_EQ(strtok(t, " "), "ab");
    EXPECT_EQ(t, "cd");
    std::string u = "ab";
    EXPECT_EQ(strtok(u, " "), "ab");
    EXPECT_EQ(u, "");
    std::string v = "   ";
    EXPECT_EQ(error_of([&] { strtok(v, " "); }), ":Error in 'strtok'");
    std::string w = "--a--b";
    EXPECT_EQ(strtok(w, "--"), "a");
    EXPECT_EQ(w, "b");
}

TEST(Splitting, Table) {
    using V = std::vector<std::string>;
    // Just the first separator divides the text. An empty separator is found at position 0, which
    // gives an empty first part.
    EXPECT_EQ(split_string("a:b:c", ":"), (V{"a", "b:c"}));
    EXPECT_EQ(split_string("abc", ":"), (V{"abc"}));
    EXPECT_EQ(split_string("abc", ""), (V{"", "abc"}));
    EXPECT_EQ(split_string("k=", "="), (V{"k", ""}));

    struct row {
        std::string text, seps;
        V tokenized, tokens;
    };
    // Each character of seps separates by itself. tokenize keeps empty pieces, so n separators
    // give n + 1 pieces: "a,,b," has three and yields four. get_tokens drops the empty ones and
    // yields two.
    const row rows[] = {
        {"a,,b,", ",", {"a", "", "b", ""}, {"a", "b"}},
        {"a b;c", " ;", {"a", "b", "c"}, {"a", "b", "c"}},
        {"", ",", {""}, {}},
        {",,", ",", {"", "", ""}, {}},
        {"a,b", "", {"a,b"}, {"a,b"}},
        {"", "", {""}, {}},
        {";a ", " ;", {"", "a", ""}, {"a"}},
    };
    for (const auto& r : rows) {
        V t, g;
        tokenize(t, r.text, r.seps);
        get_tokens(g, r.text, r.seps);
        EXPECT_EQ(t, r.tokenized) << "[" << r.text << "] by [" << r.seps << "]";
        EXPECT_EQ(g, r.tokens) << "[" << r.text << "] by [" << r.seps << "]";
        // A one-character separator can also go through the char overloads, which must agree with
        // the string forms.
        if (r.seps.size() == 1) {
            V tc, gc{"pre"};
            tokenize(tc, r.text, r.seps[0]);
            get_tokens(gc, r.text, r.seps[0]);
            EXPECT_EQ(tc, r.tokenized);
            V expect{"pre"};
            expect.insert(expect.end(), r.tokens.begin(), r.tokens.end());
            EXPECT_EQ(gc, expect) << "appends";
        }
    }
}

TEST(Joining, Table) {
    const std::vector<std::string> abc = {"a", "b", "c"};
    // The numbers are the first index and the count. A count running past the end is cut to what
    // is there, a start at or past the end gives an empty text, and no count means the rest.
    EXPECT_EQ(join_ntokens("-", abc, 1, 5), "b-c");
    EXPECT_EQ(join_ntokens("-", abc, 3), "");
    EXPECT_EQ(join_ntokens("-", abc, 9, 1), "");
    EXPECT_EQ(join_ntokens("-", abc, 0, 2), "a-b");
    EXPECT_EQ(join_ntokens("-", abc, 1, 0), "");
    EXPECT_EQ(join_ntokens("-", abc, 1), "b-c");
    EXPECT_EQ(join_tokens(", ", abc), "a, b, c");
    EXPECT_EQ(join_tokens(",", {}), "");
}

TEST(Replacing, Table) {
    struct row {
        std::string text, from, to, result;
        bool replaced;
    };
    // The search goes on behind the inserted text, so replacing "a" by "aa" ends, with six letters
    // from three. For the same reason "///" becomes "//": the new slash is not paired with the one
    // left over. An empty search text changes nothing and returns false.
    const row rows[] = {
        {"aaa", "a", "aa", "aaaaaa", true},
        {"abc", "x", "y", "abc", false},
        {"///", "//", "/", "//", true},
        {"a.b.c", ".", "", "abc", true},
        {"", "a", "b", "", false},
        {"abc", "", "x", "abc", false},
        {"xabcx", "abc", "-", "x-x", true},
    };
    for (const auto& r : rows) {
        std::string t = r.text;
        EXPECT_EQ(replace_all(t, r.from, r.to), r.replaced) << r.text;
        EXPECT_EQ(t, r.result) << r.text;
    }
}

TEST(Testing, PrefixesAndSuffixes) {
    EXPECT_TRUE(starts_with_ignores_case("ABCdef", "abC"));
    EXPECT_FALSE(starts_with_ignores_case("ab", "abc"));
    EXPECT_TRUE(starts_with_ignores_case("\xc3\x89x", "\xc3\x89"));
    EXPECT_FALSE(ends_with("a", "ab"));
    EXPECT_TRUE(ends_with("ab", "b"));
    EXPECT_TRUE(ends_with("ab", ""));
    EXPECT_TRUE(starts_with("", ""));
    EXPECT_FALSE(starts_with("a", "ab"));
    EXPECT_FALSE(starts_with("Ab", "ab"));
}

TEST(Escaping, Html) {
    EXPECT_EQ(escape_html("<'&"), "&lt;&#39;&amp;");
    EXPECT_EQ(escape_html("a\"b>c"), "a&quot;b&gt;c");
    EXPECT_EQ(escape_html("plain \xc3\xa9"), "plain \xc3\xa9");
    std::string out = "x";
    // The form with an output string appends to it instead of replacing it.
    escape_html(out, "&");
    EXPECT_EQ(out, "x&amp;");
    std::string tag = "<a";
    // The attribute brings its own leading space and quotes, and the tag stays open for more.
    add_attribute_html(tag, "href", "x?a=1&b=\"2\"");
    EXPECT_EQ(tag, "<a href=\"x?a=1&amp;b=&quot;2&quot;\"");
}

TEST(Escaping, JsStringTable) {
    const std::string q = "\"";
    EXPECT_EQ(tovu::js_string("a\"b/\xc3\xa9", true, true), q + "a\\u0022b/\\u00e9" + q);
    // U+1F600 lies above 0xFFFF and needs a surrogate pair: less 0x10000 it is 0xF600, whose upper
    // ten bits 0x3D give d83d and lower ten bits 0x200 give de00.
    EXPECT_EQ(tovu::js_string("\xf0\x9f\x98\x80", true, true), q + "\\ud83d\\ude00" + q);
    EXPECT_EQ(tovu::js_string("\n", true, true), q + "\\u000a" + q);
    EXPECT_EQ(tovu::js_string("it's", true, false), "'it\\u0027s'");
    EXPECT_EQ(tovu::js_string("<&>\\\x7f~ ", true, true),
              q + "\\u003c\\u0026\\u003e\\u005c\\u007f~ " + q);
    EXPECT_EQ(tovu::js_string("", true, true), q + q);
    // The literal is split because "\x80b" would read the b as a further hex digit.
    EXPECT_EQ(tovu::js_string("a\x80" "b", true, true), q + "ab" + q) << "malformed bytes dropped";
}

std::string random_utf8(std::mt19937& gen, size_t chars) {
    // One range for each UTF-8 length, with the three-byte one divided around the surrogates,
    // which are not valid characters. Zero is left out because the Python test uses it to end each
    // text.
    static const uint32_t ranges[][2] = {{0x01, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF},
                                         {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
    std::string s;
    for (size_t i = 0; i < chars; ++i) {
        const auto& r = ranges[gen() % 5];
        // Mostly ASCII, as real text is.
        const auto& pick = gen() % 3 ? ranges[0] : r;
        // The + 1 lets the upper bound of the range be drawn as well.
        uint32_t cp = pick[0] + gen() % (pick[1] - pick[0] + 1);
        xstd::put_utf8(s, cp);
    }
    return s;
}

// Python's JSON reader is the independent peer: every literal we write must
// read back as the original text.
TEST(Escaping, JsStringReadsBackInPython) {
    temp_dir dir;
    // The fixed seed makes a failure repeatable.
    std::mt19937 gen(1234);
    std::vector<std::string> texts;
    std::string lines;
    for (int i = 0; i < 300; ++i) {
        texts.push_back(random_utf8(gen, gen() % 60));
        const std::string lit = tovu::js_string(texts.back(), false, true);
        // The file holds one literal per line and Python opens it as ASCII, so a raw line end or
        // high byte would break the exchange itself.
        for (unsigned char c : lit)
            ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "literal is printable ASCII";
        lines += lit + "\n";
    }
    write_file(dir / "in.txt", lines);
    write_file(dir / "rt.py",
                   "import json, sys\n"
                   "out = open(sys.argv[2], 'wb')\n"
                   "for line in open(sys.argv[1], encoding='ascii'):\n"
                   "    out.write(json.loads(line).encode('utf-8') + b'\\0')\n");
    // Starts as a failure, so a status that is not filled in cannot pass for success.
    int st = -1;
    run("python3 '" + dir / "rt.py" + "' '" + dir / "in.txt" + "' '" +
                dir / "out.bin" + "'",
            &st);
    ASSERT_EQ(st, 0);
    const std::string back = read_file(dir / "out.bin");
    std::vector<std::string> decoded;
    // Each text ends with a zero byte, so 300 texts give 301 pieces, the last one empty and
    // removed below. tokenize rather than get_tokens is needed because some of the random texts
    // may be empty.
    tokenize(decoded, back, '\0');
    decoded.pop_back();
    ASSERT_EQ(decoded.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(decoded[i], texts[i]) << i;
}

// The netbuf writer reserves room piecewise; its result must not depend on
// where the reservations end. Sizes cross many top-ups and the 0xFFFFF mark.
TEST(Escaping, JsStringAppendEqualsJsString) {
    std::mt19937 gen(77);
    // Each '<' grows to six bytes, so the largest size writes 2,400,000 bytes in the escaped
    // flavour, well past 0xFFFFF (1,048,575).
    const size_t sizes[] = {0, 1, 2, 5, 6, 7, 8, 9, 15, 16, 17, 100, 1000, 70000, 400000};
    for (size_t n : sizes) {
        for (int flavour = 0; flavour < 3; ++flavour) {
            std::string text;
            if (flavour == 0)
                text = std::string(n, 'a');            // all plain
            else if (flavour == 1)
                text = std::string(n, '<');            // all escaped
            else
                text = random_utf8(gen, n / 2);
            for (bool dq : {true, false}) {
                // The text before and after shows that the append leaves earlier bytes alone and
                // ends exactly behind the closing quote.
                netbuf nb = netbuf::from_string("head:");
                tovu::js_string_append(nb, text, true, dq);
                nb.append(std::string(":tail"));
                EXPECT_EQ(nb.to_string(), "head:" + tovu::js_string(text, true, dq) + ":tail")
                    << n << " flavour " << flavour;
            }
        }
    }
}

}  // namespace
