// The GUI actions of "new." that run programs: update checks and applying a
// prepared update, the sibling product, another program of the maker, and
// the crash handler's test hook.
#pragma once

#include <string>

#include "tovu-rpt/fut.h"
#include "tovu-rpt/vorqjson.h"

namespace velmora_qml {

// The actions object's own names of these: "run_external" answers through
// a future; false for any other name.
bool program_action_ex(const std::string& name, const vorqjson::element& args, tovu::fut<vorqjson::element>& out);
// "upgrade_check", "periodical_upgrade_check", "upgrade", "run_ostrevo" and
// "crash", on the GUI thread; false for any other name.
bool program_action(const std::string& name, const vorqjson::element& args, vorqjson::element& out);

}  // namespace velmora_qml
