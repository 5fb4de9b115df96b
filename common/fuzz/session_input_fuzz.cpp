// Peer commands and server calls as they arrive, on a desk and a client
// session without a server connection. The first byte picks the side and
// the entry; the rest is the command or the call.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/session.h"
#include "common/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tovu::object<velmora_fuzz::quiet_session>* sessions = velmora_fuzz::session_pair("ss.fuzz_d", "ss.fuzz_c");
    if (size == 0) return 0;
    velmora_fuzz::quiet_session& s = *sessions[data[0] & 1].get();
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    netbuf call;
    call.append(text);
    try {
        if (data[0] & 2)
            s.func_handle(call);
        else
            s.handle_command(text);
    } catch (...) {
        // The executor task swallows what a command lets out.
    }
    return 0;
}
