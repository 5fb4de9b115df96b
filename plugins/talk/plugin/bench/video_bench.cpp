// One camera frame through a call's video on talk executor 0: the sender's
// conversion, encoding, "video" message and local preview, the receiver's
// reading of the message, decoding and drawing into its player. Beside it
// the same codec calls alone (conversion, VP8 encode, two VP8 decodes into
// 320 x 240 pictures), without the handler, the executor or the messages;
// the goal is the first at most 1.3 times the second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/tests/recording_link.h"
#include "talk_plugin.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu_packet.h"
#include "video.h"
#include "video_ops.h"

namespace {

struct last_message : plugin_abi::counted<plugin_abi::socket_trans> {
    int32_t version() override { return 1; }
    int32_t send(xapi_in<netbuf> data) override {
        netbuf b;
        data.copy_to(b);
        std::string command;
        netbuf peek = b;
        tovu_packet<std::string>::pop(peek, command);
        if (command == "video")
            message = b;
        return 0;
    }
    netbuf message;
};

struct memory_frame : plugin_abi::counted<tovu_abi::image_frame_ifc> {
    std::vector<uint8_t> px = std::vector<uint8_t>(320 * 240 * 4);
    int32_t version() override { return 4; }
    void close() override {}
    void fill_rect(const tovu_abi::Rect&, uint32_t) override {}
    void image_rect(const tovu_abi::Rect& r, const void* p, int32_t stride) override {
        for (int y = 0; y < r.height && y < 240; ++y)
            std::memcpy(&px[size_t(y) * 1280], static_cast<const uint8_t*>(p) + size_t(y) * stride, 1280);
    }
    void copy_rect(const tovu_abi::Rect&, const tovu_abi::Point&) override {}
    void copy_from(const tovu_abi::Rect&, tovu_abi::image_frame_ifc*) override {}
    void present_plain() override {}
    tovu_abi::Size size() override { return tovu_abi::Size{320, 240}; }
    void read_rect(const tovu_abi::Rect&, void*, int32_t) override {}
    void set_local_pointer(bool) override {}
    void set_cursor(const tovu_abi::Size&, const tovu_abi::Point&, const void*) override {}
    void present(tovu_abi::image_frame_presented*) override {}
    void destroy() override {}
};

tovu_abi::image_frame_ifc* alloc(xapi_in<std::string>, tovu_abi::Size&, tovu_abi::input_event_ifc*) {
    memory_frame* f = new memory_frame;
    f->add_ref();
    return f;
}

// The stand-in camera's picture n: a gradient with a moving bar.
XVideo::VideoFramePtr camera_frame(uint32_t n) {
    std::string px(320 * 240 * 4, '\0');
    const uint32_t bar = (n * 4) % 320;
    for (uint32_t y = 0; y < 240; ++y)
        for (uint32_t x = 0; x < 320; ++x) {
            const bool on = x >= bar && x < bar + 8;
            char* p = &px[(y * 320 + x) * 4];
            p[0] = char(on ? 255 : x);
            p[1] = char(on ? 255 : y);
            p[2] = char(on ? 255 : x + y);
            p[3] = char(255);
        }
    return XVideo::makeFrame(XVideo::VideoFormat(320, 240, XVideo::fourcc("BGR4")),
                             netbuf::from_buffer(px.data(), int(px.size())));
}

void on0(const std::function<void()>& f) {
    velmora_test::gate done;
    tovu::pcall_(talk::get_executor(0), [&]() {
        f();
        done.open();
    });
    done.wait();
}

netbuf row_packet(const talk::row_t& row) {
    netbuf nb;
    tovu_packet<talk::row_t>::push(nb, row);
    return nb;
}

void call_frame(benchmark::State& state) {
    static velmora_test::temp_dir home("video-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("VELMORA_CAMERA_DIR", home.path().c_str(), 1);
    velmora_test::start_plugin_host([](velmora::plugin_init_impl*) {});
    velmora::g_plugin_abi_impl_frame_alloc = &alloc;
    XVideo::System::setExecutor(talk::get_executor(0));
    XVideo::System::initialize();
    tovu::object<velmora_test::quiet_session> qa, qb;
    tovu::object<velmora_test::recording_link> la, lb;
    velmora::program_ptr pa = velmora_test::recorded_program("ss.ba", true, qa, la);
    velmora::program_ptr pb = velmora_test::recorded_program("ss.bb", false, qb, lb);
    tovu_abi::refc_obj<last_message> wire(new last_message), back(new last_message);
    tovu::refc_obj_ex<talk::video_handler> a(new talk::video_handler(talk::program_ref(pa.get()), wire.get(), 10));
    tovu::refc_obj_ex<talk::video_handler> b(new talk::video_handler(talk::program_ref(pb.get()), back.get(), 10));
    const talk::row_t row = talk::codec_table()[0];
    on0([&] {
        // A sends with the table's VP8 row (no camera: frames come from here).
        a.get()->set_auto_start(true);
        a.get()->start_sending(talk::program_ref(pa.get()));
        netbuf start = row_packet(row);
        a.get()->start_encoder(start);
        a.get()->set_send_frames(true);
        // B plays A's stream.
        netbuf mine;
        talk::push_formats(mine, talk::codec_table());
        b.get()->answer_formats(mine);
        b.get()->start_player(talk::remote);
    });
    on0([] {});
    uint32_t n = 0;
    std::vector<XVideo::VideoFramePtr> frames;
    for (uint32_t i = 0; i < 30; ++i)
        frames.push_back(camera_frame(i));
    for (auto _ : state) {
        on0([&] {
            a.get()->encode_frame(frames[n % frames.size()]);
            talk::video_message m;
            talk::read_video_message(wire.get()->message, m);
            b.get()->decode_frame(XVideo::makeFrame(XVideo::VideoFormat(), m.frame), talk::remote);
        });
        // The local preview that the encoding posted.
        on0([] {});
        ++n;
    }
    on0([&] {
        a.get()->stop();
        b.get()->stop();
    });
    pa.get()->clear_program_interface();
    pb.get()->clear_program_interface();
}

void codec_calls(benchmark::State& state) {
    const XVideo::VideoFormat yuv(320, 240, XVideo::fourcc("YU12"));
    const XVideo::VideoFormat bgr(320, 240, XVideo::fourcc("BGR4"));
    XVideo::VideoEncoderPtr enc = XVideo::createVideoEncoder("vp8-libvpx", yuv, XVideo::EncoderParams{160, 10}, false);
    XVideo::VideoDecoderPtr local = XVideo::createVideoDecoder("vp8-libvpx", bgr, bgr, false);
    XVideo::VideoDecoderPtr remote = XVideo::createVideoDecoder("vp8-libvpx", bgr, bgr, false);
    std::vector<XVideo::VideoFramePtr> frames;
    for (uint32_t i = 0; i < 30; ++i)
        frames.push_back(camera_frame(i));
    uint32_t n = 0;
    for (auto _ : state) {
        XVideo::VideoFramePtr out = XVideo::makeFrame(XVideo::VideoFormat());
        enc->encode(XVideo::convertFrame(frames[n % frames.size()], XVideo::fourcc("YU12")), out);
        for (XVideo::VideoDecoderPtr* d : {&local, &remote}) {
            XVideo::VideoFramePtr pic = XVideo::makeFrame(XVideo::VideoFormat());
            (*d)->decode(out, pic);
            benchmark::DoNotOptimize(XVideo::pictureData(*pic.get()));
        }
        ++n;
    }
}

}  // namespace

BENCHMARK(call_frame)->Name("talk_video/call_frame")->UseRealTime();
BENCHMARK(codec_calls)->Name("reference/call_frame")->UseRealTime();

int main(int argc, char** argv) {
    velmora_bench::twin_reporter reporter("talk_video", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
