// The WebSocket tunnel: a byte stream carried in binary WebSocket frames on
// "/webaccess/wstun", reached directly or through a proxy's CONNECT tunnel.
// The upgrade runs through the tunnels' HTTP connection machinery; after the
// switch, c_wstun frames what is sent and unpacks what arrives.
//
// Client frames are masked, as RFC 6455 asks of clients, so that conforming
// servers and intermediaries accept them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tovu-rpt/net/httpt_netmt_tun.h"

namespace tovu {

// "wstun": plain HTTP, tls runs a verified TLS session inside the stream.
// "wsstun": HTTP over TLS, tls verifies the server (clear: permissive).
void wstun_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server, bool tls,
                 syscert_ctx& certificates, refc_obj<httpt_auth_engine::i_httpt_password> password,
                 refc_obj<i_netmt_connection_settings> settings);
void wsstun_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server, bool tls,
                  syscert_ctx& certificates, refc_obj<httpt_auth_engine::i_httpt_password> password,
                  refc_obj<i_netmt_connection_settings> settings);
void wstun_proxy_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server,
                       const std::string& proxy, bool tls, syscert_ctx& certificates,
                       refc_obj<httpt_auth_engine::i_httpt_password> password,
                       refc_obj<i_netmt_connection_settings> settings);
void wsstun_proxy_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server,
                        const std::string& proxy, bool tls, syscert_ctx& certificates,
                        refc_obj<httpt_auth_engine::i_httpt_password> password,
                        refc_obj<i_netmt_connection_settings> settings);

}  // namespace tovu

namespace tovu_httpt_netmt_tun_cpp {

// The most bytes of one frame, and of one message, either way.
const int wstun_max_frame = 1048576;

void start_wstun(long long timeout, const refc_obj<i_netmt_connect_sink>& sink, const std::string& server,
                 const std::string& proxy, bool secure, bool tls, tovu::syscert_ctx& certificates,
                 const refc_obj<httpt_auth_engine::i_httpt_password>& password,
                 const refc_obj<tovu::i_netmt_connection_settings>& settings);

// The upgrade request for a server URL, with the key given.
xstd::http wstun_request(bool secure, const std::string& host, int port, const std::string& key);
// Base64 of SHA-1 of key + the RFC 6455 GUID.
std::string wstun_accept_value(const std::string& key);

refc_obj<i_netmt_connect_sink> wstun_finish_connect(std::unique_ptr<c_http_connection_context>& context,
                                                   httpt_auth_engine& engine,
                                                   const refc_obj<i_netmt_connect_sink>& caller);

// Frames data as masked binary FIN frames of at most wstun_max_frame bytes.
netbuf wstun_frames(const netbuf& data);

}  // namespace tovu_httpt_netmt_tun_cpp
