// What pages ask of the application itself: the GUI actions, handlers under
// the state node "new" ("connect", "request_code", "resume_session",
// "server_address", "connect_options.*", "file.select", "run_installed",
// ...), the start-of-session dialog that may come before a session starts,
// and the handler of calls nobody registered.
#pragma once

#include <string>
#include <vector>

#include "common/plugin_client.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/vorqjson.h"

namespace velmora_qml {

// Start-up, once the plug-in host runs: the live counters of the sessions,
// their dialogs and the actions (a second call registers the same again).
void register_gui_counters();

// Start-up, on the GUI thread, after the session layer and the plug-in
// host: registers the actions on "new" ("install" for the instant program,
// never for the installed one) and installs the missing-handler hook.
void register_gui_actions();

// The handler of the calls nobody registered (the missing-handler hook):
// made and installed by register_gui_actions; null before.
plugin_abi::state_callback_ifc* unknown_actions();

// The actions' object, for start-up's registration of further names.
plugin::state_callback_proxy* gui_actions();

// The start-of-session dialog of an action ("connect" asks from
// dialogs_client.ini, the desk's actions from dialogs.ini): shown on the GUI
// thread, answered with whether the user accepted. false in shown when the
// bundle configures no such dialog. A dialog that is configured but cannot
// be converted, saved or opened throws: consent is never skipped.
tovu::fut<bool> sos_dialog(const std::string& action, bool& shown);

}  // namespace velmora_qml
