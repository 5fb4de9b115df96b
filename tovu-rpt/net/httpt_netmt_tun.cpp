#include "tovu-rpt/net/httpt_netmt_tun.h"

#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_hostport.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/net/tls_session.h"
#include "tovu-rpt/xstd.h"

namespace tovu {

i_http_connector::~i_http_connector() = default;
c_http_connection_context::~c_http_connection_context() = default;

}  // namespace tovu

namespace tovu_httpt_netmt_tun_cpp {

using namespace tovu;

namespace {

const errlog g_log("HTTP connection");

template <class F>
struct fn_task {
    F f;
    void run() { f(); }
};
template <class F>
runnable make_task(F f) {
    return runnable_f<fn_task<F>>::make(new fn_task<F>{std::move(f)});
}

class c_http_connection : public i_netmt_sink {
public:
    c_http_connection(const refc_obj<i_netmt_transport>& transport,
                      std::unique_ptr<c_http_connection_context> context,
                      std::unique_ptr<httpt_auth_engine> engine, const refc_obj<i_netmt_connect_sink>& caller,
                      finish_fn finish)
        : m_transport(transport),
          m_context(std::move(context)),
          m_engine(std::move(engine)),
          m_caller(caller),
          m_finish(finish) {
        m_deadline = relative_time() + handshake_timeouts * m_context->timeout;
    }

    void received(netbuf& data, netmt_packet_handled& handled) override {
        cancel_timeout();
        if (m_next) {
            m_next->received(data, handled);
            return;
        }
        if (!m_caller)
            return;
        try {
            step(data, handled);
        } catch (const exception& e) {
            broken(e);
        } catch (...) {
            broken(exception::function("received"));
        }
    }

    void broken(const exception& e) override {
        cancel_timeout();
        refc_obj<i_netmt_connect_sink> caller = std::move(m_caller);
        refc_obj<i_netmt_sink> next = std::move(m_next);
        if (caller) {
            // A handshake that failed holds a connection nobody will use:
            // close it rather than leave it to the peer.
            m_context.reset();
            m_engine.reset();
            try {
                m_transport->close();
            } catch (...) {
                // Best effort: it is being given up either way.
            }
            try {
                caller->failed(e);
            } catch (...) {
                g_log.caught("failed");
            }
        }
        if (next) {
            try {
                next->broken(e);
            } catch (...) {
                g_log.caught("broken");
            }
        }
    }

    void queue_empty() override {
        if (m_next)
            m_next->queue_empty();
    }

private:
    void step(netbuf& data, netmt_packet_handled& handled) {
        if (!m_engine)
            throw exception::function("received");
        if (!m_waiting)
            arm_timeout();
        netbuf out;
        const int result = m_engine->received(data, handled, out);
        switch (result) {
        case httpt_auth_engine::in_progress:
            send(out);
            break;
        case httpt_auth_engine::done:
            send(out);
            g_log.log(0, "HTTP handshake done");
            finish();
            break;
        case httpt_auth_engine::need_credentials:
        case httpt_auth_engine::credentials_rejected:
            ask_credentials(result == httpt_auth_engine::credentials_rejected);
            break;
        case httpt_auth_engine::reset_connection:
            g_log.log(0, "Creating new connection");
            m_engine->connection_was_reset();
            reconnect();
            break;
        case httpt_auth_engine::start_over: {
            g_log.log(0, "Creating new connection");
            std::unique_ptr<httpt_auth_engine> next(new httpt_auth_engine(
                m_context->request, m_context->tcp_host, m_context->tcp_port, m_engine.get()));
            m_engine = std::move(next);
            reconnect();
            break;
        }
        default:
            g_log.log(0, "Error");
            throw exception::function("received");
        }
    }

    void send(netbuf& out) {
        if (out.empty())
            return;
        g_log.fmt_verbose("Sending [%1%]", loggable_request(out));
        m_transport->send(out);
    }

    void finish() {
        refc_obj<i_netmt_connect_sink> target = m_finish(m_context, *m_engine, m_caller);
        m_caller.reset();
        try {
            target->accept(m_transport, m_next);
        } catch (...) {
            g_log.caught("accept");
        }
        netbuf data;
        netmt_packet_handled token;
        m_engine->flush_received(data, token);
        m_context.reset();
        m_engine.reset();
        if (!data.empty()) {
            try {
                received(data, token);
            } catch (...) {
                g_log.caught("received");
            }
        } else {
            cancel_timeout();
        }
    }

    void reconnect();

    void ask_credentials(bool retry) {
        if (!m_context->password || !m_context->proxy_hop) {
            g_log.log(0, "Authentication failed");
            throw exception::function("received");
        }
        g_log.log(0, "Asking for credentials");
        m_waiting = true;
        cancel_timeout();
        refc_obj<c_http_connection> self(this);
        refc_obj<httpt_auth_engine::i_httpt_password> provider = m_context->password;
        const std::string key = m_engine->hostport();
        tovu::executor home = m_transport->executor();
        scheduler_pool().execute(make_task([self, provider, key, retry, home]() {
            std::string user, password;
            bool have_error = false;
            exception error;
            try {
                provider->ask(retry, key, user, password);
            } catch (const exception& e) {
                have_error = true;
                error = e;
            } catch (...) {
                have_error = true;
                error = exception::function("run");
            }
            home.execute(make_task([self, key, user, password, have_error, error]() {
                self->answered(key, user, password, have_error, error);
            }));
        }));
    }

    void answered(const std::string& key, const std::string& user, const std::string& password, bool have_error,
                  const exception& error) {
        m_waiting = false;
        if (have_error) {
            broken(error);
            return;
        }
        if (!m_engine || !m_caller)
            return;
        try {
            m_engine->set_credentials(key, user, password);
            // The user's time does not count against the handshake.
            m_deadline = relative_time() + handshake_timeouts * m_context->timeout;
            netbuf none;
            netmt_packet_handled no_token;
            received(none, no_token);
        } catch (const exception& e) {
            broken(e);
        } catch (...) {
            broken(exception::function("run"));
        }
    }

    // Silence of one time-out, or the end of the whole handshake's time,
    // whichever comes first, ends the attempt.
    void arm_timeout() {
        if (m_timeout_id != -1)
            return;
        int64_t at = relative_time() + m_context->timeout;
        if (at > m_deadline)
            at = m_deadline;
        const uint64_t generation = ++m_generation;
        refc_obj<c_http_connection> self(this);
        int64_t id = -1;
        try {
            schedule_task_executor(&id, at, at_time, m_transport->executor(), make_task([self, generation]() {
                                       if (self->m_generation == generation && self->m_timeout_id != -1) {
                                           self->m_timeout_id = -1;
                                           self->broken(exception("timeout"));
                                       }
                                   }));
        } catch (...) {
            g_log.caught("schedule_task_executor");
        }
        m_timeout_id = id;
    }

    void cancel_timeout() {
        ++m_generation;
        if (m_timeout_id != -1) {
            const int64_t id = m_timeout_id;
            m_timeout_id = -1;
            try {
                cancel_task(id);
            } catch (...) {
                // Best effort: it is being given up either way.
            }
        }
    }

    refc_obj<i_netmt_transport> m_transport;
    std::unique_ptr<c_http_connection_context> m_context;
    std::unique_ptr<httpt_auth_engine> m_engine;
    refc_obj<i_netmt_connect_sink> m_caller;
    refc_obj<i_netmt_sink> m_next;
    int64_t m_timeout_id = -1;
    bool m_waiting = false;
    finish_fn m_finish;
    int64_t m_deadline = 0;
    uint64_t m_generation = 0;
};

class c_http_connect_sink : public i_netmt_connect_sink {
public:
    c_http_connect_sink(std::unique_ptr<c_http_connection_context> context, std::unique_ptr<httpt_auth_engine> engine,
                        const refc_obj<i_netmt_connect_sink>& caller, finish_fn finish)
        : m_context(std::move(context)), m_engine(std::move(engine)), m_caller(caller), m_finish(finish) {}

    c_http_connection_context& context() { return *m_context; }

    void failed(const exception& e) override {
        refc_obj<i_netmt_connect_sink> caller = std::move(m_caller);
        if (caller)
            caller->failed(e);
    }

    void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& sink) override {
        if (!m_caller || !m_context) {
            transport->close();
            return;
        }
        refc_obj<c_http_connection> connection(
            new c_http_connection(transport, std::move(m_context), std::move(m_engine), m_caller, m_finish));
        m_caller.reset();
        sink = connection;
        netbuf none;
        netmt_packet_handled no_token;
        connection->received(none, no_token);
    }

private:
    std::unique_ptr<c_http_connection_context> m_context;
    std::unique_ptr<httpt_auth_engine> m_engine;
    refc_obj<i_netmt_connect_sink> m_caller;
    finish_fn m_finish;
};

void c_http_connection::reconnect() {
    cancel_timeout();
    refc_obj<c_http_connect_sink> sink(
        new c_http_connect_sink(std::move(m_context), std::move(m_engine), m_caller, m_finish));
    m_caller.reset();
    try {
        m_transport->close();
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    open_first_hop(sink->context(), sink);
}

class http_proxy_connector : public i_http_connector {
public:
    http_proxy_connector(std::unique_ptr<c_http_connection_context> connect, int tls_mode)
        : m_connect(std::move(connect)), m_tls_mode(tls_mode) {}

    void connect(const refc_obj<i_netmt_connect_sink>& sink) override {
        std::unique_ptr<c_http_connection_context> copy(new c_http_connection_context(*m_connect));
        start_http_connection(std::move(copy), sink,
                              m_tls_mode ? &https_proxy_finish_connect : &http_proxy_finish_connect, nullptr);
    }

private:
    std::unique_ptr<c_http_connection_context> m_connect;
    int m_tls_mode;
};

class ssl_connector : public i_http_connector {
public:
    ssl_connector(const c_http_connection_context& prefix, bool strict) : m_strict(strict) {
        m_prefix.timeout = prefix.timeout;
        m_prefix.settings = prefix.settings;
        m_prefix.tcp_host = prefix.tcp_host;
        m_prefix.tcp_port = prefix.tcp_port;
        m_prefix.certificates = prefix.certificates;
    }

    void connect(const refc_obj<i_netmt_connect_sink>& sink) override {
        refc_obj<i_netmt_connect_sink> wrapped;
        try {
            wrapped = m_strict ? netmt_strict_ssl_timeout_wrapped(m_prefix.timeout, sink, m_prefix.certificates,
                                                                  m_prefix.tcp_host)
                               : netmt_fake_ssl_if_available_timeout_wrapped(m_prefix.timeout, sink);
        } catch (const exception& e) {
            sink->failed(e);
            return;
        }
        open_first_hop(m_prefix, wrapped);
    }

private:
    c_http_connection_context m_prefix;
    bool m_strict;
};

}  // namespace

refc_obj<i_http_connector> make_ssl_connector(const c_http_connection_context& prefix, bool strict) {
    return refc_obj<i_http_connector>(new ssl_connector(prefix, strict));
}

refc_obj<i_netmt_connect_sink> https_proxy_finish_connect(std::unique_ptr<c_http_connection_context>& context,
                                                         httpt_auth_engine&,
                                                         const refc_obj<i_netmt_connect_sink>& caller) {
    refc_obj<i_netmt_connect_sink> timed = create_netmt_connect_timeout(scheduler_pool(), caller, context->timeout);
    if (!context->strict_tls_host.empty())
        return netmt_strict_ssl(timed, context->certificates, context->strict_tls_host);
    return netmt_fake_ssl_if_available(timed);
}

refc_obj<i_http_connector> make_http_proxy_connector(std::unique_ptr<c_http_connection_context> connect,
                                                    int tls_mode) {
    return refc_obj<i_http_connector>(new http_proxy_connector(std::move(connect), tls_mode));
}

std::string loggable_request(const netbuf& request) {
    std::string text = request.to_string();
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        const std::string lower = xstd::lc(line);
        if (lower.compare(0, 20, "proxy-authorization:") == 0 || lower.compare(0, 14, "authorization:") == 0)
            line = line.substr(0, line.find(':')) + ": ***\r\n";
        out += line;
        at = end;
    }
    return out;
}

void open_first_hop(c_http_connection_context& context, const refc_obj<i_netmt_connect_sink>& sink) {
    if (context.connector) {
        context.connector->connect(sink);
        return;
    }
    g_log.fmt_verbose("TCP connect to %1%", hostport::make(context.tcp_host, context.tcp_port));
    refc_obj<i_netmt_connect_sink> wrapped = create_netmt_connect_timeout(scheduler_pool(), sink, context.timeout);
    wrapped = i_netmt_connection_settings::create_netmt_connect_sink_filter(wrapped, context.settings);
    tcp_connect(wrapped, context.tcp_host, context.tcp_port);
}

void start_http_connection(std::unique_ptr<c_http_connection_context> context,
                           const refc_obj<i_netmt_connect_sink>& caller, finish_fn finish,
                           const httpt_auth_engine* previous) {
    std::unique_ptr<httpt_auth_engine> engine(
        new httpt_auth_engine(context->request, context->tcp_host, context->tcp_port, previous));
    refc_obj<c_http_connect_sink> sink(new c_http_connect_sink(std::move(context), std::move(engine), caller, finish));
    open_first_hop(sink->context(), sink);
}

std::unique_ptr<c_http_connection_context> make_connect_context(
    int64_t timeout, const std::string& target, const std::string& proxy, bool strict,
    syscert_ctx& certificates, const refc_obj<httpt_auth_engine::i_httpt_password>& password,
    const refc_obj<i_netmt_connection_settings>& settings) {
    std::unique_ptr<c_http_connection_context> c(new c_http_connection_context());
    c->timeout = timeout;
    c->settings = settings;
    const hostport first_hop = hostport::parse(proxy, 8080);
    c->tcp_host = first_hop.host;
    c->tcp_port = first_hop.port;
    c->request = xstd::get_http_request("CONNECT", target, 1, 1);
    c->request.set_field("User-Agent", "VORQ");
    if (strict) {
        c->strict_tls_host = hostport::parse(target, 0).host;
        c->certificates = certificates;
    }
    c->password = password;
    c->proxy_hop = true;
    return c;
}

refc_obj<i_netmt_connect_sink> http_proxy_finish_connect(std::unique_ptr<c_http_connection_context>&,
                                                        httpt_auth_engine&,
                                                        const refc_obj<i_netmt_connect_sink>& caller) {
    return caller;
}

}  // namespace tovu_httpt_netmt_tun_cpp

namespace tovu {

void https_proxy_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& target,
                       const std::string& proxy, bool strict, syscert_ctx& certificates,
                       refc_obj<httpt_auth_engine::i_httpt_password> password,
                       refc_obj<i_netmt_connection_settings> settings) {
    using namespace tovu_httpt_netmt_tun_cpp;
    start_http_connection(make_connect_context(timeout, target, proxy, strict, certificates, password, settings),
                          sink, &https_proxy_finish_connect, nullptr);
}

}  // namespace tovu
