// The capture thread's copy of the newest buffer (its allocation included)
// beside a memcpy of the same bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tovu-rpt/bench/bench_support.h"
#include "xvideo/capture/camera/camera_platform.h"
#include "xvideo/capture/capture_device.h"

namespace {

void ours(benchmark::State& state) {
    const int stride = int(state.range(0));
    XVideo::MacQtKit::QtKitCaptureDeviceInterface qt("bench");
    camplat::pixel_buffer* b = camplat::pixel_buffer::create(320, 240, stride);
    std::memset(b->bytes(), 7, size_t(stride) * 240);
    qt.received(b);
    b->release();
    for (auto _ : state) {
        int w, h;
        void* block = qt.copyLatest(&w, &h);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetBytesProcessed(state.iterations() * 320 * 240 * 4);
}

void reference(benchmark::State& state) {
    std::vector<uint8_t> from(size_t(state.range(0)) * 240, 7), to(320 * 240 * 4);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 320 * 240 * 4);
}

BENCHMARK(ours)->Name("capture/copy")->Arg(1280)->Arg(1344);
BENCHMARK(reference)->Name("reference/copy")->Arg(1280)->Arg(1344);

}  // namespace

int main(int argc, char** argv) {
    velmora_test::temp_dir dir;
    velmora_test::scoped_env cameras("VELMORA_CAMERA_DIR", dir.path().c_str());
    velmora_bench::keep_freed_memory_mapped();
    velmora_bench::twin_reporter reporter("capture", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
