#include "qml_files.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>
#include <QWindow>
#include <atomic>
#include <cstring>
#include <mutex>

#include "QtUtils/qtutils_util.h"
#include "common/plugin_abi.h"
#include "common/plugin_def.h"
#include "config_store.h"
#include "webapi_grids.h"
#include "exception.h"
#include "files.h"
#include "gui_executor.h"
#include "log.h"
#include "process.h"
#include "threads.h"
#include "vorq_state.h"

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
// Ends the process whether or not the orderly shut-down got through.
class terminate_program_thread : public tovu::thread {
public:
    terminate_program_thread() : tovu::thread(true, std::string(), 0) {}
    void run() override {
        tovu::semaphore never(1, 0);
        never.wait_ms(500);
        tovu::silent_terminate(false);
    }
};
}  // namespace

void qml_on_terminate() {
    g_page_log.fmt_verbose("terminate");
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) tovu::silent_terminate(false);
    // quit() may be called from any thread.
    QCoreApplication::quit();
    try {
        (new terminate_program_thread())->detach();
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

VorqQuickView::VorqQuickView(const std::string& file, const std::string& state_path)
    : m_file(file), m_state_path(state_path), m_state(new VorqPageState(state_path, this)) {
    m_default_grid = xstd::get_config_string_ex(xstd::storage_user, "Velmora\\default_grid");
    velmora_qml::webapi2_obj::prepare_grid(m_default_grid);
}

VorqQuickView::~VorqQuickView() {
    for (QMessageBox* box : m_box_queue) delete box;
    if (m_current_box) m_current_box->close();
    delete m_root;
}

bool VorqQuickView::load() {
    QQmlContext* context = new QQmlContext(engine()->rootContext(), this);
    m_context = context;
    context->setContextProperty("vorqState", m_state);
    context->setContextProperty("VorqApp", m_state);
    context->setContextProperty("Vorq", this);
    context->setContextProperty("gridConf", QString::fromStdString(m_default_grid));
    m_settings_dirty = true;
    QQmlComponent component(engine(), QUrl::fromLocalFile(QString::fromStdString(m_file)));
    m_root = component.create(context);
    if (!m_root) {
        velmora_qml::g_view_log.fmt_verbose("failed to load %1%: %2%", m_file,
                                            component.errorString().toStdString());
        return false;
    }
    if (QWindow* w = window()) w->installEventFilter(this);
    return true;
}

QWindow* VorqQuickView::window() const { return qobject_cast<QWindow*>(m_root); }

bool VorqQuickView::eventFilter(QObject* watched, QEvent* event) {
    // A box waits for its window: the window stays until it is answered.
    if (event->type() == QEvent::Close && watched == window() && m_current_box) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void VorqQuickView::show() {
    // A page that declares its own window is shown; others have none yet.
    if (QWindow* w = qobject_cast<QWindow*>(m_root)) w->show();
}

void VorqQuickView::close() {
    if (m_closing) return;
    m_closing = true;
    emit startClose();
    deleteLater();
}

std::string page_expand(const std::string& path) {
    if (path.find("..") != std::string::npos) return std::string();
    for (const char* folder : {"qml/", "qml_lib/"})
        if (path.compare(0, strlen(folder), folder) == 0) return velmora_qml::get_resource_path("", path);
    if (path.compare(0, 12, "qml_runtime/") == 0) return velmora::get_loc_instance() + "/" + path;
    return std::string();
}

VorqQuickView* openQMLFile(const std::string& path, bool, const std::string& state_path) {
    velmora_qml::g_view_log.fmt_verbose("opening: %1%", path);
    const std::string file = page_expand(path);
    if (file.empty() || !QFileInfo::exists(QString::fromStdString(file))) return nullptr;
    VorqQuickView* view = new VorqQuickView(file, state_path);
    if (!view->load()) {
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
