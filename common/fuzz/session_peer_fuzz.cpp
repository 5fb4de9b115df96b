// What the peer and the server send a session, at the entry points the
// channels deliver to: the reliable channel's data by sub-channel (the byte
// after the first, as a signed number; -1 carries peer commands) and the
// server's named messages as one packet of the message channel. The first
// byte picks the side (bit 0: client) and the entry (bit 1: named message).
// Each input waits until the commands it queued have run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../../tovu-rpt/net/fuzz/fuzz_support.h"
#include "common/session.h"
#include "rpt_msg.h"

namespace {

struct quiet_session : velmora::session {
    void cb_canceled() override {}
    void cb_connected() override {}
    void cb_waiting() override {}
    void cb_session_continue() override {}
    void cb_stopped() override {}
    void cb_restarting() override {}
    void cb_connect_error(const std::string&) override {}
    void cb_service_ready(const std::string&) override {}
    void cb_server_call(const netbuf&) override {}
    bool cb_login_prompt(std::string&, std::string&) override { return false; }
    void cb_got_code(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&) override {}
    // No server connection: the inputs are the whole story.
    void start(bool) override {}
};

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
    conn_fuzz::private_environment();
    static tovu::object<quiet_session> sessions[2];
    if (!sessions[0]) {
        tovu::init_object();
        velmora::session::startup(nullptr);
        sessions[0] = make("ss.fuzz_pd", true);
        sessions[1] = make("ss.fuzz_pc", false);
    }
    if (size < 2)
        return 0;
    tovu::object<quiet_session> s = sessions[data[0] & 1];
    if (data[0] & 2) {
        tovu::object<tovu::rptMsg> msg(new tovu::rptMsg(tovu::object<tovu::rptMsgSink>(s.get())));
        tovu::object<conn_fuzz::null_transport> t(new conn_fuzz::null_transport);
        msg->start(tovu::object<rptTransport>(t.get()));
        msg->received(netbuf::from_buffer(data + 1, int(size - 1)));
        msg->stop();
    } else {
        netbuf payload = netbuf::from_buffer(data + 2, int(size - 2));
        try {
            s->received_channel(int(int8_t(data[1])), payload);
        } catch (const tovu::exception&) {
            // The reliable channel logs what its receiver lets out.
        }
    }
    // The queued commands run one at a time on executor 0, this marker last.
    try {
        tovu::pcall_(velmora::get_executor(velmora::pool_0), [] { return 0; }).sync(-1, false);
    } catch (const tovu::exception&) {
    }
    return 0;
}
