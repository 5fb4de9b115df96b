/*
 * Pins down a JSON-like value type through its text writer, lenient text reader, tagged binary
 * push and pop, and indented and HTML dumps. Fixed cases check exact output and error texts, while
 * seeded random trees go out through one form and come back to be compared by value, and damaged
 * input may be refused but must not crash. Python and jq act as outside readers of the written
 * text. The final test nests trees far beyond the readers' 512 levels and writes them on a thread
 * with a 128 KiB stack.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <climits>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/jx_support.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/vorqjson.h"

using vorqjson::element;
using jx::json;

namespace {

// Static storage makes this outlive each test body, and with it the buffers that the tests hold as
// locals.
const velmora_test::netbuf_start g_start;

std::string js(const element& e) { return e.to_javascript(); }

// Pushes into a fresh buffer, so the hex shows this element's bytes alone. An exception from push
// passes through to the caller.
std::string hex_of_push(const element& e) {
    netbuf b;
    e.push(b);
    return xstd::hexcode(b.to_string());
}

// The text of the exception that parsing text throws, or "accepted".
std::string parse_error(const std::string& text) {
    // The parsed value is thrown away here. A test that needs the value, or what was built before
    // a rejection, must parse again into its own element.
    element out;
    try {
        element::parse_json(out, text.data(), int(text.size()));
    } catch (const tovu::exception& ex) {
        return ex.what();
    }
    return "accepted";
}

element number(long long v) {
    element e;
    *e.make_number() = v;
    return e;
}

element string_of(const std::string& s) {
    element e;
    *e.make_string() = s;
    return e;
}

// A depth of 3 gives [[[]]], so the innermost array is empty and the depth equals the number of
// arrays.
std::string nested(int depth) {
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}

}  // namespace

TEST(TextForm, Writer) {
    // Raw JavaScript is written verbatim: the blanks in f( 1 ) survive and nothing is escaped or
    // checked.
    element raw;
    raw.make_raw_javascript()->assign("f( 1 )");
    element raw_nb;
    raw_nb.make_raw_javascript_nb()->append("{ x }", 5);
    element bin;
    bin.make_netbuf()->append("b\"n", 3);
    // Members are added out of order, and get creates the missing ones. The expected text lists
    // them by key: a, b, e, o, q, r, z.
    element tree = json("{\"b\":[1,\"x\"],\"a\":null,\"e\":[],\"o\":{}}");
    tree.get("r") = raw;
    tree.get("q") = raw_nb;
    tree.get("z") = bin;
    struct {
        element e;
        const char* text;
    } cases[] = {
        {json("{\"b\":[1,\"x\"],\"a\":null}"), "{\"a\":null,\"b\":[1,\"x\"]}"},
        {string_of("a<b"), "\"a\\u003cb\""},
        {string_of("\xc3\xa9"), "\"\\u00e9\""},
        {string_of("\"&'<>\\/ ~"), "\"\\u0022\\u0026\\u0027\\u003c\\u003e\\u005c/ ~\""},
        {string_of(std::string("\n\t\x01\x7f\0", 5)), "\"\\u000a\\u0009\\u0001\\u007f\\u0000\""},
        {string_of("\xf0\x9f\x98\x80"), "\"\\ud83d\\ude00\""},
        {string_of("a\x80" "b\xc3"), "\"ab\""},  // malformed bytes dropped
        {number(0), "0"},
        {number(-12), "-12"},
        {number(LLONG_MIN), "-9223372036854775808"},
        {number(LLONG_MAX), "9223372036854775807"},
        {element(), "null"},
        {raw, "f( 1 )"},
        {tree, "{\"a\":null,\"b\":[1,\"x\"],\"e\":[],\"o\":{},\"q\":{ x },\"r\":f( 1 ),\"z\":\"b\\u0022n\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(js(c.e), c.text);
        // The buffer already holds one character, which shows that the buffer overload appends and
        // leaves earlier content alone.
        netbuf out = netbuf::from_string("<");
        c.e.to_javascript(out);
        EXPECT_EQ(out.to_string(), std::string("<") + c.text);
    }
}

// The writer's literals are those of the framework's literal writer
// (tovu::js_string), malformed UTF-8 included.
TEST(TextForm, LiteralsMatchTheFrameworkWriter) {
    // The fixed seed repeats the same strings on each run, so a failure can be reproduced.
    std::mt19937 rng(8);
    // About half of the inserted bytes come from this table and the rest from the full byte range,
    // so the listed values turn up far more often than by chance.
    const unsigned char interesting[] = {0x00, 0x22, 0x26, 0x27, 0x3c, 0x3e, 0x5c, 0x7f, 0x80, 0xbf, 0xc0,
                                         0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xf8, 0xfc,
                                         0xff, 0x9f, 0xa0, 0x8f, 0x90, 0x41};
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        // One string in three starts as generated text, so an inserted byte can land inside a
        // multi-byte character. The others consist of inserted bytes alone.
        if (i % 3 == 0)
            s = jx::random_text(rng, 20, true);
        // Inserts 0 to 11 bytes. There are size + 1 possible positions, which includes the end and
        // keeps the modulus nonzero while the string is still empty.
        for (size_t n = rng() % 12; n > 0; --n)
            s.insert(s.begin() + std::ptrdiff_t(rng() % (s.size() + 1)),
                     char(rng() % 2 ? interesting[rng() % sizeof interesting] : rng()));
        ASSERT_EQ(js(string_of(s)), tovu::js_string(s, true, true)) << xstd::hexcode(s);
    }
}

TEST(TextForm, WriterIntoBufferMatchesStringForLargeTrees) {
    std::mt19937 rng(7);
    jx::tree_options o;
    o.max_depth = 6;
    o.max_width = 8;
    element tree = jx::random_tree(rng, o);
    // The random root may be of another type, so it is made an array first and then filled up to
    // 4000 elements.
    vorqjson::array_type* a = tree.make_array();
    while (a->size() < 4000)
        a->push_back(jx::random_tree(rng, o));
    std::string text = js(tree);
    // Guards the premise of the test: if the generator shrank its trees, the comparison below
    // would no longer cover a long output.
    ASSERT_GT(text.size(), 200000u);
    netbuf out;
    tree.to_javascript(out);
    EXPECT_EQ(out.to_string(), text);
}

TEST(TextForm, ReaderAcceptsLenientAndStandardForms) {
    // Stray commas are skipped and a blank is enough to separate elements, so [1,,2 3] reads as 1,
    // 2, 3. Reading stops after the first complete value: 1.5 gives 1 and [1][2] gives [1], with
    // the rest ignored. Of two equal keys the later value wins.
    struct {
        std::string text;
        std::string canonical;  // our writer's form of the result
    } cases[] = {
        {" {'k':\"v\",\"n\":-12,\"l\":[1,,2 3]} word", "{\"k\":\"v\",\"l\":[1,2,3],\"n\":-12}"},
        {"{\"a\": 1}", "{\"a\":1}"},
        {"{\"a\":\t\r\n 1}", "{\"a\":1}"},
        {"1.5", "1"},
        {"[-]", "[0]"},
        {"[-x", "accept:[0,null]"},  // "-x" reads 0; x then starts an element and rejects
        {"null", "null"},
        {"  null  ", "null"},
        {"12", "12"},
        {"-0", "0"},
        {"007", "7"},
        {"[,,1,,]", "[1]"},
        {"{,\"a\":1,,}", "{\"a\":1}"},
        {"{\"a\":1,\"a\":[2]}", "{\"a\":[2]}"},
        {"{\"\":[]}", "{\"\":[]}"},
        {"[1][2]", "[1]"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "-1"},  // digits accumulate modulo 2^64
        {"'\"'", "\"\\u0022\""},
        {"\"\\u0041\\u00e9x\\u12\"", "\"A\\u00e9x\\u005cu12\""},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u0022\\u005c/\\u0008\\u000c\\u000a\\u000d\\u0009\""},
        {"\"a\\\"b\"", "\"a\\u0022b\""},
        {"'it\\'s'", "\"it\\u0027s\""},
        {"\"\\q\\\\q\"", "\"\\u005cq\\u005cq\""},  // unknown escapes stay as written
        {"\"\\uzzz4\"", "\"\\u0004\""},             // a non-digit counts as 0
        {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},  // a surrogate pair is one character
        {"\"\\uD83D\\uDE00!\"", "\"\\ud83d\\ude00!\""},
        {"\"\\ud83dx\"", "\"\\ufffdx\""},          // lone surrogates become U+FFFD
        {"\"\\ude00\\ud83d\"", "\"\\ufffd\\ufffd\""},
        {"\"\\ud83d\\u0041\"", "\"\\ufffdA\""},
        {std::string("\"a\tb\x01\"", 6), "\"a\\u0009b\\u0001\""},  // raw control bytes kept
        {"\"\xc3\xa9\"", "\"\\u00e9\""},
    };
    for (const auto& c : cases) {
        element out;
        // The prefix accept: marks an input that must be rejected and whose partial result is then
        // compared. Its seven characters are cut off before the comparison.
        bool lenient_tail = c.canonical.rfind("accept:", 0) == 0;
        if (lenient_tail) {
            EXPECT_NE(parse_error(c.text), "accepted") << c.text;
            // Parses a second time because parse_error keeps its element to itself. The exception
            // is expected, and what matters is what out holds afterwards.
            try {
                element::parse_json(out, c.text.data(), int(c.text.size()));
            } catch (const tovu::exception&) {
            }
            EXPECT_EQ(js(out), c.canonical.substr(7)) << c.text;
            continue;
        }
        // Going through parse_error first makes a rejected case fail with its error text. The
        // parse after it then fills out for the comparison.
        ASSERT_EQ(parse_error(c.text), "accepted") << c.text;
        element::parse_json(out, c.text.data(), int(c.text.size()));
        EXPECT_EQ(js(out), c.canonical) << c.text;
    }
    // Exactly length bytes are read; no terminator is needed.
    const char digits[] = {'1', '2', '3', '4'};
    element out;
    element::parse_json(out, digits, 2);
    EXPECT_EQ(js(out), "12");
    // The result of the surrogate pair is the four UTF-8 bytes of U+1F600.
    EXPECT_EQ(*json("\"\\ud83d\\ude00\"").c_string(), "\xf0\x9f\x98\x80");
}

TEST(TextForm, ReaderRejects) {
    // A blank before the colon is refused, although one after it is accepted above. The words true
    // and false are refused too, and 1.5 fails inside an array because the rest of the number is
    // neither a separator nor a closing bracket.
    const std::string rejected[] = {
        "{\"a\" : 1}", "true", "false", "-", "", "   ", "[null", "nul", "nulx", "[1.5]",
        "{a:1}", "\"abc", "\"abc\\\"", "'abc", "+1", "{\"a\"}", "[1}", "{\"a\":1", "[\"x\"",
        "[1,2,3", "{\"a\":}", "x", "]", "[[[[", nested(513),
    };
    for (const std::string& text : rejected)
        EXPECT_EQ(parse_error(text), ":Error in 'parse_json'") << text;
    // Together with nested(513) in the list above, this fixes the bound at exactly 512 levels.
    EXPECT_EQ(parse_error(nested(512)), "accepted");

    element out;
    EXPECT_THROW(element::parse_json(out, nullptr, 0), tovu::exception);
    EXPECT_THROW(element::parse_json(out, "1", -1), tovu::exception);
    // What was built before the rejection stays.
    std::string partial = "[1,\"two\",{\"k\":3,\"x\":]";
    EXPECT_THROW(element::parse_json(out, partial.data(), int(partial.size())), tovu::exception);
    // The key x had been read and its member created before the closing bracket arrived where a
    // value was due, so the member stays behind as null.
    EXPECT_EQ(js(out), "[1,\"two\",{\"k\":3,\"x\":null}]");
}

TEST(TextForm, RandomInputNeverCrashes) {
    std::mt19937 rng(99);
    const char alphabet[] = "[]{}\"',:-0123456789 nul\\ux\n";
    // Passing the seed through the reader and writer gives the canonical
    // {"a":[1,-2,{"b":"cA"}],"d":"e"}, so damage starts from well-formed text.
    std::string seed = js(json("{\"a\":[1,-2,{\"b\":\"c\\u0041\"}],\"d\":'e'}"));
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        // Odd rounds damage a valid document, which gets deep into the reader. Even rounds string
        // together up to 39 characters of the alphabet, where sizeof minus 1 leaves out the
        // terminating zero.
        if (i % 2) {
            text = seed;
            for (int k = 0; k < 3; ++k)
                text[rng() % text.size()] = alphabet[rng() % (sizeof alphabet - 1)];
            // Cutting comes after the overwrites because it may leave an empty string, and the
            // overwrite loop takes a remainder by the text's size.
            text.resize(rng() % (text.size() + 1));
        } else {
            for (size_t n = rng() % 40; n > 0; --n)
                text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        }
        element out;
        try {
            element::parse_json(out, text.data(), int(text.size()));
            // Whatever is accepted writes back to text that reads back equal.
            EXPECT_TRUE(json(js(out)).equal(out)) << text;
        } catch (const tovu::exception&) {
        }
    }
}

// The text is read back and compared as a value. Both rounds draw from one generator, so the
// second continues the sequence instead of repeating the first.
TEST(TextForm, RoundTripOfRandomTrees) {
    std::mt19937 rng(1);
    for (bool astral : {false, true}) {
        jx::tree_options o;
        o.astral = astral;
        for (int i = 0; i < 2000; ++i) {
            element tree = jx::random_tree(rng, o);
            std::string text = js(tree);
            element back = json(text);
            ASSERT_TRUE(back.equal(tree)) << text;
        }
    }
}

namespace {

// Writes the trees one per line, runs command (with IN and OUT set) and
// reads each output line back with our reader: every line must equal its
// tree.
void check_peer(const std::vector<element>& trees, const std::string& command) {
    velmora_test::temp_dir dir;
    std::string text;
    for (const element& t : trees)
        text += js(t) + "\n";
    velmora_test::write_file(dir / "in", text);
    // The variables are plain shell assignments before the command and are not exported, so the
    // command has to expand $IN and $OUT itself. The paths sit in single quotes and must not
    // contain one.
    std::string cmd = "IN='" + dir / "in" + "' OUT='" + dir / "out" + "'; " + command;
    ASSERT_EQ(velmora_test::shell(dir.path(), cmd), 0) << cmd;
    std::vector<std::string> lines = velmora_test::split_lines(velmora_test::read_file(dir / "out"));
    // Must hold before the loop, which uses the same index for the lines and the trees.
    ASSERT_EQ(lines.size(), trees.size());
    for (size_t i = 0; i < trees.size(); ++i) {
        element back;
        ASSERT_NO_THROW(back = json(lines[i])) << lines[i];
        ASSERT_TRUE(back.equal(trees[i])) << "ours: " << js(trees[i]) << "\npeer: " << lines[i];
    }
}

}  // namespace

// Python's json reads every text we write, and its canonical dump (with its
// standard escapes and surrogate pairs) reads back to the same value.
TEST(TextForm, PythonReadsOurText) {
    std::mt19937 rng(2024);
    jx::tree_options o;
    std::vector<element> trees;
    for (int i = 0; i < 3000; ++i)
        trees.push_back(jx::random_tree(rng, o));
    check_peer(trees, "python3 '" + velmora_test::test_file("vorqjson_peer.py") + "' \"$IN\" \"$OUT\"");
}

// jq reads them too. jq 1.6 holds numbers as doubles, so the value check
// runs on trees whose integers stay within 2^53; trees with full 64-bit
// integers only have to be accepted.
TEST(TextForm, JqReadsOurText) {
    std::mt19937 rng(77);
    jx::tree_options o;
    // This is 9007199254740991. Up to this magnitude a double holds each integer exactly, so jq
    // prints back the number it was given.
    o.number_limit = (1LL << 53) - 1;
    std::vector<element> trees;
    for (int i = 0; i < 2000; ++i)
        trees.push_back(jx::random_tree(rng, o));
    // With -c jq prints each value on a single line, as check_peer needs to pair lines with trees.
    // The -S sorts the keys, which the comparison by value does not depend on.
    check_peer(trees, "jq -c -S . < \"$IN\" > \"$OUT\"");

    velmora_test::temp_dir dir;
    std::string text;
    o.number_limit = 0;
    for (int i = 0; i < 1000; ++i)
        text += js(jx::random_tree(rng, o)) + "\n";
    velmora_test::write_file(dir / "wide", text);
    // With -e the exit status follows the last output: true gives 0, and no output at all gives a
    // failure. A parse error also ends nonzero.
    EXPECT_EQ(velmora_test::shell(dir.path(), "jq -e -c 'true' < '" + dir / "wide" + "' > /dev/null"), 0);
}

// A value comes first and its type tag last. Integers are stored as magnitude bytes, low byte
// first, followed by their count. So "hi" is 68 69, length 02 01, tag 01 01, and [1] is number 01
// 01, tag 04 01, element count 01 01, tag 02 01. Zero needs no magnitude and is the single byte
// 00, which is also the whole form of null.
TEST(BinaryForm, Bytes) {
    EXPECT_EQ(hex_of_push(element()), "00");
    EXPECT_EQ(hex_of_push(json("\"hi\"")), "686902010101");
    EXPECT_EQ(hex_of_push(json("[1]")), "0101040101010201");
    EXPECT_EQ(hex_of_push(json("{\"a\":1}")), "0101040161010101010301");
    element bin;
    bin.make_netbuf()->append("hi", 2);
    EXPECT_EQ(hex_of_push(bin), "686902010101");
    // Raw JavaScript travels as the value its text reads as.
    element raw;
    raw.make_raw_javascript()->assign(" [ 1 ] ");
    EXPECT_EQ(hex_of_push(raw), "0101040101010201");
    // The text [1] is split over two appends, so parsing it must work on the joined content and
    // not piece by piece.
    element raw_nb;
    raw_nb.make_raw_javascript_nb()->append("[", 1);
    raw_nb.make_raw_javascript_nb()->append("1]", 2);
    EXPECT_EQ(hex_of_push(raw_nb), "0101040101010201");
    // This text is a call and not a value the reader knows, so there is nothing to encode and push
    // throws.
    raw.make_raw_javascript()->assign("f()");
    netbuf b;
    EXPECT_THROW(raw.push(b), tovu::exception);
    // The most negative number has the true magnitude 2^63 and reads back.
    EXPECT_EQ(hex_of_push(number(LLONG_MIN)), "0000000000000080880401");
    netbuf min;
    number(LLONG_MIN).push(min);
    element back;
    back.pop(min, false);
    EXPECT_EQ(*back.c_number(), LLONG_MIN);
    EXPECT_EQ(min.size(), 0);
}

TEST(BinaryForm, RoundTripOfRandomTrees) {
    std::mt19937 rng(5);
    jx::tree_options o;
    netbuf message;
    std::vector<element> trees;
    for (int i = 0; i < 2000; ++i) {
        trees.push_back(jx::random_tree(rng, o));
        trees.back().push(message);
    }
    // Values come off the end: the last pushed first.
    netbuf copy = message;
    // The decrement inside the condition lets an unsigned index run down to 0 without wrapping.
    for (size_t i = trees.size(); i-- > 0;) {
        element back;
        back.pop(message, false);
        ASSERT_TRUE(back.equal(trees[i])) << js(trees[i]);
        // In this mode strings come back as binary values, and equal still treats them as the same
        // value.
        element as_binary;
        as_binary.pop(copy, true);
        ASSERT_TRUE(as_binary.equal(trees[i]));
    }
    // An empty buffer at the end shows that the pops together consumed exactly what was pushed.
    EXPECT_EQ(message.size(), 0);
    EXPECT_EQ(copy.size(), 0);
}

// The reader works on the source's views in place: values cut across views
// of a few bytes each read back the same.
TEST(BinaryForm, ValuesAcrossManyViewsReadBack) {
    std::mt19937 rng(11);
    jx::tree_options o;
    for (int i = 0; i < 300; ++i) {
        const element tree = jx::random_tree(rng, o);
        netbuf whole;
        tree.push(whole);
        const std::string bytes = whole.to_string();
        netbuf pieces, pieces_binary;
        for (size_t at = 0; at < bytes.size();) {
            // Each piece is 1 to 7 bytes, capped by what is left. It is at least 1, so the loop
            // always advances.
            const size_t n = std::min(bytes.size() - at, size_t(1 + rng() % 7));
            pieces.append(netbuf::from_buffer(bytes.data() + at, int(n)));
            at += n;
        }
        pieces_binary = pieces;
        element back, back_binary;
        back.pop(pieces, false);
        back_binary.pop(pieces_binary, true);
        ASSERT_TRUE(back.equal(tree)) << js(tree);
        ASSERT_TRUE(back_binary.equal(tree)) << js(tree);
        EXPECT_EQ(pieces.size(), 0);
        EXPECT_EQ(pieces_binary.size(), 0);
    }
}

TEST(BinaryForm, BuffersTravelAsViews) {
    element tree;
    netbuf* payload = tree.get("data").make_netbuf();
    payload->append(std::string(5000, 'p'));
    netbuf msg;
    tree.push(msg);
    // Equal data pointers mean that push shared the payload's storage. The payload is in the first
    // view because a member's value precedes its key, the member count and the tag.
    EXPECT_EQ(netbuf_imp::view_at(msg.get_ptr(), 0).c, netbuf_imp::view_at(payload->get_ptr(), 0).c);

    element bin;
    bin.pop(msg, true);
    const element* data = bin.c_get("data");
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->type(), element::type_binary);
    EXPECT_EQ(netbuf_imp::view_at(data->c_netbuf()->get_ptr(), 0).c,
              netbuf_imp::view_at(payload->get_ptr(), 0).c);

    // The first pop consumed msg, so reading the same tree in string mode needs a new push.
    netbuf again;
    tree.push(again);
    element str;
    str.pop(again, false);
    EXPECT_EQ(str.c_get("data")->type(), element::type_string);
    EXPECT_TRUE(str.equal(bin));
}

TEST(BinaryForm, PopAddsToExistingContainers) {
    netbuf b;
    json("[2]").push(b);
    element e = json("[1]");
    // Popping into a container adds to what it holds: [1] receives the 2 and becomes [1,2], and
    // the object below keeps its member a next to the new b.
    e.pop(b, false);
    EXPECT_EQ(js(e), "[1,2]");
    json("{\"b\":2}").push(b);
    element o = json("{\"a\":1}");
    o.pop(b, false);
    EXPECT_EQ(js(o), "{\"a\":1,\"b\":2}");
    // Tag 0 leaves the element untouched.
    element().push(b);
    element kept = json("7");
    kept.pop(b, false);
    EXPECT_EQ(js(kept), "7");
}

TEST(BinaryForm, BadInputThrowsAndNeverCrashes) {
    // Returns the exception text, or "accepted". Inputs with embedded zero bytes have to be passed
    // with an explicit length, or the literal would end at the first zero.
    auto pop_error = [](const std::string& bytes) {
        netbuf b = netbuf::from_string(bytes);
        element e;
        try {
            e.pop(b, false);
        } catch (const tovu::exception& ex) {
            return std::string(ex.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(pop_error(""), "error parsing packet");
    EXPECT_EQ(pop_error("\x05\x01"), ":Error in 'pop'");
    EXPECT_EQ(pop_error(std::string("\x01\x81", 2)), ":Error in 'pop'");  // tag -1
    // Read from the end this is tag 1, a string, with length 5, but just two bytes are left.
    EXPECT_EQ(pop_error("ab\x05\x01\x01\x01"), "error parsing packet");  // length beyond the bytes
    EXPECT_EQ(pop_error(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x09\x04\x01", 12)),
              "number too big to be stored in native variable");
    // The magnitude is 2^63 without the sign bit, one more than LLONG_MAX. The same bytes with the
    // sign set are the valid LLONG_MIN.
    EXPECT_EQ(pop_error(std::string("\x00\x00\x00\x00\x00\x00\x00\x80\x08\x04\x01", 11)),
              "number too big to be stored in native variable");
    // A count larger than the message ends in a failed read, not a huge
    // allocation.
    EXPECT_EQ(pop_error(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x08\x02\x01", 11)),
              "error parsing packet");

    // Nesting deeper than the readers allow.
    auto deep = [](int depth) {
        element e;
        element* at = &e;
        for (int i = 0; i < depth; ++i)
            at = &(*at->make_array()).emplace_back();
        netbuf b;
        e.push(b);
        return b.to_string();
    };
    EXPECT_EQ(pop_error(deep(512)), "accepted");
    EXPECT_EQ(pop_error(deep(513)), ":Error in 'pop'");

    std::mt19937 rng(3);
    jx::tree_options o;
    for (int i = 0; i < 3000; ++i) {
        netbuf b;
        jx::random_tree(rng, o).push(b);
        std::string bytes = b.to_string();
        // Odd rounds cut bytes off the front. Reading starts at the end, so the outer tag often
        // survives and the data runs out further inside. Even rounds overwrite up to two bytes.
        if (i % 2)
            bytes = bytes.substr(rng() % (bytes.size() + 1));
        else
            for (int k = 0; k < 2 && !bytes.empty(); ++k)
                bytes[rng() % bytes.size()] = char(rng());
        netbuf src = netbuf::from_string(bytes);
        element e;
        // Either outcome passes. Any other type of exception would escape and fail the test.
        try {
            e.pop(src, i % 3 == 0);
        } catch (const tovu::exception&) {
        }
    }
}

// Each level indents by four spaces. A null prints as nothing, which leaves a bare key inside an
// object and an empty, unindented line inside an array. Raw JavaScript as the root prints as
// nothing too.
TEST(Dumps, Indented) {
    EXPECT_EQ(vorqjson::dump_element(json("{\"a\":1,\"b\":[1,2],\"c\":{}}")),
              "{\n"
              "    \"a\" : 1,\n"
              "    \"b\" : [\n"
              "        1,\n"
              "        2\n"
              "    ],\n"
              "    \"c\" : { }\n"
              "}");
    EXPECT_EQ(vorqjson::dump_element(json("[]")), "[]");
    EXPECT_EQ(vorqjson::dump_element(json("{}")), "{ }");
    EXPECT_EQ(vorqjson::dump_element(json("{\"a\":null}")), "{\n    \"a\" : \n}");
    EXPECT_EQ(vorqjson::dump_element(json("[1,null]")), "[\n    1,\n\n]");
    EXPECT_EQ(vorqjson::dump_element(json("[[{\"k\":\"a<b\"}]]")),
              "[\n    [\n        {\n            \"k\" : \"a\\u003cb\"\n        }\n    ]\n]");
    element raw;
    raw.make_raw_javascript()->assign("x");
    EXPECT_EQ(vorqjson::dump_element(raw), "");
    EXPECT_EQ(vorqjson::dump_element(element()), "");
}

// A string that is an object member appears without quotes, while one that is an array element
// keeps them. An object inside an array is not turned into a list but shown as its indented dump.
TEST(Dumps, Html) {
    EXPECT_EQ(vorqjson::dump_element_html(json("{\"k\":[\"x\"]}")), "<ul><li>k : <ul><li>\"x\"</li></ul></li></ul>");
    EXPECT_EQ(vorqjson::dump_element_html(json("{\"<k>\":\"a&b'\",\"n\":-3,\"z\":null}")),
              "<ul><li>&lt;k&gt; : a&amp;b&#39;</li><li>n : -3</li><li>z : </li></ul>");
    EXPECT_EQ(vorqjson::dump_element_html(json("[{\"a\":1}]")), "<ul><li>{\n    \"a\" : 1\n}</li></ul>");
}

namespace {

// Runs f on a thread whose stack is far too small to recurse into the trees
// below (production threads get at most 2 MiB).
void on_small_stack(const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    // Carries the function in and the error text out. It lives on the caller's stack, which is
    // fine because the join below waits for the thread to finish.
    struct call {
        const std::function<void()>* f;
        std::string error;
    } c{&f, ""};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      call* c = static_cast<call*>(p);
                      // An exception must not leave a thread's start function, as that would end
                      // the whole program. Its text is kept and checked after the join.
                      try {
                          (*c->f)();
                      } catch (const std::exception& ex) {
                          c->error = ex.what();
                      }
                      return nullptr;
                  },
                  &c),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(c.error, "");
}

// levels containers, arrays at even levels and objects {"k": ...} at odd
// ones, around tip.
element chain(size_t levels, const element& tip, bool arrays = true) {
    // For three levels the result is [{"k":[tip]}]; with arrays false each level is an object.
    // Every container receives a single child, so the pointer to the current innermost element
    // stays valid while going down.
    element root;
    element* at = &root;
    for (size_t i = 0; i < levels; ++i)
        at = arrays && i % 2 == 0 ? &at->make_array()->emplace_back() : &(*at->make_object())["k"];
    *at = tip;
    return root;
}

}  // namespace

// Trees built in code may be nested far deeper than the readers accept or a
// stack could recurse: the writers and dumps still write them whole.
TEST(DeepTrees, WritersAndDumpsNeedNoDeepStack) {
    const size_t levels = 200000;
    element tip;
    // Raw text makes the two forms differ at the tip: the text writer copies it with its single
    // quotes, while push encodes the value it reads as.
    tip.make_raw_javascript()->assign("{'z':[2]}");
    const element deep = chain(levels, tip);

    std::string text, closing;
    std::string binary;  // the binary form, innermost value first
    netbuf tip_binary;
    json("{\"z\":[2]}").push(tip_binary);
    binary = tip_binary.to_string();
    // One pass builds both expected forms from opposite ends. Text grows from the outermost level
    // inwards, while binary grows outwards from the tip, since contents precede the count and tag
    // of their container.
    for (size_t i = 0; i < levels; ++i) {
        const bool array = i % 2 == 0;
        text += array ? "[" : "{\"k\":";
        closing += array ? ']' : '}';
        const size_t inner = levels - 1 - i;
        // An odd level is an object, which adds its key before the count 1 and tag 3. An even
        // level is an array with tag 2. The first pass handles level 199999, so it writes an
        // object.
        if (inner % 2)
            tovu_packet<std::string>::push(binary, std::string("k"));
        tovu_packet<unsigned long>::push(binary, 1ul);
        tovu_packet<int>::push(binary, inner % 2 ? 3 : 2);
    }
    text += "{'z':[2]}" + std::string(closing.rbegin(), closing.rend());

    // Comparing inside EXPECT_TRUE keeps a mismatch from printing or diffing strings of several
    // hundred kilobytes.
    on_small_stack([&] {
        EXPECT_TRUE(js(deep) == text);
        netbuf out;
        deep.to_javascript(out);
        EXPECT_TRUE(out.to_string() == text);
        netbuf pushed;
        deep.push(pushed);
        EXPECT_TRUE(pushed.to_string() == binary);
    });
    // The readers refuse such trees whole and cleanly; at their bound the
    // same shape reads back equal from both forms.
    EXPECT_EQ(parse_error(text), ":Error in 'parse_json'");
    netbuf src = netbuf::from_string(binary);
    element popped;
    EXPECT_THROW(popped.pop(src, false), tovu::exception);
    // Exactly at the bound: 512 containers around a number, which adds no level of its own.
    const element bounded = chain(512, number(5));
    EXPECT_TRUE(json(js(bounded)).equal(bounded));
    netbuf b;
    bounded.push(b);
    element back;
    back.pop(b, false);
    EXPECT_TRUE(back.equal(bounded));
    EXPECT_EQ(b.size(), 0);

    // The indented dump grows with the square of the depth: a few thousand
    // levels already overflow the small stack when recursing.
    const size_t dump_levels = 4000;
    std::string dumped;
    closing.clear();
    // Level i opens its bracket and indents its child by 4 * (i + 1) blanks. The loop further down
    // closes the levels from the inside out, each at 4 * i blanks.
    for (size_t i = 0; i < dump_levels; ++i) {
        const bool array = i % 2 == 0;
        dumped += array ? "[\n" : "{\n";
        dumped.append(4 * (i + 1), ' ');
        if (!array)
            dumped += "\"k\" : ";
    }
    dumped += "5";
    for (size_t i = dump_levels; i-- > 0;)
        dumped += "\n" + std::string(4 * i, ' ') + (i % 2 == 0 ? "]" : "}");
    // Objects alone, because the HTML dump shows an object inside an array as an indented dump,
    // whose size would again grow with the square of the depth.
    const element objects = chain(levels, number(5), false);
    std::string html;
    for (size_t i = 0; i < levels; ++i)
        html += "<ul><li>k : ";
    html += "5";
    for (size_t i = 0; i < levels; ++i)
        html += "</li></ul>";
    // The tree for the indented dump is a temporary inside this function, so building and
    // destroying it also has to fit the small stack.
    on_small_stack([&] {
        EXPECT_TRUE(vorqjson::dump_element(chain(dump_levels, number(5))) == dumped);
        EXPECT_TRUE(vorqjson::dump_element_html(objects) == html);
    });
}
