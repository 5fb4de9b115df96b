// TLS configuration over mbed TLS: byte-stream contexts (shared, counted),
// the system trust anchors, the packet layer's per-connection context, and
// the texts that turn mbed TLS codes into exceptions.
#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/netmt.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"

namespace tovu {

// The byte-stream layer's cipher string; null counts as "".
extern TOVU_NET_EXPORT const char* openssl_ciphers_default;

struct ssl_configuration_common {
    // 0 SSL 3.0, 1 TLS 1.0, 2 TLS 1.1, anything else TLS 1.2.
    int32_t min_version = 1;
    const char* ciphers = nullptr;  // a view, not owned
    size_t ciphers_length = 0;
};

// The configuration the starters use: TLS 1.0 and openssl_ciphers_default
// as it is now.
ssl_configuration_common default_ssl_configuration();

class c_ssl_context_mbedtls;

class i_ssl_context : public virtual refc_obj_class {
public:
    virtual c_ssl_context_mbedtls* get_internal() = 0;
};

class c_ssl_context_mbedtls : public i_ssl_context {
public:
    c_ssl_context_mbedtls();
    ~c_ssl_context_mbedtls() override;
    c_ssl_context_mbedtls(const c_ssl_context_mbedtls&) = delete;
    c_ssl_context_mbedtls& operator=(const c_ssl_context_mbedtls&) = delete;

    // Suites the library lacks are left out of the list with a log line.
    void init(const ssl_configuration_common& common, int authmode, int endpoint);
    c_ssl_context_mbedtls* get_internal() override { return this; }
    // Throws "get" for an empty handle.
    static c_ssl_context_mbedtls* cast(const refc_obj<i_ssl_context>& context);

    int ciphersuites[66];
    mbedtls_ssl_config conf;
    std::string host_name;
};

// A client context that checks no certificate.
refc_obj<i_ssl_context> create_ssl_context_client_with_no_certificate_checking(
    const ssl_configuration_common& common);

// The system trust anchors and strict client contexts over them.
class i_ssl_system_certificates : public virtual refc_obj_class {
public:
    // Throws "Cannot use empty hostname for X509 check" for an empty name.
    virtual refc_obj<i_ssl_context> create_client_context(const char* host, size_t length,
                                                         const ssl_configuration_common& c) = 0;
};
refc_obj<i_ssl_system_certificates> create_ssl_system_certificates();

// Loads the anchors once for every copy of the holder.
class syscert_ctx {
public:
    refc_obj<i_ssl_system_certificates> get();

private:
    struct shared {
        rw_mutex mutex;
        refc_obj<i_ssl_system_certificates> store;
    };
    refc<shared> m_shared;
};

// Appends the system anchors to chain; throws when the store cannot be read.
void tovu_mbedtls_load_syscerts(mbedtls_x509_crt* chain);

// Appends "error from '<call>': <library text or -0x<hex>>" to e's text.
void init_mbedtls_exception(exception& e, const char* call, int code);
std::string mbedtls_error_text(int code);

// The packet layer's certificate chain and private key.
class mbedtls_x509 {
public:
    mbedtls_x509();
    virtual ~mbedtls_x509();
    void parse(const std::string& pem);  // throws "parse"
    mbedtls_x509_crt crt;
    bool parsed = false;
};

class mbedtls_rsa {
public:
    mbedtls_rsa();
    virtual ~mbedtls_rsa();
    void parse(const std::string& key, const std::string& password);  // throws "parse"
    mbedtls_pk_context pk;
    bool parsed = false;
};

// One packet-layer TLS connection: configuration and state together.
class mbedtls_ctx {
public:
    mbedtls_ctx();
    virtual ~mbedtls_ctx();
    mbedtls_ctx(const mbedtls_ctx&) = delete;
    mbedtls_ctx& operator=(const mbedtls_ctx&) = delete;

    void use_trusted_ca(const std::string& ca_pem, const std::string& host_name);
    void use_trusted_ca(object<mbedtls_x509> ca, const std::string& host_name);
    void set_verify_peer(bool verify);
    void use_cert(const std::string& cert_pem, const std::string& key_pem,
                  const std::string& password);
    void use_cert(object<mbedtls_x509> cert, object<mbedtls_rsa> key);
    void use_dh(const std::string& dh_pem);  // throws "use_dh"

    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    int dhm_len = 0;
    object<mbedtls_x509> own_cert;
    object<mbedtls_x509> trusted_ca;
    object<mbedtls_rsa> own_key;
    std::string host_name;
};

// The list every mbedtls_ctx uses, built once from the fixed string.
const int* packet_layer_ciphersuites();

}  // namespace tovu
