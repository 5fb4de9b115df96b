// Capture devices over GStreamer's test cameras: "VideoSize", the device
// list, states and the reasons of refusals, ten-a-second sampling with
// padded rows, doStop against a blocked consumer, a camera vanishing while
// it captures, and hot-plug through the device monitor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "xvideo/capture/camera/camera_platform.h"
#include "xvideo/capture/capture_device.h"
#include "tovu-rpt/clocks.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using namespace XVideo;
using State = XVideo::CaptureDevice::DeviceState;

struct recorder : tovu::slotable_class {
    explicit recorder(velmora_test::event_recorder* r) : rec(r) {}
    void state(State s) { rec->add("state", std::to_string(int(s))); }
    void frame(VideoFramePtr f) {
        entered = std::chrono::steady_clock::now();
        const uint8_t* p = pictureData(*f.get());
        const uint32_t w = f->format.width, h = f->format.height;
        // Rows taken at their own stride: alpha is opaque throughout (the
        // padding is not) and each row's green is its number, off the bar.
        bool ok = p != nullptr;
        for (uint32_t y = 0; ok && y < h; ++y) {
            const uint8_t* row = p + size_t(y) * w * 4;
            // (Pixel 0 of row 0 carries the frame number.)
            for (uint32_t x = y ? 0 : 1; ok && x < w; ++x) ok = row[x * 4 + 3] == 255;
            const uint32_t x = row[4] == 255 ? 200 : 1;
            ok = ok && row[x * 4 + 1] == uint8_t(y);
        }
        rec->add("frame", ok ? "ok" : "skewed");
        if (hook) hook();
    }
    void added(CaptureDevicePtr d) { rec->add("added", d->uniqueId + "=" + d->displayName); }
    void removed(CaptureDevicePtr d) { rec->add("removed", d->uniqueId); }
    velmora_test::event_recorder* rec;
    std::function<void()> hook;
    // When the frame in hand came (read by hooks on the same thread).
    std::chrono::steady_clock::time_point entered;
};

// Tells when it is gone, on whichever thread ends it.
struct watched_device : MacQtKit::CaptureDevice {
    watched_device(const std::string& id, velmora_test::event_recorder* r)
        : MacQtKit::CaptureDevice(id, id), rec(r) {}
    ~watched_device() override { rec->add("device", "destroyed"); }
    velmora_test::event_recorder* rec;
};

struct cameras : ::testing::Test {
    void SetUp() override {
        folder = dir.path() + "/cams";
        ::mkdir(folder.c_str(), 0700);
        env = std::make_unique<velmora_test::scoped_env>("VELMORA_CAMERA_DIR", folder.c_str());
        listener = tovu::refc_obj_ex<recorder>(new recorder(&rec));
    }
    void add(const std::string& id, std::initializer_list<std::pair<const char*, const char*>> files = {}) {
        ::mkdir((folder + "/" + id).c_str(), 0700);
        for (const auto& f : files) std::ofstream(folder + "/" + id + "/" + f.first) << f.second;
    }
    velmora_test::temp_dir dir;
    std::string folder;
    std::unique_ptr<velmora_test::scoped_env> env;
    velmora_test::event_recorder rec;
    tovu::refc_obj_ex<recorder> listener;
};

TEST(capture_options, video_size) {
    struct row { const char* text; int w, h; };
    for (const row& r : {row{"640,480", 640, 480}, row{"640x480", 320, 240}, row{"640", 320, 240},
                         row{"640, 480", 640, 480}, row{"640 ,480", 320, 240}, row{nullptr, 320, 240}}) {
        CaptureDevice::Options o;
        if (r.text) o["VideoSize"] = r.text;
        EXPECT_EQ(CaptureDevice::videoSize(o), std::make_pair(r.w, r.h)) << (r.text ? r.text : "absent");
    }
}

TEST_F(cameras, device_list_reconciles) {
    initCaptureDevices();
    auto driver = captureDeviceDriver();
    ASSERT_TRUE(driver);
    reconcileDevices({});
    EXPECT_FALSE(driver->device(""));
    driver->deviceAdded.connect(listener, &recorder::added);
    driver->deviceRemoved.connect(listener, &recorder::removed);
    reconcileDevices({{"B", "Bee"}, {"A", "Ay"}});
    EXPECT_EQ(driver->device("")->uniqueId, "A");
    EXPECT_FALSE(driver->device("C"));
    const size_t before = rec.size();
    reconcileDevices({{"B", "Bee"}, {"A", "Ay"}});
    EXPECT_EQ(rec.size(), before);
    // A swap: added before removed; a new name keeps the old device.
    reconcileDevices({{"B", "New"}, {"C", "See"}});
    const auto all = rec.get();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].what + all[before].value, "addedC=See");
    EXPECT_EQ(all[before + 1].what + all[before + 1].value, "removedA");
    EXPECT_EQ(driver->device("B")->displayName, "Bee");
    std::vector<CaptureDevicePtr> list(1);
    driver->devices(list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]->uniqueId + list[2]->uniqueId, "BC");
    reconcileDevices({});
}

TEST_F(cameras, states_of_vanished_refusing_and_working_cameras) {
    add("gone");
    add("refuses", {{"fail_open", ""}});
    add("no_input", {{"fail_input", ""}});
    add("ok");
    struct row { const char* id; const char* states; };
    for (const row& r : {row{"gone", "10"}, row{"refuses", "10"}, row{"no_input", "10"}, row{"ok", "124260"}}) {
        velmora_test::event_recorder mine;
        tovu::refc_obj_ex<recorder> l(new recorder(&mine));
        CaptureDevicePtr d(new MacQtKit::CaptureDevice(r.id, r.id));
        d->stateChanged.connect(l, &recorder::state);
        if (std::string(r.id) == "gone") ::rmdir((folder + "/gone").c_str());
        d->open({{"VideoSize", "640,480"}});
        d->start();
        d->stop();
        d->close();
        std::string got;
        for (const auto& e : mine.get()) got += e.value;
        EXPECT_EQ(got, r.states) << r.id;
    }
}

// Each refusal is logged with the element's own reason.
TEST_F(cameras, refusals_say_why) {
    add("refuses", {{"fail_open", ""}});
    add("bayer", {{"fail_input", ""}});
    velmora_test::log_capture log;
    for (const char* id : {"refuses", "bayer"}) {
        CaptureDevicePtr d(new MacQtKit::CaptureDevice(id, id));
        d->open({});
        EXPECT_EQ(d->getState(), CaptureDevice::Closed);
    }
    EXPECT_TRUE(log.has("Camera refuses cannot be opened: "));
    EXPECT_TRUE(log.has("Camera bayer refuses the capture: the camera offers no raw video (video/x-bayer"));
}

// A camera whose folder goes while it captures: its failure is logged, its
// last picture is not sampled on as if live, the monitor announces it gone,
// and stopping and closing still end.
TEST_F(cameras, vanishing_mid_capture) {
    add("cam");
    velmora_test::log_capture log;
    initCaptureDevices();
    auto driver = captureDeviceDriver();
    driver->deviceRemoved.connect(listener, &recorder::removed);
    CaptureDevicePtr d = driver->device("cam");
    ASSERT_TRUE(d);
    d->stateChanged.connect(listener, &recorder::state);
    d->frameCaptured.connect(listener, &recorder::frame);
    d->open({});
    d->start();
    ASSERT_TRUE(rec.wait("frame", "ok"));
    ::rmdir((folder + "/cam").c_str());
    ASSERT_TRUE(log.wait_for("Camera cam failed: Camera cam is gone"));
    ASSERT_TRUE(rec.wait("removed", "cam"));
    int w = -1, h = -1;
    EXPECT_EQ(static_cast<MacQtKit::CaptureDevice*>(d.get())->qtkit().copyLatest(&w, &h), nullptr);
    EXPECT_EQ(w + h, 0);
    d->stop();
    d->close();
    const auto all = rec.get();
    std::string states;
    for (const auto& e : all)
        if (e.what == "state") states += e.value;
    EXPECT_EQ(states, "124260");
}

// A 30 a second camera with padded rows gives about ten unskewed frames a
// second; a 5 a second one still about ten, repeated.
TEST_F(cameras, samples_ten_a_second) {
    for (const char* fps : {"30", "5"}) {
        const std::string id = std::string("cam") + fps;
        add(id, {{"fps", fps}, {"stride", "1300"}});
        CaptureDevicePtr d(new MacQtKit::CaptureDevice(id, id));
        d->frameCaptured.connect(listener, &recorder::frame);
        d->open({});
        d->start();
        ASSERT_TRUE(rec.wait("frame", "ok"));
        const size_t from = rec.size();
        ASSERT_TRUE(rec.wait_for([&](const auto& all) { return all.size() >= from + 11; }));
        d->stop();
        const auto t = rec.times("frame", "ok", from);
        ASSERT_GE(t.size(), 11u);
        EXPECT_FALSE(rec.happened("frame", "skewed"));
        const double spacing = double(t[10] - t[0]) / 10;
        EXPECT_GT(spacing, 80) << fps;
        EXPECT_LT(spacing, 125) << fps;
        d->close();
    }
}

// A consumer taking 60 ms of each pass keeps the passes about 100 ms apart
// (a sleep of the whole period after it would make them 160 ms). The
// pass's own work and the sleep's floor of 20 ms fit in the rest, also
// under sanitizers.
TEST_F(cameras, slow_consumer_keeps_the_spacing) {
    add("cam");
    CaptureDevicePtr d(new MacQtKit::CaptureDevice("cam", "cam"));
    // 60 ms in all, the frame's own checks included.
    recorder* r = listener.get();
    listener->hook = [r] { std::this_thread::sleep_until(r->entered + std::chrono::milliseconds(60)); };
    d->frameCaptured.connect(listener, &recorder::frame);
    d->open({});
    d->start();
    ASSERT_TRUE(rec.wait_for([&](const auto& all) { return all.size() >= 12; }));
    d->stop();
    const auto t = rec.times("frame", "ok");
    ASSERT_GE(t.size(), 12u);
    const double spacing = double(t[11] - t[1]) / 10;
    EXPECT_GT(spacing, 85);
    EXPECT_LT(spacing, 125);
    d->close();
}

// After a pass held up for 400 ms the missed time is not made up in a burst.
TEST_F(cameras, no_burst_after_a_pause) {
    add("cam");
    CaptureDevicePtr d(new MacQtKit::CaptureDevice("cam", "cam"));
    int n = 0;
    listener->hook = [&n] {
        if (++n == 3) ::usleep(400 * 1000);
    };
    d->frameCaptured.connect(listener, &recorder::frame);
    d->open({});
    d->start();
    ASSERT_TRUE(rec.wait_for([&](const auto& all) { return all.size() >= 9; }));
    d->stop();
    const auto t = rec.times("frame", "ok");
    ASSERT_GE(t.size(), 9u);
    for (size_t i = 3; i + 1 < t.size(); ++i) EXPECT_GT(t[i + 1] - t[i], 70) << i;
    d->close();
}

// doStop gives up on a thread held by its consumer after about a second;
// the thread keeps a live device and ends it when it lets go (ASan).
TEST_F(cameras, stop_returns_while_consumer_blocks) {
    add("cam");
    velmora_test::gate release;
    CaptureDevicePtr d(new watched_device("cam", &rec));
    listener->hook = [&] { release.wait(); };
    d->frameCaptured.connect(listener, &recorder::frame);
    d->open({});
    d->start();
    ASSERT_TRUE(rec.wait("frame", "ok"));
    const int64_t start = tovu::relative_time();
    d->stop();
    const int64_t took = tovu::relative_time() - start;
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 1500);
    d.reset();
    EXPECT_FALSE(rec.happened("device", "destroyed"));
    release.open();
    ASSERT_TRUE(rec.wait("device", "destroyed"));
}

TEST_F(cameras, hot_plug) {
    velmora_test::event_recorder seen;
    auto e = CameraEnumerator::create([&](const auto& list) {
        std::string ids;
        for (const auto& p : list) ids += p.first + ",";
        seen.add("scan", ids);
    });
    add("mic", {{"media", "audio"}});
    add("cam", {{"media", "muxed"}});
    ASSERT_TRUE(seen.wait("scan", "cam,", 1000));
    // The scan of the suspension, not the first one, which was empty too.
    const size_t plugged = seen.size();
    std::ofstream(folder + "/cam/suspended") << "";
    ASSERT_TRUE(seen.wait("scan", "", 60000, plugged));
    ::unlink((folder + "/cam/suspended").c_str());
    ASSERT_TRUE(seen.wait("scan", "cam,", 60000, seen.size()));
    e.reset();
}

}  // namespace
