// The restart of this computer. Nothing here restarts or shuts down the
// machine: each request is recorded as one line, "restart <pid>", appended
// to "<sysroot>/var/log/velmora/restart_requests".
#pragma once

#include <string>
#include <vector>

namespace platform {

std::string restart_requests_file();

// 0 when the request was recorded, else the errno of the failure.
int request_system_restart();

// The requests recorded so far, one line each.
std::vector<std::string> restart_requests();

}  // namespace platform
