// The GUI actions of "new." that run programs: update checks and applying a
// prepared update, the sibling product, another program of the maker, and
// the crash handler's test hook.
#pragma once

#include <string>

#include "fut.h"
#include "vorqjson.h"

namespace velmora_qml {

// The names below, in the order the actions object registers them.
extern const char* const g_program_action_names[6];

// "run_external" answers through a future; false for any other name.
bool program_action_ex(const std::string& name, const vorqjson::element& args, tovu::fut<vorqjson::element>& out);
// "upgrade_check", "periodical_upgrade_check", "upgrade", "run_ostrevo" and
// "crash", on the GUI thread; false for any other name.
bool program_action(const std::string& name, const vorqjson::element& args, vorqjson::element& out);

// Serves these names on "new" until the main actions object takes them.
void register_program_actions();

}  // namespace velmora_qml
