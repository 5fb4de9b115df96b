/*
 * Turns cipher strings, version limits and certificates into mbed TLS configurations, both for
 * shared byte-stream contexts and for the per-connection mbedtls_ctx. Both kinds take their suites
 * from usable_suites() and their curves from key_exchange_curves(). mbed TLS keeps bare pointers
 * to suite lists, curve lists, chains and keys, so the objects here hold what a configuration
 * points at. Library defaults go in first and the chosen settings over them. The system anchors
 * are loaded once per holder and shared by the strict client contexts made from them.
 */
#include "tovu-rpt/net/tls_context.h"

#include <mbedtls/dhm.h>
#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/version.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "platform/trust_anchors.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/net/tls_ciphers.h"

namespace tovu {

// The pointer can be changed at run time; default_ssl_configuration() reads it at each call and
// hands out a view, so the string must outlive the configurations made from it.
const char* openssl_ciphers_default = "HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!SSLv3:@STRENGTH";

namespace {

const errlog g_tls_log("mbedTLS");

// Debian builds the library without RC4, triple DES, single DES and the
// NULL cipher: such suites are missing from its list of usable ones.
bool available(int id) {
    if (!mbedtls_ssl_ciphersuite_from_id(id)) return false;
    for (const int* l = mbedtls_ssl_list_ciphersuites(); *l; ++l)
        if (*l == id) return true;
    return false;
}

// Copies the list, leaving out what this build of the library lacks.
void usable_suites(const char* text, int* out) {
    // Room for the table's 65 suites and the terminating 0; out needs the same room, since it may
    // be that nothing is skipped.
    int all[66];
    mbedtls_openssl_ciphers(all, text);
    int n = 0;
    for (int i = 0; all[i]; ++i) {
        if (!available(all[i])) {
            g_tls_log.fmt_verbose("ciphersuite %1% (0x%2%) not available, skipped",
                                  cipher_name(all[i]), fnum(all[i], 16, '0', 4));
            continue;
        }
        out[n++] = all[i];
    }
    out[n] = 0;
}

// The key-exchange curves in the order both layers offer (client) or pick
// them (server). The library's own order begins with secp521r1, whose
// exchange costs it about three times as much as x25519 or secp256r1 and
// made a full handshake several times slower; every curve it has stays on
// the list, after the fast ones.
const mbedtls_ecp_group_id* key_exchange_curves() {
    // Built at the first call and never changed after it: configurations keep the pointer returned
    // here, so the list has to live as long as they do.
    static const std::vector<mbedtls_ecp_group_id> list = [] {
        std::vector<mbedtls_ecp_group_id> l;
        for (mbedtls_ecp_group_id id : {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1,
                                        MBEDTLS_ECP_DP_SECP384R1})
            if (mbedtls_ecp_curve_info_from_grp_id(id)) l.push_back(id);
        for (const mbedtls_ecp_group_id* id = mbedtls_ecp_grp_id_list(); *id != MBEDTLS_ECP_DP_NONE;
             ++id)
            if (std::find(l.begin(), l.end(), *id) == l.end()) l.push_back(*id);
        l.push_back(MBEDTLS_ECP_DP_NONE);
        return l;
    }();
    return list.data();
}

}  // namespace

ssl_configuration_common default_ssl_configuration() {
    ssl_configuration_common c;
    c.min_version = 1;
    c.ciphers = openssl_ciphers_default ? openssl_ciphers_default : "";
    c.ciphers_length = std::strlen(c.ciphers);
    return c;
}

// ---------------------------------------------------------------------------
// Error texts

std::string mbedtls_error_text(int code) {
    // Codes are negative, so an unknown one is negated before it is printed in base 16, and the
    // sign is put in front as text.
    char buf[1024] = {0};
    mbedtls_strerror(code, buf, sizeof buf);
    std::string text(buf);
    // The library names codes it does not know "UNKNOWN ERROR CODE (...)".
    if (text.empty() || text.rfind("UNKNOWN ERROR CODE", 0) == 0)
        text = "-0x" + fnum(-code, 16);
    return text;
}

void init_mbedtls_exception(exception& e, const char* call, int code) {
    e.stream() << "error from '" << call << "': " << mbedtls_error_text(code);
}

// ---------------------------------------------------------------------------
// Byte-stream contexts

c_ssl_context_mbedtls::c_ssl_context_mbedtls() {
    ciphersuites[0] = 0;
    mbedtls_ssl_config_init(&conf);
}

c_ssl_context_mbedtls::~c_ssl_context_mbedtls() { mbedtls_ssl_config_free(&conf); }

void c_ssl_context_mbedtls::init(const ssl_configuration_common& common, int authmode,
                                 int endpoint) {
    // The defaults come first because they set the suites, curves and version range that the lines
    // below replace.
    mbedtls_ssl_config_defaults(&conf, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    // The view need not end in a zero byte, but usable_suites() takes a C string, so the text is
    // copied for that call.
    const std::string text = common.ciphers ? std::string(common.ciphers, common.ciphers_length)
                                            : std::string();
    usable_suites(text.c_str(), ciphersuites);
    mbedtls_ssl_conf_authmode(&conf, authmode);
    // The library stores the pointer, not the numbers; the array is a member so that it lives as
    // long as conf.
    mbedtls_ssl_conf_ciphersuites(&conf, ciphersuites);
    mbedtls_ssl_conf_endpoint(&conf, endpoint);
    // A min_version of 1 gives minor 1, TLS 1.0; -1 or 7 lies outside 0 to 2 and gives 3, TLS 1.2.
    const int minor = common.min_version >= 0 && common.min_version <= 2 ? common.min_version : 3;
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
    mbedtls_ssl_conf_rng(&conf, &xstd::rnd_f, nullptr);
    mbedtls_ssl_conf_curves(&conf, key_exchange_curves());
}

// The pointer returned carries no count of its own: the caller has to keep its handle while using
// it.
c_ssl_context_mbedtls* c_ssl_context_mbedtls::cast(const refc_obj<i_ssl_context>& context) {
    refc_obj<i_ssl_context> held = context;
    return held->get_internal();
}

refc_obj<i_ssl_context> create_ssl_context_client_with_no_certificate_checking(
    const ssl_configuration_common& common) {
    refc_obj<c_ssl_context_mbedtls> c(new c_ssl_context_mbedtls());
    c->init(common, MBEDTLS_SSL_VERIFY_NONE, MBEDTLS_SSL_IS_CLIENT);
    return refc_obj<i_ssl_context>(c.get());
}

// ---------------------------------------------------------------------------
// System trust anchors

void tovu_mbedtls_load_syscerts(mbedtls_x509_crt* chain) {
    // A certificate that does not parse is logged and skipped, so one odd anchor does not cost the
    // others. A failure to read the store throws before chain is touched.
    std::vector<std::string> der;
    const int32_t status = platform::copy_anchor_certificates(der);
    if (status != 0)
        throw exception("SecTrustCopyAnchorCertificates: " + std::to_string(status));
    int loaded = 0;
    for (const std::string& d : der) {
        const int r = mbedtls_x509_crt_parse_der(
            chain, reinterpret_cast<const unsigned char*>(d.data()), d.size());
        if (r != 0) {
            exception e;
            init_mbedtls_exception(e, "mbedtls_x509_crt_parse_der", r);
            g_tls_log.fmt_verbose("%1%: %2%", "error loading certificate", e.description());
            continue;
        }
        ++loaded;
    }
    g_tls_log.fmt_verbose("loaded %1% system SSL certificates", loaded);
}

namespace {

class c_ssl_system_certificates : public i_ssl_system_certificates {
public:
    c_ssl_system_certificates() { mbedtls_x509_crt_init(&m_chain); }
    ~c_ssl_system_certificates() override { mbedtls_x509_crt_free(&m_chain); }

    // A strict context that keeps the store alive.
    class c_ssl_context : public c_ssl_context_mbedtls {
    public:
        // conf points into the store's m_chain, so the context has to keep the store counted even
        // after the caller drops its own handle.
        explicit c_ssl_context(c_ssl_system_certificates* store) : m_store(store) {}

    private:
        refc_obj<c_ssl_system_certificates> m_store;
    };

    refc_obj<i_ssl_context> create_client_context(const char* host, size_t length,
                                                 const ssl_configuration_common& c) override {
        // With no name the library would check the chain alone and accept a certificate issued for
        // another host, so an empty one is refused before anything is built.
        if (!host || length == 0) throw exception("Cannot use empty hostname for X509 check");
        refc_obj<c_ssl_context> context(new c_ssl_context(this));
        context->init(c, MBEDTLS_SSL_VERIFY_REQUIRED, MBEDTLS_SSL_IS_CLIENT);
        context->host_name.assign(host, length);
        mbedtls_ssl_conf_ca_chain(&context->conf, &m_chain, nullptr);
        return refc_obj<i_ssl_context>(context.get());
    }

    mbedtls_x509_crt m_chain;
};

}  // namespace

refc_obj<i_ssl_system_certificates> create_ssl_system_certificates() {
    refc_obj<c_ssl_system_certificates> store(new c_ssl_system_certificates());
    tovu_mbedtls_load_syscerts(&store->m_chain);
    return refc_obj<i_ssl_system_certificates>(store.get());
}

// After the first load callers need just the read lock. Two threads may both find the store empty
// and wait for the write lock, so the second looks again before loading. If loading throws, the
// store stays empty and the next call tries again.
refc_obj<i_ssl_system_certificates> syscert_ctx::get() {
    {
        rw_lock_r read(m_shared->mutex);
        if (m_shared->store) return m_shared->store;
    }
    rw_lock_w write(m_shared->mutex);
    if (!m_shared->store) m_shared->store = create_ssl_system_certificates();
    return m_shared->store;
}

// ---------------------------------------------------------------------------
// The packet layer's context

mbedtls_x509::mbedtls_x509() { mbedtls_x509_crt_init(&crt); }
mbedtls_x509::~mbedtls_x509() {
    if (parsed) mbedtls_x509_crt_free(&crt);
}
// The parser wants PEM text with its terminating zero counted, hence size() + 1. A positive result
// means that some certificates in the text failed, and it throws as well.
void mbedtls_x509::parse(const std::string& pem) {
    if (mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(pem.c_str()),
                               pem.size() + 1) != 0)
        throw exception::function("parse");
    parsed = true;
}

mbedtls_rsa::mbedtls_rsa() { mbedtls_pk_init(&pk); }
mbedtls_rsa::~mbedtls_rsa() {
    if (parsed) mbedtls_pk_free(&pk);
}
// An empty password is passed as null, meaning none. After a failure pk is put back to its initial
// state, so the same object can parse another key.
void mbedtls_rsa::parse(const std::string& key, const std::string& password) {
    const int r = mbedtls_pk_parse_key(
        &pk, reinterpret_cast<const unsigned char*>(key.c_str()), key.size() + 1,
        password.empty() ? nullptr : reinterpret_cast<const unsigned char*>(password.c_str()),
        password.size());
    if (r != 0) {
        mbedtls_pk_free(&pk);
        mbedtls_pk_init(&pk);
        throw exception::function("parse");
    }
    parsed = true;
}

namespace {

// Sets what a peer's chain may use: MD5 signatures are not in the first mask, and RSA keys need
// 1024 bits or more.
const mbedtls_x509_crt_profile packet_profile = {
    MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA1) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA224) |
        MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA256) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA384) |
        MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA512) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_RIPEMD160),
    0xFFFFFFF,  // every public-key algorithm
    0xFFFFFFF,  // every curve
    1024,
};

}  // namespace

// The list is static because configurations keep its address; call_once lets connections made on
// several threads share one build of it.
const int* packet_layer_ciphersuites() {
    static int list[66];
    static std::once_flag once;
    std::call_once(once, [] {
        g_tls_log.fmt_verbose("%1% (Apache License 2.0)", MBEDTLS_VERSION_STRING_FULL);
        usable_suites("HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!RC4:!MD5:@STRENGTH", list);
    });
    return list;
}

// Starts as a server configuration; mbedtls::handshake() sets the real direction before ssl is set
// up.
mbedtls_ctx::mbedtls_ctx() {
    const int* suites = packet_layer_ciphersuites();
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    if (mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        // A constructor that throws gets no destructor call, so both structures are freed here.
        mbedtls_ssl_config_free(&conf);
        mbedtls_ssl_free(&ssl);
        throw exception::fileline(__FILE__, 1323, "mbedtls_ctx");
    }
    mbedtls_ssl_conf_session_tickets(&conf, MBEDTLS_SSL_SESSION_TICKETS_ENABLED);
    mbedtls_ssl_conf_cert_profile(&conf, &packet_profile);
    mbedtls_ssl_conf_dhm_min_bitlen(&conf, 512);
    // Set for both directions, so a server too demands a certificate from its peer unless
    // set_verify_peer(false) is called.
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&conf, &xstd::rnd_f, nullptr);
    mbedtls_ssl_conf_ciphersuites(&conf, suites);
    mbedtls_ssl_conf_curves(&conf, key_exchange_curves());
}

// ssl points at conf, and conf at the certificates and key, so they are released in that order.
// The handles are dropped under the registry lock, as they are where this class replaces them.
mbedtls_ctx::~mbedtls_ctx() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    object_registry_lock lock;
    own_key = object<mbedtls_rsa>();
    trusted_ca = object<mbedtls_x509>();
    own_cert = object<mbedtls_x509>();
}

void mbedtls_ctx::use_trusted_ca(const std::string& ca_pem, const std::string& name) {
    object<mbedtls_x509> ca(new mbedtls_x509());
    ca->parse(ca_pem);
    use_trusted_ca(ca, name);
}

// conf stores the chain's address, so trusted_ca keeps the chain alive, and conf is switched over
// before the old handle goes. An empty name passes null, which clears the name and with it the
// host-name check.
void mbedtls_ctx::use_trusted_ca(object<mbedtls_x509> ca, const std::string& name) {
    mbedtls_x509* chain = ca.get();
    host_name = name;
    mbedtls_ssl_conf_ca_chain(&conf, &chain->crt, nullptr);
    mbedtls_ssl_set_hostname(&ssl, name.empty() ? nullptr : name.c_str());
    object_registry_lock lock;
    trusted_ca = ca;
}

void mbedtls_ctx::set_verify_peer(bool verify) {
    mbedtls_ssl_conf_authmode(&conf, verify ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_NONE);
}

void mbedtls_ctx::use_cert(const std::string& cert_pem, const std::string& key_pem,
                           const std::string& password) {
    object<mbedtls_x509> cert(new mbedtls_x509());
    cert->parse(cert_pem);
    object<mbedtls_rsa> key(new mbedtls_rsa());
    key->parse(key_pem, password);
    use_cert(cert, key);
}

void mbedtls_ctx::use_cert(object<mbedtls_x509> cert, object<mbedtls_rsa> key) {
    mbedtls_ssl_conf_own_cert(&conf, &cert.get()->crt, &key.get()->pk);
    object_registry_lock lock;
    own_cert = cert;
    own_key = key;
}

void mbedtls_ctx::use_dh(const std::string& dh_pem) {
    mbedtls_dhm_context dhm;
    mbedtls_dhm_init(&dhm);
    const int r = mbedtls_dhm_parse_dhm(&dhm, reinterpret_cast<const unsigned char*>(dh_pem.c_str()),
                                        dh_pem.size() + 1);
    // The library copies the prime and generator into conf, so dhm can be freed on success and on
    // failure before the result is looked at.
    const int s = r == 0 ? mbedtls_ssl_conf_dh_param_ctx(&conf, &dhm) : r;
    mbedtls_dhm_free(&dhm);
    if (s != 0) throw exception::function("use_dh");
}

}  // namespace tovu
