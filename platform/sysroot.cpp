// The system root: see sysroot.h.
#include "platform/sysroot.h"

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

}  // namespace platform
