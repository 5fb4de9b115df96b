/*
 * Checks the shared configuration document through views on branches, each test using branch names
 * of its own so that leftovers do not meet. Writes go in by dotted path, and watchers registered
 * on a path are told the rest of the path that changed. The tests pin down when watchers are
 * called, what happens when they act or fail during a delivery, and that several threads can write
 * at once. The last two check that copies meant for display hide secrets but stay readable.
 */
#include "common/configuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <thread>

namespace {

using velmora::configuration_ptr;
using velmora::configuration_simple;

// Records every path it is told.
class recorder : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    // The lock lets a change arrive on one thread while another takes the list.
    int32_t notify(xapi_in<std::string> path) override {
        std::lock_guard<std::mutex> l(m_mutex);
        m_paths.push_back(path.str());
        return 0;
    }
    // Swapping empties the record, so each take returns only what came since the previous one.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<std::string> out;
        out.swap(m_paths);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_paths;
};

// Tests keep the raw pointer beside this handle to call take(). The pointer is good only while a
// reference to the watcher remains.
typedef tovu_abi::refc_obj<plugin_abi::state_notify_ifc> watcher_ptr;

TEST(ConfigurationTree, PathsCreateObjectsAndTypedReadsSkipOtherKinds) {
    configuration_ptr c = configuration_simple("t1");
    c->set("a.b", "x");
    EXPECT_EQ(c->get("a.b"), "x");
    EXPECT_EQ(c->child_count("a"), 1u);
    // A text value has no children, and a missing path counts as 0 in the same way.
    EXPECT_EQ(c->child_count("a.b"), 0u);
    EXPECT_EQ(c->child_count("missing"), 0u);

    vorqjson::element n;
    *n.make_number() = 5;
    c->set_element("m.num", n);
    c->set("m.s", "t");
    // Reading a number as text gives an empty string instead of a conversion, and the map and
    // vector reads below leave such members out.
    EXPECT_EQ(c->get("m.num"), "");
    EXPECT_EQ(c->get_map("m"), (std::map<std::string, std::string>{{"s", "t"}}));
    vorqjson::element arr;
    arr.make_array()->push_back(n);
    arr.make_array()->push_back(vorqjson::elementencode("v").value);
    c->set_element("arr", arr);
    EXPECT_EQ(c->get_vector("arr"), std::vector<std::string>{"v"});

    // The "[]" suffix appends to the array, so three writes give 0, 1, 2 in order.
    for (int i = 0; i < 3; ++i)
        c->set("app_args[]", std::to_string(i));
    EXPECT_EQ(c->get_vector("app_args"), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(ConfigurationTree, ViewsShareOneDocument) {
    configuration_ptr root = configuration_simple("");
    configuration_ptr session = configuration_simple("ss.1_c");
    session->set("x", "v");
    // The session view prefixes its own path, so x lands at ss.1_c.x and the root view sees it
    // there.
    EXPECT_EQ(root->get("ss.1_c.x"), "v");
    EXPECT_EQ(session->full_path("x"), "ss.1_c.x");
    // An empty relative path gives the view's own path, with no trailing dot.
    EXPECT_EQ(session->full_path(""), "ss.1_c");
    EXPECT_EQ(root->full_path("x"), "x");
}

TEST(ConfigurationTree, AppendKeepsOtherMembersSetMapReplaces) {
    configuration_ptr c = configuration_simple("t2");
    c->set("m.j", "1");
    // append merges k into the existing map, while set_map below replaces it and so drops j.
    c->append("m", {{"k", "2"}});
    EXPECT_EQ(c->get_map("m"), (std::map<std::string, std::string>{{"j", "1"}, {"k", "2"}}));
    c->set_map("m", {{"k", "2"}});
    EXPECT_EQ(c->get_map("m"), (std::map<std::string, std::string>{{"k", "2"}}));
}

TEST(ConfigurationTree, WatchersHearChangesAtPathBoundariesOnly) {
    configuration_ptr c = configuration_simple("t3");
    recorder* r = new recorder();
    watcher_ptr w(r);
    // The third argument registers with true and removes with false. The fourth asks for an
    // immediate call if the path exists.
    c->notify_manage("conn", w, true, false);
    c->set("conn.status", "up");
    // connection and connx start with the letters of conn, but no dot follows them, so they are
    // other paths. Writing conn itself is reported as an empty rest.
    c->set("connection.status", "up");
    c->set("conn", "flat");
    c->set("connx", "no");
    // Creating "conn" records the new container before its member.
    EXPECT_EQ(r->take(), (std::vector<std::string>{"", ".status", ""}));

    // Erase tells the watcher on the parent.
    c->set("conn2.b", "x");
    recorder* r2 = new recorder();
    watcher_ptr w2(r2);
    // Registered after conn2.b was created, so the erase is the only change it can record.
    c->notify_manage("conn2", w2, true, false);
    c->erase("conn2.b");
    vorqjson::element gone;
    // The member is gone, not merely emptied.
    EXPECT_FALSE(c->get_element("conn2.b", gone));
    EXPECT_EQ(r2->take(), std::vector<std::string>{".b"});

    c->notify_manage("conn", w, false, false);
    c->set("conn.status", "down");
    EXPECT_TRUE(r->take().empty());
}

TEST(ConfigurationTree, FlushCallsAtOnceOnlyForAnExistingPath) {
    configuration_ptr c = configuration_simple("t4");
    c->set("here", "1");
    recorder* r = new recorder();
    watcher_ptr w(r);
    // The path exists, so the call comes during registration, with an empty rest.
    c->notify_manage("here", w, true, true);
    EXPECT_EQ(r->take(), std::vector<std::string>{""});
    recorder* r2 = new recorder();
    watcher_ptr w2(r2);
    // Nothing is there yet, so no call is made, but the registration stays and hears the write
    // that creates the path.
    c->notify_manage("later", w2, true, true);
    EXPECT_TRUE(r2->take().empty());
    c->set("later", "now");
    EXPECT_EQ(r2->take(), std::vector<std::string>{""});
}

TEST(ConfigurationTree, SameWatcherTwiceKeepsOnlyTheSecondRecord) {
    configuration_ptr c = configuration_simple("t5");
    // Creating p beforehand keeps the container's own notice out of the record, so the later
    // writes report only .a.
    c->set("p.a", "0");
    recorder* r = new recorder();
    watcher_ptr w(r);
    c->notify_manage("p", w, true, false);
    c->notify_manage("p", w, true, false);
    c->set("p.a", "1");
    // One write reaches both registrations, hence two entries.
    EXPECT_EQ(r->take().size(), 2u);
    // Removing drops the second registration; the first stays in the document.
    c->notify_manage("p", w, false, false);
    c->set("p.a", "2");
    EXPECT_EQ(r->take(), std::vector<std::string>{".a"});
}

// Watchers of one path that act during a delivery: one removes the others
// and drops their last handles, one throws. Every watcher registered when the
// change came hears it (the removed ones live until the delivery ends), the
// writer gets the failure, and the removed ones hear nothing after it.
class acting_watcher : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    // The counter is held by reference and must outlive the watcher.
    acting_watcher(std::function<void()> act, std::atomic<int>& heard) : m_act(std::move(act)), m_heard(heard) {}
    int32_t notify(xapi_in<std::string>) override {
        // Counted before acting, so a watcher that throws is still counted.
        ++m_heard;
        m_act();
        return 0;
    }

private:
    std::function<void()> m_act;
    std::atomic<int>& m_heard;
};

TEST(ConfigurationTree, WatchersRemovedOrThrowingDuringADeliveryLeaveTheOthersTheirCall) {
    configuration_ptr c = configuration_simple("t7");
    std::atomic<int> removed_heard{0}, remover_heard{0}, thrower_heard{0};
    std::vector<watcher_ptr> others;
    for (int i = 0; i < 3; ++i)
        others.emplace_back(new acting_watcher([] {}, removed_heard));
    // Captures the handles by reference, so its first call removes and releases them all and later
    // calls find the vector empty.
    watcher_ptr remover(new acting_watcher(
        [&] {
            for (watcher_ptr& w : others)
                c->notify_manage("p", w, false, false);
            others.clear();
        },
        remover_heard));
    watcher_ptr thrower(new acting_watcher([] { throw std::runtime_error("watcher failed"); }, thrower_heard));
    // The thrower and the remover are registered ahead of the three others, so those have to be
    // reached after both have acted.
    c->notify_manage("p", thrower, true, false);
    c->notify_manage("p", remover, true, false);
    for (watcher_ptr& w : others)
        c->notify_manage("p", w, true, false);

    EXPECT_THROW(c->set("p", "1"), std::runtime_error);
    // All three heard the first write although they were removed during it. After the second write
    // the count is still 3, while the remover has reached 2.
    EXPECT_EQ(removed_heard.load(), 3);
    EXPECT_THROW(c->set("p", "2"), std::runtime_error);
    EXPECT_EQ(removed_heard.load(), 3);
    EXPECT_EQ(remover_heard.load(), 2);
    c->notify_manage("p", thrower, false, false);
    c->notify_manage("p", remover, false, false);
    c->set("p", "3");
    // Two calls each from the first two writes make 4; the third write finds no watcher and does
    // not throw.
    EXPECT_EQ(remover_heard.load() + thrower_heard.load(), 4);
}

// A watcher that writes the document from inside its call (re-entry on the
// same thread) does not deadlock, and other threads keep working.
class echo_writer : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    explicit echo_writer(configuration_ptr c) : m_c(std::move(c)) {}
    int32_t notify(xapi_in<std::string> path) override {
        // Writes under echo, outside the watched src, so it does not trigger itself. The atomic
        // counter gives each call its own key.
        m_c->set("echo." + std::to_string(++m_count), m_c->get("src"));
        return 0;
    }
    std::atomic<int> m_count{0};

private:
    configuration_ptr m_c;
};

TEST(ConfigurationTree, WatcherMayReenterAndThreadsStaySerialised) {
    configuration_ptr c = configuration_simple("t6");
    echo_writer* e = new echo_writer(c);
    watcher_ptr w(e);
    c->notify_manage("src", w, true, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&c, t] {
            // Each thread opens its own view of the same branch, and the watcher registered
            // through c still hears its writes.
            configuration_ptr mine = configuration_simple("t6");
            for (int i = 0; i < 50; ++i) {
                mine->set("src", std::to_string(t));
                mine->set("other." + std::to_string(t), std::to_string(i));
            }
        });
    for (auto& t : threads)
        t.join();
    // Four threads with 50 writes to src each make 200 calls. Most writes can repeat the current
    // value, so an unchanged value has to be reported too.
    EXPECT_EQ(e->m_count.load(), 200);
    // Keys echo.1 to echo.200 must all be there, which shows that no nested write was lost.
    EXPECT_EQ(c->child_count("echo"), 200u);
    c->notify_manage("src", w, false, false);
}

TEST(Secrets, RedactedCopiesAndArgumentsShowStars) {
    vorqjson::element tree;
    *tree.get("auth").get("password").make_string() = "hunter2";
    *tree.get("auth").get("username").make_string() = "bob";
    *tree.get("session_params").get("key_string").make_string() = "key-of-the-session";
    *tree.get("session_params").get("sid_string").make_string() = "sid-of-the-session";
    *tree.get("session_params").get("code").make_string() = "123456789";
    *tree.get("app_on").get("load").get("connect").get("http_proxy_password").make_string() = "p";
    vorqjson::array_type* args = tree.get("app_args").make_array();
    // An option's secret is the argument after it, so redaction has to look at neighbours. In
    // --conn-options only the secret parameter is hidden and mtu=1 stays.
    for (const char* a : {"--password", "hunter2", "--web-login", "tok", "--conn-options",
                          "http_proxy_user=me&mtu=1", "--username", "bob"})
        args->push_back(vorqjson::elementencode(a).value);
    const std::string shown = velmora::redact_secrets(tree).to_javascript();
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("tok\""), std::string::npos) << shown;
    // Searched with the "&" because plain "me" also occurs inside "username".
    EXPECT_EQ(shown.find("me&"), std::string::npos) << shown;
    // Both session strings share this ending, so one search covers the two.
    EXPECT_EQ(shown.find("-of-the-session"), std::string::npos) << shown;
    // The session code and the user name are not treated as secrets and must stay readable.
    EXPECT_NE(shown.find("123456789"), std::string::npos);
    EXPECT_NE(shown.find("bob"), std::string::npos);
    EXPECT_NE(shown.find("mtu=1"), std::string::npos);
    EXPECT_EQ(velmora::redacted_params({{"http_proxy_password", "x"}, {"lb", "y"}}),
              "http_proxy_password=***&lb=y");
}

TEST(Secrets, SchemaEntryOfSecretSettingKeepsItsDescription) {
    vorqjson::element tree;
    // The key has a secret's name, but here it holds an object describing the setting, not the
    // secret itself.
    vorqjson::element& entry = tree.get("settings").get("schema").get("connect").get("http_proxy_password");
    *entry.get("class").make_string() = "connect_options";
    *entry.get("text").make_string() = "Proxy password";
    *entry.get("type").make_string() = "text";
    *entry.get("default").make_string() = "builtin";
    *tree.get("settings").get("connect").get("http_proxy_password").make_string() = "hunter2";
    vorqjson::element shown = velmora::redact_secrets(tree);
    vorqjson::element& e = shown.get("settings").get("schema").get("connect").get("http_proxy_password");
    // make_string on a member that already holds text returns that text, so these lines read the
    // copy without resetting it.
    EXPECT_EQ(*e.get("class").make_string(), "connect_options");
    EXPECT_EQ(*e.get("text").make_string(), "Proxy password");
    EXPECT_EQ(*e.get("type").make_string(), "text");
    // A default can hold a real value, so it is hidden while class, text and type stay. The
    // setting's own value outside the schema is hidden as well.
    EXPECT_EQ(*e.get("default").make_string(), "***");
    EXPECT_EQ(*shown.get("settings").get("connect").get("http_proxy_password").make_string(), "***");
}

}  // namespace
