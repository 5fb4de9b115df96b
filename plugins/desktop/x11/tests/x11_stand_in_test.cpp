// The X stand-ins' loop and what a display or its other clients can do to
// it: floods of wakes, throwing tasks, requestors that vanish, replies one
// request cannot carry, a server that cannot map our memory and copies the
// server refuses. None of them may end the process or stall a caller.
// gtest first: Xlib's macros (None, Bool) would break its templates.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
// clang-format on
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "plugins/desktop/x11/clipboard_source.h"
#include "plugins/desktop/x11/cursor_source.h"
#include "tovu-rpt/exception.h"
#include "plugins/desktop/tests/xvfb_support.h"
#include "plugins/desktop/x11/screen_source.h"
#include "plugins/desktop/x11/x11_loop.h"

namespace {

using desktop_test::xvfb;

std::set<int> open_fds() {
    std::set<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d))
                fds.insert(atoi(e->d_name));
        closedir(d);
    }
    return fds;
}

// Runs f on a thread of its own; false when it has not returned within the
// limit (the thread is then left to itself: it is stuck).
bool returns(std::function<void()> f, int limit_s = 60) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([f, done] {
        f();
        done->set_value();
    }).detach();
    return ended.wait_for(std::chrono::seconds(limit_s)) == std::future_status::ready;
}

TEST(x11_loop, any_number_of_wakes_while_busy_leaves_waker_and_thread_free) {
    xvfb x;
    ASSERT_TRUE(x.up());
    // A multiple of the drain's buffer, and more than the pipe holds.
    for (const int wakes : {64, 65536 + 64}) {
        auto* loop = new platform::x11_loop(x.display());
        loop->start();
        std::promise<void> entered, release;
        std::shared_future<void> go = release.get_future().share();
        std::thread busy([&] { loop->sync([&] {
            entered.set_value();
            go.wait();
        }); });
        entered.get_future().wait();
        const bool woken = returns([loop, wakes] {
            for (int i = 0; i < wakes; ++i)
                loop->wake();
        });
        release.set_value();
        busy.join();
        const bool served = woken && returns([loop] { EXPECT_EQ(7, loop->call([] { return 7; })); });
        EXPECT_TRUE(woken) << wakes;
        EXPECT_TRUE(served) << wakes;
        if (!woken || !served)
            return;  // the loop is stuck: left as it is
        delete loop;
    }
}

TEST(x11_loop, a_throwing_task_fails_its_caller_and_the_loop_goes_on) {
    xvfb x;
    ASSERT_TRUE(x.up());
    platform::x11_loop loop(x.display());
    loop.start();
    EXPECT_THROW(loop.sync([] { throw tovu::exception("task failed"); }), tovu::exception);
    EXPECT_THROW(loop.call([]() -> int { throw std::runtime_error("task failed"); }), std::runtime_error);
    EXPECT_EQ(DefaultScreen(loop.display()), loop.call([&] { return DefaultScreen(loop.display()); }));

    // The same through a source's own sync, as the desktop driver uses it.
    auto screen = platform::make_x11_screen_source(x.display());
    EXPECT_THROW(screen->sync([] { throw tovu::exception("task failed"); }), tovu::exception);
    EXPECT_FALSE(screen->screens().empty());
}

TEST(x11_loop, its_descriptors_are_not_inherited_by_programs_it_starts) {
    xvfb x;
    ASSERT_TRUE(x.up());
    const std::set<int> before = open_fds();
    platform::x11_loop loop(x.display());
    loop.start();
    int opened = 0;
    for (int fd : open_fds())
        if (!before.count(fd) && fcntl(fd, F_GETFD) >= 0) {
            ++opened;
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
        }
    EXPECT_GE(opened, 3);  // the display and the two ends of the wake pipe
}

TEST(x11_loop, a_display_that_cannot_be_opened_is_named_in_the_error) {
    try {
        platform::x11_loop loop(":4999");
        FAIL() << "opened";
    } catch (const tovu::exception& e) {
        EXPECT_NE(std::string::npos, e.description().find("cannot open display \":4999\"")) << e.description();
    }
}

// A peer that asks for the clipboard into a window it destroys before the
// answer can reach it; the server grab holds our answer back until then.
// It stays connected, so that no later client is given its window's id.
class vanishing_requestor {
public:
    explicit vanishing_requestor(const std::string& display) : m_peer(XOpenDisplay(display.c_str())) {
        if (!m_peer)
            return;
        const Window w = XCreateSimpleWindow(m_peer, DefaultRootWindow(m_peer), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(m_peer, "CLIPBOARD", False);
        const Atom property = XInternAtom(m_peer, "PEER_CLIPBOARD", False);
        XGrabServer(m_peer);
        XConvertSelection(m_peer, clipboard, XInternAtom(m_peer, "TARGETS", False), property, w, CurrentTime);
        XConvertSelection(m_peer, clipboard, XInternAtom(m_peer, "UTF8_STRING", False), property, w, CurrentTime);
        XSync(m_peer, False);
        XDestroyWindow(m_peer, w);
        XUngrabServer(m_peer);
        XSync(m_peer, False);
    }
    ~vanishing_requestor() {
        if (m_peer)
            XCloseDisplay(m_peer);
    }
    bool up() const { return m_peer != nullptr; }

private:
    Display* m_peer;
};

TEST(x11_clipboard, a_requestor_that_vanished_or_a_text_too_large_to_serve_is_refused_alone) {
    xvfb x;
    ASSERT_TRUE(x.up());
    auto clipboard = platform::make_x11_clipboard_source(x.display());
    clipboard->set_text("held");
    {
        vanishing_requestor peer(x.display());
        ASSERT_TRUE(peer.up());
        // Served in order: this answer comes after the vanished requestor's.
        EXPECT_EQ("held", x.output("xclip -selection clipboard -o 2>&1"));
    }

    // More than the server takes in one request (16 MiB with big requests).
    clipboard->set_text(std::string(size_t(17) << 20, 'a'));
    EXPECT_NE(0, x.run("xclip -selection clipboard -o >/dev/null 2>&1"));
    std::string text;
    EXPECT_TRUE(clipboard->text(text));
    EXPECT_EQ(size_t(17) << 20, text.size());

    clipboard->set_text("after");
    EXPECT_EQ("after", x.output("xclip -selection clipboard -o"));
}

// Xvfb in an IPC namespace of its own: our segments do not exist there, so
// XShmAttach fails as it does for a display on another machine.
class foreign_ipc_xvfb {
public:
    foreign_ipc_xvfb() : m_dir(::testing::TempDir() + "/x11_foreign_ipc"), m_path("PATH") {
        mkdir(m_dir.c_str(), 0700);
        const std::string wrapper = m_dir + "/Xvfb";
        std::ofstream(wrapper) << "#!/bin/sh\nexec unshare -Ur --ipc " << real() << " \"$@\"\n";
        chmod(wrapper.c_str(), 0700);
        m_path.set((m_dir + ":" + getenv("PATH")).c_str());
        m_xvfb.reset(new xvfb("320x240x24"));
        m_path.set(nullptr);
    }
    ~foreign_ipc_xvfb() { m_xvfb.reset(); }
    xvfb& get() { return *m_xvfb; }

private:
    static std::string real() {
        std::string p = velmora_test::run("command -v Xvfb");
        while (!p.empty() && p.back() == '\n')
            p.pop_back();
        return p;
    }
    std::string m_dir;
    velmora_test::scoped_env m_path;
    std::unique_ptr<xvfb> m_xvfb;
};

// The first rectangle a capture delivers that shows a colour at (x, y).
class colour_seen {
public:
    explicit colour_seen(uint32_t rgb) : m_bgr{uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16)} {}
    platform::screen_source::rect_handler handler(int x, int y) {
        return [this, x, y](const tovu_abi::Rect& r, const uint8_t* pixels, int32_t stride) {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_seen || x < r.x || y < r.y || x >= r.x + r.width || y >= r.y + r.height)
                return;
            const uint8_t* p = pixels + size_t(y - r.y) * size_t(stride) + size_t(x - r.x) * 4;
            if (memcmp(p, m_bgr, 3) != 0)
                return;
            m_seen = true;
            rect = r;
            m_cv.notify_all();
        };
    }
    bool wait() {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::seconds(60), [&] { return m_seen; });
    }
    tovu_abi::Rect rect{0, 0, 0, 0};

private:
    const uint8_t m_bgr[3];
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_seen = false;
};

TEST(x11_capture, a_server_that_cannot_map_our_memory_is_captured_without_it) {
    if (velmora_test::run("unshare -Ur --ipc true >/dev/null 2>&1; echo $?") != "0\n")
        GTEST_SKIP() << "no IPC namespaces here";
    foreign_ipc_xvfb server;
    xvfb& x = server.get();
    ASSERT_TRUE(x.up());
    ASSERT_EQ(0, x.run("xsetroot -solid '#336699'"));
    auto screen = platform::make_x11_screen_source(x.display());
    colour_seen seen(0x336699);
    screen->start(tovu_abi::Rect{0, 0, 320, 240}, 10, seen.handler(160, 120));
    ASSERT_TRUE(seen.wait());
    screen->stop();
    // The whole area first, as with shared memory.
    EXPECT_EQ(320, seen.rect.width);
    EXPECT_EQ(240, seen.rect.height);
}

TEST(x11_capture, an_area_beyond_the_screen_is_skipped_and_later_changes_still_arrive) {
    xvfb x("320x240x24");
    ASSERT_TRUE(x.up());
    auto screen = platform::make_x11_screen_source(x.display());
    // As a monitor list from before the screen shrank would give it: the
    // server refuses the first, whole-area copy.
    colour_seen seen(0x336699);
    screen->start(tovu_abi::Rect{0, 0, 640, 480}, 10, seen.handler(10, 10));
    ASSERT_EQ(0, x.run("xsetroot -solid '#336699'"));
    ASSERT_TRUE(seen.wait());
    screen->stop();
    EXPECT_LE(seen.rect.x + seen.rect.width, 320);
    EXPECT_LE(seen.rect.y + seen.rect.height, 240);
}

}  // namespace

// The image is kept between the server's cursor reports: a new cursor on the
// screen is read as soon as its report is in, a kept one comes back as read.
TEST(x11_cursor, a_new_cursor_replaces_the_kept_image_once_the_server_reports_it) {
    xvfb x("64x64x24");
    auto source = platform::make_x11_cursor_source(x.display());
    platform::cursor_shape first;
    ASSERT_TRUE(source->cursor(first));
    ASSERT_GT(first.width * first.height, 0);
    Display* other = XOpenDisplay(x.display().c_str());
    ASSERT_NE(other, nullptr);
    // The pointer is over the bare root: its cursor is what the screen shows.
    for (unsigned shape : {XC_watch, XC_pirate}) {
        SCOPED_TRACE(shape);
        XDefineCursor(other, DefaultRootWindow(other), XCreateFontCursor(other, shape));
        // Once this returns, the server has sent its report to the source.
        XSync(other, False);
        platform::cursor_shape now, again;
        ASSERT_TRUE(source->cursor(now));
        EXPECT_NE(now.serial, first.serial);
        EXPECT_NE(now.bgra, first.bgra);
        ASSERT_TRUE(source->cursor(again));
        EXPECT_EQ(again.serial, now.serial);
        EXPECT_EQ(again.bgra, now.bgra);
        first = now;
    }
    XCloseDisplay(other);
}
