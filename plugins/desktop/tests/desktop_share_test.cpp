// The share probe with the X display's driver and the view probe as two
// processes over loopback: the viewer's picture equals xwd's after each
// change, a monitor of a split screen is shared alone, local pointer sweeps
// take the pointer from the viewer for three seconds, and the clipboards of
// the two displays meet once each way.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "plugins/desktop/tests/driver_support.h"
#include "plugins/desktop/tests/x_watch.h"

namespace {

using namespace desktop_test;
using clock_type = std::chrono::steady_clock;

// A probe process and the lines it writes; asked to end with the guard.
class probe : public velmora_test::child {
public:
    using child::child;
    ~probe() { stop(SIGTERM); }
    // The first line beginning with prefix (waited for), or "".
    std::string line(const std::string& prefix, clock_type::time_point* at = nullptr) {
        return first(prefix, 20000, at);
    }
    std::vector<std::string> lines(const std::string& prefix) { return lines_of(prefix); }
};

std::vector<uint32_t> read_ppm(const std::string& path, int* w, int* h) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    if (!(f >> magic >> *w >> *h >> maxval) || magic != "P6" || maxval != 255)
        return {};
    f.get();
    std::string rgb(size_t(*w) * size_t(*h) * 3, '\0');
    if (!f.read(&rgb[0], std::streamsize(rgb.size())))
        return {};
    std::vector<uint32_t> px(size_t(*w) * size_t(*h));
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint32_t(uint8_t(rgb[i * 3])) << 16 | uint32_t(uint8_t(rgb[i * 3 + 1])) << 8 | uint8_t(rgb[i * 3 + 2]);
    return px;
}

// A sharing probe on the display and a following viewer of it.
struct session {
    session(const xvfb& shared, const std::string& dir, int monitor = -1, const std::string& viewer_display = "")
        : dir(dir), dump(dir + "/view.ppm"),
          share({VEXA_SHARE_PROBE, "--x11", shared.display(), "--monitor", std::to_string(monitor), "--listen",
                 "127.0.0.1:0"}) {
        const std::string l = share.line("listening on ");
        port = l.empty() ? 0 : atoi(l.c_str() + 13);
        std::vector<std::string> argv{VEXA_VIEW_PROBE, "--connect", std::to_string(port), "--dump", dump, "--follow"};
        if (!viewer_display.empty()) {
            argv.push_back("--x11");
            argv.push_back(viewer_display);
        }
        if (port > 0)
            view.reset(new probe(argv));
    }
    // Whether the viewer's latest picture equals the display's area. The
    // encoder draws the local cursor into the picture while the pointer is
    // not the viewer's: the pixels around the pointer are left out.
    bool shows(const xvfb& x, const tovu_abi::Rect& area) {
        int w = 0, h = 0, rw = 0, rh = 0, cx = -1000, cy = -1000;
        const std::vector<uint32_t> px = read_ppm(dump, &w, &h);
        std::vector<uint32_t> root;
        if (px.empty() || w != area.width || h != area.height || !x.root_pixels(root, &rw, &rh) ||
            sscanf(x.output("xdotool getmouselocation").c_str(), "x:%d y:%d", &cx, &cy) != 2)
            return false;
        for (int y = 0; y < h; ++y)
            for (int xx = 0; xx < w; ++xx) {
                const int dx = xx + area.x - cx, dy = y + area.y - cy;
                if (dx > -64 && dx < 64 && dy > -64 && dy < 64)
                    continue;
                if (px[size_t(y) * size_t(w) + size_t(xx)] != root[size_t(y + area.y) * size_t(rw) + size_t(xx + area.x)])
                    return false;
            }
        return true;
    }
    // Waits until it does: the viewer writes each new picture into the
    // folder, and a change on the display always brings one.
    bool comes_to_show(const xvfb& x, const tovu_abi::Rect& area) {
        return velmora_test::wait_in_folder(dir, [&] { return shows(x, area); });
    }
    void pointer(int x, int y, int buttons = 0) {
        view->say("pointer " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(buttons));
    }

    std::string dir, dump;
    probe share;
    int port = 0;
    std::unique_ptr<probe> view;
};

const tovu_abi::Rect whole{0, 0, 1920, 1080};

TEST(desktop_share, a_display_that_cannot_be_opened_is_one_line_and_a_failed_exit) {
    int status = 0;
    const std::string out = velmora_test::run(
        velmora_test::quote(VEXA_SHARE_PROBE) + " --x11 :4999 --listen 127.0.0.1:0 2>&1", &status);
    EXPECT_EQ(1, status);
    EXPECT_EQ("vexa_share_probe: cannot open display \":4999\"\n", out);
}

TEST(desktop_share, the_viewer_shows_the_display_after_each_change) {
    xvfb x;
    ASSERT_TRUE(x.up());
    velmora_test::temp_dir dir;
    session s(x, dir.path());
    ASSERT_TRUE(s.view);
    EXPECT_TRUE(s.comes_to_show(x, whole));
    const std::string card = dir.path() + "/card.png";
    ASSERT_EQ(0, x.run("convert -size 700x450 gradient:red-blue -fill white -draw 'rectangle 30,30 280,190' " + card));
    ASSERT_EQ(0, x.run("xsetroot -solid '#405060'"));
    EXPECT_TRUE(s.comes_to_show(x, whole)) << "xsetroot";
    {
        background shown(x, "display -window root " + card);
        EXPECT_TRUE(s.comes_to_show(x, whole)) << "display";
        ASSERT_EQ(0, x.run("xdotool mousemove 900 300"));
        EXPECT_TRUE(s.comes_to_show(x, whole)) << "xdotool mousemove";
        x_watch windows(x);
        background logo(x, "xlogo -geometry 250x250+100+100");
        ASSERT_TRUE(windows.wait([&] { return x.run("xdotool search --name xlogo >/dev/null") == 0; }));
        EXPECT_TRUE(s.comes_to_show(x, whole)) << "xlogo";
        ASSERT_EQ(0, x.run("xdotool search --name xlogo windowmove 1300 600"));
        EXPECT_TRUE(s.comes_to_show(x, whole)) << "xdotool windowmove";
    }
}

TEST(desktop_share, a_split_screen_lists_two_monitors_and_shares_the_selected_half) {
    xvfb x;
    ASSERT_TRUE(x.up());
    ASSERT_EQ(0, x.run("xrandr --setmonitor L 960/254x1080/286+0+0 screen >/dev/null && "
                       "xrandr --setmonitor R 960/254x1080/286+960+0 none"));
    ASSERT_EQ(0, x.run("convert -size 1920x1080 gradient:yellow-green /tmp/velmora_share_split_$$.png && "
                       "display -window root /tmp/velmora_share_split_$$.png; rm -f /tmp/velmora_share_split_$$.png"));
    velmora_test::temp_dir dir;
    int right = -1;
    {
        // Listed in the server's order; find the right half's index.
        probe list({VEXA_SHARE_PROBE, "--x11", x.display(), "--listen", "127.0.0.1:0"});
        ASSERT_FALSE(list.line("listening on ").empty());
        const std::vector<std::string> monitors = list.lines("monitor ");
        ASSERT_EQ(2u, monitors.size());
        for (size_t i = 0; i < monitors.size(); ++i)
            if (monitors[i] == "monitor monitor:R 960 0 960 1080")
                right = int(i);
        ASSERT_GE(right, 0) << monitors[0] << " / " << monitors[1];
    }
    session s(x, dir.path(), right);
    ASSERT_TRUE(s.view);
    const tovu_abi::Rect half{960, 0, 960, 1080};
    EXPECT_TRUE(s.comes_to_show(x, half));
    x_watch windows(x);
    background logo(x, "xlogo -geometry 400x300+800+100");
    ASSERT_TRUE(windows.wait([&] { return x.run("xdotool search --name xlogo >/dev/null") == 0; }));
    EXPECT_TRUE(s.comes_to_show(x, half)) << "a window across both halves";
}

bool pointer_at(const xvfb& x, int px, int py) {
    return x.output("xdotool getmouselocation").find("x:" + std::to_string(px) + " y:" + std::to_string(py) + " ") == 0;
}

TEST(desktop_share, local_pointer_sweeps_take_the_pointer_from_the_viewer_for_three_seconds) {
    xvfb x;
    ASSERT_TRUE(x.up());
    velmora_test::temp_dir dir;
    session s(x, dir.path());
    ASSERT_TRUE(s.view);
    ASSERT_TRUE(s.comes_to_show(x, whole));
    x_watch root(x);
    // The viewer alone moves the pointer, fast: nobody local is active.
    for (int i = 0; i < 40; ++i)
        s.pointer(100 + (i % 20) * 40, 100 + (i % 20) * 20);
    s.pointer(150, 150);
    ASSERT_TRUE(root.pointer_at(150, 150));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(s.share.lines("user_active").empty()) << "the viewer's own moves made the local user active";

    // A local sweep; the viewer keeps moving meanwhile, and loses.
    clock_type::time_point active_at, idle_at, last_sweep;
    int n = 0;
    ASSERT_TRUE(eventually([&] {
        x.run("xdotool mousemove " + std::to_string(300 + (n++ % 2) * 400) + " 600");
        last_sweep = clock_type::now();
        s.pointer(200, 200);
        return !s.share.lines("user_active 1").empty();
    }));
    s.share.line("user_active 1", &active_at);
    ASSERT_EQ(0, x.run("xdotool mousemove 700 700"));
    last_sweep = clock_type::now();
    for (int i = 0; i < 5; ++i) {
        s.pointer(10 + i, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(pointer_at(x, 700, 700)) << "the viewer's moves were dropped";

    // Three seconds after the last local move the viewer has it back.
    EXPECT_TRUE(eventually([&] {
        s.pointer(20, 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !s.share.lines("user_active 0").empty();
    }));
    s.share.line("user_active 0", &idle_at);
    EXPECT_GE(idle_at - last_sweep, std::chrono::milliseconds(2900));
    // Far jumps of the viewer's own keep it: they are not the local user's.
    for (int i = 0; i < 30; ++i)
        s.pointer(100 + (i % 2) * 1500, 100 + (i % 3) * 400);
    s.pointer(321, 123);
    EXPECT_TRUE(root.pointer_at(321, 123)) << "the viewer got its pointer back";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(1u, s.share.lines("user_active 1").size());
    EXPECT_EQ(1u, s.share.lines("user_active 0").size());
}

TEST(desktop_share, the_clipboards_of_both_displays_meet_once_each_way) {
    xvfb shared, viewer;
    ASSERT_TRUE(shared.up());
    ASSERT_TRUE(viewer.up());
    velmora_test::temp_dir dir;
    session s(shared, dir.path(), -1, viewer.display());
    ASSERT_TRUE(s.view);
    ASSERT_TRUE(s.comes_to_show(shared, whole));
    x_watch viewer_clipboard(viewer), shared_clipboard(shared);
    // The viewer's copy keeps serving there: its end would be news too.
    clipboard_copy from_viewer(viewer, "set by the viewer");
    ASSERT_TRUE(viewer_clipboard.wait([&] { return viewer.clipboard() == "set by the viewer"; }));
    // The screen stands still: the viewer's copy goes with its next click.
    s.pointer(5, 5, 1);
    s.pointer(5, 5, 0);
    EXPECT_TRUE(shared_clipboard.wait([&] { return shared.clipboard() == "set by the viewer"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(from_viewer.serving()) << "the shared side's write came back to the viewer";
    EXPECT_TRUE(s.view->lines("clipboard_set").empty());

    clipboard_copy local(shared, "copied on the shared desktop");
    EXPECT_TRUE(viewer_clipboard.wait([&] { return viewer.clipboard() == "copied on the shared desktop"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(local.serving()) << "the viewer's write came back to the shared desktop";
    EXPECT_EQ(std::vector<std::string>{"clipboard_set 28"}, s.view->lines("clipboard_set"));
}

}  // namespace
