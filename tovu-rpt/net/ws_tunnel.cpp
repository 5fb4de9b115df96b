#include "tovu-rpt/net/ws_tunnel.h"

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_hostport.h"
#include "tovu-rpt/net/tls_session.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/net/ws_frame.h"
#include "tovu-rpt/xstd.h"

namespace tovu_httpt_netmt_tun_cpp {

using namespace tovu;

namespace {

const errlog g_log("WebSockets");

class c_wstun : public i_netmt_transport, public i_netmt_sink {
public:
    explicit c_wstun(const refc_obj<i_netmt_transport>& lower) : m_lower(lower) {}

    refc_obj<i_netmt_sink>& upper() { return m_upper; }

    void ioctl(const std::string& name, std::string& value) override { m_lower->ioctl(name, value); }
    tovu::executor executor() override { return m_lower->executor(); }
    void close() override { m_lower->close(); }

    void send(netbuf& buf, netmt_packet_handled& handled) override {
        netbuf frames = wstun_frames(buf);
        buf.clear();
        m_lower->send(frames, handled);
    }

    void queue_empty() override {
        if (m_upper)
            m_upper->queue_empty();
    }

    void broken(const exception& e) override {
        refc_obj<i_netmt_sink> upper = std::move(m_upper);
        if (upper)
            upper->broken(e);
    }

    void received(netbuf& data, netmt_packet_handled& handled) override {
        if (!m_upper)
            return;
        m_buffer.append_move(data);
        try {
            while (m_upper) {
                websocket_frame_header_13 header;
                netbuf payload;
                if (!parse_websocket_frame(header, payload, m_buffer, wstun_max_frame))
                    break;
                frame(header, payload, handled);
            }
        } catch (const exception& e) {
            broken(e);
        } catch (...) {
            broken(exception::function("received"));
        }
    }

private:
    [[noreturn]] static void fail() { throw exception::function("received"); }

    void deliver(netbuf& payload, const netmt_packet_handled& handled) {
        netmt_packet_handled copy = handled;
        m_upper->received(payload, copy);
    }

    void frame(const websocket_frame_header_13& header, netbuf& payload, const netmt_packet_handled& handled) {
        if (header.rsv1 || header.rsv2 || header.rsv3)
            fail();
        switch (header.opcode) {
        case 0:
            if (!m_pending)
                fail();
            m_pending->payload.append_move(payload);
            if (m_pending->payload.size() > wstun_max_frame)
                fail();
            if (header.fin) {
                std::unique_ptr<pending> done = std::move(m_pending);
                if (done->opcode != 2)
                    fail();
                deliver(done->payload, handled);
            }
            break;
        case 1:
        case 2:
            if (m_pending)
                fail();
            if (!header.fin) {
                m_pending.reset(new pending{header.opcode, netbuf()});
                m_pending->payload.append_move(payload);
            } else {
                if (header.opcode != 2)
                    fail();
                deliver(payload, handled);
            }
            break;
        case 9: {
            if (header.length != uint64_t(payload.size()))
                throw exception::function("send");
            websocket_frame_header_13 pong = header;
            pong.opcode = 10;
            netbuf out = masked_frame(pong, payload);
            netmt_packet_handled copy = handled;
            m_lower->send(out, copy);
            break;
        }
        case 10:
            break;
        default:
            fail();
        }
    }

    struct pending {
        int32_t opcode;
        netbuf payload;
    };

public:
    // One frame of header's kind around payload, masked with a fresh key.
    static netbuf masked_frame(websocket_frame_header_13 header, const netbuf& payload) {
        uint32_t key;
        xstd::crypto_random_bytes(reinterpret_cast<unsigned char*>(&key), 4, false);
        header.length = uint64_t(payload.size());
        header.set_masking_key(key);
        netbuf out;
        char* p = out.allocate_back(header.size_in_bytes());
        header.dump(p);
        websocket_frame_header_13::apply_masking_key(out, payload, key);
        return out;
    }

private:
    refc_obj<i_netmt_transport> m_lower;
    refc_obj<i_netmt_sink> m_upper;
    netbuf m_buffer;
    std::unique_ptr<pending> m_pending;
};

class start_session : public i_netmt_connect_sink {
public:
    explicit start_session(const refc_obj<i_netmt_connect_sink>& caller) : m_caller(caller) {}

    void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& sink) override {
        refc_obj<c_wstun> tunnel(new c_wstun(transport));
        sink = tunnel;
        refc_obj<i_netmt_connect_sink> caller = std::move(m_caller);
        if (caller)
            caller->accept(tunnel, tunnel->upper());
    }
    void failed(const exception& e) override {
        refc_obj<i_netmt_connect_sink> caller = std::move(m_caller);
        if (caller)
            caller->failed(e);
    }

private:
    refc_obj<i_netmt_connect_sink> m_caller;
};

}  // namespace

netbuf wstun_frames(const netbuf& data) {
    websocket_frame_header_13 header;
    header.opcode = 2;
    netbuf out;
    const int size = data.size();
    int at = 0;
    do {
        const int n = size - at < wstun_max_frame ? size - at : wstun_max_frame;
        netbuf piece(data, at, n);
        netbuf frame = c_wstun::masked_frame(header, piece);
        out.append_move(frame);
        at += n;
    } while (at < size);
    return out;
}

std::string wstun_accept_value(const std::string& key) {
    xstd::sha1 sha;
    sha.update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    const std::string digest = sha.finish();
    return xstd::encode_base64(digest.data(), int(digest.size())).to_string();
}

xstd::http wstun_request(bool secure, const std::string& host, int port, const std::string& key) {
    url u;
    u.protocol = secure ? "https" : "http";
    u.host = host;
    u.port = port == (secure ? 443 : 80) ? 0 : port;
    xstd::http r = xstd::get_http_request("GET", "/webaccess/wstun", 1, 1);
    r.set_field("User-Agent", "VORQ");
    r.set_field("Host", u.get_http_host());
    r.set_field("Upgrade", "websocket");
    r.set_field("Connection", "Upgrade");
    r.set_field("Sec-WebSocket-Key", key);
    r.set_field("Origin", u.as_string(urlencode_unreserved));
    r.set_field("Sec-WebSocket-Version", "13");
    return r;
}

refc_obj<i_netmt_connect_sink> wstun_finish_connect(std::unique_ptr<c_http_connection_context>& context,
                                                   httpt_auth_engine& engine,
                                                   const refc_obj<i_netmt_connect_sink>& caller) {
    const xstd::http& response = engine.get_response();
    if (xstd::lc(response.get_field("Upgrade")) != "websocket" ||
        xstd::lc(response.get_field("Connection")).find("upgrade") == std::string::npos ||
        xstd::trim(" \t", response.get_field("Sec-Websocket-Accept")) !=
            wstun_accept_value(context->request.get_field("Sec-WebSocket-Key")))
        throw exception::function("wstun_finish_connect");
    g_log.log(0, "connection established");
    return refc_obj<i_netmt_connect_sink>(new start_session(caller));
}

void start_wstun(long long timeout, const refc_obj<i_netmt_connect_sink>& sink, const std::string& server,
                 const std::string& proxy, bool secure, bool tls, syscert_ctx& certificates,
                 const refc_obj<httpt_auth_engine::i_httpt_password>& password,
                 const refc_obj<i_netmt_connection_settings>& settings) {
    std::unique_ptr<c_http_connection_context> c(new c_http_connection_context());
    c->timeout = timeout;
    const hostport target = hostport::parse(server, 0);
    c->tcp_host = target.host;
    c->tcp_port = target.port ? target.port : (secure ? 443 : 80);
    std::string key;
    xstd::crypto_random_bytes(key, 16, false);
    c->request = wstun_request(secure, c->tcp_host, c->tcp_port,
                               xstd::encode_base64(key.data(), int(key.size())).to_string());
    c->password = password;
    if (!proxy.empty()) {
        c->connector = make_http_proxy_connector(
            make_connect_context(timeout, hostport::make(c->tcp_host, c->tcp_port), proxy, secure && tls,
                                 certificates, password, settings),
            secure ? (tls ? 2 : 1) : 0);
    } else if (secure) {
        c_http_connection_context prefix;
        prefix.timeout = timeout;
        prefix.settings = settings;
        prefix.tcp_host = c->tcp_host;
        prefix.tcp_port = c->tcp_port;
        if (tls)
            prefix.certificates = certificates;
        c->connector = make_ssl_connector(prefix, tls);
    } else {
        c->settings = settings;
    }
    refc_obj<i_netmt_connect_sink> caller = sink;
    if (!secure && tls) {
        try {
            caller = netmt_strict_ssl_timeout_wrapped(timeout, sink, certificates, c->tcp_host);
        } catch (const exception& e) {
            sink->failed(e);
            return;
        }
    }
    start_http_connection(std::move(c), caller, &wstun_finish_connect, nullptr);
}

}  // namespace tovu_httpt_netmt_tun_cpp

namespace tovu {

void wstun_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server, bool tls,
                 syscert_ctx& certificates, refc_obj<httpt_auth_engine::i_httpt_password> password,
                 refc_obj<i_netmt_connection_settings> settings) {
    tovu_httpt_netmt_tun_cpp::start_wstun(timeout, sink, server, std::string(), false, tls, certificates, password,
                                          settings);
}

void wsstun_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server, bool tls,
                  syscert_ctx& certificates, refc_obj<httpt_auth_engine::i_httpt_password> password,
                  refc_obj<i_netmt_connection_settings> settings) {
    tovu_httpt_netmt_tun_cpp::start_wstun(timeout, sink, server, std::string(), true, tls, certificates, password,
                                          settings);
}

void wstun_proxy_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server,
                       const std::string& proxy, bool tls, syscert_ctx& certificates,
                       refc_obj<httpt_auth_engine::i_httpt_password> password,
                       refc_obj<i_netmt_connection_settings> settings) {
    tovu_httpt_netmt_tun_cpp::start_wstun(timeout, sink, server, proxy, false, tls, certificates, password,
                                          settings);
}

void wsstun_proxy_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server,
                        const std::string& proxy, bool tls, syscert_ctx& certificates,
                        refc_obj<httpt_auth_engine::i_httpt_password> password,
                        refc_obj<i_netmt_connection_settings> settings) {
    tovu_httpt_netmt_tun_cpp::start_wstun(timeout, sink, server, proxy, true, tls, certificates, password,
                                          settings);
}

}  // namespace tovu
