/*
 * Shows QML pages in windows that each have their own engine, and binds each window to one node of
 * the state tree. A page path becomes a file through page_expand; open_page then switches the
 * node, enters the window in the map of open pages and queues reload_, which sets the context
 * properties and loads the source from the event loop. Closing runs through the window's event
 * handler, which waits for unanswered message boxes, drops the page key and deletes the window a
 * little later. Ending the process is separate: qml_on_terminate asks the loop to quit and arms a
 * timed kill, and qml_orderly_end calls it off.
 */
#include "qml_velmora/qml_files.h"

#include <QCoreApplication>
#include <QEvent>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QMenuBar>
#include <QQmlError>
#include <QScreen>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "QtUtils/qtutils_util.h"
#include "QtUtils/tr_engine_translator.h"
#include "common/configuration.h"
#include "common/product.h"
#include "common/plugin_abi.h"
#include "common/plugin_def.h"
#include "tovu-rpt/config_store.h"
#include "qml_velmora/webapi_grids.h"
#include "tovu-rpt/exception.h"
#include "qml_velmora/font_scaling.h"
#include "tovu-rpt/files.h"
#include "qml_velmora/gui_executor.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/process.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/url.h"
#include "qml_velmora/video_frames.h"
#include "qml_velmora/view_proxy.h"
#include "qml_velmora/application.h"
#include "qml_velmora/vorq_state.h"

namespace velmora_qml {

namespace {
const tovu::errlog g_view_log("VorqQuickView");
const tovu::errlog g_page_log("qml");

// Guards g_page_sink only; the kill has its own mutex below.
std::mutex g_mutex;
std::function<void(const std::string&)> g_page_sink;
// Incremented before use, so the first page is dlg1.qml. Atomic, since pages may be saved from
// several threads at once.
std::atomic<int> g_dialog_number{0};
}  // namespace

void set_page_log(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_page_sink = std::move(sink);
}

namespace {
// The kill is for an event loop that does not end; once it has, the orderly
// end runs to its own bounds (under a sanitizer it takes longer than 500 ms).
std::mutex g_end_mutex;
// Signalled after g_orderly_end has been set under g_end_mutex; the flag, not the signal, decides
// whether the kill happens.
std::condition_variable g_end_begun;
bool g_orderly_end = false;

class terminate_program_thread : public tovu::thread {
public:
    terminate_program_thread() : tovu::thread(false, std::string(), 0) {}
    void run() override {
        // Taken before the wait, so an end that began before this thread got to run is seen at
        // once through the flag.
        std::unique_lock<std::mutex> l(g_end_mutex);
        // The predicate's value is the result: true means the orderly end began and the thread
        // simply finishes, false means 500 ms went by without it. A spurious wake-up only checks
        // the flag again.
        if (!g_end_begun.wait_for(l, std::chrono::milliseconds(500), [] { return g_orderly_end; }))
            tovu::silent_terminate(false);
    }
};

// The armed kill, joined by the orderly end (under g_end_mutex).
std::unique_ptr<terminate_program_thread> g_kill;
}  // namespace

void qml_orderly_end() {
    std::unique_ptr<terminate_program_thread> kill;
    {
        std::lock_guard<std::mutex> l(g_end_mutex);
        g_orderly_end = true;
        // Taken out under the lock but joined after it is released: the waiting thread needs
        // g_end_mutex to return from its wait, so joining while holding it would deadlock.
        kill.swap(g_kill);
    }
    g_end_begun.notify_all();
    if (kill)
        kill->join();
}

void qml_on_terminate() {
    g_page_log.fmt_verbose("terminate");
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no event loop to quit, so the process is ended at
    // once.
    if (!app) tovu::silent_terminate(false);
    // quit() may be called from any thread.
    QCoreApplication::quit();
    // Held until the function returns. The new thread locks the same mutex first, so its half
    // second starts after that, and two requests cannot both arm a kill.
    std::lock_guard<std::mutex> l(g_end_mutex);
    // Armed once: the first request's half second bounds the loop's end.
    if (g_orderly_end || g_kill) return;
    try {
        g_kill.reset(new terminate_program_thread());
        g_kill->start_joinable();
    } catch (...) {
        // With no thread to bound the event loop, the process is ended now rather than left to a
        // loop that may never return.
        tovu::silent_terminate(false);
    }
}

void page_log(const std::string& text) {
    std::function<void(const std::string&)> sink;
    {
        // The sink is copied under the lock and called outside it, so a sink may itself call
        // page_log or set_page_log without deadlocking.
        std::lock_guard<std::mutex> l(g_mutex);
        sink = g_page_sink;
    }
    if (sink)
        sink(text);
    else
        g_page_log.fmt_verbose("%1%", text);
}

}  // namespace velmora_qml

// The page's handlers are those of a VorqState item on the same node, so
// they reach JavaScript the one way every item's do.
VorqPageState::VorqPageState(const std::string& path, QQmlEngine* engine, QObject* parent)
    : QObject(parent), m_state(plugin_abi::g_init_ifc->root_state()->sub(xapi_in<std::string>(path))) {
    // Owned by this object as its child, so the handlers that handle() adds go when the page state
    // is deleted.
    m_item = new State(this);
    // An object made in C++ has no QML context of its own; it is given the engine's root context
    // before it is bound to the path.
    QQmlEngine::setContextForObject(m_item, engine->rootContext());
    m_item->setRootPath(QString::fromStdString(path));
}

VorqPageState::~VorqPageState() = default;

QVariant VorqPageState::get(const QString& name) const {
    vorqjson::element e;
    // A missing value gives an invalid QVariant, which QML sees as undefined; VorqQuickView::state
    // gives an empty string instead.
    if (!m_state.state_get(name.toStdString(), e)) return QVariant();
    return QtUtils::fromJsonElement(e);
}

void VorqPageState::set(const QString& name, const QVariant& value) {
    try {
        m_state.state_set(name.toStdString(), toJsonElement(value));
    } catch (const tovu::exception& e) {
        // A failed conversion or write ends here as a log line; the page gets no exception and no
        // return value to test.
        velmora_qml::g_page_log.fmt_verbose("error creating json elements: %1%", e.description());
    }
}

void VorqPageState::call(const QString& name, const QVariant& argument) {
    try {
        m_state.state_callback_invoke(name.toStdString(), toJsonElement(argument), false);
    } catch (const tovu::exception& e) {
        velmora_qml::g_page_log.fmt_verbose("error creating json elements: %1%", e.description());
    }
}

bool VorqPageState::handle(const QString& name, const QJSValue& fn) { return m_item->handlerAdd(name, fn); }

QString VorqPageState::pageUrl(const QString& path) const {
    const std::string file = page_expand(path.toStdString());
    if (file.empty() || !QFileInfo::exists(QString::fromStdString(file))) return QString();
    return QUrl::fromLocalFile(QString::fromStdString(file)).toString();
}

void VorqPageState::log(const QString& text) const { velmora_qml::page_log(text.toStdString()); }

namespace velmora_qml {
int32_t g_qml_view_count = 0;
}  // namespace velmora_qml

namespace {

// Open pages by page key; GUI thread only.
QMap<QString, VorqQuickView*>& open_pages() {
    // Made on first use, so it does not depend on the initialisation order of other globals.
    static QMap<QString, VorqQuickView*> pages;
    return pages;
}

// A state path as the tree binds it: without the final dot of a page key.
std::string binding_path(const QString& normalised) {
    // For example "a.b." becomes "a.b", while "a.b" and the empty path stay as they are. This
    // undoes normalisedStatePath.
    std::string path = normalised.toUtf8().toStdString();
    if (!path.empty() && path.back() == '.') path.pop_back();
    return path;
}

// Whether F5 reloads pages: "allow_refresh" "true" under "config.qml.debug"
// when the first window was made.
bool g_allow_refresh = false;

// Null when there is no application or it is of another class, so callers test the result.
QMLApplication* application() { return qobject_cast<QMLApplication*>(QCoreApplication::instance()); }

}  // namespace

void VorqQuickView::init() {
    // The initialiser of a local static runs once, even with concurrent callers; later calls of
    // init() do nothing.
    static const bool done = [] {
        // The grids' registry and the plug-ins' file selection are set up
        // where they are defined; their counter registers itself.
        plugin_abi::g_init_ifc->register_counter("qml_view_count", &velmora_qml::g_qml_view_count);
        plugin_abi::g_init_ifc->register_counter("qml_view_proxy_count", &velmora_qml::g_qml_view_proxy_count);
        // Gives the web API the current language before a window can make its first call.
        update_webapi_lng(QtUtils::TrEngineTranslator::get()->current_language);
        delete new QMenuBar();
        return true;
    }();
    (void)done;
}

std::string VorqQuickView::getQmlFolder(const std::string& name) {
    std::string folder = tovu::dirname(velmora_qml::get_resource_path("", "."));
    // A lookup that yields no real folder falls back to the install location, so the import paths
    // do not depend on the working directory.
    if (folder == ".") folder = velmora::get_loc_installed();
    return folder + "/" + name;
}

VorqQuickView::VorqQuickView(QWindow* parent) : QQuickView(parent), m_context(rootContext()) {
    // Windows end through their own close, never by a page's garbage
    // collector, however a page got hold of one.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
    // The address tells living windows apart in object names; it may be used again once a window
    // is gone.
    const QString id = QString::number(reinterpret_cast<quintptr>(this));
    setObjectName("VorqQuickView:" + id);
    engine()->setObjectName("VorqQuickViewEngine:" + id);
    static std::once_flag first;
    // Read once for the process: a later change of the setting does not reach windows that are
    // already open or still to come.
    std::call_once(first, [] {
        g_allow_refresh = velmora::configuration_simple("config.qml.debug")->get("allow_refresh") == "true";
    });
    // The user's stored choice; pageWindowOpen replaces it with the opener's grid before the page
    // loads.
    m_default_grid = xstd::get_config_string_ex(xstd::storage_user, "Velmora\\default_grid");
    velmora_qml::webapi2_obj::prepare_grid(m_default_grid);
    // The bundle's libraries, then Qt's own modules, which this system
    // installs outside the bundle.
    engine()->setImportPathList({QString::fromStdString(getQmlFolder("qml_lib")),
                                 QString::fromStdString(getQmlFolder("qml/dialogs")),
                                 QLibraryInfo::location(QLibraryInfo::Qml2ImportsPath)});
    m_context->setContextProperty("Vorq", this);
    m_context->setContextProperty("VorqApp", QCoreApplication::instance());
    connect(this, &QQuickView::statusChanged, this, &VorqQuickView::handleStatusChanged);
    connect(this, &QWindow::visibleChanged, this, &VorqQuickView::visiblityChanged);
    // With a threaded render loop this signal comes from the render thread; the direct connection
    // runs the slot there instead of queueing it to the GUI thread.
    connect(this, &QQuickWindow::beforeRendering, this, &VorqQuickView::onBeforeRendering, Qt::DirectConnection);
    // The screen is the sender here, so disconnecting the window's own signals does not cover this
    // connection; its handle is kept for the destructor.
    if (QScreen* s = screen())
        m_screen_connection = connect(s, &QScreen::virtualGeometryChanged, this, &VorqQuickView::screenGeometryChanged);
    // The engine does not take ownership of its interceptor; the destructor deletes it.
    engine()->setUrlInterceptor(new VorqQuickViewInterceptor());
    // Qt.quit() from a page ends the event loop.
    connect(engine(), &QQmlEngine::quit, QCoreApplication::instance(), &QCoreApplication::quit,
            Qt::QueuedConnection);
    velmora_qml::install_font_scaling(engine());
    video_frames::watch_window(this);
    // A window that was never shown still closes through its close event.
    create();
}

VorqQuickView::~VorqQuickView() {
    // What Qt's window does as it ends (hiding, for one) is no longer ours.
    disconnect(this, nullptr, this, nullptr);
    disconnect(m_screen_connection);
    // Before the members go, so that openPage cannot hand out a window that is being destroyed.
    unregister_page();
    // The page goes before the node and the interceptor it uses.
    setSource(QUrl());
    // As a child it would otherwise last until QObject's destructor, which leaves no control over
    // whether it goes before or after the engine.
    delete m_state;
    m_state = nullptr;
    // Fetched before it is cleared, as the engine holds the only pointer to it.
    QQmlAbstractUrlInterceptor* interceptor = engine()->urlInterceptor();
    engine()->setUrlInterceptor(nullptr);
    delete interceptor;
    // Boxes still waiting belong to the queue and are deleted, null entries included without
    // effect; the box on screen is only closed.
    for (QMessageBox* box : m_box_queue) delete box;
    if (m_current_box) m_current_box->close();
}

QString VorqQuickView::normalisedStatePath(const QString& path) {
    // For example "a.b" becomes "a.b.", and "a.b." is returned unchanged.
    return path.isEmpty() || path.endsWith('.') ? path : path + '.';
}

VorqQuickView* VorqQuickView::openPage(const QString& key) { return open_pages().value(key, nullptr); }

void VorqQuickView::unregister_page() {
    if (m_page_key.isEmpty()) return;
    auto it = open_pages().find(m_page_key);
    // The entry may belong to another window. If A and then B register the same key, B's entry
    // replaces A's, and closing A must leave B findable.
    if (it != open_pages().end() && it.value() == this) open_pages().erase(it);
    m_page_key.clear();
}

void VorqQuickView::register_page() {
    unregister_page();
    // Built from m_page_path and m_state_path, so both must be set first. Page "qml/x.qml" on node
    // "a.b" gives "qml/x.qml#a.b.".
    m_page_key = m_page_path + '#' + normalisedStatePath(QString::fromStdString(m_state_path));
    // A duplicate key is reported but not refused; the newest window takes the entry.
    if (open_pages().contains(m_page_key))
        qCritical("openPage already registered: %d", m_open_depth);
    open_pages()[m_page_key] = this;
}

bool VorqQuickView::event(QEvent* e) {
    if (e->type() != QEvent::Close) return QQuickView::event(e);
    const QVariant shutdown_value = QMLApplication::contextVariables.value("shutdown");
    const bool shutdown = shutdown_value.isValid() && shutdown_value.toBool();
    velmora_qml::g_view_log.fmt_verbose("close event gui:%1%, root:%2% page:%3% shutdown:%4%",
                                        normalisedStatePath(QtUtils::fromUtf8(m_state_path)).toStdString(),
                                        m_page_url.toString().toStdString(), m_page_path.toStdString(), shutdown);
    // A program shutdown does not wait for answers, so the boxes are closed first. A window that
    // is already closing accepts further close events without scheduling a second deletion.
    if (shutdown || m_closing) {
        closeAllDialogs();
        e->accept();
        if (m_closing) return true;
    }
    // A box waits for its window: the window stays until it is answered.
    if (!m_box_queue.isEmpty() || m_current_box) {
        // Returning true marks the event as handled, while ignore() is what keeps the window open.
        e->ignore();
        return true;
    }
    // The base class lets the page refuse through the window's closing signal; during shutdown the
    // next line overrules a refusal.
    const bool result = QQuickView::event(e);
    if (shutdown) e->accept();
    if (e->isAccepted() && !m_closing) {
        // Set before startClose is emitted, so a close or open_page call made by a receiver
        // already finds the window closing.
        m_closing = true;
        // The key is given up at once, not at deletion, so the same page can be opened in a new
        // window during the 100 ms that remain.
        unregister_page();
        emit startClose();
        if (visibility() == QWindow::FullScreen) showNormal();
        QTimer::singleShot(100, this, &QObject::deleteLater);
    }
    return result;
}

void VorqQuickView::focusInEvent(QFocusEvent* e) {
    if (QMLApplication* app = application())
        app->onRootChanged(normalisedStatePath(QtUtils::fromUtf8(m_state_path)));
    QQuickView::focusInEvent(e);
}

void VorqQuickView::keyPressEvent(QKeyEvent* e) {
    // pageOpen sets this flag and pageHelper does not, so Alt+Shift+F works only in windows that
    // carry it. The key still goes on to the page afterwards.
    if ((flags() & Qt::WindowFullscreenButtonHint) && e->key() == Qt::Key_F &&
        (e->modifiers() & Qt::AltModifier) && (e->modifiers() & Qt::ShiftModifier))
        toggleFullScreenMode();
    QQuickView::keyPressEvent(e);
}

void VorqQuickView::keyReleaseEvent(QKeyEvent* e) {
    QQuickView::keyReleaseEvent(e);
    // Clears the component cache as well, since otherwise the engine would reuse compiled
    // components and miss edited files.
    if (g_allow_refresh && e->key() == Qt::Key_F5) reload_(true);
}

void VorqQuickView::showEvent(QShowEvent* e) {
    // Placed before the base class handles the event, so the window does not appear first and then
    // jump.
    place_once();
    QQuickView::showEvent(e);
}

void VorqQuickView::place_once() {
    // Before its page has given it a size there is nothing to centre; a
    // window that was put somewhere stays there.
    if (m_placed || !rootObject()) return;
    // Set before the checks below: the decision is made once, even when it is to leave the window
    // where it is.
    m_placed = true;
    // The position (0, 0) counts as not placed.
    if (position() != QPoint()) return;
    QScreen* s = screen();
    if (!s) return;
    QRect frame = frameGeometry();
    frame.moveCenter(s->availableGeometry().center());
    const QRect area = s->availableGeometry();
    // A frame larger than the screen keeps its title bar reachable. With an area 800 high starting
    // at 25 and a frame 900 high, centring gives a top of -25, which is raised to 25.
    setFramePosition(QPoint(std::max(area.left(), frame.left()), std::max(area.top(), frame.top())));
}

void VorqQuickView::putInFront_() {
    show();
    raise();
    requestActivate();
}

// The window is the timer's context, so nothing runs if it is destroyed within the 100 ms.
void VorqQuickView::putInFront() { QTimer::singleShot(100, this, &VorqQuickView::putInFront_); }

bool VorqQuickView::open_page(const QString& pagePath, const QString& statePath) {
    // A window that is closing, or has been told to close after its boxes, takes no new page.
    if (m_closing || m_close_at_end) return false;
    if (m_open_depth > 1) velmora_qml::g_view_log.fmt_verbose("pageOpen_intern recursion: %1%", m_open_depth);
    const std::string file = page_expand(pagePath.toUtf8().toStdString());
    // Checked before anything changes, so a failed open leaves the current page, node and key in
    // place.
    if (file.empty() || !tovu::file_exists(file)) return false;
    ++m_open_depth;
    const QString normalised = normalisedStatePath(statePath);
    velmora_qml::g_view_log.fmt_verbose("opening page: %2% state: %1%", normalised.toStdString(), file);
    unregister_page();
    m_settings_dirty = true;
    const std::string bound = binding_path(normalised);
    // Opening another page on the same node keeps the node object, and with it the handlers
    // already added to it.
    if (!m_state || bound != m_state_path) {
        VorqPageState* old = m_state;
        m_state = new VorqPageState(bound, engine(), this);
        m_state_path = bound;
        // The call can come from the old page's own script or handler, so the old node is deleted
        // from the event loop, not under the running code.
        if (old) old->deleteLater();
    }
    m_page_url = QUrl::fromLocalFile(QString::fromStdString(file));
    m_page_path = pagePath;
    register_page();
    // Only queues the load, so true from this function means the file exists and was accepted; QML
    // errors show up later in handleStatusChanged.
    reload(false);
    --m_open_depth;
    return true;
}

bool VorqQuickView::pageHelper(QString pagePath, QString statePath) {
    // Hiding a helper window does not close it.
    disconnect(this, &QWindow::visibleChanged, this, &VorqQuickView::visiblityChanged);
    return open_page(pagePath, statePath);
}

bool VorqQuickView::pageOpen(QString pagePath, QString statePath, bool) {
    // Done once per window: connecting again on each open would make one language change reload
    // the page several times.
    if (m_first_open) {
        m_first_open = false;
        setFlags(Qt::Window | Qt::WindowFullscreenButtonHint);
        connect(QtUtils::TrEngineTranslator::get(), &QtUtils::TrEngineTranslator::retranslateUi, this,
                &VorqQuickView::requestReload, Qt::QueuedConnection);
    }
    return open_page(pagePath, statePath);
}

bool VorqQuickView::pageWindowOpen(QString pagePath, QString statePath, bool modal, bool queued) {
    if (m_open_depth > 1) velmora_qml::g_view_log.fmt_verbose("pageOpen recursion: %1%", m_open_depth);
    ++m_open_depth;
    VorqQuickView* view = new VorqQuickView();
    // Still in time for the page, since reload_ reads the grid later, from the event loop.
    view->m_default_grid = m_default_grid;
    if (modal) {
        closeAllDialogs();
        // A window-modal window blocks its transient parent, so both settings are needed to hold
        // this window until the new one closes.
        view->setTransientParent(this);
        view->setModality(Qt::WindowModal);
    }
    const bool ok = view->pageOpen(pagePath, statePath, queued);
    if (ok) {
        if (isVisible() && !queued) {
            const QRect g = geometry();
            velmora_qml::g_view_log.fmt_verbose("geometry x:%1% y:%2%", g.width(), g.height());
            if (g.width() > 0 && g.height() > 0) {
                // Cascades from the opener: from 100,80 at 800 by 600 the new window is put at
                // 120,100 with the same size. Marking it placed stops place_once from centring it.
                view->setGeometry(g.x() + 20, g.y() + 20, g.width(), g.height());
                view->m_placed = true;
            }
        }
        // Posted after the reload_ that pageOpen queued on the same window, so the page is loaded
        // before the window is shown.
        QMetaObject::invokeMethod(view, &VorqQuickView::putInFront_, Qt::QueuedConnection);
    } else {
        view->deleteLater();
    }
    --m_open_depth;
    return ok;
}

void VorqQuickView::requestReload() { QTimer::singleShot(0, this, [this] { reload_(); }); }

// Queued whatever the argument, because a page may call this on itself and loading at once would
// delete it while its script runs.
void VorqQuickView::reload(bool) { QMetaObject::invokeMethod(this, "reload_", Qt::QueuedConnection); }

void VorqQuickView::reload_(bool clear_cache) {
    if (clear_cache) engine()->clearComponentCache();
    // The properties are set before setSource, so the new page's bindings find them from the
    // start.
    m_context->setContextProperty("rootPath", QtUtils::fromUtf8(m_state_path));
    m_context->setContextProperty("gridConf", QtUtils::fromUtf8(m_default_grid));
    // Applied after the two above and before vorqState: a variable named "rootPath" or "gridConf"
    // overrides the window's value, but one named "vorqState" does not last.
    for (auto it = QMLApplication::contextVariables.cbegin(); it != QMLApplication::contextVariables.cend(); ++it)
        m_context->setContextProperty(it.key(), it.value());
    // The pages' own context property for their node.
    m_context->setContextProperty("vorqState", m_state);
    setCursor(Qt::ArrowCursor);
    // Loads again even when the URL is unchanged, which is what makes this a reload; the old root
    // object is deleted.
    setSource(m_page_url);
    // Set after loading: under Qt's default mode the first page gives the window its size, and
    // from here on the page follows the window.
    setResizeMode(QQuickView::SizeRootObjectToView);
    // A page that showed its window while it was made is placed now that
    // it has its size.
    if (isVisible()) place_once();
}

void VorqQuickView::handleStatusChanged(QQuickView::Status status) {
    if (status == QQuickView::Ready) return;
    for (const QQmlError& e : errors()) velmora_qml::g_view_log.fmt_verbose("error: %1%", e.toString().toStdString());
}

void VorqQuickView::visiblityChanged(bool de) {
    if (de) return;
    // Disconnected first, because closing hides the window too and would otherwise queue another
    // close. Queued, so close() does not run inside the hide that caused it.
    disconnect(this, &QWindow::visibleChanged, this, &VorqQuickView::visiblityChanged);
    QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
}

void VorqQuickView::onBeforeRendering() {
    // The texture size is asked once per process (video_frames::watch_window).
    disconnect(this, &QQuickWindow::beforeRendering, this, &VorqQuickView::onBeforeRendering);
}

void VorqQuickView::qml_SetQObjectParent(QObject* s, QObject* parent) {
    if (s) s->setParent(parent);
}

QString VorqQuickView::pageKey() { return m_page_key; }

QVariant VorqQuickView::getOpenPage(QString pagePath, QString statePath) {
    // The key as given: a caller names a state path with its final dot.
    VorqQuickView* view = openPage(pagePath + '#' + statePath);
    // The proxy has no parent: the page's collector owns it.
    return QVariant::fromValue(static_cast<QObject*>(view ? new VorqQuickViewProxy(view) : nullptr));
}

QVariant VorqQuickView::state(QString path) {
    // The node exists from the first successful open_page on; the functions here that use m_state
    // need an opened page.
    const vorqjson::element e = m_state->state().state_get_raw(path.toUtf8().toStdString());
    return e.is_null() ? QVariant(QString()) : QtUtils::fromJsonElement(e);
}

QVariant VorqQuickView::stateFromRoot(QString path) {
    // Takes a full path from the root of the tree, where state() takes one relative to the page's
    // node.
    const plugin::state root(plugin_abi::g_init_ifc->root_state());
    const vorqjson::element e = root.state_get_raw(path.toUtf8().toStdString());
    return e.is_null() ? QVariant(QString()) : QtUtils::fromJsonElement(e);
}

qlonglong VorqQuickView::stateSize(QString path) {
    return qlonglong(m_state->state().state_get_size(path.toUtf8().toStdString()));
}

void VorqQuickView::stateSet(QString path, QVariant str) {
    try {
        // QML hands over objects and arrays wrapped in a QJSValue; they are unwrapped to plain
        // variants before the conversion to JSON.
        if (str.canConvert<QJSValue>()) str = str.value<QJSValue>().toVariant();
        m_state->state().state_set(path.toUtf8().toStdString(), toJsonElement(str), false);
    } catch (const tovu::exception& e) {
        velmora_qml::g_view_log.fmt_verbose("error creating json elements: %1%", e.description());
    }
}

void VorqQuickView::stateDel(QString path) {
    try {
        m_state->state().state_del(path.toUtf8().toStdString());
    } catch (const tovu::exception& e) {
        velmora_qml::g_view_log.fmt_verbose("error creating json elements: %1%", e.description());
    }
}

void VorqQuickView::qml_assert(bool val, QString def) {
    if (!val) velmora_qml::g_view_log.fmt_verbose("QML Assert: %1%", def.toStdString());
}

QVariant VorqQuickView::currentWindowState() { return QVariant(int(windowState())); }

QString VorqQuickView::platform() { return QStringLiteral("mac"); }

void VorqQuickView::toggleFullScreenMode() {
    if (windowState() == Qt::WindowMinimized) return;
    tovu::errlog("qml_view").fmt_verbose("toggle full screen mode");
    const plugin::state& node = m_state->state();
    if (windowState() == Qt::WindowFullScreen) {
        // Zero is Qt::WindowNoState, so a node without a saved value goes back to a normal window.
        long long saved = 0;
        node.state_get("desktop.window.saved_state", saved);
        if (saved == Qt::WindowMaximized)
            showMaximized();
        else
            showNormal();
        return;
    }
    // Saved before the switch, since windowState() changes with it. A maximised window stores
    // Qt::WindowMaximized, and the next toggle brings it back maximised.
    node.state_set("desktop.window.saved_state", static_cast<long long>(windowState()));
    showFullScreen();
    requestActivate();
}

void VorqQuickView::stack(QString str) {
    if (!str.isEmpty()) tovu::errlog("stack").fmt_verbose("%1%", str.toStdString());
}

void VorqQuickView::updateCursor(Qt::CursorShape shape) {
    // Qt::ArrowCursor is 0, so the arrow means restore and higher shapes push an override. Qt
    // stacks overrides: two calls with a wait cursor need two with the arrow.
    if (shape <= Qt::ArrowCursor)
        QGuiApplication::restoreOverrideCursor();
    else
        QGuiApplication::setOverrideCursor(QCursor(shape));
}

void VorqQuickView::callJSFunction(QString name, QVariant data) {
    QObject* root = rootObject();
    if (!root) return;
    if (data.canConvert<QJSValue>()) data = data.value<QJSValue>().toVariant();
    // Runs later from the event loop with no result. The function must take one argument, since
    // the call is matched by name and a single QVariant.
    QMetaObject::invokeMethod(root, name.toUtf8().constData(), Qt::QueuedConnection, Q_ARG(QVariant, data));
}

void VorqQuickView::closeAllDialogs(QString tag) {
    QList<QMessageBox*> taken;
    if (tag.isEmpty()) {
        taken = m_box_queue;
        m_box_queue.clear();
        if (m_current_box) taken.push_back(m_current_box);
    } else {
        // The tag map also covers the box on screen, so a tagged call can close it while other
        // boxes stay queued.
        for (auto it = m_box_tags.begin(); it != m_box_tags.end(); ++it)
            if (it.value() == tag) taken.push_back(it.key());
        for (QMessageBox* box : taken) m_box_queue.removeAll(box);
    }
    // All bookkeeping is dropped before a box is closed or deleted, so code that runs during a
    // close finds no entries for boxes that are going.
    for (QMessageBox* box : taken) m_box_tags.remove(box);
    for (QMessageBox* box : taken) {
        // A null entry is closeAtEnd's request to close, with nothing to delete.
        if (!box) continue;
        if (box == m_current_box)
            box->close();
        else
            delete box;
    }
}

void VorqQuickView::closeAtEnd() {
    // From now on open_page refuses new pages; the null box waits behind the boxes already queued.
    m_close_at_end = true;
    queueMessageBox(nullptr);
}

std::string page_expand(const std::string& path) {
    // Refuses two dots anywhere, even inside a file name such as "qml/a..b.qml".
    if (path.find("..") != std::string::npos) return std::string();
    // The slash is part of each prefix, so "qml_other/x.qml" does not match "qml/". Whether the
    // file exists is left to the callers.
    for (const char* folder : {"qml/", "qml_lib/"})
        if (path.compare(0, strlen(folder), folder) == 0) return velmora_qml::get_resource_path("", path);
    // 12 is the length of "qml_runtime/". The prefix stays in the result, so
    // "qml_runtime/dlg1.qml" lands in that folder under the instance folder.
    if (path.compare(0, 12, "qml_runtime/") == 0) return velmora::get_loc_instance() + "/" + path;
    return std::string();
}

QUrl VorqQuickViewInterceptor::intercept(const QUrl& url, DataType type) {
    if (url.scheme() != QLatin1String("runtime")) return url;
    tovu::errlog("url").fmt_verbose("load: %1% type: %2% scheme: %3%", url.toString().toStdString(), int(type),
                                    url.scheme().toStdString());
    // Decoded first, so page_expand tests the real characters and not escapes. For host "qml" and
    // path "/dialogs/a.qml" this gives "qml//dialogs/a.qml"; the doubled slash still matches the
    // prefix and names the same file.
    const QString path = url.host(QUrl::FullyDecoded) + "/" + url.path(QUrl::FullyDecoded);
    const std::string file = page_expand(QtUtils::toUtf8(path));
    // A path that page_expand refuses becomes an empty URL, so nothing is loaded for it.
    return file.empty() ? QUrl() : QUrl::fromLocalFile(QtUtils::fromUtf8(file));
}

VorqQuickView* openQMLFile(const std::string& path, bool helper, const std::string& state_path) {
    velmora_qml::g_view_log.fmt_verbose("opening: %1%", path);
    const std::string file = page_expand(path);
    // Tested before the window is made, so a wrong path costs no engine and leaves nothing to
    // delete.
    if (file.empty() || !QFileInfo::exists(QString::fromStdString(file))) return nullptr;
    // Has no parent: after an accepted close the window deletes itself, so callers must not keep
    // the pointer past that.
    VorqQuickView* view = new VorqQuickView();
    const QString page = QtUtils::fromUtf8(path), state = QtUtils::fromUtf8(state_path);
    if (helper)
        view->pageHelper(page, state);
    else
        view->pageOpen(page, state, false);
    return view;
}

std::string saveQMLDialogData(const std::string& qml) {
    // Each call gets its own number, so two threads saving at the same time write different files.
    const int n = ++velmora_qml::g_dialog_number;
    try {
        const std::string folder = velmora::get_loc_instance() + "/qml_runtime";
        tovu::create_directory(folder);
        tovu::put_file(folder + "/dlg" + std::to_string(n) + ".qml", qml);
    } catch (const tovu::exception& e) {
        velmora_qml::g_view_log.fmt_verbose("failed to save qml dialog data: %1%", e.description());
        return std::string();
    }
    return "qml_runtime/dlg" + std::to_string(n) + ".qml";
}

namespace {

// The help site is "help_host" under "config.options"; without it, the
// product's own.
const char* const k_help_host = "help.velmora.com";

std::string help_topic_url(const std::string& topic) {
    const velmora::configuration_ptr options = velmora::configuration_simple("config.options");
    std::string host = options->get("help_host");
    if (host.empty()) host = k_help_host;
    std::string url = "http://" + host + "/r301?program=velmora&platform=" + tovu::platform() +
                      "&os=" + tovu::os_version() + "&version=" + velmora::velmora_version() +
                      "&topic=" + urlencode(topic, urlencode_strict, true) +
                      "&language=" + QtUtils::TrEngineTranslator::get()->current_language;
    // The parameter is left out entirely when no customization is configured.
    const std::string custom = options->get("customization");
    if (!custom.empty()) url += "&custom=" + urlencode(custom, urlencode_strict, true);
    return url;
}

}  // namespace

void VorqQuickView::showTopic(QString topic) {
    // Built on the calling thread, where the translator's language is read; only the finished
    // string is copied to the pool, so a slow browser start does not hold up the window.
    const std::string url = help_topic_url(QtUtils::toUtf8(topic));
    tovu::pcall_(tovu::scheduler_pool(), [url] {
        try {
            tovu::generic_open(url);
        } catch (...) {
            // A browser that does not open is not reported.
        }
    });
}
