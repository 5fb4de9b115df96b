#include "tovu-rpt/net/downloader.h"

#include <utility>
#include <vector>

#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/net/rpt_channel.h"
#include "tovu-rpt/tovu_packet.h"

namespace tovu {

namespace {
const char* const wrong_size = "Incorrect file size";
}

SRDownloaderSink::~SRDownloaderSink() = default;

SRDownloader::SRDownloader() = default;
SRDownloader::~SRDownloader() = default;

void SRDownloader::init(object<SRDownloaderSink> sink, object<rptTransport> transport) {
    framework_lock lock;
    m_sink = std::move(sink);
    m_transport = std::move(transport);
}

void SRDownloader::send_(const netbuf& request) {
    object<rptTransport> transport = m_transport;
    transport->send(request);
}

void SRDownloader::download(const std::string& name, uint64_t size, uint64_t skip) {
    if (skip > size)
        throw exception::function("download");
    framework_lock lock;
    cancel(name);
    netbuf request;
    tovu_packet<unsigned long long>::push(request, skip);
    tovu_packet<std::string>::push(request, name);
    tovu_packet<const char*>::push(request, "download");
    send_(request);
    m_pending[name] = size - skip;
}

void SRDownloader::cancel(const std::string& name) {
    framework_lock lock;
    auto it = m_pending.find(name);
    if (it != m_pending.end()) {
        m_pending.erase(it);
        object<SRDownloaderSink> sink = m_sink;
        if (sink)
            sink->download_cancelled(name);
    }
    netbuf request;
    tovu_packet<std::string>::push(request, name);
    tovu_packet<const char*>::push(request, "cancel");
    send_(request);
}

void SRDownloader::received(const netbuf& bytes) {
    framework_lock lock;
    netbuf reply(bytes);
    std::string type;
    tovu_packet<std::string>::pop(reply, type);
    object<SRDownloaderSink> sink = m_sink;
    if (type == "pkt") {
        std::string name;
        tovu_packet<std::string>::pop(reply, name);
        netbuf piece;
        tovu_packet<netbuf>::pop(reply, piece);
        auto it = m_pending.find(name);
        if (it == m_pending.end()) {
            cancel(name);
        } else if (static_cast<uint64_t>(piece.size()) > it->second) {
            m_pending.erase(it);
            cancel(name);
            if (sink)
                sink->download_error(name, wrong_size);
        } else {
            it->second -= static_cast<uint64_t>(piece.size());
            if (sink)
                sink->download_packet(name, piece);
        }
    } else if (type == "error") {
        std::string name, text;
        tovu_packet<std::string>::pop(reply, name);
        tovu_packet<std::string>::pop(reply, text);
        auto it = m_pending.find(name);
        if (it != m_pending.end()) {
            m_pending.erase(it);
            if (sink)
                sink->download_error(name, text);
        }
    } else if (type == "complete") {
        std::string name;
        tovu_packet<std::string>::pop(reply, name);
        auto it = m_pending.find(name);
        if (it != m_pending.end()) {
            const uint64_t left = it->second;
            m_pending.erase(it);
            if (sink) {
                if (left == 0)
                    sink->download_complete(name);
                else
                    sink->download_error(name, wrong_size);
            }
        }
    }
}

void SRDownloader::broken() {
    std::map<std::string, uint64_t> running;
    object<SRDownloaderSink> sink;
    {
        framework_lock lock;
        running.swap(m_pending);
        sink = m_sink;
    }
    if (!sink)
        return;
    for (const auto& entry : running)
        sink->download_error(entry.first, "Connection broken");
}

void SRDownloader::queue_empty() {}

}  // namespace tovu
