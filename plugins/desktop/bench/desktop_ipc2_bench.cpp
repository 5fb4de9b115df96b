// ipc v2 messages of 64 KiB and 1 MiB towards the listening side and back,
// each beside the same bytes over a plain AF_UNIX socket pair read by a
// thread of its own; and a small message's round trip beside the raw one.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/desktop/plugin/ipc2.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using tovu::refc_obj;

// Built during static initialisation, so it exists before main runs a benchmark that makes a
// netbuf.
const velmora_test::netbuf_start g_start;

// Counts messages; echoes each back when asked to.
class counting_receiver : public tovu::ipc2::receiver {
public:
    // Stored under the mutex and then signalled, so a thread in wait_link wakes with the link
    // already readable.
    void connected(const refc_obj<tovu::ipc2::transport>& t) override {
        std::lock_guard<std::mutex> l(m_mutex);
        link = t;
        m_cond.notify_all();
    }
    // The echo leaves before the mutex is taken, so a send never holds up a thread that is waiting
    // on the count.
    void received(const netbuf& m) override {
        if (echo)
            link->send(m);
        std::lock_guard<std::mutex> l(m_mutex);
        ++count;
        m_cond.notify_all();
    }
    void broken() override {}
    tovu::executor get_executor() override { return tovu::scheduler_pool(); }

    // The count is never reset, so callers pass a running total: after two messages the next wait
    // is for 3. Testing for at least n lets the wait return at once when the message arrived
    // before it began.
    void wait_count(int64_t n) {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cond.wait(l, [&] { return count >= n; });
    }
    void wait_link() {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cond.wait(l, [&] { return bool(link); });
    }

    refc_obj<tovu::ipc2::transport> link;
    int64_t count = 0;
    // Set before the first message is sent; ipc2_one_way leaves it false so nothing travels back.
    bool echo = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

// A connected pair inside one process. Member order matters: the temporary folder and
// XDG_RUNTIME_DIR are in place before the constructor body listens and connects, and in
// destruction the client and the server handle go before the receivers, the variable and the
// folder.
struct ipc2_pair {
    ipc2_pair() {
        // The process id in the name keeps benchmark processes running side by side apart; connect
        // must use the same name.
        server = tovu::ipc2::listen(at_listener, "bench_" + std::to_string(getpid()), true);
        client = tovu::ipc2::connect(at_client, "bench_" + std::to_string(getpid()), 0);
        // connect returns the client's transport directly, but the listening side's arrives
        // through connected(). Without this wait, ipc2_one_way could take a link that is still
        // null.
        at_listener->wait_link();
    }
    velmora_test::temp_dir dir;
    velmora_test::scoped_env xdg{"XDG_RUNTIME_DIR", dir.path().c_str()};
    refc_obj<counting_receiver> at_listener{new counting_receiver}, at_client{new counting_receiver};
    tovu::ipc2::server_handle server;
    refc_obj<tovu::ipc2::transport> client;
};

// One message is in flight at a time: each iteration sends and then waits until the other side has
// received it whole. The rate therefore includes the wake-up of the waiting thread, as
// BM_raw_unix's does.
void ipc2_one_way(benchmark::State& state, bool to_listener) {
    ipc2_pair p;
    const netbuf message = netbuf::from_string(velmora_test::random_bytes(size_t(state.range(0)), 3));
    auto& from = to_listener ? p.client : p.at_listener->link;
    counting_receiver& to = to_listener ? *p.at_listener : *p.at_client;
    int64_t sent = 0;
    for (auto _ : state) {
        from->send(message);
        to.wait_count(++sent);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_ipc2_to_listener(benchmark::State& state) { ipc2_one_way(state, true); }
void BM_ipc2_to_connector(benchmark::State& state) { ipc2_one_way(state, false); }

// The reference: the same bytes written to one end of a socket pair, a
// thread reading them off the other and reporting each whole message.
void BM_raw_unix(benchmark::State& state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    const size_t size = size_t(state.range(0));
    const std::string message = velmora_test::random_bytes(size, 3);
    std::mutex m;
    std::condition_variable cv;
    int64_t got = 0;
    // Counts bytes and never looks at the contents: a message is complete once size bytes have
    // come in.
    std::thread reader([&] {
        // Reads as large as the link's own in-place reads.
        std::vector<char> buf(256 << 10);
        // Carries over between reads, since a stream keeps no message borders: 1 MiB through the
        // 256 KiB buffer takes at least four reads before got goes up by one.
        size_t have = 0;
        for (;;) {
            const ssize_t n = ::read(fds[1], buf.data(), buf.size());
            if (n <= 0)
                return;
            have += size_t(n);
            while (have >= size) {
                have -= size;
                std::lock_guard<std::mutex> l(m);
                ++got;
                cv.notify_all();
            }
        }
    });
    int64_t sent = 0;
    for (auto _ : state) {
        // A write may take only part of a large message, so the loop goes on from where the last
        // one stopped.
        for (size_t at = 0; at < size;)
            at += size_t(::write(fds[0], message.data() + at, size - at));
        ++sent;
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return got >= sent; });
    }
    ::shutdown(fds[0], SHUT_RDWR);
    // The shutdown makes the reader's blocking read return 0, which ends its loop. The join comes
    // before the closes, so the thread never reads a closed descriptor.
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The wait is on the client's own receiver, which counts the echoes, so an iteration covers both
// directions.
void BM_ipc2_round_trip_16(benchmark::State& state) {
    ipc2_pair p;
    p.at_listener->echo = true;
    const netbuf message = netbuf::from_string(std::string(16, 'r'));
    int64_t sent = 0;
    for (auto _ : state) {
        p.client->send(message);
        p.at_client->wait_count(++sent);
    }
}

// Fills exactly n bytes, however the stream splits them; false on end of stream or an error, with
// the buffer perhaps partly filled.
bool read_n(int fd, char* buf, size_t n) {
    for (size_t at = 0; at < n;) {
        const ssize_t r = ::read(fd, buf + at, n - at);
        if (r <= 0)
            return false;
        at += size_t(r);
    }
    return true;
}

void BM_raw_unix_round_trip_16(benchmark::State& state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread echo([&] {
        char buf[16];
        for (;;) {
            // The shutdown below ends this read with false, and the thread with it.
            if (!read_n(fds[1], buf, sizeof buf))
                return;
            if (::write(fds[1], buf, sizeof buf) != ssize_t(sizeof buf))
                return;
        }
    });
    char buf[16] = {};
    for (auto _ : state) {
        if (::write(fds[0], buf, sizeof buf) != ssize_t(sizeof buf) || !read_n(fds[0], buf, sizeof buf))
            state.SkipWithError("raw echo failed");
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// Real time is used because much of the work runs on other threads, which the benchmark thread's
// CPU time would miss. The argument and this setting become part of the run's name: 1 << 20 gives
// BM_ipc2_to_listener/1048576/real_time, the spelling main needs.
BENCHMARK(BM_ipc2_to_listener)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ipc2_to_connector)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_raw_unix)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ipc2_round_trip_16)->UseRealTime();
BENCHMARK(BM_raw_unix_round_trip_16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    velmora_bench::default_arguments args(argc, argv, {"--benchmark_repetitions=3"});
    // Each pair is a run and its reference, matched by full name, so a changed size or option
    // above has to be changed here too. The 16-byte round trips set no byte rate and are not
    // paired.
    return velmora_bench::run_with_rate_ratios(args.argc(), args.argv(),
                                               {{"BM_ipc2_to_listener/65536/real_time", "BM_raw_unix/65536/real_time"},
                                                {"BM_ipc2_to_listener/1048576/real_time", "BM_raw_unix/1048576/real_time"},
                                                {"BM_ipc2_to_connector/65536/real_time", "BM_raw_unix/65536/real_time"},
                                                {"BM_ipc2_to_connector/1048576/real_time", "BM_raw_unix/1048576/real_time"}});
}
