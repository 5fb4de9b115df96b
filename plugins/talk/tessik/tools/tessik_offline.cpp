// Runs the audio engine's stages over WAV files, without any device; its
// usage text says how.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "plugins/talk/tessik/audio_processor.h"
#include "plugins/talk/tessik/codecs.h"
#include "plugins/talk/tessik/dsp_graph.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"

namespace {

const char k_usage[] =
    "usage: tessik_offline convert IN.wav --to TYPE:RATE:CHANNELS OUT.wav\n"
    "       tessik_offline speex IN.wav OUT.wav\n"
    "       tessik_offline dsp NEAR.wav [FAR.wav] OUT.wav [--agc] [--attenuate]\n"
    "\n"
    "Runs the audio engine's stages over WAV files, without any device:\n"
    "  convert  the WAV reader and one transform; TYPE is s16 or float\n"
    "  speex    16-bit mono 16000 Hz through the Speex encoder and decoder; prints\n"
    "           \"records N bytes B\" (B counts the length fields too)\n"
    "  dsp      16-bit mono 16000 Hz microphone audio through the speech DSP, with echo\n"
    "           cancelling against FAR.wav when it is given; prints \"frames N echo_detected E\"\n";

// Reading pieces of a file stand in for what arrives from a device or a
// peer: the stages see the data in many calls.
constexpr int piece_bytes = 4096;

struct wav_input {
    tessik::audio_format format;
    netbuf pcm;
};

wav_input read_wav(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw tovu::exception("cannot read " + path);
    auto decoder = tessik::create_wav_decoder();
    wav_input w;
    char piece[piece_bytes];
    while (f) {
        f.read(piece, sizeof piece);
        if (f.gcount() > 0) decoder->process(netbuf::from_buffer(piece, int(f.gcount())), w.pcm);
    }
    if (!decoder->has_format()) throw tovu::exception("cannot get decoded audio format");
    w.format = decoder->get_format();
    return w;
}

void put16(std::string& s, uint32_t v) {
    s += char(v & 0xff);
    s += char(v >> 8 & 0xff);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

void write_wav(const std::string& path, const tessik::audio_format& format, const netbuf& pcm) {
    const uint32_t block = format.bytes_per_sample() * format.channels;
    std::string h = "RIFF";
    put32(h, 36 + uint32_t(pcm.size()));
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, format.sample_type == tessik::sample_float ? 3 : 1);
    put16(h, format.channels);
    put32(h, format.sample_rate);
    put32(h, format.sample_rate * block);
    put16(h, block);
    put16(h, format.bits_per_sample());
    h += "data";
    put32(h, uint32_t(pcm.size()));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << h << pcm.to_string();
    if (!f) throw tovu::exception("cannot write " + path);
}

tessik::audio_format parse_format(const std::string& text) {
    const size_t a = text.find(':'), b = text.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) throw tovu::exception("invalid_option");
    const std::string type = text.substr(0, a);
    tessik::audio_format f;
    if (type == "s16")
        f.sample_type = tessik::sample_s16;
    else if (type == "float")
        f.sample_type = tessik::sample_float;
    else
        throw tovu::exception("invalid_option");
    f.sample_rate = uint32_t(std::stoul(text.substr(a + 1, b - a - 1)));
    f.channels = uint32_t(std::stoul(text.substr(b + 1)));
    return f;
}

// Hands the stage the input in pieces of whole frames.
template <class F>
void in_pieces(const netbuf& pcm, uint32_t frame_bytes, F&& f) {
    const int step = int(piece_bytes / frame_bytes * frame_bytes);
    for (int at = 0; at < pcm.size(); at += step)
        f(netbuf(pcm, at, step));
}

int convert(const std::string& in, const std::string& to, const std::string& out) {
    wav_input w = read_wav(in);
    const tessik::audio_format target = parse_format(to);
    auto transform = tessik::create_audio_transform(w.format, target);
    netbuf result;
    in_pieces(w.pcm, w.format.bytes_per_sample() * w.format.channels,
              [&](const netbuf& piece) { transform->process(piece, result); });
    write_wav(out, target, result);
    return 0;
}

int speex(const std::string& in, const std::string& out) {
    wav_input w = read_wav(in);
    if (w.format != tessik::audio_format(tessik::sample_s16, 16000, 1))
        throw tovu::exception("invalid_stream");
    auto encoder = tessik::create_speex_encoder();
    netbuf records;
    in_pieces(w.pcm, 2, [&](const netbuf& piece) { encoder->process(piece, records); });
    auto decoder = tessik::create_speex_decoder();
    netbuf pcm;
    int count = 0;
    // One record per call, as the records arrive in packets.
    for (int at = 0; at + 4 <= records.size();) {
        unsigned char l[4];
        netbuf(records, at, 4).copy_front(l, 4);
        const int length = int(uint32_t(l[0]) | uint32_t(l[1]) << 8 | uint32_t(l[2]) << 16 | uint32_t(l[3]) << 24);
        decoder->process(netbuf(records, at, 4 + length), pcm);
        at += 4 + length;
        ++count;
    }
    write_wav(out, w.format, pcm);
    std::cout << "records " << count << " bytes " << records.size() << "\n";
    return 0;
}

int dsp(int argc, char** argv) {
    std::vector<std::string> files;
    tessik::audio_dsp_config config;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--agc")
            config.auto_gain = true;
        else if (a == "--attenuate")
            config.echo_attenuate = true;
        else
            files.push_back(a);
    }
    if (files.size() != 2 && files.size() != 3) throw tovu::exception("invalid_option");
    const tessik::audio_format speech(tessik::sample_s16, 16000, 1);
    wav_input near = read_wav(files[0]);
    if (near.format != speech) throw tovu::exception("invalid_stream");
    wav_input far;
    config.echo_cancel = files.size() == 3;
    if (config.echo_cancel) {
        far = read_wav(files[1]);
        if (far.format != speech) throw tovu::exception("invalid_stream");
    }
    auto graph = tessik::create_speex_dsp();
    graph->configure(config);
    // The far end runs one frame ahead: the graph drops the first far frame.
    const int fb = int(config.format.frame_bytes());
    if (config.echo_cancel) graph->add_playback(netbuf(far.pcm, 0, fb));
    netbuf out;
    int frames = 0, echo = 0;
    for (int at = 0; at + fb <= near.pcm.size(); at += fb) {
        if (config.echo_cancel) {
            netbuf f(far.pcm, at, fb);
            if (f.size() < fb) f.append(std::string(size_t(fb - f.size()), '\0'));
            graph->add_playback(f);
        }
        graph->add_capture(netbuf(near.pcm, at, fb));
        tessik::audio_dsp_packet p;
        while (graph->process_frame(p)) {
            out.append(p.data);
            ++frames;
            echo |= p.metrics->echo_detected;
        }
    }
    write_wav(files.back(), speech, out);
    std::cout << "frames " << frames << " echo_detected " << echo << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    netbuf::install(netbuf_impl);
    netbuf::init(netbuf::init_args{false, true});
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "--help" || mode == "-h") {
            std::cout << k_usage;
            return 0;
        }
        if (mode == "convert" && argc == 6 && std::strcmp(argv[3], "--to") == 0) return convert(argv[2], argv[4], argv[5]);
        if (mode == "speex" && argc == 4) return speex(argv[2], argv[3]);
        if (mode == "dsp") return dsp(argc, argv);
        std::cerr << "tessik_offline: "
                  << (mode == "convert" || mode == "speex" ? "wrong arguments for " + mode
                      : mode.empty()                       ? std::string("missing mode")
                                                           : "unknown mode " + mode)
                  << " (see --help)\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "tessik_offline: " << e.what() << "\n";
        return 1;
    }
}
