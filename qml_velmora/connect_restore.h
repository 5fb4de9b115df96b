// A start after a restart of the shared computer: the session saved in a
// restore file ("--connect-restore FILE") joins again, and a file that gives
// no session is withdrawn from the helper that would start it again.
#pragma once

#include <string>
#include <vector>

namespace velmora_qml {

// args: the program path first. False when they hold no
// "--connect-restore"; true once the restored session is connecting, in the
// desk's place when the shared side saved the file. A file
// that gives no session throws tovu::exception ("invalid connect resume
// specified", "session in use by another process (HOLDER)", ...), after its
// withdrawal ("rnr_resign") went to the helper's command socket. GUI thread,
// before the event loop runs; the wait for the session's lock runs on a
// thread of its own.
bool check_connect_restore(const std::vector<std::string>& args);

}  // namespace velmora_qml
