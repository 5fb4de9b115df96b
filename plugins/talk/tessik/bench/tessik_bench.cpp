// The transforms and the Speex records beside the libraries called directly
// on the same 20 ms blocks: the resampler alone for the rate transforms,
// speex_encode and speex_decode alone for the codec.
#include <speex/speex.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "plugins/talk/tessik/audio_processor.h"
#include "plugins/talk/tessik/codecs.h"
#include "plugins/talk/tessik/dsp_graph.h"
#include "plugins/talk/tessik/mixer.h"
#include "plugins/talk/tessik/playback_mixer.h"
#include "plugins/talk/tessik/streams.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

const velmora_test::netbuf_start g_start;

template <class T>
std::vector<T> block(size_t frames, uint32_t channels, double scale) {
    std::vector<T> v(frames * channels);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = T(scale * std::sin(0.05 * double(i / channels)));
    return v;
}

template <class T>
netbuf as_netbuf(const std::vector<T>& v) {
    return netbuf::from_buffer(v.data(), int(v.size() * sizeof(T)));
}

template <class T>
void run_ours(benchmark::State& state, const tessik::audio_format& from, const tessik::audio_format& to,
              const std::vector<T>& in) {
    auto t = tessik::create_audio_transform(from, to);
    const netbuf b = as_netbuf(in);
    for (auto _ : state) {
        netbuf out;
        benchmark::DoNotOptimize(t->process(b, out));
    }
}

void resample(SpeexResamplerState* st, const float* in, spx_uint32_t* il, float* out, spx_uint32_t* ol) {
    speex_resampler_process_interleaved_float(st, in, il, out, ol);
}
void resample(SpeexResamplerState* st, const int16_t* in, spx_uint32_t* il, int16_t* out, spx_uint32_t* ol) {
    speex_resampler_process_interleaved_int(st, in, il, out, ol);
}

template <class T>
void run_reference(benchmark::State& state, uint32_t channels, uint32_t from, uint32_t to, const std::vector<T>& in) {
    SpeexResamplerState* st = speex_resampler_init(channels, from, to, 3, nullptr);
    const spx_uint32_t frames = spx_uint32_t(in.size() / channels);
    std::vector<T> out((frames * to / from + 32) * channels);
    for (auto _ : state) {
        spx_uint32_t il = frames, ol = spx_uint32_t(out.size() / channels);
        resample(st, in.data(), &il, out.data(), &ol);
        benchmark::DoNotOptimize(out.data());
    }
    speex_resampler_destroy(st);
}

const std::vector<float> float48_stereo = block<float>(960, 2, 0.5);
const std::vector<int16_t> s16_16k = block<int16_t>(320, 1, 9000);
const std::vector<int16_t> s16_44k_stereo = block<int16_t>(882, 2, 9000);

void ours_float_48k_to_16k(benchmark::State& s) {
    run_ours(s, {tessik::sample_float, 48000, 2}, {tessik::sample_float, 16000, 2}, float48_stereo);
}
void reference_float_48k_to_16k(benchmark::State& s) { run_reference(s, 2, 48000, 16000, float48_stereo); }
void ours_s16_16k_to_48k(benchmark::State& s) {
    run_ours(s, {tessik::sample_s16, 16000, 1}, {tessik::sample_s16, 48000, 1}, s16_16k);
}
void reference_s16_16k_to_48k(benchmark::State& s) { run_reference(s, 1, 16000, 48000, s16_16k); }
void ours_s16_44k_to_16k(benchmark::State& s) {
    run_ours(s, {tessik::sample_s16, 44100, 2}, {tessik::sample_s16, 16000, 2}, s16_44k_stereo);
}
void reference_s16_44k_to_16k(benchmark::State& s) { run_reference(s, 2, 44100, 16000, s16_44k_stereo); }

// The combined transform beside the resampler alone on input already in
// the destination type and channels: the price of the format stage.
void ours_s16_mono_to_float_48k_stereo(benchmark::State& s) {
    run_ours(s, {tessik::sample_s16, 16000, 1}, {tessik::sample_float, 48000, 2}, s16_16k);
}
void reference_s16_mono_to_float_48k_stereo(benchmark::State& s) {
    run_reference(s, 2, 16000, 48000, block<float>(320, 2, 9000 / 32767.0));
}

void ours_speex_encode(benchmark::State& state) {
    auto e = tessik::create_speex_encoder();
    const netbuf b = as_netbuf(s16_16k);
    for (auto _ : state) {
        netbuf out;
        benchmark::DoNotOptimize(e->process(b, out));
    }
}
void reference_speex_encode(benchmark::State& state) {
    void* st = speex_encoder_init(&speex_wb_mode);
    spx_int32_t rate = 16000, bitrate = 16000;
    speex_encoder_ctl(st, SPEEX_SET_SAMPLING_RATE, &rate);
    speex_encoder_ctl(st, SPEEX_SET_BITRATE, &bitrate);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<float> frame(320);
    char bytes[200];
    for (auto _ : state) {
        for (size_t i = 0; i < 320; ++i)
            frame[i] = float(s16_16k[i]);
        speex_bits_reset(&bits);
        speex_encode(st, frame.data(), &bits);
        benchmark::DoNotOptimize(speex_bits_write(&bits, bytes, sizeof bytes));
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(st);
}

std::string one_record() {
    auto e = tessik::create_speex_encoder();
    netbuf out;
    e->process(as_netbuf(s16_16k), out);
    return out.to_string();
}

void ours_speex_decode(benchmark::State& state) {
    auto d = tessik::create_speex_decoder();
    const netbuf record = netbuf::from_string(one_record());
    for (auto _ : state) {
        netbuf out;
        benchmark::DoNotOptimize(d->process(record, out));
    }
}
void reference_speex_decode(benchmark::State& state) {
    const std::string record = one_record();
    void* st = speex_decoder_init(&speex_wb_mode);
    spx_int32_t rate = 16000;
    speex_decoder_ctl(st, SPEEX_SET_SAMPLING_RATE, &rate);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<float> frame(320);
    std::vector<int16_t> pcm(320);
    for (auto _ : state) {
        speex_bits_read_from(&bits, const_cast<char*>(record.data() + 4), int(record.size() - 4));
        speex_decode(st, &bits, frame.data());
        for (size_t i = 0; i < 320; ++i)
            pcm[i] = int16_t(std::floor(std::max(-32000.0f, std::min(32000.0f, frame[i])) + 0.5f));
        benchmark::DoNotOptimize(pcm.data());
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(st);
}

// The speech DSP graph with echo cancelling and gain control on, per 20 ms
// frame, beside Debian's canceller and one preprocessor on the same frames.
struct echo_scene {
    std::vector<int16_t> far, near;
    echo_scene() : far(500 * 320), near(500 * 320) {
        uint32_t seed = 1;
        for (size_t i = 0; i < far.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            const double envelope = (i / 4000) % 3 ? 0.5 + 0.5 * std::sin(0.002 * double(i)) : 0.02;
            far[i] = int16_t(envelope * (double(int32_t(seed >> 16) - 32768) * 0.3 + 4000 * std::sin(0.07 * double(i))));
            near[i] = int16_t(i >= 960 ? far[i - 960] / 2 : 0);
        }
    }
    netbuf frame(const std::vector<int16_t>& v, size_t k) const {
        return netbuf::from_buffer(v.data() + (k % 500) * 320, 640);
    }
};

// The graph with echo cancelling, gain control and attenuation, one frame
// per step; its far end's first frame goes with the reset.
struct our_graph {
    tovu::refc_obj<tessik::i_audio_dsp_graph> dsp = tessik::create_speex_dsp();
    size_t k = 0;
    explicit our_graph(const echo_scene& scene) {
        tessik::audio_dsp_config c;
        c.auto_gain = c.echo_cancel = c.echo_attenuate = true;
        dsp->configure(c);
        dsp->add_playback(scene.frame(scene.far, 499));
    }
    void step(const echo_scene& scene) {
        dsp->add_playback(scene.frame(scene.far, k));
        dsp->add_capture(scene.frame(scene.near, k));
        tessik::audio_dsp_packet p;
        benchmark::DoNotOptimize(dsp->process_frame(p));
        ++k;
    }
};

// Debian's canceller and one preprocessor on the same frames.
struct reference_graph {
    SpeexEchoState* echo = speex_echo_state_init(320, 3840);
    SpeexPreprocessState* pre = speex_preprocess_state_init(320, 16000);
    std::vector<int16_t> out = std::vector<int16_t>(320);
    size_t k = 0;
    reference_graph() {
        int32_t rate = 16000;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    }
    ~reference_graph() {
        speex_preprocess_state_destroy(pre);
        speex_echo_state_destroy(echo);
    }
    reference_graph(const reference_graph&) = delete;
    reference_graph& operator=(const reference_graph&) = delete;
    void step(const echo_scene& scene) {
        const size_t f = (k % 500) * 320;
        speex_echo_cancellation(echo, scene.near.data() + f, scene.far.data() + f, out.data());
        benchmark::DoNotOptimize(speex_preprocess_run(pre, out.data()));
        ++k;
    }
};

void ours_dsp_graph(benchmark::State& state) {
    static const echo_scene scene;
    our_graph graph(scene);
    for (auto _ : state) graph.step(scene);
    state.counters["share_of_real_time"] =
        benchmark::Counter(0.020 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void reference_dsp_graph(benchmark::State& state) {
    static const echo_scene scene;
    reference_graph graph;
    for (auto _ : state) graph.step(scene);
}

// The same two in turns, 50 frames each per iteration: on a busy machine
// the pair above is timed minutes apart, these share the same moments.
// Counters: microseconds per frame of each and their ratio (goal <= 1.3).
void dsp_graph_in_turns(benchmark::State& state) {
    static const echo_scene scene;
    our_graph graph(scene);
    reference_graph reference_steps;
    constexpr int turn = 50;
    double ours = 0, reference = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < turn; ++i) graph.step(scene);
        const auto middle = std::chrono::steady_clock::now();
        for (int i = 0; i < turn; ++i) reference_steps.step(scene);
        const auto end = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(middle - start).count();
        reference += std::chrono::duration<double>(end - middle).count();
    }
    const double frames = double(state.iterations()) * turn;
    state.counters["ours_us"] = ours / frames * 1e6;
    state.counters["reference_us"] = reference / frames * 1e6;
    state.counters["ratio"] = reference > 0 ? ours / reference : 0;
}
BENCHMARK(dsp_graph_in_turns)->Name("tessik/dsp_graph_in_turns")->MinTime(2.0);

// mix of four stream buffers into 48000 Hz stereo float, 20 ms per call:
// the 99th percentile of a call against 2 % of its period (400 us).
void mix_4_channels_48k_stereo_float(benchmark::State& state) {
    auto mixer = tessik::create_audio_mixer({tessik::sample_float, 48000, 2});
    std::vector<tovu::refc_obj<tessik::i_audio_stream_buffer>> streams;
    const std::vector<float> samples = block<float>(960, 1, 0.2);
    for (int i = 0; i < 4; ++i) {
        streams.push_back(tessik::create_audio_buffer({tessik::sample_float, 48000, 1}));
        mixer->add_channel(tovu::refc_obj<tessik::i_audio_stream>(streams.back().get()), {});
    }
    std::vector<float> out(960 * 2);
    std::vector<double> seconds;
    for (auto _ : state) {
        for (auto& s : streams)
            s->write(as_netbuf(samples));
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(mixer->mix(out.data(), 960));
        const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(d);
        seconds.push_back(d);
    }
    std::sort(seconds.begin(), seconds.end());
    state.counters["p99_us"] = seconds[seconds.size() * 99 / 100] * 1e6;
    state.counters["limit_us"] = 0.02 * 20000;
}
BENCHMARK(mix_4_channels_48k_stereo_float)->UseManualTime();

// A playback device's callback at 48000 Hz stereo float with four channels:
// the playback mixer's fill and the copy of the filled buffer the system
// mixer takes as the echo reference, 288 frames (6 ms) per call; the 99th
// percentile against 5 % of the period (300 us).
class copying_owner : public tessik::i_audio_playback_device_mixer_sink {
public:
    void opened(const std::string&, const tovu::refc<tessik::audio_format>&, const tovu::executor&) override {}
    void closed(const tovu::exception*) override {}
    void played(uint32_t) override {}
    void filled(const void* data, uint32_t frames) override { last = netbuf::from_buffer(data, int(frames * 8)); }
    netbuf last;
};

void device_fill_4_channels_48k_stereo_float(benchmark::State& state) {
    tovu::refc_obj<copying_owner> owner(new copying_owner);
    auto mixer = tessik::create_playback_mixer(owner);
    auto device = mixer->device_sink();
    device->opened("bench", tovu::refc<tessik::audio_format>(tessik::audio_format(tessik::sample_float, 48000, 2)),
                   tovu::executor::immediate);
    std::vector<tovu::refc_obj<tessik::i_audio_stream_buffer>> streams;
    std::vector<tovu::refc_obj<tessik::i_audio_playback_device_mixer_channel>> channels;
    const std::vector<int16_t> samples = block<int16_t>(96, 1, 8000);
    for (int i = 0; i < 4; ++i) {
        streams.push_back(tessik::create_audio_buffer({tessik::sample_s16, 16000, 1}));
        channels.push_back(mixer->add_channel(tovu::refc_obj<tessik::i_audio_stream>(streams.back().get()), {}));
    }
    std::vector<float> out(288 * 2);
    std::vector<double> seconds;
    for (auto _ : state) {
        for (auto& s : streams) s->write(as_netbuf(samples));
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(device->fill(out.data(), 288));
        const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(d);
        seconds.push_back(d);
    }
    std::sort(seconds.begin(), seconds.end());
    state.counters["p99_us"] = seconds[seconds.size() * 99 / 100] * 1e6;
    state.counters["limit_us"] = 0.05 * 6000;
}
BENCHMARK(device_fill_4_channels_48k_stereo_float)->UseManualTime();

#define TWIN(name)                                             \
    BENCHMARK(ours_##name)->Name("tessik/" #name);             \
    BENCHMARK(reference_##name)->Name("reference/" #name)
TWIN(float_48k_to_16k);
TWIN(s16_16k_to_48k);
TWIN(s16_44k_to_16k);
TWIN(s16_mono_to_float_48k_stereo);
TWIN(speex_encode);
TWIN(speex_decode);
TWIN(dsp_graph);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    velmora_bench::twin_reporter reporter("tessik", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
