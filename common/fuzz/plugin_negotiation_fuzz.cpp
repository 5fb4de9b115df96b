// What a peer sends to the plug-in host, on a desk's and a client's program
// interface without a connection: "module_plugin_" negotiation messages,
// "remote_call" messages and data for numbered channels. The first byte
// picks the side (bit 0) and the entry (bits 1 and 2); for channel data the
// second byte picks the channel.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/plugin_session.h"
#include "common/session.h"
#include "common/fuzz/fuzz_env.h"
#include "common/tests/quiet_session.h"

using velmora_test::quiet_session;

namespace {

struct side {
    tovu::object<quiet_session> session;
    velmora::program_ptr program;
};

side make(const char* node, bool desk) {
    side s;
    s.session = tovu::object<quiet_session>(new quiet_session);
    s.session->init(velmora::configuration_simple(node), {});
    if (desk)
        s.session->requestcode();
    else
        s.session->connect();
    s.program = velmora::program_ptr(new velmora::session_program_ifc_imp(s.session.get(), node));
    s.program.get()->set_remote_calls({{"message.remote", "message.async"}});
    // An empty list makes the negotiation ready.
    s.program.get()->build_plugin_list({});
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora_fuzz::private_environment();
    static side sides[2];
    if (!sides[0].session) {
        tovu::init_object();
        velmora::session::startup(nullptr);
        sides[0] = make("ss.fuzz_d", true);
        sides[1] = make("ss.fuzz_c", false);
    }
    if (size == 0)
        return 0;
    velmora::session_program_ifc_imp& p = *sides[data[0] & 1].program.get();
    const int entry = (data[0] >> 1) & 3;
    try {
        if (entry == 0 || entry == 3) {
            p.process_plugin_messages(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        } else if (entry == 1) {
            p.remote_call("remote_call" + std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        } else if (size > 1) {
            netbuf b;
            b.append(reinterpret_cast<const char*>(data) + 2, int(size - 2));
            p.received_channel(int(data[1]) + 40, b);
        }
    } catch (const tovu::exception&) {
    }
    return 0;
}
