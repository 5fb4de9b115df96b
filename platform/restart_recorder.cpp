#include "platform/restart_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor_io.h"
#include "platform/sysroot.h"

namespace platform {

std::string restart_requests_file() { return system_path("/var/log/velmora/restart_requests"); }

int request_system_restart() {
    const std::string file = restart_requests_file();
    if (!make_folders(file.substr(0, file.rfind('/')), 0755))
        return errno;
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const std::string line = "restart " + std::to_string(getpid()) + "\n";
    // One write of an appending descriptor: requests of several processes
    // never interleave within a line.
    const bool ok = write_all(fd, line.data(), line.size());
    const int error = errno;
    ::close(fd);
    return ok ? 0 : error;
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
