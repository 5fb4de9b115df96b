/*
 * Checks vorqjson's element, a JSON-like tree value, together with the free functions that merge,
 * convert and expand changes on it. Most tests parse a short text into a tree, run one operation
 * and compare the tree's JavaScript text, so key order and spacing of that output are part of what
 * is pinned. Path strings are the common thread: creating access, reading access, removal and
 * change expansion treat the same path differently, and the tables spell out those differences
 * case by case. Refused operations are checked twice, once for the error and once for an unchanged
 * tree.
 */
#include "tovu-rpt/vorqjson.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/jx_support.h"
#include "tovu-rpt/netbuf.h"

using vorqjson::element;
using jx::json;

namespace {

// A namespace-scope object, so its constructor runs during static initialization, ahead of the
// test bodies that build buffers.
const velmora_test::netbuf_start g_start;

std::string js(const element& e) { return e.to_javascript(); }

// Returns a marker text when nothing is thrown, so the caller's comparison fails with a readable
// value. Only tovu::exception is caught; another exception type would escape and fail the test.
std::string invalid_path_text(element& e, const std::string& path) {
    try {
        e.reset(path);
    } catch (const tovu::exception& ex) {
        return ex.what();
    }
    return "no exception";
}

}  // namespace

TEST(Element, KindsAndMakers) {
    element e;
    EXPECT_EQ(e.type(), element::type_null);
    *e.make_string() = "x";
    // From here the kinds are compared as plain numbers, 1 for string up to 7 for the buffer form
    // of raw script, so renumbering the enum breaks this test even if the names stay.
    EXPECT_EQ(e.type(), 1);
    e.make_array()->resize(2);
    EXPECT_EQ(e.type(), 2);
    // The same kind keeps its value; another kind starts empty.
    EXPECT_EQ(e.make_array()->size(), 2u);
    EXPECT_TRUE(e.make_object()->empty());
    EXPECT_EQ(e.type(), 3);
    EXPECT_EQ(*e.make_number(), 0);
    EXPECT_EQ(e.type(), 4);
    e.make_raw_javascript()->assign("[1]");
    EXPECT_EQ(e.type(), 5);
    // Raw script text is not offered as a string: the result is null. Only the binary kind is
    // converted, as the second half of this test shows.
    EXPECT_EQ(e.as_string(), nullptr);
    EXPECT_EQ(e.make_netbuf()->size(), 0);
    EXPECT_EQ(e.type(), 6);
    EXPECT_EQ(e.make_raw_javascript_nb()->size(), 0);
    EXPECT_EQ(e.type(), 7);

    // as_string turns a binary value into a string of the same bytes.
    element b;
    // The explicit length matters: the four bytes include a zero, and a length taken from the C
    // string would stop after "ab". The conversion below must keep the zero too.
    b.make_netbuf()->append("ab\0c", 4);
    ASSERT_NE(b.as_string(), nullptr);
    EXPECT_EQ(b.type(), element::type_string);
    EXPECT_EQ(*b.as_string(), std::string("ab\0c", 4));
}

TEST(Element, CopiesAreDeepExceptBuffersWhichShareChunks) {
    element a = json("{\"l\":[1,{\"k\":\"v\"}]}");
    element b = a;
    // Writes two levels down in the copy, through an array and an object. If either level were
    // shared, the text of the source tree would change as well.
    b.get("l[1].k").make_string()->assign("w");
    EXPECT_EQ(js(a), "{\"l\":[1,{\"k\":\"v\"}]}");
    EXPECT_EQ(js(b), "{\"l\":[1,{\"k\":\"w\"}]}");

    element bin;
    bin.make_netbuf()->append(std::string(1000, 'z'));
    element copy = bin;
    // Compares the addresses of the first chunks, not their bytes. Equal addresses show that
    // copying a binary value takes another reference to the same chunk.
    EXPECT_EQ(netbuf_imp::view_at(copy.c_netbuf()->get_ptr(), 0).c,
              netbuf_imp::view_at(bin.c_netbuf()->get_ptr(), 0).c);

    element moved(std::move(b));
    // A moved-from element is required to be null, which is more than C++ promises for moved-from
    // objects in general. The self-move on the next line must likewise keep the value instead of
    // clearing it.
    EXPECT_TRUE(b.is_null());
    moved = moved;
    EXPECT_EQ(js(moved), "{\"l\":[1,{\"k\":\"w\"}]}");

    std::vector<element> v;
    // Appends by swapping: the vector's new slot takes the tree and the source is left with the
    // slot's former null.
    xstd::push_back_swap(v, moved);
    EXPECT_TRUE(moved.is_null());
    EXPECT_EQ(js(v[0]), "{\"l\":[1,{\"k\":\"w\"}]}");
}

// Creating access builds whatever the path lacks. A plain index past the end pads with nulls, so
// list[3] on [1] gives [1,null,null,9]. A plus sign inserts before the index, so list[+1] on [1,2]
// gives [1,9,2], and past the end it pads as well. Only the first bracket of a step counts, so
// reaching into a nested array needs a dot: a[2].[3] changes one number, while a[2][3] replaces
// the whole inner array.
TEST(Element, CreatingGet) {
    struct {
        const char* before;
        const char* path;
        const char* value;  // written at the returned element
        const char* after;
    } cases[] = {
        {"null", "a.b[]", "7", "{\"a\":{\"b\":[7]}}"},
        {"{\"a\":{\"b\":[7]}}", "a.b[]", "8", "{\"a\":{\"b\":[7,8]}}"},
        {"{\"list\":[1]}", "list[3]", "9", "{\"list\":[1,null,null,9]}"},
        {"{\"list\":[1,2]}", "list[+1]", "9", "{\"list\":[1,9,2]}"},
        {"{\"list\":[1,2]}", "list[+]", "9", "{\"list\":[9,1,2]}"},
        {"{\"list\":[]}", "list[+]", "9", "{\"list\":[9]}"},
        {"{\"list\":[1,2]}", "list[+5]", "9", "{\"list\":[1,2,null,null,null,9]}"},
        {"{\"x\":5}", "x.y", "1", "{\"x\":{\"y\":1}}"},
        {"[[0,1,2,3],[0]]", "[0][3]", "9", "[9,[0]]"},  // text after "]" is ignored
        {"{\"a\":[0,0,[1,2,3,4]]}", "a[2].[3]", "9", "{\"a\":[0,0,[1,2,3,9]]}"},
        {"{\"a\":[0,0,[1,2,3,4]]}", "a[2][3]", "9", "{\"a\":[0,0,9]}"},
        {"{\"a\":1}", "", "2", "2"},
        {"{}", "a[", "1", "{\"a[\":1}"},           // "[" without "]" is part of the key
        {"{}", "k[ 2x]", "1", "{\"k\":[null,null,1]}"},  // blanks skipped, digits read
        {"{}", "k[abc]", "1", "{\"k\":[1]}"},       // no digits: index 0
        {"[1]", "[-3]", "2", "[1,2]"},             // below -1: appended
    };
    for (const auto& c : cases) {
        element e = json(c.before);
        // The returned reference is the element inside the tree, so this assignment replaces
        // whatever stood there, containers included.
        e.get(c.path) = json(c.value);
        EXPECT_EQ(js(e), c.after) << c.before << " get " << c.path;
    }
    element e;
    // Both forms must lead to one element: whichever call runs first creates it, and the other has
    // to find it and not build a second.
    EXPECT_EQ(&e["p.q"], &e.get("p.q"));
}

// Paths from outside are bounded as the readers bound trees: at most 512
// steps, and no index far past the end of its array. A refused path throws
// "get" and changes nothing.
TEST(Element, CreatingGetRefusesUnboundedPaths) {
    auto repeat = [](const std::string& step, int n, const std::string& sep) {
        std::string p;
        for (int i = 0; i < n; ++i)
            p += (i ? sep : "") + step;
        return p;
    };
    auto get_error = [](element& e, const std::string& path) {
        try {
            e.get(path);
        } catch (const tovu::exception& ex) {
            return std::string(ex.what());
        }
        return std::string("accepted");
    };
    // Owns its strings because several paths are temporaries returned by repeat; plain pointers to
    // them would dangle once the table is built.
    struct path_case {
        std::string root;
        std::string path;
        std::string outcome;
    };
    // An index may lie at most 65536 beyond the current array size. With two items [65538] passes
    // and [65539] does not; with one item x[65537] passes, but the missing y counts as size 0 and
    // the same index fails. A name with an index counts as two steps, so 257 times k[0] makes 514
    // and exceeds 512. The twenty-digit index does not fit in 64 bits and must be refused, not
    // wrapped to a small number.
    const std::vector<path_case> cases = {
        {"{}", repeat("a", 512, "."), "accepted"},
        {"{}", repeat("a", 513, "."), ":Error in 'get'"},
        {"{}", repeat("[0]", 512, "."), "accepted"},
        {"{}", repeat("k[0]", 257, "."), ":Error in 'get'"},
        {"{}", "[222222220]", ":Error in 'get'"},
        {"{}", "[+77777777777777777777]", ":Error in 'get'"},
        {"{}", "a.b[2000000000].c", ":Error in 'get'"},
        {"[1,2]", "[65538]", "accepted"},
        {"[1,2]", "[65539]", ":Error in 'get'"},
        {"{\"x\":[1]}", "x[65537]", "accepted"},
        {"{\"x\":[1]}", "y[65537]", ":Error in 'get'"},
        {"{}", "[-5]", "accepted"},
    };
    for (const path_case& c : cases) {
        element e = json(c.root);
        const std::string before = js(e);
        EXPECT_EQ(get_error(e, c.path), c.outcome) << c.path.substr(0, 40);
        // The refused path a.b[2000000000].c is the telling case: its first steps are fine, yet
        // neither a nor b may be left behind when the index is rejected.
        if (c.outcome != "accepted") {
            EXPECT_EQ(js(e), before) << c.path.substr(0, 40);
        }
    }
    element big;
    big.get("[65536]");
    // The largest index allowed on an empty array is 65536, which leaves 65537 items.
    EXPECT_EQ(big.c_array()->size(), 65537u);

    vorqjson::change_map changes;
    EXPECT_NO_THROW(vorqjson::element_path_expand(json("{}"), repeat("a", 512, "."), changes));
    changes.clear();
    // Expansion keeps the same step limit as creating access, and a path that is too long must be
    // refused before a change is recorded.
    EXPECT_THROW(vorqjson::element_path_expand(json("{}"), repeat("a", 513, "."), changes), tovu::exception);
    EXPECT_TRUE(changes.empty());
    // A far index is refused while expanding, before a document applies any
    // change of its batch.
    EXPECT_THROW(vorqjson::element_path_expand(json("{\"x\":[]}"), "x[222222220]", changes), tovu::exception);
    changes.clear();
    // An index past the end but within the limit comes back as given, not pulled in to the array's
    // end.
    EXPECT_EQ(vorqjson::element_path_expand(json("{\"x\":[]}"), "x[7]", changes), "x[7]");
}

// Trees deeper than any thread's stack could recurse (built step by step,
// each step within the path bound) copy, compare, merge and free.
TEST(Element, DeepTreesNeedNoDeepStack) {
    // Joins 500 names with dots, which stays under the limit of 512 steps for one path. The loop
    // below then starts each path at the element the previous one returned, so the limit never
    // applies to the total depth.
    std::string step;
    for (int i = 0; i < 500; ++i)
        step += i ? ".a" : "a";
    element deep;
    element* at = &deep;
    for (int i = 0; i < 400; ++i)  // 200,000 levels
        at = &at->get(step);
    *at->make_array()->emplace_back().make_number() = 1;
    element copy = deep;
    EXPECT_TRUE(copy.equal(deep));
    element* tip = &copy;
    // Walks down with a loop because the tree is too deep to recurse. Each object holds a single
    // entry, so the first one is the way down, and the walk stops at the array on the bottom.
    while (tip->type() == element::type_object)
        tip = &tip->make_object()->begin()->second;
    *tip->make_array()->front().make_number() = 2;
    // The trees now differ only in the number at the very bottom, so the comparison has to go the
    // full depth to notice it.
    EXPECT_FALSE(copy.equal(deep));
    // Merging descends through the shared objects and replaces the array at the bottom whole,
    // which makes the two trees equal again.
    vorqjson::merge_overwrite(copy, deep);
    EXPECT_TRUE(copy.equal(deep));
    element other = json("{\"a\":{\"b\":1}}");
    // Here the trees part early: both have a, but only the destination has b below it. That entry
    // must survive while the deep branch is added beside it.
    vorqjson::merge_overwrite(other, deep);
    EXPECT_NE(other.c_get("a.b"), nullptr);
    // Assigning an empty element frees the 200,000 levels at once, which must not use one stack
    // frame per level.
    copy = element();
    EXPECT_TRUE(copy.is_null());
}

// Reading access differs from creating access on the same path: list[] means the last item instead
// of a new one, list[+1] is simply index 1, and [-1] is the last item. A step that finds nothing,
// or meets the wrong kind, gives null and creates nothing.
TEST(Element, ReadingGetChangesNothing) {
    element e = json("{\"list\":[1,2,[3]],\"o\":{\"k\":\"v\"},\"e\":[]}");
    std::string before = js(e);
    struct {
        const char* path;
        const char* found;  // null: no element
    } cases[] = {
        {"", nullptr},  // checked below
        {"list[-1]", "[3]"},     {"list[0]", "1"},   {"list[2].[0]", "3"},
        {"list[+1]", "2"},       {"list[]", "[3]"},  {"list[5]", nullptr},
        {"list[-2]", nullptr},   {"e[-1]", nullptr}, {"e[]", nullptr},
        {"o.k", "\"v\""},        {"o.k.z", nullptr}, {"list.a", nullptr},
        {"[0]", nullptr},        {"missing", nullptr},
    };
    for (const auto& c : cases) {
        // The empty path is skipped because null in its row would mean "not found". It has to
        // return the root itself, which is compared by address after the loop.
        if (!*c.path)
            continue;
        const element* f = e.c_get(c.path);
        if (!c.found) {
            EXPECT_EQ(f, nullptr) << c.path;
        } else {
            ASSERT_NE(f, nullptr) << c.path;
            EXPECT_EQ(js(*f), c.found) << c.path;
        }
    }
    EXPECT_EQ(e.c_get(""), &e);
    EXPECT_EQ(js(e), before);
    element arr = json("[1]");
    EXPECT_EQ(arr.c_get("a"), nullptr);
}

// Removal finds its target as reading does, so list[] drops the last item and list[+1] drops index
// 1, with later items moving down. A path made only of dots has no names left and is refused; it
// does not count as the empty path, which resets the root to null.
TEST(Element, Reset) {
    struct {
        const char* before;
        const char* path;
        const char* after;  // null: "invalid_path" and no change
    } cases[] = {
        {"{\"list\":[]}", "list[]", nullptr},
        {"{\"a\":1}", "missing.key", nullptr},
        {"{\"a\":1}", "missing", nullptr},
        {"{\"a\":1}", "...", nullptr},
        {"{\"a\":1}", "a[0]", nullptr},
        {"{\"a\":[1]}", "a[1]", nullptr},
        {"{\"a\":[1]}", "a[-2]", nullptr},
        {"{\"a\":[1]}", "a.x", nullptr},
        {"[1,2]", "x", nullptr},
        {"{\"list\":[1,2,3]}", "list[]", "{\"list\":[1,2]}"},
        {"{\"list\":[1,2,3]}", "list[0]", "{\"list\":[2,3]}"},
        {"{\"list\":[1,2,3]}", "list[+1]", "{\"list\":[1,3]}"},
        {"{\"a\":{\"b\":1,\"c\":2}}", "a.b", "{\"a\":{\"c\":2}}"},
        {"{\"a\":{\"b\":1,\"c\":2}}", "..a..b.", "{\"a\":{\"c\":2}}"},  // empty pieces dropped
        {"{\"a\":[[1,2]]}", "a[0].[1]", "{\"a\":[[1]]}"},
        {"{\"a\":[{\"k\":1,\"j\":2}]}", "a[0].k", "{\"a\":[{\"j\":2}]}"},
        {"[5,6]", "[1]", "[5]"},
    };
    for (const auto& c : cases) {
        element e = json(c.before);
        if (!c.after) {
            EXPECT_EQ(invalid_path_text(e, c.path), "invalid_path") << c.before << " reset " << c.path;
            EXPECT_EQ(js(e), c.before);
        } else {
            e.reset(c.path);
            EXPECT_EQ(js(e), c.after) << c.before << " reset " << c.path;
        }
    }
    element e = json("{\"a\":1}");
    e.reset("");
    EXPECT_TRUE(e.is_null());
}

TEST(Element, Equal) {
    element bin;
    bin.make_netbuf()->append("abc", 3);
    element str = json("\"abc\"");
    element other_bin;
    other_bin.make_netbuf()->append("abd", 3);
    // Strings and binary values are equal when their bytes are equal, whichever side each is on.
    // Numbers and strings do not mix in this way, as the case of 1 against "1" shows.
    EXPECT_TRUE(str.equal(bin));
    EXPECT_TRUE(bin.equal(str));
    EXPECT_TRUE(bin.equal(bin));
    EXPECT_FALSE(bin.equal(other_bin));
    EXPECT_FALSE(json("1").equal(json("\"1\"")));
    EXPECT_FALSE(json("null").equal(json("0")));
    EXPECT_TRUE(json("null").equal(element()));
    // The parser also takes single quotes and a missing comma, so both texts give the same tree.
    EXPECT_TRUE(json("{\"a\":[1,{\"b\":null}]}").equal(json("{'a':[1 {'b':null}]}")));
    EXPECT_FALSE(json("{\"a\":1}").equal(json("{\"b\":1}")));
    EXPECT_FALSE(json("{\"a\":1}").equal(json("{\"a\":1,\"b\":1}")));
    EXPECT_FALSE(json("[1,2]").equal(json("[2,1]")));
    EXPECT_FALSE(json("[]").equal(json("{}")));

    element raw;
    raw.make_raw_javascript()->assign("1");
    // Raw script is not symmetric here: on the right of a number it just compares unequal, but on
    // the left it throws, even when compared with itself. Swapping the operands therefore changes
    // the outcome.
    EXPECT_FALSE(json("1").equal(raw));
    EXPECT_THROW(raw.equal(json("1")), tovu::exception);
    element raw_nb;
    raw_nb.make_raw_javascript_nb()->append("1", 1);
    EXPECT_THROW(raw_nb.equal(raw_nb), tovu::exception);
    try {
        raw.equal(raw);
    } catch (const tovu::exception& ex) {
        EXPECT_NE(std::string(ex.what()).find("'equal'"), std::string::npos) << ex.what();
    }
}

// Objects are merged key by key at each depth; other kinds replace the destination whole, so [1,2]
// merged with [3] gives [3]. A null in the source is stored as a value and does not remove the
// key.
TEST(Element, MergeOverwrite) {
    struct {
        const char* dst;
        const char* src;
        const char* result;
    } cases[] = {
        {"{\"a\":{\"x\":1},\"b\":[1]}", "{\"a\":{\"y\":2},\"b\":[2]}", "{\"a\":{\"x\":1,\"y\":2},\"b\":[2]}"},
        {"{\"a\":{\"x\":{\"p\":1}}}", "{\"a\":{\"x\":{\"q\":2}}}", "{\"a\":{\"x\":{\"p\":1,\"q\":2}}}"},
        {"{\"a\":1}", "null", "null"},
        {"{\"a\":1}", "{\"a\":null}", "{\"a\":null}"},
        {"[1,2]", "[3]", "[3]"},
        {"5", "{\"k\":1}", "{\"k\":1}"},
    };
    for (const auto& c : cases) {
        element d = json(c.dst);
        vorqjson::merge_overwrite(d, json(c.src));
        EXPECT_EQ(js(d), c.result) << c.dst << " <- " << c.src;
    }
    // A source inside the destination.
    element d = json("{\"a\":{\"b\":{\"c\":1}}}");
    vorqjson::merge_overwrite(d, *d.c_get("a.b"));
    EXPECT_EQ(js(d), "{\"a\":{\"b\":{\"c\":1}},\"c\":1}");
    element n = json("{\"a\":{\"b\":1}}");
    // The source lives inside the value being replaced. Overwriting a destroys the object that
    // holds b, so the merge has to secure the 1 before it lets go of the old contents.
    vorqjson::merge_overwrite(n.get("a"), *n.c_get("a.b"));
    EXPECT_EQ(js(n), "{\"a\":1}");
}

TEST(Element, ConversionsFromElements) {
    element e = json("{\"n\":2,\"one\":1,\"s\":\"true\",\"S\":\"TRUE\",\"a\":[\"x\",1,\"y\",\"x\"],"
                     "\"m\":{\"k\":\"v\",\"j\":3}}");
    bool b = true;
    // The return value says whether a conversion took place, and the result goes to the second
    // argument. The number 2 converts, but to false, since only 1 counts as true; likewise the
    // text "true" gives true and "TRUE" gives false.
    EXPECT_TRUE(vorqjson::simplify(e.c_get("n"), b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(vorqjson::c_get_value(e, "one", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(vorqjson::c_get_value(e, "S", b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(vorqjson::c_get_value(e, "s", b));
    EXPECT_TRUE(b);
    b = true;
    EXPECT_FALSE(vorqjson::c_get_value(e, "a", b));
    EXPECT_TRUE(b);  // unchanged
    EXPECT_FALSE(vorqjson::simplify(static_cast<const element*>(nullptr), b));

    long long n = 42;
    // The text "true" is not a number, so the call reports failure and the target keeps its 42.
    EXPECT_FALSE(vorqjson::c_get_value(e, "s", n));
    EXPECT_EQ(n, 42);
    EXPECT_TRUE(vorqjson::c_get_value(e, "n", n));
    EXPECT_EQ(n, 2);

    std::string s = "keep";
    EXPECT_FALSE(vorqjson::c_get_value(e, "n", s));
    EXPECT_EQ(s, "keep");
    element bin;
    bin.make_netbuf()->append("raw", 3);
    EXPECT_TRUE(vorqjson::simplify(&bin, s));
    EXPECT_EQ(s, "raw");

    std::vector<std::string> v = {"old"};
    EXPECT_TRUE(vorqjson::c_get_value(e, "a", v));
    // The old content is dropped and the number 1 in the list is skipped. Order and the repeated
    // "x" survive in a vector, while the set below folds them together.
    EXPECT_EQ(v, (std::vector<std::string>{"x", "y", "x"}));
    std::set<std::string> st;
    EXPECT_TRUE(vorqjson::c_get_value(e, "a", st));
    EXPECT_EQ(st, (std::set<std::string>{"x", "y"}));
    std::map<std::string, std::string> m = {{"old", "1"}};
    EXPECT_TRUE(vorqjson::c_get_value(e, "m", m));
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "v"}}));
    m = {{"old", "1"}};
    EXPECT_FALSE(vorqjson::c_get_value(e, "a", m));  // wrong kind: not cleared
    EXPECT_EQ(m.size(), 1u);
    std::map<std::string, long long> mn;
    // The value type selects which entries are taken: from the same object the string map got k
    // and this one gets only j.
    EXPECT_TRUE(vorqjson::c_get_value(e, "m", mn));
    EXPECT_EQ(mn, (std::map<std::string, long long>{{"j", 3}}));

    bool found = true;
    EXPECT_TRUE(vorqjson::c_get_value<bool>(e, "missing", &found, true));
    EXPECT_FALSE(found);
    EXPECT_TRUE(vorqjson::c_get_value<bool>(e, "one", &found, false));
    EXPECT_TRUE(found);
    // A present value wins over the default: 2 converts to false although the default is true. The
    // found pointer may be null when the caller does not need the answer.
    EXPECT_FALSE(vorqjson::c_get_value<bool>(e, "n", nullptr, true));
}

TEST(Element, GetValueAuto) {
    element e = json("{\"s\":\"text\",\"n\":5}");
    e.get("b").make_netbuf()->append("bytes", 5);
    bool found = false;
    EXPECT_EQ(e.c_get_value_auto("s", &found, std::string("d")), "text");
    EXPECT_TRUE(found);
    EXPECT_EQ(e.c_get_value_auto("b", &found, std::string("d")), "bytes");
    EXPECT_TRUE(found);
    // The type of the default decides the type of the result. Strings and binary values both fit,
    // but a number is not turned into text, so the default comes back and found is false as if the
    // key were absent.
    EXPECT_EQ(e.c_get_value_auto("n", &found, std::string("d")), "d");
    EXPECT_FALSE(found);
    EXPECT_EQ(e.c_get_value_auto("x", nullptr, std::string("d")), "d");

    netbuf def = netbuf::from_string("def");
    EXPECT_EQ(e.c_get_value_auto("s", &found, def).to_string(), "text");
    EXPECT_TRUE(found);
    netbuf view = e.c_get_value_auto("b", &found, def);
    EXPECT_EQ(view.to_string(), "bytes");
    EXPECT_EQ(e.c_get_value_auto("n", &found, def).to_string(), "def");
    EXPECT_FALSE(found);
}

TEST(Element, ConversionsToElements) {
    using vorqjson::elementencode;
    // Booleans have no kind of their own and become the numbers 1 and 0, which the reading
    // conversions above turn back into booleans.
    EXPECT_EQ(js(elementencode(true).value), "1");
    EXPECT_EQ(js(elementencode(false).value), "0");
    EXPECT_EQ(js(elementencode(-7).value), "-7");
    // Two to the power of 40 does not fit in 32 bits, so a narrowing step on the way would show in
    // the text.
    EXPECT_EQ(js(elementencode(1LL << 40).value), "1099511627776");
    EXPECT_EQ(js(elementencode("t").value), "\"t\"");
    EXPECT_EQ(js(elementencode(static_cast<const char*>(nullptr)).value), "\"\"");
    EXPECT_EQ(js(elementencode(std::vector<std::string>{"b", "a"}).value), "[\"b\",\"a\"]");
    EXPECT_EQ(js(elementencode(std::set<std::string>{"b", "a"}).value), "[\"a\",\"b\"]");
    EXPECT_EQ(js(elementencode(std::map<std::string, std::string>{{"k", "v"}}).value), "{\"k\":\"v\"}");
    EXPECT_EQ(js(elementencode(std::map<std::string, long long>{{"k", 1}}).value), "{\"k\":1}");
    EXPECT_EQ(js(elementencode(std::map<std::string, std::map<std::string, std::string>>{{"o", {{"k", "v"}}}})
                     .value),
              "{\"o\":{\"k\":\"v\"}}");
    EXPECT_EQ(js(elementencode(vorqjson::array_type{json("1"), json("[]")}).value), "[1,[]]");
    EXPECT_EQ(js(elementencode(vorqjson::object_type{{"x", json("{}")}}).value), "{\"x\":{}}");

    element e = json("{\"old\":1}");
    // Setting replaces the whole element, so the entry old is gone afterwards. This is the
    // opposite of encode_map at the end of the test, which adds to an existing object.
    e.set(std::map<std::string, std::string>{{"a", "b"}});
    EXPECT_EQ(js(e), "{\"a\":\"b\"}");
    e.set(vorqjson::array_type{json("2")});
    EXPECT_EQ(js(e), "[2]");
    std::vector<std::map<std::string, element>> rows = {{{"r", json("1")}}, {{"r", json("2")}}};
    e.set_array(rows.begin(), rows.end());
    EXPECT_EQ(js(e), "[{\"r\":1},{\"r\":2}]");
    std::vector<std::string> words = {"x"};
    e.set_array(words.begin(), words.end());
    EXPECT_EQ(js(e), "[\"x\"]");

    // An existing object keeps its entries; the list ends at the first null.
    element m = json("{\"keep\":1,\"k1\":2}");
    // Names and values alternate. k1 overwrites the number 2, k2 is added, and k3 has a null in
    // its value place, so it is not stored and k4 is not reached.
    const char* pairs[] = {"k1", "v1", "k2", "v2", "k3", nullptr, "k4", "v4"};
    vorqjson::encode_map(m, pairs);
    EXPECT_EQ(js(m), "{\"k1\":\"v1\",\"k2\":\"v2\",\"keep\":1}");
}

namespace {

// Writes each change as path=value followed by a space, in the map's own order, so the expected
// texts end in a space and a change to the root starts with a bare equals sign.
std::string changes_text(const vorqjson::change_map& changes) {
    std::string s;
    for (const auto& c : changes)
        s += c.first + "=" + c.second.to_javascript() + " ";
    return s;
}

}  // namespace

TEST(Element, ChangeExpansion) {
    vorqjson::change_map changes;
    vorqjson::modify_expand("x", json("{\"a\":1,\"b\":[2]}"), changes);
    // Containers are recorded empty and their contents as separate entries. The parent's path
    // comes first in the map, so going through it in order creates x.b before x.b[0] is written.
    // An array inside an array gets a dot before its index, as in a[0].[0].
    EXPECT_EQ(changes_text(changes), "x={} x.a=1 x.b=[] x.b[0]=2 ");
    changes.clear();
    vorqjson::modify_expand("", json("{\"a\":[[3]]}"), changes);
    EXPECT_EQ(changes_text(changes), "={} a=[] a[0]=[] a[0].[0]=3 ");

    struct {
        const char* root;
        const char* path;
        const char* expanded;
        const char* recorded;
    } cases[] = {
        {"{\"a\":{\"list\":[1,2]}}", "a.list[]", "a.list[2]", ""},
        {"{}", "a.list[]", "a.list[0]", "a={} a.list=[] "},
        {"{}", "a.list[+]", "a.list[0]", "a={} a.list=[] "},
        {"{\"a\":[{},{}]}", "a[1].b", "a[1].b", ""},
        {"{\"a\":[{},{}]}", "a[+1]", "a[1]", ""},
        {"{\"x\":5}", "x.y", "x.y", "x={} "},
        {"[1]", "k", "k", "={} "},
        {"{}", "a..b", "a..b", "a={} a.={} "},
        // A bare index step continues the array in place: no object is
        // recorded over it, and the path comes out in its one canonical form.
        {"{\"a\":[1,2,3]}", "a.[2]", "a[2]", ""},
        {"{\"a\":[1,2,3]}", "a.[]", "a[3]", ""},
        {"[[1]]", "[0].[]", "[0].[1]", ""},
        {"{\"a\":[[1]]}", "a[0].[]", "a[0].[1]", ""},
    };
    for (const auto& c : cases) {
        changes.clear();
        // Returns the path with its position settled and records only the containers that must be
        // created first. For a.list[] on {} that is a and a.list, and the result is a.list[0]. In
        // x.y on {"x":5} the number gives way to an empty object. Unlike removal, an empty name
        // between dots is kept as a real key.
        EXPECT_EQ(vorqjson::element_path_expand(json(c.root), c.path, changes), c.expanded)
            << c.root << " " << c.path;
        EXPECT_EQ(changes_text(changes), c.recorded) << c.root << " " << c.path;
    }

    changes.clear();
    std::vector<vorqjson::modify> mods = {
        {"a.b", json("{\"c\":1}")},
        {"x.y", element()},
        {"list[]", json("5")},
        {"list[]", json("6")},  // the second append of a batch takes the next index
    };
    // The root still has one item when the second append is expanded, so index 2 can only come
    // from also counting list[1], already recorded in changes. The empty element for x.y is
    // recorded as a null value, with x created before it.
    vorqjson::element_modify_expand(json("{\"list\":[0]}"), mods, changes);
    EXPECT_EQ(changes_text(changes), "a={} a.b={} a.b.c=1 list[1]=5 list[2]=6 x={} x.y=null ");
}
