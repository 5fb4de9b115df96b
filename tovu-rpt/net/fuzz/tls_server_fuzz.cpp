// A server-side TLS machine fed arbitrary records from its peer: after a
// valid client hello (first byte even) or after a whole handshake (odd).
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "hash.h"
#include "log.h"
#include "netbuf.h"
#include "tls_packet.h"

namespace {

// A throw-away self-signed P-256 certificate and key for this process.
std::string make_desk_pem() {
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), &xstd::rnd_f, nullptr);
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_x509write_crt_set_subject_key(&crt, &key);
    mbedtls_x509write_crt_set_issuer_key(&crt, &key);
    mbedtls_x509write_crt_set_subject_name(&crt, "CN=fuzz");
    mbedtls_x509write_crt_set_issuer_name(&crt, "CN=fuzz");
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    mbedtls_mpi_lset(&serial, 1);
    mbedtls_x509write_crt_set_serial(&crt, &serial);
    mbedtls_x509write_crt_set_validity(&crt, "20200101000000", "20400101000000");
    unsigned char buf[4096] = {0};
    mbedtls_x509write_crt_pem(&crt, buf, sizeof buf, &xstd::rnd_f, nullptr);
    std::string pem(reinterpret_cast<char*>(buf));
    unsigned char kbuf[4096] = {0};
    mbedtls_pk_write_key_pem(&key, kbuf, sizeof kbuf);
    pem += reinterpret_cast<char*>(kbuf);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    mbedtls_pk_free(&key);
    return pem;
}

const std::string& desk_pem() {
    static const std::string pem = [] {
        netbuf::install(netbuf_impl);
        netbuf::init(netbuf::init_args{false, true});
        tovu::errlog::set_log_sink([](const char*, size_t) {});  // keep the runs fast
        return make_desk_pem();
    }();
    return pem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string& pem = desk_pem();
    tovu::object<tovu::mbedtls_ctx> server_ctx(new tovu::mbedtls_ctx());
    server_ctx->use_cert(pem, pem, "");
    server_ctx->set_verify_peer(false);
    tovu::object<tovu::mbedtls_ctx> client_ctx(new tovu::mbedtls_ctx());
    client_ctx->set_verify_peer(false);
    tovu::object<tovu::SSLFilter> server = tovu::mbedtls_create_filter(server_ctx, true);
    tovu::object<tovu::SSLFilter> client = tovu::mbedtls_create_filter(client_ctx, false);
    try {
        server->decrypt(client->take_output());
        if (data[0] & 1) {
            for (int i = 0; i < 8 && !(client->handshake_done() && server->handshake_done()); ++i) {
                client->decrypt(server->take_output());
                server->decrypt(client->take_output());
            }
        }
        server->decrypt(netbuf::from_buffer(data + 1, static_cast<int>(size - 1)));
        server->take_output();
    } catch (const tovu::exception&) {
    }
    return 0;
}
