// Shared by the channel fuzz targets: buffer start-up, a private
// configuration store, and sinks and transports that accept everything.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tovu-rpt/config_store.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpt_mux.h"
#include "tovu-rpt/net/rpt_transport.h"

namespace conn_fuzz {

inline void start_buffers() {
    static bool done = [] {
        netbuf::install(netbuf_impl);
        netbuf::init(netbuf::init_args{false, true});
        return true;
    }();
    (void)done;
}

// Removed when the process ends (a crash leaves it for the post-mortem).
struct private_folder {
    std::string path;
    ~private_folder() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

// A private HOME and system root for targets that reach the configuration
// store, made once per process; the log is dropped to keep runs fast.
inline void private_environment() {
    static private_folder folder;
    static const bool ready = [] {
        char templ[] = "/tmp/velmora-fuzz-XXXXXX";
        if (mkdtemp(templ)) {
            folder.path = templ;
            setenv("HOME", templ, 1);
            setenv("VELMORA_SYSROOT", templ, 1);
        }
        tovu::errlog::set_log_sink([](const char*, size_t) {});
        xstd::init_storage();
        return true;
    }();
    (void)ready;
}

struct null_transport : rptTransport {
    void send(const netbuf& b) override { bytes += size_t(b.size()); }
    void disconnect() override {
        tovu::object<rptTransportSink> s;
        s.swap(sink);
        if (s)
            s->broken();
    }
    void set_sink(tovu::object<rptTransportSink> s) override { sink = s; }
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string&, std::string&) override {}
    size_t bytes = 0;
    tovu::object<rptTransportSink> sink;
};

// The layer above a transport: counts what reaches it.
struct counting_sink : rptTransportSink {
    void received(const netbuf& b) override { n += size_t(b.size()); }
    void broken() override { ++breaks; }
    void queue_empty() override {}
    size_t n = 0;
    int breaks = 0;
};

// The multiplexer's owner: takes every event; a redirection is taken up
// or not as the address's length is odd or even.
struct mux_sink : tovu::rptMuxSink {
    void queue_empty() override {}
    void broken() override {}
    void received(long long channel, netbuf& data) override { n += size_t(data.size()) + size_t(channel & 1); }
    void channel_error(long long, std::string text) override { n += text.size(); }
    void channel_closed(long long channel) override { n += size_t(channel & 1); }
    void pong(const netbuf& data) override { n += size_t(data.size()); }
    void packet_timing(int bytes, long) override { n += size_t(bytes & 1); }
    void service_address(const std::string& address, const std::string&, int& here) override {
        here = address.size() & 1;
    }
    size_t n = 0;
};

// Splits the input into pieces whose sizes the input itself chooses.
template <class F>
void in_pieces(const uint8_t* data, size_t size, F&& feed) {
    size_t at = 0;
    while (at < size) {
        size_t n = 1 + data[at] % 64;
        ++at;
        if (n > size - at)
            n = size - at;
        feed(netbuf::from_buffer(data + at, int(n)));
        at += n;
    }
}

}  // namespace conn_fuzz
