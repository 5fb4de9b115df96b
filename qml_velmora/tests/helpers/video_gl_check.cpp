// The remote screen under real OpenGL (Mesa on an Xvfb of its own, never
// Qt Quick's software backend): a frame of 5000 x 1000 with the texture
// limit forced to 1024 shows its five columns in their own colours in the
// window's X picture; each present's callback runs once; a presented column
// uploads one texture and an item that shows again uploads all; X keys,
// clicks and the QML key method reach the input; the remote cursor becomes
// the X cursor; the frame goes to the clipboard as a picture.
//
// Run by ctest outside the gtest discovery: the X and GL libraries leave
// unnamed blocks at the end that the leak checker cannot be told about.
#include <gtest/gtest.h>

#include <QQmlExpression>
#include <QQuickWindow>
#include <fstream>

#include "plugins/desktop/tests/xvfb_support.h"
#include "qml_velmora/tests/qml_state_support.h"
#include "tovu-rpt/tests/test_support.h"
#include "qml_velmora/tests/video_support.h"
// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {

using tovu_abi::Point;
using tovu_abi::Rect;
using video_test::recording_input;

const uint32_t k_colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff};
const char* const k_names[] = {"#ff0000", "#00ff00", "#0000ff", "#ffff00", "#00ffff"};

struct gl_screen {
    desktop_test::xvfb x{"5200x1200x24"};
    velmora_test::scoped_env display{"DISPLAY", x.display().c_str()};
    velmora_test::scoped_env platform{"QT_QPA_PLATFORM", "xcb"};
    velmora_test::scoped_env quick{"QT_QUICK_BACKEND", nullptr};
    velmora_test::scoped_env glx{"QT_XCB_GL_INTEGRATION", nullptr};
    velmora_test::temp_dir dir{"video-gl"};
    QQmlEngine* engine = nullptr;
    QQuickWindow* window = nullptr;
    QVorqDeclarativeVideoOutput* view = nullptr;
    int swaps = 0;

    gl_screen() {
        velmora_test::qml_state_start_framework();
        static int argc = 1;
        static char name[] = "video_gl_check";
        static char* argv[] = {name, nullptr};
        new QGuiApplication(argc, argv);
        velmora_test::qml_state_start_types();
        engine = new QQmlEngine();
        QQmlComponent c(engine);
        c.setData(R"(import QtQuick 2.0
import QtQuick.Window 2.2
import Velmora 1.0
Window {
    x: 0; y: 0; width: 5000; height: 1000; visible: true; color: "black"
    flags: Qt.FramelessWindowHint
    VorqVideoOutput {
        objectName: "view"; id: view
        anchors.fill: parent; path: "t.view"; focus: true
        fillMode: VorqVideoOutput.FillModeOneOnOne
        onCursorMouseChanged: view.updateCursor(area)
        MouseArea {
            id: area; anchors.fill: parent; acceptedButtons: Qt.AllButtons
            onPressed: {
                var p = view.mapPointToSource(Qt.point(mouse.x, mouse.y))
                view.qt_mouseEvent(VorqVideoOutput.Pressed, p.x, p.y, mouse.button)
            }
        }
    }
})",
                  QUrl("gl.qml"));
        window = qobject_cast<QQuickWindow*>(c.create());
        if (!window)
            throw std::runtime_error(c.errorString().toStdString());
        view = window->findChild<QVorqDeclarativeVideoOutput*>("view");
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] { ++swaps; }, Qt::QueuedConnection);
    }
    ~gl_screen() {
        delete window;
        delete engine;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Runs the GUI thread's events until done holds (a minute at most).
    bool until(const std::function<bool()>& done) { return velmora_test::qml_run_until(done); }

    std::string window_id() const { return std::to_string(window->winId()); }

    // The window's X picture against one painted by ImageMagick from
    // columns of colours: the count of pixels that differ.
    long differing(const std::vector<std::pair<int, const char*>>& columns) {
        std::string draw;
        int left = 0;
        for (const auto& c : columns) {
            draw += " -fill '" + std::string(c.second) + "' -draw 'rectangle " + std::to_string(left) + ",0 " +
                    std::to_string(left + c.first - 1) + ",999'";
            left += c.first;
        }
        if (x.run("import -window " + window_id() + " png:" + dir / "shot.png") != 0)
            return -1;
        if (getenv("VIDEO_GL_KEEP"))
            x.run("cp " + dir / "shot.png" + " " + getenv("VIDEO_GL_KEEP"));
        if (x.run("convert -size 5000x1000 xc:black" + draw + " png:" + dir / "want.png") != 0)
            return -1;
        const std::string ae =
            x.output("compare -metric AE " + dir / "shot.png" + " " + dir / "want.png" + " null: 2>&1");
        return ae.empty() ? -1 : std::atol(ae.c_str());
    }
};

// One screen, one window and one frame for every test of the program,
// in the order they are declared.
struct shown_frame {
    gl_screen s;
    recording_input* in = nullptr;
    tovu_abi::image_frame_ifc* f = nullptr;
    video_test::counting_presented::counts counts;

    shown_frame() {
        if (!s.x.up() || !s.until([&] { return s.swaps > 0; }))
            return;
        // The first window's GL limit replaced the start value; a small one
        // gives the frame five columns.
        gl_limit = image_ref::g_max_texture.load();
        image_ref::g_max_texture = 1024;
        in = new recording_input;
        in->add_ref();
        f = video_test::alloc("t.view", 5000, 1000, in);
        if (f)
            for (int i = 0; i < 5; ++i) f->fill_rect(Rect{i * 1024, 0, 1024, 1000}, k_colours[i]);
    }
    // Presents n times, each time until the window has swapped the frame it
    // drew (the item drops the callback then). A present without a change
    // renders nothing new, so each one changes a pixel of column 0 first
    // (or, with column_changed, the caller has drawn).
    bool present(int n, bool column_changed = false) {
        for (int i = 0; i < n; ++i) {
            if (!column_changed || i > 0) {
                uint32_t p = 0;
                f->read_rect(Rect{0, 0, 1, 1}, &p, 4);
                f->fill_rect(Rect{0, 0, 1, 1}, p);
            }
            std::atomic<bool> gone{false};
            f->present(new video_test::counting_presented(counts, &gone));
            if (!s.until([&] { return gone.load(); }))
                return false;
        }
        return true;
    }
    uint64_t gl_limit = 0;
};

shown_frame& shown() {
    static shown_frame* f = new shown_frame;
    return *f;
}

struct end_of_screen : ::testing::Environment {
    void TearDown() override {
        shown_frame& sf = shown();
        video_test::close_and_release(sf.f);
        QCoreApplication::sendPostedEvents();
        if (sf.in)
            sf.in->release();
        delete &sf;
    }
};
::testing::Environment* const g_end = ::testing::AddGlobalTestEnvironment(new end_of_screen);

TEST(VideoGl, ColumnsShowInTheirColoursAndEachPresentCallsBackOnce) {
    shown_frame& sf = shown();
    ASSERT_NE(sf.f, nullptr);
    EXPECT_NE(sf.gl_limit, 4096u);
    ASSERT_TRUE(sf.present(1));
    EXPECT_EQ(sf.s.differing({{1024, k_names[0]}, {1024, k_names[1]}, {1024, k_names[2]}, {1024, k_names[3]},
                              {904, k_names[4]}}),
              0);
    ASSERT_TRUE(sf.present(3));
    EXPECT_EQ(sf.counts.started.load(), 4);
    EXPECT_EQ(sf.counts.destroyed.load(), 4);
}

TEST(VideoGl, APresentedColumnUploadsOneTextureAndShowingAgainUploadsAll) {
    shown_frame& sf = shown();
    ASSERT_NE(sf.f, nullptr);
    ASSERT_TRUE(sf.present(1));
    int64_t uploads = video_frames::g_tile_uploads;
    // Inside column 2: a rectangle that touches a column's edge marks the
    // column beside it too.
    sf.f->fill_rect(Rect{2049, 0, 1022, 1000}, 0xff00ff);
    ASSERT_TRUE(sf.present(1, true));
    EXPECT_EQ(video_frames::g_tile_uploads - uploads, 1);
    EXPECT_EQ(sf.s.differing({{1024, k_names[0]}, {1024, k_names[1]}, {1, k_names[2]}, {1022, "#ff00ff"},
                              {1, k_names[2]}, {1024, k_names[3]}, {904, k_names[4]}}),
              0);

    // Presented while hidden, then shown: every tile goes up.
    sf.s.view->setVisible(false);
    sf.f->fill_rect(Rect{0, 0, 1024, 1000}, 0xffffff);
    sf.f->fill_rect(Rect{4096, 0, 904, 1000}, 0x808080);
    sf.f->present(nullptr);
    QCoreApplication::sendPostedEvents();
    uploads = video_frames::g_tile_uploads;
    const int swaps = sf.s.swaps;
    sf.s.view->setVisible(true);
    ASSERT_TRUE(sf.s.until([&] { return sf.s.swaps > swaps && video_frames::g_tile_uploads > uploads; }));
    EXPECT_EQ(video_frames::g_tile_uploads - uploads, 5);
    ASSERT_TRUE(sf.present(1));
    EXPECT_EQ(sf.s.differing({{1024, "#ffffff"}, {1024, k_names[1]}, {1, k_names[2]}, {1022, "#ff00ff"},
                              {1, k_names[2]}, {1024, k_names[3]}, {904, "#808080"}}),
              0);
}

TEST(VideoGl, XKeysClicksAndTheQmlKeyMethodReachTheInput) {
    shown_frame& sf = shown();
    ASSERT_NE(sf.f, nullptr);
    gl_screen& s = sf.s;
    recording_input* in = sf.in;
    in->take();
    ASSERT_EQ(s.x.run("xdotool windowfocus --sync " + s.window_id() + " key shift+a"), 0);
    ASSERT_TRUE(s.until([&] { return in->calls("qt_key").size() >= 4; }));
    std::vector<std::string> keys;
    for (const std::string& c : in->calls("qt_key")) keys.push_back(c.substr(0, c.find(',', c.find(',') + 1)));
    // xdotool lets go of the keys in the order it pressed them.
    EXPECT_EQ(keys, (std::vector<std::string>{"qt_key(6,0x1000020", "qt_key(6,0x41", "qt_key(7,0x1000020",
                                              "qt_key(7,0x41"}));
    EXPECT_EQ(in->calls("qt_key(6,0x41,0x2000000,0x41,").size(), 1u);

    // The QML form of keyEvent picks the text overload.
    in->take();
    QQmlExpression e(qmlContext(s.view), s.view, "keyEvent(\"a\", Qt.ShiftModifier)");
    e.evaluate();
    EXPECT_FALSE(e.hasError()) << e.error().toString().toStdString();
    EXPECT_EQ(in->calls("key("),
              (std::vector<std::string>{"key(0xffe2,1)", "key(0x61,1)", "key(0x61,0)", "key(0xffe2,0)"}));

    // A click lands on mapPointToSource's point: at half scale, half.
    s.view->setFillMode(QVorqDeclarativeVideoOutput::FillModeOneOnTwo);
    in->take();
    ASSERT_EQ(s.x.run("xdotool mousemove --sync 1234 567 click 1"), 0);
    ASSERT_TRUE(s.until([&] { return !in->calls("mouse_event").empty(); }));
    EXPECT_EQ(in->calls("mouse_event"), std::vector<std::string>{"mouse_event(2,617,283,1)"});
}

TEST(VideoGl, TheRemoteCursorBecomesTheXCursorAtScreenSize) {
    shown_frame& sf = shown();
    ASSERT_NE(sf.f, nullptr);
    gl_screen& s = sf.s;
    s.view->setFillMode(QVorqDeclarativeVideoOutput::FillModeOneOnTwo);
    // Moved there afresh (--sync waits for a motion).
    ASSERT_EQ(s.x.run("xdotool mousemove --sync 1230 565 mousemove --sync 1234 567"), 0);
    std::vector<uint32_t> cursor(32 * 32, 0xffffffff);
    sf.f->set_cursor(tovu_abi::Size{32, 32}, Point{4, 6}, cursor.data());
    Display* dpy = XOpenDisplay(s.x.display().c_str());
    ASSERT_NE(dpy, nullptr);
    int w = 0, h = 0, hx = 0, hy = 0;
    EXPECT_TRUE(s.until([&] {
        XFixesCursorImage* c = XFixesGetCursorImage(dpy);
        if (c) {
            w = c->width;
            h = c->height;
            hx = c->xhot;
            hy = c->yhot;
            XFree(c);
        }
        return w == 64;
    }));
    EXPECT_EQ(h, 64);
    EXPECT_EQ(hx, 8);
    EXPECT_EQ(hy, 12);
    XCloseDisplay(dpy);
}

TEST(VideoGl, TheFrameGoesToTheClipboardAsAPicture) {
    shown_frame& sf = shown();
    ASSERT_NE(sf.f, nullptr);
    ASSERT_TRUE(image_ref_to_clipboard("t.view"));
    EXPECT_EQ(video_test::run_beside_loop("DISPLAY=" + sf.s.x.display() +
                              " xclip -selection clipboard -t image/png -o | identify -format %wx%h -"),
              "5000x1000");
    EXPECT_FALSE(image_ref_to_clipboard("t.none"));
}

}  // namespace
