// A camera changing state on one thread while another keeps making it (and
// another camera) current: no deadlock, and ASan and TSan see nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "tovu-rpt/tests/test_support.h"
#include "xvideo/capture/video_system.h"

namespace {

using namespace XVideo;

TEST(video_system, state_change_while_made_current) {
    velmora_test::temp_dir dir;
    velmora_test::scoped_env env("VELMORA_CAMERA_DIR", dir.path().c_str());
    System::initialize();
    auto system = System::instance();
    system->setEnabled(true);
    // "0" sorts first: listing it or not switches the default camera.
    reconcileDevices({{"A", "A"}});
    CaptureDevicePtr a = captureDeviceDriver()->device("A");
    ASSERT_TRUE(a);
    std::atomic<bool> done{false};
    // No camera folder behind A: each open goes Opening, Closed, emitted
    // under its device lock into the system's state handler.
    std::thread changer([&] {
        while (!done) a->doOpen(320, 240);
    });
    for (int i = 0; i < 300; ++i) {
        reconcileDevices({{"0", "zero"}, {"A", "A"}});
        reconcileDevices({{"A", "A"}});
    }
    done = true;
    changer.join();
    EXPECT_EQ(System::current().get(), a.get());
    EXPECT_EQ(system->getState(), System::Ready);
    reconcileDevices({});
}

}  // namespace
