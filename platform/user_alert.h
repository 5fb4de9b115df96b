// The user-notification alert and the system log, for programs that run
// without a desktop session of their own.
//
// An alert is a desktop notification (org.freedesktop.Notifications on the
// session bus) with one "OK" action and no expiry; display_alert waits until
// the user dismisses it or the notification server leaves. Without a
// notification server it is recorded as one line "header<TAB>message" in
// "<sysroot>/var/log/velmora/alerts" and returns at once, as if dismissed.
//
// A system log line goes to the journal at the real system root, else to
// the syslog socket "<sysroot>/dev/log" (user.notice, "program[pid]: text");
// without either it is recorded as "program: text" in
// "<sysroot>/var/log/velmora/system.log".
#pragma once

#include <string>

namespace platform {

std::string alerts_file();
std::string system_log_file();

// 0 when shown (or recorded), else the errno of the failure. error, when
// given, says in a line why no notification was shown (empty when one was).
int display_alert(const std::string& header, const std::string& message, std::string* error = nullptr);
int system_log(const std::string& program, const std::string& text);

}  // namespace platform
