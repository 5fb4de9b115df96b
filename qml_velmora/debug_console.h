// The diagnostic shortcuts of every window: Shift+Control+J shows the state
// view, a live tree of the whole state tree with secrets as "***".
#pragma once

#include <QObject>
#include <atomic>

#include "QtUtils/json_tree_widget.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"

class QCloseEvent;

class debug_json_state : public QtUtils::TestJsonTreeWidget, public plugin_abi::state_notify_ifc {
public:
    debug_json_state();
    int32_t add_ref() override;
    int32_t release() override;
    int32_t notify(xapi_in<std::string> path) override;
    void onJsonUpdate() override;
    // How often the tree was read.
    int reads() const { return m_reads; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::atomic<int32_t> m_refs{0};
    std::atomic<int32_t> m_pending{0};
    plugin::state m_state;
    int m_reads = 0;
};

class open_debug_console : public QObject {
public:
    bool eventFilter(QObject* object, QEvent* event) override;
    debug_json_state* view() const { return m_view; }

private:
    debug_json_state* m_view = nullptr;
};

namespace velmora_qml {

// Development and test builds have the shortcuts; others only with
// "shortcuts" set to "true" in the configuration "config.qml.debug".
bool debug_shortcuts_enabled();
// Once, on the GUI thread, after the application object exists; null when
// the shortcuts are not enabled.
open_debug_console* install_debug_shortcuts();

}  // namespace velmora_qml
