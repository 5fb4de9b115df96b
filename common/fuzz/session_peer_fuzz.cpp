// What the peer and the server send a session, at the entry points the
// channels deliver to: the reliable channel's data by sub-channel (the byte
// after the first, as a signed number; -1 carries peer commands) and the
// server's named messages as one packet of the message channel. The first
// byte picks the side (bit 0: client) and the entry (bit 1: named message).
// Each input waits until the commands it queued have run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fuzz/fuzz_env.h"
#include "tovu-rpt/net/rpt_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tovu::object<velmora_fuzz::quiet_session>* sessions = velmora_fuzz::session_pair("ss.fuzz_pd", "ss.fuzz_pc");
    if (size < 2)
        return 0;
    tovu::object<velmora_fuzz::quiet_session> s = sessions[data[0] & 1];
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
