// The encoder over the X display's driver, streamed to the decoder: the
// viewer's frame equals xwd's picture after changes made with xsetroot,
// ImageMagick's display and xdotool.
#include <gtest/gtest.h>

#include "plugins/desktop/vexa/tests/encoder_support.h"
#include "plugins/desktop/tests/driver_support.h"
#include "plugins/desktop/tests/x_watch.h"

namespace {

using namespace desktop_test;
using namespace vexa_test;

const xvfb* g_x = nullptr;
// Woken at each rectangle the driver captures.
velmora_test::waiter* g_captured = nullptr;

tovu::refc_obj<vexa::desktop_driver> make_x11(const tovu::executor& codec) {
    desktop::desktop_sources sources = desktop::desktop_sources::x11(g_x->display());
    sources.screen.reset(new told_screen(std::move(sources.screen), *g_captured));
    return tovu::refc_obj<vexa::desktop_driver>(new desktop::linux_driver(std::move(sources), codec));
}

// The loop of the encoder's tests with its scripted desktop swapped for
// the X display's driver.
struct x11_session {
    explicit x11_session(const xvfb& x) : s(16, 16) {
        s.enc->stop();
        s.run();
        s.et->take();
        g_x = &x;
        g_captured = &captured;
        vexa::set_desktop_driver_factory(&make_x11);
        s.enc = tovu::refc_obj<vexa::encoder>(new vexa::encoder(s.et.get(), s.ex.get(), &sim_clock));
        s.enc->scheduler = [this](int64_t at, const tovu::runnable& r) { s.ex.timers.emplace(at, r); };
        s.enc->usage_clock = &sim_clock;
        s.enc->usage_take = &fake_take;
        s.enc->set_settings(share_session::defaults());
        s.enc->start();
        // The bytes sent up to each update the viewer presents.
        s.attach_decoder("ZRLE_24", [this](const memory_frame_ifc&) {
            std::lock_guard<std::mutex> l(s.et->mutex);
            sent_at_present.push_back(s.et->all.size());
        });
    }
    // The viewer's frame against the display, the cursor the encoder drew
    // left out.
    bool matches(const xvfb& x) {
        s.tick();
        memory_frame_ifc* f = s.dt->frames[0];
        std::vector<uint32_t> root;
        int w = 0, h = 0;
        if (!f || !x.root_pixels(root, &w, &h) || f->width != w || f->height != h)
            return false;
        const tovu_abi::Rect cr = s.enc->cursor_drawn() ? s.enc->cursor_drawn_rect() : tovu_abi::Rect{0, 0, 0, 0};
        for (int y = 0; y < h; ++y)
            for (int xx = 0; xx < w; ++xx) {
                if (xx >= cr.x && xx < cr.x + cr.width && y >= cr.y && y < cr.y + cr.height)
                    continue;
                const size_t i = size_t(y) * size_t(w) + size_t(xx);
                if ((f->px[i] & 0xFFFFFF) != root[i])
                    return false;
            }
        return true;
    }

    // Until the viewer shows the display, woken by each capture.
    bool comes_to_match(const xvfb& x) {
        return captured.wait([&] { return matches(x); });
    }

    velmora_test::waiter captured;
    share_session s;
    std::vector<size_t> sent_at_present;
};

TEST(desktop_stream, the_viewer_shows_the_display_after_each_change) {
    xvfb x;
    ASSERT_TRUE(x.up());
    x11_session s(x);
    EXPECT_TRUE(s.comes_to_match(x));
    const std::string card = ::testing::TempDir() + "/desktop_stream_card.png";
    ASSERT_EQ(0, x.run("convert -size 800x500 gradient:red-blue -fill white -draw 'rectangle 40,40 300,200' " + card));
    const std::string changes[] = {"xsetroot -solid '#405060'", "display -window root " + card + "; true",
                                   "xdotool mousemove 700 300"};
    for (const auto& c : changes) {
        ASSERT_EQ(0, x.run(c)) << c;
        EXPECT_TRUE(s.comes_to_match(x)) << c;
    }
    x_watch windows(x);
    background logo(x, "xlogo -geometry 250x250+100+100");
    ASSERT_TRUE(windows.wait([&] { return x.run("xdotool search --name xlogo >/dev/null") == 0; }));
    EXPECT_TRUE(s.comes_to_match(x));
    ASSERT_EQ(0, x.run("xdotool search --name xlogo windowmove 1200 600"));
    EXPECT_TRUE(s.comes_to_match(x)) << "after the window moved";
}

TEST(desktop_stream, a_still_display_is_not_sent_again_after_the_first_update) {
    xvfb x("640x480x24");
    ASSERT_TRUE(x.up());
    // Content that costs real bytes, so that a repeated screen shows.
    const std::string card = ::testing::TempDir() + "/desktop_stream_noise.png";
    ASSERT_EQ(0, x.run("convert -size 640x480 -seed 5 plasma:fractal " + card + " && display -window root " +
                       card + "; true"));
    x11_session s(x);
    ASSERT_TRUE(s.comes_to_match(x));
    // The viewer keeps asking incrementally. A small window is the next
    // change: every update after the first, up to the one that shows the
    // window, is small.
    x_watch windows(x);
    background logo(x, "xlogo -geometry 40x40+20+20");
    ASSERT_TRUE(windows.wait([&] { return x.run("xdotool search --name xlogo >/dev/null") == 0; }));
    ASSERT_TRUE(s.comes_to_match(x));
    const std::vector<size_t>& at = s.sent_at_present;
    ASSERT_GE(at.size(), 2u);
    const size_t first = at[0];
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_LT(at[i] - at[i - 1], first / 10) << "update " << i << " after a first update of " << first << " B";
}

std::string pointer_message(int x, int y) {
    const char m[] = {5, 0, 0, char(x >> 8), char(x & 0xFF), char(y >> 8), char(y & 0xFF)};
    return std::string(m, sizeof m);
}

// How long the user counts as active is the driver's own test
// (desktop_input.local_pointer_sweeps_make_the_user_active_for_three_seconds).
TEST(desktop_stream, local_pointer_sweeps_drop_the_viewers_pointer) {
    xvfb x;
    ASSERT_TRUE(x.up());
    x11_session s(x);
    auto active = [&] { return !s.s.et->active.empty() && s.s.et->active.back(); };
    // Each sweep is a local move the server has made and a turn of the
    // encoder, which reads the pointer then: two far apart, close enough in
    // time, make the user active. Nothing is waited for in between.
    int n = 0;
    while (!active() && n < 400) {
        x.run("xdotool mousemove " + std::to_string(100 + (n++ % 2) * 400) + " 600");
        s.s.tick();
    }
    EXPECT_TRUE(active()) << "after " << n << " sweeps";
    ASSERT_EQ(0, x.run("xdotool mousemove 700 700"));
    s.s.client_send(pointer_message(10, 10));
    EXPECT_EQ(0u, x.output("xdotool getmouselocation").find("x:700 y:700")) << "the viewer's move was dropped";
}

}  // namespace
