#include "state_bridge.h"

#include <QCoreApplication>

#include "common/plugin_client.h"
#include "exception.h"
#include "log.h"
#include "qml_counters.h"
#include "crash.h"

js_bridge_item_exec::js_bridge_item_exec(const vorqjson::element& argument_, const std::string& path_, bool async_,
                                         QJSCB_t cbid_)
    : argument(argument_), path(path_), async(async_), cbid(cbid_) {}

js_bridge_item_exec::~js_bridge_item_exec() {
    try {
        result.set_exception(tovu::exception("unhandled"));
    } catch (...) {
        // Already answered.
    }
}

Vorq_2_QT_bridge::Vorq_2_QT_bridge() { __atomic_add_fetch(&velmora_qml::g_qml_state_bridge_count, 1, __ATOMIC_SEQ_CST); }

Vorq_2_QT_bridge::~Vorq_2_QT_bridge() {
    velmora_qml::check_thread(this, "~Vorq_2_QT_bridge");
    __atomic_sub_fetch(&velmora_qml::g_qml_state_bridge_count, 1, __ATOMIC_SEQ_CST);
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
