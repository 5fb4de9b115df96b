// The whiteboard drawn by the real streamer on a test's X display: the
// viewer's strokes in red until their time-out, the local user's in blue
// until Escape, as ImageMagick's import sees the screen.
#include <gtest/gtest.h>

#include "plugins/desktop/vexa/encoder_settings.h"
#include "plugins/desktop/tests/proxy_support.h"
#include "plugins/desktop/tests/x_watch.h"

namespace {

using namespace desktop_test;

const velmora_test::netbuf_start g_start;

// The root window as 0x00RRGGBB pixels, read by import.
struct screen_shot {
    std::vector<uint32_t> px;
    int width = 0, height = 0;
    bool take(const xvfb& x) {
        const std::string ppm = x.output("import -window root -depth 8 ppm:-");
        int max = 0, used = 0;
        if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &used) != 3 || max != 255)
            return false;
        const size_t start = size_t(used) + 1;
        if (ppm.size() < start + size_t(width) * size_t(height) * 3)
            return false;
        px.resize(size_t(width) * size_t(height));
        const uint8_t* p = reinterpret_cast<const uint8_t*>(ppm.data()) + start;
        for (size_t i = 0; i < px.size(); ++i, p += 3)
            px[i] = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        return true;
    }
    // Pixels of that colour in row y from x0 to x1 (inclusive).
    int count(uint32_t colour, int y, int x0, int x1) const {
        int n = 0;
        for (int x = x0; x <= x1; ++x)
            n += px[size_t(y) * size_t(width) + size_t(x)] == colour;
        return n;
    }
    int count_anywhere(uint32_t colour) const {
        int n = 0;
        for (uint32_t v : px)
            n += v == colour;
        return n;
    }
};

const uint32_t red = 0xFF0000, blue = 0x0000FF;

std::string pointer_bytes(uint8_t mask, int x, int y) {
    const char m[] = {5, char(mask), char(x >> 8), char(x & 0xFF), char(y >> 8), char(y & 0xFF)};
    return std::string(m, sizeof m);
}

// A streamer serving the display, its encoder past the viewer's handshake.
struct shared_display {
    explicit shared_display(const xvfb& x) : run(("x11:" + x.display()).c_str()) {
        vexa::encoder_settings s;
        s.control_mouse = true;
        s.whiteboard_timeout = 1;
        run.enc->set_settings(s);
        run.enc->start();
        up = run.sink->wait_until([&] { return run.sink->bytes.size() >= 12; }) &&
             run.log.wait_for("+encoder_proxy_server: start");
        // Version 3.8 (plain messages), security None, shared.
        send(std::string("RFB 003.008\n") + '\x01' + '\x01');
    }
    ~shared_display() {
        run.enc->stop();
        run.sink->wait_until([&] { return run.sink->closes == 1; });
        run.log.wait_for("encoder_proxy_client: done");
    }
    void send(const std::string& bytes) { run.enc->received(netbuf::from_string(bytes)); }
    proxy_run run;
    bool up = false;
};

// A display of one colour, shared.
class whiteboard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.up());
        ASSERT_EQ(0, x.run("xsetroot -solid '#204060' && xdotool mousemove 100 200"));
        // Each stroke drawn or wiped wakes the waits for the screen.
        screen.reset(new x_watch(x));
        ASSERT_TRUE(screen->watch_drawing());
        shared.reset(new shared_display(x));
        ASSERT_TRUE(shared->up);
    }
    void TearDown() override { shared.reset(); }
    xvfb x{"640x480x24"};
    std::unique_ptr<x_watch> screen;
    std::unique_ptr<shared_display> shared;
};

TEST_F(whiteboard, viewer_strokes_show_in_red_where_drawn_until_the_time_out) {
    shared_display& d = *shared;
    // Pen down with the whiteboard bit from (100,120) to (300,120), then up.
    d.send(pointer_bytes(0x21, 100, 120) + pointer_bytes(0x21, 300, 120) + pointer_bytes(0x20, 300, 120));
    ASSERT_TRUE(d.run.log.wait_for("+whiteboard: creating window"));
    screen_shot shot;
    ASSERT_TRUE(screen->wait([&] { return shot.take(x) && shot.count(red, 120, 110, 290) == 181; }));
    // A line 3 pixels wide, nothing above or below it; the rest of the
    // screen shows through.
    EXPECT_EQ(0, shot.count(red, 116, 100, 300));
    EXPECT_EQ(0, shot.count(red, 124, 100, 300));
    EXPECT_EQ(0, shot.count(red, 200, 0, 639));
    EXPECT_EQ(0x204060u, shot.px[size_t(300) * 640 + 400]);
    EXPECT_EQ(0x204060u, shot.px[size_t(118) * 640 + 50]);

    // The time-out of one second lets the stroke expire; the empty window
    // stays open until the next pointer event.
    EXPECT_TRUE(screen->wait([&] { return shot.take(x) && shot.count_anywhere(red) == 0; }));
    EXPECT_EQ(0x204060u, shot.px[size_t(120) * 640 + 200]);
}

TEST_F(whiteboard, a_pointer_marker_without_an_image_is_a_red_cross) {
    shared_display& d = *shared;
    // The marker bit with no pen: a cross of 20 points centred there.
    d.send(pointer_bytes(0xA0, 400, 300));
    ASSERT_TRUE(d.run.log.wait_for("+whiteboard: creating window"));
    screen_shot shot;
    ASSERT_TRUE(screen->wait([&] { return shot.take(x) && shot.count(red, 300, 380, 420) > 0; }));
    int column = 0;
    for (int y = 280; y <= 320; ++y)
        column += shot.px[size_t(y) * 640 + 400] == red;
    EXPECT_EQ(20, shot.count(red, 300, 380, 420));
    EXPECT_EQ(20, column);
    EXPECT_EQ(0, shot.count(red, 300, 380, 388));
    EXPECT_EQ(0, shot.count(red, 300, 412, 420));
}

TEST_F(whiteboard, viewer_overlay_lets_clicks_through) {
    shared_display& d = *shared;
    d.send(pointer_bytes(0x21, 100, 100) + pointer_bytes(0x21, 500, 100));
    ASSERT_TRUE(d.run.log.wait_for("+whiteboard: creating window"));
    screen_shot shot;
    ASSERT_TRUE(screen->wait([&] { return shot.take(x) && shot.count(red, 100, 100, 500) > 300; }));
    // On the stroke itself the pointer is over the root, not the overlay.
    const std::string root = x.output("xwininfo -root | sed -n 's/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p'");
    ASSERT_FALSE(root.empty());
    const std::string under = x.output("xdotool mousemove 300 100 getmouselocation --shell | sed -n 's/^WINDOW=//p'");
    EXPECT_EQ(std::stoul(root, nullptr, 16), std::stoul(under));
}

TEST_F(whiteboard, local_strokes_show_in_blue_and_escape_clears_them) {
    shared_display& d = *shared;
    // The local user picks the pen: the local overlay opens and takes the
    // keyboard; every move draws while the pen is picked.
    d.run.enc->local_whiteboard(1);
    ASSERT_TRUE(d.run.log.wait_for("+whiteboard: created whiteboard view local whiteboard, local: 1"));
    screen_shot shot;
    // The overlay tells no one when it starts to take the pointer: moved
    // again until a move draws there.
    ASSERT_TRUE(eventually([&] {
        x.run("xdotool mousemove 100 200 mousemove 400 200");
        return shot.take(x) && shot.count(blue, 200, 150, 350) == 201;
    }));
    EXPECT_EQ(0, x.run("xdotool key Escape"));
    ASSERT_TRUE(d.run.log.wait_for("+whiteboard: closing window"));
    EXPECT_TRUE(screen->wait([&] { return shot.take(x) && shot.count_anywhere(blue) == 0; }));
    EXPECT_EQ(0x204060u, shot.px[size_t(200) * 640 + 250]);
}

}  // namespace
