// The system root: every absolute system path the framework names (the
// system-wide configuration folder, the OS version file, ...) is taken
// relative to the environment variable VELMORA_SYSROOT ("/" when unset or
// empty), so tests and staged installs can point the program at a folder
// of their own. Programs the framework runs (/usr/bin/env, uname) are the
// host's and are not moved.
#pragma once

#include <string>

namespace platform {

// absolute with the system root in front; unchanged for the root "/".
std::string system_path(const std::string& absolute);

// Creates path and the folders above it that are missing, each with mode
// (less the umask); existing ones are kept as they are. False with errno
// set when one cannot be made.
bool make_folders(const std::string& path, unsigned mode);

}  // namespace platform
