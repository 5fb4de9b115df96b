// Bulk throughput of our TLS channel beside mbed TLS's own AES-GCM speed on
// the same records; full handshakes per second with the same parameters:
// our strict client beside openssl s_time against s_server, and our server
// beside s_server, both answering s_time, with no-delay on and off (Nagle's
// rule holds a small write back until the peer acknowledges the last one).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "tovu-rpt/net/tests/tls_support.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/net/bench/gcm_reference.h"
#include "tovu-rpt/net/tls_packet.h"
#include "tovu-rpt/net/tls_session.h"

using namespace net_test;

namespace {

velmora_test::netbuf_start g_netbuf;
using clk = std::chrono::steady_clock;

unsigned g_key_bits = 256;
std::string g_suite;

object<mbedtls_ctx> server_context() {
    object<mbedtls_ctx> c(new mbedtls_ctx());
    const std::string pem = velmora_test::read_file(material() / "desk.pem");
    c->use_cert(pem, pem, "");
    c->set_verify_peer(false);
    return c;
}

// Client encrypts, server decrypts, 1 MiB per call, in memory.
void BM_tls_channel(benchmark::State& state) {
    object<mbedtls_ctx> sc = server_context();
    object<mbedtls_ctx> cc(new mbedtls_ctx());
    cc->set_verify_peer(false);
    object<SSLFilter> server = mbedtls_create_filter(sc, true);
    object<SSLFilter> client = mbedtls_create_filter(cc, false);
    for (int i = 0; i < 8 && !(client->handshake_done() && server->handshake_done()); ++i) {
        server->decrypt(client->take_output());
        client->decrypt(server->take_output());
    }
    g_suite = mbedtls_ssl_get_ciphersuite(&sc.get()->ssl);
    g_key_bits = velmora_bench::gcm_key_bits(g_suite);
    state.SetLabel(g_suite);
    const netbuf block = netbuf::from_string(std::string(1 << 20, 'd'));
    int64_t bytes = 0;
    for (auto _ : state) {
        netbuf plain = server->decrypt(client->encrypt(block));
        bytes += plain.size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_tls_channel)->Unit(benchmark::kMillisecond);

// The same work done by the cipher alone.
void BM_mbedtls_gcm_reference(benchmark::State& state) { velmora_bench::gcm_seal_open(state, g_key_bits); }
BENCHMARK(BM_mbedtls_gcm_reference)->Unit(benchmark::kMillisecond);

// Both clients meet one server that allows a single protocol version,
// ciphersuite and key-exchange curve (the ones our strict client picks
// first), with an RSA-2048 key, and neither caches sessions nor issues
// tickets: every handshake on either side is full and does the same work.
const char* const g_suite_openssl = "ECDHE-RSA-AES256-GCM-SHA384";
const char* const g_suite_mbedtls = "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384";
const char* const g_curve = "X25519";

struct s_server {
    s_server() : port(free_port()) {
        peer.reset(new velmora_test::child(
            {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
             material() / "srv.pem", "-key", material() / "srv.key", "-quiet", "-tls1_2",
             "-cipher", g_suite_openssl, "-groups", g_curve, "-no_ticket", "-no_cache"}));
        wait_listening(port);
    }
    int port;
    std::unique_ptr<velmora_test::child> peer;
};

s_server& handshake_server() {
    static s_server server;
    return server;
}

// What our strict client's first handshake logged it negotiated.
std::mutex g_log_mutex;
std::string g_handshake_line;

void keep_first_handshake_line(const char* text, size_t length) {
    const std::string line(text, length);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_handshake_line.empty() && line.find("connection: endpoint=0 ") != std::string::npos)
        g_handshake_line = line;
}

std::string first_handshake_line() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_handshake_line;
}

// Handshakes per second of wall time, and processor time per handshake
// (user and system, all threads) of the client and of the server.
struct handshake_rate {
    double per_second = 0;
    double client_ms = 0;
    double server_ms = 0;
};
// Ours as client, openssl s_time against s_server, s_time against our server
// with no-delay on and off.
handshake_rate g_ours, g_openssl, g_desk, g_desk_nagle;

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from its stat line.
double cpu_seconds_of(pid_t pid) {
    const std::string stat = velmora_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) return 0;
    unsigned long user = 0, system = 0;
    // Fields 14 and 15 (in clock ticks), the name (field 2) skipped.
    std::sscanf(stat.c_str() + after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                &user, &system);
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

void report(benchmark::State& state, handshake_rate& out, int count, double wall,
            double client_cpu, double server_cpu) {
    out.per_second = count / wall;
    out.client_ms = count > 0 ? client_cpu * 1000 / count : 0;
    out.server_ms = count > 0 ? server_cpu * 1000 / count : 0;
    state.counters["handshakes_per_s"] = out.per_second;
    state.counters["client_cpu_ms"] = out.client_ms;
    state.counters["server_cpu_ms"] = out.server_ms;
}

// Full strict handshakes (new TCP connection each) for three seconds.
void BM_strict_handshakes(benchmark::State& state) {
    s_server& server = handshake_server();
    velmora_test::scoped_env anchors("VELMORA_TRUST_ANCHORS", (material() / "ca.pem").c_str());
    syscert_ctx certificates;
    for (auto _ : state) {
        int count = 0;
        const auto start = clk::now();
        const double cpu_start = cpu_seconds(RUSAGE_SELF);
        const double server_start = cpu_seconds_of(server.peer->pid());
        const auto end = start + std::chrono::seconds(3);
        while (clk::now() < end) {
            refc_obj<stream_sink> sink(new stream_sink());
            refc_obj<connect_result> r(new connect_result(sink));
            tcp_connect(netmt_strict_ssl(r, certificates, "localhost"), "127.0.0.1", server.port);
            r->wait();
            if (!r->transport()) {
                state.SkipWithError(r->error().c_str());
                return;
            }
            if (count == 0) {
                const std::string line = first_handshake_line();
                if (line.find(std::string("ciphersuite=") + g_suite_mbedtls + " ecdh=x25519") ==
                    std::string::npos) {
                    state.SkipWithError(("not the reference's parameters: " + line).c_str());
                    return;
                }
            }
            r->transport()->close();
            sink->wait_broken();
            ++count;
        }
        report(state, g_ours, count, std::chrono::duration<double>(clk::now() - start).count(),
               cpu_seconds(RUSAGE_SELF) - cpu_start,
               cpu_seconds_of(server.peer->pid()) - server_start);
    }
}
BENCHMARK(BM_strict_handshakes)->Iterations(1)->Unit(benchmark::kMillisecond);

// openssl s_time for three seconds against port, as strict as our client
// (the chain is verified against the same authority); server_cpu gives the
// server's processor time so far.
void s_time(benchmark::State& state, int port, const std::function<double()>& server_cpu,
            handshake_rate& out) {
    const auto start = clk::now();
    const double client_start = cpu_seconds(RUSAGE_CHILDREN);
    const double server_start = server_cpu();
    const std::string text = velmora_test::run(
        "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time 3 -tls1_2 -cipher " +
        g_suite_openssl + " -verify 2 -CAfile " + velmora_test::quote(material() / "ca.pem") +
        " 2>/dev/null");
    const double wall = std::chrono::duration<double>(clk::now() - start).count();
    const double client = cpu_seconds(RUSAGE_CHILDREN) - client_start;
    const double server = server_cpu() - server_start;
    // "N connections in T real seconds": T is whole seconds, so the wall
    // time is measured here (the first line's time is processor time only).
    const size_t at = text.find(" connections in ");
    if (at == std::string::npos || text.find("ERROR") != std::string::npos) {
        state.SkipWithError("s_time gave no result");
        return;
    }
    size_t line = text.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    int n = 0;
    std::sscanf(text.c_str() + line, "%d connections", &n);
    report(state, out, n, wall, client, server);
}

void BM_openssl_s_time_reference(benchmark::State& state) {
    s_server& server = handshake_server();
    const pid_t pid = server.peer->pid();
    for (auto _ : state)
        s_time(state, server.port, [pid] { return cpu_seconds_of(pid); }, g_openssl);
}
BENCHMARK(BM_openssl_s_time_reference)->Iterations(1)->Unit(benchmark::kMillisecond);

// Our server side of the packet layer on accepted TCP connections, a new
// context per connection as the session layer makes them (the certificate
// and key parsed once), with the reference server's parameters.
class desk_server {
public:
    explicit desk_server(bool no_delay) : m_no_delay(no_delay) {
        const std::string pem = velmora_test::read_file(material() / "desk.pem");
        m_cert = object<mbedtls_x509>(new mbedtls_x509());
        m_cert->parse(pem);
        m_key = object<mbedtls_rsa>(new mbedtls_rsa());
        m_key->parse(pem, "");
        m_thread = std::thread([this] { serve(); });
    }
    ~desk_server() {
        m_stop = true;
        ::shutdown(m_listener.fd(), SHUT_RDWR);  // ends the blocked accept
        m_thread.join();
        for (connection& c : m_live) c.tls->disconnect();
    }
    int port() const { return m_listener.port(); }

private:
    class end_sink : public rptTransportSink {
    public:
        void received(const netbuf&) override {}
        void broken() override { ended = true; }
        void queue_empty() override {}
        std::atomic<bool> ended{false};
    };
    struct connection {
        end_sink* sink;
        object<rptTransportSink> sink_handle;
        object<rptMBEDTLS> tls;
    };

    void serve() {
        for (;;) {
            const int fd = m_listener.accept_one();
            if (fd < 0 || m_stop) {
                if (fd >= 0) ::close(fd);
                return;
            }
            // Connections s_time has left are let go.
            for (auto it = m_live.begin(); it != m_live.end();) {
                if (!it->sink->ended) {
                    ++it;
                    continue;
                }
                it->tls->disconnect();
                it = m_live.erase(it);
            }
            object<mbedtls_ctx> context(new mbedtls_ctx());
            context->use_cert(m_cert, m_key);
            context->set_verify_peer(false);
            end_sink* sink = new end_sink();
            object<rptTransportSink> sink_handle(sink);
            rptMBEDTLS* raw = new rptMBEDTLS(sink_handle, context, true);
            object<rptMBEDTLS> tls(raw);
            refc_obj<rpt_netmt_connect_sink> result = rpt_netmt_connect_sink::create();
            tcp_adopt(fd, result->connect_sink(object<rptTransportSink>(raw)), "accept");
            try {
                tls->start(result->get_transport());
                if (m_no_delay) tls->no_delay();
            } catch (const std::exception&) {
            }
            m_live.push_back(connection{sink, sink_handle, tls});
        }
    }

    const bool m_no_delay;
    listener m_listener{false, 64};
    object<mbedtls_x509> m_cert;
    object<mbedtls_rsa> m_key;
    std::list<connection> m_live;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_desk_server_handshakes(benchmark::State& state) {
    const bool no_delay = state.range(0) != 0;
    desk_server server(no_delay);
    for (auto _ : state)
        s_time(state, server.port(), [] { return cpu_seconds(RUSAGE_SELF); },
               no_delay ? g_desk : g_desk_nagle);
}
BENCHMARK(BM_desk_server_handshakes)
    ->ArgName("no_delay")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    g_netmt_tcpip_resolver_log = false;
    errlog::set_log_sink(&keep_first_handshake_line);
    material();
    const int status = velmora_bench::run_with_rate_ratios(
        argc, argv, {{"BM_tls_channel", "BM_mbedtls_gcm_reference"}});
    if (g_openssl.per_second > 0) {
        std::printf("full handshakes, TLS 1.2 %s %s RSA-2048, no resumption:\n", g_suite_openssl,
                    g_curve);
        const auto row = [](const char* what, double ours, double ref, const char* unit) {
            if (ours > 0 && ref > 0)
                std::printf("%-16s %12.2f %12.2f %8.2f   (%s)\n", what, ours, ref, ours / ref, unit);
        };
        row("client", g_ours.per_second, g_openssl.per_second,
            "handshakes/s, ours vs openssl s_time, against s_server");
        row("client cpu", g_ours.client_ms, g_openssl.client_ms, "ms per handshake");
        row("server", g_desk.per_second, g_openssl.per_second,
            "handshakes/s from s_time, ours vs openssl s_server");
        row("server cpu", g_desk.server_ms, g_openssl.server_ms, "ms per handshake");
        row("server nagle", g_desk_nagle.per_second, g_openssl.per_second,
            "handshakes/s from s_time, ours with no-delay off vs openssl s_server");
        row("server nagle cpu", g_desk_nagle.server_ms, g_openssl.server_ms, "ms per handshake");
    }
    return status;
}
