// The list models over the state tree under Qt's own model checker, the
// proxy's filter and sort rules, and the timer and counter types.
#include "qml_velmora/state_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <thread>

#include "common/plugin_client.h"
#include "qml_velmora/tests/qml_state_support.h"
#include "qml_velmora/state_bridge.h"
#include "qml_velmora/vorq_timer.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

struct engine_end : ::testing::Environment {
    void TearDown() override { velmora_test::qml_state_end(); }
};
::testing::Environment* const g_engine_end = ::testing::AddGlobalTestEnvironment(new engine_end);

using velmora_test::json;
using velmora_test::qml_make;
using velmora_test::qml_run_until;

plugin::state root() {
    velmora_test::qml_state_engine();
    return plugin::state(velmora::gui_root_state()->sub(xapi_in<std::string>("")));
}

// The model of a page, with its signals recorded.
struct watched_model {
    explicit watched_model(const std::string& body) : item(qml_make(body)) {
        model = qobject_cast<StateModel*>(item.get());
        tester.reset(new QAbstractItemModelTester(model, QAbstractItemModelTester::FailureReportingMode::Fatal));
        clear();
    }
    void clear() {
        spies.clear();
        spies.emplace_back(new QSignalSpy(model, &QAbstractItemModel::rowsInserted));
        spies.emplace_back(new QSignalSpy(model, &QAbstractItemModel::rowsRemoved));
        spies.emplace_back(new QSignalSpy(model, &QAbstractItemModel::dataChanged));
        spies.emplace_back(new QSignalSpy(model, &QAbstractItemModel::modelReset));
        count.reset(new QSignalSpy(model, &StateModel::countChanged));
        content.reset(new QSignalSpy(model, &StateModel::contentChanged));
    }
    // "inserted 0 0", "removed 1 1", "changed 2", in order of kind.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        const char* names[] = {"inserted", "removed", "changed", "reset"};
        for (size_t k = 0; k < spies.size(); ++k)
            for (const QList<QVariant>& args : *spies[k]) {
                if (k < 2)
                    out.push_back(std::string(names[k]) + " " + std::to_string(args.at(1).toInt()) + " " +
                                  std::to_string(args.at(2).toInt()));
                else if (k == 2)
                    out.push_back("changed " + std::to_string(args.at(0).toModelIndex().row()));
                else
                    out.push_back("reset");
            }
        clear();
        return out;
    }
    std::vector<std::string> column(int role = Qt::UserRole) const {
        std::vector<std::string> out;
        for (int r = 0; r < model->rowCount(); ++r)
            out.push_back(model->data(model->index(r), role).toString().toStdString());
        return out;
    }

    std::unique_ptr<QObject> item;
    StateModel* model;
    std::unique_ptr<QAbstractItemModelTester> tester;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    std::unique_ptr<QSignalSpy> count;
    std::unique_ptr<QSignalSpy> content;
};

struct merge_case {
    const char* from;
    const char* to;
    std::vector<std::string> events;
    bool count_changes;
};

TEST(StateModel, MergesChangesIntoFineGrainedRowSignals) {
    const plugin::state tree = root();
    const merge_case cases[] = {
        {R"(["a","b","c","d","e"])", R"(["a","c","d","e"])", {"removed 1 1"}, true},
        {R"(["a","b","c"])", R"(["x","a","b","c"])", {"inserted 0 0"}, true},
        {R"(["a","b","c"])", R"(["a","B","c"])", {"changed 1"}, false},
        {R"(["a","b","c"])", R"(["x1","x2","x3","x4","x5","a","b","c"])",
         {"inserted 3 7", "changed 0", "changed 1", "changed 2"}, true},
        {R"(["a","b"])", R"("text")", {"removed 0 1"}, true},
        {R"(["a","b"])", R"(["a","b"])", {}, false},
    };
    for (const merge_case& c : cases) {
        tree.state_set("merge.list", json(c.from));
        watched_model m(R"(VorqStateModel { query: "merge.list"; delay: 10; VorqStateRole { query: "" } })");
        m.events();
        tree.state_set("merge.list", json(c.to));
        if (!c.events.empty())
            ASSERT_TRUE(m.content->wait(10000)) << c.to;
        else
            m.model->reloadData();
        EXPECT_EQ(m.count->count(), c.count_changes ? 1 : 0) << c.to;
        EXPECT_EQ(m.content->count(), c.events.empty() ? 0 : 1) << c.to;
        EXPECT_EQ(m.events(), c.events) << c.from << " -> " << c.to;
    }
}

TEST(StateModel, KeyRolesOrderTheRows) {
    const plugin::state tree = root();
    struct order_case {
        const char* node;
        const char* type;
        bool descending;
        std::vector<std::string> names;
    } cases[] = {
        // Objects keep their keys sorted; no key role keeps that order.
        {R"({"b": {"n": "b"}, "a": {"n": "a"}})", nullptr, false, {"a", "b"}},
        {R"({"b": {"n": "b"}, "a": {"n": "a"}})", nullptr, true, {"b", "a"}},
        {R"([{"n": "1", "k": 5}, {"n": "2", "k": 300}, {"n": "3", "k": 40}])", "Number", false, {"1", "3", "2"}},
        // Negative numbers below the others and among themselves by value.
        {R"([{"n": "1", "k": -3}, {"n": "2", "k": 7}, {"n": "3", "k": -5}, {"n": "4", "k": -40}, {"n": "5", "k": 0}])",
         "Number", false, {"4", "3", "1", "5", "2"}},
        {R"([{"n": "1", "k": "ab"}, {"n": "2", "k": "ab c"}])", "String", false, {"2", "1"}},
        // Equal keys keep their source order, reversed when descending.
        {R"([{"n": "1", "k": "x"}, {"n": "2", "k": "x"}])", "String", false, {"1", "2"}},
        {R"([{"n": "1", "k": "x"}, {"n": "2", "k": "x"}])", "String", true, {"2", "1"}},
        {R"([{"n": "1", "k": "true"}, {"n": "2", "k": 0}])", "Bool", false, {"2", "1"}},
    };
    for (const order_case& c : cases) {
        tree.state_set("order.node", json(c.node));
        const std::string key = c.type ? std::string("VorqStateRole { query: \"k\"; isKey: true; type: VorqStateRole.ValueType") +
                                             c.type + " }"
                                       : std::string();
        watched_model m(std::string("VorqStateModel { query: \"order.node\"; sortOrder: ") +
                        (c.descending ? "VorqStateModel.SortDescending" : "VorqStateModel.SortAscending") +
                        "; VorqStateRole { name: \"name\"; query: \"n\" } " + key + " }");
        EXPECT_EQ(m.column(), c.names) << c.node;
    }
    EXPECT_EQ(StateModel::number_key(5), "00000000000005");
    EXPECT_EQ(StateModel::number_key(-1), "-9223372036854775807");
    EXPECT_LT(StateModel::number_key(LLONG_MIN), StateModel::number_key(-1));
}

TEST(StateModel, TypedValuesDefaultsDelayAndSortOrderWrites) {
    const plugin::state tree = root();
    tree.state_set("typed.list", json(R"([{"s": "x", "b": "true", "n": 12}, {}])"));
    watched_model m(R"(VorqStateModel { query: "typed.list"
        VorqStateRole { query: "s" }
        VorqStateRole { name: "flag"; query: "b"; type: VorqStateRole.ValueTypeBool }
        VorqStateRole { query: "n"; type: VorqStateRole.ValueTypeNumber } })");
    const QHash<int, QByteArray> names = m.model->roleNames();
    EXPECT_EQ(names.value(256), "s");
    EXPECT_EQ(names.value(257), "flag");
    EXPECT_EQ(m.model->data(m.model->index(0), 257), QVariant(true));
    EXPECT_EQ(m.model->data(m.model->index(0), 258), QVariant(qlonglong(12)));
    EXPECT_EQ(m.model->data(m.model->index(1), 256), QVariant(QString()));
    EXPECT_EQ(m.model->data(m.model->index(1), 257), QVariant(false));
    EXPECT_EQ(m.model->data(m.model->index(1), 258), QVariant(int(0)));
    EXPECT_FALSE(m.model->data(m.model->index(0), 259).isValid());
    EXPECT_FALSE(m.model->data(m.model->index(0, 0).sibling(2, 0), 256).isValid());

    QSignalSpy delay(m.model, &StateModel::delayChanged);
    m.model->setDelay(5);
    EXPECT_EQ(m.model->delay(), 10);
    m.model->setDelay(20000);
    EXPECT_EQ(m.model->delay(), 10000);
    EXPECT_EQ(delay.count(), 0);

    tree.state_set("typed.list", json(R"([{"s": "b"}, {"s": "a"}])"));
    m.model->reloadData();
    QSignalSpy order(m.model, &StateModel::sortOrderChanged);
    m.model->setSortOrder(StateModel::SortDescending);
    EXPECT_EQ(order.count(), 1);
    EXPECT_EQ(m.column(), (std::vector<std::string>{"b", "a"}));
    m.model->reloadData();
    EXPECT_EQ(m.column(), (std::vector<std::string>{"a", "b"}));
}

TEST(StateModel, TwentyChangesWithinADelayMakeOneReload) {
    const plugin::state tree = root();
    tree.state_set("burst.list", json(R"(["start"])"));
    watched_model m(R"(VorqStateModel { query: "burst.list"; VorqStateRole { query: "" } })");
    class meta_calls : public QObject {
    public:
        bool eventFilter(QObject*, QEvent* e) override {
            calls += e->type() == QEvent::MetaCall;
            return false;
        }
        int calls = 0;
    } calls;
    m.model->installEventFilter(&calls);
    // The GUI thread waits for the whole burst, so however long it takes
    // every change lands before the loop sees the first: within the delay
    // the reload waits out.
    std::thread([&] {
        for (int i = 0; i < 20; ++i)
            tree.state_set("burst.list[0]", "v" + std::to_string(i));
    }).join();
    ASSERT_TRUE(m.content->wait(10000));
    EXPECT_EQ(m.column(), (std::vector<std::string>{"v19"}));
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.calls, 1);
    EXPECT_EQ(m.events(), (std::vector<std::string>{"changed 0"}));
}

TEST(SortFilterProxyModel, FiltersAndSortsByRoleNames) {
    QStandardItemModel source;
    source.setItemRoleNames({{Qt::UserRole, "name"}, {Qt::UserRole + 1, "kind"}});
    const char* rows[][2] = {{"a.b", "one"}, {"axb", "two"}, {"A.B", "three"}, {"zz", "a.b"}};
    for (const auto& r : rows) {
        QStandardItem* item = new QStandardItem();
        item->setData(r[0], Qt::UserRole);
        item->setData(r[1], Qt::UserRole + 1);
        source.appendRow(item);
    }
    SortFilterProxyModel proxy;
    QAbstractItemModelTester tester(&proxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(proxy.count(), 0);
    proxy.setSource(new QObject(&proxy));
    EXPECT_EQ(proxy.count(), 0);
    proxy.setSource(&source);
    EXPECT_EQ(proxy.count(), 4);
    EXPECT_EQ(proxy.filterSyntax(), SortFilterProxyModel::FixedString);

    auto names = [&] {
        std::vector<std::string> out;
        for (int r = 0; r < proxy.rowCount(); ++r)
            out.push_back(proxy.data(proxy.index(r, 0), Qt::UserRole).toString().toStdString());
        return out;
    };
    proxy.setFilterRole("name");
    proxy.setFilterString("a.b");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.b"}));
    proxy.setFilterSyntax(SortFilterProxyModel::RegExp);
    EXPECT_EQ(proxy.filterString(), "a.b");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.b", "axb"}));
    // No filter role: any role may match; an unknown name selects role 0.
    proxy.setFilterSyntax(SortFilterProxyModel::FixedString);
    proxy.setFilterRole("");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.b", "zz"}));
    proxy.setFilterRole("nothing");
    EXPECT_EQ(proxy.filterRole(), "");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.b", "zz"}));

    proxy.setFilterString("");
    QSignalSpy count(&proxy, &SortFilterProxyModel::countChanged);
    source.removeRow(3);
    EXPECT_EQ(count.count(), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.b", "axb", "A.B"}));
    proxy.setSortRole("kind");
    EXPECT_EQ(proxy.sortRole(), "kind");
    proxy.setSortOrder(Qt::AscendingOrder);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.b", "A.B", "axb"}));
}

TEST(VorqTimer, CountsWholeSecondsAndNeverGoesBack) {
    velmora_test::qml_state_engine();
    static int64_t now = 1000000;
    VorqTimer::clock = [] { return now; };
    VorqTimer timer;
    QSignalSpy ticks(&timer, &VorqTimer::sinceChanged);
    timer.start(125);
    EXPECT_TRUE(timer.running());
    now += 2;
    ASSERT_TRUE(ticks.wait(5000));
    EXPECT_EQ(timer.since(), 127);
    // Set back an hour: nothing until the clock passes the old reading.
    now -= 3600;
    now += 3601;
    ASSERT_TRUE(ticks.wait(5000));
    EXPECT_EQ(timer.since(), 128);
    // A stop leaves the reference behind: the gap counts at the next tick.
    timer.stop();
    now += 10;
    timer.setRunning(true);
    ASSERT_TRUE(ticks.wait(5000));
    EXPECT_EQ(timer.since(), 138);
    timer.stop();
    now += 10;
    timer.start(qulonglong(timer.since()));
    now += 1;
    ASSERT_TRUE(ticks.wait(5000));
    EXPECT_EQ(timer.since(), 139);
    EXPECT_EQ(ticks.count(), 4);
}

// Records the values written at one path.
class value_sink : public velmora_qml::abi_counted<plugin_abi::state_notify_ifc> {
public:
    explicit value_sink(const plugin::state& tree, const std::string& path) : m_tree(tree), m_path(path) {}
    int32_t notify(xapi_in<std::string>) override {
        long long v = -1;
        m_tree.state_get(m_path, v);
        values.add("value", std::to_string(v));
        return 0;
    }
    velmora_test::event_recorder values;

private:
    plugin::state m_tree;
    std::string m_path;
};

TEST(VorqStateCounter, TrueWhileOneItemNamesThePath) {
    const plugin::state tree = root();
    tovu_abi::refc_obj<value_sink> sink(new value_sink(tree, "counted.p"));
    tree.state_notify_add("counted.p", sink.get(), false);
    std::unique_ptr<QObject> first(qml_make(R"(VorqStateCounter { path: "counted.p" })"));
    std::unique_ptr<QObject> second(qml_make(R"(VorqStateCounter { path: "counted.p" })"));
    std::unique_ptr<QObject> empty(qml_make(R"(VorqStateCounter { })"));
    first.reset();
    EXPECT_EQ(sink->values.times("value", "1").size(), 1u);
    EXPECT_TRUE(sink->values.times("value", "0").empty());
    second.reset();
    EXPECT_EQ(sink->values.times("value", "0").size(), 1u);
    // The only item writing its path again: false, then true.
    std::unique_ptr<QObject> only(qml_make(R"(VorqStateCounter { path: "counted.p" })"));
    only->setProperty("path", "counted.p");
    EXPECT_EQ(sink->values.times("value", "0").size(), 2u);
    EXPECT_EQ(sink->values.times("value", "1").size(), 3u);
    tree.state_notify_del("counted.p", sink.get());
}

}  // namespace
