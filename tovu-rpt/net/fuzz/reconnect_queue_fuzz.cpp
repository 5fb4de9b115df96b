// Reconnect-queue records as the far side sends them, delivered in pieces
// whose sizes the input chooses; a few user packets wait to be confirmed.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/reconnect_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    tovu::rqueue q;
    for (int i = 0; i < 3; ++i) {
        netbuf b = netbuf::from_string("user");
        tovu::netmt_packet_handled none;
        q.push_by_user(b, none);
    }
    netbuf out;
    tovu::netmt_packet_handled t;
    q.pop_for_network(out, t);
    q.pop_for_network(out, t);
    try {
        conn_fuzz::in_pieces(data, size, [&](const netbuf& piece) {
            netbuf b(piece);
            tovu::netmt_packet_handled none;
            q.push_by_network(b, none);
            while (q.pop_for_user(out, t))
                t.reset();
            while (q.pop_for_network(out, t))
                t.reset();
        });
    } catch (const tovu::exception&) {
    }
    return 0;
}
