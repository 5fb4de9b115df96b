// Sessions through the local relay. Session-channel throughput, desk to
// client: the reliable channel over the end-to-end TLS layer over the session
// mux's "VORQL2" channel, beside raw bytes on the same kind of channel
// through the same relay process. Join time: from a client session's connect
// to both sessions' "continue", beside the bare server steps of a join (a
// fresh server connection, resolving the code, saying it is the client).

// The relay fixture lives with the connection tests, beside its scripts.
#define VELMORA_TEST_DIR VELMORA_SOURCE_DIR "/tovu-rpt/net/tests"
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "autotransport.h"
#include "bench/bench_support.h"
#include "control_rpc.h"
#include "executor.h"
#include "headless_session.h"
#include "netmt_tcp.h"
#include "rpt_safe_channel.h"
#include "rpt_srmux.h"
#include "session_channel.h"
#include "tovu-rpt/net/bench/packet_counter.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"

namespace {

using tovu::object;
using tovu::rptSRMux;

velmora_test::netbuf_start g_netbuf;

constexpr int message_size = 64 << 10;
constexpr int64_t window = 8 << 20;

struct quiet_rpc : tovu::rpcWrapperSink {
    void func(const netbuf&, object<reply>) override {}
    void broken() override {}
    void ping_reply() override {}
};

// The relay with one desk user, a private configuration store and the
// session-channel material, for the whole run.
struct relay_world {
    relay_world()
        : settings(write_settings(dir)),
          relay({"--settings", settings}),
          material(make_material(keys)) {}

    static std::string write_settings(const velmora_test::temp_dir& d) {
        const std::string path = d / "settings.json";
        velmora_test::write_file(path, "{\"users\": {\"bench\": \"bench-password\"}}");
        return path;
    }
    static velmora::session_tls_material make_material(const std::string& where) {
        velmora_test::run(std::string(VELMORA_SOURCE_DIR) + "/scripts/gen-session-keys " +
                          velmora_test::quote(where) + " >/dev/null 2>&1");
        return velmora::load_session_tls_material(where);
    }

    velmora_test::temp_dir dir{"session-bench"};
    velmora_test::scoped_env home{"HOME", dir.path().c_str()};
    velmora_test::scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
    velmora_test::scoped_env data{"XDG_DATA_HOME", (dir / "data").c_str()};
    std::string settings;
    at_test::relay relay;
    std::string keys = dir / "session-keys";
    velmora::session_tls_material material;
    tovu::thread_pool pool{4, 1000};
};

relay_world* g_world = nullptr;
relay_world& world() {
    if (!g_world)
        g_world = new relay_world();
    return *g_world;
}

// One side's server connection with its control calls; both sides of one
// pair belong to one session.
struct side {
    object<rptSRMux> mux{new rptSRMux()};
    object<vorq::control_rpc> calls;

    side() {
        std::string last;
        tovu::AutoTransport at({{"connect", world().relay.address()}, {"force", "direct"}, {"noreadopt", "1"}},
                               last);
        mux->start_and_wait(30, world().pool.get_executor(), at, object<tovu::rpcWrapperSink>(new quiet_rpc),
                            false, "relay.bench", "127.0.0.1", "", "");
        calls = vorq::get_control_rpc(mux->get_rpc());
    }
    ~side() { mux->disconnect(); }
};

// A desk with a session and a client that joined it.
struct session_pair {
    side desk, client;
    session_pair() {
        desk.calls->co_login_plaintext("bench", "bench-password");
        std::string code, sid, key, grid, desk_key, dbid;
        uint64_t seq = 0;
        int32_t server = 0;
        desk.calls->co_create_session2(code, sid, key, grid, desk_key, seq, server, dbid);
        desk.calls->co_continue2(sid, desk_key, seq);
        std::string csid, ckey, extra;
        uint64_t cseq = 0;
        client.calls->co_resolve_session2(code, csid, ckey, cseq, extra);
        client.calls->co_i_am_client3(csid, ckey);
    }
};

void pump(benchmark::State& state, const std::function<void(const netbuf&)>& send,
          const std::atomic<int64_t>& received) {
    const int64_t per_round = (32 << 20) / message_size;
    const netbuf message = netbuf::from_string(std::string(message_size, 'm'));
    int64_t expected = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < per_round; ++i) {
            send(message);
            while (expected + (i + 1) * message_size - received.load() > window)
                std::this_thread::yield();
        }
        expected += per_round * message_size;
        while (received.load() < expected)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(expected);
}

// Raw bytes on the desk's "VORQL2" channel, counted at the client's.
void BM_relay_raw(benchmark::State& state) {
    session_pair p;
    object<message_counter> at_client(new message_counter), at_desk(new message_counter);
    object<rptTransport> desk = p.desk.mux->get_session_transport(object<rptTransportSink>(at_desk.get()));
    object<rptTransport> client = p.client.mux->get_session_transport(object<rptTransportSink>(at_client.get()));
    pump(state, [&](const netbuf& m) { desk->send(m); }, at_client->bytes);
}
BENCHMARK(BM_relay_raw)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each attempt of the reliable channel: a fresh "VORQL2" with the
// end-to-end TLS over it.
struct l2_factory : tovu::rptChannelFactory {
    l2_factory(object<rptSRMux> mux, bool desk) : mux(std::move(mux)), desk(desk) {}
    object<tovu::rptChannel> get_channel(object<tovu::rptChannelSink> sink) override {
        return velmora::session_channel_stack(
            std::move(sink), [&](object<rptTransportSink> below) { return mux->get_session_transport(below); },
            desk, world().material);
    }
    object<rptSRMux> mux;
    bool desk;
};

// The session channel as a session holds it, desk to client.
void BM_session_channel(benchmark::State& state) {
    session_pair p;
    object<counting_session> desk_sink(new counting_session), client_sink(new counting_session);
    object<tovu::rptSafeChannel> desk(
        new tovu::rptSafeChannel(false, -2, object<tovu::rptSafeChannelSink>(desk_sink.get())));
    object<tovu::rptSafeChannel> client(
        new tovu::rptSafeChannel(true, -2, object<tovu::rptSafeChannelSink>(client_sink.get())));
    desk->secret_set({});
    client->secret_set({});
    desk->start(object<tovu::rptChannelFactory>(new l2_factory(p.desk.mux, true)), -1,
                netbuf::from_string("version desk"));
    client->start(object<tovu::rptChannelFactory>(new l2_factory(p.client.mux, false)), -1,
                  netbuf::from_string("version client"));
    if (velmora_test::eventually([&] { return desk_sink->connected && client_sink->connected; }, 30000))
        pump(state, [&](const netbuf& m) { desk->send(1, m); }, client_sink->bytes);
    else
        state.SkipWithError("no session");
    desk->stop(0, true);
    client->stop(0, true);
    velmora_test::eventually([&] { return desk->state() == -1 && client->state() == -1; });
}
BENCHMARK(BM_session_channel)->UseRealTime()->Unit(benchmark::kMillisecond);

using clk = std::chrono::steady_clock;
double g_join_ms = 0, g_bare_join_ms = 0;

// A desk or client session whose events the benchmark waits for.
struct joining {
    explicit joining(bool desk, const std::string& code = "") {
        velmora::headless_session::options o;
        o.desk = desk;
        o.relay = world().relay.address();
        o.code = code;
        o.key_folder = world().keys;
        o.username = "bench";
        o.password = "bench-password";
        session = velmora::headless_session::create(o, [this](const std::string& what, const std::string& value) {
            if (what == "status" && value == "continue")
                continued = true;
            else if (what == "error" || (what == "status" && value == "canceled"))
                failed = true;
        });
    }
    ~joining() { session->end(); }
    tovu::object<velmora::headless_session> session;
    std::atomic<bool> continued{false}, failed{false};
};

// A client session's join, from its connect to both sides' "continue".
void BM_join_to_continue(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto desk = std::make_unique<joining>(true);
        desk->session->begin();
        if (!velmora_test::eventually([&] { return !desk->session->code().empty() || desk->failed; }, 60000) ||
            desk->failed) {
            state.SkipWithError("the desk got no code");
            return;
        }
        auto client = std::make_unique<joining>(false, desk->session->code());
        state.ResumeTiming();
        const auto start = clk::now();
        client->session->begin();
        const bool met = velmora_test::eventually(
                             [&] { return (desk->continued && client->continued) || client->failed; }, 60000) &&
                         !client->failed;
        total += std::chrono::duration<double>(clk::now() - start).count();
        state.PauseTiming();
        client.reset();
        desk.reset();
        state.ResumeTiming();
        if (!met) {
            state.SkipWithError("the sessions did not meet");
            return;
        }
    }
    g_join_ms = total * 1000 / state.iterations();
}
BENCHMARK(BM_join_to_continue)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare server steps of the same join: a fresh server connection of its
// own, the code resolved and the client announced.
void BM_bare_join(benchmark::State& state) {
    side desk;
    desk.calls->co_login_plaintext("bench", "bench-password");
    std::string code, sid, key, grid, desk_key, dbid;
    uint64_t seq = 0;
    int32_t server = 0;
    desk.calls->co_create_session2(code, sid, key, grid, desk_key, seq, server, dbid);
    double total = 0;
    for (auto _ : state) {
        const auto start = clk::now();
        side client;
        std::string csid, ckey, extra;
        uint64_t cseq = 0;
        client.calls->co_resolve_session2(code, csid, ckey, cseq, extra);
        client.calls->co_i_am_client3(csid, ckey);
        total += std::chrono::duration<double>(clk::now() - start).count();
    }
    g_bare_join_ms = total * 1000 / state.iterations();
}
BENCHMARK(BM_bare_join)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::init_object();
    tovu::g_netmt_tcpip_resolver_log = false;
    tovu::errlog::set_log_sink([](const char*, size_t) {});
    const int status = velmora_bench::run_with_rate_ratios(
        argc, argv, {{"BM_session_channel/real_time", "BM_relay_raw/real_time"}});
    if (g_join_ms > 0 && g_bare_join_ms > 0)
        std::printf("%-16s %12.1f %12.1f %8.2f   (ms, join to continue vs the bare server steps)\n", "join",
                    g_join_ms, g_bare_join_ms, g_join_ms / g_bare_join_ms);
    // Ends the relay process with the run.
    delete g_world;
    return status;
}
