// The stand-in camera over a control folder of its own: listing, refusals,
// timed delivery of padded BGRA buffers (pattern and Y4M) and the notices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "xvideo/capture/camera/camera_platform.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using namespace camplat;

struct camera_folder : ::testing::Test {
    void SetUp() override {
        folder = dir.path() + "/cams";
        ::mkdir(folder.c_str(), 0700);
        env = std::make_unique<velmora_test::scoped_env>("VELMORA_CAMERA_DIR", folder.c_str());
    }
    void add(const std::string& id, std::initializer_list<std::pair<const char*, const char*>> files = {}) {
        ::mkdir((folder + "/" + id).c_str(), 0700);
        for (const auto& f : files) put(id, f.first, f.second);
    }
    void put(const std::string& id, const std::string& file, const std::string& text) {
        std::ofstream(folder + "/" + id + "/" + file) << text;
    }
    velmora_test::temp_dir dir;
    std::string folder;
    std::unique_ptr<velmora_test::scoped_env> env;
};

TEST_F(camera_folder, registry_lists_by_id_with_media_and_suspension) {
    add("b", {{"name", "Back"}, {"media", "muxed"}});
    add("a", {{"name", "Front"}, {"suspended", ""}});
    add("m", {{"media", "audio"}});
    const auto list = input_devices();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].unique_id, "a");
    EXPECT_EQ(list[0].display_name, "Front");
    EXPECT_TRUE(list[0].suspended);
    EXPECT_EQ(list[1].type, media::muxed);
    EXPECT_EQ(list[2].display_name, "m");
    EXPECT_EQ(list[2].type, media::audio);
    for (const char* id : {"", "..", "a/../b", "none"})
        EXPECT_EQ(capture_device::with_unique_id(id), nullptr) << id;
}

TEST_F(camera_folder, open_and_input_refusals) {
    add("ok");
    add("no_open", {{"fail_open", ""}});
    add("no_input", {{"fail_input", ""}});
    struct row { const char* id; bool opens, takes_input; };
    for (const row& r : {row{"ok", true, true}, row{"no_open", false, false}, row{"no_input", true, false}}) {
        auto d = capture_device::with_unique_id(r.id);
        ASSERT_TRUE(d) << r.id;
        std::string why;
        EXPECT_EQ(d->open(&why), r.opens) << r.id << " " << why;
        capture_session s;
        EXPECT_EQ(s.add_input(d), r.takes_input) << r.id;
    }
    auto gone = capture_device::with_unique_id("ok");
    ::rmdir((folder + "/ok").c_str());
    std::string why;
    EXPECT_FALSE(gone->open(&why));
    EXPECT_EQ(why, "camera gone");
}

struct collected {
    void take(pixel_buffer* b) {
        b->lock_base_address();
        const uint8_t* p = b->base_address();
        std::lock_guard<std::mutex> l(mutex);
        numbers.push_back(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        strides.push_back(b->bytes_per_row());
        pad.push_back(p[b->width() * 4]);
        second_pixel.push_back(p[4 + 2]);
        b->unlock_base_address();
        rec.add("frame", std::to_string(numbers.size()));
    }
    std::mutex mutex;
    std::vector<uint32_t> numbers;
    std::vector<int> strides, pad, second_pixel;
    velmora_test::event_recorder rec;
};

// An opened camera whose session hands its buffers to a collection.
struct running {
    explicit running(const std::string& id) : device(capture_device::with_unique_id(id)) {
        out.set_delegate([this](pixel_buffer* b) { got.take(b); });
        session.add_output(&out);
        ready = device && device->open(nullptr) && session.add_input(device);
    }
    std::shared_ptr<capture_device> device;
    collected got;
    decompressed_video_output out;
    capture_session session;
    bool ready = false;
};

TEST_F(camera_folder, pattern_delivery_with_padded_rows) {
    add("cam", {{"fps", "30"}, {"size", "64,48"}, {"stride", "300"}});
    running r("cam");
    ASSERT_TRUE(r.ready);
    collected& got = r.got;
    capture_session& s = r.session;
    const int64_t start = tovu::relative_time();
    s.start_running();
    ASSERT_TRUE(got.rec.wait("frame", "10"));
    const int64_t took = tovu::relative_time() - start;
    s.stop_running();
    EXPECT_FALSE(s.is_running());
    std::lock_guard<std::mutex> l(got.mutex);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(got.numbers[i], i);
        EXPECT_EQ(got.strides[i], 300);
        EXPECT_EQ(got.pad[i], 0xEE);
    }
    // Ten frames at 30 a second take at least nine periods.
    EXPECT_GE(took, 9 * 1000 / 30 - 5);
}

TEST_F(camera_folder, y4m_source_loops) {
    // Two 4x2 grey frames; with neutral chroma the luma comes out as is.
    const std::string y4m_path = dir.path() + "/two.y4m";
    {
        std::ofstream f(y4m_path, std::ios::binary);
        f << "YUV4MPEG2 W4 H2 F30:1 C420jpeg\n";
        for (int luma : {16, 235}) {
            f << "FRAME\n" << std::string(8, char(luma)) << std::string(4, char(128));
        }
    }
    add("movie", {{"source", y4m_path.c_str()}, {"fps", "60"}, {"stride", "32"}});
    running r("movie");
    ASSERT_TRUE(r.ready);
    collected& got = r.got;
    capture_session& s = r.session;
    s.start_running();
    ASSERT_TRUE(got.rec.wait("frame", "4"));
    s.stop_running();
    std::lock_guard<std::mutex> l(got.mutex);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got.second_pixel[i], i % 2 ? 235 : 16) << i;
        EXPECT_EQ(got.pad[i], 0xEE);
    }
}

TEST_F(camera_folder, notices_of_arrival_suspension_and_removal) {
    velmora_test::event_recorder rec;
    device_watcher w([&](device_watcher::event e, const std::string& id, const std::string& attr) {
        const char* names[] = {"connected", "disconnected", "attribute"};
        rec.add(names[e], id + (attr.empty() ? "" : ":" + attr));
    });
    add("cam");
    ASSERT_TRUE(rec.wait("connected", "cam", 1000));
    put("cam", "suspended", "");
    ASSERT_TRUE(rec.wait("attribute", "cam:suspended"));
    ::unlink((folder + "/cam/suspended").c_str());
    ::rmdir((folder + "/cam").c_str());
    ASSERT_TRUE(rec.wait("disconnected", "cam"));
}

}  // namespace
