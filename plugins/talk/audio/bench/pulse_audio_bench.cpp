// An open capture and playback pair on PulseAudio beside parec and pacat on
// the same streams (the same formats and latencies), against a private
// daemon with null sinks: the share of one core each takes, from getrusage
// over the same stretch of wall time. And the delay from a marked block
// played into a null sink until our capture hands it to its consumer, beside
// a libpulse simple-API reader of the same monitor at the same time.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "plugins/talk/tessik/audio_system.h"
#include "plugins/talk/audio/tests/audio_sinks.h"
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

// Our audio system on the daemon, its devices listed.
struct pulse_system {
    // False, with the benchmark told so, when it does not come up.
    bool start(benchmark::State& state) {
        daemon();
        system = tessik::create_audio_system(sink);
        if (system && ev.wait("added", "1:system")) return true;
        state.SkipWithError("no PulseAudio system");
        return false;
    }
    audio_test::event_recorder ev;
    tovu::refc_obj<audio_test::system_sink> sink{new audio_test::system_sink(ev)};
    tovu::refc_obj<tessik::i_audio_system> system;
};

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
    pulse_system pulse_audio;
    if (!pulse_audio.start(state)) return;
    tovu::refc_obj<audio_test::system_sink>& sink = pulse_audio.sink;
    tovu::refc_obj<tessik::i_audio_system>& system = pulse_audio.system;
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

// The same streams with the same buffers: 16-bit mono capture at the sink's
// 44.1 kHz in blocks of 308 frames (one 20 ms frame's whole milliseconds at
// that rate), 16-bit mono 16 kHz playback asked for 10 ms at a time with
// 60 ms of target latency.
void reference_parec_and_pacat(benchmark::State& state) {
    daemon();
    double used = 0, wall = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t rec = spawn({"parec", "-d", "mic.monitor", "--format=s16le", "--rate=44100", "--channels=1",
                                 "--latency=616"});
        const pid_t play = spawn({"pacat", "-d", "spk", "--format=s16le", "--rate=16000", "--channels=1",
                                  "--latency=1920", "--process-time=320"});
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


using steady = std::chrono::steady_clock;

// Loud blocks in silence: a block that holds a sample above the threshold
// after one that did not is the arrival of a marker.
class edge_finder {
public:
    void feed(const int16_t* s, size_t n, steady::time_point at) {
        const bool loud = std::any_of(s, s + n, [](int16_t v) { return v > 8000 || v < -8000; });
        if (loud && !m_loud) {
            std::lock_guard<std::mutex> l(m_lock);
            m_edges.push_back(at);
        }
        m_loud = loud;
    }
    std::vector<steady::time_point> edges() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_edges;
    }

private:
    bool m_loud = false;  // only the feeding thread
    std::mutex m_lock;
    std::vector<steady::time_point> m_edges;
};

class marker_capture : public tessik::i_audio_capture_sink {
public:
    void opened(const std::string&, const tovu::refc<tessik::audio_format>&, const tovu::executor&) override {}
    void closed(const tovu::exception*) override {}
    void captured(const tessik::audio_packet& packet) override {
        const std::string bytes = packet.data.to_string();
        finder.feed(reinterpret_cast<const int16_t*>(bytes.data()), bytes.size() / 2, steady::now());
    }
    edge_finder finder;
};

// For each marker, the milliseconds until the first edge after it (within
// the gap between markers), or -1 when none came.
std::vector<double> delays(const std::vector<steady::time_point>& marks, const std::vector<steady::time_point>& edges,
                           std::chrono::milliseconds gap) {
    std::vector<double> out;
    for (const auto& m : marks) {
        double d = -1;
        for (const auto& e : edges)
            if (e >= m && e < m + gap) {
                d = std::chrono::duration<double, std::milli>(e - m).count();
                break;
            }
        out.push_back(d);
    }
    return out;
}

double median(std::vector<double> v) {
    v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A player writes 10 ms blocks of silence into "mic" with a loud block every
// 200 ms; our capture of "mic.monitor" and a simple-API reader of it with the
// same block size run side by side. A mark is the moment the loud block's
// write returned, so both figures share the player's and the sink's buffering.
void ours_capture_delay(benchmark::State& state) {
    pulse_system pulse_audio;
    if (!pulse_audio.start(state)) return;
    tovu::refc_obj<audio_test::system_sink>& sink = pulse_audio.sink;
    tovu::refc_obj<tessik::i_audio_system>& system = pulse_audio.system;
    constexpr uint32_t rate = 44100, block = rate / 100, markers = 40;
    constexpr auto gap = std::chrono::milliseconds(200);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
    // Ours asks for 308-frame blocks at 44.1 kHz; the reader gets the same.
    constexpr uint32_t ours_frames = 308;
    pa_buffer_attr rec_attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), ours_frames * 2};
    pa_buffer_attr play_attr{uint32_t(-1), block * 2 * 2, uint32_t(-1), block * 2, uint32_t(-1)};
    std::vector<double> ours, reference;
    for (auto _ : state) {
        int error = 0;
        pa_simple* reader = pa_simple_new(nullptr, "delay reference", PA_STREAM_RECORD, "mic.monitor", "capture",
                                          &spec, nullptr, &rec_attr, &error);
        pa_simple* player =
            pa_simple_new(nullptr, "delay player", PA_STREAM_PLAYBACK, "mic", "markers", &spec, nullptr, &play_attr, &error);
        if (!reader || !player) {
            state.SkipWithError(pa_strerror(error));
            if (reader) pa_simple_free(reader);
            if (player) pa_simple_free(player);
            return;
        }
        tovu::refc_obj<marker_capture> c(new marker_capture);
        auto capture = system->open_capture(sink->named(0, "mic.monitor"), c, {});
        std::atomic<bool> stop{false};
        edge_finder reference_finder;
        std::thread read([&] {
            std::vector<int16_t> buf(ours_frames);
            while (!stop && pa_simple_read(reader, buf.data(), buf.size() * 2, nullptr) == 0)
                reference_finder.feed(buf.data(), buf.size(), steady::now());
        });
        std::vector<int16_t> quiet(block, 0), loud(block);
        for (uint32_t i = 0; i < block; ++i) loud[i] = (i / 20) % 2 ? 20000 : -20000;
        std::vector<steady::time_point> marks;
        const auto start = steady::now();
        for (uint32_t m = 0; m < markers; ++m) {
            for (int i = 0; i < 19; ++i) pa_simple_write(player, quiet.data(), quiet.size() * 2, nullptr);
            pa_simple_write(player, loud.data(), loud.size() * 2, nullptr);
            marks.push_back(steady::now());
        }
        for (int i = 0; i < 20; ++i) pa_simple_write(player, quiet.data(), quiet.size() * 2, nullptr);
        stop = true;
        read.join();
        capture->close();
        state.SetIterationTime(std::chrono::duration<double>(steady::now() - start).count());
        pa_simple_free(player);
        pa_simple_free(reader);
        for (double d : delays(marks, c->finder.edges(), gap)) ours.push_back(d);
        for (double d : delays(marks, reference_finder.edges(), gap)) reference.push_back(d);
    }
    const double missed = double(std::count(ours.begin(), ours.end(), -1.0));
    state.counters["p50_ms"] = median(ours);
    state.counters["reference_p50_ms"] = median(reference);
    state.counters["missed"] = missed;
    std::printf("\ncapture to consumer p50: ours %.2f ms, simple-API reader %.2f ms (block %.1f ms)\n", median(ours),
                median(reference), ours_frames * 1000.0 / rate);
}
BENCHMARK(ours_capture_delay)->Name("pulse/capture_to_consumer_delay")->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return velmora_bench::run_benchmarks(argc, argv); }
