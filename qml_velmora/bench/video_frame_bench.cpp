// Drawing into a remote-screen frame beside the C library doing the same
// bytes in the same run ("ref_" benchmarks): a full 1920 x 1080 image_rect
// beside memcpy, a full fill_rect beside memset, a one-row scroll
// (copy_rect) beside memmove of the same rows, and the same image_rect
// into a frame of two columns (5000 x 1000 at the 4096 limit) beside one of
// one column.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tovu-rpt/log.h"
#include "qml_velmora/tests/qml_state_support.h"
#include "qml_velmora/video_frames.h"

namespace {

using tovu_abi::Point;
using tovu_abi::Rect;

// The static's initializer runs once per process, so only the first call starts the engine and
// drops log output; later calls go straight to the allocation. The caller owns the returned frame
// and hands it to done().
tovu_abi::image_frame_ifc* frame(const char* path, int w, int h, uint64_t limit) {
    static bool quiet = [] {
        velmora_test::qml_state_engine();
        tovu::errlog::set_log_sink([](const char*, size_t) {});
        return true;
    }();
    (void)quiet;
    // The limit is shared by the whole process and the benchmark before may have left another
    // value, so it is set ahead of each allocation.
    image_ref::g_max_texture = limit;
    tovu_abi::Size s{w, h};
    return program_frame_alloc(xapi_in<std::string>(std::string(path)), s, nullptr);
}

// Closes while the reference still holds the object, then gives that reference up; f must not be
// used afterwards.
void done(tovu_abi::image_frame_ifc* f) {
    f->close();
    f->release();
}

const int W = 1920, H = 1080;

void BM_image_rect_1080p(benchmark::State& state) {
    tovu_abi::image_frame_ifc* f = frame("b.image", W, H, 4096);
    std::vector<uint32_t> src(size_t(W) * H, 0x123456);
    for (auto _ : state) {
        // The last argument is the length of a source row in bytes: 1920 * 4 = 7680, rows packed
        // without padding.
        f->image_rect(Rect{0, 0, W, H}, src.data(), W * 4);
        benchmark::ClobberMemory();
    }
    // Counted in 64 bits: at 8,294,400 bytes a frame, an int would overflow at the 259th
    // iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
    done(f);
}
BENCHMARK(BM_image_rect_1080p);

void BM_ref_memcpy_1080p(benchmark::State& state) {
    // The destination has room for 1924 * 1080 + 64 pixels, of which the copy fills the first 1920
    // * 1080 in one run. The vector zeroes it beforehand, so the first touch of its memory is not
    // timed.
    std::vector<uint32_t> src(size_t(W) * H, 0x123456), dst(size_t(W + 4) * H + 64);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), size_t(W) * H * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}
BENCHMARK(BM_ref_memcpy_1080p);

void BM_fill_rect_1080p(benchmark::State& state) {
    tovu_abi::image_frame_ifc* f = frame("b.fill", W, H, 4096);
    uint32_t pixel = 0x00204060;
    for (auto _ : state) {
        // A new colour each time, so no fill writes what the frame already holds.
        f->fill_rect(Rect{0, 0, W, H}, pixel++);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
    done(f);
}
BENCHMARK(BM_fill_rect_1080p);

void BM_ref_memset_1080p(benchmark::State& state) {
    std::vector<uint32_t> dst(size_t(W) * H);
    int v = 0;
    for (auto _ : state) {
        std::memset(dst.data(), v++ & 0xff, size_t(W) * H * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}
BENCHMARK(BM_ref_memset_1080p);

void BM_scroll_one_row_1080p(benchmark::State& state) {
    tovu_abi::image_frame_ifc* f = frame("b.scroll", W, H, 4096);
    for (auto _ : state) {
        // 1079 rows moved by one: with the offset the area ends exactly at the last row, so
        // nothing outside the frame is touched.
        f->copy_rect(Rect{0, 0, W, H - 1}, Point{0, 1});
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * (H - 1) * 4);
    done(f);
}
BENCHMARK(BM_scroll_one_row_1080p);

void BM_ref_memmove_one_row_1080p(benchmark::State& state) {
    std::vector<uint32_t> img(size_t(W) * H);
    for (auto _ : state) {
        // The two ranges share all but one row, which memmove allows and memcpy does not.
        std::memmove(img.data(), img.data() + W, size_t(W) * (H - 1) * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * (H - 1) * 4);
}
BENCHMARK(BM_ref_memmove_one_row_1080p);

// Both widths of column draw the same 20,000,000 bytes, so only the limit differs: 5000 is over
// 4096 and gives two columns, but fits in 8192 as one.
void image_rect_wide(benchmark::State& state, uint64_t limit) {
    tovu_abi::image_frame_ifc* f = frame("b.wide", 5000, 1000, limit);
    std::vector<uint32_t> src(size_t(5000) * 1000, 0x654321);
    for (auto _ : state) {
        f->image_rect(Rect{0, 0, 5000, 1000}, src.data(), 5000 * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 5000 * 1000 * 4);
    done(f);
}

void BM_image_rect_5000x1000_two_columns(benchmark::State& state) { image_rect_wide(state, 4096); }
BENCHMARK(BM_image_rect_5000x1000_two_columns);

void BM_ref_image_rect_5000x1000_one_column(benchmark::State& state) { image_rect_wide(state, 8192); }
BENCHMARK(BM_ref_image_rect_5000x1000_one_column);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
