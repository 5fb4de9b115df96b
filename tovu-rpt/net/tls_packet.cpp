#include "tls_packet.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl_internal.h>

#include <algorithm>

#include "fmt.h"
#include "framework_lock.h"
#include "log.h"
#include "netmt_tcp.h"
#include "text.h"

namespace tovu {

namespace {

const errlog g_ssl_log("SSL");
const errlog g_mbedtls_log("mbedTLS");
const errlog g_conn_log("mbedTLS connection");
const errlog g_transport_log("SSL transport");
const errlog g_disconnect_log("tovu::RPTSSL_CLASS::disconnect");

bool want_more(int r) { return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE; }

void log_lines(const char* label, const mbedtls_x509_crt* crt) {
    if (!crt || !crt->raw.p) return;
    char info[8192] = {0};
    mbedtls_x509_crt_info(info, sizeof info, "", crt);
    const std::string all(info);
    size_t at = 0;
    for (size_t end = all.find('\n'); end != std::string::npos;
         at = end + 1, end = all.find('\n', at))
        g_conn_log.fmt_verbose("(%1%) %2%", label, all.substr(at, end - at));
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine

mbedtls::mbedtls(object<mbedtls_ctx> context) : m_context(context) {}
mbedtls::~mbedtls() = default;

void mbedtls::check_fail() {
    if (!m_closed) return;
    g_ssl_log.fmt_verbose("SSL object in closed state");
    throw exception("SSL object in closed state");
}

exception mbedtls::engine_error(int code, const char* operation) {
    m_error = code;
    mbedtls_ctx& c = *m_context.get();
    std::string text = "SSL exception -0x" + fnum(-code, 16) + ", caused by '" + operation + "'";
    if (c.ssl.hostname && *c.ssl.hostname) text += ", hostname=[" + std::string(c.ssl.hostname) + "]";
    char buf[8192] = {0};
    mbedtls_strerror(code, buf, sizeof buf);
    if (buf[0]) text += std::string(": ") + buf;
    if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        char info[8192] = {0};
        mbedtls_x509_crt_verify_info(info, sizeof info, "", mbedtls_ssl_get_verify_result(&c.ssl));
        std::string reasons(info);
        if (!reasons.empty()) {
            std::replace(reasons.begin(), reasons.end(), '\n', ';');
            text += " (" + reasons + ")";
        }
    }
    g_mbedtls_log.fmt_verbose("%1%", text);
    return exception(text);
}

bool mbedtls::handshake(int endpoint) {
    check_fail();
    mbedtls_ctx& c = *m_context.get();
    if (!m_setup) {
        mbedtls_ssl_conf_endpoint(&c.conf, endpoint);
        const int r = mbedtls_ssl_setup(&c.ssl, &c.conf);
        if (r != 0) throw engine_error(r, "ssl_handshake");
        // The host name set before the set-up lives in the state already.
        m_setup = true;
    }
    for (;;) {
        if (c.ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER) {
            const int r = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
            m_closed = true;
            throw engine_error(r, "ssl_handshake");
        }
        const int before = c.ssl.state;
        const int r = mbedtls_ssl_handshake_step(&c.ssl);
        if (before == MBEDTLS_SSL_SERVER_KEY_EXCHANGE && c.ssl.state != before && c.ssl.handshake)
            c.dhm_len = static_cast<int>(c.ssl.handshake->dhm_ctx.len);
        if (r == 0) {
            if (c.ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER) {
                log_handshake();
                return true;
            }
            continue;
        }
        if (want_more(r)) return false;
        m_closed = true;
        throw engine_error(r, "ssl_handshake");
    }
}

void mbedtls::log_handshake() {
    mbedtls_ctx& c = *m_context.get();
    const std::string dhm =
        c.dhm_len > 0 ? "{len=" + stringify(c.dhm_len * 8) + "bits}" : std::string();
    g_conn_log.fmt_verbose("endpoint=%1% version=%2% ciphersuite=%3% dhm_ctx=%4%",
                           c.conf.endpoint == MBEDTLS_SSL_IS_SERVER ? "server" : "client",
                           mbedtls_ssl_get_version(&c.ssl), mbedtls_ssl_get_ciphersuite(&c.ssl),
                           dhm);
    const mbedtls_x509_crt* own = nullptr;
    if (c.ssl.handshake && c.ssl.handshake->key_cert)
        own = c.ssl.handshake->key_cert->cert;
    else if (c.conf.key_cert)
        own = c.conf.key_cert->cert;
    if (own) {
        mbedtls_x509_crt first = *own;
        first.next = nullptr;
        log_lines("own_cert", &first);
    }
    log_lines("peer_cert", mbedtls_ssl_get_peer_cert(&c.ssl));
}

bool mbedtls::read(netbuf& out, unsigned long max) {
    check_fail();
    mbedtls_ctx& c = *m_context.get();
    out.clear();
    int r;
    for (;;) {
        size_t n = std::max<size_t>(1, mbedtls_ssl_get_bytes_avail(&c.ssl));
        n = std::min<size_t>(n, max);
        char* room = nullptr;
        int given = 0;
        out.wish_allocate_back(static_cast<int>(n), room, given);
        const int length = std::min<int>(given, static_cast<int>(n));
        r = mbedtls_ssl_read(&c.ssl, reinterpret_cast<unsigned char*>(room),
                             static_cast<size_t>(length));
        if (r >= 0) {
            out.erase_back(given - r);
            if (r == 0) break;
            continue;
        }
        out.erase_back(given);
        break;
    }
    if (want_more(r) || !out.empty()) return !out.empty();
    m_closed = true;
    throw engine_error(r, "ssl_read");
}

bool mbedtls::write(const netbuf* data, unsigned long max) {
    check_fail();
    mbedtls_ctx& c = *m_context.get();
    if (data) m_pending.append(*data);
    while (!m_pending.empty()) {
        const char* p;
        int n;
        if (m_retry) {
            m_pending.front(p, n, 0);
        } else {
            m_pending.front(p, n, static_cast<int>(std::min<unsigned long>(max, 0x7fffffff)));
        }
        n = static_cast<int>(std::min<unsigned long>(static_cast<unsigned long>(n), max));
        const int r = mbedtls_ssl_write(&c.ssl, reinterpret_cast<const unsigned char*>(p),
                                        static_cast<size_t>(n));
        m_retry = false;
        if (r >= 0) {
            m_pending.erase_front(r);
            continue;
        }
        if (want_more(r)) {
            m_retry = true;
            return false;
        }
        m_closed = true;
        throw engine_error(r, "ssl_write");
    }
    return true;
}

bool mbedtls::shutdown() {
    check_fail();
    const int r = mbedtls_ssl_close_notify(&m_context.get()->ssl);
    if (r == 0) {
        m_closed = true;
        return true;
    }
    if (want_more(r)) return false;
    m_closed = true;
    throw engine_error(r, "ssl_close_notify");
}

// ---------------------------------------------------------------------------
// rptMBEDTLS

rptMBEDTLS::rptMBEDTLS(object<rptTransportSink> sink, object<mbedtls_ctx> context, bool server)
    : m_sink(sink), m_state(server ? server_handshake : client_handshake), m_engine(new mbedtls(context)) {
    mbedtls_ssl_set_bio(&context.get()->ssl, this, &bio_send, &bio_recv, nullptr);
}

rptMBEDTLS::~rptMBEDTLS() {
    try {
        mbedtls_ctx& c = *m_engine.get()->m_context.get();
        mbedtls_ssl_set_bio(&c.ssl, nullptr, nullptr, nullptr, nullptr);
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

int rptMBEDTLS::bio_send(void* self, const unsigned char* data, size_t length) {
    framework_lock lock;
    rptMBEDTLS* t = static_cast<rptMBEDTLS*>(self);
    if (!t || t->m_state == closed) return MBEDTLS_ERR_NET_SEND_FAILED;
    if (!t->m_lower) return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (t->m_gather) {
        t->m_out.append(data, static_cast<int>(length));
        return static_cast<int>(length);
    }
    try {
        object<rptTransport> lower = t->m_lower;
        lower->send(netbuf::from_buffer(data, static_cast<int>(length)));
    } catch (...) {
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
    return static_cast<int>(length);
}

int rptMBEDTLS::bio_recv(void* self, unsigned char* data, size_t length) {
    framework_lock lock;
    rptMBEDTLS* t = static_cast<rptMBEDTLS*>(self);
    if (!t || t->m_state == closed) return MBEDTLS_ERR_NET_RECV_FAILED;
    if (t->m_in.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    const int n = std::min(t->m_in.size(), static_cast<int>(std::min<size_t>(length, 1 << 30)));
    t->m_in.take_front(data, n);
    return n;
}

// The records of one handshake step go down as one write: sent one by one,
// with Nagle's rule on, the second waits for the peer's delayed ack.
bool rptMBEDTLS::handshake_flight() {
    m_gather = true;
    bool done;
    try {
        done = m_engine->handshake(m_state == server_handshake ? MBEDTLS_SSL_IS_SERVER
                                                                : MBEDTLS_SSL_IS_CLIENT);
    } catch (...) {
        // The alert that ends a failed handshake still goes to the peer.
        m_gather = false;
        try {
            send_flight();
        } catch (...) {
            g_ssl_log.caught("send_flight");
        }
        throw;
    }
    m_gather = false;
    send_flight();
    return done;
}

void rptMBEDTLS::send_flight() {
    if (m_out.empty()) return;
    netbuf out;
    out.swap(m_out);
    try {
        object<rptTransport> lower = m_lower;
        lower->send(out);
    } catch (...) {
        throw exception::function("send_flight");
    }
}

void rptMBEDTLS::flush() {
    try {
        if (m_state == client_handshake || m_state == server_handshake) {
            m_engine->check_fail();
            if (handshake_flight()) {
                m_state = connected;
                queue_empty();
            }
        }
        while (m_state == connected) {
            if (!m_plain.empty()) {
                m_engine->write(&m_plain, static_cast<unsigned long>(network_chunk));
                m_plain.clear();
            }
            netbuf got;
            if (!m_engine->read(got, static_cast<unsigned long>(network_chunk))) break;
            object<rptTransportSink> sink = m_sink;
            try {
                sink->received(got);
            } catch (...) {
                g_ssl_log.caught("received");
            }
        }
    } catch (const std::exception& e) {
        m_state = closed;
        m_failure = e.what();
        g_transport_log.fmt_verbose("error %1%", m_failure);
    } catch (...) {
        // The log has nowhere to report its own failure.
    }
    if (m_state == closed) {
        disconnect();
        throw exception::function("flush");
    }
}

void rptMBEDTLS::send(const netbuf& buf) {
    framework_lock lock;
    m_plain.append(buf);
    flush();
    queue_empty();
}

void rptMBEDTLS::disconnect() {
    g_disconnect_log.fmt_verbose("disconnect %1%", static_cast<const void*>(this));
    try {
        // The engine's state is the pump's too, which runs under the lock.
        framework_lock lock;
        if (m_engine) m_engine->shutdown();
    } catch (...) {
        g_ssl_log.caught("shutdown");
    }
    object<rptTransportSink> sink;
    object<rptTransport> lower;
    {
        framework_lock lock;
        m_state = closed;
        sink.swap(m_sink);
        lower.swap(m_lower);
    }
    try {
        if (sink) sink->broken();
    } catch (...) {
        g_ssl_log.caught("broken");
    }
    try {
        if (lower) lower->disconnect();
    } catch (...) {
        // Best effort: it is being given up either way.
    }
}

void rptMBEDTLS::set_sink(object<rptTransportSink> sink) {
    framework_lock lock;
    if (!sink || !m_sink) throw exception::function("set_sink");
    m_sink = sink;
}

void rptMBEDTLS::no_delay() {
    try {
        object<rptTransport> lower = m_lower;
        lower->no_delay();
    } catch (...) {
        g_ssl_log.caught("no_delay");
    }
}

int64_t rptMBEDTLS::last_received() {
    object<rptTransport> lower = m_lower;
    return lower->last_received();
}

void rptMBEDTLS::ioctl(const std::string& request, std::string& answer) {
    object<rptTransport> lower = m_lower;
    lower->ioctl(request, answer);
}

void rptMBEDTLS::received(const netbuf& buf) {
    framework_lock lock;
    m_in.append(buf);
    try {
        flush();
    } catch (...) {
        g_ssl_log.caught("flush");
    }
}

void rptMBEDTLS::queue_empty() {
    framework_lock lock;
    if (m_state != connected || !m_plain.empty() || !m_sink) return;
    object<rptTransportSink> sink = m_sink;
    sink->queue_empty();
}

void rptMBEDTLS::broken() { disconnect(); }

void rptMBEDTLS::start(object<rptTransport> lower) {
    framework_lock lock;
    m_lower = lower;
    flush();
}

bool rptMBEDTLS::handshake_done() {
    framework_lock lock;
    return m_state == connected || m_state == closed;
}

std::string rptMBEDTLS::failure() const {
    framework_lock lock;
    return m_failure;
}

bool rptMBEDTLS::certificate_refused() const {
    framework_lock lock;
    return !m_failure.empty() && m_engine && m_engine->m_error == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
}

// ---------------------------------------------------------------------------
// The filter

SSLFilter::~SSLFilter() = default;

namespace {

class ssl_filter_sink : public rptTransportSink, public rptTransport {
public:
    void received(const netbuf& buf) override { plaintext.append(buf); }
    void broken() override { is_broken = true; }
    void queue_empty() override {}
    void send(const netbuf& buf) override { ciphertext.append(buf); }
    void disconnect() override {}
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string&, std::string&) override {}

    bool is_broken = false;
    netbuf ciphertext;
    netbuf plaintext;
};

class ssl_filter : public SSLFilter {
public:
    ssl_filter(object<ssl_filter_sink> sink, object<rptMBEDTLS> tls) : m_sink(sink), m_tls(tls) {}
    ~ssl_filter() override {
        try {
            m_tls->disconnect();
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }
    netbuf encrypt(const netbuf& plaintext) override {
        check();
        m_tls->send(plaintext);
        check();
        return take(m_sink.get()->ciphertext);
    }
    netbuf decrypt(const netbuf& ciphertext) override {
        check();
        m_tls->received(ciphertext);
        check();
        return take(m_sink.get()->plaintext);
    }
    netbuf take_output() override {
        check();
        return take(m_sink.get()->ciphertext);
    }
    bool handshake_done() override { return m_tls->handshake_done(); }

private:
    void check() {
        if (m_sink.get()->is_broken) throw exception::function("check_error");
    }
    static netbuf take(netbuf& b) {
        netbuf out;
        out.swap(b);
        return out;
    }

    object<ssl_filter_sink> m_sink;
    object<rptMBEDTLS> m_tls;
};

}  // namespace

object<SSLFilter> mbedtls_create_filter(object<mbedtls_ctx> context, bool server) {
    ssl_filter_sink* raw_sink = new ssl_filter_sink();
    object<ssl_filter_sink> sink(raw_sink);
    object<rptMBEDTLS> tls(new rptMBEDTLS(object<rptTransportSink>(raw_sink), context, server));
    object<SSLFilter> filter(new ssl_filter(sink, tls));
    tls->start(object<rptTransport>(static_cast<rptTransport*>(raw_sink)));
    return filter;
}

}  // namespace tovu
