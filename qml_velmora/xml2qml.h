// Dialog descriptions (small XML texts of the dialog files, or from the
// server) turned into QML pages of the "XMLDLGdialogs" module.
#pragma once

#include <map>
#include <string>

namespace velmora {

// results: on entry the substitutions for "data" elements (placeholder to
// text), on return the initial values of the dialog's named results. What
// the description holds reaches the page only as string literals and
// numbers, never as QML code: a coordinate that is not a plain number fails
// the conversion. Throws tovu::exception; results is then unchanged.
std::string xml_dialog_2_qml(const std::string& description, std::map<std::string, std::string>& results);

}  // namespace velmora
