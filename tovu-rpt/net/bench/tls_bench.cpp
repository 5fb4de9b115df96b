// Bulk throughput of our TLS channel beside mbed TLS's own AES-GCM speed on
// the same records, and our strict full handshakes per second beside
// openssl s_time's against the same server, with the same parameters.
#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "../tests/tls_support.h"
#include "bench/bench_support.h"
#include "tls_packet.h"
#include "tls_session.h"

using namespace net_test;

namespace {

velmora_test::netbuf_start g_netbuf;
using clk = std::chrono::steady_clock;

int g_key_bits = 256;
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
    g_key_bits = g_suite.find("AES128") != std::string::npos ? 128 : 256;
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

// The same work done by the cipher alone: AES-GCM seal and open of 16 KiB
// records.
void BM_mbedtls_gcm_reference(benchmark::State& state) {
    mbedtls_gcm_context enc, dec;
    mbedtls_gcm_init(&enc);
    mbedtls_gcm_init(&dec);
    unsigned char key[32] = {1};
    mbedtls_gcm_setkey(&enc, MBEDTLS_CIPHER_ID_AES, key, static_cast<unsigned>(g_key_bits));
    mbedtls_gcm_setkey(&dec, MBEDTLS_CIPHER_ID_AES, key, static_cast<unsigned>(g_key_bits));
    std::vector<unsigned char> in(16384, 'd'), sealed(16384), opened(16384);
    unsigned char iv[12] = {0}, tag[16];
    int64_t bytes = 0;
    for (auto _ : state) {
        for (int r = 0; r < 64; ++r) {  // 1 MiB
            ++iv[0];
            mbedtls_gcm_crypt_and_tag(&enc, MBEDTLS_GCM_ENCRYPT, in.size(), iv, sizeof iv, nullptr,
                                      0, in.data(), sealed.data(), sizeof tag, tag);
            if (mbedtls_gcm_auth_decrypt(&dec, sealed.size(), iv, sizeof iv, nullptr, 0, tag,
                                         sizeof tag, sealed.data(), opened.data()) != 0)
                state.SkipWithError("gcm");
            bytes += static_cast<int64_t>(in.size());
        }
    }
    state.SetBytesProcessed(bytes);
    mbedtls_gcm_free(&enc);
    mbedtls_gcm_free(&dec);
}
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

// What our first handshake logged it negotiated.
std::mutex g_log_mutex;
std::string g_handshake_line;

void keep_first_handshake_line(const char* text, size_t length) {
    const std::string line(text, length);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_handshake_line.empty() && line.find("endpoint=") != std::string::npos)
        g_handshake_line = line;
}

std::string first_handshake_line() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_handshake_line;
}

// Handshakes per second of wall time, and the client's processor time per
// handshake (user and system, all its threads).
struct handshake_rate {
    double per_second = 0;
    double cpu_ms = 0;
};
handshake_rate g_ours, g_openssl;

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void report(benchmark::State& state, handshake_rate& out, int count, double wall, double cpu) {
    out.per_second = count / wall;
    out.cpu_ms = count > 0 ? cpu * 1000 / count : 0;
    state.counters["handshakes_per_s"] = out.per_second;
    state.counters["client_cpu_ms"] = out.cpu_ms;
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
               cpu_seconds(RUSAGE_SELF) - cpu_start);
    }
}
BENCHMARK(BM_strict_handshakes)->Iterations(1)->Unit(benchmark::kMillisecond);

// openssl's client against the same server, as strict as ours (the chain is
// verified against the same authority), measured the same way.
void BM_openssl_s_time_reference(benchmark::State& state) {
    s_server& server = handshake_server();
    for (auto _ : state) {
        const auto start = clk::now();
        const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
        const std::string text = velmora_test::run(
            "openssl s_time -connect 127.0.0.1:" + std::to_string(server.port) +
            " -new -time 3 -tls1_2 -cipher " + g_suite_openssl + " -verify 2 -CAfile " +
            velmora_test::quote(material() / "ca.pem") + " 2>/dev/null");
        const double wall = std::chrono::duration<double>(clk::now() - start).count();
        const double cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
        // "N connections in T real seconds": T is whole seconds, so the
        // wall time is measured here; the first line's time is processor
        // time only.
        const size_t at = text.find(" connections in ");
        if (at == std::string::npos || text.find("ERROR") != std::string::npos) {
            state.SkipWithError("s_time gave no result");
            return;
        }
        size_t start_of_line = text.rfind('\n', at);
        start_of_line = start_of_line == std::string::npos ? 0 : start_of_line + 1;
        int n = 0;
        std::sscanf(text.c_str() + start_of_line, "%d connections", &n);
        report(state, g_openssl, n, wall, cpu);
    }
}
BENCHMARK(BM_openssl_s_time_reference)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    g_netmt_tcpip_resolver_log = false;
    errlog::set_log_sink(&keep_first_handshake_line);
    material();
    const int status = velmora_bench::run_with_rate_ratios(
        argc, argv, {{"BM_tls_channel", "BM_mbedtls_gcm_reference"}});
    if (g_ours.per_second > 0 && g_openssl.per_second > 0) {
        std::printf("%-16s %12.0f %12.0f %8.2f   (full handshakes/s, TLS 1.2 %s %s RSA-2048,"
                    " ours vs openssl s_time)\n",
                    "handshakes", g_ours.per_second, g_openssl.per_second,
                    g_ours.per_second / g_openssl.per_second, g_suite_openssl, g_curve);
        std::printf("%-16s %12.2f %12.2f %8.2f   (client processor ms per handshake)\n",
                    "client cpu", g_ours.cpu_ms, g_openssl.cpu_ms,
                    g_openssl.cpu_ms > 0 ? g_ours.cpu_ms / g_openssl.cpu_ms : 0);
    }
    return status;
}
