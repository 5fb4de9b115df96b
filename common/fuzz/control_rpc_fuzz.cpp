// Server replies to the control calls: the first byte picks the call, the
// rest is the reply payload it gets.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/control_rpc.h"
#include "tovu-rpt/net/fuzz/fuzz_support.h"

namespace {

// Answers every call at once with the fuzz input.
struct answer_transport : conn_fuzz::null_transport {
    // Echoes the first line of the call behind "result " and appends the fuzz bytes as payload: a
    // call whose first line is L gets "result L", a newline and the reply. Messages that are
    // results themselves are ignored, as are those without a line end.
    void send(const netbuf& b) override {
        const std::string text = b.to_string();
        const size_t eol = text.find('\n');
        if (text.rfind("result", 0) == 0 || eol == std::string::npos || !sink)
            return;
        netbuf message = netbuf::from_string("result " + text.substr(0, eol) + "\n");
        message.append(reply.data(), int(reply.size()));
        // A reference of its own keeps the sink alive until received returns, even if the member
        // is reset meanwhile.
        tovu::object<rptTransportSink> s = sink;
        s->received(message);
    }
    std::string reply;
};

struct quiet_sink : tovu::rpcWrapperSink {
    void func(const netbuf&, tovu::object<reply>) override {}
    void broken() override {}
    void ping_reply() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte must exist to pick a call; an input of one byte gives an empty reply.
    if (size == 0)
        return 0;
    conn_fuzz::start_buffers();
    tovu::object<answer_transport> t(new answer_transport);
    t->reply.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    tovu::object<tovu::rpcWrapper> rpc(new tovu::rpcWrapper(
        tovu::object<rptTransport>(t.get()), tovu::object<tovu::rpcWrapperSink>(new quiet_sink)));
    // The wrapper takes the transport in its constructor, so the link back can only be set
    // afterwards. Until then send answers nothing.
    t->set_sink(tovu::object<rptTransportSink>(rpc.get()));
    {
        // The inner scope destroys the client, whose destructor disconnects the transport, while
        // the wrapper and the transport are still held here.
        tovu::object<vorq::control_rpc> client = vorq::get_control_rpc(rpc);
        vorq::control_rpc& c = *client.get();
        std::string a, b, d, e, f, g;
        uint64_t seq = 0;
        int32_t server = 0;
        bool flag = false;
        vorq::control_rpc::string_map map;
        const std::function<void()> calls[] = {
            [&] { c.co_must_login(); },
            [&] { c.co_close_session(); },
            [&] { c.co_server_list(); },
            [&] { c.co_get_plugins(); },
            [&] { c.co_get_mail_template(a, b, d, "t"); },
            [&] { c.co_get_session_info(map); },
            [&] { c.co_resume_session("r", a, b, d, e, f, seq, server, g); },
            [&] { c.co_resolve_session2("1", a, b, seq, d); },
            [&] { c.co_session_transfer(true, flag, 3); },
            [&] { c.co_create_session2(a, b, d, e, f, seq, server, g); },
            [&] { c.co_i_am_client3("s", "k"); },
            [&] { c.co_session_attach(flag, -1); },
        };
        try {
            // With twelve entries, a first byte of 14 picks index 2, co_server_list. Adding or
            // moving an entry changes which call a stored input reaches.
            calls[data[0] % (sizeof(calls) / sizeof(calls[0]))]();
        } catch (const tovu::exception&) {
        } catch (const vorq::control_rpc::exception&) {
        }
    }
    return 0;
}
