// WebSocket tunnel throughput beside the plain TCP transport on the same
// loopback path: the client sends 64 MiB per iteration to an in-process
// receiver. For the tunnel the receiver answers the upgrade and then walks
// the frame headers, counting payload bytes without unmasking them: a sink
// as cheap as the plain one, so the figure is the client's.
#include <benchmark/benchmark.h>

#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/net/ws_frame.h"
#include "tovu-rpt/net/tunnel_getpost.h"
#include "tovu-rpt/net/ws_tunnel.h"
#include "tovu-rpt/net/xstd-http.h"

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
        count_frames();
    }
    void queue_empty() override {}
    void broken(const exception&) override {}

    void wait_for(int64_t total) {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait(l, [&] { return m_bytes >= total; });
    }

private:
    // Takes whole headers off m_frames and skips their payloads.
    void count_frames() {
        for (;;) {
            if (m_skip > 0) {
                const int n = int(std::min<int64_t>(m_skip, m_frames.size()));
                m_frames.erase_front(n);
                m_skip -= n;
                add(n);
                if (m_skip > 0)
                    return;
            }
            unsigned char head[14];
            const int have = std::min(m_frames.size(), 14);
            if (have < 2)
                return;
            m_frames.copy_front(head, have);
            const int code = head[1] & 0x7f;
            const int size = 2 + (code == 127 ? 8 : code == 126 ? 2 : 0) + ((head[1] & 0x80) ? 4 : 0);
            if (have < size)
                return;
            int64_t length = code;
            if (code >= 126) {
                length = 0;
                for (int i = 2; i < 2 + (code == 127 ? 8 : 2); ++i)
                    length = length << 8 | head[i];
            }
            m_frames.erase_front(size);
            m_skip = length;
        }
    }

    void add(int64_t n) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_bytes += n;
        m_cv.notify_all();
    }

    bool m_websocket;
    bool m_in_head;
    xstd::http m_head;
    netbuf m_frames;
    int64_t m_skip = 0;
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
    tovu::syscert_ctx none;
    if (websocket)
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

// Echo through a Python peer of the test suite: the GET/POST tunnel and,
// beside it, the WebSocket tunnel to the same kind of peer.
void echo_through(benchmark::State& state, bool getpost) {
    const std::string dir = std::string(VELMORA_SOURCE_DIR) + "/tovu-rpt/net/tests/";
    velmora_test::child peer(getpost ? std::vector<std::string>{"python3", dir + "getpost_peer.py", "4000000"}
                                     : std::vector<std::string>{"/usr/bin/python3", dir + "ws_peer.py", "echo"});
    std::istringstream ready(peer.hear());
    std::string word;
    int port = 0;
    ready >> word >> port;
    refc_obj<stream_sink> sink(new stream_sink());
    refc_obj<connect_result> client(new connect_result(sink));
    tovu::syscert_ctx none;
    const std::string server = "127.0.0.1:" + std::to_string(port);
    if (getpost)
        tovu::httpt_netmt(20000, client, server, "relay", false, none, {}, {});
    else
        tovu::wstun_netmt(20000, client, server, false, none, {}, {});
    if (word != "ready" || !client->wait() || !client->transport()) {
        state.SkipWithError("no tunnel");
        return;
    }
    const int piece = 1 << 20;
    const netbuf data = netbuf::from_string(velmora_test::random_bytes(size_t(piece), 5));
    int64_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i) {
            netbuf copy(data);
            client->transport()->send(copy);
        }
        total += int64_t(piece) * 16;
        sink->wait_bytes(total, 600000);
    }
    state.SetBytesProcessed(total);
    client->transport()->close();
    sink->wait_broken(20000);
}

void BM_httpt_echo(benchmark::State& state) { echo_through(state, true); }
void BM_wstun_echo(benchmark::State& state) { echo_through(state, false); }

BENCHMARK(BM_wstun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_tcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_httpt_echo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_wstun_echo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    return velmora_bench::run_with_rate_ratios(argc, argv, {{"BM_wstun/min_time:2.000/real_time", "BM_tcp/min_time:2.000/real_time"},
                                                     {"BM_httpt_echo/min_time:3.000/real_time",
                                                      "BM_wstun_echo/min_time:3.000/real_time"}});
}
