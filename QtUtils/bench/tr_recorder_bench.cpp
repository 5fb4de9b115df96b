// Translators' mode beside the normal one, measured in the same run:
// recording 10,000 interface texts against the engine translator rendering
// the same texts (goal: within 3x), and a snapshot of a dialog with a
// 1,000-row table against that dialog's QWidget::grab plus one pass over
// every cell's data (goal: within 2x), once for the picture and the walk
// alone and once with the status dialog filled and shown as well.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tovu-rpt/bench/bench_support.h"
#include "QtUtils/tr_engine_translator.h"
#include "QtUtils/tr_recorder.h"
#include "QtUtils/tr_status.h"

namespace {

const std::vector<std::string>& texts() {
    static std::vector<std::string> all;
    if (!all.empty())
        return all;
    const char* shapes[] = {"&Open %1 in the viewer number ", "[]Connection to %1 lost, retrying in %2 s, try ",
                            "Save all files of session ", "[output=gui]<b>Warning:</b> the session ends in "};
    for (int i = 0; i < 10000; ++i) all.push_back(shapes[i % 4] + std::to_string(i));
    return all;
}

int64_t text_bytes() {
    int64_t n = 0;
    for (const std::string& t : texts()) n += int64_t(t.size());
    return n;
}

void free_calls(QtUtils::TranslationRecorder& r) {
    for (QtUtils::translation_call* c : r.calls) delete c;
    r.calls.clear();
}

void BM_recorder_translate(benchmark::State& state) {
    for (auto _ : state) {
        QtUtils::TranslationRecorder r({}, {});
        for (const std::string& t : texts()) benchmark::DoNotOptimize(r.translate("ctx", t.c_str(), nullptr, -1));
        state.PauseTiming();
        free_calls(r);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text_bytes());
}

void BM_engine_translate(benchmark::State& state) {
    QtUtils::TrEngineTranslator t;
    for (auto _ : state)
        for (const std::string& s : texts()) benchmark::DoNotOptimize(t.translate("ctx", s.c_str(), nullptr, -1));
    state.SetBytesProcessed(int64_t(state.iterations()) * text_bytes());
}

// A dialog whose 1,000 rows show recorded texts, shown on the offscreen
// platform.
struct table_dialog {
    QtUtils::TranslationRecorder recorder{{}, {}};
    QDialog dialog;
    QTableWidget* table = new QTableWidget(1000, 2);

    table_dialog() {
        dialog.setWindowTitle(recorder.translate("bench", "Sessions", nullptr, -1));
        (new QVBoxLayout(&dialog))->addWidget(table);
        for (int r = 0; r < 1000; ++r)
            for (int c = 0; c < 2; ++c) {
                const std::string text = "Row " + std::to_string(r) + (c ? " state" : " name");
                table->setItem(r, c, new QTableWidgetItem(recorder.translate("bench", text.c_str(), nullptr, -1)));
            }
        dialog.resize(800, 600);
        dialog.show();
        QApplication::processEvents();
    }
};

table_dialog& dialog() {
    static table_dialog* d = new table_dialog();
    return *d;
}

void BM_snapshot(benchmark::State& state) {
    table_dialog& d = dialog();
    for (auto _ : state) {
        // The status dialog the snapshot fills is made by the recorder
        // before, and closed by the translator after.
        state.PauseTiming();
        QtUtils::TranslationStatus* status = new QtUtils::TranslationStatus(&d.recorder);
        state.ResumeTiming();
        status->do_qt_snapshot(&d.dialog, &d.recorder.calls);
        state.PauseTiming();
        delete status;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);  // table rows
}

// The snapshot's own part: picture, title band and the walk with its
// matching, without filling the status dialog.
void BM_snapshot_walk(benchmark::State& state) {
    table_dialog& d = dialog();
    for (auto _ : state) {
        state.PauseTiming();
        QtUtils::TranslationStatus* status = new QtUtils::TranslationStatus(&d.recorder);
        state.ResumeTiming();
        status->set_calls(&d.recorder.calls);
        status->take_qt_snapshot(&d.dialog);
        status->set_calls(nullptr);
        state.PauseTiming();
        delete status;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);  // table rows
}

void BM_grab_and_data(benchmark::State& state) {
    table_dialog& d = dialog();
    QAbstractItemModel* model = d.table->model();
    const QHash<int, QByteArray> roles = model->roleNames();
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.dialog.grab());
        for (int r = 0; r < model->rowCount(); ++r)
            for (int c = 0; c < model->columnCount(); ++c)
                for (auto role = roles.constBegin(); role != roles.constEnd(); ++role)
                    benchmark::DoNotOptimize(model->data(model->index(r, c), role.key()).toString());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);  // table rows
}

}  // namespace

BENCHMARK(BM_recorder_translate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine_translate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snapshot_walk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_grab_and_data)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int app_argc = 1;
    static QApplication* app = new QApplication(app_argc, argv);
    (void)app;
    velmora_bench::default_arguments args(argc, argv, {"--benchmark_repetitions=3"});
    return velmora_bench::run_with_rate_ratios(args.argc(), args.argv(),
                                               {{"BM_recorder_translate", "BM_engine_translate"},
                                                {"BM_snapshot_walk", "BM_grab_and_data"},
                                                {"BM_snapshot", "BM_grab_and_data"}});
}
