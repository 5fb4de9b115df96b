// One camera frame through a call's video on talk executor 0: the sender's
// conversion, encoding, "video" message and local preview, the receiver's
// reading of the message, decoding and drawing into its player. Beside it
// the same codec calls alone (conversion, VP8 encode, two VP8 decodes into
// 320 x 240 pictures), without the handler, the executor or the messages;
// the goal is the first at most 1.3 times the second. Each side's time is
// the CPU time of the thread doing the work; the call's wall time per frame
// stands beside as wall_us.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/tests/recording_link.h"
#include "plugins/talk/plugin/tests/test_player.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/talk/plugin/video.h"
#include "xvideo/video_ops.h"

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

struct memory_frame final : plugin_abi::counted<talk_test::test_player> {};

tovu_abi::image_frame_ifc* alloc(xapi_in<std::string>, tovu_abi::Size&, tovu_abi::input_event_ifc*) {
    memory_frame* f = new memory_frame;
    f->add_ref();
    return f;
}

// The test camera's picture n: a gradient with a moving bar.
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

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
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
    const auto wall_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // One hand-over each way per frame, as a camera's frame has: the
        // gate opens behind the local preview that the encoding posted, and
        // the frame's time is what executor 0 spent on it in between.
        velmora_test::gate shown;
        double start = 0, end = 0;
        tovu::pcall_(talk::get_executor(0), [&]() {
            start = thread_cpu_seconds();
            a.get()->encode_frame(frames[n % frames.size()]);
            talk::video_message m;
            talk::read_video_message(wire.get()->message, m);
            b.get()->decode_frame(XVideo::makeFrame(XVideo::VideoFormat(), m.frame), talk::remote);
            tovu::pcall_(talk::get_executor(0), [&]() {
                end = thread_cpu_seconds();
                shown.open();
            });
        });
        shown.wait();
        state.SetIterationTime(end - start);
        ++n;
    }
    // With the hand-overs' waits and the time executor 0 was not running.
    state.counters["wall_us"] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall_start).count() /
        double(state.iterations());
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
        const double start = thread_cpu_seconds();
        XVideo::VideoFramePtr out = XVideo::makeFrame(XVideo::VideoFormat());
        enc->encode(XVideo::convertFrame(frames[n % frames.size()], XVideo::fourcc("YU12")), out);
        for (XVideo::VideoDecoderPtr* d : {&local, &remote}) {
            XVideo::VideoFramePtr pic = XVideo::makeFrame(XVideo::VideoFormat());
            (*d)->decode(out, pic);
            benchmark::DoNotOptimize(XVideo::pictureData(*pic.get()));
        }
        state.SetIterationTime(thread_cpu_seconds() - start);
        ++n;
    }
}

}  // namespace

// Both sides count the CPU time of the thread that does the work: a machine
// busy with other programs delays executor 0's wake-ups, which are no work
// of the call's.
BENCHMARK(call_frame)->Name("talk_video/call_frame")->UseManualTime();
BENCHMARK(codec_calls)->Name("reference/call_frame")->UseManualTime();

int main(int argc, char** argv) {
    // Short rounds of the two taken in turns, and the medians compared: a
    // load that comes and goes falls on both.
    velmora_bench::default_arguments args(argc, argv,
                                          {"--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
                                           "--benchmark_min_time=0.2"});
    velmora_bench::twin_reporter reporter("talk_video", true);
    return velmora_bench::run_benchmarks(args.argc(), args.argv(), &reporter);
}
