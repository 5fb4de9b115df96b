/*
 * Tests the views and function tables that carry elements, strings, maps and futures across a
 * plug-in boundary. The Views tests copy values through read and write views, and swap in
 * hand-built tables to provoke errors or record calls. The FutureTable tests call the future
 * operations on framework futures directly. The PeerTest tests exchange futures with a library
 * loaded once through dlopen, whose text reports show what arrived on its side. A framework future
 * is lent out through handed_out, which frees the handle at scope end, while the test reads the
 * outcome from the future itself.
 */
#include "tovu-rpt/tovu_abi_xapi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/vorqjson.h"

using velmora_test::eventually;
using velmora_test::failure_text;

namespace {

using tovu::exception;
using tovu::fut;
using vorqjson::element;
// A view pairs a function table, ops, with an opaque pointer, object. Operations are called as
// view.ops->op(view.object, ...), so the same test code works whichever side supplied the table.
typedef xapi_fut<element> xfut;

element str(const std::string& s) {
    element e;
    *e.make_string() = s;
    return e;
}
element num(long long v) {
    element e;
    *e.make_number() = v;
    return e;
}

// Same kind and value; raw JavaScript (which equal refuses) by its text.
bool same(const element& a, const element& b) {
    // Comparing the kinds first means both accessors below are used on elements of the same kind.
    if (a.type() != b.type())
        return false;
    if (a.type() == element::type_raw_javascript)
        return *a.c_string() == *b.c_string();
    // Both buffers are flattened before comparing, so the result depends on their bytes and not on
    // how those are split into chunks.
    if (a.type() == element::type_raw_javascript_nb)
        return a.c_netbuf()->to_string() == b.c_netbuf()->to_string();
    return a.equal(b);
}

// Returns the address of the first chunk, or null when the buffer has none. Callers compare the
// pointers themselves to tell shared memory from an equal copy.
const char* first_bytes(const netbuf& nb) {
    netbuf::iterator it(nb);
    const char* data = nullptr;
    int length = 0;
    if (it.valid())
        it.get(data, length);
    return data;
}

// The stand-in plug-in, loaded by absolute path.
struct peer {
    // If dlopen fails, the constructor stops early and the function pointers keep their null
    // initialisers. The failure is reported by PeerTest::SetUp, which must therefore check handle
    // before a test calls through the peer.
    peer() {
        handle = dlopen(XAPI_PEER_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        load(set_sample, "peer_set_sample");
        load(fail, "peer_fail");
        load(try_exception, "peer_try_exception");
        load(get, "peer_get");
        load(new_future, "peer_new_future");
        load(future_report, "peer_future_report");
        load(free_future, "peer_free_future");
        load(old_future, "peer_old_future");
        load(watch, "peer_watch");
        load(watch_report, "peer_watch_report");
        load(unwatch, "peer_unwatch");
    }
    // F is deduced from the member passed in, so the cast always matches that member's declared
    // signature. The compiler cannot check it against the library: a signature changed there must
    // be changed here as well.
    template <class F>
    void load(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
    }
    // The peer fills a buffer owned by the caller, and the std::string is built on this side from
    // the text up to its NUL.
    std::string report(const xfut& f) const {
        char buf[512];
        future_report(f, buf, sizeof buf);
        return buf;
    }
    std::string watched() const {
        char buf[512];
        watch_report(buf, sizeof buf);
        return buf;
    }

    void* handle = nullptr;
    void (*set_sample)(xfut) = nullptr;
    void (*fail)(xfut, const char*) = nullptr;
    // Returns 1 and fills the buffer when the future has failed, and 0 while it is pending.
    int (*try_exception)(xfut, char*, size_t) = nullptr;
    // Returns 1 with the value rendered as text, or 0 when the future holds a failure.
    int (*get)(xfut, char*, size_t) = nullptr;
    void (*new_future)(xfut*) = nullptr;
    void (*future_report)(xfut, char*, size_t) = nullptr;
    void (*free_future)(xfut) = nullptr;
    // The first argument picks the outcome: 0 yields a future holding "legacy", 1 one that failed
    // with "old failure".
    void (*old_future)(int, xfut*) = nullptr;
    void (*watch)(xfut) = nullptr;
    void (*watch_report)(char*, size_t) = nullptr;
    // Returns 1 when a registered record was removed and 0 when there was none left to remove.
    int (*unwatch)(xfut) = nullptr;
};

// The function-local static loads the library on the first call, and later calls share that
// instance.
const peer& the_peer() {
    static peer p;
    return p;
}

// A framework future handed out as a view, freed at the end of the scope.
struct handed_out {
    // The view owns one handle on the future, released exactly once by the destructor. The future
    // passed in is not consumed and can still be read after the handle is gone.
    explicit handed_out(const fut<element>& f) : view(tovu::fut_to_xapi(f)) {}
    ~handed_out() { view.ops->xapi_del(view.object); }
    xfut view;
};

class PeerTest : public ::testing::Test {
protected:
    // A fatal assertion in SetUp makes gtest skip the test body, so no null function pointer gets
    // called. The message is evaluated only on failure, when dlerror still describes the failed
    // load.
    void SetUp() override { ASSERT_NE(the_peer().handle, nullptr) << dlerror(); }
    // Polls for g_ptask_counter to return to 0, because a task on a pool thread may finish
    // slightly after its result is visible. Work left behind by one test would otherwise run into
    // the next.
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return tovu::counter_value(&tovu::g_ptask_counter) == 0; }));
    }
    const peer& p = the_peer();
};

TEST(Views, ElementRoundTripsEveryKind) {
    element nested;
    // The keys contain path characters such as the dot and brackets, and must come through the
    // views as plain key text. The second use of "list[]" turns its string into an array, so the
    // object also carries an array value.
    nested["a.b"] = num(1);
    nested["list[]"] = str("x");
    nested["list[]"].make_array();
    element raw;
    *raw.make_raw_javascript() = "function(){}";
    // The explicit length of 6 keeps the embedded NUL and the three bytes after it; a length taken
    // from the C string would stop at 2.
    element binary;
    *binary.make_netbuf() = netbuf::from_string(std::string("by\0tes", 6));
    element raw_nb;
    *raw_nb.make_raw_javascript_nb() = netbuf::from_string("[true]");
    const std::vector<element> cases = {
        element(), str(std::string("a\0b", 3)), str(""), num(LLONG_MIN + 1), num(LLONG_MAX),
        raw,       nested,                     binary,  raw_nb};
    for (const element& e : cases) {
        SCOPED_TRACE(e.type());
        // The target starts with a different value, so make has to replace what is there instead
        // of relying on an empty element.
        element copy = str("left over");
        xapi_in<element>(e).make(copy);
        EXPECT_TRUE(same(copy, e));
        if (e.c_netbuf()) {
            // Buffers share the viewed memory.
            EXPECT_EQ(first_bytes(*copy.c_netbuf()), first_bytes(*e.c_netbuf()));
        }
        // And through a write view.
        element out;
        xapi_out<element>(out).set(e);
        EXPECT_TRUE(same(out, e));
    }
}

TEST(Views, EmptyResultsAndUnknownKinds) {
    // The element is a named local because v refers to it across several statements. A view on a
    // temporary, as in the str("5") case below, is valid only within its own full expression.
    const element n = num(5);
    const xapi_in<element> v(n);
    // 4 is the kind code reported for a number. Getters for another kind answer with a null view
    // instead of throwing, and get_num_ on the string "5" gives 0, since no text is converted.
    EXPECT_EQ(v.type_(), 4);
    EXPECT_EQ(v.get_str_().object, nullptr);
    EXPECT_EQ(v.get_str_raw_().object, nullptr);
    EXPECT_EQ(v.get_array_().object, nullptr);
    EXPECT_EQ(v.get_obj_().object, nullptr);
    EXPECT_EQ(v.get_nb_().body, nullptr);
    EXPECT_EQ(xapi_in<element>(str("5")).get_num_(), 0);
    EXPECT_EQ(xapi_in<element>().type_(), -1);

    struct bad {
        static int32_t type(void*) { return 9; }
    };
    // The table is copied and a single entry replaced, so the view behaves like a local one except
    // that it reports kind 9.
    xapi_in<element>::table odd = xapi_in<element>::local_table;
    odd.type_ = &bad::type;
    element target = num(1);
    // The default view reports kind -1 and the altered one 9. Neither is a kind make can build, so
    // both must end in the same exception.
    for (const xapi_in<element>& view : {xapi_in<element>(), xapi_in<element>(&odd, &target)}) {
        try {
            view.make(target);
            ADD_FAILURE() << "no throw";
        } catch (const exception& e) {
            EXPECT_STREQ(e.what(), ":Error in 'make'");
        }
    }
}

TEST(Views, StringCompare) {
    struct row {
        std::string a, b;
        int sign;
    };
    // The pairs with an embedded NUL differ only in their third byte, so a comparison that stops
    // at the NUL would call them equal. The last row needs unsigned bytes: 0xff is 255 and sorts
    // after 'a' at 97, but would sort before it as a negative signed char.
    const row rows[] = {{"ab", "abc", -1},
                        {"abc", "ab", 1},
                        {"ab", "ab", 0},
                        {"", "", 0},
                        {"", "a", -1},
                        {"b", "a", 1},
                        {std::string("a\0b", 3), std::string("a\0c", 3), -1},
                        {"\xff", "a", 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.a + " vs " + r.b);
        const int c = xapi_in<std::string>(r.a).cmp(r.b.data(), r.b.size());
        // Only the sign of cmp matters, so the result is reduced to -1, 0 or 1: for c = -5 this
        // gives 0 - 1 = -1.
        EXPECT_EQ((c > 0) - (c < 0), r.sign);
    }
    EXPECT_EQ(xapi_in<std::string>(std::string("a\0b", 3)).str(), std::string("a\0b", 3));
}

TEST(Views, StringsAndStringMaps) {
    std::string target = "old";
    // The view writes straight into target. assign_ replaces the content and append_ extends it,
    // both with explicit lengths, so "abc" and then "de" leave "abcde".
    xapi_out<std::string> out(target);
    out.assign_("abc", 3);
    out.append_("de", 2);
    EXPECT_EQ(target, "abcde");
    out.clear_();
    EXPECT_EQ(target, "");

    const std::map<std::string, std::string> m = {{"b", "2"}, {"a", "1"}, {"c", "3"}};
    const xapi_in<std::map<std::string, std::string>> in(m);
    EXPECT_EQ(in.size_(), 3u);
    EXPECT_TRUE(in.has_(xapi_in<std::string>(std::string("b"))));
    EXPECT_FALSE(in.has_(xapi_in<std::string>(std::string("z"))));
    std::string value;
    EXPECT_TRUE(in.get_(xapi_in<std::string>(std::string("c")), xapi_out<std::string>(value)));
    EXPECT_EQ(value, "3");
    EXPECT_FALSE(in.get_(xapi_in<std::string>(std::string("z")), xapi_out<std::string>(value)));
    std::vector<std::string> order;
    // The callback crosses the table as a plain function pointer, so the lambda captures nothing
    // and receives its vector through the user argument. The map was written as b, a, c but is
    // visited in key order.
    in.insert_all_(
        [](void* user, xapi_in<std::string> k, xapi_in<std::string> v) {
            static_cast<std::vector<std::string>*>(user)->push_back(k.str() + "=" + v.str());
        },
        &order);
    EXPECT_EQ(order, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    // The stale entry must vanish, which shows that copy_to replaces the target and does not merge
    // into it.
    std::map<std::string, std::string> copy = {{"stale", "x"}};
    in.copy_to(copy);
    EXPECT_EQ(copy, m);

    // Assignment clears the target first, then inserts in key order.
    std::map<std::string, std::string> dest = {{"stale", "x"}, {"a", "old"}};
    xapi_out<std::map<std::string, std::string>> dest_view(dest);
    dest_view = m;
    EXPECT_EQ(dest, m);
    // Stands in for a real map behind the write view: the object pointer is a vector of strings,
    // and each table call appends one line, making the order of calls visible.
    struct recorder {
        static void clear(void* o) { static_cast<std::vector<std::string>*>(o)->push_back("clear"); }
        static void insert(void* o, xapi_in<std::string> k, xapi_in<std::string> v) {
            static_cast<std::vector<std::string>*>(o)->push_back(k.str() + "=" + v.str());
        }
    };
    const xapi_out<std::map<std::string, std::string>>::table rec_table = {0, &recorder::clear,
                                                                          &recorder::insert};
    std::vector<std::string> calls;
    xapi_out<std::map<std::string, std::string>>(&rec_table, &calls) = m;
    EXPECT_EQ(calls, (std::vector<std::string>{"clear", "a=1", "b=2", "c=3"}));
}

TEST(Views, ElementMapAndSmallValues) {
    element obj;
    obj["x"] = num(1);
    obj["y"] = str("two");
    const xapi_in<std::map<std::string, element>> m = xapi_in<element>(obj).get_obj_();
    EXPECT_EQ(m.size_(), 2u);
    EXPECT_TRUE(m.has_(xapi_in<std::string>(std::string("y"))));
    element y;
    EXPECT_TRUE(m.get_(xapi_in<std::string>(std::string("y")), xapi_out<element>(y)));
    EXPECT_TRUE(same(y, str("two")));
    std::map<std::string, element> copy;
    // insert_ has the callback signature that insert_all_ expects and treats the user pointer as
    // the std::map to fill, so copy must have exactly that type.
    m.insert_all_(&xapi_in<std::map<std::string, element>>::insert_, &copy);
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_TRUE(same(copy["x"], num(1)));

    bool flag = false;
    xapi_out<bool>(flag).set_(true);
    EXPECT_TRUE(flag);
    // The numbers 3 and 7 are cast in without regard to named enumerators: the view has to pass
    // the integer through unchanged. An empty view answers -1.
    plugin_abi::settings_origin origin = static_cast<plugin_abi::settings_origin>(3);
    EXPECT_EQ(int(xapi_in<plugin_abi::settings_origin>(origin).get_()), 3);
    xapi_out<plugin_abi::settings_origin>(origin).set_(static_cast<plugin_abi::settings_origin>(7));
    EXPECT_EQ(int(origin), 7);
    EXPECT_EQ(int(xapi_in<plugin_abi::settings_origin>().get_()), -1);
}

TEST(FutureTable, PackedVersionTwoWithElevenSlots) {
    // The layout is read as raw bytes: a 4-byte version, then pointer n at offset 4 + 8 * n. The
    // last of the 11 slots starts at 84 and ends at 92, the expected size. Those offsets are not
    // multiples of 8, hence memcpy instead of a pointer dereference.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&tovu::fut_xapi_table());
    int32_t version;
    std::memcpy(&version, bytes, 4);
    EXPECT_EQ(version, 2);
    for (int slot = 0; slot < 11; ++slot) {
        void* fn;
        std::memcpy(&fn, bytes + 4 + 8 * slot, 8);
        EXPECT_NE(fn, nullptr) << "slot " << slot;
    }
    EXPECT_EQ(sizeof(xfut::table), 92u);
}

TEST(FutureTable, OperationsNeverThrow) {
    const xfut::table& t = tovu::fut_xapi_table();
    fut<element> f;
    handed_out h(f);
    void* copy = t.xapi_copy(h.view.object);
    ASSERT_NE(copy, nullptr);
    element out = str("untouched");
    // The deprecated getters report through their return value: null means out was filled, and a
    // non-null text, even an empty one, means it was not.
    EXPECT_STREQ(t.xapi_get_deprecated(copy, xapi_out<element>(out)), "");  // pending
    EXPECT_EQ(t.xapi_try_exception(copy), nullptr);
    const element value = str("through a copy");
    // The value is set through the copy, which is then deleted. It must still reach f, because
    // both handles refer to one shared future.
    t.xapi_set(copy, xapi_in<element>(value));
    t.xapi_del(copy);
    EXPECT_TRUE(same(f.get(), value));
    // A second outcome is swallowed.
    t.xapi_set(h.view.object, xapi_in<element>(num(1)));
    t.xapi_set_exception(h.view.object, "late");
    EXPECT_TRUE(same(f.get(), value));
    EXPECT_EQ(t.xapi_get_deprecated(h.view.object, xapi_out<element>(out)), nullptr);
    EXPECT_TRUE(same(out, value));
    EXPECT_EQ(t.xapi_remove_notify(h.view.object, nullptr), 0);

    fut<element> failed;
    handed_out hf(failed);
    t.xapi_set_exception(hf.view.object, "plain text");
    EXPECT_EQ(failure_text(failed), "plain text");
    EXPECT_STREQ(t.xapi_try_exception(hf.view.object), "plain text");
    // For a failed future the deprecated call says only that there is no value; the reason has to
    // be fetched with xapi_try_exception.
    EXPECT_STREQ(t.xapi_sync_deprecated(hf.view.object, xapi_out<element>(out)), "");

    // A bad kind from the setter's view leaves the future pending.
    fut<element> untouched;
    handed_out hu(untouched);
    t.xapi_set(hu.view.object, xapi_in<element>());
    // Reading a pending future throws this text instead of waiting, so the tests use it to
    // recognise a future that has no outcome yet.
    EXPECT_EQ(failure_text(untouched), ":Error in 'get'");

    // Null objects are ignored.
    t.xapi_del(nullptr);
    EXPECT_EQ(t.xapi_copy(nullptr), nullptr);
    t.xapi_set(nullptr, xapi_in<element>(value));
    t.xapi_set_exception(nullptr, "x");
    EXPECT_EQ(t.xapi_try_exception(nullptr), nullptr);

    // The deprecated wait.
    fut<element> later;
    handed_out hl(later);
    // The delay makes it likely that the call below finds the future pending and has to wait,
    // though the checks hold in either order. The thread uses later by reference and is joined
    // before the end of the test.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        later.set(num(3));
    });
    EXPECT_EQ(t.xapi_sync_deprecated(hl.view.object, xapi_out<element>(out)), nullptr);
    setter.join();
    EXPECT_TRUE(same(out, num(3)));
}

TEST(FutureTable, CopyIntoBetweenFrameworkFutures) {
    fut<element> src(str("value"));
    fut<element> dst;
    {
        // Both handles are freed before the check, so the outcome must already be stored in the
        // destination future and not depend on the views.
        handed_out s(src), d(dst);
        s.view.copy_into(d.view);
    }
    EXPECT_TRUE(same(dst.get(), str("value")));

    fut<element> bad, bad_dst;
    bad.set_exception(exception("no value"));
    {
        handed_out s(bad), d(bad_dst);
        s.view.copy_into(d.view);
    }
    EXPECT_EQ(failure_text(bad_dst), "no value");
}

// px on the immediate executor into a framework future: a source given up
// may hand its value over, but one still held elsewhere keeps it whole.
TEST(FutureTable, PxIntoAFrameworkFutureGivesEachSourceItsDue) {
    // The long string makes a wrongly moved source noticeable, since its text would no longer be
    // there when kept is compared with tree.
    element tree;
    tree["name"] = str("a value longer than any short-string buffer");
    tree["count"] = num(3);
    struct row {
        const char* name;
        bool shared;  // a second handle on the source outlives the call
        bool fails;
    };
    const row rows[] = {
        {"given up", false, false},
        {"given up but held elsewhere", true, false},
        {"failed and given up", false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fut<element> source;
        if (r.fails)
            source.set_exception(exception("it broke"));
        else
            source.set(tree);
        // Copying the future adds a second handle on the same state, so px does not receive the
        // last one. In the other rows kept is an unrelated future and is not read.
        fut<element> kept = r.shared ? source : fut<element>();
        fut<element> target;
        {
            handed_out t(target);
            tovu::px(tovu::executor::immediate, t.view, std::move(source));
        }
        if (r.fails)
            EXPECT_EQ(failure_text(target), "it broke");
        else
            EXPECT_TRUE(same(target.get(), tree));
        if (r.shared)
            EXPECT_TRUE(same(kept.get(), tree));
    }

    // A pending source given up is still delivered when it resolves.
    fut<element> later, target;
    {
        // The target's handle is freed before later resolves, so px has to hold its own copy of
        // the destination for the delivery to work.
        handed_out t(target);
        tovu::px(tovu::executor::immediate, t.view, fut<element>(later));
    }
    later.set(tree);
    EXPECT_TRUE(same(target.get(), tree));
}

// A caller's answer as each kind of callee uses its view: answering at once
// (handing its own future over, or copying one still held elsewhere),
// through the table, through a copy kept to answer later, or not at all.
TEST(FutureTable, CallersAnswerTakesEachKindOfCallee) {
    const element value = str("an answer longer than any short-string buffer");
    enum callee { settled_given_up, settled_held, failed_given_up, through_table, kept_copy, silent };
    struct row {
        const char* name;
        callee how;
        const char* expected;  // the failure text, null for value
    };
    const row rows[] = {
        {"settled future given up", settled_given_up, nullptr},
        {"settled future held elsewhere", settled_held, nullptr},
        {"failed future given up", failed_given_up, "it broke"},
        {"value through the table", through_table, nullptr},
        {"copy answered after the call", kept_copy, nullptr},
        {"no answer", silent, ":Error in 'get'"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fut<element> held;
        xfut kept{};
        fut<element> result;
        {
            // The answer owns the view it lends to the callee. The result is taken once the callee
            // is done and is read only after answer has been destroyed, so it must stand on its
            // own.
            tovu::xapi_answer answer;
            const xfut view = answer.view();
            switch (r.how) {
                case settled_given_up:
                    tovu::px(tovu::executor::immediate, view, fut<element>(value));
                    break;
                case settled_held:
                    held = fut<element>(value);
                    tovu::px(tovu::executor::immediate, view, fut<element>(held));
                    break;
                case failed_given_up: {
                    fut<element> failed;
                    failed.set_exception(exception("it broke"));
                    tovu::px(tovu::executor::immediate, view, std::move(failed));
                    break;
                }
                case through_table:
                    view.ops->xapi_set(view.object, xapi_in<element>(value));
                    break;
                case kept_copy:
                    // The lent view ends with answer, so a callee that replies later needs its own
                    // handle from xapi_copy. That handle is used after the scope and released with
                    // xapi_del.
                    kept = xfut(view.ops, view.ops->xapi_copy(view.object));
                    break;
                case silent:
                    break;
            }
            result = answer.result();
        }
        if (r.how == kept_copy) {
            EXPECT_EQ(failure_text(result), ":Error in 'get'") << "pending until answered";
            kept.ops->xapi_set(kept.object, xapi_in<element>(value));
            kept.ops->xapi_del(kept.object);
        }
        if (r.expected)
            EXPECT_EQ(failure_text(result), r.expected);
        else
            EXPECT_TRUE(same(result.get(), value));
        if (r.how == settled_held)
            EXPECT_TRUE(same(held.get(), value)) << "the source keeps its value";
    }
}

TEST_F(PeerTest, PeerSetsAFrameworkFutureThroughItsOwnViews) {
    fut<element> f;
    handed_out h(f);
    p.set_sample(h.view);
    // Keys come out sorted, and the raw member is written unquoted. The peer's rendering below
    // marks it as raw(...), so it can be told from an ordinary array.
    EXPECT_EQ(f.get().to_javascript(),
              "{\"list\":[\"a\",-7,[]],\"n\":42,\"name\":\"peer\",\"nested\":{\"k\":\"v\"},"
              "\"none\":null,\"raw\":[1,2]}");
    char buf[256];
    EXPECT_EQ(p.get(h.view, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "{list:['a',-7,[]],n:42,name:'peer',nested:{k:'v'},none:null,raw:raw([1,2])}");
}

TEST_F(PeerTest, PeerReadsTheExceptionText) {
    fut<element> f;
    handed_out h(f);
    char buf[256] = "";
    EXPECT_EQ(p.try_exception(h.view, buf, sizeof buf), 0);
    // The streamed details are appended to the constructor text, and the peer must see the joined
    // string.
    exception e("framework failure");
    e.stream() << ": with details";
    f.set_exception(e);
    EXPECT_EQ(p.try_exception(h.view, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "framework failure: with details");
    EXPECT_EQ(p.get(h.view, buf, sizeof buf), 0);

    fut<element> g;
    handed_out hg(g);
    p.fail(hg.view, "set by the peer");
    EXPECT_EQ(failure_text(g), "set by the peer");
}

TEST_F(PeerTest, PxCompletesThePeersFuture) {
    tovu::thread_pool pool(2, 1000);
    struct row {
        const char* name;
        std::function<void(const fut<element>&)> outcome;
        const char* report;
    };
    element named;
    named["name"] = str("from the framework");
    named["count"] = num(2);
    // A report shows the state, the member called name and the number of handles on the peer's
    // future.
    const row rows[] = {
        {"value", [&](const fut<element>& f) { f.set(named); },
         "value {count:2,name:'from the framework'}|name='from the framework'|handles=1"},
        {"failure", [](const fut<element>& f) { f.set_exception(exception("it broke")); },
         "error it broke|name=|handles=1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        xfut pf;
        p.new_future(&pf);
        fut<element> f;
        tovu::px(pool.get_executor(), pf, f);
        EXPECT_EQ(p.report(pf), "pending|name=|handles=2");  // the task's own copy
        r.outcome(f);
        // Delivery runs on a pool thread, so the report is polled. Since handles=1 is part of the
        // expected text, the wait also covers the task releasing its copy.
        EXPECT_TRUE(eventually([&] { return p.report(pf) == r.report; })) << p.report(pf);
        p.free_future(pf);
    }

    // Already resolved, on the immediate executor: delivered within the call.
    xfut pf;
    p.new_future(&pf);
    tovu::px(tovu::executor::immediate, pf, fut<element>(num(8)));
    EXPECT_EQ(p.report(pf), "value 8|name=|handles=1");
    p.free_future(pf);

    // Discarded by its executor: the peer's future fails instead of waiting.
    p.new_future(&pf);
    fut<element> f;
    // A default-constructed executor drops the task handed to it when f resolves. Dropping it must
    // still settle the peer's future and release the extra handle, so no polling is needed.
    tovu::px(tovu::executor{}, pf, f);
    f.set(num(1));
    EXPECT_EQ(p.report(pf), "error :|name=|handles=1");
    p.free_future(pf);
}

TEST_F(PeerTest, CopyIntoFromAnOldTableReadsTheValue) {
    fut<element> ok, bad;
    {
        handed_out d_ok(ok), d_bad(bad);
        xfut old;
        p.old_future(0, &old);
        old.copy_into(d_ok.view);
        p.old_future(1, &old);
        old.copy_into(d_bad.view);
    }
    EXPECT_TRUE(same(ok.get(), str("legacy")));
    EXPECT_EQ(failure_text(bad), "old failure");
}

TEST_F(PeerTest, PeerRegistersAndRemovesARecord) {
    fut<element> pending;
    handed_out hp(pending);
    // Each watch starts a fresh report, which is why counted is 1 and not 2 after the second
    // registration. Notification happens inside set and set_exception, so the report is read
    // straight afterwards.
    p.watch(hp.view);
    EXPECT_EQ(p.watched(), "counted=1 values=0 failure= already=0");
    EXPECT_EQ(p.unwatch(hp.view), 1);
    EXPECT_EQ(p.unwatch(hp.view), 0);
    p.watch(hp.view);
    pending.set_exception(exception("heard"));
    EXPECT_EQ(p.watched(), "counted=1 values=0 failure=heard already=0");

    p.watch(hp.view);  // already failed
    EXPECT_EQ(p.watched(), "counted=0 values=0 failure= already=1");

    fut<element> resolved(num(1));
    handed_out hr(resolved);
    p.watch(hr.view);  // resolved: nothing to register, nothing to report
    EXPECT_EQ(p.watched(), "counted=0 values=0 failure= already=0");

    fut<element> later;
    handed_out hl(later);
    p.watch(hl.view);
    later.set(num(2));
    EXPECT_EQ(p.watched(), "counted=1 values=1 failure= already=0");
}

}  // namespace
