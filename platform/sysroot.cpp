// The system root: see sysroot.h.
#include "platform/sysroot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::string system_path(const std::string& absolute) {
    const char* root = getenv("VELMORA_SYSROOT");
    std::string base = root ? root : "";
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (base.empty())
        return absolute;
    if (!absolute.empty() && absolute[0] != '/')
        return base + "/" + absolute;
    return base + absolute;
}

bool make_folders(const std::string& path, unsigned mode) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace platform
