// The state tree's QML types beside plain Qt doing the same work in the
// same run ("ref_" benchmarks): 10,000 changes made on a worker delivered
// to a notifyAdd callback, beside 10,000 signals of a plain QObject from a
// worker into a QML Connections; a StateModel reload of 10,000 rows of two
// roles beside filling a QStandardItemModel with them; and model updates
// per second (one changed row of 10,000, merged).
#include <benchmark/benchmark.h>

#include <QStandardItemModel>
#include <memory>
#include <thread>

#include "common/plugin_client.h"
#include "tovu-rpt/log.h"
#include "qml_velmora/state_model.h"
#include "qml_velmora/tests/qml_state_support.h"

namespace {

plugin::state tree() {
    static bool quiet = [] {
        velmora_test::qml_state_engine();
        tovu::errlog::set_log_sink([](const char*, size_t) {});
        return true;
    }();
    (void)quiet;
    return plugin::state(velmora::gui_root_state()->sub(xapi_in<std::string>(std::string())));
}

const int changes = 10000;

void BM_notifyAdd_10000_changes_from_a_worker(benchmark::State& state) {
    const plugin::state t = tree();
    std::unique_ptr<QObject> item(velmora_test::qml_make(R"(VorqState {
        rootPath: "bench"
        property int seen: 0
        Component.onCompleted: notifyAdd("n", function(path) { seen++ }, VorqState.None)
    })"));
    for (auto _ : state) {
        item->setProperty("seen", 0);
        std::thread worker([&] {
            for (long long i = 0; i < changes; ++i)
                t.state_set("bench.n", i);
        });
        velmora_test::qml_run_until([&] { return item->property("seen").toInt() == changes; });
        worker.join();
    }
    state.counters["deliveries/s"] = benchmark::Counter(double(changes) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_notifyAdd_10000_changes_from_a_worker)->Unit(benchmark::kMillisecond)->UseRealTime();

class pinger : public QObject {
    Q_OBJECT
signals:
    void ping(int n);
};

void ref_signal_into_qml_connections_10000_from_a_worker(benchmark::State& state) {
    tree();
    pinger source;
    QQmlContext context(velmora_test::qml_state_engine()->rootContext());
    context.setContextProperty("source", &source);
    std::unique_ptr<QObject> item(velmora_test::qml_make(R"(Item {
        property int seen: 0
        Connections { target: source; function onPing(n) { seen++ } }
    })", &context));
    for (auto _ : state) {
        item->setProperty("seen", 0);
        std::thread worker([&] {
            for (int i = 0; i < changes; ++i)
                emit source.ping(i);
        });
        velmora_test::qml_run_until([&] { return item->property("seen").toInt() == changes; });
        worker.join();
    }
    state.counters["deliveries/s"] = benchmark::Counter(double(changes) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ref_signal_into_qml_connections_10000_from_a_worker)->Unit(benchmark::kMillisecond)->UseRealTime();

vorqjson::element rows(int n, int changed = -1) {
    vorqjson::element e;
    vorqjson::array_type* a = e.make_array();
    a->resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        *(*a)[size_t(i)].get("a").make_string() = "row " + std::to_string(i) + (i == changed ? "*" : "");
        *(*a)[size_t(i)].get("b").make_number() = i;
    }
    return e;
}

const char* const model_page = R"(VorqStateModel {
    query: "bench.rows"
    VorqStateRole { query: "a" }
    VorqStateRole { query: "b"; type: VorqStateRole.ValueTypeNumber }
})";

void BM_state_model_reload_10000_rows_of_2_roles(benchmark::State& state) {
    const plugin::state t = tree();
    t.state_set("bench.rows", vorqjson::element());
    std::unique_ptr<QObject> item(velmora_test::qml_make(model_page));
    StateModel* model = qobject_cast<StateModel*>(item.get());
    const vorqjson::element full = rows(changes);
    for (auto _ : state) {
        state.PauseTiming();
        t.state_set("bench.rows", vorqjson::element());
        model->reloadData();
        t.state_set("bench.rows", full);
        state.ResumeTiming();
        model->reloadData();
    }
    if (model->rowCount() != changes)
        state.SkipWithError("rows missing");
    state.counters["rows/s"] = benchmark::Counter(double(changes) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_state_model_reload_10000_rows_of_2_roles)->Unit(benchmark::kMillisecond);

void ref_standard_item_model_fill_10000_rows_of_2_roles(benchmark::State& state) {
    tree();
    QStandardItemModel model;
    for (auto _ : state) {
        state.PauseTiming();
        model.clear();
        state.ResumeTiming();
        for (int i = 0; i < changes; ++i) {
            QStandardItem* row = new QStandardItem();
            row->setData(QString::fromStdString("row " + std::to_string(i)), Qt::UserRole);
            row->setData(qlonglong(i), Qt::UserRole + 1);
            model.appendRow(row);
        }
    }
    state.counters["rows/s"] = benchmark::Counter(double(changes) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ref_standard_item_model_fill_10000_rows_of_2_roles)->Unit(benchmark::kMillisecond);

void BM_state_model_updates_one_row_of_10000(benchmark::State& state) {
    const plugin::state t = tree();
    t.state_set("bench.rows", rows(changes));
    std::unique_ptr<QObject> item(velmora_test::qml_make(model_page));
    StateModel* model = qobject_cast<StateModel*>(item.get());
    const vorqjson::element one = rows(changes, changes / 2);
    const vorqjson::element other = rows(changes, changes / 3);
    bool flip = false;
    for (auto _ : state) {
        state.PauseTiming();
        t.state_set("bench.rows", (flip = !flip) ? one : other);
        state.ResumeTiming();
        model->reloadData();
    }
    state.counters["updates/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_state_model_updates_one_row_of_10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    velmora_test::qml_state_end();
    return 0;
}

#include "state_qml_bench.moc"
