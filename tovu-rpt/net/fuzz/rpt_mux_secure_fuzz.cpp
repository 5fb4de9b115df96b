// The control messages of internal mode, where the multiplexer runs TLS to
// the server on channel 1 and the control channel travels inside it: after
// a real handshake with a server holding the pinned certificate, records of
// a kind byte (bit 0: inside TLS, bit 1: without the inner frame, bits 2-3:
// the channel), a two-byte length and that many payload bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/rpt_mux.h"
#include "tovu-rpt/net/fuzz/tls_fuzz_support.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

// The server connection: what the multiplexer sends is kept for the server.
struct wire : conn_fuzz::null_transport {
    void send(const netbuf& b) override { out.append(b); }
    netbuf out;
};

std::string answer() {
    std::map<std::string, std::string> info{{"grid_id", "7"}, {"grid_name", "fuzz"},
                                            {"key_cs", conn_fuzz::desk_cert_pem()}};
    netbuf packed;
    tovu_packet<std::map<std::string, std::string>>::push(packed, info);
    return "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nConnection-Data: " +
           xstd::encode_base64(packed).to_string() + "\r\n\r\n";
}

// The server's side of channel 1: decrypts what the multiplexer sent and
// hands back the server's answer.
void serve(tovu::SSLFilter& server, wire& w, tovu::rptMux& mux) {
    netbuf pending;
    pending.swap(w.out);
    unsigned long long channel = 0;
    netbuf payload;
    while (tovu::rptMux::unpack_pkt(pending, channel, payload)) {
        if (channel != 1)
            continue;
        server.decrypt(payload);
        netbuf reply = server.take_output();
        if (reply.size())
            mux.received(tovu::rptMux::pack_pkt(1, reply));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    conn_fuzz::private_environment();
    static const std::string head = answer();
    xstd::set_config_string_ex(xstd::storage_user, "Server pins\\fuzz.test\\key_cs", "", xstd::storage_file);

    const std::string& pem = conn_fuzz::desk_pem();
    tovu::object<tovu::mbedtls_ctx> ctx(new tovu::mbedtls_ctx());
    ctx->use_cert(pem, pem, "");
    ctx->set_verify_peer(false);
    tovu::object<tovu::SSLFilter> server = tovu::mbedtls_create_filter(ctx, true);

    tovu::object<conn_fuzz::mux_sink> s(new conn_fuzz::mux_sink);
    tovu::object<tovu::rptMux> mux(new tovu::rptMux(tovu::object<tovu::rptMuxSink>(s.get()), "fuzz.test",
                                                    "fuzz.test", "", "", xstd::storage_user, ""));
    tovu::object<wire> w(new wire);
    w->set_sink(tovu::object<rptTransportSink>(mux.get()));
    try {
        mux->start_and_wait(tovu::object<rptTransport>(w.get()), 0, tovu::at_ssl_internal);
    } catch (const tovu::exception&) {
    }
    mux->received(netbuf::from_string(head));
    w->out.clear();
    try {
        mux->ping(netbuf::from_string("hello"));
        for (int i = 0; i < 8 && !server->handshake_done(); ++i)
            serve(*server, *w, *mux);
        serve(*server, *w, *mux);

        size_t at = 0;
        while (at + 3 <= size) {
            const uint8_t kind = data[at];
            size_t n = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
            at += 3;
            if (n > size - at)
                n = size - at;
            const netbuf payload = netbuf::from_buffer(data + at, int(n));
            at += n;
            const unsigned long long channel = (kind >> 2) & 3;
            const netbuf inner = (kind & 2) ? payload : tovu::rptMux::pack_pkt(channel, payload);
            if (kind & 1)
                mux->received(tovu::rptMux::pack_pkt(1, server->encrypt(inner)));
            else
                mux->received(inner);
            serve(*server, *w, *mux);
        }
    } catch (const tovu::exception&) {
        // The server's filter failed: the multiplexer broke the link.
    }
    mux->disconnect();
    w->set_sink(tovu::object<rptTransportSink>());
    return 0;
}
