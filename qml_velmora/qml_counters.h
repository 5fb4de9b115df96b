// Live-object counters of the QML layer, listed by "dump_counters".
#pragma once

#include <cstdint>

namespace velmora_qml {

extern int32_t g_qml_state_notify_count;
extern int32_t g_qml_state_callback_count;
extern int32_t g_qml_state_changed_count;
extern int32_t g_qml_state_cb_count;
extern int32_t g_qml_state_count;
extern int32_t g_qml_state_counter_count;
extern int32_t g_qml_model_notify_count;
extern int32_t g_qml_timer_count;
extern int32_t g_qml_state_model_count;
extern int32_t g_qml_state_bridge_count;
extern int32_t g_qml_state_fut_count;

}  // namespace velmora_qml
