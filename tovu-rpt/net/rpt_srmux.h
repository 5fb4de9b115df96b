// tovu::rptSRMux: the session's view of one server connection. It finds a
// working transport, runs the multiplexer on it with the control remote
// calls on "VORQRPC", and hands out further named channels of the same
// multiplexer as ordinary transports. An error or close of any one channel,
// or the connection's break, ends every channel.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tovu-rpt/net/autotransport.h"
#include "tovu-rpt/net/downloader.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpc_wrapper.h"
#include "tovu-rpt/net/rpt_mux.h"
#include "tovu-rpt/net/rpt_transport.h"
#include "tovu-rpt/net/tovu-conn-velmora.h"

namespace tovu {

// The owner's ear for the server's service address, heard at most once.
class rptSRMuxSink : public virtual refc_obj_class {
public:
    ~rptSRMuxSink() override;
    virtual void service_address(const std::string& address, const std::string& ports, int& service_here) = 0;
};

class rptSRMux : public rptMuxSink {
public:
    // One named channel; its disconnect ends the whole session mux.
    class srmux_transport : public rptTransport {
    public:
        srmux_transport(object<rptSRMux> owner, long long channel, std::string name);
        ~srmux_transport() override;

        void send(const netbuf& data) override;
        void disconnect() override;
        void set_sink(object<rptTransportSink> sink) override;
        void no_delay() override;
        int64_t last_received() override;
        void ioctl(const std::string& request, std::string& answer) override;

        long long channel_number() const { return channel; }
        const std::string& channel_name() const { return name; }

    private:
        object<rptSRMux> owner;
        long long channel;
        std::string name;
    };

    rptSRMux();
    ~rptSRMux() override;

    // Blocks until the multiplexer's handshake is done; throws what the
    // transport search or the handshake threw.
    bool start_and_wait(long timeout_seconds, executor exe, AutoTransport& transports,
                        object<rpcWrapperSink> rpc_sink, bool georeconnect, std::string original_target,
                        std::string target, std::string additional_target, std::string packed_keys);

    object<rptTransport> get_transport(const std::string& name, object<rptTransportSink> sink, bool secure);
    object<rptTransport> get_session_transport(object<rptTransportSink> sink);
    object<rptTransport> get_msg_transport(object<rptTransportSink> sink);
    object<SRDownloader> create_downloader(object<SRDownloaderSink> sink);

    std::map<std::string, std::string> get_info() const;
    // The server's name from its answer; "" before the handshake.
    std::string get_server();
    // The text RPC of "VORQRPC" (the session's control calls); empty before
    // the handshake and after the end.
    object<rpcWrapper> get_rpc();
    void ioctl(const std::string& name, std::string& value);
    void disconnect();

    // rptMuxSink
    void queue_empty() override;
    void broken() override;
    void received(long long channel, netbuf& data) override;
    void channel_error(long long channel, std::string text) override;
    void channel_closed(long long channel) override;
    void pong(const netbuf& data) override;
    void packet_timing(int bytes, long ms) override;
    void service_address(const std::string& address, const std::string& ports, int& service_here) override;

    // Set by the owner before start_and_wait when it wants the service address.
    refc_obj<rptSRMuxSink> sink;

private:
    object<rptMux> mux_();
    std::map<long long, object<rptTransportSink>> sinks_();

    std::string type;
    std::string description;
    std::map<std::string, std::string> info;
    std::map<long long, object<rptTransportSink>> channels;
    object<rptMux> mux;
    object<rptPacket> packet;
    object<rpcWrapper> rpc;
};

}  // namespace tovu
