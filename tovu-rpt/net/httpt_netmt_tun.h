// The HTTP connection machinery of the tunnels: open the first hop, let the
// authentication engine exchange request and answer (asking for credentials,
// reconnecting, bounded in time), then hand the byte stream to the tunnel's
// finish step and stay in the chain as a forwarder.
//
// Entry points for callers are https_proxy_netmt and the tunnels; the
// pieces below are visible for the tunnels and their tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tovu-rpt/net/httpt_auth_engine.h"
#include "tovu-rpt/net/netmt.h"
#include "tovu-rpt/net/tls_context.h"
#include "tovu-rpt/net/xstd-http.h"

namespace tovu {

// Opens a first hop (TLS to the server, or a CONNECT tunnel through a proxy)
// and reports it to the sink with exactly one accept or failed.
class i_http_connector : public refc_obj_class {
public:
    virtual void connect(const refc_obj<i_netmt_connect_sink>& sink) = 0;
    ~i_http_connector() override;
};

// The parameters of one handshake; one holder at a time.
struct c_http_connection_context {
    virtual ~c_http_connection_context();

    int64_t timeout = 0;  // ms: TCP connect, TLS wrappers, handshake silence
    refc_obj<i_netmt_connection_settings> settings;
    std::string tcp_host;
    int32_t tcp_port = 0;
    refc_obj<i_http_connector> connector;
    xstd::http request;
    std::string strict_tls_host;
    syscert_ctx certificates;  // copies share the loaded anchors
    refc_obj<httpt_auth_engine::i_httpt_password> password;
    // The first hop is a proxy. Only a proxy may be given the proxy account:
    // a 407 from anything else (the server on a direct tunnel, or whoever is
    // on the path to it) fails the attempt instead.
    bool proxy_hop = false;
};

// CONNECT to target through proxy, then TLS to the server inside the tunnel:
// verified against the system anchors and the target's host when strict,
// permissive otherwise.
void https_proxy_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& target,
                       const std::string& proxy, bool strict, syscert_ctx& certificates,
                       refc_obj<httpt_auth_engine::i_httpt_password> password,
                       refc_obj<i_netmt_connection_settings> settings);

}  // namespace tovu

namespace tovu_httpt_netmt_tun_cpp {

using tovu::c_http_connection_context;
using tovu::httpt_auth_engine;
using tovu::i_netmt_connect_sink;
using tovu::refc_obj;

// Yields the connect sink that is to accept the tunnel; may throw.
typedef refc_obj<i_netmt_connect_sink> (*finish_fn)(std::unique_ptr<c_http_connection_context>& context,
                                                   httpt_auth_engine& engine,
                                                   const refc_obj<i_netmt_connect_sink>& caller);

// The handshake of one connection may last at most this many time-outs in
// all (waits for the user's credentials not counted), however steadily the
// peer trickles bytes.
const int64_t handshake_timeouts = 2;

// Starts the handshake; the caller's sink later hears one accept or failed.
void start_http_connection(std::unique_ptr<c_http_connection_context> context,
                           const refc_obj<i_netmt_connect_sink>& caller, finish_fn finish,
                           const httpt_auth_engine* previous);
void open_first_hop(c_http_connection_context& context, const refc_obj<i_netmt_connect_sink>& sink);

// The CONNECT context for target through proxy (default port 8080).
std::unique_ptr<c_http_connection_context> make_connect_context(
    int64_t timeout, const std::string& target, const std::string& proxy, bool strict,
    tovu::syscert_ctx& certificates, const refc_obj<httpt_auth_engine::i_httpt_password>& password,
    const refc_obj<tovu::i_netmt_connection_settings>& settings);

// The raw CONNECT tunnel.
refc_obj<i_netmt_connect_sink> http_proxy_finish_connect(std::unique_ptr<c_http_connection_context>& context,
                                                        httpt_auth_engine& engine,
                                                        const refc_obj<i_netmt_connect_sink>& caller);

// TLS over the CONNECT tunnel, bounded by the context's time-out.
refc_obj<i_netmt_connect_sink> https_proxy_finish_connect(std::unique_ptr<c_http_connection_context>& context,
                                                         httpt_auth_engine& engine,
                                                         const refc_obj<i_netmt_connect_sink>& caller);

// A first hop through a proxy's CONNECT tunnel: tls_mode 0 the raw tunnel,
// 1 permissive and 2 strict TLS inside it.
refc_obj<tovu::i_http_connector> make_http_proxy_connector(std::unique_ptr<c_http_connection_context> connect,
                                                          int tls_mode);

// A first hop of TLS straight to the context's TCP host (strict: verified).
refc_obj<tovu::i_http_connector> make_ssl_connector(const c_http_connection_context& prefix, bool strict);

// The request head as text for the log, authorization values as "***".
std::string loggable_request(const netbuf& request);

}  // namespace tovu_httpt_netmt_tun_cpp
