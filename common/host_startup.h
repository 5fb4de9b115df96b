// Registration of the application's own information packets.
#pragma once

#include <string>

#include "tovu-rpt/vorqjson.h"

namespace velmora {

// Pops the one element of an information packet; throws on bad bytes or
// trailing bytes.
vorqjson::element read_info_packet(const char* (*info)(int& length));
vorqjson::element decode_info_packet(const char* bytes, int length);

// Declares the settings of the built-in packets "main", "customization",
// "previews" and "connect" (settings::startup must have run).
void register_builtin_packets();

}  // namespace velmora
