// The program's QML types in the module "Velmora" 1.0, the argument types
// their queued signals carry between threads, and their live counters.
#pragma once

#include "common/plugin_abi.h"

namespace VorqState {

// Once, on the GUI thread, after the plug-in host exists and before the
// first page loads.
void init();

}  // namespace VorqState

namespace velmora {

// The root node of the state tree (not counted for the caller).
plugin_abi::state_ifc* gui_root_state();

}  // namespace velmora
