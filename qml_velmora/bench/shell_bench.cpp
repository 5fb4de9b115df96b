// The application's GUI-thread executor and its Qt value conversions beside
// plain Qt doing the same work in the same run: 8 threads posting 10,000
// runnables each until the GUI thread has run them all, beside the same
// number of bare QCoreApplication::postEvent calls to a counting receiver;
// and a list of 10,000 items converted to the framework's JSON element and
// back, beside QJsonValue::fromVariant and toVariant on the same list.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEvent>
#include <QJsonValue>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <thread>
#include <vector>

#include "QtUtils/qtutils_util.h"
#include "services/app_shell.h"
#include "tovu-rpt/executor.h"
#include "qml_velmora/gui_executor.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

const int k_threads = 8;
const int k_posts = 10000;
const int k_items = 10000;

std::atomic<int> g_ran{0};

// Runs the GUI thread's queue until every post has run.
void drain(int want) {
    while (g_ran.load() < want) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

template <class Post>
void from_threads(benchmark::State& state, Post post) {
    for (auto _ : state) {
        g_ran = 0;
        std::vector<std::thread> posters;
        for (int t = 0; t < k_threads; ++t)
            posters.emplace_back([&] {
                for (int i = 0; i < k_posts; ++i) post();
            });
        drain(k_threads * k_posts);
        for (std::thread& t : posters) t.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k_threads * k_posts);
}

void executor_posts(benchmark::State& state) {
    const tovu::executor gui = qt_gui_executor(false);
    from_threads(state, [&] { gui.execute(tovu::runnable{[](void*) { g_ran.fetch_add(1); }, nullptr, nullptr}); });
}

class counting_receiver : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != QEvent::User) return QObject::event(e);
        g_ran.fetch_add(1);
        return true;
    }
};

void bare_posts(benchmark::State& state) {
    counting_receiver receiver;
    from_threads(state, [&] { QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User)); });
}

QVariantList items() {
    QVariantList list;
    for (int i = 0; i < k_items; ++i)
        list.push_back(QVariantMap{{"name", QString("item %1").arg(i)}, {"size", i}, {"on", i % 2 == 0}});
    return list;
}

void convert_ours(benchmark::State& state) {
    const QVariant list = items();
    for (auto _ : state) {
        const vorqjson::element e = QtUtils::toJsonElement(list);
        benchmark::DoNotOptimize(QtUtils::fromJsonElement(e));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k_items);
}

void convert_qt(benchmark::State& state) {
    const QVariant list = items();
    for (auto _ : state) {
        const QJsonValue v = QJsonValue::fromVariant(list);
        benchmark::DoNotOptimize(v.toVariant());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k_items);
}

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::errlog::enable_errlog_stderr(false);
    static int app_argc = 1;
    static char name[] = "shell_bench";
    static char* app_argv[] = {name, nullptr};
    QCoreApplication app(app_argc, app_argv);
    init_executor();
    benchmark::RegisterBenchmark("shell/posts_from_8_threads", executor_posts)
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("reference/posts_from_8_threads", bare_posts)
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("shell/convert_10000_items", convert_ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("reference/convert_10000_items", convert_qt)->Unit(benchmark::kMillisecond);
    velmora_bench::twin_reporter reporter("shell", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
