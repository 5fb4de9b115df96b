#include "tovu-rpt/vorqjson_dom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/jx_support.h"
#include "tovu-rpt/netbuf.h"

using vorqjson::element;
using vorqjson::modify;
using jx::json;

namespace {

const velmora_test::netbuf_start g_start;

std::string js(const element& e) { return e.to_javascript(); }

// Records each notify call as "path->value path->value ".
class recorder : public vorqjson::i_dom_notify_sink {
public:
    std::vector<std::string> calls;
    std::function<void(const std::vector<modify>&)> hook;

    void notify(const std::vector<modify>& changes) override {
        std::string s;
        for (const modify& m : changes)
            s += m.path + "->" + js(m.value) + " ";
        calls.push_back(s);
        if (hook)
            hook(changes);
    }
};

typedef tovu::refc_obj<recorder> recorder_ref;
typedef tovu::refc_obj<vorqjson::i_dom_notify_sink> sink_ref;

recorder_ref make_recorder() { return recorder_ref(new recorder); }

struct doc_fixture {
    tovu::refc_obj<vorqjson::i_dom> dom;
    std::map<std::string, recorder_ref> sinks;

    doc_fixture(const char* initial, std::vector<std::string> paths) : dom(vorqjson::create_dom(json(initial))) {
        for (const std::string& p : paths) {
            sinks[p] = make_recorder();
            dom->add_notify(p, sinks[p], false);
        }
    }
    std::vector<std::string> calls(const std::string& path) { return sinks[path]->calls; }
    std::string root() { return js(dom->get("")); }
};

typedef std::vector<std::string> calls_t;

}  // namespace

TEST(Document, SetDeliversRelativeChanges) {
    doc_fixture d("{}", {"", "a", "a.b", "a.c", "ab"});
    d.dom->set_number("a.b", 1);
    EXPECT_EQ(d.root(), "{\"a\":{\"b\":1}}");
    EXPECT_EQ(d.calls(""), (calls_t{"a->{} a.b->1 "}));
    EXPECT_EQ(d.calls("a"), (calls_t{"->{} .b->1 "}));
    EXPECT_EQ(d.calls("a.b"), (calls_t{"->1 "}));
    EXPECT_TRUE(d.calls("a.c").empty());
    EXPECT_TRUE(d.calls("ab").empty());

    // Setting a container replaces the subtree; a.y hears nothing although
    // it is gone.
    doc_fixture r("{\"a\":{\"y\":2}}", {"a", "a.y"});
    r.dom->set("a", json("{\"x\":1}"));
    EXPECT_EQ(r.root(), "{\"a\":{\"x\":1}}");
    EXPECT_EQ(r.calls("a"), (calls_t{"->{} .x->1 "}));
    EXPECT_TRUE(r.calls("a.y").empty());
}

TEST(Document, Deletions) {
    doc_fixture d("{\"a\":{\"b\":1,\"c\":2}}", {"a"});
    d.dom->set("a.b", element());
    EXPECT_EQ(d.root(), "{\"a\":{\"c\":2}}");
    EXPECT_EQ(d.calls("a"), (calls_t{".b->null "}));
    // Deleting a missing path changes nothing but is still reported.
    d.dom->set("a.zz", element());
    EXPECT_EQ(d.root(), "{\"a\":{\"c\":2}}");

    doc_fixture e("{}", {""});
    e.dom->set("x.y", element());
    EXPECT_EQ(e.root(), "{\"x\":{}}");
    EXPECT_EQ(e.calls(""), (calls_t{"x->{} x.y->null "}));
}

// A change get could not follow (too deep, also through dotted keys, or an
// index far past its array) is refused whole: nothing applied, nobody told.
TEST(Document, UnfollowablePathsChangeNothing) {
    doc_fixture d("{\"keep\":1,\"l\":[]}", {""});
    element deep;
    element* at = &deep;
    for (int i = 0; i < 600; ++i)
        at = &at->get("n");
    *at->make_number() = 1;
    element dotted;
    std::string key;
    for (int i = 0; i < 520; ++i)
        key += i ? ".k" : "k";
    *dotted.get("wrap").make_object()->emplace(key, element()).first->second.make_number() = 2;
    element one;
    *one.make_number() = 3;
    for (const auto& change : {modify("a", deep), modify("b", dotted), modify("l[222222220]", one)}) {
        EXPECT_THROW(d.dom->set(change.path, change.value), tovu::exception) << change.path;
        std::unique_ptr<vorqjson::i_dom::i_modify> batch(d.dom->create_modify(""));
        batch->get("fine") = one;
        batch->get(change.path) = change.value;
        EXPECT_THROW(batch->commit(), tovu::exception) << change.path;
    }
    EXPECT_EQ(d.root(), "{\"keep\":1,\"l\":[]}");
    EXPECT_TRUE(d.calls("").empty());
}

TEST(Document, AppendsAndArrays) {
    doc_fixture d("{\"list\":[]}", {"list", "list[1]"});
    d.dom->set_number("list[]", 5);
    d.dom->set_number("list[]", 5);
    EXPECT_EQ(d.root(), "{\"list\":[5,5]}");
    EXPECT_EQ(d.calls("list"), (calls_t{"[0]->5 ", "[1]->5 "}));
    EXPECT_EQ(d.calls("list[1]"), (calls_t{"->5 "}));

    // Nested arrays come out as they were set (their paths are "m[0].[1]",
    // not "m[0][1]", which would address m[0]).
    doc_fixture n("{}", {"m"});
    n.dom->set("m", json("[[1,2],[3],{\"k\":[4]}]"));
    EXPECT_EQ(n.root(), "{\"m\":[[1,2],[3],{\"k\":[4]}]}");
    EXPECT_EQ(n.calls("m"), (calls_t{"->[] [0]->[] [0].[0]->1 [0].[1]->2 [1]->[] [1].[0]->3 [2]->{} "
                                     "[2].k->[] [2].k[0]->4 "}));

    // An index step joined to a prefix ("a" + "[1]") changes the element in
    // place and keeps the rest of the array.
    doc_fixture p("{\"a\":[1,2,3]}", {"a", "a[1]"});
    std::unique_ptr<vorqjson::i_dom::i_modify> batch(p.dom->create_modify("a"));
    *batch->get("[1]").make_number() = 9;
    batch->commit();
    EXPECT_EQ(p.root(), "{\"a\":[1,9,3]}");
    EXPECT_EQ(p.calls("a"), (calls_t{"[1]->9 "}));
    EXPECT_EQ(p.calls("a[1]"), (calls_t{"->9 "}));
}

TEST(Document, SinksHearOnlyAtPathBoundaries) {
    doc_fixture d("{}", {"conn", "connection", "connection.status", "connection.stat"});
    d.dom->set_string("connection.status", "up");
    EXPECT_TRUE(d.calls("conn").empty());
    EXPECT_TRUE(d.calls("connection.stat").empty());
    EXPECT_EQ(d.calls("connection"), (calls_t{"->{} .status->\"up\" "}));
    EXPECT_EQ(d.calls("connection.status"), (calls_t{"->\"up\" "}));
}

TEST(Document, InitialNotification) {
    doc_fixture d("{\"a\":{\"b\":[1]}}", {});
    recorder_ref absent = make_recorder();
    recorder_ref present = make_recorder();
    d.dom->add_notify("a.x", absent, true);
    d.dom->add_notify("a", present, true);
    EXPECT_TRUE(absent->calls.empty());
    EXPECT_EQ(present->calls, (calls_t{"->{\"b\":[1]} "}));
    // The initial call runs without the lock: another thread can change the
    // document meanwhile.
    recorder_ref other = make_recorder();
    other->hook = [&](const std::vector<modify>&) {
        other->hook = nullptr;
        std::thread t([&] { d.dom->set_number("z", 1); });
        t.join();
    };
    d.dom->add_notify("", other, true);
    EXPECT_EQ(d.dom->get_number("z", nullptr, 0), 1);
    d.dom->add_notify("", sink_ref(), true);  // an empty handle is ignored
}

TEST(Document, RemovedSinksHearNothingMore) {
    doc_fixture d("{}", {"a"});
    d.dom->remove_notify("a", d.sinks["a"]);
    d.dom->remove_notify("a", d.sinks["a"]);
    d.dom->remove_notify("nowhere", d.sinks["a"]);
    d.dom->set_number("a", 1);
    EXPECT_TRUE(d.calls("a").empty());
}

TEST(Document, Reads) {
    doc_fixture d("{\"n\":5,\"s\":\"text\",\"o\":{\"k\":[1]}}", {});
    bool found = false;
    EXPECT_EQ(d.dom->get_number("n", &found, -1), 5);
    EXPECT_TRUE(found);
    EXPECT_EQ(d.dom->get_number("s", &found, -1), -1);
    EXPECT_FALSE(found);
    EXPECT_EQ(d.dom->get_string("s", &found, "d"), "text");
    EXPECT_TRUE(found);
    EXPECT_EQ(d.dom->get_string("missing", nullptr, "d"), "d");
    element bin;
    bin.make_netbuf()->append("bytes", 5);
    d.dom->set("b", bin);
    EXPECT_EQ(d.dom->get_string("b", &found, "d"), "d");
    EXPECT_FALSE(found);
    EXPECT_EQ(js(d.dom->get("o.k")), "[1]");
    EXPECT_TRUE(d.dom->get("o.x").is_null());
    std::string html = "old";
    d.dom->dump_html(html);
    EXPECT_EQ(html, vorqjson::dump_element_html(d.dom->get("")));
    EXPECT_EQ(html.rfind("<ul>", 0), 0u);
}

TEST(Document, PrefixPath) {
    struct {
        const char* prefix;
        const char* path;
        const char* joined;
    } cases[] = {
        {"a", "b", "a.b"}, {"", "b", "b"},     {"a", "", "a"},       {"a.", ".b", "a..b"},
        {"a.", "b", "a.b"}, {"a", ".b", "a.b"}, {"a", "[2]", "a.[2]"}, {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vorqjson::prefix_path(c.prefix, c.path), c.joined);
    element e = json("{\"a\":[0,1,2]}");
    EXPECT_EQ(e.c_get(vorqjson::prefix_path("a", "[2]")), e.c_get("a[2]"));
}

TEST(Document, BatchIsOneDelivery) {
    doc_fixture d("{}", {"p", ""});
    std::unique_ptr<vorqjson::i_dom::i_modify> batch(d.dom->create_modify("p"));
    *batch->get("a").make_number() = 1;
    *batch->get("b").make_number() = 2;
    EXPECT_EQ(batch->c_get("a"), nullptr);  // recorded changes are not visible yet
    batch->commit();
    EXPECT_EQ(d.root(), "{\"p\":{\"a\":1,\"b\":2}}");
    EXPECT_EQ(d.calls("p"), (calls_t{"->{} .a->1 .b->2 "}));
    EXPECT_EQ(d.calls(""), (calls_t{"p->{} p.a->1 p.b->2 "}));
    batch->commit();  // spent: nothing happens
    EXPECT_EQ(d.calls("p").size(), 1u);
    EXPECT_THROW(batch->c_get("a"), tovu::exception);

    // On an existing object there is no container change; a value left null
    // deletes.
    batch.reset(d.dom->create_modify("p"));
    ASSERT_NE(batch->c_get("a"), nullptr);
    EXPECT_EQ(js(*batch->c_get("a")), "1");
    batch->get("a");
    *batch->get("c").make_string() = "x";
    batch->commit();
    EXPECT_EQ(d.root(), "{\"p\":{\"b\":2,\"c\":\"x\"}}");
    EXPECT_EQ(d.calls("p").back(), ".a->null .c->\"x\" ");

    // Cancelled and destroyed batches change nothing and report nothing.
    batch.reset(d.dom->create_modify(""));
    *batch->get("q").make_number() = 1;
    batch->cancel();
    batch->cancel();
    batch.reset(d.dom->create_modify(""));
    *batch->get("q").make_number() = 1;
    batch.reset();
    EXPECT_EQ(d.root(), "{\"p\":{\"b\":2,\"c\":\"x\"}}");
    EXPECT_EQ(d.calls("").size(), 2u);
}

TEST(Document, BatchHoldsTheLockUntilItEnds) {
    for (int ending = 0; ending < 3; ++ending) {
        doc_fixture d("{}", {});
        vorqjson::i_dom::i_modify* batch = d.dom->create_modify("");
        *batch->get("mine").make_number() = 1;
        std::atomic<bool> done{false};
        std::thread other([&] {
            d.dom->set_number("theirs", 2);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load());
        if (ending == 0)
            batch->commit();
        else if (ending == 1)
            batch->cancel();
        else
            delete batch;  // destroying an open batch unlocks
        other.join();
        EXPECT_TRUE(done.load());
        if (ending != 2)
            delete batch;
        EXPECT_EQ(d.dom->get_number("mine", nullptr, 0), ending == 0 ? 1 : 0);
        EXPECT_EQ(d.dom->get_number("theirs", nullptr, 0), 2);
    }
}

TEST(Document, ThrowingSinkDoesNotSilenceOthers) {
    doc_fixture d("{}", {});
    std::vector<recorder_ref> sinks;
    for (int i = 0; i < 4; ++i) {
        sinks.push_back(make_recorder());
        d.dom->add_notify(i < 2 ? "a" : "a.b", sinks.back(), false);
    }
    // Every sink throws after recording its call.
    for (auto& s : sinks)
        s->hook = [](const std::vector<modify>&) { throw std::runtime_error("sink failed"); };
    EXPECT_THROW(d.dom->set_number("a.b", 1), std::runtime_error);
    for (auto& s : sinks)
        EXPECT_EQ(s->calls.size(), 1u);
    EXPECT_EQ(d.root(), "{\"a\":{\"b\":1}}");

    // The lock was released: another thread can change the document.
    std::thread t([&] { d.dom->set_number("c", 2); });
    t.join();
    EXPECT_EQ(d.dom->get_number("c", nullptr, 0), 2);

    // A failed commit still reaches every sink; the batch then keeps the
    // lock until it is destroyed, and a second commit applies nothing.
    std::unique_ptr<vorqjson::i_dom::i_modify> batch(d.dom->create_modify("a"));
    *batch->get("b").make_number() = 3;
    EXPECT_THROW(batch->commit(), std::runtime_error);
    for (auto& s : sinks)
        EXPECT_EQ(s->calls.size(), 2u);
    batch.reset();
    EXPECT_EQ(d.dom->get_number("a.b", nullptr, 0), 3);
}

TEST(Document, ChangesFromInsideNotify) {
    doc_fixture d("{}", {"b"});
    recorder_ref a = make_recorder();
    std::vector<std::string> order;
    a->hook = [&](const std::vector<modify>&) {
        order.push_back("a begins");
        d.dom->set_number("b", 2);  // applied and delivered at once, nested
        order.push_back("a ends");
    };
    d.sinks["b"]->hook = [&](const std::vector<modify>&) { order.push_back("b"); };
    d.dom->add_notify("a", a, false);
    d.dom->set_number("a", 1);
    EXPECT_EQ(order, (std::vector<std::string>{"a begins", "b", "a ends"}));
    EXPECT_EQ(d.root(), "{\"a\":1,\"b\":2}");

    // A sink removed during a delivery still gets that call; one added
    // during it does not.
    recorder_ref first = make_recorder();
    recorder_ref second = make_recorder();
    recorder_ref late = make_recorder();
    recorder* lower = first.get() < second.get() ? first.get() : second.get();
    recorder_ref lower_ref(lower);
    recorder_ref higher_ref(lower == first.get() ? second.get() : first.get());
    lower->hook = [&](const std::vector<modify>&) {
        d.dom->remove_notify("x", higher_ref);
        d.dom->add_notify("x", late, false);
    };
    d.dom->add_notify("x", first, false);
    d.dom->add_notify("x", second, false);
    d.dom->set_number("x", 1);
    EXPECT_EQ(first->calls.size(), 1u);
    EXPECT_EQ(second->calls.size(), 1u);
    EXPECT_TRUE(late->calls.empty());
    lower->hook = nullptr;
    d.dom->set_number("x", 2);
    EXPECT_EQ(higher_ref->calls.size(), 1u);
    EXPECT_EQ(late->calls.size(), 1u);

    // A sink only the document holds, removed by an earlier sink of the same
    // delivery, still gets its call and goes only when the delivery ends.
    struct owned_sink : vorqjson::i_dom_notify_sink {
        std::vector<std::string>* events;
        std::function<void()> hook;
        explicit owned_sink(std::vector<std::string>* e) : events(e) {}
        ~owned_sink() override { events->push_back("gone"); }
        void notify(const std::vector<modify>&) override {
            if (hook)
                hook();
            else
                events->push_back("called");
        }
    };
    std::vector<std::string> events;
    tovu::refc_obj<owned_sink> one(new owned_sink(&events));
    tovu::refc_obj<owned_sink> two(new owned_sink(&events));
    // Sinks are called in address order: the lower one removes the other.
    tovu::refc_obj<owned_sink> remover = one.get() < two.get() ? one : two;
    owned_sink* owned = one.get() < two.get() ? two.get() : one.get();
    d.dom->add_notify("y", remover, false);
    d.dom->add_notify("y", sink_ref(owned), false);
    one = tovu::refc_obj<owned_sink>();
    two = tovu::refc_obj<owned_sink>();
    remover->hook = [&] {
        d.dom->remove_notify("y", sink_ref(owned));
        events.push_back("removed");
    };
    d.dom->set_number("y", 1);
    EXPECT_EQ(events, (std::vector<std::string>{"removed", "called", "gone"}));
    remover->hook = nullptr;
    d.dom->remove_notify("y", remover);
    remover = tovu::refc_obj<owned_sink>();
}

TEST(Document, ConcurrentWriters) {
    doc_fixture d("{}", {"", "t0"});
    const int threads = 4, per_thread = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                d.dom->set_number("t" + std::to_string(t) + ".v[]", i);
                bool found = false;
                d.dom->get_number("t" + std::to_string(t) + ".v[0]", &found, 0);
                EXPECT_TRUE(found);
            }
        });
    for (auto& w : workers)
        w.join();
    for (int t = 0; t < threads; ++t) {
        const element e = d.dom->get("t" + std::to_string(t) + ".v");
        ASSERT_NE(e.c_array(), nullptr);
        EXPECT_EQ(e.c_array()->size(), size_t(per_thread));
    }
    EXPECT_EQ(d.calls("").size(), size_t(threads * per_thread));
    EXPECT_EQ(d.calls("t0").size(), size_t(per_thread));
}
