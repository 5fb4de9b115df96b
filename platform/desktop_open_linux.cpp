// The open command on Linux desktops: see desktop_open.h.
#include "platform/desktop_open.h"

namespace platform {

const char* open_command() { return "xdg-open"; }

}  // namespace platform
