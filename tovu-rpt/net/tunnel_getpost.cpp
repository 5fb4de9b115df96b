#include "tovu-rpt/net/tunnel_getpost.h"

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/net/conn_targets.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/fmt.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_hostport.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/net/tls_session.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/xstd.h"

namespace tovu_httpt_netmt_tun_cpp {

using namespace tovu;

namespace {

class c_http_getpost_session;

enum task_kind {
    task_error = -1,
    task_get_connected = 10,
    task_get_done = 13,
    task_get_data = 14,
    task_next_get = 15,
    task_post_connected = 20,
    task_post_ready = 21,
    task_post_done = 23,
    task_next_post = 24,
    task_send_data = 30,
};

struct task {
    refc_obj<c_http_getpost_session> session;
    int32_t kind;
    netbuf data;
    netmt_packet_handled handled;
    refc_obj<i_netmt_transport> transport;
    std::unique_ptr<exception> error;
    void run();
};

void post_task(const refc_obj<c_http_getpost_session>& session, int32_t kind, netbuf* data = nullptr,
               netmt_packet_handled* handled = nullptr, const refc_obj<i_netmt_transport>& transport = {},
               const exception* error = nullptr, int64_t delay_ms = -1);

class c_http_getpost_session : public i_netmt_transport {
public:
    c_http_getpost_session(const httpt_auth_engine& engine, std::unique_ptr<c_http_getpost_context> get,
                           std::unique_ptr<c_http_getpost_context> post,
                           const refc_obj<i_netmt_connect_sink>& caller, int64_t opening_length)
        : m_executor(scheduler_pool()),
          m_caller(caller),
          m_engine(new httpt_auth_engine(engine)),
          m_get(std::move(get)),
          m_post(std::move(post)),
          m_queue(i_netmt_queue::create()),
          m_fixed_post_size(opening_length < 10241 ? opening_length : 0) {}

    void ioctl(const std::string& name, std::string& value) override {
        if (!netmt_implement_ioctl_own_thread(name, value))
            throw exception::function("ioctl");
    }
    void send(netbuf& buf, netmt_packet_handled& handled) override {
        post_task(refc_obj<c_http_getpost_session>(this), task_send_data, &buf, &handled);
    }
    void close() override {
        exception e("disconnect");
        post_task(refc_obj<c_http_getpost_session>(this), task_error, nullptr, nullptr, {}, &e);
    }
    tovu::executor executor() override { return m_executor.get_executor(); }

    void run(task& t) {
        if (m_closed) {
            if (t.transport)
                t.transport->close();
            return;
        }
        try {
            step(t);
        } catch (const exception& e) {
            fail_session(e);
        } catch (...) {
            fail_session(exception::function("run"));
        }
    }

private:
    void step(task& t);
    void start_post();
    void next_get();
    void flush_post();
    void fail_session(const exception& e);
    void deliver(task& t) {
        if (!m_upper)
            return;
        try {
            m_upper->received(t.data, t.handled);
        } catch (...) {
            tovu::errlog("tunnel_getpost").caught("received");
        }
    }

    queued_executor m_executor;
    bool m_closed = false;
    refc_obj<i_netmt_connect_sink> m_caller;
    refc_obj<i_netmt_sink> m_upper;
    std::unique_ptr<httpt_auth_engine> m_engine;
    std::unique_ptr<c_http_getpost_context> m_get;
    refc_obj<i_netmt_transport> m_get_transport;
    std::unique_ptr<c_http_getpost_context> m_post;
    refc_obj<i_netmt_transport> m_post_transport;
    refc_obj<i_netmt_queue> m_queue;
    int64_t m_post_left = 0;
    bool m_post_ready = false;
    int64_t m_fixed_post_size;
};

void task::run() { session->run(*this); }

void post_task(const refc_obj<c_http_getpost_session>& session, int32_t kind, netbuf* data,
               netmt_packet_handled* handled, const refc_obj<i_netmt_transport>& transport, const exception* error,
               int64_t delay_ms) {
    task* t = new task{session, kind, netbuf(), netmt_packet_handled(), transport, nullptr};
    if (data)
        t->data.swap(*data);
    if (handled)
        t->handled.swap(*handled);
    if (error)
        t->error.reset(new exception(*error));
    const tovu::executor ex = session->executor();
    if (delay_ms < 0)
        ex.execute(runnable_f<task>::make(t));
    else
        schedule_task_executor(relative_time() + delay_ms, at_time, ex, runnable_f<task>::make(t));
}

int64_t gap_ms() { return tovu::rand() % 50 + 50; }

// The sink of a GET connection: passes the body on, up to its length.
class receiver : public i_netmt_sink {
public:
    receiver(const refc_obj<c_http_getpost_session>& session, int64_t left) : m_session(session), m_left(left) {}
    void received(netbuf& data, netmt_packet_handled& handled) override {
        if (!m_session)
            return;
        if (data.size() < m_left) {
            m_left -= data.size();
            post_task(m_session, task_get_data, &data, &handled);
            return;
        }
        data.erase_back(int(data.size() - m_left));
        m_left = 0;
        refc_obj<c_http_getpost_session> session = std::move(m_session);
        post_task(session, task_get_done, &data, &handled);
    }
    void broken(const exception& e) override {
        if (!m_session)
            return;
        refc_obj<c_http_getpost_session> session = std::move(m_session);
        exception error("HTTP GET receiver broken: " + e.description());
        post_task(session, task_error, nullptr, nullptr, {}, &error);
    }
    void queue_empty() override {}

private:
    refc_obj<c_http_getpost_session> m_session;
    int64_t m_left;
};

// The sink of a POST connection: its drained queue asks for more data.
class sender : public i_netmt_sink {
public:
    explicit sender(const refc_obj<c_http_getpost_session>& session) : m_session(session) {}
    void received(netbuf&, netmt_packet_handled&) override { broken(exception("response received")); }
    void broken(const exception& e) override {
        if (!m_session)
            return;
        refc_obj<c_http_getpost_session> session = std::move(m_session);
        exception error("HTTP POST sender broken: " + e.description());
        post_task(session, task_post_done, nullptr, nullptr, {}, &error);
    }
    void queue_empty() override {
        if (m_session)
            post_task(m_session, task_post_ready);
    }

private:
    refc_obj<c_http_getpost_session> m_session;
};

class get_accept : public i_netmt_connect_sink {
public:
    get_accept(const refc_obj<c_http_getpost_session>& session, const std::shared_ptr<int64_t>& length)
        : m_session(session), m_length(length) {}
    void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& sink) override {
        sink = refc_obj<i_netmt_sink>(new receiver(m_session, *m_length));
        post_task(m_session, task_get_connected, nullptr, nullptr, transport);
    }
    void failed(const exception& e) override { post_task(m_session, task_error, nullptr, nullptr, {}, &e); }

private:
    refc_obj<c_http_getpost_session> m_session;
    std::shared_ptr<int64_t> m_length;
};

class post_accept : public i_netmt_connect_sink {
public:
    explicit post_accept(const refc_obj<c_http_getpost_session>& session) : m_session(session) {}
    void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& sink) override {
        sink = refc_obj<i_netmt_sink>(new sender(m_session));
        post_task(m_session, task_post_connected, nullptr, nullptr, transport);
    }
    void failed(const exception& e) override { post_task(m_session, task_error, nullptr, nullptr, {}, &e); }

private:
    refc_obj<c_http_getpost_session> m_session;
};

void c_http_getpost_session::step(task& t) {
    refc_obj<c_http_getpost_session> self(this);
    switch (t.kind) {
    case task_error:
        throw *t.error;
    case task_get_connected:
        m_get_transport = t.transport;
        if (m_caller) {
            refc_obj<i_netmt_connect_sink> caller = std::move(m_caller);
            try {
                caller->accept(self, m_upper);
            } catch (...) {
                tovu::errlog("tunnel_getpost").caught("accept");
            }
            start_post();
        }
        break;
    case task_get_done: {
        deliver(t);
        refc_obj<i_netmt_transport> done = std::move(m_get_transport);
        if (done)
            done->close();
        post_task(self, task_next_get, nullptr, nullptr, {}, nullptr, gap_ms());
        break;
    }
    case task_get_data:
        deliver(t);
        break;
    case task_next_get:
        next_get();
        break;
    case task_post_connected:
        m_post_transport = t.transport;
        // fall through
    case task_post_ready:
        m_post_ready = true;
        if (m_upper && m_queue->bytes() == 0) {
            try {
                m_upper->queue_empty();
            } catch (...) {
                tovu::errlog("tunnel_getpost").caught("queue_empty");
            }
        }
        flush_post();
        break;
    case task_post_done: {
        refc_obj<i_netmt_transport> done = std::move(m_post_transport);
        if (done)
            done->close();
        if (m_post_left > 0)
            throw exception("HTTP POST sender broke before all data was sent: " +
                            (t.error ? t.error->description() : std::string()));
        post_task(self, task_next_post, nullptr, nullptr, {}, nullptr, gap_ms());
        break;
    }
    case task_next_post:
        start_post();
        break;
    case task_send_data:
        m_queue->push(t.data, t.handled, true);
        flush_post();
        break;
    default:
        throw exception::function("run");
    }
}

void c_http_getpost_session::next_get() {
    std::unique_ptr<c_http_getpost_context> copy(new c_http_getpost_context(*m_get));
    copy->content_length_out = std::make_shared<int64_t>(0);
    refc_obj<get_accept> sink(new get_accept(refc_obj<c_http_getpost_session>(this), copy->content_length_out));
    start_http_connection(std::move(copy), sink, &httpt_finish_connect, m_engine.get());
}

void c_http_getpost_session::start_post() {
    const int64_t size = m_fixed_post_size ? m_fixed_post_size : tovu::rand() % 500000 + 500000;
    m_post_left = size;
    m_post_ready = false;
    std::unique_ptr<c_http_getpost_context> copy(new c_http_getpost_context(*m_post));
    copy->request.set_field("Content-Length", std::to_string(size));
    refc_obj<post_accept> sink(new post_accept(refc_obj<c_http_getpost_session>(this)));
    start_http_connection(std::move(copy), sink, &httpt_finish_connect, m_engine.get());
}

void c_http_getpost_session::flush_post() {
    if (!m_post_transport || m_post_left <= 0 || !m_post_ready)
        return;
    netbuf buf;
    netmt_packet_handled token;
    if (!m_queue->pop(buf, token, false))
        return;
    if (buf.size() > m_post_left) {
        netbuf rest(buf, int(m_post_left));
        buf.erase_back(buf.size() - int(m_post_left));
        netmt_packet_handled copy = token;
        m_queue->push(rest, copy, false);
    }
    m_post_ready = false;
    m_post_left -= buf.size();
    m_post_transport->send(buf, token);
}

void c_http_getpost_session::fail_session(const exception& e) {
    m_closed = true;
    refc_obj<i_netmt_transport> get = std::move(m_get_transport);
    refc_obj<i_netmt_transport> post = std::move(m_post_transport);
    refc_obj<i_netmt_connect_sink> caller = std::move(m_caller);
    refc_obj<i_netmt_sink> upper = std::move(m_upper);
    m_queue = i_netmt_queue::create();
    for (refc_obj<i_netmt_transport>* t : {&get, &post}) {
        try {
            if (*t)
                (*t)->close();
        } catch (...) {
            // Best effort: it is being given up either way.
        }
    }
    try {
        if (caller)
            caller->failed(e);
    } catch (...) {
        tovu::errlog("tunnel_getpost").caught("failed");
    }
    try {
        if (upper)
            upper->broken(e);
    } catch (...) {
        tovu::errlog("tunnel_getpost").caught("broken");
    }
}

class start_session : public i_netmt_connect_sink {
public:
    start_session(const httpt_auth_engine& engine, std::unique_ptr<c_http_getpost_context> get,
                  std::unique_ptr<c_http_getpost_context> post, const refc_obj<i_netmt_connect_sink>& caller,
                  int64_t length)
        : m_engine(engine), m_get(std::move(get)), m_post(std::move(post)), m_caller(caller), m_length(length) {}

    void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& sink) override {
        refc_obj<c_http_getpost_session> session(
            new c_http_getpost_session(m_engine, std::move(m_get), std::move(m_post), m_caller, m_length));
        m_caller.reset();
        sink = refc_obj<i_netmt_sink>(new receiver(session, m_length));
        post_task(session, task_get_connected, nullptr, nullptr, transport);
    }
    void failed(const exception& e) override {
        refc_obj<i_netmt_connect_sink> caller = std::move(m_caller);
        if (caller)
            caller->failed(e);
    }

private:
    httpt_auth_engine m_engine;
    std::unique_ptr<c_http_getpost_context> m_get;
    std::unique_ptr<c_http_getpost_context> m_post;
    refc_obj<i_netmt_connect_sink> m_caller;
    int64_t m_length;
};

}  // namespace

void prepare_request(c_http_getpost_context& c) {
    if (!c.via_proxy) {
        c.tcp_host = c.server_host;
        c.tcp_port = c.server_port ? c.server_port : 80;
    }
    url u;
    u.protocol = "http";
    u.host = c.server_host;
    u.port = c.server_port;
    u.path = "/webaccess/" + xstd::hexcode(cgi_get_param(url_params{{"id", c.session_id}}, urlencode_unreserved));
    const std::string path = u.get_http_path(urlencode_unreserved);
    c.request.uri = c.via_proxy ? "http://" + u.get_http_host() + path : path;
    c.request.set_field("Host", u.get_http_host());
    if (c.lb_number != INT_MAX)
        c.request.set_field("Cookie", "CPLBF=" + std::to_string(c.lb_number));
    else
        c.request.erase_field("Cookie");
}

std::string make_session_id() {
    uint64_t n[2];
    xstd::crypto_random_bytes(reinterpret_cast<unsigned char*>(n), 16, false);
    return std::to_string(n[0]) + std::to_string(n[1]);
}

void start_httpt(long long timeout, const refc_obj<i_netmt_connect_sink>& sink, const std::string& server,
                 const std::string& proxy, const std::string& target, bool tls, syscert_ctx& certificates,
                 const refc_obj<httpt_auth_engine::i_httpt_password>& password,
                 const refc_obj<i_netmt_connection_settings>& settings) {
    std::unique_ptr<c_http_getpost_context> c(new c_http_getpost_context());
    c->timeout = timeout;
    c->password = password;
    c->settings = settings;
    const hostport s = hostport::parse(server, 80);
    c->server_host = s.host;
    c->server_port = s.port == 80 ? 0 : s.port;
    if (!proxy.empty()) {
        c->via_proxy = true;
        const hostport p = hostport::parse(proxy, 8080);
        c->tcp_host = p.host;
        c->tcp_port = p.port;
        c->proxy_hop = true;
    }
    c->content_length_out = std::make_shared<int64_t>(0);
    c->configured_target = target;
    c->session_id = make_session_id();
    c->request = xstd::get_http_request("GET", "/", 1, 1);
    c->request.set_field("User-Agent", "VORQ");
    c->request.set_field("Connection", "keep-alive");
    prepare_request(*c);
    refc_obj<i_netmt_connect_sink> caller = sink;
    if (tls) {
        try {
            caller = netmt_strict_ssl_timeout_wrapped(timeout, sink, certificates, c->server_host);
        } catch (const exception& e) {
            sink->failed(e);
            return;
        }
    }
    start_http_connection(std::move(c), caller, &httpt_finish_connect, nullptr);
}

refc_obj<i_netmt_connect_sink> httpt_finish_connect(std::unique_ptr<c_http_connection_context>& context,
                                                   httpt_auth_engine& engine,
                                                   const refc_obj<i_netmt_connect_sink>& caller) {
    c_http_getpost_context& c = static_cast<c_http_getpost_context&>(*context);
    if (c.content_length_out) {
        *c.content_length_out = engine.get_response().content_length();
        if (*c.content_length_out < 1)
            throw exception::function("httpt_finish_connect");
    }
    if (!c.first)
        return caller;
    std::unique_ptr<c_http_getpost_context> get(new c_http_getpost_context(c));
    get->password.reset();
    get->first = false;
    get->content_length_out.reset();
    std::unique_ptr<c_http_getpost_context> post(new c_http_getpost_context(*get));
    post->request.method = "POST";
    post->request.set_field("Content-Type", "application/octet-stream");
    post->request.set_field("Cache-Control", "private,max-age=0");
    // The server's answer may send the GETs and the POSTs on to servers of
    // their own (its "Server" field).
    for (c_http_getpost_context* each : {get.get(), post.get()}) {
        destination d(each->server_host, each->lb_number);
        set_target_serverfield_opts opts;
        opts.keep_ip = &each->server_host;
        opts.alt_server = each == post.get();
        if (set_target(d, each->configured_target, engine.get_response(), &opts)) {
            each->server_host = d.first;
            each->lb_number = d.second;
            prepare_request(*each);
        }
    }
    return refc_obj<i_netmt_connect_sink>(
        new start_session(engine, std::move(get), std::move(post), caller, *c.content_length_out));
}

}  // namespace tovu_httpt_netmt_tun_cpp

namespace tovu {

void httpt_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server,
                 const std::string& target, bool tls, syscert_ctx& certificates,
                 refc_obj<httpt_auth_engine::i_httpt_password> password,
                 refc_obj<i_netmt_connection_settings> settings) {
    tovu_httpt_netmt_tun_cpp::start_httpt(timeout, sink, server, std::string(), target, tls, certificates, password,
                                          settings);
}

void httpt_proxy_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server,
                       const std::string& proxy, const std::string& target, bool tls, syscert_ctx& certificates,
                       refc_obj<httpt_auth_engine::i_httpt_password> password,
                       refc_obj<i_netmt_connection_settings> settings) {
    tovu_httpt_netmt_tun_cpp::start_httpt(timeout, sink, server, proxy, target, tls, certificates, password,
                                          settings);
}

}  // namespace tovu
