// One changed leaf in a 10,000-node tree: the view updated in place beside
// the same view rebuilt from nothing, as a view that rebuilds its tree
// widget on every change would do.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTreeWidget>
#include <cstdlib>
#include <string>

#include "QtUtils/json_tree_widget.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

// 100 objects of 100 text leaves: 10,101 rows with the top one.
vorqjson::element big_tree() {
    vorqjson::element e;
    e.make_object();
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j)
            *e.get("node" + std::to_string(i) + ".leaf" + std::to_string(j)).make_string() = "value";
    return e;
}

void BM_update_in_place(benchmark::State& state) {
    vorqjson::element tree = big_tree();
    QtUtils::TestJsonTreeWidget view;
    view.jsonUpdateElement(tree);
    int n = 0;
    for (auto _ : state) {
        *tree.get("node50.leaf50").make_string() = "changed " + std::to_string(n++);
        view.jsonUpdateElement(tree);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10101);
}

void BM_rebuild_widget(benchmark::State& state) {
    vorqjson::element tree = big_tree();
    QtUtils::TestJsonTreeWidget view;
    int n = 0;
    for (auto _ : state) {
        *tree.get("node50.leaf50").make_string() = "changed " + std::to_string(n++);
        view.tree()->clear();
        view.jsonUpdateElement(tree);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10101);
}

}  // namespace

BENCHMARK(BM_update_in_place)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rebuild_widget)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int app_argc = 1;
    static QApplication* app = new QApplication(app_argc, argv);
    (void)app;
    velmora_bench::default_arguments args(argc, argv, {"--benchmark_repetitions=3"});
    return velmora_bench::run_with_rate_ratios(args.argc(), args.argv(), {{"BM_update_in_place", "BM_rebuild_widget"}});
}
