// Named messages and file-download replies: one packet each.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/net/downloader.h"
#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/rpt_msg.h"

namespace {
// Gives the same packet first to an rptMsg and then to an SRDownloader, each with its own sink and
// null transport in its own block, so that neither run leaves objects behind for the other. Only
// the downloader may refuse the packet by throwing.
struct msg_sink : tovu::rptMsgSink {
    void broken() override {}
    void message(tovu::object<tovu::rptMsg>, const std::string& name, netbuf& payload) override {
        n += name.size() + size_t(payload.size());
    }
    size_t n = 0;
};
struct dl_sink : tovu::SRDownloaderSink {
    void download_packet(const std::string&, const netbuf& p) override { n += size_t(p.size()); }
    void download_error(const std::string&, const std::string&) override {}
    void download_cancelled(const std::string&) override {}
    void download_complete(const std::string&) override {}
    size_t n = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    const netbuf packet = netbuf::from_buffer(data, int(size));
    {
        tovu::object<msg_sink> s(new msg_sink);
        tovu::object<tovu::rptMsg> msg(new tovu::rptMsg(tovu::object<tovu::rptMsgSink>(s.get())));
        tovu::object<conn_fuzz::null_transport> t(new conn_fuzz::null_transport);
        msg->start(tovu::object<rptTransport>(t.get()));
        // Not inside a try: an exception from the message reader would fail the run.
        msg->received(packet);
        msg->stop();
    }
    {
        tovu::object<dl_sink> s(new dl_sink);
        tovu::object<tovu::SRDownloader> dl(new tovu::SRDownloader);
        tovu::object<conn_fuzz::null_transport> t(new conn_fuzz::null_transport);
        dl->init(tovu::object<tovu::SRDownloaderSink>(s.get()), tovu::object<rptTransport>(t.get()));
        // Started first so that a reply naming "f" has a pending entry to meet. With 10 of 100
        // bytes already held, 90 are left to arrive.
        dl->download("f", 100, 10);
        try {
            dl->received(packet);
        } catch (const tovu::exception&) {
            // A malformed reply ends the connection one layer up.
        }
        // Reached after a throw too, so the loss of the link is also exercised after a malformed
        // reply.
        dl->broken();
    }
    return 0;
}
