// The application's identity and its built-in information packets.
//
// The packets describe the application in the same form as a plug-in's
// information packet: a version block and the schema of its own settings
// ("main", "customization", "previews") and of the connection options
// ("connect"). Each is one vorqjson element in its binary form, built once.
#pragma once

namespace velmora {

const char* velmora_version();
const char* velmora_agent();
const char* velmora_rdate();
const char* velmora_trans_version();
const char* velmora_trans_program();
// The plug-in interface versions this host speaks.
const char* plugin_interface_all();

// Name, value pairs of build facts, ending with a null name.
const char* const* version_info();

}  // namespace velmora

namespace plugin_main {
const char* info_packet(int& length);
}
namespace plugin_customization {
const char* info_packet(int& length);
}
namespace plugin_connect {
const char* info_packet(int& length);
}
namespace plugin_previews {
const char* info_packet(int& length);
}
