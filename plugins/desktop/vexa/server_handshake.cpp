#include "plugins/desktop/vexa/server_handshake.h"

namespace vexa {

std::string server_init_name(const std::string& host) {
    size_t dot = host.find('.');
    if (dot == std::string::npos)
        return "\\" + host;
    return host.substr(dot + 1) + "\\" + host.substr(0, dot);
}

}  // namespace vexa
