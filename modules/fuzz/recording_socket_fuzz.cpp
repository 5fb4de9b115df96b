// The recording module's socket: what a peer sends on it (a permission
// request, notifications, anything else) on a desk session whose setting
// answers requests at once. A request behind each input waits until the
// module's thread has handled it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/configuration.h"
#include "common/fuzz/fuzz_env.h"
#include "common/plugin_client.h"
#include "common/tests/recording_link.h"
#include "modules/modules.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

// Counts the module's answers.
struct counting_trans : plugin_abi::counted<plugin_abi::socket_trans> {
    std::mutex m;
    std::condition_variable cv;
    size_t sent = 0;
    int32_t version() override { return 1; }
    int32_t send(xapi_in<netbuf>) override {
        std::lock_guard<std::mutex> l(m);
        ++sent;
        cv.notify_all();
        return 0;
    }
    // The total grows for as long as the process runs, so a caller reads it before sending and
    // then waits for that value plus the answers it expects.
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return sent;
    }
    // Returns at once if the total is already reached, since the condition is checked before the
    // first wait. There is no time limit: an answer that does not come blocks the caller.
    void wait_for(size_t n) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return sent >= n; });
    }
};

struct module_socket {
    tovu::object<velmora_test::quiet_session> session;
    tovu::object<velmora_test::recording_link> link;
    velmora::program_ptr program;
    tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> module;
    tovu_abi::refc_obj<counting_trans> trans;
    tovu_abi::refc_obj<plugin_abi::socket_sink> sink;

    module_socket() {
        velmora_fuzz::private_environment();
        velmora_test::start_plugin_host([](velmora::plugin_init_impl*) { register_recording_plugin(); });
        const std::string node = "ss.recfuzz_d";
        program = velmora_test::recorded_program(node, true, session, link);
        velmora::configuration_simple(node)->set_vector(
            "settings.paths", velmora::configuration_simple("")->get_vector("config.settings.paths"));
        plugin::state settings(program.get()->get_state(xapi_in<std::string>(std::string())));
        settings.state_settings_init();
        vorqjson::element deny;
        *deny.make_string() = "deny";
        // With "deny" set, socket_message answers a request without calling the permission
        // handler, so each request gives one answer and the expected total can be worked out in
        // advance.
        settings.state_settings_set("recording.permission", deny, plugin_abi::ConfigurationIni);
        for (const auto& r : velmora::plugin_host()->registry())
            if (r.name == "recording")
                module = r.factory(program.get());
        trans = new counting_trans;
        sink = module.get()->create_sink(trans.get());
    }
};

// Takes a copy, because pop consumes what it reads and the caller still has to send the message
// whole. Bytes that do not parse count as no request, just as socket_message drops them without an
// answer.
bool is_request(netbuf message) {
    try {
        std::string command, what;
        tovu_packet<std::string>::pop(message, command);
        tovu_packet<std::string>::pop(message, what);
        return command == "request" && what == "permission";
    } catch (...) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static module_socket* s = new module_socket;
    netbuf m;
    m.append(reinterpret_cast<const char*>(data), size);
    // With 5 answers so far, an input that is itself a request makes this 7 and another input 6;
    // the last one counted is the marker's.
    const size_t answers = s->trans.get()->count() + (is_request(m) ? 1 : 0) + 1;
    s->sink.get()->received(xapi_in<netbuf>(m));
    netbuf marker;
    // pop returns what was pushed last, so the command goes in after its subject.
    tovu_packet<std::string>::push(marker, std::string("permission"));
    tovu_packet<std::string>::push(marker, std::string("request"));
    s->sink.get()->received(xapi_in<netbuf>(marker));
    s->trans.get()->wait_for(answers);
    return 0;
}
