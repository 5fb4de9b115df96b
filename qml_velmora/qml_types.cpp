#include "qml_velmora/qml_types.h"

#include <QtQml>

#include "common/plugin_client.h"
#include "qml_velmora/qml_counters.h"
#include "qml_velmora/state_bridge.h"
#include "qml_velmora/state_model.h"
#include "qml_velmora/video_frames.h"
#include "qml_velmora/vorq_state.h"
#include "qml_velmora/vorq_timer.h"

namespace velmora_qml {

int32_t g_qml_state_notify_count = 0;
int32_t g_qml_state_callback_count = 0;
int32_t g_qml_state_changed_count = 0;
int32_t g_qml_state_cb_count = 0;
int32_t g_qml_state_count = 0;
int32_t g_qml_state_counter_count = 0;
int32_t g_qml_model_notify_count = 0;
int32_t g_qml_timer_count = 0;
int32_t g_qml_state_model_count = 0;
int32_t g_qml_state_bridge_count = 0;
int32_t g_qml_state_fut_count = 0;

}  // namespace velmora_qml

namespace VorqState {

void init() {
    qmlRegisterType<State>("Velmora", 1, 0, "VorqState");
    qmlRegisterType<VorqCounter>("Velmora", 1, 0, "VorqStateCounter");
    qmlRegisterType<VorqTimer>("Velmora", 1, 0, "VorqTimer");
    qmlRegisterType<StateModel>("Velmora", 1, 0, "VorqStateModel");
    qmlRegisterType<StateRole>("Velmora", 1, 0, "VorqStateRole");
    qmlRegisterType<SortFilterProxyModel>("Velmora", 1, 0, "SortFilterProxyModel");

    qRegisterMetaType<QJSCB_t>("QJSCB_t");
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<tovu::refc_obj<js_bridge_item_exec>>("tovu::refc_obj<js_bridge_item_exec>");
    qRegisterMetaType<tovu::refc_obj<js_bridge_item_result>>("tovu::refc_obj<js_bridge_item_result>");
    qRegisterMetaType<netbuf>("netbuf");

    using namespace velmora_qml;
    const struct {
        const char* name;
        int32_t* counter;
    } counters[] = {
        {"qml_state_notify_count", &g_qml_state_notify_count},
        {"qml_state_callback_count", &g_qml_state_callback_count},
        {"qml_state_changed_count", &g_qml_state_changed_count},
        {"qml_state_cb_count", &g_qml_state_cb_count},
        {"qml_state_count", &g_qml_state_count},
        {"qml_state_counter_count", &g_qml_state_counter_count},
        {"qml_model_notify_count", &g_qml_model_notify_count},
        {"qml_timer_count", &g_qml_timer_count},
        {"qml_state_model_count", &g_qml_state_model_count},
        {"qml_state_bridge_count", &g_qml_state_bridge_count},
        {"qml_state_fut_count", &g_qml_state_fut_count},
    };
    if (plugin_abi::g_init_ifc)
        for (const auto& c : counters)
            plugin_abi::g_init_ifc->register_counter(c.name, c.counter);
    image_ref_startup();
}

}  // namespace VorqState

namespace velmora {

plugin_abi::state_ifc* gui_root_state() { return plugin::get_root_state(); }

}  // namespace velmora
