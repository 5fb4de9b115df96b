// Capture of a real X display: frames equal xwd's picture after each change,
// idle grabs copy nothing, and a monitor of a split screen is captured alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "plugins/desktop/tests/driver_support.h"
#include "plugins/desktop/tests/x_watch.h"

namespace {

using namespace desktop_test;

TEST(desktop_capture, frames_follow_the_display_and_idle_grabs_copy_nothing) {
    xvfb x;
    ASSERT_TRUE(x.up());
    velmora_test::waiter captured;
    auto d = make_driver(x, &captured);
    d->select_monitor("");
    tovu_abi::Rect screen;
    vexa::PixelFormat pf;
    ASSERT_TRUE(d->get_format(&screen, &pf));
    EXPECT_EQ(1920, screen.width);
    EXPECT_EQ(1080, screen.height);
    EXPECT_EQ(32, pf.bpp);
    const tovu_abi::Rect all{0, 0, 1920, 1080};
    EXPECT_TRUE(captured.wait([&] { return frame_matches(*d, x, all); }));

    const std::string card = ::testing::TempDir() + "/desktop_capture_card.png";
    ASSERT_EQ(0, x.run("convert -size 640x400 gradient:red-blue -fill yellow -draw 'circle 320,200 320,20' " + card));
    const char* changes[] = {"xsetroot -solid '#336699'", "xsetroot -solid '#ffcc00'"};
    for (const char* c : changes) {
        ASSERT_EQ(0, x.run(c));
        EXPECT_TRUE(captured.wait([&] { return frame_matches(*d, x, all); })) << c;
    }
    {
        background shown(x, "display -window root " + card);
        EXPECT_TRUE(captured.wait([&] { return frame_matches(*d, x, all); }));
        x_watch windows(x);
        background logo(x, "xlogo -geometry 300x200+50+60");
        ASSERT_TRUE(windows.wait([&] { return x.run("xdotool search --name xlogo >/dev/null") == 0; }));
        EXPECT_TRUE(captured.wait([&] { return frame_matches(*d, x, all); }));
        ASSERT_EQ(0, x.run("xdotool search --name xlogo windowmove 900 500"));
        EXPECT_TRUE(captured.wait([&] { return frame_matches(*d, x, all); })) << "after the window moved";
    }

    // Nothing changes on screen: the grab copies no pixels.
    EXPECT_TRUE(captured.wait([&] { return frame_matches(*d, x, all); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * desktop::linux_driver::min_frame_ms));
    d->grab(0, nullptr);
    const uint64_t before = d->copied_bytes.load();
    tovu::refc_obj<vexa::desktop_frame> f = d->grab(0, nullptr);
    EXPECT_TRUE(f->change_tracker::changed.empty());
    EXPECT_EQ(before, d->copied_bytes.load());
    d->stop();
}

TEST(desktop_capture, a_split_screen_lists_two_monitors_and_captures_the_selected_half) {
    xvfb x;
    ASSERT_TRUE(x.up());
    ASSERT_EQ(0, x.run("xrandr --setmonitor L 960/254x1080/286+0+0 screen >/dev/null && "
                       "xrandr --setmonitor R 960/254x1080/286+960+0 none"));
    ASSERT_EQ(0, x.run("xsetroot -solid '#20a040'"));
    velmora_test::waiter captured;
    auto d = make_driver(x, &captured);
    std::vector<vexa::monitor> m = d->monitors();
    ASSERT_EQ(2u, m.size());
    std::vector<std::string> names{m[0].name, m[1].name};
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"monitor:L", "monitor:R"}), names);

    d->select_monitor("monitor:R");
    tovu_abi::Rect screen;
    ASSERT_TRUE(d->get_format(&screen, nullptr));
    EXPECT_EQ(960, screen.x);
    EXPECT_EQ(960, screen.width);
    EXPECT_EQ(1080, screen.height);
    background logo(x, "xlogo -geometry 400x300+800+100");
    EXPECT_TRUE(captured.wait([&] {
        return x.run("xdotool search --name xlogo >/dev/null") == 0 &&
               frame_matches(*d, x, tovu_abi::Rect{960, 0, 960, 1080});
    }));
    // A name that no monitor has any more falls back to the whole desktop.
    d->select_monitor("monitor:gone");
    ASSERT_TRUE(d->get_format(&screen, nullptr));
    EXPECT_EQ(0, screen.x);
    EXPECT_EQ(1920, screen.width);
    d->stop();
}

}  // namespace
