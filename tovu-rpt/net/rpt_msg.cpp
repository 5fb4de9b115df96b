#include "tovu-rpt/net/rpt_msg.h"

#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/rpt_channel.h"
#include "tovu-rpt/tovu_packet.h"

namespace tovu {

namespace {
const errlog g_stop_log("tovu::rptMsg::stop");
}

rptMsgSink::~rptMsgSink() = default;

void rptMsgCall::operator!() { msg->send(name, data); }

rptMsg::rptMsg(object<rptMsgSink> sink) : m_sink(std::move(sink)) {}

rptMsg::~rptMsg() = default;

void rptMsg::start(object<rptTransport> transport) {
    framework_lock lock;
    m_transport = std::move(transport);
}

void rptMsg::send(const std::string& name, netbuf& payload) {
    tovu_packet<std::string>::push(payload, name);
    tovu_packet<int>::push(payload, 0);
    framework_lock lock;
    if (!m_transport)
        throw exception::function("send");
    m_transport->send(payload);
}

rptMsgCall rptMsg::call(const std::string& name) { return rptMsgCall(object<rptMsg>(this), name); }

void rptMsg::decode(netbuf& packet, std::string& name) {
    try {
        int ignored = 0;
        tovu_packet<int>::pop(packet, ignored);
        tovu_packet<std::string>::pop(packet, name);
    } catch (...) {
        g_stop_log.caught("decode");
    }
}

void rptMsg::received(const netbuf& bytes) {
    bool failed = false;
    {
        framework_lock lock;
        netbuf packet(bytes);
        std::string name;
        decode(packet, name);
        if (m_sink) {
            try {
                object<rptMsgSink> sink = m_sink;
                sink->message(object<rptMsg>(this), name, packet);
            } catch (...) {
                failed = true;
            }
        }
    }
    if (failed)
        stop();
}

void rptMsg::stop() {
    g_stop_log.fmt_verbose("stop");
    object<rptMsgSink> sink = channel_ends::detach(m_transport, m_sink);
    if (sink)
        sink->broken();
}

void rptMsg::broken() { stop(); }

void rptMsg::queue_empty() {}

}  // namespace tovu
