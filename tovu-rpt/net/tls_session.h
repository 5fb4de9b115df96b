// TLS over any byte stream of the netmt layer, and the starters the
// connection methods use: permissive (no certificate check) and strict
// (system anchors and host name), each also with a handshake time-out.
#pragma once

#include <cstdint>
#include <string>

#include "tovu-rpt/net/netmt.h"
#include "tovu-rpt/net/tls_context.h"

namespace tovu {

struct ssl_session_options {
    tovu::executor handshake;  // accepted and not used: the handshake runs on the stream's executor
};

// A connect sink for the raw connector: when it accepts, the TLS client
// handshake runs, and only then does sink get the session as its transport.
refc_obj<i_netmt_connect_sink> start_ssl_session(const refc_obj<i_netmt_connect_sink>& sink,
                                                 const refc_obj<i_ssl_context>& context,
                                                 const ssl_session_options& options = {});

refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available(
    const refc_obj<i_netmt_connect_sink>& sink);
refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available_timeout_wrapped(
    int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink);
// Throws "Cannot use empty hostname for X509 check" for an empty host.
refc_obj<i_netmt_connect_sink> netmt_strict_ssl(const refc_obj<i_netmt_connect_sink>& sink,
                                                syscert_ctx& certificates,
                                                const std::string& host);
refc_obj<i_netmt_connect_sink> netmt_strict_ssl_timeout_wrapped(
    int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink, syscert_ctx& certificates,
    const std::string& host);

// Per-connection TCP settings carrying the MTU: max send = MTU, send buffer
// = MTU * 3 / 2. Never throws; failures are logged.
refc_obj<i_netmt_connection_settings> create_tcp_socket_csettings(int32_t mtu);

}  // namespace tovu
