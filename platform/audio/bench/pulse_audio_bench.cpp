// An open capture and playback pair on PulseAudio beside parec and pacat on
// the same streams (the same formats and latencies), against a private
// daemon with null sinks: the share of one core each takes, from getrusage
// over the same stretch of wall time.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "audio_system.h"
#include "tests/audio_sinks.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

const velmora_test::netbuf_start g_start;
constexpr auto k_stretch = std::chrono::seconds(2);

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double cpu(const rusage& u) { return seconds(u.ru_utime) + seconds(u.ru_stime); }

// The daemon, once for the whole run.
struct pulse {
    pulse() {
        daemon = audio_test::start_pulse_daemon(dir, {"mic", "spk"});
        ::setenv("PULSE_SERVER", ("unix:" + (dir / "native")).c_str(), 1);
        ::setenv("VELMORA_AUDIO", "pulse", 1);
        velmora_test::shell(dir.path(), "pactl set-default-sink spk && pactl set-default-source mic.monitor");
    }
    velmora_test::temp_dir dir{"pulse-bench"};
    std::unique_ptr<velmora_test::child> daemon;
};

pulse& daemon() {
    static pulse p;
    return p;
}

// Counts what it gets and keeps nothing, as parec to /dev/null.
class counting_capture : public tessik::i_audio_capture_sink {
public:
    void opened(const std::string&, const tovu::refc<tessik::audio_format>&, const tovu::executor&) override {}
    void closed(const tovu::exception*) override {}
    void captured(const tessik::audio_packet& packet) override { bytes += packet.data.size(); }
    std::atomic<size_t> bytes{0};
};

class quiet_playback : public tessik::i_audio_playback_sink {
public:
    void opened(const std::string&, const tovu::refc<tessik::audio_format>&, const tovu::executor&) override {}
    void closed(const tovu::exception*) override {}
    void played(uint32_t) override {}
    uint32_t fill(void* out, uint32_t frames) override {
        std::memset(out, 0, frames * 2);
        return frames;
    }
};

void ours_capture_and_playback(benchmark::State& state) {
    daemon();
    audio_test::event_recorder ev;
    tovu::refc_obj<audio_test::system_sink> sink(new audio_test::system_sink(ev));
    tovu::refc_obj<tessik::i_audio_system> system = tessik::create_audio_system(sink);
    if (!system || !ev.wait("added", "1:system")) {
        state.SkipWithError("no PulseAudio system");
        return;
    }
    double used = 0, wall = 0;
    for (auto _ : state) {
        tovu::refc_obj<counting_capture> c(new counting_capture);
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        auto capture = system->open_capture(sink->named(0, "mic.monitor"), c, {});
        auto playback = system->open_playback(sink->named(1, "spk"), new quiet_playback, {});
        std::this_thread::sleep_for(k_stretch);
        capture->close();
        playback->close();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        getrusage(RUSAGE_SELF, &after);
        used += cpu(after) - cpu(before);
        wall += took;
        state.SetIterationTime(took);
    }
    state.counters["core_share"] = used / wall;
}
BENCHMARK(ours_capture_and_playback)->Name("pulse/capture_and_playback_pair")->UseManualTime()->Iterations(3);

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/zero", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The same streams: 16-bit mono capture at the sink's 44.1 kHz in 20 ms
// fragments, 16-bit mono 16 kHz playback with 20 ms of target latency.
void reference_parec_and_pacat(benchmark::State& state) {
    daemon();
    double used = 0, wall = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t rec = spawn({"parec", "-d", "mic.monitor", "--format=s16le", "--rate=44100", "--channels=1",
                                 "--latency-msec=20"});
        const pid_t play = spawn({"pacat", "-d", "spk", "--format=s16le", "--rate=16000", "--channels=1",
                                  "--latency-msec=20"});
        if (rec < 0 || play < 0) {
            state.SkipWithError("parec or pacat did not start");
            return;
        }
        std::this_thread::sleep_for(k_stretch);
        double took = 0;
        for (pid_t p : {rec, play}) {
            ::kill(p, SIGTERM);
            int status = 0;
            rusage u;
            wait4(p, &status, 0, &u);
            used += cpu(u);
        }
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        wall += took;
        state.SetIterationTime(took);
    }
    state.counters["core_share"] = used / wall;
}
BENCHMARK(reference_parec_and_pacat)->Name("reference/parec_and_pacat")->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return velmora_bench::run_benchmarks(argc, argv); }
