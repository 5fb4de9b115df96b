// The sharing side's half of the handshake beyond the shared writers of
// server_messages.h: the desktop name it announces.
#pragma once
#include <string>

#include "plugins/desktop/vexa/server_messages.h"

namespace vexa {

// "domain\host" from a host name "host.domain" ("\host" without a dot).
std::string server_init_name(const std::string& host);

}  // namespace vexa
