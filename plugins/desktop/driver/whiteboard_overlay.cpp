/*
 * Draws whiteboard strokes on the X screen, with all the drawing done on one GUI thread. A call
 * from the encoder enters whiteboard_ref, is wrapped as a task by gui_thread::post, travels
 * through Qt's event queue and is run by dispatcher against a whiteboard_impl. There, flush paints
 * into the window's canvas, and paintEvent later copies the canvas to the screen. Mouse and key
 * events of a local overlay go straight from its window to the drawing state, as they already
 * arrive on the GUI thread. Tasks are accepted only between gui_thread::open and the start of its
 * destructor.
 */
#include "plugins/desktop/driver/whiteboard_overlay.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/desktop/vexa/whiteboard.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QRasterWindow>
#include <QRegion>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "QtUtils/queued_handoff.h"

// Last: Xlib defines names (None, Bool) that other headers use.
#include <X11/Xlib.h>

namespace desktop {
namespace {

// The dispatcher casts an event to call_event on the strength of this number alone, so no other
// kind of event sent to it may use the same one.
const QEvent::Type call_event_type = QEvent::Type(QEvent::User + 102);

struct call_event : QEvent {
    explicit call_event(std::function<void()> fn) : QEvent(call_event_type), f(std::move(fn)) {}
    // Also when never delivered: removePostedEvents drops it, and what f
    // holds is released, on the GUI thread.
    ~call_event() override { QtUtils::taken_over(this); }
    std::function<void()> f;
};

class dispatcher : public QObject {
public:
    bool event(QEvent* e) override {
        // Ours came through Qt's queue from post (a no-op for Qt's own).
        QtUtils::taken_over(e);
        if (e->type() != call_event_type)
            return QObject::event(e);
        // Qt does not support exceptions that leave an event handler, so a failed task is logged
        // here and the tasks queued after it still run.
        try {
            static_cast<call_event*>(e)->f();
        } catch (const tovu::exception& x) {
            tovu::fmt_dbg("gui_thread").fmt_verbose("task failed: %1%", x.description());
        } catch (const std::exception& x) {
            tovu::fmt_dbg("gui_thread").fmt_verbose("task failed: %1%", x.what());
        }
        return true;
    }
};

// Guards g_target. post keeps it locked until the event is queued, so the dispatcher cannot be
// destroyed between the null check and postEvent.
std::mutex g_post_mutex;
dispatcher* g_target = nullptr;

class whiteboard_impl;
// Guards g_live, the uncounted pointers to existing drawing states. Through them ~gui_thread finds
// windows whose overlays are still held elsewhere.
std::mutex g_live_mutex;
std::set<whiteboard_impl*> g_live;

// Also false once the application is gone, which makes ~whiteboard_impl leave its Qt objects
// alone.
bool on_gui_thread() { return qApp && QThread::currentThread() == qApp->thread(); }

class WhiteboardWindow : public QRasterWindow {
public:
    WhiteboardWindow(whiteboard_impl* wb, bool local) : m_wb(wb), m_local(local) {}
    QImage canvas;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Source mode copies the canvas pixels with their alpha instead of blending them, so
        // transparent areas replace what was painted before.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(0, 0, canvas);
    }
    void mousePressEvent(QMouseEvent* e) override { notify(e); }
    void mouseMoveEvent(QMouseEvent* e) override { notify(e); }
    void mouseReleaseEvent(QMouseEvent* e) override { notify(e); }
    void keyPressEvent(QKeyEvent* e) override;

private:
    void notify(QMouseEvent* e);
    whiteboard_impl* m_wb;
    bool m_local;
};

// The drawing state on the GUI thread with its window. Strokes are drawn
// into a canvas of the screen's size; the window shows the canvas.
class whiteboard_impl final : public vexa::whiteboard_driver_common {
public:
    // Made on the encoder's thread; the screen is read on the GUI thread
    // (read_screen, the first task posted).
    explicit whiteboard_impl(uint8_t fixed) : whiteboard_driver_common(fixed) {
        std::lock_guard<std::mutex> l(g_live_mutex);
        g_live.insert(this);
    }
    ~whiteboard_impl() override {
        {
            std::lock_guard<std::mutex> l(g_live_mutex);
            g_live.erase(this);
        }
        // Qt objects end on their own thread; off it (the GUI has gone,
        // the process ends) they are left.
        if (!on_gui_thread()) {
            m_timer.release();
            m_window.release();
        }
    }

    void set_pointer_image(vexa::whiteboard_pointer* p) override {
        // Reset first, so that a null pointer, an empty file name or an image that fails to load
        // leaves no image, and draw_pointer falls back to its cross.
        m_pointer_image = QImage();
        m_image_width = m_image_height = -1;
        if (p && !p->file.empty()) {
            QImage img(QString::fromStdString(p->file));
            if (!img.isNull()) {
                m_pointer_image = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
                m_image_width = img.width();
                m_image_height = img.height();
            }
        }
    }

    void read_screen() {
        QScreen* s = QGuiApplication::primaryScreen();
        m_screen = s ? s->geometry() : QRect();
        m_screen_height = m_screen.height();
    }

    // The rectangle passed in is not used; the primary screen is read again. If it changed, an
    // open window is replaced, because its geometry, canvas and snapshot were all made for the old
    // screen.
    void update_geometry(const tovu_abi::Rect&) override {
        const QRect old = m_screen;
        read_screen();
        if (m_window && old != m_screen) {
            close_window();
            open_window();
        }
    }

    void flush() override {
        if (!m_window || !(pending || dirty))
            return;
        dirty = 1;
        QImage& canvas = m_window->canvas;
        if (canvas.size() != m_screen.size())
            canvas = QImage(m_screen.size(), QImage::Format_ARGB32_Premultiplied);
        {
            // The inner block ends the painter before shape_to_strokes reads the canvas. The
            // drawing overrides below use m_painter and do nothing outside this span.
            QPainter p(&canvas);
            m_painter = &p;
            whiteboard_driver_common::flush();
            m_painter = nullptr;
        }
        // The mask has to follow the drawing: with the previous one, new strokes outside the old
        // shape would stay invisible.
        if (!fixed_mode)
            shape_to_strokes();
        m_window->raise();
        m_window->update();
    }

    void begin_draw() override {
        if (!m_painter)
            return;
        QPen pen(fixed_mode ? QColor(0, 0, 255) : QColor(255, 0, 0));
        pen.setWidthF(3.0);
        // Lines end at their points, as the system's strokes do.
        pen.setCapStyle(Qt::FlatCap);
        m_painter->setPen(pen);
        // Without smoothing a stroke has no half-transparent edge pixels, which suits the one-bit
        // mask made in shape_to_strokes.
        m_painter->setRenderHint(QPainter::Antialiasing, false);
    }
    void end_draw() override { m_painter = nullptr; }

    void clear() override {
        if (!m_painter)
            return;
        // In SourceOver mode a transparent fill would change nothing; Source mode really erases.
        // The mode is then set back for whatever is drawn on top.
        m_painter->setCompositionMode(QPainter::CompositionMode_Source);
        m_painter->fillRect(QRect(QPoint(0, 0), m_screen.size()), Qt::transparent);
        m_painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
        if (fixed_mode) {
            // Without a compositor a translucent window shows black: the
            // local overlay shows the screen as it was when it opened,
            // faintly tinted, and takes every click.
            m_painter->drawPixmap(0, 0, m_snapshot);
            // A nearly black colour at a tenth of full opacity: a white pixel of 255 in the
            // snapshot ends near 230.
            m_painter->fillRect(QRect(QPoint(0, 0), m_screen.size()), QColor::fromRgbF(0.01, 0, 0, 0.1));
        }
    }

    void draw_pointer(const tovu_abi::Point& p) override {
        if (!m_painter)
            return;
        // Without an image the pointer is a cross reaching 10 pixels each way: at (100, 50) it
        // runs from (90, 50) to (110, 50) and from (100, 40) to (100, 60).
        if (m_pointer_image.isNull()) {
            draw_line(tovu_abi::Point{p.x - 10, p.y}, tovu_abi::Point{p.x + 10, p.y});
            draw_line(tovu_abi::Point{p.x, p.y - 10}, tovu_abi::Point{p.x, p.y + 10});
            return;
        }
        // The pointer's hot spot is its top-left corner.
        m_painter->drawImage(QRect(p.x, p.y, m_image_width, m_image_height), m_pointer_image);
    }

    void draw_line(const tovu_abi::Point& a, const tovu_abi::Point& b) override {
        if (m_painter)
            m_painter->drawLine(a.x, a.y, b.x, b.y);
    }

    // Does nothing when no window is open, so ~gui_thread can call it for each live drawing state.
    // The state itself stays usable and open_window can follow.
    void close_window() override {
        if (!m_window)
            return;
        m_window->hide();
        g_log.fmt_verbose("closing window");
        m_timer.reset();
        window_shown = 0;
        m_window.reset();
    }

    void open_window() override {
        if (m_window)
            return;
        g_log.fmt_verbose("creating window");
        QScreen* screen = QGuiApplication::primaryScreen();
        // Grabbed before the window exists; later the overlay itself would be in the picture.
        if (fixed_mode && screen)
            m_snapshot = screen->grabWindow(0, m_screen.x(), m_screen.y(), m_screen.width(), m_screen.height());
        m_window.reset(new WhiteboardWindow(this, fixed_mode != 0));
        Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint;
        // The remote overlay must leave the desktop usable, so clicks pass through it and it never
        // takes the focus.
        if (!fixed_mode)
            flags |= Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus;
        m_window->setFlags(flags);
        m_window->setGeometry(m_screen);
        m_window->create();
        const std::string rect = std::to_string(m_screen.x()) + "," + std::to_string(m_screen.y()) + " " +
                                 std::to_string(m_screen.width()) + "x" + std::to_string(m_screen.height());
        const std::string name = fixed_mode ? "local whiteboard" : "remote whiteboard";
        m_window->setTitle(QString::fromStdString(name));
        g_log.fmt_verbose("created window \"%1%\" (%2%) (err:%3% )", name, rect, 0);
        g_log.fmt_verbose("created whiteboard window %1%(err:%2%)", name, 0);
        g_log.fmt_verbose("created whiteboard view %1%, local: %3%(err:%2%)", name, 0, int(fixed_mode));
        // A new QImage holds uninitialised memory. It is cleared before the first mask is taken,
        // so the remote window is shown with nothing visible instead of random pixels.
        m_window->canvas = QImage(m_screen.size(), QImage::Format_ARGB32_Premultiplied);
        m_window->canvas.fill(Qt::transparent);
        if (!fixed_mode)
            shape_to_strokes();
        m_window->show();
        m_window->raise();
        // A window that bypasses the window manager is not given the keyboard by itself, and
        // without it Escape would not arrive.
        if (fixed_mode)
            m_window->requestActivate();
        // Gets flush past its early return even when no stroke is pending.
        dirty = 1;
        flush();
    }

    // Needs an open window, and leaves a timer that already runs as it is. The timer repeats,
    // calling expire about twice a second until close_window deletes it.
    void start_timer() override {
        if (m_timer || !m_window)
            return;
        m_timer.reset(new QTimer);
        QObject::connect(m_timer.get(), &QTimer::timeout, [this] { expire(); });
        m_timer->start(500);
        window_shown = 1;
    }

    // Only the strokes' pixels belong to the window, so the rest of the
    // screen shows through without a compositor.
    void shape_to_strokes() {
        QRegion r(QBitmap::fromImage(m_window->canvas.createAlphaMask()));
        // An empty region would mean no shape at all: the whole window.
        m_window->setMask(r.isEmpty() ? QRegion(-2, -2, 1, 1) : r);
    }

    static const tovu::fmt_dbg g_log;

private:
    QImage m_pointer_image;
    int32_t m_screen_height = 0;
    int32_t m_image_width = -1, m_image_height = -1;
    // Borrowed from flush, which owns the painter on its stack; null outside a drawing pass.
    QPainter* m_painter = nullptr;
    // In desktop coordinates, so its origin need not be (0, 0). The canvas has the same size but
    // starts at (0, 0).
    QRect m_screen;
    QPixmap m_snapshot;
    std::unique_ptr<WhiteboardWindow> m_window;
    std::unique_ptr<QTimer> m_timer;
};

const tovu::fmt_dbg whiteboard_impl::g_log("whiteboard");

void WhiteboardWindow::keyPressEvent(QKeyEvent* e) {
    if (m_local && e->key() == Qt::Key_Escape)
        m_wb->pointer_event(64, tovu_abi::Point{0, 0});
}

// Builds the button mask from what is held after the event: left and right together give 1 + 4 =
// 5, and releasing the last button gives 0.
void WhiteboardWindow::notify(QMouseEvent* e) {
    if (!m_local)
        return;
    uint8_t buttons = 0;
    if (e->buttons() & Qt::LeftButton)
        buttons |= 1;
    if (e->buttons() & Qt::MiddleButton)
        buttons |= 2;
    if (e->buttons() & Qt::RightButton)
        buttons |= 4;
    // localPos counts from the window's corner, which is also the canvas origin, so the screen's
    // offset is not subtracted.
    m_wb->pointer_event(buttons, tovu_abi::Point{int32_t(e->localPos().x()), int32_t(e->localPos().y())});
}

// What the encoder holds: every call goes to the GUI thread, in order,
// with its own reference to the drawing state.
class whiteboard_ref final : public vexa::whiteboard_driver {
public:
    explicit whiteboard_ref(tovu::refc_obj<whiteboard_impl> impl) : m_impl(std::move(impl)) {}
    // The task holds its own reference, so the drawing state outlives this object until the task
    // has run or been dropped.
    ~whiteboard_ref() override {
        // Clears the strokes, which closes an open window.
        later([](whiteboard_impl& w) { w.pointer_event(64, tovu_abi::Point{0, 0}); });
    }
    void set_pointer_image(vexa::whiteboard_pointer* p) override {
        if (p)
            p->add_ref();
        // The caller may let go of the pointer before the task runs, so the closure keeps a
        // reference. shared_ptr makes it copyable, as std::function requires, and calls the
        // deleter for a null pointer too, hence the check in it.
        std::shared_ptr<vexa::whiteboard_pointer> held(p, [](vexa::whiteboard_pointer* q) {
            if (q)
                q->release();
        });
        later([held](whiteboard_impl& w) { w.set_pointer_image(held.get()); });
    }
    void update_geometry(const tovu_abi::Rect& r) override {
        later([r](whiteboard_impl& w) { w.update_geometry(r); });
    }
    void select_tool(uint8_t buttons) override {
        later([buttons](whiteboard_impl& w) { w.select_tool(buttons); });
    }
    void pointer_event(uint8_t buttons, const tovu_abi::Point& p) override {
        later([buttons, p](whiteboard_impl& w) { w.pointer_event(buttons, p); });
    }
    void set_timeout(int32_t seconds) override {
        later([seconds](whiteboard_impl& w) { w.set_timeout(seconds); });
    }
    bool is_supported() override { return true; }

private:
    template <class F>
    void later(F f) {
        // A local copy, because naming m_impl in the lambda would capture this, which may be gone
        // when the task runs. Without a GUI thread the call is dropped silently.
        tovu::refc_obj<whiteboard_impl> impl = m_impl;
        gui_thread::post([impl, f] { f(*impl.get()); });
    }
    tovu::refc_obj<whiteboard_impl> m_impl;
};

tovu::refc_obj<vexa::whiteboard_driver> make_qt_whiteboard(uint8_t fixed_mode) {
    tovu::refc_obj<whiteboard_impl> impl(new whiteboard_impl(fixed_mode));
    // This post is both the test for a GUI thread and the guarantee that the screen is known
    // before any later task. If it is refused, the caller gets the headless whiteboard.
    if (!gui_thread::post([impl] { impl.get()->read_screen(); }))
        return vexa::create_headless_whiteboard(fixed_mode);
    return tovu::refc_obj<vexa::whiteboard_driver>(new whiteboard_ref(impl));
}

}  // namespace

// QGuiApplication keeps references to argc and argv, so they must outlive it. Members are
// destroyed in reverse order, which puts app before them.
struct gui_thread::state {
    std::string display;
    // Must equal the number of strings that open puts in args; the closing null pointer in argv is
    // not counted.
    int argc = 5;
    std::vector<std::string> args;
    std::vector<char*> argv;
    std::unique_ptr<QGuiApplication> app;
    std::unique_ptr<dispatcher> target;
};

std::unique_ptr<gui_thread> gui_thread::open(const std::string& display) {
    // Qt ends the process when it cannot connect; ask first.
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return nullptr;
    XCloseDisplay(d);
    // Qt ends the process with exit() when the display goes away; the
    // streamer's other threads still run, so it ends as its main would,
    // without static destructors.
    static std::once_flag once;
    // Registered once per process, however often open is called. From then on any exit() ends with
    // status 1, so an end with another status has to go through _exit.
    std::call_once(once, [] {
        atexit([] {
            tovu::fmt_dbg("gui_thread").fmt_verbose("display gone, ending");
            tovu::errlog::wait_for_flush();
            _exit(1);
        });
    });
    std::unique_ptr<gui_thread> g(new gui_thread);
    g->m_state.reset(new state);
    state& s = *g->m_state;
    s.args = {"vexa_stream", "-platform", "xcb", "-display", display};
    // argv points into these strings, so args must not change from here on.
    for (auto& a : s.args)
        s.argv.push_back(&a[0]);
    s.argv.push_back(nullptr);
    s.app.reset(new QGuiApplication(s.argc, s.argv.data()));
    // Overlays come and go; otherwise closing the last one would end the event loop.
    s.app->setQuitOnLastWindowClosed(false);
    s.target.reset(new dispatcher);
    // Published last, so post accepts tasks only when the application and the dispatcher are
    // complete.
    std::lock_guard<std::mutex> l(g_post_mutex);
    g_target = s.target.get();
    return g;
}

// The order matters: refuse new tasks, drop the queued ones, close the windows while the
// application still exists, and only then destroy the dispatcher and the application.
gui_thread::~gui_thread() {
    {
        std::lock_guard<std::mutex> l(g_post_mutex);
        g_target = nullptr;
    }
    // Tasks not run yet release what they hold here, on this thread.
    QCoreApplication::removePostedEvents(m_state->target.get());
    {
        // Taken only after the queue is emptied: dropping a task can destroy a whiteboard_impl,
        // whose destructor locks this same non-recursive mutex.
        std::lock_guard<std::mutex> l(g_live_mutex);
        for (whiteboard_impl* w : g_live)
            w->close_window();
    }
    m_state->target.reset();
    m_state->app.reset();
}

bool gui_thread::post(std::function<void()> f) {
    std::lock_guard<std::mutex> l(g_post_mutex);
    if (!g_target)
        return false;
    call_event* e = new call_event(std::move(f));
    QtUtils::handed_over(e);
    // Qt owns the event from here and the GUI thread may already have run and deleted it, so e
    // must not be touched afterwards.
    QCoreApplication::postEvent(g_target, e);
    return true;
}

void gui_thread::run() { m_state->app->exec(); }

void gui_thread::quit() {
    // Queued as a task because a direct quit has no effect before the loop runs; the task waits in
    // the queue until run starts.
    post([] { QCoreApplication::quit(); });
}

// The check for a GUI thread is made at each creation, so this may be called before
// gui_thread::open.
void install_qt_whiteboard() { vexa::set_whiteboard_factory(&make_qt_whiteboard); }

}  // namespace desktop
