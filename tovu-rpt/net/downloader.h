// File downloads over the session's "PLUGINS" channel. Several downloads run
// at once, keyed by name; the pieces of each must add up to exactly the size
// announced when it started.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpt_transport.h"

namespace tovu {

class SRDownloaderSink {
public:
    virtual ~SRDownloaderSink();
    virtual void download_packet(const std::string& name, const netbuf& piece) = 0;
    virtual void download_error(const std::string& name, const std::string& text) = 0;
    virtual void download_cancelled(const std::string& name) = 0;
    virtual void download_complete(const std::string& name) = 0;
};

class SRDownloader : public rptTransportSink {
public:
    SRDownloader();
    ~SRDownloader() override;

    void init(object<SRDownloaderSink> sink, object<rptTransport> transport);
    // size: the whole file; skip: bytes already held. Throws "download" when
    // skip exceeds size.
    void download(const std::string& name, uint64_t size, uint64_t skip);
    void cancel(const std::string& name);

    // A malformed reply throws (the carrier then ends the connection).
    void received(const netbuf& reply) override;
    void broken() override;
    void queue_empty() override;

private:
    void send_(const netbuf& request);

    object<SRDownloaderSink> m_sink;
    object<rptTransport> m_transport;
    std::map<std::string, uint64_t> m_pending;
};

}  // namespace tovu
