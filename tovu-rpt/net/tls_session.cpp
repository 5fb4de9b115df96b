// TLS sessions on byte streams: every piece of a session's work runs on the
// lower transport's executor, one task at a time, so it holds no lock.
#include "tovu-rpt/net/tls_session.h"

#include <mbedtls/ecp.h>
#include <mbedtls/ssl_internal.h>

#include <algorithm>

#include "tovu-rpt/fmt.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/net/rpt_transport.h"

namespace tovu {

namespace {

const errlog g_conn_log("mbedTLS connection");
const errlog g_tls_log("mbedTLS");

exception session_error(const char* call, int code, const mbedtls_ssl_context& ssl,
                        const std::string& host) {
    exception e;
    init_mbedtls_exception(e, call, code);
    if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        if (!host.empty()) e.stream() << "; hostname=" << host;
        char info[16384] = {0};
        mbedtls_x509_crt_verify_info(info, sizeof info, "", mbedtls_ssl_get_verify_result(&ssl));
        std::string all(info);
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            if (end > at) e.stream() << "; " << all.substr(at, end - at);
            at = end + 1;
        }
    }
    return e;
}

// Logs the text of crt_info line by line; a last line without its break is
// not logged.
void log_certificate(const char* label, const mbedtls_x509_crt* crt) {
    for (; crt && crt->raw.p; crt = crt->next) {
        char info[16384] = {0};
        mbedtls_x509_crt_info(info, sizeof info, "", crt);
        std::string all(info);
        size_t at = 0;
        for (size_t end = all.find('\n'); end != std::string::npos;
             at = end + 1, end = all.find('\n', at))
            g_conn_log.fmt_verbose("(%1%) %2%", label, all.substr(at, end - at));
    }
}

class c_ssl_session : public i_netmt_transport, public i_netmt_sink {
public:
    c_ssl_session(const refc_obj<i_netmt_transport>& lower,
                  const refc_obj<i_netmt_connect_sink>& connect,
                  const refc_obj<i_ssl_context>& context)
        : m_lower(lower), m_connect(connect), m_context(context) {
        mbedtls_ssl_init(&m_ssl);
    }
    ~c_ssl_session() override { mbedtls_ssl_free(&m_ssl); }

    void setup() {
        c_ssl_context_mbedtls* c = c_ssl_context_mbedtls::cast(m_context);
        m_host = c->host_name;
        int r = mbedtls_ssl_setup(&m_ssl, &c->conf);
        if (r != 0) throw session_error("mbedtls_ssl_setup", r, m_ssl, m_host);
        mbedtls_ssl_set_bio(&m_ssl, this, &bio_send, &bio_recv, nullptr);
        if (!m_host.empty()) {
            r = mbedtls_ssl_set_hostname(&m_ssl, m_host.c_str());
            if (r != 0) throw session_error("mbedtls_ssl_set_hostname", r, m_ssl, m_host);
        }
    }

    // --- towards the upper layer
    void ioctl(const std::string& name, std::string& value) override { m_lower->ioctl(name, value); }
    void send(netbuf& data, netmt_packet_handled& handled) override {
        struct task {
            refc_obj<c_ssl_session> self;
            netbuf data;
            netmt_packet_handled handled;
            void run() {
                if (!self->m_upper) return;
                self->m_plain.append_move(data);
                netmt_packet_handled none;
                self->pump(handled, none);
            }
        };
        task* t = new task{refc_obj<c_ssl_session>(this), netbuf(), netmt_packet_handled()};
        t->data.swap(data);
        t->handled.swap(handled);
        executor().execute(runnable_f<task>::make(t));
    }
    void close() override { m_lower->close(); }
    tovu::executor executor() override { return m_lower->executor(); }

    // --- from the lower transport
    void received(netbuf& data, netmt_packet_handled& handled) override {
        if (!m_connect && !m_upper) return;
        m_in.append_move(data);
        netmt_packet_handled none;
        pump(none, handled);
    }
    void broken(const exception& e) override {
        if (m_upper) {
            refc_obj<i_netmt_sink> upper = std::move(m_upper);
            try {
                upper->broken(e);
            } catch (...) {
                g_conn_log.caught("broken");
            }
        } else if (m_connect) {
            refc_obj<i_netmt_connect_sink> connect = std::move(m_connect);
            try {
                connect->failed(e);
            } catch (...) {
                g_conn_log.caught("failed");
            }
        }
    }
    void queue_empty() override {
        if (!m_upper) return;
        refc_obj<i_netmt_sink> upper = m_upper;
        try {
            upper->queue_empty();
        } catch (...) {
            g_conn_log.caught("queue_empty");
        }
    }

private:
    static int bio_send(void* self, const unsigned char* data, size_t length) {
        static_cast<c_ssl_session*>(self)->m_out.append(data, static_cast<int>(length));
        return static_cast<int>(length);
    }
    static int bio_recv(void* self, unsigned char* data, size_t length) {
        netbuf& in = static_cast<c_ssl_session*>(self)->m_in;
        if (in.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
        const int n = std::min(in.size(), static_cast<int>(std::min<size_t>(length, 1 << 30)));
        in.take_front(data, n);
        return n;
    }

    void pump(netmt_packet_handled& send_token, netmt_packet_handled& recv_token) {
        refc_obj<c_ssl_session> self(this);
        try {
            for (;;) {
                if (m_connect && handshake()) continue;
                if (m_upper && !m_plain.empty()) {
                    encrypt();
                    continue;
                }
                if (!m_out.empty()) {
                    netbuf out;
                    out.swap(m_out);
                    m_lower->send(out, send_token);
                    continue;
                }
                if (!m_upper) return;
                if (!decrypt(recv_token)) return;
            }
        } catch (const exception& e) {
            fail(e);
        } catch (...) {
            fail(exception::function("run"));
        }
    }

    // True when the handshake completed in this call.
    bool handshake() {
        for (;;) {
            if (m_ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER) break;
            const int before = m_ssl.state;
            const int r = mbedtls_ssl_handshake_step(&m_ssl);
            if (before == MBEDTLS_SSL_SERVER_KEY_EXCHANGE && m_ssl.state != before &&
                m_ssl.handshake) {
                m_dhm_len = static_cast<int>(m_ssl.handshake->dhm_ctx.len);
                m_curve = mbedtls_ecp_curve_info_from_grp_id(m_ssl.handshake->ecdh_ctx.grp.id);
            }
            if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return false;
            if (r != 0) throw session_error("mbedtls_ssl_handshake_step", r, m_ssl, m_host);
        }
        log_handshake();
        refc_obj<i_netmt_connect_sink> connect = std::move(m_connect);
        try {
            connect->accept(refc_obj<i_netmt_transport>(this), m_upper);
        } catch (...) {
            g_conn_log.caught("accept");
        }
        return true;
    }

    void encrypt() {
        while (!m_plain.empty()) {
            netbuf::iterator it(m_plain);
            const char* p;
            int n;
            it.get(p, n);
            const int r = mbedtls_ssl_write(&m_ssl, reinterpret_cast<const unsigned char*>(p),
                                            static_cast<size_t>(n));
            if (r < 1) throw session_error("mbedtls_ssl_write", r, m_ssl, m_host);
            m_plain.erase_front(r);
        }
    }

    // True when plaintext was read.
    bool decrypt(netmt_packet_handled& recv_token) {
        netbuf got;
        int r;
        for (;;) {
            const int estimate = static_cast<int>(mbedtls_ssl_get_bytes_avail(&m_ssl)) + m_in.size();
            if (estimate > 0) {
                const int room = std::max(128, std::min(estimate, 16384));
                char* p = got.allocate_back(room);
                r = mbedtls_ssl_read(&m_ssl, reinterpret_cast<unsigned char*>(p),
                                     static_cast<size_t>(room));
                got.erase_back(r > 0 ? room - r : room);
            } else {
                unsigned char scratch[128];
                r = mbedtls_ssl_read(&m_ssl, scratch, sizeof scratch);
                if (r > 0) got.append(scratch, r);
            }
            if (r <= 0) break;
        }
        const bool read = !got.empty();
        if (read && m_upper) {
            refc_obj<i_netmt_sink> upper = m_upper;
            try {
                upper->received(got, recv_token);
            } catch (...) {
                g_conn_log.caught("received");
            }
        }
        if (r == 0) throw exception("connection closed");
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE)
            throw session_error("mbedtls_ssl_read", r, m_ssl, m_host);
        return read;
    }

    void fail(const exception& e) {
        try {
            broken(e);
        } catch (...) {
            g_conn_log.caught("broken");
        }
        try {
            close();
        } catch (...) {
            // Best effort: it is being given up either way.
        }
    }

    void log_handshake() {
        const mbedtls_ssl_config* conf = m_ssl.conf;
        std::string dhm, ecdh_key, ecdh_name;
        if (m_dhm_len > 0) dhm = " dhm=" + stringify(m_dhm_len * 8);
        if (m_curve) {
            ecdh_key = " ecdh=";
            ecdh_name = m_curve->name;
        }
        g_conn_log.fmt_verbose("endpoint=%1% version=%2% ciphersuite=%3%%4%%5%%6%",
                               static_cast<int>(conf->endpoint), mbedtls_ssl_get_version(&m_ssl),
                               mbedtls_ssl_get_ciphersuite(&m_ssl), dhm, ecdh_key, ecdh_name);
        for (const mbedtls_ssl_key_cert* k = conf->key_cert; k; k = k->next)
            log_certificate("own_cert", k->cert);
        log_certificate("peer_cert", mbedtls_ssl_get_peer_cert(&m_ssl));
    }

    refc_obj<i_netmt_transport> m_lower;
    refc_obj<i_netmt_sink> m_upper;
    refc_obj<i_netmt_connect_sink> m_connect;
    refc_obj<i_ssl_context> m_context;
    netbuf m_out;
    netbuf m_in;
    netbuf m_plain;
    mbedtls_ssl_context m_ssl;
    int m_dhm_len = 0;
    const mbedtls_ecp_curve_info* m_curve = nullptr;
    std::string m_host;
};

class c_ssl_session_connect : public i_netmt_connect_sink {
public:
    c_ssl_session_connect(const refc_obj<i_netmt_connect_sink>& sink,
                          const refc_obj<i_ssl_context>& context)
        : m_sink(sink), m_context(context) {}

    void failed(const exception& e) override {
        refc_obj<i_netmt_connect_sink> sink = m_sink;
        if (sink) sink->failed(e);
    }

    void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& slot) override {
        refc_obj<i_netmt_connect_sink> sink = std::move(m_sink);
        refc_obj<c_ssl_session> session(new c_ssl_session(transport, sink, std::move(m_context)));
        try {
            session->setup();
        } catch (const exception& e) {
            // The connector drops what accept throws: the waiting sink must
            // hear it, and the raw connection must not stay open.
            try {
                sink->failed(e);
            } catch (...) {
                g_conn_log.caught("failed");
            }
            try {
                transport->close();
            } catch (...) {
                // Best effort: it is being given up either way.
            }
            throw;
        }
        slot = refc_obj<i_netmt_sink>(session.get());
        netbuf nothing;
        netmt_packet_handled none;
        session->received(nothing, none);
    }

private:
    refc_obj<i_netmt_connect_sink> m_sink;
    refc_obj<i_ssl_context> m_context;
};

}  // namespace

refc_obj<i_netmt_connect_sink> start_ssl_session(const refc_obj<i_netmt_connect_sink>& sink,
                                                 const refc_obj<i_ssl_context>& context,
                                                 const ssl_session_options&) {
    return refc_obj<i_netmt_connect_sink>(new c_ssl_session_connect(sink, context));
}

// ---------------------------------------------------------------------------
// Starters

refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available(
    const refc_obj<i_netmt_connect_sink>& sink) {
    g_tls_log.fmt_verbose("permissive SSL");
    return start_ssl_session(
        sink, create_ssl_context_client_with_no_certificate_checking(default_ssl_configuration()));
}

refc_obj<i_netmt_connect_sink> netmt_strict_ssl(const refc_obj<i_netmt_connect_sink>& sink,
                                                syscert_ctx& certificates,
                                                const std::string& host) {
    g_tls_log.fmt_verbose("strict SSL for [%1%]", host);
    const ssl_configuration_common c = default_ssl_configuration();
    return start_ssl_session(
        sink, certificates.get()->create_client_context(host.data(), host.size(), c));
}

refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available_timeout_wrapped(
    int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink) {
    refc_obj<i_netmt_connect_sink_frontend> front;
    refc_obj<i_netmt_connect_sink> guarded =
        create_netmt_connect_timeout_wrapped(front, conn_pool(), sink, timeout_ms);
    return front->wrap(netmt_fake_ssl_if_available(guarded));
}

refc_obj<i_netmt_connect_sink> netmt_strict_ssl_timeout_wrapped(
    int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink, syscert_ctx& certificates,
    const std::string& host) {
    refc_obj<i_netmt_connect_sink_frontend> front;
    refc_obj<i_netmt_connect_sink> guarded =
        create_netmt_connect_timeout_wrapped(front, conn_pool(), sink, timeout_ms);
    return front->wrap(netmt_strict_ssl(guarded, certificates, host));
}

// ---------------------------------------------------------------------------
// MTU settings

namespace {

class c_tcp_socket_csettings : public i_netmt_connection_settings {
public:
    explicit c_tcp_socket_csettings(int32_t mtu) : m_mtu(mtu) {}
    void apply(const refc_obj<i_netmt_transport>& transport) override {
        static const errlog log("AutoTransport");
        if (m_mtu <= 0) return;
        log.fmt_verbose("setting MTU %1% on TCP socket", m_mtu);
        try {
            refc_obj<i_tcp_socket_interface_handle> iface = get_tcp_socket_interface(transport);
            log.fmt_verbose("... max send = %1%", m_mtu);
            iface->set_max_send(m_mtu);
            const int32_t buffer = m_mtu * 3 / 2;
            log.fmt_verbose("... send buffer = %1%", buffer);
            iface->set_send_buffer(buffer);
            log.fmt_verbose("... done");
        } catch (...) {
            log.fmt_verbose("... failed!");
        }
    }

private:
    int32_t m_mtu;
};

}  // namespace

refc_obj<i_netmt_connection_settings> create_tcp_socket_csettings(int32_t mtu) {
    return refc_obj<i_netmt_connection_settings>(new c_tcp_socket_csettings(mtu));
}

}  // namespace tovu
