// The QML item "VorqState": a page's handle on one node of the shared state
// tree. It reads values and settings, keeps string properties declared in
// the page in step with the tree, hands JavaScript functions to the rest of
// the system as change callbacks, named callbacks and handlers, and calls
// handlers, session trials and server methods whose results come back to
// JavaScript. Everything from other threads arrives through the item's
// bridge; the item itself is used on the GUI thread only.
#pragma once

#include <QJSValue>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <string>

#include "common/plugin_client.h"
#include "qml_velmora/page_settings.h"
#include "services/webapi2.h"
#include "qml_velmora/state_bridge.h"

class ViewStateNotify;
class ViewStateHandler;
class ViewStateCallback;
class ViewStateChanged;

class State : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString rootPath READ rootPath WRITE setRootPath NOTIFY rootChanged)
public:
    enum SettingsOrigin { VELMORA_SETTINGS_ORIGINS };
    Q_ENUM(SettingsOrigin)
    enum NotifyAddFlags { None = 0, WithValue = 1, FlushNow = 2 };
    Q_ENUM(NotifyAddFlags)

    explicit State(QObject* parent = nullptr);
    ~State() override;

    void classBegin() override;
    void componentComplete() override;

    QString rootPath() const { return m_root_path; }
    void setRootPath(const QString& path);

signals:
    void rootChanged();

public slots:
    void on_destruction();
    void on_call_changed(const std::string& path);
    void on_call_changed_(const std::string& path);
    void on_call_notify(QJSCB_t cbid, const std::string& path, const std::string& val_path);
    void on_call_exec(tovu::refc_obj<js_bridge_item_exec> js_ex);
    void on_call_result(tovu::refc_obj<js_bridge_item_result> res);

public:
    Q_INVOKABLE QVariant settingsGet(QString key, SettingsOrigin org = DefaultValue, bool ret_loc = false);
    Q_INVOKABLE QVariant state(QString path);
    Q_INVOKABLE void notifyAdd(QString path_, QJSValue cb, int nf = 3);
    Q_INVOKABLE void callCallback(QString path_);
    Q_INVOKABLE bool callbackAdd(QString path_, QJSValue cb);
    Q_INVOKABLE bool handlerAdd(QString path_, QJSValue cb);
    Q_INVOKABLE void callHandler(QString path_, QVariant data = QVariant(), QJSValue cb = QJSValue(),
                                 QJSValue cb_ex = QJSValue(), bool call_missing_handler = false);
    Q_INVOKABLE void trySession(QString websid, QJSValue cb = QJSValue(), QJSValue cb_ex = QJSValue());
    Q_INVOKABLE void callServer(QString method, QVariant data = QVariant(), QJSValue cb = QJSValue(),
                                QJSValue cb_ex = QJSValue());

private:
    void bind();
    QJSCB_t register_function(const QJSValue& fn);
    // Takes a function out of the registry (result pairs, undone registrations).
    QJSValue take_function(QJSCB_t id);
    QJSEngine* js_engine() const;
    QJSValue to_js(const vorqjson::element& e);
    void wait_for_result(const tovu::fut<vorqjson::element>& call, const QJSValue& cb, const QJSValue& cb_ex);
    std::string grid_conf() const;

    plugin::state m_state;
    bool m_settings_pending = true;
    std::map<QJSCB_t, QJSValue*> m_callbacks;
    std::map<QJSCB_t, tovu::refc_obj<ViewStateNotify>> m_notify;
    std::map<QJSCB_t, tovu::refc_obj<ViewStateHandler>> m_handlers;
    std::map<QJSCB_t, tovu::refc_obj<ViewStateCallback>> m_named;
    std::map<std::string, tovu::refc_obj<ViewStateChanged>> m_watchers;
    bridge_ptr m_bridge;
    QString m_root_path;
    bool m_bound = false;
    bool m_destroyed = false;
};

// The answer object an asynchronous JavaScript handler receives.
class StateHandlerFut : public QObject {
    Q_OBJECT
public:
    explicit StateHandlerFut(const tovu::refc_obj<js_bridge_item_exec>& call);
    ~StateHandlerFut() override;

    Q_INVOKABLE void set(QVariant data = QVariant());
    Q_INVOKABLE void set_exception(QString str = QString());

private:
    tovu::refc_obj<js_bridge_item_exec> m_call;
};

namespace velmora_qml {

// Where VorqState's callServer and trySession go: the grids of the window
// code. Unset, each call fails with "cannot connect".
struct grid_calls {
    // The web API client of the grid configuration for the method.
    std::function<tovu::refc_obj<tovu::webapi2::i_client>(const std::string& grid_conf, const std::string& method)>
        get_client;
    std::function<tovu::fut<vorqjson::element>(const std::string& grid_conf, const std::string& websid)>
        try_session;
};
void set_grid_calls(const grid_calls& calls);

// A result or argument for the log: secret members as "***".
std::string log_form(const vorqjson::element& e);

}  // namespace velmora_qml

// A QML value as an element: a QJSValue through its QVariant form.
vorqjson::element toJsonElement(const QJSValue& value);
vorqjson::element toJsonElement(const QVariant& value);
