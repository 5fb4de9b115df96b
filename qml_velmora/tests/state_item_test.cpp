// The VorqState item with its bridge, driven from worker threads: watched
// properties follow bursts with one queued call, handler calls and results
// that outlive their item, the bridge deleted on its own thread, the
// meta-objects as QML sees them, and the live counters.
#include "qml_velmora/vorq_state.h"

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <thread>

#include "QtUtils/queued_handoff.h"
#include "common/plugin_client.h"
#include "qml_velmora/tests/qml_state_support.h"
#include "qml_velmora/qml_counters.h"
#include "qml_velmora/state_model.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

struct engine_end : ::testing::Environment {
    void TearDown() override { velmora_test::qml_state_end(); }
};
::testing::Environment* const g_engine_end = ::testing::AddGlobalTestEnvironment(new engine_end);

using velmora_test::json;
using velmora_test::qml_make;
using velmora_test::qml_run_until;

plugin::state node(const std::string& path) {
    velmora_test::qml_state_engine();
    return plugin::state(velmora::gui_root_state()->sub(xapi_in<std::string>(path)));
}

// Counts the queued slot calls an object receives.
// The hand-offs from the item's sinks to its thread (events to its bridge).
class call_counter : public QObject {
public:
    explicit call_counter(QObject*) { QCoreApplication::instance()->installEventFilter(this); }
    bool eventFilter(QObject* receiver, QEvent* e) override {
        // Read here before the bridge takes it over (see queued_handoff.h).
        QtUtils::taken_over(e);
        if (e->type() == Vorq_2_QT_bridge::posted_type() && qobject_cast<Vorq_2_QT_bridge*>(receiver))
            ++calls;
        return false;
    }
    int calls = 0;
};

int32_t counter(const int32_t& c) { return __atomic_load_n(&c, __ATOMIC_SEQ_CST); }

void expect_methods(const QMetaObject& m, const std::vector<std::pair<const char*, const char*>>& table) {
    ASSERT_EQ(m.methodCount() - m.methodOffset(), int(table.size())) << m.className();
    for (int i = 0; i < int(table.size()); ++i) {
        const QMetaMethod method = m.method(m.methodOffset() + i);
        EXPECT_EQ(method.methodSignature().toStdString(), table[i].first) << i;
        EXPECT_EQ(method.parameterNames().join(',').toStdString(), table[i].second) << i;
    }
}

TEST(VorqState, MetaObjectsMatchTheirTables) {
    expect_methods(State::staticMetaObject,
                   {{"rootChanged()", ""},
                    {"on_destruction()", ""},
                    {"on_call_changed(std::string)", "path"},
                    {"on_call_changed_(std::string)", "path"},
                    {"on_call_notify(QJSCB_t,std::string,std::string)", "cbid,path,val_path"},
                    {"on_call_exec(tovu::refc_obj<js_bridge_item_exec>)", "js_ex"},
                    {"on_call_result(tovu::refc_obj<js_bridge_item_result>)", "res"},
                    {"settingsGet(QString,SettingsOrigin,bool)", "key,org,ret_loc"},
                    {"settingsGet(QString,SettingsOrigin)", "key,org"},
                    {"settingsGet(QString)", "key"},
                    {"state(QString)", "path"},
                    {"notifyAdd(QString,QJSValue,int)", "path_,cb,nf"},
                    {"notifyAdd(QString,QJSValue)", "path_,cb"},
                    {"callCallback(QString)", "path_"},
                    {"callbackAdd(QString,QJSValue)", "path_,cb"},
                    {"handlerAdd(QString,QJSValue)", "path_,cb"},
                    {"callHandler(QString,QVariant,QJSValue,QJSValue,bool)", "path_,data,cb,cb_ex,call_missing_handler"},
                    {"callHandler(QString,QVariant,QJSValue,QJSValue)", "path_,data,cb,cb_ex"},
                    {"callHandler(QString,QVariant,QJSValue)", "path_,data,cb"},
                    {"callHandler(QString,QVariant)", "path_,data"},
                    {"callHandler(QString)", "path_"},
                    {"trySession(QString,QJSValue,QJSValue)", "websid,cb,cb_ex"},
                    {"trySession(QString,QJSValue)", "websid,cb"},
                    {"trySession(QString)", "websid"},
                    {"callServer(QString,QVariant,QJSValue,QJSValue)", "method,data,cb,cb_ex"},
                    {"callServer(QString,QVariant,QJSValue)", "method,data,cb"},
                    {"callServer(QString,QVariant)", "method,data"},
                    {"callServer(QString)", "method"}});
    const QMetaObject& s = State::staticMetaObject;
    EXPECT_STREQ(s.className(), "State");
    ASSERT_EQ(s.propertyCount() - s.propertyOffset(), 1);
    const QMetaProperty root = s.property(s.propertyOffset());
    EXPECT_STREQ(root.name(), "rootPath");
    EXPECT_TRUE(root.isScriptable() && root.isStored() && root.isDesignable() && root.hasNotifySignal());
    const QMetaEnum origin = s.enumerator(s.indexOfEnumerator("SettingsOrigin"));
    EXPECT_EQ(origin.keyToValue("DefaultValue"), -1);
    EXPECT_EQ(origin.keyToValue("FeaturesSession"), 8);
    const QMetaEnum flags = s.enumerator(s.indexOfEnumerator("NotifyAddFlags"));
    EXPECT_EQ(flags.keyToValue("FlushNow"), 2);

    expect_methods(StateModel::staticMetaObject, {{"delayChanged()", ""},
                                                  {"queryChanged()", ""},
                                                  {"countChanged()", ""},
                                                  {"sortOrderChanged()", ""},
                                                  {"contentChanged()", ""},
                                                  {"reload()", ""},
                                                  {"dataCh(void*)", "p"},
                                                  {"reloadData()", ""}});
    const QMetaObject& m = StateModel::staticMetaObject;
    const char* const properties[] = {"roles", "query", "count", "delay", "sortOrder"};
    ASSERT_EQ(m.propertyCount() - m.propertyOffset(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(m.property(m.propertyOffset() + i).name(), properties[i]);
    EXPECT_STREQ(m.classInfo(m.indexOfClassInfo("DefaultProperty")).value(), "roles");
}

TEST(VorqState, WatchedPropertyFollowsABurstWithOneQueuedCall) {
    const plugin::state tree = node("");
    tree.state_set("burst.status", std::string("first"));
    std::unique_ptr<QObject> item(qml_make(R"(VorqState {
        rootPath: "burst"
        property string status
        property int counted
        property string rootPathCopy
        property int updates: 0
        onStatusChanged: updates++
    })"));
    EXPECT_EQ(item->property("status").toString(), "first");
    const int after_start = item->property("updates").toInt();
    call_counter calls(item.get());
    for (int burst : {100, 10000}) {
        calls.calls = 0;
        const int before = item->property("updates").toInt();
        // The whole burst lands before the GUI thread runs again.
        std::thread([&] {
            for (int i = 0; i < burst; ++i)
                tree.state_set("burst.status", "v" + std::to_string(i));
            tree.state_set("burst.counted", 5LL);
        }).join();
        const std::string last = "v" + std::to_string(burst - 1);
        ASSERT_TRUE(qml_run_until([&] { return item->property("status").toString().toStdString() == last; }));
        EXPECT_EQ(item->property("updates").toInt(), before + 1) << burst;
        // Drain whatever else is queued: nothing more arrives.
        QCoreApplication::processEvents();
        EXPECT_EQ(calls.calls, 1) << burst;
        EXPECT_EQ(item->property("counted").toInt(), 0);
    }
    EXPECT_EQ(after_start, 1);
    // A change below the watched value and an integer leave it alone; a
    // removal keeps the last text.
    tree.state_set("burst.status", 7LL);
    tree.state_del("burst.status");
    tree.state_set("burst.statusx", std::string("no"));
    QCoreApplication::processEvents();
    EXPECT_EQ(item->property("status").toString(), "v9999");
    // Only properties the document declares, of type string, are watched.
    EXPECT_EQ(counter(velmora_qml::g_qml_state_changed_count), 2);
}

TEST(VorqState, RootPathFromTheContextUntilTheItemIsBound) {
    const plugin::state tree = node("");
    tree.state_set("page.a.v", std::string("from a"));
    tree.state_set("page.b.v", std::string("from b"));
    QQmlContext context(velmora_test::qml_state_engine()->rootContext());
    context.setContextProperty("rootPath", "page.a");
    std::unique_ptr<QObject> item(qml_make("VorqState { }", &context));
    State* state = qobject_cast<State*>(item.get());
    EXPECT_EQ(state->rootPath(), "page.a");
    QSignalSpy changed(state, &State::rootChanged);
    state->setRootPath("page.b");
    state->setRootPath("page.b");
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(state->state("v").toString(), "from b");
    velmora_test::log_capture log;
    state->setRootPath("page.a");
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(state->state("v").toString(), "from b");
    EXPECT_TRUE(log.wait_for("unable to change root to: page.a"));
    // The document's own value wins over the context's.
    std::unique_ptr<QObject> own(qml_make(R"(VorqState { rootPath: "page.a.v" })", &context));
    EXPECT_EQ(qobject_cast<State*>(own.get())->state("").toString(), "from a");
}

// A handler that answers when the test says so, from a worker thread.
class held_handler : public velmora_qml::abi_counted<plugin_abi::state_callback_ifc> {
public:
    int32_t state_callback_f(xapi_in<std::string>, xapi_in<vorqjson::element>,
                             xapi_fut<vorqjson::element> result) override {
        held = xapi_fut<vorqjson::element>(result.ops, result.ops->xapi_copy(result.object));
        return 0;
    }
    void answer(const std::string& text) {
        std::thread([&] {
            vorqjson::element e = vorqjson::elementencode(text).value;
            held.ops->xapi_set(held.object, xapi_in<vorqjson::element>(e));
            held.ops->xapi_del(held.object);
        }).join();
    }
    xapi_fut<vorqjson::element> held;
};

TEST(VorqState, ResultAfterTheItemIsGoneIsDroppedAndTheBridgeDiesOnItsThread) {
    const plugin::state tree = node("");
    tovu_abi::refc_obj<held_handler> handler(new held_handler());
    ASSERT_TRUE(tree.state_callback_add("late.h", handler.get()));
    const int32_t bridges = counter(velmora_qml::g_qml_state_bridge_count);
    std::unique_ptr<QObject> item(qml_make(R"(VorqState {
        rootPath: "late"
        property int called: 0
        function start() { callHandler("h", null, function(r) { called++ }) }
    })"));
    EXPECT_EQ(counter(velmora_qml::g_qml_state_bridge_count), bridges + 1);
    QMetaObject::invokeMethod(item.get(), "start");
    ASSERT_TRUE(qml_run_until([&] { return handler->held.object != nullptr; }));
    item.reset();
    // The pending call's result callback still holds the bridge; the worker
    // drops the last copy, and the bridge goes on the GUI thread (its
    // destructor stops the process on any other).
    EXPECT_EQ(counter(velmora_qml::g_qml_state_bridge_count), bridges + 1);
    handler->answer("late");
    ASSERT_TRUE(qml_run_until([&] { return counter(velmora_qml::g_qml_state_bridge_count) == bridges; }));
    tree.state_callback_del("late.h", handler.get());
}

TEST(VorqState, HandlerCallQueuedWhenItsItemGoesFailsUnhandled) {
    const plugin::state tree = node("");
    std::unique_ptr<QObject> item(qml_make(R"(VorqState {
        rootPath: "gone"
        property int ran: 0
        Component.onCompleted: handlerAdd("h", function(a) { ran++; return "ran" })
    })"));
    tovu::fut<vorqjson::element> f;
    std::thread([&] { f = tree.state_callback_invoke("gone.h", json("{}"), false); }).join();
    item.reset();
    EXPECT_EQ(velmora_test::error_of([&] { f.sync(60000, true); }), "unhandled");
    // Nothing of the item stays registered.
    EXPECT_EQ(velmora_test::error_of([&] { tree.state_callback_invoke("gone.h", json("{}"), false).sync(60000, true); }),
              "no handler");
}

// Answers every call at once with the element it was made with.
class fixed_handler : public velmora_qml::abi_counted<plugin_abi::state_callback_ifc> {
public:
    explicit fixed_handler(const vorqjson::element& answer) : m_answer(answer) {}
    int32_t state_callback_f(xapi_in<std::string>, xapi_in<vorqjson::element>,
                             xapi_fut<vorqjson::element> result) override {
        result.ops->xapi_set(result.object, xapi_in<vorqjson::element>(m_answer));
        return 0;
    }

private:
    vorqjson::element m_answer;
};

TEST(VorqState, LoggedResultsAndSessionIdsShowSecretsMasked) {
    const plugin::state tree = node("");
    tovu_abi::refc_obj<fixed_handler> handler(new fixed_handler(json(
        R"({"result": {"code": "ERR", "hs": "tok-hs-1"}, "data": {"password": "pw-secret-1", "sid": "sid-secret-1", "n": 3}})")));
    ASSERT_TRUE(tree.state_callback_add("masked.h", handler.get()));
    velmora_test::log_capture log;
    std::unique_ptr<QObject> item(qml_make(R"(VorqState {
        rootPath: "masked"
        property var got: null
        function start() {
            callHandler("h", null, function(r) { got = r })
            trySession("websid-secret-1", function(r) {})
        }
    })"));
    QMetaObject::invokeMethod(item.get(), "start");
    ASSERT_TRUE(qml_run_until([&] { return !item->property("got").isNull(); }));
    ASSERT_TRUE(log.wait_for("got:ERR data:"));
    for (const char* secret : {"pw-secret-1", "sid-secret-1", "tok-hs-1", "websid-secret-1"})
        EXPECT_FALSE(log.has(secret)) << secret;
    EXPECT_TRUE(log.has("\"password\":\"***\""));
    EXPECT_TRUE(log.has("\"n\":3"));
    EXPECT_TRUE(log.has("trying session: ***"));
    // The page itself still gets the whole result.
    EXPECT_EQ(item->property("got").toMap().value("data").toMap().value("password").toString(), "pw-secret-1");
    tree.state_callback_del("masked.h", handler.get());
}

TEST(VorqStateDeathTest, SlotsRefuseToRunOffTheItemsThread) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    std::unique_ptr<QObject> item(qml_make(R"(VorqState { rootPath: "threads" })"));
    State* state = qobject_cast<State*>(item.get());
    EXPECT_DEATH(std::thread([&] { state->on_call_changed("x"); }).join(), "");
}

TEST(VorqState, CountersFollowTheObjects) {
    velmora_test::qml_state_engine();
    const vorqjson::element before = velmora::plugin_host()->counters_snapshot();
    for (const char* name : {"qml_state_model_count", "qml_model_notify_count", "qml_timer_count", "qml_state_count",
                             "qml_state_bridge_count", "qml_state_fut_count"})
        EXPECT_NE(before.c_get(name), nullptr) << name;
    {
        std::unique_ptr<QObject> page(qml_make(R"(Item {
            VorqStateModel { query: "counted.list"; VorqStateRole { query: "a" } }
            VorqTimer { }
        })"));
        const vorqjson::element during = velmora::plugin_host()->counters_snapshot();
        EXPECT_EQ(*during.c_get("qml_state_model_count")->c_number(), *before.c_get("qml_state_model_count")->c_number() + 1);
        EXPECT_EQ(*during.c_get("qml_timer_count")->c_number(), *before.c_get("qml_timer_count")->c_number() + 1);
    }
    ASSERT_TRUE(qml_run_until([&] {
        const vorqjson::element after = velmora::plugin_host()->counters_snapshot();
        return after.c_get("qml_model_notify_count")->equal(*before.c_get("qml_model_notify_count"));
    }));
    const vorqjson::element after = velmora::plugin_host()->counters_snapshot();
    for (const char* name : {"qml_state_model_count", "qml_timer_count"})
        EXPECT_TRUE(after.c_get(name)->equal(*before.c_get(name))) << name;
}

}  // namespace
