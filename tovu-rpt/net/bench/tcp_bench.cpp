// Loopback throughput of two of our TCP transports beside iperf3, the packet
// adapter's per-message cost beside a blocking send/recv pair, and the CPU
// that 1,000 idle connections cost.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/net/bench/packet_counter.h"
#include "tovu-rpt/net/rpt_transport.h"

using namespace net_test;

namespace {

velmora_test::netbuf_start g_netbuf;
using clk = std::chrono::steady_clock;

// Counts what arrives; releases tokens at once.
class counting_sink : public i_netmt_sink {
public:
    void received(netbuf& buf, netmt_packet_handled&) override { bytes += buf.size(); }
    void queue_empty() override {}
    void broken(const exception&) override {}
    // Atomic because arrivals are counted on a transport thread while the benchmark thread polls
    // the total.
    std::atomic<int64_t> bytes{0};
};

// Sends pieces of one shared buffer for about seconds, at most window bytes
// in flight (by their tokens); returns the bytes sent.
int64_t pump(const refc_obj<i_netmt_transport>& t, double seconds, int piece) {
    // Each message takes its piece bytes from the front of this 1 MiB pool, so piece must not
    // exceed 1 MiB.
    const netbuf pool = netbuf::from_string(std::string(1 << 20, 'p'));
    // Stands for one message's share of the window: the share is given back by the destructor,
    // when the last reference to the token goes.
    struct token : refc_obj_class {
        explicit token(std::atomic<int64_t>* o, int n) : out(o), n(n) {}
        ~token() override { *out -= n; }
        std::atomic<int64_t>* out;
        int n;
    };
    std::atomic<int64_t> outstanding{0};
    // The test below runs before the next piece is charged and lets equality through: with 128 KiB
    // pieces, 128 of them make exactly 16 MiB and a 129th still goes out.
    const int64_t window = 16 << 20;
    int64_t sent = 0;
    const auto end = clk::now() + std::chrono::duration<double>(seconds);
    // The clock is read once per 64 pieces, 8 MiB at 128 KiB each, which keeps its cost out of the
    // figure; a batch begun just before the end is still sent whole.
    while (clk::now() < end) {
        for (int i = 0; i < 64; ++i) {
            while (outstanding.load() > window) std::this_thread::yield();
            netbuf b(pool, 0, piece);
            // Charged before the token exists, so that a quick release cannot take the count below
            // zero.
            outstanding += piece;
            refc_obj<token> tk(new token(&outstanding, piece));
            netmt_packet_handled h = netmt_packet_handled::of(tk.get());
            // Gives up this function's own reference, leaving the token's life to the packet
            // handles.
            tk.reset();
            t->send(b, h);
            sent += piece;
        }
    }
    return sent;
}

void BM_tcp_transport_pair(benchmark::State& state) {
    refc_obj<counting_sink> a(new counting_sink()), b(new counting_sink());
    transport_pair p(a, b);
    for (auto _ : state) {
        const auto start = clk::now();
        // sent covers this call alone while b->bytes runs on from zero, so the wait below is right
        // for a single iteration only, which the registration fixes.
        const int64_t sent = pump(p.client, 3.0, 128 << 10);
        while (b->bytes.load() < sent) std::this_thread::yield();
        // Read after the last byte has arrived, so the rate is of bytes delivered and not merely
        // queued.
        const double s = std::chrono::duration<double>(clk::now() - start).count();
        state.SetIterationTime(s);
        state.SetBytesProcessed(sent);
    }
    p.client->close();
}
BENCHMARK(BM_tcp_transport_pair)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// iperf3, one stream over loopback for 3 seconds, in this run.
void BM_iperf3_reference(benchmark::State& state) {
    int port;
    {
        // Used only to learn a port number; its scope ends before the iperf3 server is started on
        // that port.
        listener probe;
        port = probe.port();
    }
    // With -1 the server handles one test and exits, which suits the single iteration registered
    // below.
    velmora_test::child server({"iperf3", "-s", "-1", "-p", std::to_string(port)});
    // Gives the server time to start listening before the client connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        const std::string json = velmora_test::run("iperf3 -c 127.0.0.1 -p " +
                                                   std::to_string(port) + " -t 3 -J");
        // Other parts of the report carry a "bits_per_second" key too, so the search starts at the
        // receiver's total. If that is absent, npos passes on to bps and one test catches both
        // cases.
        const size_t at = json.find("\"sum_received\"");
        const size_t bps = at == std::string::npos ? at : json.find("\"bits_per_second\":", at);
        if (bps == std::string::npos) {
            state.SkipWithError("iperf3 gave no result");
            return;
        }
        // 18 is the length of the quoted key with its colon. The value is in bits: 8e9 becomes 1e9
        // bytes per second, and 3e9 bytes over the 3 seconds set below.
        const double rate = std::stod(json.substr(bps + 18)) / 8;
        state.SetIterationTime(3.0);
        state.SetBytesProcessed(static_cast<int64_t>(rate * 3.0));
    }
}
BENCHMARK(BM_iperf3_reference)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Messages of range(0) bytes from one adapter to another.
void BM_packet_adapter(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    listener l;
    // A plain pointer for reading the count; server_receiver holds the object until the function
    // returns.
    message_counter* at_server = new message_counter();
    object<rptTransportSink> server_receiver(at_server);
    refc_obj<rpt_netmt_connect_sink> client_result = rpt_netmt_connect_sink::create();
    // Started before accept_one below, which needs a connection to take.
    tcp_connect(client_result->connect_sink(object<rptTransportSink>(new message_counter())),
                "127.0.0.1", l.port());
    refc_obj<rpt_netmt_connect_sink> server_result = rpt_netmt_connect_sink::create();
    tcp_adopt(l.accept_one(), server_result->connect_sink(server_receiver), "accept");
    object<rptTransport> client = client_result->get_transport();
    object<rptTransport> server = server_result->get_transport();
    // Matches TCP_NODELAY on the blocking reference's sending socket, so that neither side holds
    // small messages back.
    client->no_delay();
    const netbuf message = netbuf::from_string(std::string(size, 'm'));
    // About 64 MiB a round whatever the size: 671,088 messages of 100 bytes or 1,024 of 65,536,
    // and at least one.
    const int64_t per_round = std::max<int64_t>(1, (64 << 20) / size);
    // Grows over all rounds, as the sink's count is never reset.
    int64_t expected = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < per_round; ++i) {
            client->send(message);
            // At most 8 MiB on their way, as a socket buffer would allow.
            while (expected + (i + 1) * size - at_server->bytes.load() > (8 << 20))
                std::this_thread::yield();
        }
        expected += per_round * size;
        while (at_server->bytes.load() < expected) std::this_thread::yield();
    }
    state.SetBytesProcessed(expected);
    state.SetItemsProcessed(state.iterations() * per_round);
    client->disconnect();
    server->disconnect();
}
BENCHMARK(BM_packet_adapter)->Arg(100)->Arg(65536)->Unit(benchmark::kMillisecond);

// The same messages through a blocking send and a blocking recv loop.
void BM_blocking_reference(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    listener l;
    // One thread can connect and then accept, because the kernel completes a connection to a
    // listening socket before accept takes it.
    const int out = plain_connect(false, l.port());
    const int in = l.accept_one();
    int one = 1;
    ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::atomic<int64_t> received{0};
    std::thread reader([&] {
        // One recv may return many small messages or part of a large one, so the reader counts
        // bytes, not messages.
        std::vector<char> buf(1 << 20);
        for (;;) {
            const ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
            // Zero comes once the stream is shut down after the last round, and ends the thread.
            if (n <= 0) return;
            received += n;
        }
    });
    const std::string message(size, 'm');
    const int64_t per_round = std::max<int64_t>(1, (64 << 20) / size);
    int64_t expected = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < per_round; ++i) {
            size_t done = 0;
            while (done < message.size()) {
                // send may take only part of the message, so the rest is offered again from done.
                // No window is kept here: a blocking send waits by itself when the socket buffer
                // is full.
                const ssize_t n = ::send(out, message.data() + done, message.size() - done, 0);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        }
        expected += per_round * size;
        while (received.load() < expected) std::this_thread::yield();
    }
    state.SetBytesProcessed(expected);
    state.SetItemsProcessed(state.iterations() * per_round);
    ::shutdown(out, SHUT_RDWR);
    // The shutdown above wakes the reader from recv, so the join can finish; the descriptors are
    // closed only after it, when no thread uses them.
    reader.join();
    ::close(out);
    ::close(in);
}
BENCHMARK(BM_blocking_reference)->Arg(100)->Arg(65536)->Unit(benchmark::kMillisecond);

// User and system time of all threads of this process, so the transport's own threads are counted.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 1,000 connected pairs left idle for two seconds: the process CPU they use.
void BM_idle_1000_connections(benchmark::State& state) {
    std::vector<std::unique_ptr<transport_pair>> pairs;
    refc_obj<counting_sink> sink(new counting_sink());
    for (int i = 0; i < 1000; ++i) pairs.emplace_back(new transport_pair(sink, sink));
    // Lets the work of setting up the connections die down before the first reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        const double before = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // In milliseconds: 0.020 s of processor time gives 20, or 1% of one core over the two
        // seconds.
        state.counters["cpu_ms_idle_2s"] = (cpu_seconds() - before) * 1000;
    }
    for (auto& p : pairs) p->client->close();
}
BENCHMARK(BM_idle_1000_connections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    g_netmt_tcpip_resolver_log = false;
    // The names must equal those the registrations produce: Iterations(1) and UseManualTime() add
    // their suffixes, and Arg adds its value. Ours comes first in each pair, its reference second.
    return velmora_bench::run_with_rate_ratios(
        argc, argv,
        {{"BM_tcp_transport_pair/iterations:1/manual_time",
          "BM_iperf3_reference/iterations:1/manual_time"},
         {"BM_packet_adapter/100", "BM_blocking_reference/100"},
         {"BM_packet_adapter/65536", "BM_blocking_reference/65536"}});
}
