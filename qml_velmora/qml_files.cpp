#include "qml_velmora/qml_files.h"

#include <QCoreApplication>
#include <QEvent>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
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
#include "qml_velmora/view_proxy.h"
#include "qml_velmora/vorq_state.h"

namespace velmora_qml {

namespace {
const tovu::errlog g_view_log("VorqQuickView");
const tovu::errlog g_page_log("qml");

std::mutex g_mutex;
std::function<void(const std::string&)> g_page_sink;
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
std::condition_variable g_end_begun;
bool g_orderly_end = false;

class terminate_program_thread : public tovu::thread {
public:
    terminate_program_thread() : tovu::thread(false, std::string(), 0) {}
    void run() override {
        std::unique_lock<std::mutex> l(g_end_mutex);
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
        kill.swap(g_kill);
    }
    g_end_begun.notify_all();
    if (kill)
        kill->join();
}

void qml_on_terminate() {
    g_page_log.fmt_verbose("terminate");
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) tovu::silent_terminate(false);
    // quit() may be called from any thread.
    QCoreApplication::quit();
    std::lock_guard<std::mutex> l(g_end_mutex);
    // Armed once: the first request's half second bounds the loop's end.
    if (g_orderly_end || g_kill) return;
    try {
        g_kill.reset(new terminate_program_thread());
        g_kill->start_joinable();
    } catch (...) {
        tovu::silent_terminate(false);
    }
}

void page_log(const std::string& text) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        sink = g_page_sink;
    }
    if (sink)
        sink(text);
    else
        g_page_log.fmt_verbose("%1%", text);
}

}  // namespace velmora_qml

namespace {

QQmlEngine* engine() {
    static QQmlEngine* e = [] {
        QQmlEngine* made = new QQmlEngine(QCoreApplication::instance());
        made->addImportPath(QString::fromStdString(velmora_qml::get_resource_path("", "qml_lib")));
        // Qt.quit() from a page ends the event loop.
        QObject::connect(made, &QQmlEngine::quit, QCoreApplication::instance(), &QCoreApplication::quit,
                         Qt::QueuedConnection);
        velmora_qml::install_font_scaling(made);
        return made;
    }();
    return e;
}

}  // namespace

// The page's handlers are those of a VorqState item on the same node, so
// they reach JavaScript the one way every item's do.
VorqPageState::VorqPageState(const std::string& path, QObject* parent)
    : QObject(parent), m_state(plugin_abi::g_init_ifc->root_state()->sub(xapi_in<std::string>(path))) {
    m_item = new State(this);
    QQmlEngine::setContextForObject(m_item, engine()->rootContext());
    m_item->setRootPath(QString::fromStdString(path));
}

VorqPageState::~VorqPageState() = default;

QVariant VorqPageState::get(const QString& name) const {
    vorqjson::element e;
    if (!m_state.state_get(name.toStdString(), e)) return QVariant();
    return QtUtils::fromJsonElement(e);
}

void VorqPageState::set(const QString& name, const QVariant& value) {
    try {
        m_state.state_set(name.toStdString(), toJsonElement(value));
    } catch (const tovu::exception& e) {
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

namespace {

// Open pages by page key; GUI thread only.
QMap<QString, VorqQuickView*>& open_pages() {
    static QMap<QString, VorqQuickView*> pages;
    return pages;
}

// A state path as the tree binds it: without the final dot of a page key.
std::string binding_path(const QString& normalised) {
    std::string path = normalised.toUtf8().toStdString();
    if (!path.empty() && path.back() == '.') path.pop_back();
    return path;
}

}  // namespace

VorqQuickView::VorqQuickView(const std::string& file, const std::string& state_path)
    : m_file(file), m_state_path(state_path), m_state(new VorqPageState(state_path, this)) {
    allow_refresh();
    // Windows end through their own close, never by a page's garbage
    // collector, however a page got hold of one.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
    m_default_grid = xstd::get_config_string_ex(xstd::storage_user, "Velmora\\default_grid");
    velmora_qml::webapi2_obj::prepare_grid(m_default_grid);
}

VorqQuickView::~VorqQuickView() {
    unregister_page();
    for (QMessageBox* box : m_box_queue) delete box;
    if (m_current_box) m_current_box->close();
    delete m_root;
}

QString VorqQuickView::normalisedStatePath(const QString& path) {
    return path.isEmpty() || path.endsWith('.') ? path : path + '.';
}

VorqQuickView* VorqQuickView::openPage(const QString& key) { return open_pages().value(key, nullptr); }

void VorqQuickView::unregister_page() {
    if (m_page_key.isEmpty()) return;
    auto it = open_pages().find(m_page_key);
    if (it != open_pages().end() && it.value() == this) open_pages().erase(it);
    m_page_key.clear();
}

void VorqQuickView::register_page() {
    unregister_page();
    m_page_key = m_page_path + '#' + normalisedStatePath(QString::fromStdString(m_state_path));
    if (open_pages().contains(m_page_key))
        qCritical("openPage already registered: %d", m_open_depth);
    open_pages()[m_page_key] = this;
}

bool VorqQuickView::load() {
    if (m_root) {
        if (QWindow* w = window()) disconnect(w, nullptr, this, nullptr);
        delete m_root;
        m_root = nullptr;
    }
    delete m_context;
    QQmlContext* context = new QQmlContext(engine()->rootContext(), this);
    m_context = context;
    context->setContextProperty("vorqState", m_state);
    context->setContextProperty("VorqApp", m_state);
    context->setContextProperty("Vorq", this);
    context->setContextProperty("rootPath", QString::fromStdString(m_state_path));
    context->setContextProperty("gridConf", QString::fromStdString(m_default_grid));
    m_settings_dirty = true;
    QQmlComponent component(engine(), QUrl::fromLocalFile(QString::fromStdString(m_file)));
    m_root = component.create(context);
    if (!m_root) {
        velmora_qml::g_view_log.fmt_verbose("failed to load %1%: %2%", m_file,
                                            component.errorString().toStdString());
        return false;
    }
    if (QWindow* w = window()) {
        w->installEventFilter(this);
        // Hiding an ordinary page closes it; helper pages stay.
        if (!m_helper) connect(w, &QWindow::visibleChanged, this, &VorqQuickView::visiblityChanged);
    }
    return true;
}

QWindow* VorqQuickView::window() const { return qobject_cast<QWindow*>(m_root); }

bool VorqQuickView::eventFilter(QObject* watched, QEvent* event) {
    // A box waits for its window: the window stays until it is answered.
    if (event->type() == QEvent::Close && watched == window() && m_current_box) {
        event->ignore();
        return true;
    }
    // F5 reaches the page too; the reload waits until the event is over,
    // since it replaces the window that is handling it.
    if (event->type() == QEvent::KeyRelease && watched == window() && allow_refresh() &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_F5 && !static_cast<QKeyEvent*>(event)->isAutoRepeat())
        QMetaObject::invokeMethod(this, [this] { reload_(true); }, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

bool VorqQuickView::allow_refresh() {
    // Read at the first window, as the configuration stood then.
    static const bool allowed =
        velmora::configuration_simple("config.qml.debug")->get("allow_refresh") == "true";
    return allowed;
}

void VorqQuickView::window_show() {
    // A page that declares its own window is shown; others have none yet.
    if (QWindow* w = window()) w->show();
}

void VorqQuickView::window_hide() {
    if (QWindow* w = window()) w->hide();
}

void VorqQuickView::window_raise() {
    if (QWindow* w = window()) w->raise();
}

void VorqQuickView::window_activate() {
    if (QWindow* w = window()) w->requestActivate();
}

void VorqQuickView::window_close() {
    if (m_closing) return;
    m_closing = true;
    unregister_page();
    emit startClose();
    deleteLater();
}

void VorqQuickView::putInFront_() {
    window_show();
    window_raise();
    window_activate();
}

void VorqQuickView::putInFront() { QTimer::singleShot(100, this, &VorqQuickView::putInFront_); }

bool VorqQuickView::open_page(const QString& pagePath, const QString& statePath) {
    if (m_closing || m_close_at_end) return false;
    if (m_open_depth > 1) velmora_qml::g_view_log.fmt_verbose("pageOpen_intern recursion: %1%", m_open_depth);
    const std::string file = page_expand(pagePath.toUtf8().toStdString());
    if (file.empty() || !tovu::file_exists(file)) return false;
    ++m_open_depth;
    const QString normalised = normalisedStatePath(statePath);
    velmora_qml::g_view_log.fmt_verbose("opening page: %2% state: %1%", normalised.toStdString(), file);
    unregister_page();
    m_settings_dirty = true;
    const std::string bound = binding_path(normalised);
    if (bound != m_state_path) {
        VorqPageState* old = m_state;
        m_state = new VorqPageState(bound, this);
        m_state_path = bound;
        old->deleteLater();
    }
    m_file = file;
    m_page_path = pagePath;
    register_page();
    --m_open_depth;
    return true;
}

bool VorqQuickView::pageHelper(QString pagePath, QString statePath) {
    m_helper = true;
    if (QWindow* w = window()) disconnect(w, &QWindow::visibleChanged, this, &VorqQuickView::visiblityChanged);
    if (!open_page(pagePath, statePath)) return false;
    reload(true);
    return true;
}

bool VorqQuickView::pageOpen(QString pagePath, QString statePath, bool) {
    if (!open_page(pagePath, statePath)) return false;
    reload(true);
    return true;
}

bool VorqQuickView::pageWindowOpen(QString pagePath, QString statePath, bool modal, bool queued) {
    if (m_open_depth > 1) velmora_qml::g_view_log.fmt_verbose("pageOpen recursion: %1%", m_open_depth);
    ++m_open_depth;
    VorqQuickView* view = new VorqQuickView(std::string(), binding_path(normalisedStatePath(statePath)));
    view->m_default_grid = m_default_grid;
    if (modal) closeAllDialogs();
    // The new window's page is made now, so it can be placed before it shows.
    const bool ok = view->open_page(pagePath, statePath) && view->load();
    if (ok) {
        QWindow* own = window();
        QWindow* made = view->window();
        if (made && own && modal) {
            made->setTransientParent(own);
            made->setModality(Qt::WindowModal);
        }
        if (made && own && own->isVisible() && !queued) {
            const QRect g = own->geometry();
            velmora_qml::g_view_log.fmt_verbose("geometry x:%1% y:%2%", g.width(), g.height());
            if (g.width() > 0 && g.height() > 0) made->setGeometry(g.x() + 20, g.y() + 20, g.width(), g.height());
        }
        QMetaObject::invokeMethod(view, &VorqQuickView::putInFront_, Qt::QueuedConnection);
    } else {
        view->deleteLater();
    }
    --m_open_depth;
    return ok;
}

void VorqQuickView::requestReload() { QTimer::singleShot(0, this, [this] { reload_(); }); }

void VorqQuickView::reload(bool) {
    QMetaObject::invokeMethod(this, [this] { reload_(); }, Qt::QueuedConnection);
}

void VorqQuickView::reload_(bool clear_cache) {
    if (m_closing || m_file.empty()) return;
    if (clear_cache) engine()->clearComponentCache();
    const bool was_visible = window() && window()->isVisible();
    // Replacing a shown window hides the old one: that is no close.
    if (QWindow* w = window()) disconnect(w, &QWindow::visibleChanged, this, &VorqQuickView::visiblityChanged);
    if (load() && was_visible) window_show();
}

void VorqQuickView::handleStatusChanged(QQuickView::Status status) {
    if (status != QQuickView::Ready) velmora_qml::g_view_log.fmt_verbose("error: status %1%", int(status));
}

void VorqQuickView::visiblityChanged(bool de) {
    if (de) return;
    if (QWindow* w = window()) disconnect(w, &QWindow::visibleChanged, this, &VorqQuickView::visiblityChanged);
    QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
}

void VorqQuickView::onBeforeRendering() {}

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
    const vorqjson::element e = m_state->state().state_get_raw(path.toUtf8().toStdString());
    return e.is_null() ? QVariant(QString()) : QtUtils::fromJsonElement(e);
}

QVariant VorqQuickView::stateFromRoot(QString path) {
    const plugin::state root(plugin_abi::g_init_ifc->root_state());
    const vorqjson::element e = root.state_get_raw(path.toUtf8().toStdString());
    return e.is_null() ? QVariant(QString()) : QtUtils::fromJsonElement(e);
}

qlonglong VorqQuickView::stateSize(QString path) {
    return qlonglong(m_state->state().state_get_size(path.toUtf8().toStdString()));
}

void VorqQuickView::stateSet(QString path, QVariant str) {
    try {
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

QVariant VorqQuickView::currentWindowState() {
    QWindow* w = window();
    return QVariant(int(w ? w->windowState() : Qt::WindowNoState));
}

QString VorqQuickView::platform() { return QStringLiteral("mac"); }

void VorqQuickView::toggleFullScreenMode() {
    QWindow* w = window();
    if (!w || w->windowState() == Qt::WindowMinimized) return;
    tovu::errlog("qml_view").fmt_verbose("toggle full screen mode");
    const plugin::state& node = m_state->state();
    if (w->windowState() == Qt::WindowFullScreen) {
        long long saved = 0;
        node.state_get("desktop.window.saved_state", saved);
        if (saved == Qt::WindowMaximized)
            w->showMaximized();
        else
            w->showNormal();
        return;
    }
    node.state_set("desktop.window.saved_state", static_cast<long long>(w->windowState()));
    w->showFullScreen();
    w->requestActivate();
}

void VorqQuickView::stack(QString str) {
    if (!str.isEmpty()) tovu::errlog("stack").fmt_verbose("%1%", str.toStdString());
}

void VorqQuickView::updateCursor(Qt::CursorShape shape) {
    if (shape <= Qt::ArrowCursor)
        QGuiApplication::restoreOverrideCursor();
    else
        QGuiApplication::setOverrideCursor(QCursor(shape));
}

void VorqQuickView::callJSFunction(QString name, QVariant data) {
    if (!m_root) return;
    if (data.canConvert<QJSValue>()) data = data.value<QJSValue>().toVariant();
    QMetaObject::invokeMethod(m_root, name.toUtf8().constData(), Qt::QueuedConnection, Q_ARG(QVariant, data));
}

void VorqQuickView::closeAllDialogs(QString tag) {
    QList<QMessageBox*> taken;
    if (tag.isEmpty()) {
        taken = m_box_queue;
        m_box_queue.clear();
        if (m_current_box) taken.push_back(m_current_box);
    } else {
        for (auto it = m_box_tags.begin(); it != m_box_tags.end(); ++it)
            if (it.value() == tag) taken.push_back(it.key());
        for (QMessageBox* box : taken) m_box_queue.removeAll(box);
    }
    for (QMessageBox* box : taken) m_box_tags.remove(box);
    for (QMessageBox* box : taken) {
        if (!box) continue;
        if (box == m_current_box)
            box->close();
        else
            delete box;
    }
}

void VorqQuickView::closeAtEnd() {
    m_close_at_end = true;
    queueMessageBox(nullptr);
}

std::string page_expand(const std::string& path) {
    if (path.find("..") != std::string::npos) return std::string();
    for (const char* folder : {"qml/", "qml_lib/"})
        if (path.compare(0, strlen(folder), folder) == 0) return velmora_qml::get_resource_path("", path);
    if (path.compare(0, 12, "qml_runtime/") == 0) return velmora::get_loc_instance() + "/" + path;
    return std::string();
}

VorqQuickView* openQMLFile(const std::string& path, bool helper, const std::string& state_path) {
    velmora_qml::g_view_log.fmt_verbose("opening: %1%", path);
    const std::string file = page_expand(path);
    if (file.empty() || !QFileInfo::exists(QString::fromStdString(file))) return nullptr;
    const QString state = QString::fromStdString(state_path);
    VorqQuickView* view = new VorqQuickView(std::string(), binding_path(VorqQuickView::normalisedStatePath(state)));
    view->m_helper = helper;
    if (!view->open_page(QString::fromStdString(path), state) || !view->load()) {
        delete view;
        return nullptr;
    }
    return view;
}

std::string saveQMLDialogData(const std::string& qml) {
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
    const std::string custom = options->get("customization");
    if (!custom.empty()) url += "&custom=" + urlencode(custom, urlencode_strict, true);
    return url;
}

}  // namespace

void VorqQuickView::showTopic(QString topic) {
    const std::string url = help_topic_url(QtUtils::toUtf8(topic));
    tovu::pcall_(tovu::scheduler_pool(), [url] {
        try {
            tovu::generic_open(url);
        } catch (...) {
            // A browser that does not open is not reported.
        }
    });
}
