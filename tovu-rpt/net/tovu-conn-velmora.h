// The line-framed packet transport: each message travels after a text line
// holding its length in decimal, over a byte-carrying transport below. Lines
// reading "OK" between messages are skipped.
//
// Received messages and the break reach the sink through the executor given
// at construction, never on the caller's thread, and always one at a time in
// the order they were cut, whatever the executor's own concurrency.
#pragma once

#include "tovu-rpt/executor.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpt_transport.h"

namespace tovu {

// Longest message either side accepts; a longer announced length ends the
// transport before anything is buffered for it.
constexpr long long rpt_packet_max_message = 64LL << 20;

class rptPacket : public rptTransport, public rptTransportSink {
public:
    explicit rptPacket(executor exe);
    ~rptPacket() override;

    void start(object<rptTransport> transport);

    // rptTransport
    void send(const netbuf& message) override;
    void disconnect() override;
    void set_sink(object<rptTransportSink> sink) override;
    void no_delay() override;
    int64_t last_received() override;
    void ioctl(const std::string& request, std::string& answer) override;

    // rptTransportSink, from the transport below
    void received(const netbuf& bytes) override;
    void broken() override;
    void queue_empty() override;

    // The bytes of one message on the wire.
    static netbuf frame(const netbuf& message);

private:
    void post_(int kind, const netbuf& data, const object<rptTransportSink>& sink);

    queued_executor m_exe;
    object<rptTransportSink> m_sink;
    object<rptTransport> m_transport;
    netbuf m_rx;
    netbuf m_pending;
};

}  // namespace tovu
