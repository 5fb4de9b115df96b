// One call's video handler over the real host's program interface and a
// socket transport that keeps what is sent: the packets of the format
// exchange and the negotiation against the relay's independent encoder
// (also with a version-9 peer), the checks of a peer's rows, an
// "encoder_start" this side never asked for, pictures drawn into players of
// another size, the recording copies and the camera watchdog.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "common/tests/common_fixture.h"
#include "common/tests/recording_link.h"
#include "tovu-rpt/init.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/talk/plugin/video.h"
#include "xvideo/video_ops.h"

namespace {

using velmora_test::recording_trans;

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The relay encoder's packets, by name.
const std::map<std::string, std::string>& python_packets() {
    static const std::map<std::string, std::string> packets = [] {
        velmora_test::child c({"python3", std::string(VELMORA_SOURCE_DIR) + "/plugins/talk/plugin/tests/video_packets.py",
                               VELMORA_SOURCE_DIR},
                              velmora_test::child::options());
        EXPECT_TRUE(c.heard("done"));
        std::map<std::string, std::string> m;
        for (const std::string& line : c.lines()) {
            const size_t blank = line.find(' ');
            if (blank != std::string::npos)
                m[line.substr(0, blank)] = unhex(line.substr(blank + 1));
        }
        c.finish();
        return m;
    }();
    return packets;
}

const std::string& py(const char* name) {
    auto it = python_packets().find(name);
    EXPECT_NE(it, python_packets().end()) << name;
    static const std::string none;
    return it == python_packets().end() ? none : it->second;
}

netbuf buf(const std::string& s) { return netbuf::from_buffer(s.data(), int(s.size())); }

// Pops the command as the socket's reader does.
netbuf body(const std::string& packet) {
    netbuf nb = buf(packet);
    tovu::packet_pop<std::string>(nb);
    return nb;
}

// A host frame that copies what it is given, row by row, so a rectangle
// that reads past its pixels shows under the address sanitizer.
struct copying_frame : plugin_abi::counted<tovu_abi::image_frame_ifc> {
    explicit copying_frame(int w, int h) : size_{w, h}, pixels(size_t(w) * h * 4) {}
    int32_t version() override { return 4; }
    void close() override {}
    void fill_rect(const tovu_abi::Rect&, uint32_t) override {}
    void image_rect(const tovu_abi::Rect& r, const void* px, int32_t stride) override {
        rects.push_back(r);
        for (int y = 0; y < r.height && y < size_.height; ++y)
            std::memcpy(&pixels[size_t(y) * size_.width * 4], static_cast<const uint8_t*>(px) + size_t(y) * stride,
                        size_t(std::min(r.width, size_.width)) * 4);
    }
    void copy_rect(const tovu_abi::Rect&, const tovu_abi::Point&) override {}
    void copy_from(const tovu_abi::Rect&, tovu_abi::image_frame_ifc*) override {}
    void present_plain() override { ++presents; }
    tovu_abi::Size size() override { return size_; }
    void read_rect(const tovu_abi::Rect&, void*, int32_t) override {}
    void set_local_pointer(bool) override {}
    void set_cursor(const tovu_abi::Size&, const tovu_abi::Point&, const void*) override {}
    void present(tovu_abi::image_frame_presented*) override { ++presents; }
    void destroy() override {}

    tovu_abi::Size size_;
    std::vector<uint8_t> pixels;
    std::vector<tovu_abi::Rect> rects;
    int presents = 0;
};

std::mutex g_frames_mutex;
std::map<std::string, tovu_abi::refc_obj<copying_frame>> g_frames;

tovu_abi::image_frame_ifc* alloc(xapi_in<std::string> path, tovu_abi::Size& size, tovu_abi::input_event_ifc*) {
    copying_frame* f = new copying_frame(size.width, size.height);
    f->add_ref();  // the caller's
    std::lock_guard<std::mutex> l(g_frames_mutex);
    g_frames[path.str()] = tovu_abi::refc_obj<copying_frame>(f);
    return f;
}

tovu_abi::refc_obj<copying_frame> frame_at(const std::string& path) {
    std::lock_guard<std::mutex> l(g_frames_mutex);
    auto it = g_frames.find(path);
    return it == g_frames.end() ? tovu_abi::refc_obj<copying_frame>() : it->second;
}

// Runs f on talk executor 0 and waits for it.
void on0(const std::function<void()>& f) {
    velmora_test::gate done;
    tovu::pcall_(talk::get_executor(0), [&]() {
        try {
            f();
        } catch (const tovu::exception& e) {
            ADD_FAILURE() << e.what();
        }
        done.open();
    });
    done.wait();
}

class VideoHandler : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        velmora_test::start_plugin_host([](velmora::plugin_init_impl* host) {
            if (!plugin_abi::g_init_ifc)
                plugin_abi::g_init_ifc = reinterpret_cast<plugin_abi::init_ifc*>(host);
        });
        velmora::g_plugin_abi_impl_frame_alloc = &alloc;
        static bool system = [] {
            // The GStreamer test cameras of this program live in a folder of its own.
            static velmora_test::temp_dir cameras("video-cameras");
            setenv("VELMORA_CAMERA_DIR", cameras.path().c_str(), 1);
            XVideo::System::setExecutor(talk::get_executor(0));
            XVideo::System::initialize();
            return true;
        }();
        (void)system;
    }

    void TearDown() override {
        if (m_handler)
            on0([this] { m_handler.get()->stop(); });
        on0([] {});
        m_handler = tovu::refc_obj_ex<talk::video_handler>();
        if (m_program)
            m_program.get()->clear_program_interface();
        session_fixture::TearDown();
    }

    talk::video_handler& make(int32_t peer_version) {
        const std::string node = "ss.vh" + std::to_string(++m_count);
        m_program = velmora_test::recorded_program(node, true, m_session, m_link);
        m_trans = new recording_trans;
        m_handler = tovu::refc_obj_ex<talk::video_handler>(
            new talk::video_handler(talk::program_ref(m_program.get()), m_trans.get(), peer_version));
        return *m_handler.get();
    }

    template <class F>
    void run(F f) {
        talk::video_handler* h = m_handler.get();
        on0([&] { f(*h); });
    }

    // The peer's table received, its VP8 row asked for, the remote player
    // started: the player's frame.
    tovu_abi::refc_obj<copying_frame> remote_player() {
        netbuf peer = body(py("my_formats"));
        netbuf playback = body(py("start_playback"));
        run([&](talk::video_handler& v) {
            v.answer_formats(peer);
            v.set_playback_codec(playback);
            v.start_player(talk::remote);
        });
        vorqjson::element image;
        talk_state().state_get("video.image.remote", image);
        std::string path;
        vorqjson::c_get_value(image, "path", path);
        return frame_at(path);
    }

    plugin::state talk_state() {
        return plugin::state(m_program.get()->get_state(xapi_in<std::string>(std::string("talk"))));
    }

    velmora::program_ptr m_program;
    tovu::object<velmora_test::quiet_session> m_session;
    tovu::object<velmora_test::recording_link> m_link;
    tovu_abi::refc_obj<recording_trans> m_trans;
    tovu::refc_obj_ex<talk::video_handler> m_handler;
    int m_count = 0;
};

TEST(VideoRows, CodecFormatsAndSizesAPeerMayAskFor) {
    const struct {
        const char* text;
        bool good;
    } formats[] = {
        {"320,240/160/10", true}, {"16,16/1/1", true},        {"1920,1920/10000/999999", true},
        {"0,0/160/10", false},    {"14,16/160/10", false},    {"1922,240/160/10", false},
        {"321,240/160/10", false}, {"320,241/160/10", false}, {"320,240/0/10", false},
        {"320,240/10001/10", false}, {"320,240/160/0", false}, {"320,240/160/-1", false},
        {"320,240/160", false},   {"320,240/160/10/1", false}, {"320,240/160/10x", false},
        {"a,b/c/d", false},       {"", false},                 {"65000,65000/70/1", false},
        {"320;240/160/10", false}, {"99999999999,240/1/1", false},
    };
    for (const auto& c : formats) {
        int w = 0, h = 0, r = 0, i = 0;
        EXPECT_EQ(talk::parse_codec_format(c.text, w, h, r, i), c.good) << c.text;
    }
    const struct {
        const char* text;
        bool good;
    } sizes[] = {{"320,240", true}, {"16,16", true}, {"1920,1080", true}, {"0,0", false}, {"320", false},
                 {"320,x", false},  {"a,b", false},  {"320,240,1", false}, {"-320,240", false}, {"1921,240", false}};
    for (const auto& c : sizes) {
        int w = 0, h = 0;
        EXPECT_EQ(talk::parse_video_size(c.text, w, h), c.good) << c.text;
    }
    // The table's own rows all pass; two calls give equal, separate lists.
    talk::format_list t = talk::codec_table();
    for (const talk::row_t& r : t)
        EXPECT_EQ(talk::row_fault(r), "") << r.at("id");
    EXPECT_EQ(t[1].count("Quality"), 0u);
    EXPECT_EQ(t[0].count("iconic") + t[0].count("ShowPriority") + t[0].count("settings"), 0u);
    t[0]["id"] = "9";
    EXPECT_EQ(talk::codec_table()[0].at("id"), "1");
}

TEST_F(VideoHandler, FormatExchangeAndNegotiationBytesMatchTheRelayEncoder) {
    for (int32_t version : {10, 9}) {
        SCOPED_TRACE(version);
        talk::video_handler& h = make(version);
        // The table as "my_formats" sends it.
        netbuf mine;
        talk::push_formats(mine, talk::codec_table());
        tovu::packet_push<std::string>(mine, "my_formats");
        EXPECT_EQ(mine.to_string(), py("my_formats"));

        netbuf peer = body(py("my_formats"));
        run([&](talk::video_handler& v) { v.answer_formats(peer); });
        std::vector<std::string> expected{py("your_formats")};
        if (version <= 9) {
            expected.push_back(py("old_playback"));
            expected.push_back(py("old_recording"));
        }
        EXPECT_EQ(m_trans.get()->take(), expected);
        EXPECT_EQ(h.remote_formats().size(), 4u);

        netbuf back = body(py("your_formats"));
        run([&](talk::video_handler& v) { v.take_peer_formats(back); });
        EXPECT_EQ(h.my_formats().size(), 4u);

        // This side sends: its preferred row (the default) and "player_start".
        run([&](talk::video_handler& v) { v.start_sending(talk::program_ref(m_program.get())); });
        EXPECT_EQ(m_trans.get()->take(), (std::vector<std::string>{py("start_playback"), py("player_start")}));

        // The peer asked for VP8 and finds it: "encoder_start" alone.
        netbuf playback = body(py("start_playback"));
        run([&](talk::video_handler& v) {
            v.set_playback_codec(playback);
            v.start_player(talk::remote);
        });
        EXPECT_TRUE(logged("... ok, found"));
        EXPECT_EQ(m_trans.get()->take(), std::vector<std::string>{py("encoder_start")});
        // The JPEG row of the peer's list after a change of what this side receives.
        run([&](talk::video_handler& v) { v.change_codec("1", talk::remote); });
        run([&](talk::video_handler& v) { v.stop_player(talk::local); });
        on0([] {});
        std::vector<std::string> sent = m_trans.get()->take();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1], py("jpeg_encoder_start"));
        vorqjson::element image;
        talk_state().state_get("video.image.remote", image);
        EXPECT_NE(image.to_javascript().find("160"), std::string::npos) << image.to_javascript();
        on0([this] { m_handler.get()->stop(); });
        take_log();
    }
}

TEST_F(VideoHandler, APeersBadRowsAreRefusedAndLogged) {
    talk::video_handler& h = make(10);
    netbuf hostile = body(py("hostile"));
    run([&](talk::video_handler& v) { v.answer_formats(hostile); });
    EXPECT_EQ(m_trans.get()->take(), std::vector<std::string>{py("hostile_answer")});
    EXPECT_TRUE(logged("refused row 1: bad CodecFormat"));
    EXPECT_TRUE(logged("refused row 6: bad VideoSize"));
    EXPECT_TRUE(logged("UNAVAILABLE  decoder h264"));

    // More than 16 rows: refused whole, nothing stored, nothing answered.
    const netbuf many = body(py("too_many"));
    h.post_packet(&talk::video_handler::answer_formats, many);
    on0([] {});
    EXPECT_TRUE(m_trans.get()->take().empty());
    EXPECT_TRUE(logged("too many rows: 17"));
    EXPECT_EQ(h.remote_formats().size(), 10u);
    h.post_packet(&talk::video_handler::take_peer_formats, many);
    on0([] {});
    EXPECT_TRUE(h.my_formats().empty());

    // An "encoder_start" with a row that would divide by zero or ask for a
    // huge picture starts nothing, even when this side asked to send.
    h.set_send_consent(true);
    h.set_auto_start(true);
    const char* rows[][2] = {{"320,240/160/0", "320,240"}, {"65000,65000/70/1", "160,120"}, {"320,240/160/10", "0,0"}};
    for (const auto& r : rows) {
        netbuf start;
        tovu::packet_push<talk::row_t>(start, talk::row_t{{"CodecName", "vp8-libvpx"}, {"CodecFormat", r[0]},
                                                          {"VideoSize", r[1]}, {"Using", "0"}});
        run([&](talk::video_handler& v) { v.start_encoder(start); });
        EXPECT_TRUE(logged("encoder start refused: bad")) << r[0];
        take_log();
        EXPECT_EQ(h.codec(talk::local)[1], "320,240/160/10");
    }
}

TEST_F(VideoHandler, AnEncoderStartThisSideDidNotAskForOpensNoCamera) {
    talk::video_handler& h = make(10);
    h.set_auto_start(true);
    netbuf start = body(py("encoder_start"));
    run([&](talk::video_handler& v) { v.start_encoder(start); });
    EXPECT_TRUE(logged("encoder start refused: this side did not ask to send video"));
    EXPECT_FALSE(h.is_capturing());
    EXPECT_FALSE(logged("starting capturing"));
    // Once this side sent its own request the same packet goes ahead (no
    // camera here: the encoder is made, the capture finds no device).
    run([&](talk::video_handler& v) { v.start_sending(talk::program_ref(m_program.get())); });
    netbuf again = body(py("encoder_start"));
    run([&](talk::video_handler& v) { v.start_encoder(again); });
    on0([] {});
    EXPECT_TRUE(logged("no capture device"));
    EXPECT_TRUE(logged("local player has started"));
}

// What the session hands the recording under "rec.data": side, kind, part
// and the rest of each record.
struct rec_data : plugin_abi::counted<plugin_abi::callback_ifc> {
    std::mutex m;
    std::vector<std::vector<std::string>> records;
    int32_t invoke(xapi_in<std::string>, xapi_in<netbuf> data) override {
        netbuf nb;
        data.copy_to(nb);
        std::vector<std::string> r;
        for (int i = 0; i < 3; ++i)
            r.push_back(tovu::packet_pop<std::string>(nb));
        r.push_back(nb.to_string());
        std::lock_guard<std::mutex> l(m);
        records.push_back(r);
        return 0;
    }
};

TEST_F(VideoHandler, PicturesAreScaledToTheirPlayerAndRecorded) {
    talk::video_handler& h = make(10);
    tovu_abi::refc_obj<rec_data> rec(new rec_data);
    m_program.get()->callback_manage(xapi_in<std::string>(std::string("rec.data")), rec.get(), true);
    tovu_abi::refc_obj<copying_frame> player = remote_player();
    ASSERT_TRUE(player);

    // A peer encoding 16 x 16 VP8 while the row says 320 x 240.
    XVideo::VideoFormat small(16, 16, XVideo::fourcc("YU12"));
    XVideo::VideoEncoderPtr enc = XVideo::createVideoEncoder("vp8-libvpx", small, XVideo::EncoderParams{160, 10}, false);
    ASSERT_TRUE(enc);
    std::string yuv(16 * 16 * 3 / 2, '\x80');
    XVideo::VideoFramePtr in = XVideo::makeFrame(small, buf(yuv));
    XVideo::VideoFramePtr out = XVideo::makeFrame(XVideo::VideoFormat());
    enc->encode(in, out);
    ASSERT_GT(out->data.size(), 0);
    XVideo::VideoFramePtr received = XVideo::makeFrame(XVideo::VideoFormat(), out->data);
    run([&](talk::video_handler& v) { v.decode_frame(received, talk::remote); });
    ASSERT_EQ(player.get()->rects.size(), 1u);
    const tovu_abi::Rect r = player.get()->rects[0];
    EXPECT_EQ((std::vector<int>{r.x, r.y, r.width, r.height}), (std::vector<int>{0, 0, 320, 240}));
    EXPECT_EQ(player.get()->presents, 1);

    // The stream's row, then its frame; a recording that starts now ("rec.init")
    // gets the row again.
    run([&](talk::video_handler& v) { v.resend_recording_options(); });
    m_program.get()->callback_manage(xapi_in<std::string>(std::string("rec.data")), rec.get(), false);
    ASSERT_EQ(rec.get()->records.size(), 3u);
    netbuf row;
    tovu::packet_push<talk::row_t>(row, h.remote_formats()[0]);
    const std::vector<std::string> opts{"remote", "video", "opts", row.to_string()};
    EXPECT_EQ(rec.get()->records[0], opts);
    EXPECT_EQ(rec.get()->records[1], (std::vector<std::string>{"remote", "video", "_", out->data.to_string()}));
    EXPECT_EQ(rec.get()->records[2], rec.get()->records[0]);
}

// What the talk node's "message" handler was shown.
struct message_box : plugin::state_callback_proxy {
    velmora_test::event_recorder shown;
    vorqjson::element handle_callback_(const std::string&, const vorqjson::element& args) override {
        std::string text;
        vorqjson::c_get_value(args, "message", text);
        shown.add("message", text);
        return vorqjson::element();
    }
};

// A test camera's folder: name, and files such as "fail_input".
XVideo::CaptureDevicePtr camera(const std::string& id, std::initializer_list<const char*> files) {
    const std::string dir = std::string(std::getenv("VELMORA_CAMERA_DIR")) + "/" + id;
    std::filesystem::create_directories(dir);
    for (const char* f : files)
        velmora_test::write_file(dir + "/" + f, "");
    return XVideo::CaptureDevicePtr(new XVideo::MacQtKit::CaptureDevice(id, "Camera " + id));
}

// Waits until the talk executor has run everything posted before and the
// relative clock has passed ms from now.
void wait_relative(int64_t ms) {
    velmora_test::gate done;
    tovu::pcall_(talk::get_executor(0), [&](int&) { done.open(); }, tovu::ptimer(tovu::relative_time() + ms));
    done.wait();
}

TEST_F(VideoHandler, ASilentCameraIsReportedOnceAfterTenSecondsAndNeverAfterClose) {
    talk::video_handler& h = make(10);
    tovu::refc_obj<message_box> box(new message_box);
    box.get()->state_init(m_program.get()->get_state(xapi_in<std::string>(std::string("talk"))));
    box.get()->state_callback_add("message");
    XVideo::CaptureDevicePtr silent = camera("silent", {"fail_input"});
    velmora_test::scoped_time_scale fast(200);
    const std::string text = "Unable to start camera. Please check if camera is being used by another program.";
    for (bool close_first : {false, true}) {
        SCOPED_TRACE(close_first);
        run([&](talk::video_handler& v) {
            v.device_list.push_front(silent);
            v.start_sending(talk::program_ref(m_program.get()));
        });
        netbuf start = body(py("encoder_start"));
        run([&](talk::video_handler& v) { v.start_encoder(start); });
        EXPECT_TRUE(h.is_capturing());
        if (close_first)
            run([](talk::video_handler& v) { v.stop(); });
        // Two watchdog periods: the first fires, the second finds nothing to do.
        wait_relative(20000);
        size_t count = 0;
        for (const auto& e : box.get()->shown.get())
            count += e.value.find(text) != std::string::npos;
        EXPECT_EQ(count, 1u);
        EXPECT_FALSE(h.is_capturing());
    }
    box.get()->state_callback_clear();
}

// A version-9 peer's VP8 pictures come turned by 180 degrees: this side
// turns them back and mirrors them, so what was at the top is shown at the
// bottom on the same side; a version-10 peer's are drawn as they come.
TEST_F(VideoHandler, AnOldPeersPicturesAreTurnedAndMirrored) {
    for (int32_t version : {10, 9}) {
        SCOPED_TRACE(version);
        make(version);
        tovu_abi::refc_obj<copying_frame> player = remote_player();
        ASSERT_TRUE(player);
        // Dark top half, bright bottom half.
        const XVideo::VideoFormat yuv(320, 240, XVideo::fourcc("YU12"));
        std::string planes(320 * 240 * 3 / 2, '\x80');
        std::memset(&planes[0], 20, 320 * 120);
        std::memset(&planes[320 * 120], 230, 320 * 120);
        XVideo::VideoEncoderPtr enc = XVideo::createVideoEncoder("vp8-libvpx", yuv, XVideo::EncoderParams{160, 10}, false);
        XVideo::VideoFramePtr out = XVideo::makeFrame(XVideo::VideoFormat());
        enc->encode(XVideo::makeFrame(yuv, buf(planes)), out);
        XVideo::VideoFramePtr received = XVideo::makeFrame(XVideo::VideoFormat(), out->data);
        run([&](talk::video_handler& v) { v.decode_frame(received, talk::remote); });
        ASSERT_EQ(player.get()->presents, 1);
        const uint8_t top = player.get()->pixels[(10 * 320 + 160) * 4 + 1];
        const uint8_t bottom = player.get()->pixels[(230 * 320 + 160) * 4 + 1];
        EXPECT_EQ(top > bottom, version <= 9) << int(top) << " " << int(bottom);
        on0([this] { m_handler.get()->stop(); });
    }
}

// An encoder that gives nothing and holds its first picture until let go:
// a slow encoder, with no clock in the test.
struct slow_encoder : XVideo::VideoEncoder {
    std::atomic<int> calls{0};
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    slow_encoder() { format = XVideo::VideoFormat(320, 240, XVideo::fourcc("YU12")); }
    void encode(const XVideo::VideoFramePtr&, XVideo::VideoFramePtr& out) override {
        std::unique_lock<std::mutex> l(m);
        ++calls;
        cv.notify_all();
        cv.wait(l, [this] { return open; });
        out->data = netbuf();
    }
    bool wait_busy() {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [this] { return calls.load() > 0; });
    }
    void let_go() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};

TEST_F(VideoHandler, BehindASlowEncoderCameraFramesDoNotPileUp) {
    talk::video_handler& h = make(10);
    XVideo::CaptureDevicePtr silent = camera("slow", {"fail_input"});
    tovu::refc_obj<slow_encoder> slow(new slow_encoder);
    run([&](talk::video_handler& v) {
        v.device_list.push_front(silent);
        v.set_auto_start(true);
        v.start_sending(talk::program_ref(m_program.get()));
    });
    netbuf start = body(py("encoder_start"));
    run([&](talk::video_handler& v) {
        v.start_encoder(start);
        v.encoder = XVideo::VideoEncoderPtr(slow.get());
    });
    ASSERT_TRUE(h.is_capturing());
    // The camera delivers on its own thread: one picture the encoder takes,
    // then nineteen while it is busy with that one.
    const XVideo::VideoFramePtr picture =
        XVideo::makeFrame(XVideo::VideoFormat(), netbuf::from_buffer(std::string(320 * 240 * 4, 'x').data(), 320 * 240 * 4));
    std::thread camera_thread([&] {
        h.frame_captured(picture);
        if (!slow.get()->wait_busy()) return;
        for (int i = 1; i < 20; ++i)
            h.frame_captured(picture);
    });
    camera_thread.join();
    ASSERT_EQ(slow.get()->calls.load(), 1);
    slow.get()->let_go();
    // At most the newest frame waited: the executor is free after one more
    // encoding, and most frames were skipped rather than queued.
    on0([] {});
    EXPECT_LT(slow.get()->calls.load(), 20);
    EXPECT_GE(slow.get()->calls.load(), 2);
    const int after = slow.get()->calls.load();
    on0([] {});
    EXPECT_EQ(slow.get()->calls.load(), after);
}

}  // namespace
