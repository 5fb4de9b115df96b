#include "netmt_tcp.h"

namespace tovu {

tcp_socket_settings::~tcp_socket_settings() = default;

}  // namespace tovu
