// QML pages for code outside QML: the bundle's resources, the page windows
// that the session core opens on a branch of the state tree, and the
// generated dialog pages stored in the instance folder.
//
// A page is loaded into the process's QML engine with two context
// properties: "vorqState", the page's node of the state tree (read, write,
// invoke and serve handlers from QML), and "VorqApp" (pps scales dialog
// coordinates). The page object has no window of its own yet; it lives until
// it is closed.
#pragma once

#include <QJSValue>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <string>
#include <vector>

#include "app_shell.h"
#include "common/plugin_client.h"

namespace velmora_qml {

// Where the pages' log() lines go (default: the log, context "qml").
void set_page_log(std::function<void(const std::string&)> sink);

// The program's end, from a terminate signal or a session (auto-close):
// logged, the event loop told to quit, and the process killed 500 ms later
// whether or not the shut-down has finished. Any thread.
void qml_on_terminate();

}  // namespace velmora_qml

class VorqPageState;
class State;

// One page opened on a state path.
class VorqQuickView : public QObject {
    Q_OBJECT
public:
    VorqQuickView(const std::string& file, const std::string& state_path);
    ~VorqQuickView() override;
    // False when the page did not load (its errors are logged).
    bool load();
    QObject* root() const { return m_root; }
    Q_INVOKABLE void show();
    Q_INVOKABLE void close();

signals:
    void startClose();

private:
    std::string m_file;
    VorqPageState* m_state;
    QObject* m_root = nullptr;
    bool m_closing = false;
};

// The page's node of the state tree as QML sees it.
class VorqPageState : public QObject {
    Q_OBJECT
public:
    VorqPageState(const std::string& path, QObject* parent);
    ~VorqPageState() override;

    Q_INVOKABLE QVariant get(const QString& name) const;
    Q_INVOKABLE void set(const QString& name, const QVariant& value);
    // Invokes a handler of the node; the answer is not awaited.
    Q_INVOKABLE void call(const QString& name, const QVariant& argument);
    // Serves name on the node with fn(argument) on the GUI thread; the
    // registration ends with the page.
    Q_INVOKABLE bool handle(const QString& name, const QJSValue& fn);
    // The URL of a page path ("qml/...", "qml_lib/...", "qml_runtime/..."),
    // "" for any other path or a file that is not there.
    Q_INVOKABLE QString pageUrl(const QString& path) const;
    Q_INVOKABLE void log(const QString& text) const;
    Q_INVOKABLE double pps(double value) const { return value; }

    const plugin::state& state() const { return m_state; }

private:
    plugin::state m_state;
    State* m_item;
};

// The page file at path (a page path as pageUrl takes it) opened on
// state_path, not shown; null when the file is missing or does not load.
// GUI thread only.
VorqQuickView* openQMLFile(const std::string& path, bool helper, const std::string& state_path);

// Stores generated QML as "qml_runtime/dlgN.qml" in the instance folder and
// returns that page path; "" (logged) when it cannot be written. Any thread.
std::string saveQMLDialogData(const std::string& qml);

// A page path's file: "qml/" and "qml_lib/" under the resources,
// "qml_runtime/" under the instance folder; "" for anything else or a path
// with "..".
std::string page_expand(const std::string& path);
