// Our TLS client fed what a server sends: right after its client hello
// (first byte even) or after a whole handshake with a real server (odd),
// as the filter (bit 2 clear) or as the transport over a lower packet layer
// (bit 2 set). The rest of the input is cut into records of its choosing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/fuzz/tls_fuzz_support.h"
#include "tovu-rpt/net/tls_packet.h"

namespace {

// The lower layer of the transport form: what it sends goes to the server.
struct wire : conn_fuzz::null_transport {
    void send(const netbuf& b) override { out.append(b); }
    netbuf take() {
        netbuf b;
        b.swap(out);
        return b;
    }
    netbuf out;
};

tovu::object<tovu::SSLFilter> make_server() {
    const std::string& pem = conn_fuzz::desk_pem();
    tovu::object<tovu::mbedtls_ctx> ctx(new tovu::mbedtls_ctx());
    ctx->use_cert(pem, pem, "");
    ctx->set_verify_peer(false);
    return tovu::mbedtls_create_filter(ctx, true);
}

tovu::object<tovu::mbedtls_ctx> client_context(bool verify) {
    tovu::object<tovu::mbedtls_ctx> ctx(new tovu::mbedtls_ctx());
    ctx->set_verify_peer(verify);
    if (verify)
        ctx->use_trusted_ca(conn_fuzz::desk_cert_pem(), "");
    return ctx;
}

void as_filter(bool handshake, const uint8_t* data, size_t size) {
    tovu::object<tovu::SSLFilter> server = make_server();
    tovu::object<tovu::SSLFilter> client = tovu::mbedtls_create_filter(client_context(true), false);
    try {
        netbuf hello = client->encrypt(netbuf::from_string("first"));
        hello.append(client->take_output());
        if (handshake) {
            server->decrypt(hello);
            for (int i = 0; i < 8 && !(client->handshake_done() && server->handshake_done()); ++i) {
                client->decrypt(server->take_output());
                server->decrypt(client->take_output());
            }
        }
        conn_fuzz::in_pieces(data, size, [&](const netbuf& piece) {
            client->decrypt(piece);
            client->take_output();
        });
        client->encrypt(netbuf::from_string("last"));
        client->take_output();
    } catch (const tovu::exception&) {
    }
}

void as_transport(bool handshake, const uint8_t* data, size_t size) {
    tovu::object<tovu::SSLFilter> server = make_server();
    tovu::object<conn_fuzz::counting_sink> up(new conn_fuzz::counting_sink);
    tovu::object<wire> lower(new wire);
    tovu::object<tovu::rptMBEDTLS> client(
        new tovu::rptMBEDTLS(tovu::object<rptTransportSink>(up.get()), client_context(true), false));
    lower->set_sink(tovu::object<rptTransportSink>(client.get()));
    try {
        client->start(tovu::object<rptTransport>(lower.get()));
        if (handshake) {
            for (int i = 0; i < 8 && !(client->handshake_done() && server->handshake_done()); ++i) {
                server->decrypt(lower->take());
                client->received(server->take_output());
            }
        }
        conn_fuzz::in_pieces(data, size, [&](const netbuf& piece) { client->received(piece); });
        client->send(netbuf::from_string("last"));
    } catch (const tovu::exception&) {
    }
    client->disconnect();
    lower->set_sink(tovu::object<rptTransportSink>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    conn_fuzz::desk_pem();
    if (data[0] & 2)
        as_transport(data[0] & 1, data + 1, size - 1);
    else
        as_filter(data[0] & 1, data + 1, size - 1);
    return 0;
}
