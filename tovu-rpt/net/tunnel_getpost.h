// The HTTP GET/POST tunnel: a byte stream made of ordinary HTTP requests,
// for networks whose proxies pass nothing but complete GETs and POSTs. One
// long GET at a time receives and one POST with a large announced body at a
// time sends, each on a TCP connection of its own; when a response or a body
// is complete the next request follows on a new connection. To the layer
// above the whole is one transport.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "tovu-rpt/net/httpt_netmt_tun.h"

namespace tovu {

// With tls a verified TLS session runs inside the tunnel.
void httpt_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server,
                 const std::string& target, bool tls, syscert_ctx& certificates,
                 refc_obj<httpt_auth_engine::i_httpt_password> password,
                 refc_obj<i_netmt_connection_settings> settings);
void httpt_proxy_netmt(long long timeout, refc_obj<i_netmt_connect_sink> sink, const std::string& server,
                       const std::string& proxy, const std::string& target, bool tls, syscert_ctx& certificates,
                       refc_obj<httpt_auth_engine::i_httpt_password> password,
                       refc_obj<i_netmt_connection_settings> settings);

struct c_http_getpost_context : c_http_connection_context {
    bool via_proxy = false;
    std::string server_host;
    int32_t server_port = 0;  // 0 stands for 80
    int32_t lb_number = INT_MAX;  // INT_MAX: none
    std::string session_id;
    std::string configured_target;
    bool first = true;
    std::shared_ptr<int64_t> content_length_out;
};

}  // namespace tovu

namespace tovu_httpt_netmt_tun_cpp {

// Sets the request target, "Host" and "Cookie" from the context's server,
// session id and load-balancer number.
void prepare_request(tovu::c_http_getpost_context& context);
// Two unsigned 64-bit random numbers in decimal, one after the other.
std::string make_session_id();

void start_httpt(long long timeout, const refc_obj<i_netmt_connect_sink>& sink, const std::string& server,
                 const std::string& proxy, const std::string& target, bool tls, tovu::syscert_ctx& certificates,
                 const refc_obj<httpt_auth_engine::i_httpt_password>& password,
                 const refc_obj<tovu::i_netmt_connection_settings>& settings);

refc_obj<i_netmt_connect_sink> httpt_finish_connect(std::unique_ptr<c_http_connection_context>& context,
                                                   httpt_auth_engine& engine,
                                                   const refc_obj<i_netmt_connect_sink>& caller);

}  // namespace tovu_httpt_netmt_tun_cpp
