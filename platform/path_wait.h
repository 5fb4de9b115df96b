// Waiting for a file to appear, woken by inotify instead of looking again
// after a pause.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Whether path exists now or comes to be within timeout_ms (real
// milliseconds; 0 looks once). Folders above it that are missing may appear
// on the way: the nearest existing one is watched. False at the time-out,
// or at once when inotify cannot be had (errno tells why).
bool wait_for_path(const std::string& path, int64_t timeout_ms);

}  // namespace platform
