// Multiplexer throughput over loopback TCP, four senders on four channels,
// beside the bare packet transport carrying the same messages from four
// senders on a connection of the same kind.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/net/rpt_mux.h"
#include "tovu-rpt/net/rpt_transport.h"

using namespace net_test;

namespace {

velmora_test::netbuf_start g_netbuf;

constexpr int message_size = 8192;
constexpr int senders = 4;
constexpr int64_t per_sender = (32 << 20) / message_size / senders;
constexpr int64_t window = 8 << 20;

// The server end: answers the request, then counts payload bytes (frames
// taken apart as the client's reader does) or, bare, every byte.
class server_end : public rptTransportSink {
public:
    explicit server_end(bool mux) : m_mux(mux) {}
    void received(const netbuf& buf) override {
        if (!m_mux) {
            bytes += buf.size();
            return;
        }
        m_in.append(buf);
        if (!m_answered) {
            const std::string text = m_in.to_string();
            if (text.find("\r\n\r\n") == std::string::npos)
                return;
            m_in.clear();
            m_answered = true;
            while (!ready.load())
                std::this_thread::yield();
            transport->send(netbuf::from_string(
                "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nConnection-Data: AA==\r\n\r\n"));
            return;
        }
        unsigned long long channel;
        netbuf payload;
        while (tovu::rptMux::unpack_pkt(m_in, channel, payload))
            bytes += payload.size();
    }
    void broken() override {}
    void queue_empty() override {}
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> ready{false};
    object<rptTransport> transport;

private:
    bool m_mux;
    bool m_answered = false;
    netbuf m_in;
};

struct quiet_sink : tovu::rptMuxSink {
    void queue_empty() override {}
    void broken() override {}
    void received(long long, netbuf&) override {}
    void channel_error(long long, std::string) override {}
    void channel_closed(long long) override {}
    void pong(const netbuf&) override {}
    void packet_timing(int, long) override {}
    void service_address(const std::string&, const std::string&, int&) override {}
};

class nothing : public rptTransportSink {
public:
    void received(const netbuf&) override {}
    void broken() override {}
    void queue_empty() override {}
};

void run(benchmark::State& state, bool mux) {
    listener l;
    server_end* at_server = new server_end(mux);
    object<rptTransportSink> server_receiver(at_server);
    object<quiet_sink> sink(new quiet_sink());
    object<tovu::rptMux> m(new tovu::rptMux(object<tovu::rptMuxSink>(sink.get()), "bench", "bench", "", "",
                                            xstd::storage_user, ""));
    object<rptTransportSink> client_receiver = mux ? object<rptTransportSink>(m.get())
                                                   : object<rptTransportSink>(new nothing());
    refc_obj<rpt_netmt_connect_sink> client_result = rpt_netmt_connect_sink::create();
    tcp_connect(client_result->connect_sink(client_receiver), "127.0.0.1", l.port());
    refc_obj<rpt_netmt_connect_sink> server_result = rpt_netmt_connect_sink::create();
    tcp_adopt(l.accept_one(), server_result->connect_sink(server_receiver), "accept");
    object<rptTransport> client = client_result->get_transport();
    at_server->transport = server_result->get_transport();
    at_server->ready = true;
    std::vector<long long> channels;
    if (mux) {
        m->start_and_wait(client, 20, tovu::at_ssl_strict);
        for (int i = 0; i < senders; ++i)
            channels.push_back(m->open_channel("BENCH", false));
    }
    const netbuf message = netbuf::from_string(std::string(message_size, 'm'));
    std::atomic<int64_t> sent{0};
    int64_t expected = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s)
            threads.emplace_back([&, s] {
                for (int64_t i = 0; i < per_sender; ++i) {
                    if (mux)
                        m->send(channels[s], message);
                    else
                        client->send(message);
                    const int64_t now = sent += message_size;
                    while (expected + now - at_server->bytes.load() > window)
                        std::this_thread::yield();
                }
            });
        for (std::thread& t : threads)
            t.join();
        expected += senders * per_sender * message_size;
        sent = 0;
        while (at_server->bytes.load() < expected)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(expected);
    m->disconnect();
    client->disconnect();
    at_server->transport->disconnect();
}

void BM_mux_four_channels(benchmark::State& state) { run(state, true); }
void BM_bare_transport(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_mux_four_channels)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_transport)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::g_netmt_tcpip_resolver_log = false;
    return velmora_bench::run_with_rate_ratios(argc, argv,
                                               {{"BM_mux_four_channels/real_time", "BM_bare_transport/real_time"}});
}
