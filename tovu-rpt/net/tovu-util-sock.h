// The local machine's network interfaces.
#pragma once

#include <string>
#include <vector>

namespace tovu {

// The IPv4 address of every configured IPv4 interface entry, in the
// system's order; 127/8 left out when skip_loopback. Failures give an
// empty list.
std::vector<std::string> get_nifs(bool skip_loopback);
// The distinct MAC addresses of Ethernet-type interfaces, "%02X:..." form,
// sorted. Failures give an empty list.
std::vector<std::string> get_nifs_hw();

}  // namespace tovu
