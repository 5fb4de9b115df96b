// Our TLS client over a byte stream (the connection methods' TLS) fed what
// a server sends: right after its client hello (first byte even) or after
// a whole handshake with a real server (odd). The rest of the input is cut
// into pieces of its own choosing; then the layer above sends and the
// stream breaks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/fuzz/tls_fuzz_support.h"
#include "tovu-rpt/net/tls_packet.h"
#include "tovu-rpt/net/tls_session.h"

namespace {

using tovu::refc_obj;

// The stream below: what the client writes is kept for the server.
struct lower : tovu::i_netmt_transport {
    void ioctl(const std::string&, std::string&) override { throw tovu::exception("ioctl"); }
    void send(netbuf& b, tovu::netmt_packet_handled&) override {
        out.append(b);
        b.clear();
    }
    void close() override { closed = true; }
    tovu::executor executor() override { return tovu::executor::immediate; }
    netbuf take() {
        netbuf b;
        b.swap(out);
        return b;
    }
    netbuf out;
    bool closed = false;
};

struct upper : tovu::i_netmt_sink {
    void broken(const tovu::exception&) override { ++breaks; }
    void received(netbuf& b, tovu::netmt_packet_handled&) override { n += size_t(b.size()); }
    void queue_empty() override {}
    size_t n = 0;
    int breaks = 0;
};

struct waiter : tovu::i_netmt_connect_sink {
    void accept(refc_obj<tovu::i_netmt_transport> t, refc_obj<tovu::i_netmt_sink>& slot) override {
        transport = t;
        slot = refc_obj<tovu::i_netmt_sink>(above.get());
    }
    void failed(const tovu::exception&) override { ++failures; }
    refc_obj<tovu::i_netmt_transport> transport;
    refc_obj<upper> above{new upper};
    int failures = 0;
};

void feed(tovu::i_netmt_sink& sink, const netbuf& bytes) {
    netbuf b(bytes);
    tovu::netmt_packet_handled none;
    sink.received(b, none);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string& pem = conn_fuzz::desk_pem();
    tovu::object<tovu::mbedtls_ctx> server_ctx(new tovu::mbedtls_ctx());
    server_ctx->use_cert(pem, pem, "");
    server_ctx->set_verify_peer(false);
    tovu::object<tovu::SSLFilter> server = tovu::mbedtls_create_filter(server_ctx, true);

    refc_obj<waiter> w(new waiter);
    refc_obj<lower> wire(new lower);
    refc_obj<tovu::i_netmt_sink> slot;
    try {
        refc_obj<tovu::i_netmt_connect_sink> start = tovu::start_ssl_session(
            refc_obj<tovu::i_netmt_connect_sink>(w.get()),
            tovu::create_ssl_context_client_with_no_certificate_checking(tovu::default_ssl_configuration()));
        start->accept(refc_obj<tovu::i_netmt_transport>(wire.get()), slot);
        if (data[0] & 1) {
            for (int i = 0; i < 8 && !w->transport && !w->failures; ++i) {
                server->decrypt(wire->take());
                feed(*slot.get(), server->take_output());
            }
        }
        conn_fuzz::in_pieces(data + 1, size - 1, [&](const netbuf& piece) { feed(*slot.get(), piece); });
        if (w->transport) {
            netbuf last = netbuf::from_string("last");
            w->transport->send(last);
        }
    } catch (const tovu::exception&) {
        // The server's filter gave up on what the client sent.
    }
    if (slot)
        slot->broken(tovu::exception("end"));
    w->transport = refc_obj<tovu::i_netmt_transport>();
    return 0;
}
