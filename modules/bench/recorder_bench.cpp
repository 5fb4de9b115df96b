// The recorder beside references measured in the same run ("ref_"): a
// "rec.data" hand-off beside a bare post of the same buffer to a one-thread
// pool, and the writer's throughput into a tmpfs file beside dd bs=64K to
// the same folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"
#include "modules/recorder.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

void start() {
    static bool started = [] {
        static tovu::init framework(nullptr);
        tovu::errlog::set_log_sink([](const char*, size_t) {});
        return true;
    }();
    (void)started;
}

netbuf hand_off(int bytes) {
    netbuf b;
    b.append(std::string(size_t(bytes), 'v'));
    tovu_packet<std::string>::push(b, "_");
    tovu_packet<std::string>::push(b, "video");
    tovu_packet<std::string>::push(b, "local");
    return b;
}

std::string tmpfs_folder() {
    const char* shm = "/dev/shm";
    return tovu::is_directory(shm) ? shm : "/tmp";
}

// What a module pays per "rec.data": the recorder pre-buffers (no file).
void BM_rec_data_invoke(benchmark::State& state) {
    start();
    auto r = vorq_recording::get_recorder();
    const netbuf packet = hand_off(1200);
    for (auto _ : state)
        r.get()->write(packet);
    r.get()->begin_time();
}
BENCHMARK(BM_rec_data_invoke);

void BM_ref_bare_post_to_one_thread_pool(benchmark::State& state) {
    start();
    tovu::thread_pool pool(1, 2000);
    const netbuf packet = hand_off(1200);
    int64_t sink = 0;
    for (auto _ : state)
        tovu::pcall_(pool.get_executor(), [packet, &sink] { sink += packet.size(); });
    tovu::pcall_(pool.get_executor(), [] { return 0; }).sync(-1, false);
}
BENCHMARK(BM_ref_bare_post_to_one_thread_pool);

constexpr int k_block = 64 * 1024;
constexpr int k_blocks = 1024;  // 64 MiB a round

void BM_writer_64k_records_to_tmpfs(benchmark::State& state) {
    start();
    const std::string path = tmpfs_folder() + "/velmora-recorder-bench.vqz";
    const netbuf packet = hand_off(k_block);
    for (auto _ : state) {
        if (tovu::file_exists(path))
            tovu::delete_file(path);
        auto r = vorq_recording::get_recorder();
        r.get()->start(std::unique_ptr<tovu::xfile>(new tovu::xfile(path, tovu::xfile::mode::create_new)), {});
        for (int i = 0; i < k_blocks; ++i)
            r.get()->write(packet);
        r.get()->close();
        r.get()->begin_time();
    }
    tovu::delete_file(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * k_block * k_blocks);
}
BENCHMARK(BM_writer_64k_records_to_tmpfs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ref_dd_bs64k_to_tmpfs(benchmark::State& state) {
    const std::string path = tmpfs_folder() + "/velmora-dd-bench.bin";
    const std::string command = "dd if=/dev/zero of=" + path + " bs=64K count=" +
                                std::to_string(k_blocks) + " status=none";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("dd failed");
    std::remove(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * k_block * k_blocks);
}
BENCHMARK(BM_ref_dd_bs64k_to_tmpfs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
