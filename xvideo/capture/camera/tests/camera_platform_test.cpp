// The camera platform over GStreamer with the test cameras of a folder of
// its own: the monitor's list, refusals of the real elements, pictures
// through the capture chain (the numbered bar with padded rows, a
// videotestsrc pattern scaled to the size asked for, a Y4M file played in a
// loop), a camera vanishing mid-capture, and the monitor's notices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "xvideo/capture/camera/camera_platform.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using namespace camplat;

// Runs the camera platform against a temporary folder in which each subdirectory is a camera: its
// name is the id, and the files in it set the camera's properties. Tests fill the folder with add
// and put, then look cameras up by id, mostly through running, which wires device, session and
// output to a collection. Pictures, errors and notices arrive while the test goes on, so tests
// wait for recorded events before they look at the results.
struct camera_folder : ::testing::Test {
    void SetUp() override {
        folder = dir.path() + "/cams";
        ::mkdir(folder.c_str(), 0700);
        env = std::make_unique<velmora_test::scoped_env>("VELMORA_CAMERA_DIR", folder.c_str());
        ASSERT_TRUE(gstreamer_ready());
    }
    // The directory comes first and its files follow one by one, so a watcher already running
    // could see the camera without them. Cameras that need files are therefore added before
    // anything looks at the folder.
    void add(const std::string& id, std::initializer_list<std::pair<const char*, std::string>> files = {}) {
        ::mkdir((folder + "/" + id).c_str(), 0700);
        for (const auto& f : files) put(id, f.first, f.second);
    }
    // The temporary stream closes at the end of the statement, so the text is written when put
    // returns. Empty text still creates the file, which is enough for flags such as suspended or
    // fail_open.
    void put(const std::string& id, const std::string& file, const std::string& text) {
        std::ofstream(folder + "/" + id + "/" + file) << text;
    }
    velmora_test::temp_dir dir;
    std::string folder;
    // Declared last and so destroyed first, while the folder it points to still exists.
    std::unique_ptr<velmora_test::scoped_env> env;
};

TEST_F(camera_folder, monitor_lists_video_cameras_by_id) {
    // Added out of order, so that a before b in the list shows the sorting by id.
    add("b", {{"name", "Back"}, {"media", "muxed"}});
    add("a", {{"name", "Front"}});
    add("m", {{"media", "audio"}});
    add("s", {{"suspended", ""}});
    const auto list = input_devices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].unique_id + "=" + list[0].display_name, "a=Front");
    EXPECT_EQ(list[1].unique_id + "=" + list[1].display_name, "b=Back");
    // Joined to the folder as a path, "a/../b" would reach the existing camera b, yet it must not
    // count as an id. The audio and suspended cameras exist too, but lookup refuses them as the
    // list does.
    for (const char* id : {"", "..", "a/../b", "none", "m", "s"})
        EXPECT_EQ(capture_device::with_unique_id(id), nullptr) << id;
}

// Each refusal comes from the element itself: v4l2src finding no device,
// caps the chain cannot convert.
TEST_F(camera_folder, open_and_input_refusals) {
    add("ok");
    add("no_open", {{"fail_open", ""}});
    add("no_input", {{"fail_input", ""}});
    add("gone");
    // Looked up while the folder still exists, so that the refusal comes from open and not from
    // the lookup.
    auto gone = capture_device::with_unique_id("gone");
    ASSERT_TRUE(gone);
    ::rmdir((folder + "/gone").c_str());
    struct row { const char* id; bool opens, takes_input; };
    for (const row& r : {row{"ok", true, true}, row{"no_open", false, false}, row{"no_input", true, false},
                         row{"gone", false, false}}) {
        auto d = std::string(r.id) == "gone" ? gone : capture_device::with_unique_id(r.id);
        ASSERT_TRUE(d) << r.id;
        std::string why;
        EXPECT_EQ(d->open(&why), r.opens) << r.id;
        EXPECT_EQ(why.empty(), r.opens) << r.id << ": " << why;
        capture_session s;
        why.clear();
        // Tried even after open has failed: a device that is not open must be refused as input
        // too.
        EXPECT_EQ(s.add_input(d, &why), r.takes_input) << r.id;
        if (std::string(r.id) == "no_input") EXPECT_NE(why.find("x-bayer"), std::string::npos) << why;
        // Both calls also run for the refused rows, so they must accept a session without input
        // and a device that never opened.
        s.remove_input();
        d->close();
    }
}

struct collected {
    // Copies the pixels while the base address is locked, because the buffer is not retained
    // beyond the call. The event is recorded only after the picture is stored, so whoever has
    // waited for frame n finds at least n pictures in get.
    void take(pixel_buffer* b) {
        b->lock_base_address();
        const uint8_t* p = b->base_address();
        picture pic;
        pic.width = b->width();
        pic.height = b->height();
        pic.stride = b->bytes_per_row();
        // The first pixel read as a little-endian number: bytes 2, 1, 0, 0 give 2 + 256 = 258. It
        // is a frame number only for the numbered bar; in other pictures it is plain colour.
        pic.number = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        pic.bytes.assign(p, p + size_t(pic.stride) * size_t(pic.height));
        b->unlock_base_address();
        size_t n;
        {
            std::lock_guard<std::mutex> l(mutex);
            pictures.push_back(std::move(pic));
            n = pictures.size();
        }
        rec.add("frame", std::to_string(n));
    }
    struct picture {
        int width = 0, height = 0, stride = 0;
        uint32_t number = 0;
        std::vector<uint8_t> bytes;
        // Rows lie stride bytes apart, not width * 4: with a stride of 1300, at(20, 1) is byte
        // 1300 + 80 = 1380.
        const uint8_t* at(int x, int y) const { return bytes.data() + size_t(y) * stride + size_t(x) * 4; }
    };
    std::vector<picture> get() {
        std::lock_guard<std::mutex> l(mutex);
        return pictures;
    }
    std::mutex mutex;
    std::vector<picture> pictures;
    velmora_test::event_recorder rec;
};

// An opened camera whose session hands its pictures to a collection.
struct running {
    explicit running(const std::string& id, int width = 320, int height = 240)
        : device(capture_device::with_unique_id(id)) {
        out.set_delegate([this](pixel_buffer* b) { got.take(b); });
        out.set_pixel_buffer_attributes(width, height, 0);
        session.add_output(&out);
        session.set_error_handler([this](const std::string& why) { got.rec.add("error", why); });
        // Stops at the first refusal, so ready stays false for an unknown id, a failed open or a
        // refused input.
        ready = device && device->open(nullptr) && session.add_input(device);
    }
    ~running() {
        session.remove_input();
        if (device) device->close();
    }
    std::shared_ptr<capture_device> device;
    // Declared before the output and the session, whose callbacks write to it, so that it is
    // destroyed after both.
    collected got;
    decompressed_video_output out;
    capture_session session;
    bool ready = false;
};

const char kBgra320[] = "video/x-raw, format=(string)BGRA, width=(int)320, height=(int)240";

TEST_F(camera_folder, numbered_bar_with_padded_rows) {
    // 320 pixels take 1280 bytes, so a stride of 1300 leaves 20 bytes of padding in each row.
    add("cam", {{"fps", "30"}, {"stride", "1300"}});
    running r("cam");
    ASSERT_TRUE(r.ready);
    ASSERT_TRUE(r.session.start_running());
    ASSERT_TRUE(r.got.rec.wait("frame", "10"));
    r.session.stop_running();
    EXPECT_FALSE(r.session.is_running());
    EXPECT_EQ(r.session.negotiated_caps().rfind(kBgra320, 0), 0u) << r.session.negotiated_caps();
    const auto pics = r.got.get();
    for (size_t i = 0; i < 10; ++i) {
        const auto& p = pics[i];
        EXPECT_EQ(p.number, i);
        ASSERT_EQ(p.width * 1000 + p.height, 320240);
        // The camera's own padded rows reach us as they are.
        EXPECT_EQ(p.stride, 1300);
        // Byte 1280 is the first padding byte of row 0; finding the filler there shows that the
        // rows were not repacked.
        EXPECT_EQ(p.bytes[320 * 4], 0xEE);
        // Off the bar each row's green is its number and alpha is opaque.
        const int x = int(i * 4) < 100 ? 200 : 20;
        for (int y : {1, 100, 239}) {
            EXPECT_EQ(p.at(x, y)[1], uint8_t(y)) << i << " " << y;
            EXPECT_EQ(p.at(x, y)[3], 255);
        }
        // The bar moves 4 pixels a frame: in frame 9 it starts at x = 36 and is sampled at 38,
        // well away from the x = 200 used above.
        EXPECT_EQ(p.at(int(i * 4) + 2, 120)[0], 255) << "bar of frame " << i;
    }
}

// videotestsrc's SMPTE bars, made 64x48 and scaled to the 160x120 asked
// for: white, yellow, cyan, green from the left in the top part.
TEST_F(camera_folder, videotestsrc_pattern_at_the_size_asked_for) {
    add("bars", {{"pattern", "smpte"}, {"size", "64,48"}});
    running r("bars", 160, 120);
    ASSERT_TRUE(r.ready);
    ASSERT_TRUE(r.session.start_running());
    ASSERT_TRUE(r.got.rec.wait("frame", "3"));
    r.session.stop_running();
    EXPECT_EQ(r.session.negotiated_caps().rfind("video/x-raw, format=(string)BGRA, width=(int)160, height=(int)120", 0),
              0u)
        << r.session.negotiated_caps();
    const auto p = r.got.get()[2];
    ASSERT_EQ(p.width * 1000 + p.height, 160120);
    struct bar { int index; bool b, g, r; };
    for (const bar& b : {bar{0, true, true, true}, bar{1, false, true, true}, bar{2, true, true, false},
                         bar{3, false, true, false}}) {
        // The middle of one of seven equal bars: for index 1, 160 * 3 / 14 = 34, inside the bar
        // from about 23 to 45.
        const uint8_t* px = p.at(160 * (2 * b.index + 1) / 14, 20);
        for (int c = 0; c < 3; ++c) {
            const bool on = c == 0 ? b.b : c == 1 ? b.g : b.r;
            if (on)
                EXPECT_GT(px[c], 150) << "bar " << b.index << " channel " << c;
            else
                EXPECT_LT(px[c], 40) << "bar " << b.index << " channel " << c;
        }
        EXPECT_EQ(px[3], 255);
    }
}

TEST_F(camera_folder, y4m_file_plays_in_a_loop) {
    // Two grey 8x8 frames, dark then light, through decodebin.
    const std::string y4m_path = dir.path() + "/two.y4m";
    {
        std::ofstream f(y4m_path, std::ios::binary);
        f << "YUV4MPEG2 W8 H8 F30:1 Ip A1:1 C420\n";
        // A 4:2:0 frame of 8x8 has 64 luma bytes and two 4x4 chroma planes, 32 bytes together;
        // chroma 128 is neutral, hence grey.
        for (int luma : {40, 200}) f << "FRAME\n" << std::string(64, char(luma)) << std::string(32, char(128));
    }
    add("movie", {{"source", y4m_path}});
    running r("movie");
    ASSERT_TRUE(r.ready);
    // Started twice: the second start plays from the first frame again.
    ASSERT_TRUE(r.session.start_running());
    // Six frames out of a file of two need at least two returns to its start.
    ASSERT_TRUE(r.got.rec.wait("frame", "6"));
    r.session.stop_running();
    const size_t first_run = r.got.get().size();
    ASSERT_TRUE(r.session.start_running());
    // Frame events count on over both runs, so the fourth picture of the second run is first_run +
    // 4.
    ASSERT_TRUE(r.got.rec.wait("frame", std::to_string(first_run + 4)));
    r.session.stop_running();
    EXPECT_FALSE(r.got.rec.happened("error", ""));
    const auto pics = r.got.get();
    for (size_t i = 0; i < first_run + 4; ++i) {
        // The position within its own run. After a first run of 7, picture 7 has n = 0 and must be
        // dark; had the file played on instead of restarting, it would be light.
        const size_t n = i < first_run ? i : i - first_run;
        const uint8_t g = pics[i].at(160, 120)[1];
        if (n % 2)
            EXPECT_GT(g, 180) << i;
        else
            EXPECT_LT(g, 60) << i;
    }
}

// Its folder going mid-capture fails the running camera with an error, as
// an unplugged webcam's v4l2src does; stopping and closing still return.
TEST_F(camera_folder, camera_vanishing_mid_capture_is_an_error) {
    add("cam");
    running r("cam");
    ASSERT_TRUE(r.ready);
    ASSERT_TRUE(r.session.start_running());
    ASSERT_TRUE(r.got.rec.wait("frame", "2"));
    ::rmdir((folder + "/cam").c_str());
    ASSERT_TRUE(r.got.rec.wait("error", "Camera cam is gone"));
    const size_t after = r.got.get().size();
    r.session.stop_running();
    // One picture already on its way when the error was recorded may still be added.
    EXPECT_LE(r.got.get().size(), after + 1);
    // The destructor of running repeats these two calls, so both must bear being made twice.
    r.session.remove_input();
    r.device->close();
    EXPECT_FALSE(r.device->is_open());
}

TEST_F(camera_folder, monitor_notices_arrival_suspension_and_removal) {
    velmora_test::event_recorder rec;
    device_watcher w([&](device_watcher::event e, const std::string& id, const std::string&) {
        // Indexed by the event's value, so the names must keep the order of the watcher's enum.
        const char* names[] = {"connected", "disconnected", "changed"};
        rec.add(names[e], id);
    });
    add("cam");
    ASSERT_TRUE(rec.wait("connected", "cam"));
    put("cam", "suspended", "");
    ASSERT_TRUE(rec.wait("disconnected", "cam"));
    // An earlier "connected" for cam is already recorded and would satisfy the next wait at once;
    // the wait therefore starts from this count.
    const size_t resumed = rec.size();
    ::unlink((folder + "/cam/suspended").c_str());
    ASSERT_TRUE(rec.wait("connected", "cam", 60000, resumed));
    const size_t before = rec.size();
    ::rmdir((folder + "/cam").c_str());
    ASSERT_TRUE(rec.wait("disconnected", "cam", 60000, before));
    EXPECT_TRUE(input_devices().empty());
}

}  // namespace
