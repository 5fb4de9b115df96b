// The program's start-up to its first window beside a bare Qt program
// (qmlscene) showing the same page, on an Xvfb of the run's own: from the
// process start until the page's window is mapped, woken by the display's
// events. The velmora run starts a copy of the laid-out bundle and shows
// the bundle's own first page, loaded as the program loads it; qmlscene
// shows a plain page of a label and a button, a bare Qt program's floor.
#include <benchmark/benchmark.h>


#include <chrono>

#include "plugins/desktop/tests/x_watch.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

const char* const k_page = "import QtQuick 2.15\nimport QtQuick.Window 2.15\nimport QtQuick.Controls 2.15\n"
                           "Window { title: \"Velmora start\"; width: 480; height: 320; visible: true\n"
                           "    Column { Label { text: \"Velmora\" } Button { text: \"Start\" } } }\n";

struct bench_env {
    velmora_test::temp_dir dir{"startbench"};
    velmora_test::scoped_env home{"HOME", dir.path().c_str()};
    velmora_test::scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
    velmora_test::scoped_env data{"XDG_DATA_HOME", (dir / "data").c_str()};
    desktop_test::xvfb x{"1024x768x24"};
    std::string bundle = dir / "Velmora.app";
    bench_env() {
        velmora_test::run("cp -r '" + std::string(VELMORA_APP_BUNDLE) + "' '" + bundle + "'");
        velmora_test::write_file(dir / "page.qml", k_page);
    }
};

bench_env& env() {
    static bench_env e;
    return e;
}

// Whether a top-level window is mapped: the display is the run's own, and
// the first page's title is the page's to choose.
bool mapped(Display* dpy) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    bool found = false;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return false;
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        found = XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && !a.override_redirect;
    }
    if (children) XFree(children);
    return found;
}

void until_window(benchmark::State& state, const std::vector<std::string>& argv) {
    bench_env& e = env();
    Display* dpy = XOpenDisplay(e.x.display().c_str());
    std::vector<std::string> vars = e.x.env();
    vars.push_back("QT_QPA_PLATFORM=xcb");
    vars.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    for (auto _ : state) {
        desktop_test::x_watch watch(e.x);
        velmora_test::child program(argv, velmora_test::child::options{true, false, vars});
        if (!watch.wait([&] { return mapped(dpy); }, 60000)) state.SkipWithError("no window");
        state.PauseTiming();
        program.stop(SIGKILL);
        // The next run starts on an empty display.
        watch.wait([&] { return !mapped(dpy); }, 60000);
        state.ResumeTiming();
    }
    XCloseDisplay(dpy);
}

void velmora_start(benchmark::State& state) { until_window(state, {env().bundle + "/Contents/MacOS/velmora"}); }

void qmlscene_start(benchmark::State& state) { until_window(state, {"qmlscene", env().dir / "page.qml"}); }

}  // namespace

int main(int argc, char** argv) {
    // A window may go between listing it and asking about it.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    benchmark::RegisterBenchmark("velmora/first_window", velmora_start)
        ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark("reference/first_window", qmlscene_start)
        ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
    velmora_bench::twin_reporter reporter("velmora", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
