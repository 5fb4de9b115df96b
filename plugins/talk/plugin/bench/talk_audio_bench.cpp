// One 20 ms frame through the call's send and receive paths: the encoder,
// the engine's "audio" message to the peer, the peer's reading of it, the
// decoder and the jitter stream it is played from. Beside it, libspeex's
// own encode and decode of the same frame; share_of_real_time is the
// figure the goal (0.05) is about.
#include <benchmark/benchmark.h>
#include <speex/speex.h>

#include <cmath>
#include <vector>

#include "plugins/talk/plugin/talk_audio.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

// One second of sound: 16000 samples make 50 frames of 320. The two sine terms stay within 8000
// together, so the cast to int16_t can't overflow.
std::vector<int16_t> speech_like() {
    std::vector<int16_t> v(16000);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = int16_t(6000 * std::sin(i * 0.07) * std::sin(i * 0.0031) + 2000 * std::sin(i * 0.9));
    return v;
}

// Takes the socket's place and keeps just the latest message, so each iteration can read back what
// the engine sent.
struct last_message : plugin_abi::counted<plugin_abi::socket_trans> {
    int32_t version() override { return 1; }
    int32_t send(xapi_in<netbuf> data) override {
        message = netbuf();
        data.copy_to(message);
        return 0;
    }
    netbuf message;
};

void ours_frame(benchmark::State& state) {
    static const std::vector<int16_t> pcm = speech_like();
    tovu_abi::refc_obj<last_message> wire(new last_message);
    tovu::refc_obj<talk::audio_engine> sender(new talk::audio_engine(wire.get(), nullptr));
    auto encoder = tessik::create_speex_encoder();
    auto decoder = tessik::create_speex_decoder();
    auto jitter = tessik::create_stream_jitter_buffer(2, tessik::audio_frame_format(2));
    uint32_t count = 0;
    netbuf played;
    for (auto _ : state) {
        netbuf encoded;
        // 640 bytes are 320 two-byte samples. Frame 49 starts at sample 15680 and ends exactly at
        // 16000; frame 50 wraps to the start, so the read stays inside pcm.
        encoder->process(netbuf::from_buffer(pcm.data() + (count % 50) * 320, 640), encoded);
        // The message is read from wire on the next lines without any wait, which relies on
        // recorded() calling send() before it returns.
        sender.get()->recorded(encoded);
        talk::audio_message msg;
        talk::read_audio_message(wire.get()->message, msg);
        netbuf samples;
        decoder->process(msg.rest, samples);
        tessik::audio_jitter_packet packet;
        packet.timestamp = count * 20;
        packet.span = 20;
        packet.data = samples;
        // The sequence number wraps to 0 at frame 65536, while the timestamp goes on in 20 ms
        // steps and is 1310720 there.
        jitter->put(uint16_t(count), packet);
        bool short_of_audio = false;
        played = netbuf();
        benchmark::DoNotOptimize(jitter->read(320, played, short_of_audio));
        ++count;
    }
    // The inverted rate is measured time over seconds of audio handled: 1000 iterations are 20 s,
    // so 0.4 s of work gives 0.02.
    state.counters["share_of_real_time"] =
        benchmark::Counter(0.020 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void reference_frame(benchmark::State& state) {
    static const std::vector<int16_t> pcm = speech_like();
    // Speex carries state from frame to frame, so one encoder and one decoder serve the whole
    // loop.
    void* enc = speex_encoder_init(&speex_wb_mode);
    void* dec = speex_decoder_init(&speex_wb_mode);
    SpeexBits bits;
    speex_bits_init(&bits);
    char bytes[200];
    std::vector<float> frame(320), out(320);
    uint32_t count = 0;
    for (auto _ : state) {
        const int16_t* in = pcm.data() + (count % 50) * 320;
        // Speex takes floats on the 16-bit scale, so nothing is divided down. The encoder may
        // overwrite its input, hence a fresh copy each round.
        for (int i = 0; i < 320; ++i)
            frame[i] = in[i];
        speex_bits_reset(&bits);
        speex_encode(enc, frame.data(), &bits);
        const int n = speex_bits_write(&bits, bytes, sizeof bytes);
        // The same SpeexBits serves both directions: reading the bytes back replaces the encoder's
        // bits and rewinds for the decoder.
        speex_bits_read_from(&bits, bytes, n);
        speex_decode(dec, &bits, out.data());
        benchmark::DoNotOptimize(out.data());
        ++count;
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    speex_decoder_destroy(dec);
    state.counters["share_of_real_time"] =
        benchmark::Counter(0.020 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(ours_frame)->Name("talk/send_and_receive_frame");
BENCHMARK(reference_frame)->Name("reference/send_and_receive_frame");

int main(int argc, char** argv) {
    velmora_bench::twin_reporter reporter("talk", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
