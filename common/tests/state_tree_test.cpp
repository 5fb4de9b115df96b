#include "common/state_host.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/tests/common_fixture.h"
#include "common/configuration.h"
#include "tovu-rpt/init.h"
#include "common/plugin_client.h"
#include "common/plugin_host.h"

namespace {

using vorqjson::element;

// Answers with its tag and the name it was given.
class tagged : public plugin::state_callback_proxy {
public:
    explicit tagged(std::string tag) : m_tag(std::move(tag)) {}
    element handle_callback_(const std::string& name, const element&) override {
        return vorqjson::elementencode(m_tag + ":" + name).value;
    }

private:
    std::string m_tag;
};

class recorder : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    int32_t notify(xapi_in<std::string> path) override {
        std::lock_guard<std::mutex> l(m);
        paths.push_back(path.str());
        return 0;
    }
    std::mutex m;
    std::vector<std::string> paths;
};

std::string answer(const tovu::fut<element>& f) {
    try {
        std::string out;
        vorqjson::simplify(&f.get(), out);
        return out;
    } catch (const tovu::exception& e) {
        return "error " + e.description();
    }
}

class StateTree : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        static tovu::init framework(nullptr);
        velmora::plugin_host_startup(framework.api(), false);
        root.state_init(plugin::get_root_state());
    }
    std::string invoke(const std::string& path, bool fallback = false) {
        return answer(root.state_callback_invoke(path, element(), fallback));
    }
    plugin::state node(const std::string& path) {
        return plugin::state(root.get_state_ifc(path));
    }

    plugin::state root;
    velmora::configuration_ptr callbacks = velmora::configuration_simple("callbacks");
};

TEST_F(StateTree, NodesJoinPathsAndPublishHandlers) {
    plugin::state parent = node("ss.1_c");
    plugin::state x(parent.get_state_ifc("x"));
    tovu::refc_obj<tagged> h(new tagged("h"));
    h->state_init(x.node());
    ASSERT_TRUE(h->state_callback_add("y"));
    EXPECT_EQ(callbacks->get("ss_1_c_x_y"), "ss.1_c.x.y");
    EXPECT_EQ(invoke("ss.1_c.x.y"), "h:y");
    // A second registration of the path fails.
    tovu::refc_obj<tagged> other(new tagged("o"));
    other->state_init(x.node());
    EXPECT_FALSE(other->state_callback_add("y"));
    EXPECT_TRUE(logged("failed: "));
    h->state_callback_clear();
    h->state_callback_clear();
    EXPECT_EQ(callbacks->get("ss_1_c_x_y"), "");
    EXPECT_EQ(invoke("ss.1_c.x.y"), "error no handler");
}

TEST_F(StateTree, PrefixHandlersTakeTheLongestRegisteredPrefix) {
    std::vector<tovu::refc_obj<tagged>> keep;
    for (const char* key : {"ab", "abc", "abx", "cmd"}) {
        keep.emplace_back(new tagged(key));
        ASSERT_EQ(root.node()->callback_manage(xapi_in<std::string>(std::string(key)),
                                               keep.back().get(), true, 1),
                  0);
    }
    EXPECT_EQ(callbacks->get("cmd*"), "cmd");
    EXPECT_EQ(invoke("abcd"), "abc:abcd");
    EXPECT_EQ(invoke("abq"), "ab:abq");
    EXPECT_EQ(invoke("cmd.run.now"), "cmd:cmd.run.now");
    tovu::refc_obj<tagged> exact(new tagged("exact"));
    exact->state_init(root.node());
    ASSERT_TRUE(exact->state_callback_add("cmd.run.now"));
    EXPECT_EQ(invoke("cmd.run.now"), "exact:cmd.run.now");
    EXPECT_EQ(invoke("zzz"), "error no handler");
    exact->state_callback_clear();
    for (size_t i = 0; i < keep.size(); ++i)
        root.node()->callback_manage(xapi_in<std::string>(std::string(i == 0 ? "ab" : i == 1 ? "abc" : i == 2 ? "abx" : "cmd")),
                                     keep[i].get(), false, 1);
}

TEST_F(StateTree, MissingHandlerOnlyWithFallback) {
    tovu::refc_obj<tagged> missing(new tagged("missing"));
    velmora::g_plugin_abi_impl_missing_handler = missing.get();
    EXPECT_EQ(invoke("nobody.here", false), "error no handler");
    EXPECT_EQ(invoke("nobody.here", true), "missing:nobody.here");
    velmora::g_plugin_abi_impl_missing_handler = nullptr;
}

TEST_F(StateTree, BroadcastGroupsCollectEveryAnswerAndVanishWithTheirMembers) {
    tovu::refc_obj<tagged> one(new tagged("one")), two(new tagged("two"));
    plugin::state n1 = node("n1"), n2 = node("n2");
    one->state_init(n1.node());
    two->state_init(n2.node());
    ASSERT_TRUE(one->state_callback_add("x"));
    ASSERT_TRUE(two->state_callback_add("x"));
    one->state_callback_broadcast("x", "grp");
    two->state_callback_broadcast("x", "grp");
    EXPECT_EQ(callbacks->get("grp_x"), "grp.x");
    EXPECT_THROW(one->state_callback_broadcast("x", "grp"), tovu::exception);
    const element all = root.state_callback_invoke("n1.x", element(), false).get();
    ASSERT_NE(all.c_array(), nullptr);
    std::set<std::string> answers;
    for (const element& e : *all.c_array())
        answers.insert(*e.c_string());
    // Each member hears the name it registered.
    EXPECT_EQ(answers, (std::set<std::string>{"one:x", "two:x"}));
    one->state_callback_clear();
    two->state_callback_clear();
    EXPECT_EQ(callbacks->get("grp_x"), "");
    EXPECT_EQ(invoke("n1.x"), "error no handler");
    const element counters = velmora::plugin_host()->counters_snapshot();
    EXPECT_EQ(*counters.c_get("broadcast_state_count")->c_number(), 0);
    EXPECT_EQ(*counters.c_get("broadcast_return_count")->c_number(), 0);
}

TEST_F(StateTree, ReleasingANodeRemovesItsHandlers) {
    const int32_t before = tovu::counter_value(&velmora::g_state_ifc_count);
    {
        plugin::state n = node("gone");
        EXPECT_EQ(tovu::counter_value(&velmora::g_state_ifc_count), before + 1);
        tovu::refc_obj<tagged> h(new tagged("h"));
        for (const char* name : {"a", "b", "c"})
            ASSERT_EQ(n.node()->callback_manage(xapi_in<std::string>(std::string(name)), h.get(),
                                                true, 0),
                      0);
        EXPECT_EQ(callbacks->get("gone_b"), "gone.b");
    }
    EXPECT_EQ(tovu::counter_value(&velmora::g_state_ifc_count), before);
    for (const char* key : {"gone_a", "gone_b", "gone_c"})
        EXPECT_EQ(callbacks->get(key), "") << key;
    EXPECT_EQ(invoke("gone.a"), "error no handler");
}

TEST_F(StateTree, ValuesWatchersAndSettingsThroughNodes) {
    plugin::state n = node("vals");
    EXPECT_TRUE(n.state_set("flag", true));
    EXPECT_TRUE(n.state_set("word", static_cast<const char*>(nullptr)));
    EXPECT_TRUE(n.state_set("t", "true"));
    long long number = 0;
    bool flag = false;
    EXPECT_TRUE(n.state_get("flag", number));
    EXPECT_EQ(number, 1);
    EXPECT_TRUE(n.state_get("t", flag));
    EXPECT_TRUE(flag);
    std::string word = "x";
    EXPECT_TRUE(n.state_get("word", word));
    EXPECT_EQ(word, "");
    element missing;
    EXPECT_FALSE(n.state_get("nothing", missing));
    EXPECT_EQ(n.state_get_size(""), 3u);

    recorder* r = new recorder();
    tovu_abi::refc_obj<plugin_abi::state_notify_ifc> w(r);
    EXPECT_TRUE(n.state_notify_add("con", r, false));
    n.state_set("con.status", "up");
    n.state_set("connection.status", "up");
    EXPECT_TRUE(n.state_notify_del("con", r));
    EXPECT_EQ(r->paths, (std::vector<std::string>{"", ".status"}));

    // Settings need settings_init on the node; origins travel both ways.
    plugin::state copy(root.node()->clone());
    plugin_abi::settings_origin o = plugin_abi::DefaultValue;
    EXPECT_TRUE(copy.state_settings_get("main.language", &o).is_null());
    copy.state_settings_init();
    n = copy;
    o = plugin_abi::DefaultValue;
    element v = n.state_settings_get("main.first_session_view", &o);
    EXPECT_EQ(*v.c_number(), 0);
    EXPECT_EQ(o, plugin_abi::Binary);
    EXPECT_TRUE(n.state_settings_get("unknown.key", nullptr).is_null());
    EXPECT_FALSE(n.state_settings_set("main.language", vorqjson::elementencode("x").value,
                                      plugin_abi::CommandLine));
}

TEST_F(StateTree, CountersPublishOnlyTheFirstAndLastTransition) {
    std::atomic<int32_t> shared{0};
    plugin::state_counter a(&shared), b(&shared);
    plugin::state n = node("live");
    EXPECT_FALSE(a.start(n.node(), ""));
    EXPECT_TRUE(a.start(n.node(), "sessions"));
    EXPECT_FALSE(a.start(n.node(), "sessions"));
    long long v = -1;
    EXPECT_TRUE(n.state_get("sessions", v));
    EXPECT_EQ(v, 1);
    n.state_set("sessions", 7);
    EXPECT_TRUE(b.start(n.node(), "sessions"));
    EXPECT_TRUE(n.state_get("sessions", v));
    EXPECT_EQ(v, 7);
    a.stop();
    EXPECT_TRUE(n.state_get("sessions", v));
    EXPECT_EQ(v, 7);
    b.stop();
    b.stop();
    EXPECT_TRUE(n.state_get("sessions", v));
    EXPECT_EQ(v, 0);
}

// Handlers that register and invoke from inside a call, on many threads.
class reentrant : public plugin::state_callback_proxy {
public:
    element handle_callback_(const std::string& name, const element&) override {
        tovu::refc_obj<tagged> inner(new tagged("inner"));
        inner->state_init(get_state().node());
        const std::string path = "inner." + std::to_string(++m_count) + name;
        inner->state_callback_add(path);
        tovu::fut<element> f = get_state().state_callback_invoke(path, element(), false);
        inner->state_callback_clear();
        return f.get();
    }
    std::atomic<int> m_count{0};
};

TEST_F(StateTree, HandlersMayReenterTheRegistryFromManyThreads) {
    tovu::refc_obj<reentrant> h(new reentrant());
    h->state_init(root.node());
    ASSERT_TRUE(h->state_callback_add("re"));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (answer(root.state_callback_invoke("re", element(), false)).rfind("inner:", 0) == 0)
                    ++good;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 200);
    h->state_callback_clear();
}

// A handler bound to a pool runs there; the invoker's future resolves when
// it is done.
class on_pool : public plugin::state_callback_proxy {
public:
    explicit on_pool(const tovu::executor& ex) : state_callback_proxy(ex) {}
    element handle_callback_(const std::string&, const element&) override {
        ran_on = std::this_thread::get_id();
        return vorqjson::elementencode("done").value;
    }
    std::thread::id ran_on;
};

TEST_F(StateTree, HandlersRunOnTheirExecutor) {
    tovu::thread_pool pool(1, 1000);
    tovu::refc_obj<on_pool> h(new on_pool(pool.get_executor()));
    h->state_init(root.node());
    ASSERT_TRUE(h->state_callback_add("pooled"));
    tovu::fut<element> f = root.state_callback_invoke("pooled", element(), false);
    EXPECT_EQ(*f.sync(60000, true).c_string(), "done");
    EXPECT_NE(h->ran_on, std::this_thread::get_id());
    h->state_callback_clear();
}

}  // namespace
