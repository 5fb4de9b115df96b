#include "qml_velmora/debug_console.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QThread>

#include "common/configuration.h"
#include "qml_velmora/debug_panel.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "qml_velmora/qml_types.h"

debug_json_state::debug_json_state() {
    m_state.state_init(velmora::gui_root_state()->sub(xapi_in<std::string>("")));
    m_state.state_notify_add("", this, true);
}

int32_t debug_json_state::add_ref() { return ++m_refs; }

int32_t debug_json_state::release() {
    const int32_t left = --m_refs;
    // The last reference may go on any thread; the widget goes on its own.
    if (left == 0) {
        if (QThread::currentThread() == thread())
            delete this;
        else
            deleteLater();
    }
    return left;
}

int32_t debug_json_state::notify(xapi_in<std::string>) {
    ++m_pending;
    QMetaObject::invokeMethod(this, "jsonUpdate", Qt::QueuedConnection);
    return 0;
}

void debug_json_state::onJsonUpdate() {
    // Of a burst, only the last queued call reads the tree.
    if (m_pending.load() != 0 && --m_pending != 0) return;
    try {
        ++m_reads;
        jsonUpdateElement(velmora::redact_secrets(m_state.state_get_raw("")));
    } catch (...) {
        // The tree shown stays as it was.
    }
}

void debug_json_state::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

bool open_debug_console::eventFilter(QObject* object, QEvent* event) {
    // Keys reach a window first. Other receivers' events are not even looked
    // at: many are posted from other threads, handed over under Qt's own
    // locks, and their receivers are the first to read them.
    if (!object->isWindowType() || event->type() != QEvent::KeyPress)
        return QObject::eventFilter(object, event);
    const QKeyEvent* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() != (Qt::ShiftModifier | Qt::ControlModifier)) return false;
    if (key->key() == Qt::Key_J) {
        if (!m_view) {
            m_view = new debug_json_state();
#if defined(__SANITIZE_ADDRESS__)
            // Kept, registered with the tree, until the process ends.
            __lsan_ignore_object(m_view);
#endif
        }
        m_view->show();
        return true;
    }
    if (key->key() == Qt::Key_D) {
        CDebugPanelDialog::showDebugPanel(nullptr);
        return true;
    }
    return false;
}

namespace velmora_qml {

bool debug_shortcuts_enabled() {
#if defined(VELMORA_BUILD_TEST) || defined(VELMORA_BUILD_DEVELOPMENT)
    return true;
#else
    return velmora::configuration_simple("config.qml.debug")->get("shortcuts") == "true";
#endif
}

open_debug_console* install_debug_shortcuts() {
    if (!debug_shortcuts_enabled()) return nullptr;
    // Goes with the application, and the state view with it.
    open_debug_console* filter = new open_debug_console();
    filter->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
    return filter;
}

}  // namespace velmora_qml
