#include "platform/restart_recorder.h"

#include <unistd.h>

#include "platform/descriptor_io.h"
#include "platform/sysroot.h"

namespace platform {

std::string restart_requests_file() { return system_path("/var/log/velmora/restart_requests"); }

int request_system_restart() {
    return append_line(restart_requests_file(), "restart " + std::to_string(getpid()), 0644);
}

std::vector<std::string> restart_requests() {
    std::string text;
    std::vector<std::string> out;
    if (!read_text_file(restart_requests_file(), text))
        return out;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(text.substr(from, nl - from));
    return out;
}

}  // namespace platform
