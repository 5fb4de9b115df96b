// The application's built-in session modules. Each registers with the
// plug-in host like a plug-in; call once, after plugin_host_startup.
#pragma once

#include <cstdint>

// "chat": the session chat on socket "chat" (channel 2).
void register_chat_plugin();
// "recording": the local recording of the session's streams.
void register_recording_plugin();

namespace plugin_recording {
// The module's information record: its version block and settings schema.
const char* info_packet(int& length);
}  // namespace plugin_recording

namespace velmora_modules {
extern int32_t g_chat_common_count, g_chat_session_count, g_chat_socket_count, g_chat_options_count;
extern int32_t g_recording_socket_count, g_recording_session_count, g_recording_options_count;
}  // namespace velmora_modules
