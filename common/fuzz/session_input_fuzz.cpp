// Peer commands and server calls as they arrive, on a desk and a client
// session without a server connection. The first byte picks the side and
// the entry; the rest is the command or the call.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/session.h"
#include "common/tests/quiet_session.h"
#include "fuzz_env.h"

namespace {

using velmora_test::quiet_session;

tovu::object<quiet_session> make(const char* node, bool desk) {
    tovu::object<quiet_session> s(new quiet_session);
    s->init(velmora::configuration_simple(node), {});
    if (desk)
        s->requestcode();
    else
        s->connect();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora_fuzz::private_environment();
    static tovu::object<quiet_session> sessions[2];
    if (!sessions[0]) {
        tovu::init_object();
        velmora::session::startup(nullptr);
        sessions[0] = make("ss.fuzz_d", true);
        sessions[1] = make("ss.fuzz_c", false);
    }
    if (size == 0) return 0;
    quiet_session& s = *sessions[data[0] & 1].get();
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
