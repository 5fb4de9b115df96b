// Package throughput beside references measured in the same run: zlib
// streams against zlib's own one-shot compress2/uncompress on the same data,
// LZMA-alone decoding against the xz tool (the whole process timed, as a user
// would run it), and the peak memory of unpacking a 100 MB package (in a
// child process of its own, beside xz -d's peak on the same payload). Ratios
// are printed last.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/lzpack.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/zstream.h"

namespace {

// Text-like data with some noise: compresses about as well as logs and
// reports do.
std::string sample(size_t n, unsigned seed) {
    // A given seed yields the same bytes on every run, so packed sizes and rates can be compared
    // between runs.
    std::mt19937 rng(seed);
    static const char* words[] = {"remote ", "desktop ", "session ", "frame ", "update ", "\n", "0x7f3a "};
    std::string s;
    // The longest word has 8 bytes, so the last append overshoots n by at most 7. The spare 16
    // avoid a reallocation, and resize cuts the excess.
    s.reserve(n + 16);
    while (s.size() < n) {
        // About one step in eight adds a single arbitrary byte; the others add one of the seven
        // words.
        if (rng() % 8 == 0)
            s.push_back(char(rng()));
        else
            s += words[rng() % 7];
    }
    s.resize(n);
    return s;
}

const std::string& zdata() {
    static const std::string d = sample(8 << 20, 1);
    return d;
}

const std::string& zpacked() {
    static const std::string p = [] {
        // n goes in as the room available and comes back as the packed length, which the resize
        // below uses. compressBound gives the worst case, so the output always fits.
        uLongf n = compressBound(uLong(zdata().size()));
        std::string out(n, '\0');
        compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(zdata().data()),
                  uLong(zdata().size()), Z_DEFAULT_COMPRESSION);
        out.resize(n);
        return out;
    }();
    return p;
}

// LZMA-alone with the real size in the header, as packages carry it.
std::string lzma_alone(const std::string& data, uint32_t preset) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, preset);
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&s, &opt) != LZMA_OK)
        return std::string();
    // The loop below never supplies more output space, so this one buffer has to hold the whole
    // stream, even for input that hardly compresses.
    std::string out(data.size() + data.size() / 2 + 4096, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<uint8_t*>(&out[0]);
    s.avail_out = out.size();
    // All input is already in place, so the call is repeated with LZMA_FINISH until it returns
    // something other than LZMA_OK, normally LZMA_STREAM_END.
    while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {
    }
    out.resize(s.total_out);
    lzma_end(&s);
    // The encoder marks the size as unknown in header bytes 5 to 12, and this overwrites it in
    // little-endian order. For 32 MiB (0x02000000) byte 8 becomes 2 and the other seven 0.
    for (int i = 0; i < 8; ++i)
        out[size_t(5 + i)] = char(uint64_t(data.size()) >> (8 * i));
    return out;
}

const std::string& ldata() {
    static const std::string d = sample(32 << 20, 2);
    return d;
}

const std::string& lpacked() {
    static const std::string p = lzma_alone(ldata(), 6);
    return p;
}

void BM_zlib_compress_ours(benchmark::State& state) {
    const std::string& d = zdata();
    for (auto _ : state) {
        // The compressor and its output are created anew each round, so setup and teardown are
        // timed, as they are inside compress2.
        tovu::zlib_compress z(false);
        netbuf out;
        z.push(out, d.data(), d.size());
        // Must follow the last push: the compressor may still hold data back, and the stream is
        // complete only after this.
        z.finish(out);
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void BM_zlib_compress2(benchmark::State& state) {
    const std::string& d = zdata();
    std::string out(compressBound(uLong(d.size())), '\0');
    for (auto _ : state) {
        // Has to be set again each round, because compress2 replaces it with the packed length,
        // which would then be the next round's limit.
        uLongf n = uLongf(out.size());
        compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(d.data()), uLong(d.size()),
                  Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void BM_zlib_decompress_ours(benchmark::State& state) {
    const std::string& p = zpacked();
    for (auto _ : state) {
        tovu::zlib_decompress z(false);
        netbuf out;
        z.push(out, p.data(), p.size());
        // Compares the length only, not the content. zdata() was already built by zpacked(), so no
        // sample is generated inside the timed loop.
        if (size_t(out.size()) != zdata().size())
            state.SkipWithError("wrong output");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(zdata().size()));
}

void BM_zlib_uncompress(benchmark::State& state) {
    const std::string& p = zpacked();
    std::string out(zdata().size(), '\0');
    for (auto _ : state) {
        uLongf n = uLongf(out.size());
        uncompress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(p.data()), uLong(p.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(zdata().size()));
}

void BM_lzma_decode_ours(benchmark::State& state) {
    const netbuf in = netbuf::from_string(lpacked());
    for (auto _ : state) {
        netbuf out;
        tovu::extract_lz_buffer(in, out);
        if (size_t(out.size()) != ldata().size())
            state.SkipWithError("wrong output");
    }
    // Counts unpacked bytes, as the xz twin does, so the two rates can be divided by each other.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ldata().size()));
}

void BM_lzma_decode_xz_process(benchmark::State& state) {
    const velmora_test::temp_dir dir("pkgbench");
    const std::string file = dir / "payload.lzma";
    velmora_test::write_file(file, lpacked());
    for (auto _ : state) {
        // With -c, xz writes to standard output and keeps payload.lzma, which the next round needs
        // again. A negative result means the process failed.
        const double t = velmora_bench::process_seconds({"xz", "-d", "--format=lzma", "-c", file});
        if (t < 0) {
            state.SkipWithError("xz -d failed");
            break;
        }
        state.SetIterationTime(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ldata().size()));
}

// A package of 100 files of 1 MB, unpacked by a child process running this
// binary with --unpack-child; its peak resident memory is what it costs.
void BM_unpack_100MB_peak_rss(benchmark::State& state) {
    const velmora_test::temp_dir dir("pkgbench");
    std::string tar;
    auto u32 = [&](uint32_t v) {
        // Lowest byte first. Strings carry this length in front, so "pkg" becomes 3, 0, 0, 0 and
        // then its three letters.
        for (int i = 0; i < 4; ++i)
            tar.push_back(char(v >> (8 * i)));
    };
    auto str = [&](const std::string& s) {
        u32(uint32_t(s.size()));
        tar += s;
    };
    str("pkg");
    u32(100);
    const std::string file_data = sample(1 << 20, 3);
    for (int i = 0; i < 100; ++i) {
        str("dir" + std::to_string(i % 10) + "/file" + std::to_string(i));
        // Rotates the sample by i bytes, so the files differ in content but all have the size 1
        // MiB.
        str(file_data.substr(size_t(i)) + file_data.substr(0, size_t(i)));
    }
    const size_t unpacked = tar.size();
    const std::string packed_file = dir / "package.lzma";
    // Preset 1 has a 1 MiB dictionary, which keeps the window a streaming decoder must hold small
    // beside the 100 MiB unpacked.
    const std::string packed = lzma_alone(tar, 1);
    const size_t packed_size = packed.size();
    velmora_test::write_file(packed_file, packed);
    tar.clear();
    tar.shrink_to_fit();

    char self[4096];
    // readlink adds no terminator, hence the byte kept free and the explicit '\0' below. On
    // failure the path becomes empty.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    // Each measured command runs below a fresh, small process of this
    // binary: a peak count inherits the memory of whoever spawned the
    // command, and this benchmark process holds hundreds of MB of samples.
    const std::string rss_file = dir / "rss";
    auto peak_kib = [&](std::vector<std::string> command) {
        // The child's main then finds rss_file in argv[2] and the command to measure from argv[3]
        // on.
        command.insert(command.begin(), {self, "--measure", rss_file});
        if (velmora_bench::process_seconds(command) < 0)
            return -1L;
        std::ifstream f(rss_file);
        long kib = -1;
        f >> kib;
        return kib;
    };
    long ours = 0, xz = 0;
    for (auto _ : state) {
        // unpack_child fails if its target directory exists, so an earlier one is removed first,
        // before the clock starts.
        velmora_bench::process_seconds({"rm", "-rf", dir / "out"});
        const auto start = std::chrono::steady_clock::now();
        ours = peak_kib({self, "--unpack-child", packed_file, dir / "out"});
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Runs after the iteration time is set, so xz adds nothing to it. It reuses rss_file,
        // whose value for our own unpack has been read by now.
        xz = peak_kib({"xz", "-d", "--format=lzma", "-c", packed_file});
        if (ours < 0 || xz < 0) {
            state.SkipWithError("unpack failed");
            break;
        }
    }
    state.counters["unpacked_MiB"] = double(unpacked) / (1 << 20);
    state.counters["peak_rss_MiB"] = double(ours) / 1024;
    state.counters["xz_peak_rss_MiB"] = double(xz) / 1024;
    std::printf("peak memory of a %.0f MiB unpack (%.0f MiB packed): ours %.1f MiB, xz -d (streaming to a pipe) "
                "%.1f MiB\n",
                double(unpacked) / (1 << 20), double(packed_size) / (1 << 20), double(ours) / 1024, double(xz) / 1024);
}

// Runs the command below this small process and writes its peak resident
// memory (KiB) to out.
int measure(const char* out, char** command) {
    pid_t pid;
    // Searches PATH, which "xz" relies on. The command needs a null at its end, and argv + 3 has
    // one because argv[argc] is null.
    if (posix_spawnp(&pid, command[0], nullptr, nullptr, command, environ) != 0)
        return 1;
    int status = 0;
    struct rusage ru;
    // wait4 reports the usage of this one child, with ru_maxrss in KiB on Linux. If the command
    // fails or is killed by a signal, out is not written.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    std::ofstream(out) << ru.ru_maxrss << "\n";
    return 0;
}

int unpack_child(const char* packed_file, const char* dest) {
    tovu::init_util_fs();
    tovu::errlog::enable_errlog_stderr(false);
    // The whole packed file stays in memory during extraction and so is part of the measured peak.
    const std::string packed = velmora_test::read_file(packed_file);
    if (mkdir(dest, 0755) != 0)
        return 2;
    std::set<std::string> files;
    if (tovu::extract_lz_files(dest, packed, &files, nullptr, ""))
        return 3;
    // Each step has its own exit code: 2 for the directory, 3 for extraction, 4 for a file count
    // other than the 100 packed.
    return files.size() == 100 ? 0 : 4;
}

BENCHMARK(BM_zlib_compress_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_compress2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_decompress_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_uncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lzma_decode_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lzma_decode_xz_process)->UseManualTime()->Unit(benchmark::kMillisecond);
// The fixed single iteration stops the library from calling the function repeatedly to settle on a
// count, which would build the package each time.
BENCHMARK(BM_unpack_100MB_peak_rss)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Both child modes are handled before the benchmark library sees the arguments, so a child
    // does its one job and exits with that status.
    if (argc == 4 && std::strcmp(argv[1], "--unpack-child") == 0)
        return unpack_child(argv[2], argv[3]);
    if (argc > 3 && std::strcmp(argv[1], "--measure") == 0)
        return measure(argv[2], argv + 3);
    tovu::errlog::enable_errlog_stderr(false);
    // Names must match the reported ones exactly. UseManualTime appends "/manual_time", so the xz
    // entry carries that suffix.
    return velmora_bench::run_with_rate_ratios(argc, argv,
                                                {{"BM_zlib_compress_ours", "BM_zlib_compress2"},
                                                 {"BM_zlib_decompress_ours", "BM_zlib_uncompress"},
                                                 {"BM_lzma_decode_ours", "BM_lzma_decode_xz_process/manual_time"}});
}
