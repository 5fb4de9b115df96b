// Grabs of a 1920x1080 X display with a small change and a full change,
// beside a memcpy of the same frame; a grab with no change, which copies
// nothing, beside the one hand-off to the capture thread it makes; key,
// character and pointer injection beside one X round trip.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/desktop/tests/driver_support.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

using namespace desktop_test;

constexpr int64_t frame_bytes = int64_t(1920) * 1080 * 4;

xvfb& display() {
    static xvfb x;
    return x;
}

desktop::linux_driver& driver() {
    static tovu::refc_obj<desktop::linux_driver> d = [] {
        auto drv = make_driver(display());
        drv->select_monitor("");
        return drv;
    }();
    return *d;
}

void BM_memcpy_frame(benchmark::State& state) {
    std::vector<uint8_t> a(size_t(1920) * 1080 * 4, 1), b(a.size());
    for (auto _ : state) {
        memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_memcpy_frame);

// Grabs per second: nothing changed, so nothing is copied.
void BM_grab_no_damage(benchmark::State& state) {
    auto& d = driver();
    d.grab(0, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(d.grab(0, nullptr).get());
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_grab_no_damage)->UseRealTime();

// The least a grab that asks the capture thread costs: an empty task handed
// to a thread that waits in poll on a pipe, as the capture loop waits on
// its X connection, and waited for until it has run.
void BM_capture_thread_hand_off(benchmark::State& state) {
    int wake[2];
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    std::mutex m;
    std::condition_variable done_changed;
    int asked = 0, done = 0;
    bool stop = false;
    std::thread loop([&] {
        for (;;) {
            pollfd p{wake[0], POLLIN, 0};
            poll(&p, 1, -1);
            char c[64];
            while (read(wake[0], c, sizeof c) > 0) {
            }
            std::lock_guard<std::mutex> l(m);
            if (stop)
                return;
            done = asked;
            done_changed.notify_all();
        }
    });
    const char c = 1;
    for (auto _ : state) {
        std::unique_lock<std::mutex> l(m);
        const int mine = ++asked;
        l.unlock();
        benchmark::DoNotOptimize(write(wake[1], &c, 1));
        l.lock();
        done_changed.wait(l, [&] { return done >= mine; });
    }
    {
        std::lock_guard<std::mutex> l(m);
        stop = true;
    }
    benchmark::DoNotOptimize(write(wake[1], &c, 1));
    loop.join();
    close(wake[0]);
    close(wake[1]);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_capture_thread_hand_off)->UseRealTime();

// Damage is made on the server, then waited for: the time is the grab's.
void grab_after(benchmark::State& state, const std::string& command) {
    auto& d = driver();
    for (auto _ : state) {
        state.PauseTiming();
        display().run(command);
        // The stream delivers at most one frame per 100 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        state.ResumeTiming();
        d.grab(0, nullptr);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * frame_bytes);
}

void BM_grab_small_damage(benchmark::State& state) {
    // A 64 x 64 window repainted in another colour each time.
    static Display* dpy = XOpenDisplay(display().display().c_str());
    static Window w = [] {
        Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 64, 0, 0, 0);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &a);
        XMapRaised(dpy, win);
        XSync(dpy, False);
        return win;
    }();
    auto& d = driver();
    unsigned long colour = 0x102030;
    for (auto _ : state) {
        state.PauseTiming();
        colour ^= 0xFFFFFF;
        XSetWindowBackground(dpy, w, colour);
        XClearWindow(dpy, w);
        XSync(dpy, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        state.ResumeTiming();
        d.grab(0, nullptr);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * frame_bytes);
}
BENCHMARK(BM_grab_small_damage)->Iterations(10)->UseRealTime();

void BM_grab_full_damage(benchmark::State& state) {
    static int n = 0;
    grab_after(state, std::string("xsetroot -solid '#") + (++n % 2 ? "123456" : "654321") + "'");
}
BENCHMARK(BM_grab_full_damage)->Iterations(10)->UseRealTime();

void BM_pointer_injection(benchmark::State& state) {
    auto& d = driver();
    int i = 0;
    for (auto _ : state) {
        d.mouse_event(0, tovu_abi::Point{100 + (i & 255), 200});
        ++i;
    }
}
BENCHMARK(BM_pointer_injection)->UseRealTime();

void BM_key_injection(benchmark::State& state) {
    auto& d = driver();
    for (auto _ : state) {
        d.key_event(true, 0, 'a');
        d.key_event(false, 0, 'a');
    }
}
BENCHMARK(BM_key_injection)->UseRealTime();

// A character of the layout (Unicode "a") and one typed on a spare keycode
// ("é", kept mapped after its first use).
void BM_unicode_on_layout(benchmark::State& state) {
    auto& d = driver();
    for (auto _ : state)
        d.key_event(true, 1, 'a');
}
BENCHMARK(BM_unicode_on_layout)->UseRealTime();

void BM_unicode_spare_key(benchmark::State& state) {
    auto& d = driver();
    for (auto _ : state)
        d.key_event(true, 1, 0xE9);
}
BENCHMARK(BM_unicode_spare_key)->UseRealTime();

// The reference for injection: one round trip to the X server, the least a
// request that waits for the server costs (pointer injection waits).
void BM_x_round_trip(benchmark::State& state) {
    static Display* dpy = XOpenDisplay(display().display().c_str());
    for (auto _ : state)
        XSync(dpy, False);
}
BENCHMARK(BM_x_round_trip)->UseRealTime();

}  // namespace

// Rates of grabs after a change are frames of 1920 x 1080 per second, as
// bytes, each beside a plain copy of one frame; the grab with no change is in
// grabs per second beside the hand-off it makes.
int main(int argc, char** argv) {
    return velmora_bench::run_with_rate_ratios(argc, argv,
                                               {{"BM_grab_no_damage/real_time", "BM_capture_thread_hand_off/real_time"},
                                                {"BM_grab_small_damage/iterations:10/real_time", "BM_memcpy_frame"},
                                                {"BM_grab_full_damage/iterations:10/real_time", "BM_memcpy_frame"}});
}
