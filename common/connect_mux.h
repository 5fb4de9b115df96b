// One session's server connection: tries the connection methods of the
// session's connection parameters one after another, runs the multiplexer's
// handshake on the one that works, follows the server's service and geo
// redirects by rewriting the parameters, and keeps the last attempts under
// "transport".
#pragma once

#include <mutex>
#include <string>

#include "common/configuration.h"
#include "tovu-rpt/net/rpc_wrapper.h"
#include "tovu-rpt/net/rpt_srmux.h"

namespace velmora {

class connect_mux {
public:
    connect_mux() = default;
    // Detaches the service-address adapter a mux may still hold.
    ~connect_mux();
    connect_mux(const connect_mux&) = delete;
    connect_mux& operator=(const connect_mux&) = delete;

    // Returns when mux is connected; throws what the transports or the mux
    // throw when no connection method is left.
    void connect();
    // Rewrites the connection parameters after a service redirect.
    void update_original(const std::string& original, const std::string& httpt_port);
    // A service-address notice heard while connecting.
    void service_address(const std::string& address, const std::string& ports, int& here);

    configuration_ptr config;
    tovu::object<tovu::rptSRMux> mux;
    std::string* storage = nullptr;
    bool allow_georeconnect = false;
    tovu::refc_obj<tovu::rptSRMuxSink> srmux_sink;
    tovu::object<tovu::rpcWrapperSink> rpc_sink;
    // What the transports reported while trying.
    std::string report;

    // Entries of "transport" kept after a success.
    static const uint32_t history_limit = 30;

private:
    class notice_sink;
    void append_history(const vorqjson::element& record);
    tovu::refc_obj<tovu::rptSRMuxSink> m_notice;
    notice_sink* m_notice_impl = nullptr;
};

}  // namespace velmora
