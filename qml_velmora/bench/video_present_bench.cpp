// Presents of a remote-screen frame per second under Mesa's OpenGL on an
// Xvfb of its own, beside a plain QQuickItem showing the same 1920 x 1080
// picture through QSGSimpleTextureNode ("ref_"): each iteration changes the
// picture and waits until the window has swapped it to screen. Also one
// changed column of a frame of two columns beside both columns changed,
// apart and then in turns with a redraw of the window alone, with the time
// of each step of a present and the process's processor time.
#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QImage>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovu-rpt/log.h"
#include "plugins/desktop/tests/xvfb_support.h"
#include "qml_velmora/tests/qml_state_support.h"
#include "qml_velmora/tests/video_support.h"

namespace {

using tovu_abi::Rect;

const int W = 1920, H = 1080;

// The same picture as one texture made afresh at each change.
class ref_item : public QQuickItem {
public:
    ref_item() : image(W, H, QImage::Format_RGB32) { setFlag(ItemHasContents, true); }
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override {
        QSGSimpleTextureNode* node = static_cast<QSGSimpleTextureNode*>(old);
        if (!node) {
            node = new QSGSimpleTextureNode;
            node->setOwnsTexture(true);
        }
        node->setTexture(window()->createTextureFromImage(image));
        node->setRect(0, 0, W, H);
        return node;
    }
    QImage image;
};

struct screen {
    desktop_test::xvfb x{"1920x1080x24"};
    velmora_test::scoped_env display{"DISPLAY", x.display().c_str()};
    velmora_test::scoped_env platform{"QT_QPA_PLATFORM", "xcb"};
    velmora_test::scoped_env quick{"QT_QUICK_BACKEND", nullptr};
    std::unique_ptr<QQuickWindow> window;
    int swaps = 0;

    screen() {
        velmora_test::qml_state_start_framework();
        tovu::errlog::set_log_sink([](const char*, size_t) {});
        static int argc = 1;
        static char name[] = "video_present_bench";
        static char* argv[] = {name, nullptr};
        new QGuiApplication(argc, argv);
        velmora_test::qml_state_start_types();
        window.reset(new QQuickWindow);
        window->setGeometry(0, 0, W, H);
        window->show();
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [this] { ++swaps; },
                         Qt::QueuedConnection);
        velmora_test::qml_run_until([&] { return swaps > 0; });
    }
    // Until the window has swapped once more, asleep meanwhile: a GUI
    // thread polling its queue would take a core from Mesa's rasterizer
    // threads on both sides of every comparison.
    bool swapped() {
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        limit.start(60000);
        return loop.exec() == 0;
    }
};

screen*& made() {
    static screen* s = nullptr;
    return s;
}

screen& shared() {
    if (!made())
        made() = new screen;
    return *made();
}

// A frame under path shown by an item filling the window.
struct shown {
    explicit shown(uint64_t limit) {
        screen& s = shared();
        image_ref::g_max_texture = limit;
        item.reset(new video_test::probe_item("bench.view"));
        item->setFillMode(QVorqDeclarativeVideoOutput::FillModeOneOnOne);
        item->setParentItem(s.window->contentItem());
        item->setSize(QSizeF(W, H));
        tovu_abi::Size size{W, H};
        frame = program_frame_alloc(xapi_in<std::string>(std::string("bench.view")), size, nullptr);
        frame->present_plain();
        s.swapped();
    }
    ~shown() {
        frame->close();
        frame->release();
        item.reset();
        shared().swapped();
    }
    std::unique_ptr<video_test::probe_item> item;
    tovu_abi::image_frame_ifc* frame;
};

void presents(benchmark::State& state, uint64_t limit, const Rect& changed) {
    shown v(limit);
    uint32_t colour = 0x102030;
    for (auto _ : state) {
        v.frame->fill_rect(changed, colour += 0x010101);
        v.frame->present_plain();
        if (!shared().swapped())
            state.SkipWithError("no frame swapped");
    }
    state.counters["presents/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_present_full_1080p(benchmark::State& state) { presents(state, 4096, Rect{0, 0, W, H}); }
BENCHMARK(BM_present_full_1080p)->UseRealTime()->MinTime(2);

void BM_ref_simple_texture_full_1080p(benchmark::State& state) {
    screen& s = shared();
    std::unique_ptr<ref_item> item(new ref_item);
    item->setParentItem(s.window->contentItem());
    item->setSize(QSizeF(W, H));
    uint32_t colour = 0x102030;
    for (auto _ : state) {
        item->image.fill(colour += 0x010101);
        item->update();
        if (!s.swapped())
            state.SkipWithError("no frame swapped");
    }
    state.counters["presents/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    item.reset();
    s.swapped();
}
BENCHMARK(BM_ref_simple_texture_full_1080p)->UseRealTime()->MinTime(2);

// Two columns of 960: one changed (inside it, so the other is not marked)
// beside both changed.
void BM_present_one_column_of_two(benchmark::State& state) { presents(state, 960, Rect{961, 0, 958, H}); }
BENCHMARK(BM_present_one_column_of_two)->UseRealTime()->MinTime(2);

void BM_ref_present_both_columns_of_two(benchmark::State& state) { presents(state, 960, Rect{0, 0, W, H}); }
BENCHMARK(BM_ref_present_both_columns_of_two)->UseRealTime()->MinTime(2);

// Where a present's time goes, from the render thread's signals: up to the
// sync (the drawing, the posted present, then Qt's wait before it serves an
// update request: 5 ms on xcb), the sync, the render pass (the texture
// uploads happen in it, Mesa copying the pixels there and then) and the
// swap (Mesa's rasterizer drawing the whole window, then its copy to the X
// server).
struct present_clock {
    typedef std::chrono::steady_clock clock;
    clock::time_point start, sync, synced, render, rendered, swapped;
    double to_sync = 0, in_sync = 0, in_render = 0, in_swap = 0, total = 0;
    int n = 0;
    void add() {
        auto s = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
        to_sync += s(start, sync);
        in_sync += s(sync, synced);
        in_render += s(render, rendered);
        in_swap += s(rendered, swapped);
        total += s(start, swapped);
        ++n;
    }
    void report(benchmark::State& state, const std::string& name) const {
        state.counters[name + "/s"] = n / total;
        state.counters[name + "_to_sync_ms"] = 1000 * to_sync / n;
        state.counters[name + "_sync_ms"] = 1000 * in_sync / n;
        state.counters[name + "_render_ms"] = 1000 * in_render / n;
        state.counters[name + "_swap_ms"] = 1000 * in_swap / n;
    }
};

// The same two in turns within each iteration, so that the load of a shared
// machine falls on both alike, and a redraw of the window with nothing
// changed as the third: the part of every present that is the window's.
void BM_columns_in_turns(benchmark::State& state) {
    shown v(960);
    screen& s = shared();
    QQuickWindow* w = s.window.get();
    present_clock one, both, redraw;
    std::atomic<present_clock*> now{nullptr};
    const auto at = [&now](present_clock::clock::time_point present_clock::*field) {
        return [&now, field] {
            if (present_clock* c = now.load())
                (c->*field) = present_clock::clock::now();
        };
    };
    // On the render thread while the GUI thread waits for the swap.
    std::vector<QMetaObject::Connection> signals_ = {
        QObject::connect(w, &QQuickWindow::beforeSynchronizing, at(&present_clock::sync)),
        QObject::connect(w, &QQuickWindow::afterSynchronizing, at(&present_clock::synced)),
        QObject::connect(w, &QQuickWindow::beforeRendering, at(&present_clock::render)),
        QObject::connect(w, &QQuickWindow::afterRendering, at(&present_clock::rendered)),
        QObject::connect(w, &QQuickWindow::frameSwapped, at(&present_clock::swapped))};
    uint32_t colour = 0x102030;
    const auto timed = [&](present_clock& c, const std::function<void()>& step) {
        now = &c;
        c.start = present_clock::clock::now();
        step();
        if (!s.swapped())
            state.SkipWithError("no frame swapped");
        now = nullptr;
        c.add();
    };
    for (auto _ : state) {
        timed(one, [&] {
            v.frame->fill_rect(Rect{961, 0, 958, H}, colour += 0x010101);
            v.frame->present_plain();
        });
        timed(both, [&] {
            v.frame->fill_rect(Rect{0, 0, W, H}, colour += 0x010101);
            v.frame->present_plain();
        });
        timed(redraw, [&] { w->update(); });
    }
    for (const QMetaObject::Connection& c : signals_) QObject::disconnect(c);
    one.report(state, "one_column");
    both.report(state, "both_columns");
    redraw.report(state, "redraw_alone");
    state.counters["one_vs_both"] = both.total / one.total;
}
BENCHMARK(BM_columns_in_turns)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The window goes, then its display.
    delete made();
    return 0;
}
