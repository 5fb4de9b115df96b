// Shared by the TLS fuzz targets: a throw-away self-signed P-256
// certificate and key (PEM, certificate first) made once per process.
#pragma once

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <string>

#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"

namespace conn_fuzz {

// A throw-away self-signed P-256 certificate and key for this process.
inline std::string make_desk_pem() {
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

inline const std::string& desk_pem() {
    static const std::string pem = [] {
        netbuf::install(netbuf_impl);
        netbuf::init(netbuf::init_args{false, true});
        tovu::errlog::set_log_sink([](const char*, size_t) {});  // keep the runs fast
        return make_desk_pem();
    }();
    return pem;
}

// The certificate alone, as a peer that pins it holds it.
inline std::string desk_cert_pem() {
    const std::string& pem = desk_pem();
    const std::string end = "-----END CERTIFICATE-----\n";
    return pem.substr(0, pem.find(end) + end.size());
}

}  // namespace conn_fuzz
