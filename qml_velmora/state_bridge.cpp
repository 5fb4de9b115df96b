#include "qml_velmora/state_bridge.h"

#include <QCoreApplication>
#include <QEvent>

#include "common/plugin_client.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "qml_velmora/qml_counters.h"
#include "tovu-rpt/crash.h"
#include "QtUtils/queued_handoff.h"

js_bridge_item_exec::js_bridge_item_exec(const vorqjson::element& argument_, const std::string& path_, bool async_,
                                         QJSCB_t cbid_)
    : argument(argument_), path(path_), async(async_), cbid(cbid_) {}

js_bridge_item_exec::~js_bridge_item_exec() {
    result.try_set_exception(tovu::exception("unhandled"));
}

Vorq_2_QT_bridge::Vorq_2_QT_bridge() { __atomic_add_fetch(&velmora_qml::g_qml_state_bridge_count, 1, __ATOMIC_SEQ_CST); }

Vorq_2_QT_bridge::~Vorq_2_QT_bridge() {
    velmora_qml::check_thread(this, "~Vorq_2_QT_bridge");
    __atomic_sub_fetch(&velmora_qml::g_qml_state_bridge_count, 1, __ATOMIC_SEQ_CST);
}

namespace {

const QEvent::Type bridge_event_type = QEvent::Type(QEvent::User + 103);

// Work for the bridge's thread. Dropped undelivered (the bridge went
// first), what it holds is released wherever Qt drops it.
class BridgeEvent : public QEvent {
public:
    explicit BridgeEvent(std::function<void()> f) : QEvent(bridge_event_type), m_f(std::move(f)) {}
    ~BridgeEvent() override { QtUtils::taken_over(this); }
    void run() { m_f(); }

private:
    std::function<void()> m_f;
};

}  // namespace

void Vorq_2_QT_bridge::post(std::function<void()> f) {
    BridgeEvent* e = new BridgeEvent(std::move(f));
    // Qt's queue orders it under locks the thread sanitizer does not see.
    QtUtils::handed_over(e);
    QCoreApplication::postEvent(this, e);
}

int Vorq_2_QT_bridge::posted_type() { return bridge_event_type; }

bool Vorq_2_QT_bridge::event(QEvent* e) {
    // Before anything of the event is read (a no-op for Qt's own).
    QtUtils::taken_over(e);
    if (e->type() != bridge_event_type)
        return QObject::event(e);
    static_cast<BridgeEvent*>(e)->run();
    return true;
}

namespace {
void delete_bridge(Vorq_2_QT_bridge* bridge) {
    if (bridge->thread() == QThread::currentThread())
        delete bridge;
    else
        bridge->deleteLater();
}
}  // namespace

bridge_ptr make_bridge() { return bridge_ptr(new Vorq_2_QT_bridge(), &delete_bridge); }

namespace velmora_qml {

void check_thread(const QObject* object, const char* where) {
    if (object->thread() == QThread::currentThread())
        return;
    const tovu::errlog log("qml_state");
    log.fmt_verbose("%1% off its object's thread", where);
    tovu::drop_dead();
}

}  // namespace velmora_qml
