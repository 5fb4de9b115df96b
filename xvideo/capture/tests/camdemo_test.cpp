// xvideo_camdemo as a user runs it, over GStreamer test cameras in a control
// folder: the list in id order without audio devices, ten frames a second
// per capturing camera whatever the source's rate, a slow consumer, and
// cameras arriving, suspended and swapped while it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "tovu-rpt/tests/test_support.h"

namespace {

const std::string kDemo = std::string(VELMORA_BINARY_DIR) + "/tools/xvideo_camdemo";

struct frame_line {
    std::string id;
    uint32_t seq = 0;
    int64_t ms = 0;
};

std::map<std::string, std::vector<frame_line>> frames_of(const std::vector<std::string>& lines) {
    std::map<std::string, std::vector<frame_line>> out;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string word;
        frame_line f;
        if (in >> word >> f.id >> f.seq >> f.ms && word == "frame") out[f.id].push_back(f);
    }
    return out;
}

struct camdemo : ::testing::Test {
    void SetUp() override {
        folder = dir.path() + "/cams";
        ::mkdir(folder.c_str(), 0700);
    }
    void add(const std::string& id, std::initializer_list<std::pair<const char*, const char*>> files = {}) {
        ::mkdir((folder + "/" + id).c_str(), 0700);
        for (const auto& f : files) std::ofstream(folder + "/" + id + "/" + f.first) << f.second;
    }
    std::unique_ptr<velmora_test::child> run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kDemo};
        argv.insert(argv.end(), args.begin(), args.end());
        velmora_test::child::options o;
        o.env = {"VELMORA_CAMERA_DIR=" + folder};
        return std::make_unique<velmora_test::child>(argv, o);
    }
    velmora_test::temp_dir dir;
    std::string folder;
};

// Two 30 a second cameras (one with padded rows) and a 5 a second one each
// give 10 +- 1 frames a second; the slow source's frames come repeated.
TEST_F(camdemo, ten_frames_a_second_per_camera) {
    add("b30", {{"name", "Second"}, {"stride", "1300"}});
    add("a30", {{"name", "First"}});
    add("c05", {{"fps", "5"}});
    add("mic", {{"media", "audio"}});
    auto demo = run({"--seconds", "3"});
    std::vector<std::string> head;
    for (std::string line; (line = demo->hear()) != "ready" && !line.empty();) head.push_back(line);
    EXPECT_EQ(head, (std::vector<std::string>{"device a30 First", "device b30 Second", "device c05 c05"}));
    ASSERT_TRUE(demo->wait_end());
    EXPECT_EQ(demo->finish(), 0);
    EXPECT_EQ(demo->lines_of("done").size(), 3u);
    const auto frames = frames_of(demo->lines());
    EXPECT_FALSE(frames.count("mic"));
    for (const char* id : {"a30", "b30", "c05"}) {
        // Two whole seconds once capture runs.
        int in_window = 0;
        std::set<uint32_t> seqs;
        for (const frame_line& f : frames.count(id) ? frames.at(id) : std::vector<frame_line>()) {
            if (f.ms < 500 || f.ms >= 2500) continue;
            ++in_window;
            seqs.insert(f.seq);
        }
        EXPECT_GE(in_window, 18) << id;
        EXPECT_LE(in_window, 22) << id;
        if (std::string(id) == "c05")
            EXPECT_LE(seqs.size(), 12u) << "frames of a 5 a second source repeat";
        else
            EXPECT_EQ(seqs.size(), size_t(in_window)) << id;
    }
}

// A consumer taking 80 ms a frame still sees frames about 100 ms apart on
// both cameras: it holds up neither the capture nor the other camera.
TEST_F(camdemo, slow_consumer_keeps_the_spacing) {
    add("a");
    add("b");
    auto demo = run({"--seconds", "3", "--consumer-ms", "80"});
    ASSERT_TRUE(demo->heard("ready"));
    ASSERT_TRUE(demo->wait_end());
    EXPECT_EQ(demo->finish(), 0);
    const auto frames = frames_of(demo->lines());
    for (const char* id : {"a", "b"}) {
        ASSERT_TRUE(frames.count(id)) << id;
        const auto& f = frames.at(id);
        ASSERT_GE(f.size(), 20u) << id;
        const double spacing = double(f[f.size() - 2].ms - f[1].ms) / double(f.size() - 3);
        EXPECT_GT(spacing, 85) << id;
        EXPECT_LT(spacing, 125) << id;
    }
}

// A camera plugged in is announced within a second and captured; one
// suspended is removed; a swap in one scan announces the new one first.
TEST_F(camdemo, hot_plug) {
    add("cam1");
    add("cam2");
    auto demo = run({"--seconds", "120"});
    ASSERT_TRUE(demo->heard("ready"));
    ASSERT_TRUE(demo->heard("frame cam2 "));

    const auto plugged = velmora_test::child::clock::now();
    add("cam3");
    velmora_test::child::clock::time_point seen;
    ASSERT_EQ(demo->first("deviceAdded", 5000, &seen), "deviceAdded cam3");
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(seen - plugged).count(), 1000);
    ASSERT_TRUE(demo->heard("frame cam3 "));

    add("cam1", {{"suspended", ""}});
    EXPECT_EQ(demo->first("deviceRemoved"), "deviceRemoved cam1");

    ASSERT_EQ(::rename((folder + "/cam2").c_str(), (folder + "/cam9").c_str()), 0);
    ASSERT_TRUE(demo->heard("deviceRemoved cam2"));
    std::vector<std::string> news;
    for (const std::string& line : demo->lines())
        if (line.rfind("device", 0) == 0 && line.rfind("device ", 0) != 0) news.push_back(line);
    EXPECT_EQ(news, (std::vector<std::string>{"deviceAdded cam3", "deviceRemoved cam1", "deviceAdded cam9",
                                              "deviceRemoved cam2"}));
    ASSERT_TRUE(demo->heard("frame cam9 "));

    demo->say("quit");
    ASSERT_TRUE(demo->wait_end());
    EXPECT_EQ(demo->finish(), 0);
    EXPECT_EQ(demo->lines_of("done").size(), 4u);
}

}  // namespace
