// The helper's command socket requests: whatever a local client sends in
// one frame, parsed into command and argument and the session id taken from
// the argument, as the helper does before acting on it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "helper/helper.h"
#include "helper/ipc_communicator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string command, argument;
    if (parse_helper_request(std::string(reinterpret_cast<const char*>(data), size), command, argument)) {
        const std::optional<std::string> id = restoreIDFromFile(argument);
        if (id && (id->empty() || *id == "." || *id == ".." || id->find('/') != std::string::npos))
            __builtin_trap();
    }
    return 0;
}
