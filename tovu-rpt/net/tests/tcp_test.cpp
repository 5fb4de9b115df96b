/*
 * Drives TCP transports over real loopback connections, with either two of our own transports or a
 * Python peer at the far end. send_random streams seeded data and returns its SHA-256, which is
 * compared with the digest of the receiving sink, so loss, change and reordering all show. Tokens
 * carry the flow control: the sender's are released as its data is written, and those the receiver
 * holds back stop the reading. The last test runs this same binary again under strace to look at
 * the system calls. Several tests use an inner block so that their objects are gone before
 * counters_zero() is checked.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <thread>

#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/tovu_packet.h"

using namespace net_test;
using velmora_test::eventually;

namespace {

velmora_test::netbuf_start g_netbuf;

// A sender's token: counts the bytes it stands for out when released.
struct send_token : refc_obj_class {
    // The counter, mutex and condition variable are borrowed, so whoever creates a token must keep
    // them alive until the token is released.
    send_token(std::atomic<int64_t>* out, int n, std::mutex* m, std::condition_variable* cv)
        : outstanding(out), size(n), mutex(m), cv(cv) {}
    // Runs on the thread that drops the last reference, which may be the sending thread inside
    // send(). It takes the mutex, so no caller may hold that mutex while releasing a token.
    ~send_token() override {
        std::lock_guard<std::mutex> l(*mutex);
        *outstanding -= size;
        // Notifies under the lock: the waiter may own the condition variable on its stack, and
        // could otherwise see the count reach 0, return and destroy it before this call.
        cv->notify_all();
    }
    std::atomic<int64_t>* outstanding;
    int size;
    std::mutex* mutex;
    std::condition_variable* cv;
};

// Piece sizes: mostly small, one in eight up to 300000 bytes.
int mixed_size(std::mt19937& rng) {
    // The 1 + keeps the size above zero, so the loop in send_random moves forward with each piece:
    // the large case gives 1 to 300000, the small one 1 to 5000.
    return (rng() % 8 == 0) ? 1 + rng() % 300000 : 1 + rng() % 5000;
}

// Sends total bytes in random pieces, keeping at most window bytes in the
// transport (its tokens say when they are written); returns their SHA-256.
std::string send_random(const refc_obj<i_netmt_transport>& t, int64_t total, uint32_t seed,
                        int64_t window = 8 << 20, int (*size_of)(std::mt19937&) = mixed_size) {
    // The pieces are random slices of this 1 MiB pool. The hash is taken from the string while the
    // netbuf made from it is sent, and the same seed repeats the same bytes, sizes and offsets.
    const std::string pool_bytes = velmora_test::random_bytes(1 << 20, seed);
    const netbuf pool = netbuf::from_string(pool_bytes);
    std::mt19937 rng(seed);
    std::atomic<int64_t> outstanding{0};
    std::mutex m;
    std::condition_variable cv;
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    int64_t sent = 0;
    while (sent < total) {
        const int size = static_cast<int>(std::min<int64_t>(total - sent, size_of(rng)));
        // A size picked by size_of must not exceed the pool's 1 MiB. A piece of 300000 bytes gets
        // an offset from 0 to 748576, so it ends at the pool's last byte at the latest.
        const int offset = static_cast<int>(rng() % static_cast<uint32_t>((1 << 20) - size + 1));
        {
            std::unique_lock<std::mutex> l(m);
            // The check comes before the piece is added, so a piece larger than the remaining room
            // still goes out: with 8388607 bytes outstanding and a window of 8388608, one more
            // piece of up to 300000 bytes is sent.
            cv.wait(l, [&] { return outstanding < window; });
            // Counted before the send, because the token may be released while send() is still
            // running. The block ends before send() for the same reason: the token's destructor
            // locks m.
            outstanding += size;
        }
        mbedtls_sha256_update_ret(
            &sha, reinterpret_cast<const unsigned char*>(pool_bytes.data() + offset), size);
        netbuf piece(pool, offset, size);
        refc_obj<send_token> token(new send_token(&outstanding, size, &m, &cv));
        netmt_packet_handled h = netmt_packet_handled::of(token.get());
        // Leaves the handle as the holder of the token, so that its release by the transport runs
        // the destructor and the count goes down.
        token.reset();
        t->send(piece, h);
        sent += size;
    }
    unsigned char out[32];
    mbedtls_sha256_finish_ret(&sha, out);
    mbedtls_sha256_free(&sha);
    std::unique_lock<std::mutex> l(m);
    // The tokens point at locals of this function, so it may not return before the last one is
    // released. After a broken connection this ends only because the transport also lets go of
    // tokens whose data was never written.
    cv.wait(l, [&] { return outstanding == 0; });
    return std::string(reinterpret_cast<char*>(out), 32);
}

TEST(tcp_transport, streams_256_mib_each_way_and_closes_once) {
    {
        refc_obj<stream_sink> at_client(new stream_sink()), at_server(new stream_sink());
        transport_pair p(at_client, at_server);
        const int64_t total = int64_t(256) << 20;
        std::string client_digest, server_digest;
        // Two threads, so that both directions are under load at once; the different seeds give
        // each direction its own data and digest.
        std::thread a([&] { client_digest = send_random(p.client, total, 1); });
        std::thread b([&] { server_digest = send_random(p.server, total, 2); });
        a.join();
        b.join();
        ASSERT_TRUE(at_server->wait_bytes(total));
        ASSERT_TRUE(at_client->wait_bytes(total));
        EXPECT_EQ(at_server->bytes(), total);
        EXPECT_EQ(at_client->bytes(), total);
        EXPECT_EQ(at_server->digest(), client_digest);
        EXPECT_EQ(at_client->digest(), server_digest);
        EXPECT_GE(at_server->queue_empty_count() + at_client->queue_empty_count(), 1);

        p.client->close();
        // The second close must have no effect of its own: the client's list below holds one
        // "disconnect", not two.
        p.client->close();
        ASSERT_TRUE(at_client->wait_broken());
        ASSERT_TRUE(at_server->wait_broken());
        // Nobody posts this semaphore, so it is a plain 200 ms pause in which a surplus broken
        // callback could still arrive.
        semaphore pause(1, 0);
        pause.wait_ms(200);
        EXPECT_EQ(at_client->broken_texts(), std::vector<std::string>{"disconnect"});
        EXPECT_EQ(at_server->broken_texts(), std::vector<std::string>{"remote closed"});
    }
    EXPECT_TRUE(counters_zero());
}

// Small sends are written by the sending thread while nothing waits before
// them; larger ones, those behind a posted or queued one and what a full
// socket leaves go through the poll thread. Sizes on both sides of that line
// arrive in the order sent.
TEST(tcp_transport, sends_on_both_paths_keep_their_order) {
    {
        refc_obj<stream_sink> at_client(new stream_sink()), at_server(new stream_sink());
        transport_pair p(at_client, at_server);
        const int64_t total = 32 << 20;
        // Of eight pieces, on average two have 16000 to 16999 bytes, one has 20000 to 219999 and
        // five have 1 to 3000, so both paths take turns often. The 2 MiB window keeps data queued
        // while small pieces follow.
        const std::string digest = send_random(p.client, total, 7, 2 << 20, [](std::mt19937& rng) {
            switch (rng() % 8) {
                case 0:
                case 1:
                    return static_cast<int>(16000 + rng() % 1000);  // around the line
                case 2:
                    return static_cast<int>(20000 + rng() % 200000);
                default:
                    return static_cast<int>(1 + rng() % 3000);
            }
        });
        ASSERT_TRUE(at_server->wait_bytes(total));
        EXPECT_EQ(at_server->bytes(), total);
        // The byte count would not notice two swapped pieces; the digest does.
        EXPECT_EQ(at_server->digest(), digest);
        p.client->close();
        ASSERT_TRUE(at_server->wait_broken());
    }
    EXPECT_TRUE(counters_zero());
}

// A send the sending thread wrote itself still releases its token and
// reports the empty queue, as one the poll thread wrote.
TEST(tcp_transport, a_lone_small_send_releases_its_token_and_reports_the_empty_queue) {
    refc_obj<stream_sink> at_client(new stream_sink()), at_server(new stream_sink());
    transport_pair p(at_client, at_server);
    for (int round = 1; round <= 3; ++round) {
        // Read before the send, since the queue may be reported empty before send() returns.
        const int before = at_client->queue_empty_count();
        // Starts at the token's size, as no send_random counts it here; the release brings it to
        // exactly 0.
        std::atomic<int64_t> outstanding{5};
        std::mutex m;
        std::condition_variable cv;
        refc_obj<send_token> token(new send_token(&outstanding, 5, &m, &cv));
        netmt_packet_handled h = netmt_packet_handled::of(token.get());
        token.reset();
        netbuf piece = netbuf::from_string("hello");
        p.client->send(piece, h);
        // send() has taken the token out of the handle, so h no longer keeps it alive and the wait
        // below depends on the transport alone.
        EXPECT_TRUE(h.empty());
        {
            std::unique_lock<std::mutex> l(m);
            EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return outstanding == 0; }));
        }
        EXPECT_TRUE(at_client->wait_queue_empty_past(before));
        // The sink counts over the whole connection: 5, 10, then 15 bytes.
        EXPECT_TRUE(at_server->wait_bytes(5 * round));
    }
    p.client->close();
    ASSERT_TRUE(at_server->wait_broken());
}

TEST(tcp_transport, held_tokens_pause_reading_past_the_limit_and_release_resumes) {
    {
        refc_obj<stream_sink> at_client(new stream_sink()), at_server(new stream_sink());
        transport_pair p(at_client, at_server);
        at_server->hold(true);
        const int64_t total = 16 << 20;
        // The window equals the total, so the sender's own limit never stops it. It needs a thread
        // because send_random returns only when all is written, which cannot happen while the
        // receiver is paused.
        std::thread sender([&] { send_random(p.client, total, 3, total); });
        // The receiver keeps every token: reading stops once they cover more
        // than 524288 bytes, and nothing more arrives while they are held.
        ASSERT_TRUE(at_server->wait_bytes(524289));
        int64_t seen = -1;
        // Samples the count 300 ms apart until two readings agree, which is taken as the pause;
        // seen keeps that reading for the checks below.
        ASSERT_TRUE(eventually(
            [&] {
                const int64_t now = at_server->bytes();
                semaphore pause(1, 0);
                pause.wait_ms(300);
                const bool stable = now == at_server->bytes();
                seen = now;
                return stable;
            },
            30000));
        EXPECT_GT(seen, 524288);
        // One read on top of the limit at most (the kernel's receive queue).
        EXPECT_LT(seen, 524288 + (8 << 20));
        EXPECT_LT(seen, total);
        // Holding has to end before the release: otherwise the chunks that arrive next would be
        // held again and could stop the reading a second time.
        at_server->hold(false);
        at_server->release_held();
        ASSERT_TRUE(at_server->wait_bytes(total));
        sender.join();
        EXPECT_EQ(at_server->bytes(), total);
        p.server->close();
        ASSERT_TRUE(at_client->wait_broken());
    }
    EXPECT_TRUE(counters_zero());
}

TEST(tcp_transport, zero_limit_gives_empty_tokens_and_never_pauses) {
    refc_obj<stream_sink> at_client(new stream_sink()), at_server(new stream_sink());
    transport_pair p(at_client, at_server);
    std::string ok;
    p.server->ioctl("tcpip::tcp::set_max_unhandled::0", ok);
    EXPECT_EQ(ok, "1");
    // With the default limit, holding the tokens would stop reading soon after 524288 bytes. Here
    // all 8 MiB must arrive although nothing is released.
    at_server->hold(true);
    const int64_t total = 8 << 20;
    send_random(p.client, total, 4, total);
    EXPECT_TRUE(at_server->wait_bytes(total));
    p.client->close();
    EXPECT_TRUE(at_server->wait_broken());
}

// A python peer that accepts one connection and runs a behaviour.
const char* const py_peer = R"PY(
import socket, struct, sys, time
mode = sys.argv[1]
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
if mode == "echo":
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
elif mode == "reset":
    c.recv(1)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
elif mode == "halfclose":
    data = b""
    while True:
        d = c.recv(65536)
        if not d: break
        data += d
    c.sendall(b"got %d" % len(data))
    c.close()
sys.stdin.read()
)PY";

struct py_server {
    explicit py_server(const std::string& mode) {
        velmora_test::write_file(dir / "peer.py", py_peer);
        peer.reset(new velmora_test::child({"python3", dir / "peer.py", mode}));
        // The script prints its port after listen(), so once the constructor returns a connect
        // finds the listener ready.
        port = std::stoi(peer->hear());
    }
    // Declared before the child, so it is destroyed after it and the script's directory outlives
    // the process.
    velmora_test::temp_dir dir;
    std::unique_ptr<velmora_test::child> peer;
    int port = 0;
};

TEST(tcp_transport, python_peer_reset_while_sending_breaks_without_sigpipe) {
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would end this test process
    {
        py_server srv("reset");
        refc_obj<stream_sink> sink(new stream_sink());
        refc_obj<connect_result> c(new connect_result(sink));
        tcp_connect(c, "127.0.0.1", srv.port);
        ASSERT_TRUE(c->wait());
        ASSERT_TRUE(c->transport()) << c->error();
        // The peer reads one byte and closes with a linger time of 0, which sends a reset. 64 MiB
        // through a 1 MiB window keeps the sender busy at that moment, and join() returns only if
        // the sends after the break release their tokens too.
        std::thread sender([&] { send_random(c->transport(), 64 << 20, 5, 1 << 20); });
        ASSERT_TRUE(sink->wait_broken());
        sender.join();
        const auto texts = sink->broken_texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("Connection reset by peer"), std::string::npos) << texts[0];
    }
    // Signal dispositions belong to the whole process, so the old one is put back for the tests
    // that follow.
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_TRUE(counters_zero());
}

TEST(tcp_transport, close_write_sends_queue_then_shuts_down_and_drops_later_sends) {
    py_server srv("halfclose");
    refc_obj<stream_sink> sink(new stream_sink());
    sink->keep_text();
    refc_obj<connect_result> c(new connect_result(sink));
    tcp_connect(c, "127.0.0.1", srv.port);
    ASSERT_TRUE(c->wait());
    refc_obj<i_netmt_transport> t = c->transport();
    ASSERT_TRUE(t) << c->error();
    netbuf big = netbuf::from_string(std::string(300000, 'x'));
    t->send(big);
    std::string v;
    // Asked for right after the send, with data possibly still queued. The peer answers only at
    // the end of its input, so "got 300000" shows that the queue went out before the shutdown;
    // with "late" it would be 300004.
    t->ioctl("tcpip::tcp::close_write", v);
    EXPECT_EQ(v, "1");
    std::vector<int> released;
    netbuf late = netbuf::from_string("late");
    t->send(late);
    ASSERT_TRUE(sink->wait_broken());
    EXPECT_EQ(sink->text(), "got 300000");
    // Only the writing side was shut: the reply still came in, and the break was the peer's close.
    EXPECT_EQ(sink->broken_texts(), std::vector<std::string>{"remote closed"});
}

TEST(tcp_transport, ioctl_vocabulary_and_settings_string) {
    py_server srv("echo");
    refc_obj<stream_sink> sink(new stream_sink());
    refc_obj<connect_result> c(new connect_result(sink));
    tcp_connect(c, "127.0.0.1", srv.port);
    ASSERT_TRUE(c->wait());
    refc_obj<i_netmt_transport> t = c->transport();
    ASSERT_TRUE(t) << c->error();

    std::string s;
    t->ioctl("tcpip::tcp_settings_string", s);
    // The default maxsend is the largest 32-bit int, which in practice is no limit.
    EXPECT_NE(s.find("maxsend=2147483647;maxunhandled=524288;"), std::string::npos) << s;

    std::string packed;
    t->ioctl("tcpip::tcp::get_remote_address::7", packed);
    std::string ap, a;
    int port = 0;
    // Each pop takes its field off the packed string, so the order is fixed: address with port,
    // port, address alone.
    tovu_packet<std::string>::pop(packed, ap);
    tovu_packet<int>::pop(packed, port);
    tovu_packet<std::string>::pop(packed, a);
    EXPECT_EQ(a, "127.0.0.1");
    EXPECT_EQ(port, srv.port);
    EXPECT_EQ(ap, "127.0.0.1:" + std::to_string(srv.port));

    auto iface = get_tcp_socket_interface(t);
    int local_port = 0;
    // Null pointers stand for the parts that are not wanted.
    iface->get_local_address(nullptr, &local_port, nullptr);
    EXPECT_GT(local_port, 0);
    iface->set_no_delay(true);
    iface->set_keep_alive(true);
    iface->set_max_send(1000);
    // A size outside what Linux keeps (below its floor) is logged and kept:
    // the connection stays up.
    iface->set_send_buffer(2100);
    s.clear();
    t->ioctl("tcpip::tcp_settings_string", s);
    EXPECT_NE(s.find("keepalive=1;nodelay=1;maxsend=1000;"), std::string::npos) << s;

    EXPECT_EQ(velmora_test::error_of([&] {
                  std::string v;
                  t->ioctl("tcpip::tcp::no_such", v);
              }),
              ":Error in 'ioctl'");
    // Goes through the echo peer and back, so it shows that neither the odd buffer size nor the
    // refused ioctl harmed the connection.
    netbuf hello = netbuf::from_string("still up");
    sink->keep_text();
    t->send(hello);
    ASSERT_TRUE(sink->wait_bytes(8));
    EXPECT_EQ(sink->text(), "still up");
    t->close();
    ASSERT_TRUE(sink->wait_broken());
}

// A transport whose ioctl answers "tcpip::tcp" with nothing.
struct silent_transport : i_netmt_transport {
    void ioctl(const std::string&, std::string&) override {}
    void send(netbuf&, netmt_packet_handled&) override {}
    void close() override {}
    tovu::executor executor() override { return tovu::executor::immediate; }
};

TEST(tcp_transport, interface_lookup_on_a_transport_without_tcp) {
    refc_obj<i_netmt_transport> t(new silent_transport());
    // The empty answer has to end in an error, so that a caller never gets an interface that leads
    // nowhere.
    EXPECT_EQ(velmora_test::error_of([&] { get_tcp_socket_interface(t); }),
              ":Error in 'get_tcp_socket_interface'");
}

}  // namespace

namespace {

// Under strace: sends 4 MiB between two of our transports, with max_send
// when the mode says so.
void strace_child(const std::string& mode) {
    refc_obj<stream_sink> at_client(new stream_sink()), at_server(new stream_sink());
    transport_pair p(at_client, at_server);
    if (mode == "small") {
        std::string ok;
        p.client->ioctl("tcpip::tcp::set_max_send::1000", ok);
    }
    send_random(p.client, 4 << 20, 6);
    // Keeps both transports alive until everything has arrived; returning earlier would tear the
    // pair down in mid-transfer.
    at_server->wait_bytes(4 << 20);
}

// The largest result of the traced sendmsg calls, and how many there were.
std::pair<long, int> traced_sendmsg(const std::string& mode) {
    velmora_test::temp_dir dir;
    const std::string out = dir / "trace";
    // Resolved here because in the shell started below /proc/self/exe would name another program.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int status = 0;
    // The variable, set for the child only, makes the test take its sending branch and not start
    // strace again. The filter names the test literally, so both must be renamed together. Leak
    // detection is off because LeakSanitizer does not work under ptrace, and -f follows the poll
    // thread as well.
    velmora_test::run("ASAN_OPTIONS=detect_leaks=0 VELMORA_STRACE_CHILD=" + mode + " strace -f -qq -e trace=sendmsg -o " +
                          velmora_test::quote(out) + " " + velmora_test::quote(self) +
                          " --gtest_filter=tcp_transport.sendmsg_calls_stay_within_the_limits"
                          " >/dev/null 2>&1",
                      &status);
    EXPECT_EQ(status, 0);
    long largest = -1;
    int calls = 0;
    for (const std::string& line : velmora_test::split_lines(velmora_test::read_file(out))) {
        const size_t eq = line.rfind(") = ");
        // When threads interleave, strace splits a call in two: the first half has no result and
        // the resumed half has no "sendmsg(", so such calls are not counted. A failed call counts
        // with -1 and leaves the largest as it was.
        if (line.find("sendmsg(") == std::string::npos || eq == std::string::npos) continue;
        largest = std::max(largest, std::stol(line.substr(eq + 4)));
        ++calls;
    }
    return {largest, calls};
}

TEST(tcp_transport, sendmsg_calls_stay_within_the_limits) {
    if (const char* mode = getenv("VELMORA_STRACE_CHILD")) {
        strace_child(mode);
        return;
    }
    if (velmora_test::run("command -v strace").empty()) GTEST_SKIP() << "strace missing";
    const auto normal = traced_sendmsg("default");
    // 4194304 bytes at no more than 65535 per call need at least 65 calls.
    EXPECT_GT(normal.second, 64);
    EXPECT_LE(normal.first, 65535);
    EXPECT_GT(normal.first, 1000);
    const auto small = traced_sendmsg("small");
    // At 1000 bytes per call the 4 MiB need at least 4195 calls; the lower bound leaves room for
    // those split in the trace.
    EXPECT_GT(small.second, 4000);
    EXPECT_LE(small.first, 1000);
}

}  // namespace
