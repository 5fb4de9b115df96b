// Reliable-channel throughput over loopback TCP beside the bare packet
// transport carrying the same messages on a connection of the same kind.
//
// Every figure is the rate at which 8 KiB messages, handed one by one to
// the sending end's send() by one thread, arrive at the receiving end's
// sink, with at most 8 MiB sent and not yet arrived there; a round ends
// when all of it has arrived. A round's 32 MiB are distinct buffers, as a
// session's data is: one buffer sent again and again stays in the cache,
// which spares the bare transport's socket writes most of their cost.
//
// The reliable channel adds what the bare transport lacks: numbering, 1 KiB
// fragments with their trailers, reassembly, and the receiver's
// acknowledgements, which free the sender's copies. Both run on the same
// transport threads (a poll thread each way, the connection pool's queued
// executors); the reliable channel's worker threads only connect.
//
// The "_one_process" pair runs both ends in this process, so they share
// the framework lock; the "_two_processes" pair runs the receiving end in a
// child process (this program again), as a session's two peers run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/net/tests/relchan_tcp.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/net/bench/packet_counter.h"
#include "tovu-rpt/net/rpt_safe_channel.h"
#include "tovu-rpt/net/rpt_transport.h"

using namespace net_test;

namespace {

velmora_test::netbuf_start g_netbuf;

constexpr int message_size = 8192;
constexpr int64_t per_round = (32 << 20) / message_size;
constexpr int64_t window = 8 << 20;

// What the receiving end reports to the sender, in memory both processes
// map when the ends run apart.
struct receiver_report {
    std::atomic<int64_t> bytes{0};
    std::atomic<int> port{0};
    std::atomic<bool> connected{false};
};

// Sends rounds of messages with send, keeping to the window measured by
// what the receiver reports.
void pump_rounds(benchmark::State& state, const receiver_report& report, const std::function<void(const netbuf&)>& send) {
    std::vector<netbuf> messages;
    for (int64_t i = 0; i < per_round; ++i)
        messages.push_back(netbuf::from_string(std::string(message_size, char('a' + i % 26))));
    const int64_t start = report.bytes.load();
    int64_t expected = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < per_round; ++i) {
            send(messages[size_t(i)]);
            while (expected + (i + 1) * message_size - (report.bytes.load() - start) > window)
                std::this_thread::yield();
        }
        expected += per_round * message_size;
        while (report.bytes.load() - start < expected)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(expected);
}

// --- the receiving end --------------------------------------------------

// The bare receiver: connects to port and counts.
object<rptTransport> bare_receiver(int port, receiver_report* report) {
    refc_obj<rpt_netmt_connect_sink> result = rpt_netmt_connect_sink::create();
    tcp_connect(result->connect_sink(object<rptTransportSink>(new message_counter(&report->bytes))), "127.0.0.1", port);
    return result->get_transport();
}

// The reliable receiver: a desk listening on a port of its own, which it
// reports.
object<rptSafeChannel> reliable_receiver(receiver_report* report) {
    object<counting_session> sink(new counting_session(&report->bytes, &report->connected));
    object<rptSafeChannel> desk(new rptSafeChannel(false, -2, object<rptSafeChannelSink>(sink.get())));
    desk->secret_set({});
    relchan::desk_factory* df = new relchan::desk_factory(0);
    report->port = df->l.port();
    desk->start(object<rptChannelFactory>(df), -1, netbuf::from_string("version desk"));
    return desk;
}

// A receiving end in a child process: runs until the parent ends it.
class receiver_process {
public:
    // kind "bare" connects to port; "reliable" listens and reports its port.
    receiver_process(const char* kind, int port) {
        m_fd = memfd_create("receiver_report", 0);
        if (m_fd < 0 || ftruncate(m_fd, sizeof(receiver_report)) != 0)
            return;
        void* at = mmap(nullptr, sizeof(receiver_report), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (at == MAP_FAILED)
            return;
        report = new (at) receiver_report();
        const std::string fd = std::to_string(m_fd), port_text = std::to_string(port);
        char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--receiver"),
                        const_cast<char*>(kind), const_cast<char*>(fd.c_str()),
                        const_cast<char*>(port_text.c_str()), nullptr};
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv, environ) != 0)
            m_pid = -1;
    }
    ~receiver_process() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (report)
            munmap(report, sizeof(receiver_report));
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool running() const { return m_pid > 0 && report; }
    receiver_report* report = nullptr;

private:
    int m_fd = -1;
    pid_t m_pid = -1;
};

int run_receiver(const std::string& kind, int fd, int port) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    void* at = mmap(nullptr, sizeof(receiver_report), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED)
        return 1;
    receiver_report* report = static_cast<receiver_report*>(at);
    object<rptTransport> bare;
    object<rptSafeChannel> desk;
    if (kind == "bare")
        bare = bare_receiver(port, report);
    else
        desk = reliable_receiver(report);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// --- the sending end ----------------------------------------------------

// The bare sender on the connection it accepts from the receiver.
void bare_sender(benchmark::State& state, listener& l, const receiver_report& report) {
    refc_obj<rpt_netmt_connect_sink> result = rpt_netmt_connect_sink::create();
    tcp_adopt(l.accept_one(), result->connect_sink(object<rptTransportSink>(new message_counter())), "accept");
    object<rptTransport> client = result->get_transport();
    pump_rounds(state, report, [&](const netbuf& m) { client->send(m); });
    client->disconnect();
}

// The reliable client connecting to the desk at port.
void reliable_sender(benchmark::State& state, int port, const receiver_report& report) {
    object<counting_session> sink(new counting_session());
    object<rptSafeChannel> client(new rptSafeChannel(true, -2, object<rptSafeChannelSink>(sink.get())));
    client->secret_set({});
    client->start(object<rptChannelFactory>(new relchan::client_factory(port)), -1,
                  netbuf::from_string("version client"));
    if (!velmora_test::eventually([&] { return sink->connected && report.connected; }, 20000)) {
        state.SkipWithError("no session");
    } else {
        pump_rounds(state, report, [&](const netbuf& m) { client->send(1, m); });
    }
    client->stop(0, true);
    velmora_test::eventually([&] { return client->state() == -1; });
}

void BM_bare_transport_one_process(benchmark::State& state) {
    listener l;
    receiver_report report;
    object<rptTransport> server = bare_receiver(l.port(), &report);
    bare_sender(state, l, report);
    server->disconnect();
}
BENCHMARK(BM_bare_transport_one_process)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_reliable_channel_one_process(benchmark::State& state) {
    receiver_report report;
    object<rptSafeChannel> desk = reliable_receiver(&report);
    reliable_sender(state, report.port, report);
    desk->stop(0, true);
    velmora_test::eventually([&] { return desk->state() == -1; });
}
BENCHMARK(BM_reliable_channel_one_process)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_bare_transport_two_processes(benchmark::State& state) {
    listener l;
    receiver_process peer("bare", l.port());
    if (!peer.running()) {
        state.SkipWithError("no receiver process");
        return;
    }
    bare_sender(state, l, *peer.report);
}
BENCHMARK(BM_bare_transport_two_processes)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_reliable_channel_two_processes(benchmark::State& state) {
    receiver_process peer("reliable", 0);
    if (!peer.running() || !velmora_test::eventually([&] { return peer.report->port.load() != 0; })) {
        state.SkipWithError("no receiver process");
        return;
    }
    reliable_sender(state, peer.report->port, *peer.report);
}
BENCHMARK(BM_reliable_channel_two_processes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::g_netmt_tcpip_resolver_log = false;
    if (argc == 5 && std::strcmp(argv[1], "--receiver") == 0)
        return run_receiver(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    // One round of either kind swings by a third on a shared machine, and
    // whichever runs first in a fresh process fares better: the ratios are
    // of medians over rounds of the four kinds taken in random order.
    velmora_bench::default_arguments args(
        argc, argv, {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true"});
    return velmora_bench::run_with_rate_ratios(
        args.argc(), args.argv(),
        {{"BM_reliable_channel_one_process/real_time", "BM_bare_transport_one_process/real_time"},
         {"BM_reliable_channel_two_processes/real_time", "BM_bare_transport_two_processes/real_time"}});
}
