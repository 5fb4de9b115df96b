// Named messages: a name and a tovu_packet payload per packet of one
// transport (the session's "VORQMSG" channel).
#pragma once

#include <string>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpt_transport.h"

namespace tovu {

class rptMsg;

class rptMsgSink {
public:
    virtual ~rptMsgSink();
    virtual void broken() = 0;
    virtual void message(object<rptMsg> channel, const std::string& name, netbuf& payload) = 0;
};

// Fills data with tovu_packet fields, then sends it with operator!.
class rptMsgCall {
public:
    rptMsgCall(object<rptMsg> msg, const std::string& name) : msg(std::move(msg)), name(name) {}
    void operator!();

    object<rptMsg> msg;
    std::string name;
    netbuf data;
};

class rptMsg : public rptTransportSink {
public:
    explicit rptMsg(object<rptMsgSink> sink);
    ~rptMsg() override;

    void start(object<rptTransport> transport);
    // Appends the name and the trailing int to payload itself, then sends;
    // throws "send" without a transport.
    void send(const std::string& name, netbuf& payload);
    rptMsgCall call(const std::string& name);
    void stop();

    void received(const netbuf& packet) override;
    void broken() override;
    void queue_empty() override;

    // Splits one packet into name and payload; a packet that does not parse
    // leaves the name empty and the payload as what is left.
    static void decode(netbuf& packet, std::string& name);

private:
    object<rptMsgSink> m_sink;
    object<rptTransport> m_transport;
};

}  // namespace tovu
