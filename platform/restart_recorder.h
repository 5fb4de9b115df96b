// The restart of this computer. At the real system root logind restarts it
// (Reboot on the system bus, after its inhibitor check); under a sandbox
// root (VELMORA_SYSROOT set) nothing restarts: each request is recorded as
// one line, "restart <pid>", appended to
// "<sysroot>/var/log/velmora/restart_requests".
#pragma once

#include <string>
#include <vector>

namespace platform {

std::string restart_requests_file();

// 0 when the restart was asked for (or recorded), else the errno of the
// failure: EBUSY when a program blocks it (an inhibitor), EPERM when the
// user may not; error, when given, says why in a line.
int request_system_restart(std::string* error = nullptr);

// The requests recorded so far, one line each.
std::vector<std::string> restart_requests();

}  // namespace platform
