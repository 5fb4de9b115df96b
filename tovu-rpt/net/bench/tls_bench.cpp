// Bulk throughput of our TLS channel beside mbed TLS's own AES-GCM speed on
// the same records, and our strict handshakes per second beside
// openssl s_time against the same server.
#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>

#include <chrono>
#include <cstdio>

#include "../tests/tls_support.h"
#include "bench/bench_support.h"
#include "tls_packet.h"
#include "tls_session.h"

using namespace net_test;

namespace {

velmora_test::netbuf_start g_netbuf;
using clk = std::chrono::steady_clock;

double g_our_handshakes = 0, g_openssl_handshakes = 0;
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

struct s_server {
    s_server() : port(free_port()) {
        peer.reset(new velmora_test::child(
            {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
             material() / "srv.pem", "-key", material() / "srv.key", "-quiet"}));
        wait_listening(port);
    }
    int port;
    std::unique_ptr<velmora_test::child> peer;
};

// Full strict handshakes (new TCP connection each) for three seconds.
void BM_strict_handshakes(benchmark::State& state) {
    s_server server;
    velmora_test::scoped_env anchors("VELMORA_TRUST_ANCHORS", (material() / "ca.pem").c_str());
    syscert_ctx certificates;
    for (auto _ : state) {
        int count = 0;
        const auto start = clk::now();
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
            r->transport()->close();
            sink->wait_broken();
            ++count;
        }
        const double s = std::chrono::duration<double>(clk::now() - start).count();
        g_our_handshakes = count / s;
        state.counters["handshakes_per_s"] = g_our_handshakes;
    }
}
BENCHMARK(BM_strict_handshakes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_openssl_s_time_reference(benchmark::State& state) {
    s_server server;
    for (auto _ : state) {
        const std::string text = velmora_test::run(
            "openssl s_time -connect 127.0.0.1:" + std::to_string(server.port) +
            " -new -time 3 2>/dev/null");
        int n = 0;
        double seconds = 0;
        const size_t at = text.find(" connections in ");
        if (at == std::string::npos) {
            state.SkipWithError("s_time gave no result");
            return;
        }
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        std::sscanf(text.c_str() + start, "%d connections in %lfs", &n, &seconds);
        g_openssl_handshakes = seconds > 0 ? n / seconds : 0;
        state.counters["handshakes_per_s"] = g_openssl_handshakes;
    }
}
BENCHMARK(BM_openssl_s_time_reference)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    g_netmt_tcpip_resolver_log = false;
    errlog::set_log_sink([](const char*, size_t) {});
    material();
    const int status = velmora_bench::run_with_rate_ratios(
        argc, argv, {{"BM_tls_channel", "BM_mbedtls_gcm_reference"}});
    if (g_our_handshakes > 0 && g_openssl_handshakes > 0)
        std::printf("%-16s %12.0f %12.0f %8.2f   (handshakes/s, %s)\n", "handshakes",
                    g_our_handshakes, g_openssl_handshakes, g_our_handshakes / g_openssl_handshakes,
                    "ours vs openssl s_time");
    return status;
}
