// Carries what happens on other threads to a VorqState item on the GUI
// thread: the item's bridge emits queued signals that Qt turns into events
// for the item, and two counted items cross with them: a handler call
// waiting for JavaScript and a settled call waiting for its functions.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QThread>
#include <cstdint>
#include <functional>
#include <string>

#include "tovu-rpt/fut.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/vorqjson.h"

// Names one JavaScript function in an item's registry; 0 names none.
typedef quint64 QJSCB_t;

// One handler call on its way to JavaScript. A call nobody answers fails
// "unhandled" when its last reference goes.
class js_bridge_item_exec : public tovu::refc_obj_class {
public:
    js_bridge_item_exec(const vorqjson::element& argument, const std::string& path, bool async, QJSCB_t cbid);
    ~js_bridge_item_exec() override;

    tovu::fut<vorqjson::element> result;
    vorqjson::element argument;
    std::string path;
    bool async;
    QJSCB_t cbid;
};

// One settled call: a result, or an error text, for a pair of functions.
class js_bridge_item_result : public tovu::refc_obj_class {
public:
    vorqjson::element result;
    std::string error;
    QJSCB_t cb = 0;
    QJSCB_t cb_ex = 0;
};

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(tovu::refc_obj<js_bridge_item_exec>)
Q_DECLARE_METATYPE(tovu::refc_obj<js_bridge_item_result>)
Q_DECLARE_METATYPE(netbuf)

class Vorq_2_QT_bridge : public QObject {
    Q_OBJECT
public:
    Vorq_2_QT_bridge();
    ~Vorq_2_QT_bridge() override;

    // Runs f on the bridge's thread, from any thread; dropped with the
    // bridge when it goes first. The sinks hold the bridge while they emit.
    void post(std::function<void()> f);
    bool event(QEvent* e) override;
    // The type of the events post sends.
    static int posted_type();

signals:
    void call_notify(QJSCB_t cbid, const std::string& path, const std::string& val_path);
    void call_exec(tovu::refc_obj<js_bridge_item_exec> js_ex);
    void call_result(tovu::refc_obj<js_bridge_item_result> res);
    void call_changed(const std::string& path);
};

// The item and each of its sinks hold one copy. Whoever drops the last one,
// on whatever thread, the bridge is deleted on its own thread.
typedef QSharedPointer<Vorq_2_QT_bridge> bridge_ptr;
bridge_ptr make_bridge();

namespace velmora_qml {

// A QObject's own work runs on its thread only; anything else is a fault
// that stops the process here rather than corrupting it later.
void check_thread(const QObject* object, const char* where);

// The ABI counting of a state-tree interface on the framework's count, so
// ABI references and framework handles keep the object alive together.
template <class Interface>
class abi_counted : public Interface, public tovu::refc_obj_class {
public:
    int32_t add_ref() override { return m_refc.add(1); }
    int32_t release() override {
        const int32_t left = m_refc.add(-1);
        if (left == 0)
            tovu::refc_obj_default_destroy::destroy(this);
        return left;
    }
};

}  // namespace velmora_qml
