// tovu::rptMux: one server connection carrying many numbered channels.
//
// The connection opens with the text request "MUXV2 / HTTP/1.0"; the
// server's HTTP-style answer names the grid, the client's public address,
// the server certificate and possible redirections. Then both sides send
// frames: varint length (of channel field and payload), varint channel,
// payload. Channel 0 carries the multiplexer's control messages, channel 1 a
// client-side TLS stream (pinned server certificate) whose plaintext is again
// frames, those of the secure channels; channels 2 and up are opened by name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tovu-rpt/config_store.h"
#include "tovu-rpt/net/connection_def.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpt_transport.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/net/tls_packet.h"
#include "tovu-rpt/net/xstd-http.h"

namespace tovu {

// TLS of the server connection: 0 the multiplexer runs its own on channel 1
// ("internal"), 1 the transport below is already TLS ("strict").
typedef int32_t at_ssl_mode;
const at_ssl_mode at_ssl_internal = 0;
const at_ssl_mode at_ssl_strict = 1;

// Frames at or above this length are refused by the reader.
const unsigned long long mux_max_frame = 0x1000000;

class rptMuxSink {
public:
    virtual ~rptMuxSink();
    virtual void queue_empty() = 0;
    virtual void broken() = 0;
    virtual void received(long long channel, netbuf& data) = 0;
    virtual void channel_error(long long channel, std::string text) = 0;
    virtual void channel_closed(long long channel) = 0;
    virtual void pong(const netbuf& data) = 0;
    // Every arrived packet: its size as received (for secure channels the
    // TLS record's) and the milliseconds it took to arrive, from its first
    // bytes in the receive buffer to its last.
    virtual void packet_timing(int bytes, long ms) = 0;
    // The sink may set service_here; below 1 the start throws servicereconnect.
    virtual void service_address(const std::string& address, const std::string& ports, int& service_here) = 0;
};

class rptMux : public rptTransportSink {
public:
    // The server sends the client to another address.
    class servicereconnect {
    public:
        servicereconnect(std::string address, std::string ports)
            : address(std::move(address)), ports(std::move(ports)) {}
        std::string address;
        std::string ports;
    };
    // The server suggests connecting anew after the public address changed.
    class georeconnect {};

    rptMux(object<rptMuxSink> sink, std::string original_target, std::string target, std::string additional_target,
           std::string packed_keys, xstd::StorageLocation location, std::string connection_service);
    ~rptMux() override;

    // rptTransportSink; the transport's receiver must be this multiplexer.
    void received(const netbuf& buf) override;
    void broken() override;
    void queue_empty() override;

    void allow_georeconnect();
    void allow_servicereconnect(const std::string& service_name, bool no_reverse_proxy);

    // Runs the handshake; throws tovu::exception "start_and_wait",
    // servicereconnect or georeconnect.
    void start_and_wait(object<rptTransport> transport, long timeout_seconds, at_ssl_mode mode);

    // plain sends on channel itself even when it is a secure channel.
    void send(long long channel, const netbuf& data, bool plain = false);
    long long open_channel(const std::string& name, bool secure);
    void ping(const netbuf& data);
    void disconnect();

    int64_t last_received();
    void no_delay();
    void ioctl(const std::string& name, std::string& value);

    std::string get_server();
    std::string udp_destination();
    std::string get_connection_def();
    void get_c2c_ssl_keys(std::string* key, std::string* cert);

    // One frame off the front of buffer: false while incomplete; throws
    // "unpack_pkt" on a refused length or a channel that does not fit.
    static bool unpack_pkt(netbuf& buffer, unsigned long long& channel, netbuf& payload);
    // The frame of one message (varints in front of a view of data).
    static netbuf pack_pkt(unsigned long long channel, const netbuf& data);


private:
    void handle_answer(const netbuf& buf);
    void handle_frames(const netbuf& buf);
    void handle(long long channel, netbuf& data, bool secure);
    object<SSLFilter>& get_ssl_filter();
    void save_keys();
    std::string pin_path() const;
    std::string build_request();

    object<rptMuxSink> m_sink;
    object<rptTransport> m_transport;
    long long m_last_channel = 1;
    semaphore m_answer_sem{0x7fffffff, 0};
    semaphore m_keys_sem{0x7fffffff, 0};
    bool m_answer_received = false;
    bool m_answer_accepted = false;
    bool m_keys_done = false;
    bool m_georeconnect_allowed = false;
    bool m_georeconnect_signalled = false;
    std::string m_service_name;
    std::string m_redirect_address;
    std::string m_redirect_ports;
    bool m_no_reverse_proxy = false;
    xstd::http m_answer;
    netbuf m_receive;
    netbuf m_secure;
    std::string m_original_target;
    std::string m_target;
    std::string m_additional_target;
    std::string m_server;
    std::string m_connection_service;
    xstd::StorageLocation m_location;
    // The grid the last accepted answer named, and its stored settings.
    std::unique_ptr<connection_def> m_grid;
    std::map<std::string, std::string> m_keys;
    std::set<long long> m_secure_channels;
    object<SSLFilter> m_ssl;
    // The certificate came from the pin (not from this answer).
    bool m_pinned = false;
    // Why the multiplexer failed, for start_and_wait's caller.
    std::string m_failure;
    at_ssl_mode m_mode = -1;
    int64_t m_pending_since = 0;
    std::string m_udp_destination;
};

}  // namespace tovu
