// The video system over GStreamer test cameras: one process-wide system, its
// states, the choice of the current camera as cameras come and go, and a
// camera found capturing being closed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tovu-rpt/tests/test_support.h"
#include "xvideo/capture/video_system.h"

namespace {

using namespace XVideo;

struct states : tovu::slotable_class {
    explicit states(velmora_test::event_recorder* r) : rec(r) {}
    void on(System::SystemState s) { rec->add("system", std::to_string(int(s))); }
    void removed(CaptureDevicePtr d) { rec->add("removed", d->uniqueId); }
    velmora_test::event_recorder* rec;
};

TEST(video_system, follows_the_cameras) {
    velmora_test::temp_dir dir;
    const std::string folder = dir.path() + "/cams";
    ::mkdir(folder.c_str(), 0700);
    velmora_test::scoped_env env("VELMORA_CAMERA_DIR", folder.c_str());
    velmora_test::event_recorder rec;
    tovu::refc_obj_ex<states> listener(new states(&rec));

    // B and A are there from the first scan on.
    ::mkdir((folder + "/B").c_str(), 0700);
    ::mkdir((folder + "/A").c_str(), 0700);
    EXPECT_FALSE(System::instance());
    System::initialize();
    auto system = System::instance();
    ASSERT_TRUE(system);
    System::initialize();
    EXPECT_EQ(System::instance().get(), system.get());
    // The first selection already ran; handling is off.
    EXPECT_EQ(system->getState(), System::Disabled);
    ASSERT_TRUE(System::current());
    EXPECT_EQ(System::current()->uniqueId, "A");

    system->stateChanged.connect(listener, &states::on);
    system->deviceRemoved.connect(listener, &states::removed);
    system->setEnabled(true);
    system->setEnabled(true);
    ASSERT_TRUE(System::current());
    EXPECT_EQ(System::current()->uniqueId, "A");
    EXPECT_EQ(system->getState(), System::Ready);

    // Found capturing: shown, and the camera is asked to close.
    CaptureDevicePtr a = System::current();
    a->open({});
    a->start();
    ASSERT_TRUE(rec.wait("system", "4"));
    size_t after = 0;
    const auto all = rec.get();
    while (all[after].value != "4" || all[after].what != "system") ++after;
    ASSERT_TRUE(rec.wait("system", "3", 60000, after));
    EXPECT_EQ(a->getState(), CaptureDevice::Closed);
    a.reset();

    // The current camera goes: announced first, then the next default is
    // chosen (selecting again here gives what the handler chooses).
    ::rmdir((folder + "/A").c_str());
    ASSERT_TRUE(rec.wait("removed", "A"));
    system->selectCurrent();
    EXPECT_EQ(System::current()->uniqueId, "B");
    ::rmdir((folder + "/B").c_str());
    ASSERT_TRUE(rec.wait("removed", "B"));
    system->selectCurrent();
    EXPECT_FALSE(System::current());
    EXPECT_EQ(system->getState(), System::NoDevice);
    system->setEnabled(false);
    EXPECT_EQ(system->getState(), System::NoDevice);
}

}  // namespace
