// WebSocket tunnel throughput beside the plain TCP transport on the same
// loopback path: the client sends 64 MiB per iteration to an in-process
// receiver, which for the tunnel answers the upgrade and unmasks every
// frame, as a server must.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "tests/net_support.h"
#include "ws_frame.h"
#include "ws_tunnel.h"
#include "xstd-http.h"

using namespace net_test;
namespace tun = tovu_httpt_netmt_tun_cpp;

namespace {

velmora_test::netbuf_start g_netbuf;

// Counts payload bytes; with websocket set it first answers the upgrade and
// then reads frames.
class receiver : public i_netmt_sink {
public:
    explicit receiver(bool websocket) : m_websocket(websocket), m_in_head(websocket) { m_head.is_request = true; }

    // The upgrade may arrive before the accepted transport is known here.
    void set_transport(const refc_obj<i_netmt_transport>& t) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_transport = t;
        if (!m_answer.empty())
            m_transport->send(m_answer);
    }

    void received(netbuf& buf, netmt_packet_handled&) override {
        if (!m_websocket) {
            add(buf.size());
            return;
        }
        if (m_in_head) {
            netbuf rest;
            if (!m_head.push(buf, rest))
                return;
            m_in_head = false;
            std::lock_guard<std::mutex> l(m_mutex);
            m_answer = netbuf::from_string(
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                tun::wstun_accept_value(m_head.get_field("Sec-WebSocket-Key")) + "\r\n\r\n");
            if (m_transport)
                m_transport->send(m_answer);
            m_frames.append_move(rest);
        } else {
            m_frames.append_move(buf);
        }
        tovu::websocket_frame_header_13 h;
        for (;;) {
            netbuf payload;
            if (!tovu::parse_websocket_frame(h, payload, m_frames, 1 << 20))
                break;
            add(payload.size());
        }
    }
    void queue_empty() override {}
    void broken(const exception&) override {}

    void wait_for(int64_t total) {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait(l, [&] { return m_bytes >= total; });
    }

private:
    void add(int64_t n) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_bytes += n;
        m_cv.notify_all();
    }

    bool m_websocket;
    bool m_in_head;
    xstd::http m_head;
    netbuf m_frames;
    refc_obj<i_netmt_transport> m_transport;
    netbuf m_answer;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int64_t m_bytes = 0;
};

void run(benchmark::State& state, bool websocket) {
    listener l;
    refc_obj<receiver> server_sink(new receiver(websocket));
    refc_obj<stream_sink> client_sink(new stream_sink());
    refc_obj<connect_result> client(new connect_result(client_sink));
    if (websocket)
        tovu::syscert_ctx none;
        tovu::wstun_netmt(20000, client, "127.0.0.1:" + std::to_string(l.port()), false, none, {}, {});
    else
        tcp_connect(client, "127.0.0.1", l.port());
    const int fd = l.accept_one();
    refc_obj<connect_result> server(new connect_result(server_sink));
    tcp_adopt(fd, server, "accept");
    server->wait();
    server_sink->set_transport(server->transport());
    if (!client->wait() || !client->transport()) {
        state.SkipWithError("no connection");
        return;
    }
    const int piece = 1 << 20;
    const int pieces = 64;
    const netbuf data = netbuf::from_string(velmora_test::random_bytes(size_t(piece), 5));
    int64_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < pieces; ++i) {
            netbuf copy(data);
            client->transport()->send(copy);
        }
        total += int64_t(piece) * pieces;
        server_sink->wait_for(total);
    }
    state.SetBytesProcessed(total);
    client->transport()->close();
    server->transport()->close();
}

void BM_wstun(benchmark::State& state) { run(state, true); }
void BM_tcp(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_wstun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_tcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    return velmora_bench::run_with_rate_ratios(argc, argv, {{"BM_wstun/min_time:2.000/real_time", "BM_tcp/min_time:2.000/real_time"}});
}
