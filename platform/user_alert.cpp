#include "platform/user_alert.h"

#include "platform/descriptor_io.h"
#include "platform/sysroot.h"

namespace platform {

std::string alerts_file() { return system_path("/var/log/velmora/alerts"); }
std::string system_log_file() { return system_path("/var/log/velmora/system.log"); }

int display_alert(const std::string& header, const std::string& message) {
    return append_line(alerts_file(), header + "\t" + message, 0600);
}

int system_log(const std::string& program, const std::string& text) {
    return append_line(system_log_file(), program + ": " + text, 0600);
}

}  // namespace platform
