// A server-side TLS machine fed arbitrary records from its peer: after a
// valid client hello (first byte even) or after a whole handshake (odd).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/net/fuzz/tls_fuzz_support.h"
#include "tovu-rpt/net/tls_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Called before the filters because its first call also installs the netbuf implementation
    // they work with.
    const std::string& pem = conn_fuzz::desk_pem();
    tovu::object<tovu::mbedtls_ctx> server_ctx(new tovu::mbedtls_ctx());
    server_ctx->use_cert(pem, pem, "");
    server_ctx->set_verify_peer(false);
    tovu::object<tovu::mbedtls_ctx> client_ctx(new tovu::mbedtls_ctx());
    client_ctx->set_verify_peer(false);
    tovu::object<tovu::SSLFilter> server = tovu::mbedtls_create_filter(server_ctx, true);
    tovu::object<tovu::SSLFilter> client = tovu::mbedtls_create_filter(client_ctx, false);
    try {
        // The client hello goes in on both paths, so in the loop below the server speaks first.
        server->decrypt(client->take_output());
        if (data[0] & 1) {
            // Eight rounds at most, so a handshake that never completes cannot hang the run.
            for (int i = 0; i < 8 && !(client->handshake_done() && server->handshake_done()); ++i) {
                client->decrypt(server->take_output());
                server->decrypt(client->take_output());
            }
        }
        // The first byte was the selector; a one-byte input therefore hands the server an empty
        // buffer.
        server->decrypt(netbuf::from_buffer(data + 1, static_cast<int>(size - 1)));
        server->take_output();
    } catch (const tovu::exception&) {
    }
    return 0;
}
