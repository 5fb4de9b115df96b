// The host side of the shared state tree: plugin_abi::state_ifc nodes over
// the configuration document, and the process-wide registry of path
// handlers (exact and prefix registrations, broadcast groups). The registry
// lock is never held while a handler runs, so handlers may register, remove
// and invoke re-entrantly.
#pragma once

#include <cstdint>
#include <string>

#include "common/plugin_abi.h"

namespace velmora {

// Live object counters of the state tree.
extern int32_t g_state_ifc_count;
extern int32_t g_broadcast_state_count;
extern int32_t g_broadcast_return_count;
extern int32_t g_broadcast_count;

// A new node (count 0) at an absolute path of the document.
plugin_abi::state_ifc* create_state(const std::string& path);

// The answerer of invocations nobody handles (with fallback); set by the
// user interface.
extern plugin_abi::state_callback_ifc* g_plugin_abi_impl_missing_handler;

}  // namespace velmora
