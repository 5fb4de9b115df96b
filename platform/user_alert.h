// The system's user-notification alert and system log, for programs that
// run without a desktop session of their own. An alert is recorded as one
// line "header<TAB>message" in "<sysroot>/var/log/velmora/alerts" and
// returns at once, as if dismissed; system log lines go to
// "<sysroot>/var/log/velmora/system.log" ("program: text").
#pragma once

#include <string>

namespace platform {

std::string alerts_file();
std::string system_log_file();

// 0 when recorded, else the errno of the failure.
int display_alert(const std::string& header, const std::string& message);
int system_log(const std::string& program, const std::string& text);

}  // namespace platform
