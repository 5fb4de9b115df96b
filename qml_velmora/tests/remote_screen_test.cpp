// The remote screen end to end: a desk shares an Xvfb display of its own
// with a plaid on it through the local relay, which serves the desktop
// plug-in; the velmora program joins by code on another display, its screen
// window asks to view, the desk's user consents, and the window shows the
// desk's screen pixel for pixel. A click and a key in that window reach an X
// client on the desk's display. The desk is vsession, its user answering on
// its input, or the velmora program, its user answering in its consent
// window. Text copied on either display reaches the other's clipboard.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "qml_velmora/tests/program_fixture.h"
#include "tovu-rpt/net/tests/relay_peers.h"
// Last: Xlib's macros clash with the names above.
#include "plugins/desktop/tests/x_watch.h"
#include "qml_velmora/tests/x_input_record.h"
#include <X11/keysym.h>

namespace {

using program_test::quote;

// The relay's list entry of a signed package: the properties before its
// first NUL, its size, a ticket and automatic start.
std::string package_entry(const std::string& path, const std::string& ticket) {
    const std::string data = velmora_test::read_file(path);
    std::istringstream props(data.substr(0, data.find('\0')));
    std::string entry = "{";
    for (std::string line; std::getline(props, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            entry += "\"" + line.substr(0, eq) + "\": \"" + line.substr(eq + 1) + "\", ";
    }
    return entry + "\"size\": \"" + std::to_string(data.size()) + "\", \"download_ticket\": \"" + ticket +
           "\", \"auto_start\": \"true\"}";
}

// Where two pictures of one size differ: how many pixels, and the box
// around them.
struct difference {
    size_t pixels = 0;
    int left = 0, top = 0, right = -1, bottom = -1;
    // The desk's pointer may be drawn into the picture where it stands.
    bool at_most_a_cursor() const { return pixels <= 400 && right - left < 64 && bottom - top < 64; }
    friend std::ostream& operator<<(std::ostream& o, const difference& d) {
        return o << d.pixels << " pixels differ, within (" << d.left << "," << d.top << ")-(" << d.right << ","
                 << d.bottom << ")";
    }
};
// A pixel differs when a channel is off by more than tolerance.
difference differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int w, int h,
                     int tolerance = 0) {
    auto off = [tolerance](uint32_t p, uint32_t q) {
        for (int shift = 0; shift < 24; shift += 8)
            if (std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)) > tolerance)
                return true;
        return false;
    };
    if (a.size() != b.size() || a.size() != size_t(w) * h)
        return difference{size_t(w) * h, 0, 0, w, h};
    difference d{0, w, h, -1, -1};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (off(a[size_t(y) * w + x], b[size_t(y) * w + x])) {
                ++d.pixels;
                d.left = std::min(d.left, x);
                d.right = std::max(d.right, x);
                d.top = std::min(d.top, y);
                d.bottom = std::max(d.bottom, y);
            }
    return d;
}

// The desk's smoothed text comes through the view's high colour (5 or 6 bits
// a channel) a step off.
constexpr int kHighColourStep = 8;

// Where the screen window shows the remote screen and how, as its page last
// said: "screen area X,Y WxH mode M scroll SX,SY".
struct screen_area {
    bool found = false;
    int x = 0, y = 0, width = 0, height = 0, scroll_x = 0, scroll_y = 0, window_width = 0, window_height = 0;
    std::string mode;
    friend std::ostream& operator<<(std::ostream& o, const screen_area& a) {
        return o << a.width << "x" << a.height << " at " << a.x << "," << a.y << " mode " << a.mode << " scroll "
                 << a.scroll_x << "," << a.scroll_y;
    }
};
screen_area last_area(const std::string& trace) {
    screen_area a;
    const std::string key = " qml: screen area ";
    const size_t at = trace.rfind(key);
    if (at == std::string::npos)
        return a;
    const std::string line = trace.substr(at + key.size(), trace.find('\n', at) - at - key.size());
    char mode[16] = {};
    a.found = std::sscanf(line.c_str(), "%d,%d %dx%d mode %15s scroll %d,%d window %dx%d", &a.x, &a.y, &a.width,
                          &a.height, mode, &a.scroll_x, &a.scroll_y, &a.window_width, &a.window_height) == 9;
    a.mode = mode;
    return a;
}
// The centre of a toolbar control in its window, as the page last said:
// "toolbar NAME at X,Y"; (-1, -1) while it said nothing.
std::pair<int, int> toolbar_control(const std::string& trace, const std::string& name) {
    const std::string key = " qml: toolbar " + name + " at ";
    const size_t at = trace.rfind(key);
    int x = -1, y = -1;
    if (at != std::string::npos)
        std::sscanf(trace.c_str() + at + key.size(), "%d,%d", &x, &y);
    return {x, y};
}
// Readable each time the program writes its trace, so that a wait on its
// display also wakes at what the page logs.
struct trace_changes {
    explicit trace_changes(const program_test::program& p) : fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd >= 0)
            inotify_add_watch(fd, (p.bundle + "/Contents/MacOS/trace.out").c_str(), IN_MODIFY);
    }
    ~trace_changes() {
        if (fd >= 0)
            ::close(fd);
    }
    trace_changes(const trace_changes&) = delete;
    trace_changes& operator=(const trace_changes&) = delete;
    const int fd;
};
// The part (x, y, w x h) of a picture width pixels wide.
std::vector<uint32_t> part_of(const std::vector<uint32_t>& pixels, int width, int x, int y, int w, int h) {
    std::vector<uint32_t> out;
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || width <= 0 || size_t(y + h) * width > pixels.size() || x + w > width)
        return out;
    out.reserve(size_t(w) * h);
    for (int row = y; row < y + h; ++row)
        out.insert(out.end(), pixels.begin() + long(size_t(row) * width + x), pixels.begin() + long(size_t(row) * width + x + w));
    return out;
}

class RemoteScreen : public ::testing::Test {
protected:
    void SetUp() override {
        velmora_test::write_file(dir / "settings.json",
                                 "{\"users\": {\"desk-user\": \"" + password + "\"}, \"plugins\": [" +
                                     package_entry(DESKTOP_PACKAGE, "desktop-ticket") +
                                     "], \"downloads\": {\"desktop-ticket\": \"" + DESKTOP_PACKAGE + "\"}}");
        int status = 0;
        velmora_test::run(quote(std::string(VELMORA_SOURCE_DIR) + "/scripts/gen-session-keys") + " " +
                              quote(dir / "keys") + " >/dev/null",
                          &status);
        ASSERT_EQ(status, 0);
        relay = std::make_unique<at_test::relay>(std::vector<std::string>{"--settings", dir / "settings.json"});
        address = "127.0.0.1:" + std::to_string(relay->port);
    }

    // The program with this installation's session keys.
    void keys_into(const program_test::program& p) {
        int status = 0;
        velmora_test::run("cp -r " + quote(dir / "keys") + " " + quote(p.bundle + "/Contents/Resources/session_keys"),
                          &status);
        ASSERT_EQ(status, 0);
    }

    // A plaid of sharp edges on the desk's screen, so every pixel counts.
    static void plaid(const desktop_test::xvfb& x) {
        ASSERT_TRUE(x.up());
        ASSERT_EQ(x.run("xsetroot -mod 5 3 -fg '#ff0000' -bg '#0000ff'"), 0);
    }

    // The client joins with code and asks to view; consent() is the desk
    // user's yes. Then the client's window shows the desk's screen of w x h,
    // and a click and a key there reach an X client on the desk.
    // tolerance: how far a channel of the view may be off the desk's.
    // drive, when given, acts through the view instead of the click and key.
    using driver = std::function<void(program_test::program& client, unsigned long screen)>;
    // one_to_one: false when the remote screen is larger than the window can
    // show: then only the view's frame is awaited before drive.
    void client_views(const std::string& code, const desktop_test::xvfb& desk_x, int w, int h,
                      const std::function<void()>& consent, int tolerance = 0, const driver& drive = {},
                      bool one_to_one = true) {
        // Room for the whole remote screen below the window's toolbar.
        program_test::program client("1280x1024x24");
        keys_into(client);
        desktop_test::x_watch client_x(client.x);
        auto app = client.start({"--connect", code, "--proxy-address", address});
        unsigned long screen = 0;
        ASSERT_TRUE(client_x.wait([&] { return (screen = client.window("Velmora screen")) != 0; }, 120000))
            << client.trace();
        ASSERT_TRUE(client_x.watch_drawing(screen));
        // The window's button asks to view with control.
        ASSERT_EQ(client.x.run("xdotool mousemove --sync --window " + std::to_string(screen) + " 240 160 click 1"), 0);
        consent();
        if (!one_to_one) {
            ASSERT_TRUE(velmora_test::wait_for_text(client.bundle + "/Contents/MacOS/trace.out", " qml: screen ",
                                                    120000))
                << client.trace();
            drive(client, screen);
            app->stop(SIGTERM);
            return;
        }

        // Each drawing into the window wakes the comparison. The window fits
        // the remote screen, shown one to one below the toolbar.
        trace_changes changes(client);
        std::vector<uint32_t> window, shown, desk_screen;
        difference off;
        screen_area area;
        int sw = 0, sh = 0, dw = 0, dh = 0;
        const bool same = client_x.wait(
            [&] {
                area = last_area(client.trace());
                shown.clear();
                if (area.found && area.width == w && area.height == h &&
                    client.x.window_pixels(screen, window, &sw, &sh))
                    shown = part_of(window, sw, area.x, area.y, w, h);
                if (!desk_x.root_pixels(desk_screen, &dw, &dh))
                    desk_screen.clear();
                off = differing(shown, desk_screen, w, h, tolerance);
                return off.at_most_a_cursor();
            },
            120000, changes.fd);
        EXPECT_TRUE(same) << off << "; window " << sw << "x" << sh << ", shown " << area << ", desk " << dw << "x"
                          << dh << "\n"
                          << client.trace();
        // Only the toolbar above the picture: the window is the remote
        // screen's size.
        EXPECT_EQ(area.x, 0);
        EXPECT_EQ(sw, w);
        EXPECT_EQ(sh, area.y + h);
        // Shown for the figure: how close the picture is.
        std::cout << "view against the desk's screen: " << off << "\n";
        EXPECT_NE(client.trace().find("qml: screen "), std::string::npos);
        if (drive) {
            drive(client, screen);
            app->stop(SIGTERM);
            return;
        }

        // An X client with the desk's keyboard: the click lands on it where
        // the window was clicked, and the key typed next reaches it.
        desktop_test::x_target target(desk_x, 100, 50, 200, 200);
        ASSERT_TRUE(target.mapped());
        ASSERT_EQ(client.x.run("xdotool mousemove --sync --window " + std::to_string(screen) + " " +
                               std::to_string(area.x + 150) + " " + std::to_string(area.y + 100) + " click 1"),
                  0);
        XEvent press = target.next(ButtonPress);
        ASSERT_EQ(press.type, ButtonPress) << client.trace();
        EXPECT_EQ(press.xbutton.button, 1u);
        EXPECT_EQ(press.xbutton.x_root, 150);
        EXPECT_EQ(press.xbutton.y_root, 100);
        ASSERT_EQ(client.x.run("xdotool windowfocus --sync " + std::to_string(screen) + " key a"), 0);
        XEvent key = target.next(KeyPress);
        ASSERT_EQ(key.type, KeyPress) << client.trace();
        EXPECT_EQ(target.keysym(key), static_cast<unsigned long>(XK_a));
        app->stop(SIGTERM);
    }

    // A velmora desk viewed by a velmora client; drive, when given, acts
    // through the client's view instead of the click and key.
    using desk_driver = std::function<void(program_test::program& desk, program_test::program& client,
                                           unsigned long screen)>;
    void velmora_desk_viewed(const desk_driver& drive = {}) {
        program_test::program desk;
        keys_into(desk);
        plaid(desk.x);
        // The desk's login travels in an argument file only it reads.
        velmora_test::write_file(dir / "desk.cmd", "--username desk-user --password " + password + "\n");
        ASSERT_EQ(::chmod((dir / "desk.cmd").c_str(), 0600), 0);
        auto app = desk.start({"--cmd", dir / "desk.cmd", "--proxy-address", address});
        const std::string trace = desk.bundle + "/Contents/MacOS/trace.out";
        ASSERT_TRUE(velmora_test::wait_for_text(trace, " qml: code ", 120000)) << desk.trace();
        const std::string log = desk.trace();
        const size_t at = log.find(" qml: code ") + 11;
        const std::string code = log.substr(at, log.find('\n', at) - at);
        ASSERT_FALSE(code.empty());

        desktop_test::x_watch desk_x(desk.x);
        client_views(code, desk.x, 1024, 768, [&] {
            unsigned long consent = 0;
            ASSERT_TRUE(desk_x.wait([&] { return (consent = desk.window("Velmora consent")) != 0; }, 120000))
                << desk.trace();
            EXPECT_NE(desk.trace().find("qml: consent asked: show_desktop_control"), std::string::npos);
            // "Allow" has the keyboard, remote control left checked.
            ASSERT_EQ(desk.x.run("xdotool windowfocus --sync " + std::to_string(consent) + " key Return"), 0);
            ASSERT_TRUE(velmora_test::wait_for_text(trace, " qml: consent continue with control", 60000)) << desk.trace();
        }, kHighColourStep, !drive ? driver() : driver([&](program_test::program& client, unsigned long screen) {
            drive(desk, client, screen);
        }));
        app->stop(SIGTERM);
    }

    // A vsession desk with a plaid screen of that size viewed by a velmora
    // client, its user allowing with control; drive and one_to_one as
    // client_views takes them.
    void vsession_desk_viewed(const std::string& geometry, int w, int h, const driver& drive = {},
                              bool one_to_one = true) {
        desktop_test::xvfb desk_x{geometry};
        plaid(desk_x);
        velmora_test::write_file(dir / "password", password + "\n");
        ASSERT_EQ(::chmod((dir / "password").c_str(), 0600), 0);
        ASSERT_EQ(::mkdir((dir / "desk").c_str(), 0700), 0);
        velmora_test::child::options o;
        o.env = {"DISPLAY=" + desk_x.display(), "HOME=" + (dir / "desk"), "XDG_DATA_HOME=" + (dir / "desk/data"),
                 "XDG_CONFIG_HOME=" + (dir / "desk/config"), "VELMORA_SYSROOT=" + (dir / "desk/root")};
        velmora_test::child desk({VSESSION_PROGRAM, "desk", "--relay", address, "--keys", dir / "keys",
                                  "--plugin-folder", dir / "desk/plugins", "--log", dir / "desk/log.txt", "--user",
                                  "desk-user", "--password-file", dir / "password"},
                                 o);
        const std::string code_line = desk.first("code ");
        ASSERT_FALSE(code_line.empty()) << desk.output();
        desk.say("prompt desktop.streaming_request");
        desk_shown = &desk_x;
        vsession = &desk;
        client_views(
            code_line.substr(5), desk_x, w, h,
            [&] {
                const std::string prompt = desk.first("prompt ");
                ASSERT_FALSE(prompt.empty());
                std::istringstream words(prompt);
                std::string word, number, path;
                words >> word >> number >> path;
                EXPECT_EQ(path, "desktop.streaming_request");
                desk.say("reply " + number + " {\"action\":\"continue\",\"control\":\"true\"}");
            },
            0, drive, one_to_one);
        desk_shown = nullptr;
        vsession = nullptr;
        desk.say("quit");
        desk.close_input();
    }
    // The vsession desk's display and process while a drive runs.
    const desktop_test::xvfb* desk_shown = nullptr;
    velmora_test::child* vsession = nullptr;

    velmora_test::temp_dir dir{"remote-screen"};
    const std::string password = "pw-" + std::to_string(::getpid());
    std::unique_ptr<at_test::relay> relay;
    std::string address;
};

TEST_F(RemoteScreen, AVsessionDeskIsViewedAndDrivenInTheClientWindow) { vsession_desk_viewed("640x480x24", 640, 480); }

// Clicks the toolbar's control of that name in the screen window, once the
// page has laid itself out for the window's size.
void click_toolbar(program_test::program& client, unsigned long screen, const std::string& name) {
    desktop_test::x_watch watch(client.x);
    trace_changes changes(client);
    std::string size;
    screen_area area;
    ASSERT_TRUE(watch.wait(
        [&] {
            std::istringstream words(client.x.output("xdotool getwindowgeometry " + std::to_string(screen)));
            for (std::string w; words >> w;)
                if (w == "Geometry:")
                    words >> size;
            area = last_area(client.trace());
            return area.found && size == std::to_string(area.window_width) + "x" + std::to_string(area.window_height);
        },
        60000, changes.fd))
        << "window " << size << ", page laid out for " << area.window_width << "x" << area.window_height;
    const std::pair<int, int> at = toolbar_control(client.trace(), name);
    ASSERT_GE(at.first, 0) << "no toolbar control " << name << "\n" << client.trace();
    ASSERT_EQ(client.x.run("xdotool mousemove --sync --window " + std::to_string(screen) + " " +
                           std::to_string(at.first) + " " + std::to_string(at.second) + " click 1"),
              0);
}

// With VELMORA_TEST_SHOTS set, the display as a person sees it, kept there.
void keep_shot(const desktop_test::xvfb& x, const std::string& name) {
    if (const char* folder = std::getenv("VELMORA_TEST_SHOTS"))
        x.run("import -window root " + quote(std::string(folder) + "/" + name + ".png"));
}

// Where the window cannot show the whole remote screen one to one, "Fit"
// scales all of it into the window, "1:1" shows a part of it pixel for
// pixel, and the scroll bars move that part over the rest.
TEST_F(RemoteScreen, FitShowsTheWholeDeskScaledAndOneToOneAPartThatScrolls) {
    vsession_desk_viewed(
        "1600x1200x24", 1600, 1200,
        [&](program_test::program& client, unsigned long screen) {
            desktop_test::x_watch client_x(client.x);
            ASSERT_TRUE(client_x.watch_drawing(screen));
            trace_changes changes(client);
            std::vector<uint32_t> window, desk_screen;
            int sw = 0, sh = 0, dw = 0, dh = 0;
            ASSERT_TRUE(desk_shown->root_pixels(desk_screen, &dw, &dh));
            screen_area area;
            // The view's part of the window against the desk's screen from
            // (x, y) on.
            auto shows = [&](int x, int y) {
                if (!client.x.window_pixels(screen, window, &sw, &sh))
                    window.clear();
                return differing(part_of(window, sw, area.x, area.y, area.width, area.height),
                                 part_of(desk_screen, dw, x, y, area.width, area.height), area.width, area.height);
            };
            // Fit: all of the desk, its shape kept, as large as the window
            // allows, which is the client's whole screen.
            auto fitted = [&] {
                area = last_area(client.trace());
                if (!area.found || area.mode != "fit" || !client.x.window_pixels(screen, window, &sw, &sh))
                    return false;
                const int room_w = sw, room_h = sh - area.y;
                return sw == 1280 && sh == 1024 && (area.width == room_w || area.height == room_h) &&
                       std::abs(area.width * 1200 - area.height * 1600) <= 1600 && area.width < 1600;
            };
            ASSERT_TRUE(client_x.wait(fitted, 120000, changes.fd)) << area << ", window " << sw << "x" << sh << "\n"
                                                       << client.trace();
            EXPECT_FALSE(shows(0, 0).at_most_a_cursor()) << "the fitted picture is the desk at one to one";
            keep_shot(client.x, "screen-fit");

            click_toolbar(client, screen, "one_to_one");
            difference off;
            ASSERT_TRUE(client_x.wait(
                [&] {
                    area = last_area(client.trace());
                    return area.found && area.mode == "1:1" && (off = shows(0, 0)).at_most_a_cursor();
                },
                120000, changes.fd))
                << area << ": " << off << "\n"
                << client.trace();
            EXPECT_LT(area.width, 1280);
            EXPECT_LT(area.height, 1024);
            keep_shot(client.x, "screen-one-to-one");

            // Each scroll bar's handle dragged to its end.
            const std::string in_window = "mousemove --sync --window " + std::to_string(screen) + " ";
            const int bar_y = area.y + area.height + 3, bar_x = area.x + area.width + 3;
            ASSERT_EQ(client.x.run("xdotool " + in_window + std::to_string(area.x + 20) + " " + std::to_string(bar_y) +
                                   " mousedown 1 " + in_window + std::to_string(area.x + area.width - 2) + " " +
                                   std::to_string(bar_y) + " mouseup 1"),
                      0);
            ASSERT_EQ(client.x.run("xdotool " + in_window + std::to_string(bar_x) + " " + std::to_string(area.y + 20) +
                                   " mousedown 1 " + in_window + std::to_string(bar_x) + " " +
                                   std::to_string(area.y + area.height - 2) + " mouseup 1"),
                      0);
            ASSERT_TRUE(client_x.wait(
                [&] {
                    area = last_area(client.trace());
                    return area.found && area.scroll_x == 1600 - area.width && area.scroll_y == 1200 - area.height &&
                           (off = shows(area.scroll_x, area.scroll_y)).at_most_a_cursor();
                },
                120000, changes.fd))
                << area << ": " << off << "\n"
                << client.trace();
            keep_shot(client.x, "screen-scrolled");
        },
        false);
}

// Control switched off on the toolbar: the view's clicks and keys stay on the
// client until it is switched on again.
TEST_F(RemoteScreen, WithControlOffTheViewsClicksAndKeysStayOnTheClient) {
    vsession_desk_viewed("640x480x24", 640, 480, [&](program_test::program& client, unsigned long screen) {
        desktop_test::x_target target(*desk_shown, 100, 50, 200, 200);
        ASSERT_TRUE(target.mapped());
        const std::string trace = client.bundle + "/Contents/MacOS/trace.out";
        const screen_area area = last_area(client.trace());
        const std::string in_window = "xdotool windowfocus --sync " + std::to_string(screen) +
                                      " mousemove --sync --window " + std::to_string(screen) + " ";
        auto click_and_key = [&](int x, int y, const char* key) {
            return client.x.run(in_window + std::to_string(area.x + x) + " " + std::to_string(area.y + y) +
                                " click 1 key " + key);
        };
        ASSERT_EQ(click_and_key(150, 100, "a"), 0);
        XEvent event = target.next(ButtonPress);
        ASSERT_EQ(event.type, ButtonPress) << client.trace();
        EXPECT_EQ(event.xbutton.x_root, 150);
        event = target.next(KeyPress);
        ASSERT_EQ(event.type, KeyPress) << client.trace();
        EXPECT_EQ(target.keysym(event), static_cast<unsigned long>(XK_a));

        click_toolbar(client, screen, "control");
        ASSERT_TRUE(velmora_test::wait_for_text(trace, " qml: screen action control off", 60000)) << client.trace();
        keep_shot(client.x, "screen-control-off");
        ASSERT_EQ(click_and_key(160, 110, "b"), 0);

        click_toolbar(client, screen, "control");
        ASSERT_TRUE(velmora_test::wait_for_text(trace, " qml: screen action control on", 60000)) << client.trace();
        ASSERT_EQ(click_and_key(170, 120, "c"), 0);
        // What came next on the desk is what was done with control on.
        event = target.next(ButtonPress);
        ASSERT_EQ(event.type, ButtonPress) << client.trace();
        EXPECT_EQ(event.xbutton.x_root, 170) << "a click with control off reached the desk";
        event = target.next(KeyPress);
        ASSERT_EQ(event.type, KeyPress) << client.trace();
        EXPECT_EQ(target.keysym(event), static_cast<unsigned long>(XK_c)) << "a key with control off reached the desk";
    });
}

// F8 takes the keyboard from the remote screen to the toolbar, where Tab
// moves and Space presses; the F8 stays on the client.
TEST_F(RemoteScreen, TheToolbarIsWorkedFromTheKeyboard) {
    vsession_desk_viewed("640x480x24", 640, 480, [&](program_test::program& client, unsigned long screen) {
        velmora_test::x_input_record target(*desk_shown, 100, 50, 200, 200);
        ASSERT_TRUE(target.mapped());
        const std::string trace = client.bundle + "/Contents/MacOS/trace.out";
        const std::string keys = "xdotool windowfocus --sync " + std::to_string(screen) + " key ";
        // First a key that reaches the desk, so that the view has the keyboard.
        ASSERT_EQ(client.x.run(keys + "a"), 0);
        EXPECT_EQ(::testing::PrintToString(target.next(2, 30000)),
                  ::testing::PrintToString(std::vector<std::string>{"key-press a state 0", "key-release a state 0"}));
        ASSERT_EQ(client.x.run(keys + "F8 space"), 0);
        ASSERT_TRUE(velmora_test::wait_for_text(trace, " qml: screen action control off", 60000)) << client.trace();
        ASSERT_EQ(client.x.run(keys + "Tab Tab space"), 0);
        ASSERT_TRUE(velmora_test::wait_for_text(trace, " mode 1:1 ", 60000)) << client.trace();
        ASSERT_EQ(client.x.run(keys + "shift+Tab shift+Tab space"), 0);
        ASSERT_TRUE(velmora_test::wait_for_text(trace, " qml: screen action control on", 60000)) << client.trace();
        // Control back on, the keyboard is the remote screen's again; F8 and
        // then Escape go to the toolbar and back, neither reaching the desk.
        ASSERT_EQ(client.x.run(keys + "c"), 0);
        EXPECT_EQ(::testing::PrintToString(target.next(2, 30000)),
                  ::testing::PrintToString(std::vector<std::string>{"key-press c state 0", "key-release c state 0"}))
            << client.trace();
        ASSERT_EQ(client.x.run(keys + "F8 Escape b"), 0);
        EXPECT_EQ(::testing::PrintToString(target.next(2, 30000)),
                  ::testing::PrintToString(std::vector<std::string>{"key-press b state 0", "key-release b state 0"}))
            << client.trace();
    });
}

// The combinations the client's own system would act on, sent from the
// toolbar, reach the desk as keys pressed and let go there.
TEST_F(RemoteScreen, CtrlAltDelAndAltTabFromTheToolbarArriveOnTheDesk) {
    vsession_desk_viewed("640x480x24", 640, 480, [&](program_test::program& client, unsigned long screen) {
        velmora_test::x_input_record target(*desk_shown, 100, 50, 200, 200);
        ASSERT_TRUE(target.mapped());
        click_toolbar(client, screen, "ctrl_alt_del");
        // The desk's keyboard is a Mac's: Alt is its Option key, the third
        // level's shift on this display.
        EXPECT_EQ(::testing::PrintToString(target.next(6, 30000)),
                  ::testing::PrintToString(std::vector<std::string>{
                      "key-press Control state 0", "key-press ISO_Level3_Shift state 4", "key-press Delete state 132",
                      "key-release Delete state 132", "key-release ISO_Level3_Shift state 132",
                      "key-release Control state 4"}))
            << client.trace();
        keep_shot(client.x, "screen-after-ctrl-alt-del");
        click_toolbar(client, screen, "alt_tab");
        EXPECT_EQ(::testing::PrintToString(target.next(4, 30000)),
                  ::testing::PrintToString(std::vector<std::string>{
                      "key-press ISO_Level3_Shift state 0", "key-press Tab state 128", "key-release Tab state 128",
                      "key-release ISO_Level3_Shift state 128"}))
            << client.trace();
        EXPECT_FALSE(target.any_key_down());
        EXPECT_EQ(target.state(), 0u);
    });
}

// The desk's answer to its prompt numbered n, which must ask its user for
// what.
void desk_allows(velmora_test::child& desk, int n, const std::string& what) {
    const std::string prompt = desk.first("prompt " + std::to_string(n) + " ");
    ASSERT_NE(prompt.find("\"request_string\":\"" + what + "\""), std::string::npos) << prompt << "\n"
                                                                                   << desk.output();
    desk.say("reply " + std::to_string(n) + " {\"action\":\"continue\"}");
}

// "Restart remote computer" on the toolbar, confirmed: the desk, which says
// it restarts, asks its user and restarts.
TEST_F(RemoteScreen, RestartFromTheToolbarRestartsTheDeskOnceItsUserAllows) {
    vsession_desk_viewed("640x480x24", 640, 480, [&](program_test::program& client, unsigned long screen) {
        click_toolbar(client, screen, "restart_remote");
        const std::string trace = client.bundle + "/Contents/MacOS/trace.out";
        ASSERT_TRUE(velmora_test::wait_for_text(trace, " qml: restart dialog ok at ", 60000)) << client.trace();
        keep_shot(client.x, "screen-restart-dialog");
        const std::string log = client.trace();
        int x = -1, y = -1;
        std::sscanf(log.c_str() + log.rfind(" qml: restart dialog ok at ") + 27, "%d,%d", &x, &y);
        ASSERT_EQ(client.x.run("xdotool mousemove --sync --window " + std::to_string(screen) + " " +
                               std::to_string(x) + " " + std::to_string(y) + " click 1"),
                  0);
        desk_allows(*vsession, 2, "req_reboot");
        EXPECT_TRUE(velmora_test::wait_for_text(dir / "desk/root/var/log/velmora/restart_requests", "restart ", 60000))
            << vsession->output() << client.trace();
    });
}

// "End session" on the toolbar ends the session on both sides.
TEST_F(RemoteScreen, EndSessionOnTheToolbarEndsTheDesksSession) {
    vsession_desk_viewed("640x480x24", 640, 480, [&](program_test::program& client, unsigned long screen) {
        click_toolbar(client, screen, "end_session");
        EXPECT_FALSE(vsession->first("connection down").empty()) << vsession->output() << client.trace();
    });
}

// The desk's own windows are on the screen it shares, so the view shows them
// too, the consent window gone once answered. Their smoothed text comes
// through the view's high colour (5 or 6 bits a channel) a step off.
TEST_F(RemoteScreen, AVelmoraDeskIsViewedAndDrivenInTheClientWindow) { velmora_desk_viewed(); }

// One thing a user does, through the view (window coordinates) and on the
// desk itself (screen coordinates, the view showing the desk one to one):
// xdotool commands with "@x,y" for a move there.
struct user_action {
    const char* what;
    std::string commands;
};
// at: where the desk's screen starts in the window.
std::string with_moves(const std::string& commands, const std::string& window, const screen_area& at = {}) {
    std::string out;
    std::istringstream words(commands);
    for (std::string w; words >> w;) {
        if (w[0] == '@') {
            const size_t comma = w.find(',');
            w = "mousemove --sync " + (window.empty() ? "" : "--window " + window + " ") +
                std::to_string(at.x + std::stoi(w.substr(1, comma - 1))) + " " +
                std::to_string(at.y + std::stoi(w.substr(comma + 1)));
        }
        out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

// Each action gives an X client on the desk the same events, in the same
// order and with the same button and modifier state, when done through the
// view as when done by a local user; after each the desk holds no button,
// modifier or key.
// Events as compared: as they came, or (keys_in_any_release_order) the
// presses as they came and then which keys were let go (a key may be let
// go before or after the modifier pressed with it).
std::string as_compared(std::vector<std::string> events, bool keys_in_any_release_order) {
    if (keys_in_any_release_order) {
        std::vector<std::string> releases;
        for (auto it = events.begin(); it != events.end();)
            if (it->rfind("key-release ", 0) == 0) {
                releases.push_back(it->substr(0, it->find(" state ")));
                it = events.erase(it);
            } else {
                ++it;
            }
        std::sort(releases.begin(), releases.end());
        events.insert(events.end(), releases.begin(), releases.end());
    }
    return ::testing::PrintToString(events);
}

void same_as_local(program_test::program& desk, program_test::program& client, unsigned long screen,
                   const std::vector<user_action>& actions, bool keys_in_any_release_order = false) {
    velmora_test::x_input_record target(desk.x, 100, 50, 400, 300);
    ASSERT_TRUE(target.mapped());
    // The local user works on a display like the desk's: on the desk itself
    // the desk would take their moves for someone at it and hold the
    // viewer's input back a while.
    desktop_test::xvfb local_x{"1024x768x24"};
    ASSERT_TRUE(local_x.up());
    velmora_test::x_input_record local_target(local_x, 100, 50, 400, 300);
    ASSERT_TRUE(local_target.mapped());
    for (const user_action& a : actions) {
        SCOPED_TRACE(a.what);
        ASSERT_EQ(local_x.run("xdotool " + with_moves(a.commands, "")), 0);
        const std::vector<std::string> local = local_target.now();
        ASSERT_FALSE(local.empty());
        ASSERT_EQ(local_target.state(), 0u);
        ASSERT_EQ(client.x.run("xdotool windowfocus --sync " + std::to_string(screen) + " " +
                               with_moves(a.commands, std::to_string(screen), last_area(client.trace()))),
                  0);
        const std::vector<std::string> remote = target.next(local.size(), 30000);
        EXPECT_EQ(as_compared(remote, keys_in_any_release_order), as_compared(local, keys_in_any_release_order));
        EXPECT_EQ(target.state(), 0u) << "buttons and modifiers held on the desk";
        EXPECT_FALSE(target.any_key_down());
    }
}

TEST_F(RemoteScreen, ClicksDragsAndTheWheelInTheViewAreALocalUsersOnTheDesk) {
    velmora_desk_viewed([](program_test::program& desk, program_test::program& client, unsigned long screen) {
        same_as_local(desk, client, screen,
                      {
                          {"click", "@150,100 click 1"},
                          {"second click", "@160,110 click 1"},
                          {"double click", "@170,120 click --repeat 2 --delay 120 1"},
                          {"right click", "@180,130 click 3"},
                          {"middle click", "@185,135 click 2"},
                          {"drag", "@150,100 mousedown 1 @250,150 @300,200 mouseup 1"},
                          {"wheel up", "@200,150 click 4"},
                          {"wheel down", "@200,150 click 5"},
                          {"click with Shift", "@210,160 keydown shift click 1 keyup shift"},
                          {"click with Ctrl", "@220,170 keydown ctrl click 1 keyup ctrl"},
                      });
    });
}

TEST_F(RemoteScreen, KeysInTheViewAreALocalUsersOnTheDeskAndNeverStayHeld) {
    velmora_desk_viewed([](program_test::program& desk, program_test::program& client, unsigned long screen) {
        same_as_local(desk, client, screen,
                      {
                          {"key", "key a"},
                          {"Ctrl key", "key ctrl+a"},
                          {"Shift key", "key shift+b"},
                          {"Ctrl Shift key", "key ctrl+shift+t"},
                          {"Return", "key Return"},
                      },
                      true);
        velmora_test::x_input_record target(desk.x, 100, 50, 400, 300);
        ASSERT_TRUE(target.mapped());
        const std::string in_view = "xdotool windowfocus --sync " + std::to_string(screen) + " ";
        auto presses = [&] {
            size_t n = 0;
            for (const std::string& e : target.seen())
                n += e.rfind("key-press e ", 0) == 0;
            return n;
        };
        auto released = [&] {
            return !target.seen().empty() && target.seen().back().rfind("key-release e ", 0) == 0 &&
                   !target.any_key_down();
        };
        // Held, the key repeats on the desk; let go, it is up there.
        ASSERT_EQ(client.x.run(in_view + "keydown e"), 0);
        EXPECT_TRUE(target.until([&] { return presses() >= 3; })) << ::testing::PrintToString(target.seen());
        ASSERT_EQ(client.x.run("xdotool keyup e"), 0);
        EXPECT_TRUE(target.until(released)) << ::testing::PrintToString(target.seen());
        target.now();

        // Held while the view loses the keyboard to another window: the
        // desk lets it go. Without repeats, its one press and release.
        ASSERT_EQ(client.x.run("xset r off"), 0);
        ASSERT_EQ(desk.x.run("xset r off"), 0);
        ASSERT_EQ(client.x.run(in_view + "keydown e"), 0);
        EXPECT_EQ(::testing::PrintToString(target.next(1, 30000)),
                  ::testing::PrintToString(std::vector<std::string>{"key-press e state 0"}));
        desktop_test::x_target elsewhere(client.x, 0, 0, 50, 50);
        ASSERT_TRUE(elsewhere.mapped());
        EXPECT_TRUE(target.until(released, 30000)) << ::testing::PrintToString(target.seen());
        ASSERT_EQ(client.x.run("xdotool keyup e"), 0);
        EXPECT_EQ(target.state(), 0u);
    });
}

}  // namespace

// Two velmora programs, each on a display of its own, with the client
// viewing the desk with control: the clipboards of the two displays.
class RemoteClipboard : public RemoteScreen {
protected:
    // The desk shares once its user allows it; the client's window then
    // names the view's frame.
    // features: what the relay grants one side ("desk" or "client") in this
    // session, before anything is shared.
    void view(const std::string& side = "", const std::string& features = "") {
        keys_into(desk);
        velmora_test::write_file(dir / "desk.cmd", "--username desk-user --password " + password + "\n");
        ASSERT_EQ(::chmod((dir / "desk.cmd").c_str(), 0600), 0);
        desk_app = desk.start({"--cmd", dir / "desk.cmd", "--proxy-address", address});
        const std::string desk_trace = desk.bundle + "/Contents/MacOS/trace.out";
        ASSERT_TRUE(velmora_test::wait_for_text(desk_trace, " qml: code ", 120000)) << desk.trace();
        const std::string log = desk.trace();
        const size_t at = log.find(" qml: code ") + 11;
        const std::string code = log.substr(at, log.find('\n', at) - at);
        // Made once the desk runs: each program's private store is the
        // process's own while it starts.
        client_program = std::make_unique<program_test::program>();
        program_test::program& client = *client_program;
        keys_into(client);
        client_watch = std::make_unique<desktop_test::x_watch>(client.x);
        client_owner = std::make_unique<desktop_test::x_watch>(client.x, 0);
        desktop_test::x_watch& client_x = *client_watch;
        client_app = client.start({"--connect", code, "--proxy-address", address});
        unsigned long screen = 0;
        ASSERT_TRUE(client_x.wait([&] { return (screen = client.window("Velmora screen")) != 0; }, 120000))
            << client.trace();
        // The grant goes ahead of the request on both sides' relay
        // connections.
        if (!side.empty()) {
            const std::string sent = relay->admin("features " + code + " " + side + " " + program_test::quote(features));
            ASSERT_NE(sent.find("\"sent\": true"), std::string::npos) << sent;
        }
        ASSERT_EQ(client.x.run("xdotool mousemove --sync --window " + std::to_string(screen) + " 240 160 click 1"), 0);
        unsigned long consent = 0;
        ASSERT_TRUE(desk_x.wait([&] { return (consent = desk.window("Velmora consent")) != 0; }, 120000))
            << desk.trace();
        ASSERT_EQ(desk.x.run("xdotool windowfocus --sync " + std::to_string(consent) + " key Return"), 0);
        ASSERT_TRUE(velmora_test::wait_for_text(client.bundle + "/Contents/MacOS/trace.out", " qml: screen ", 120000))
            << client.trace();
        this->screen = screen;
    }

    // Copies text on one display and waits, woken by the other display's
    // changes of the clipboard's owner (and by those alone: reading the
    // clipboard makes windows), until that one's clipboard holds want;
    // prints how long it took.
    static bool crosses(const desktop_test::xvfb& from, const desktop_test::xvfb& to, desktop_test::x_watch& watch,
                        const std::string& text, const std::string& want, const char* way) {
        desktop_test::clipboard_copy copy(from, text);
        const auto start = std::chrono::steady_clock::now();
        std::string got;
        const bool came = watch.wait([&] { return (got = to.clipboard()) == want; }, 120000);
        std::cout << way << ": " << text.size() << " bytes in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count()
                  << " ms\n";
        if (!came)
            std::cout << way << ": the clipboard holds " << got.size() << " bytes: " << got.substr(0, 80) << "\n";
        return came;
    }

    // With the exchange switched off, neither side's copy reaches the other,
    // though what would carry it does: a change of the desk's screen shown
    // in the view, a click in the view landing on the desk.
    // client_off: the client's own exchange is off, so it sends nothing
    // either (a desk that refuses drops what comes).
    void nothing_crosses(bool client_off) {
        program_test::program& client = *client_program;
        desktop_test::clipboard_copy on_desk(desk.x, "desk text");
        ASSERT_TRUE(desk_owner.wait([&] { return desk.x.clipboard() == "desk text"; }, 120000));
        desktop_test::x_target target(desk.x, 0, 0, 64, 64);
        ASSERT_TRUE(target.mapped());
        desktop_test::x_watch& client_x = *client_watch;
        ASSERT_TRUE(client_x.watch_drawing(screen));
        std::vector<uint32_t> shown;
        int w = 0, h = 0;
        screen_area area;
        trace_changes changes(client);
        ASSERT_TRUE(client_x.wait(
            [&] {
                area = last_area(client.trace());
                return area.found && client.x.window_pixels(screen, shown, &w, &h) && w > area.x + 20 &&
                       h > area.y + 20 && shown[size_t(area.y + 10) * w + area.x + 10] == 0xFFFFFF;
            },
            120000, changes.fd))
            << client.trace();
        EXPECT_EQ(client.x.clipboard(), "");

        desktop_test::clipboard_copy on_client(client.x, "client text");
        ASSERT_TRUE(client_owner->wait([&] { return client.x.clipboard() == "client text"; }, 120000));
        ASSERT_EQ(client.x.run("xdotool mousemove --sync --window " + std::to_string(screen) + " " +
                               std::to_string(area.x + 10) + " " + std::to_string(area.y + 10) + " click 1"),
                  0);
        ASSERT_EQ(target.next(ButtonPress).type, ButtonPress) << client.trace();
        EXPECT_EQ(desk.x.clipboard(), "desk text");
        const std::string log = client.trace();
        if (client_off)
            EXPECT_EQ(count(log, "sending clipboard"), 0u) << log;
        EXPECT_EQ(count(log, "set clipboard: "), 0u) << log;
        client_app->stop(SIGTERM);
        desk_app->stop(SIGTERM);
    }

    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    program_test::program desk;
    desktop_test::x_watch desk_x{desk.x}, desk_owner{desk.x, 0};
    std::unique_ptr<program_test::program> client_program;
    std::unique_ptr<desktop_test::x_watch> client_watch, client_owner;
    std::unique_ptr<velmora_test::child> desk_app, client_app;
    unsigned long screen = 0;
};

// What crosses of a text: the first 0xFFC00 bytes, cut before the
// character that would not fit whole.
std::string sent_of(const std::string& text) {
    size_t n = std::min<size_t>(text.size(), 0xFFC00);
    while (n < text.size() && n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

TEST_F(RemoteClipboard, TextCopiedOnEitherSideReachesTheOtherOnceEachWay) {
    view();
    ASSERT_FALSE(HasFatalFailure());
    program_test::program& client = *client_program;
    desktop_test::x_watch &client_x = *client_owner, &desk_x = desk_owner;
    // UTF-8 both ways, back and forth.
    const char* const texts[] = {"desk text", "client text", "Grüße \xE2\x82\xAC \xF0\x9F\x98\x80 desk",
                                 "client \xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9\xC3\xA8"};
    int desk_copies = 0, client_copies = 0;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 4; ++i) {
            const std::string text = std::string(texts[i]) + " " + std::to_string(round);
            if (i % 2 == 0) {
                ASSERT_TRUE(crosses(desk.x, client.x, client_x, text, text, "desk to client")) << client.trace();
                ++desk_copies;
            } else {
                ASSERT_TRUE(crosses(client.x, desk.x, desk_x, text, text, "client to desk")) << client.trace();
                ++client_copies;
            }
        }
    // A mebibyte of UTF-8 each way, cut where a character would not fit.
    std::string large;
    while (large.size() < (size_t(1) << 20))
        large += "\xE2\x82\xAC" "abcdefg";
    large.resize(size_t(1) << 20);
    for (const std::string& text : {large, "z" + large})
        ASSERT_NE(sent_of(text).size(), 0xFFC00u);
    ASSERT_TRUE(crosses(desk.x, client.x, client_x, large, sent_of(large), "desk to client")) << client.trace();
    ++desk_copies;
    ASSERT_TRUE(crosses(client.x, desk.x, desk_x, "z" + large, sent_of("z" + large), "client to desk"))
        << client.trace();
    ++client_copies;
    // A last copy each way, after which any echo of the ones before would
    // have come: each side's text went out once, and came in once.
    ASSERT_TRUE(crosses(desk.x, client.x, client_x, "last desk", "last desk", "desk to client"));
    ++desk_copies;
    ASSERT_TRUE(crosses(client.x, desk.x, desk_x, "last client", "last client", "client to desk"));
    ++client_copies;
    const std::string log = client.trace();
    EXPECT_EQ(count(log, "sending clipboard"), size_t(client_copies)) << log;
    EXPECT_EQ(count(log, "set clipboard: "), size_t(desk_copies)) << log;
    client_app->stop(SIGTERM);
    desk_app->stop(SIGTERM);
}

// The permission of the session, as the relay grants it to either side.
TEST_F(RemoteClipboard, NothingCrossesWhenTheClientMayNotUseTheClipboard) {
    view("client", R"({"desktop": {"clipboard": "false"}})");
    ASSERT_FALSE(HasFatalFailure());
    nothing_crosses(true);
}

// The client's own switch on the screen window's toolbar.
TEST_F(RemoteClipboard, NothingCrossesOnceTheClipboardIsSwitchedOffOnTheToolbar) {
    view();
    ASSERT_FALSE(HasFatalFailure());
    program_test::program& client = *client_program;
    click_toolbar(client, screen, "clipboard");
    ASSERT_TRUE(velmora_test::wait_for_text(client.bundle + "/Contents/MacOS/trace.out", " qml: screen clipboard off",
                                            60000))
        << client.trace();
    nothing_crosses(true);
}

TEST_F(RemoteClipboard, NothingCrossesWhenTheDeskMayNotUseTheClipboard) {
    view("desk", R"({"desktop": {"clipboard": "false"}})");
    ASSERT_FALSE(HasFatalFailure());
    nothing_crosses(false);
}
