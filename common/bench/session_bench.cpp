// Sessions through the local relay. Session-channel throughput, desk to
// client: the reliable channel over the end-to-end TLS layer over the session
// mux's "VORQL2" channel, beside the negotiated cipher alone and raw bytes on
// the same kind of channel through the same relay process. Join time: from a client session's connect
// to both sessions' "continue", beside the bare server steps of a join (a
// fresh server connection, resolving the code, saying it is the client).
// Plug-in sockets: bytes through a negotiated plug-in socket beside the same
// bytes on the session channel; negotiation plus loading of an extracted
// plug-in beside one session-channel round trip plus the library's dlopen
// measured alone.

// The relay fixture lives with the connection tests, beside its scripts.
#define VELMORA_TEST_DIR VELMORA_SOURCE_DIR "/tovu-rpt/net/tests"
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/net/autotransport.h"
#include "tovu-rpt/bench/bench_support.h"
#include "common/plugin_def.h"
#include "common/plugin_host.h"
#include "common/plugin_session.h"
#include "common/session_links.h"
#include "common/tests/quiet_session.h"
#include "common/control_rpc.h"
#include "tovu-rpt/executor.h"
#include "common/headless_session.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/net/rpt_safe_channel.h"
#include "tovu-rpt/net/rpt_srmux.h"
#include "common/session_channel.h"
#include "tovu-rpt/net/bench/gcm_reference.h"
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

// The suite the session channel negotiated, from the handshake's log line.
std::mutex g_suite_mutex;
std::string g_suite;

void keep_suite(const char* text, size_t length) {
    const std::string line(text, length);
    const size_t at = line.find("ciphersuite=");
    if (at == std::string::npos)
        return;
    const std::lock_guard<std::mutex> lock(g_suite_mutex);
    if (g_suite.empty())
        g_suite = line.substr(at + 12, line.find(' ', at) - at - 12);
}

// The cipher the session channel negotiated, alone: both ends' work per byte,
// sealing and opening on two threads as the channel's two ends do.
void BM_session_cipher(benchmark::State& state) {
    std::string suite;
    {
        const std::lock_guard<std::mutex> lock(g_suite_mutex);
        suite = g_suite;
    }
    state.SetLabel(suite);
    velmora_bench::gcm_seal_open_two_threads(state, velmora_bench::gcm_key_bits(suite));
}
BENCHMARK(BM_session_cipher)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// ---------------------------------------------------------------------------
// Plug-in sockets and negotiation

// A session channel end that routes what arrives as a session does
// (negotiation texts to the program interface, numbered sockets to its
// receivers) and answers "ping" with "pong".
class program_peer : public tovu::rptSafeChannelSink {
public:
    void use(velmora::program_ptr p) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_program = std::move(p);
    }
    velmora::program_ptr current() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_program;
    }
    void received(const netbuf&) override {}
    void received_channel(int channel, netbuf& payload) override {
        if (channel != -1) {
            if (velmora::program_ptr p = current())
                p.get()->received_channel(channel, payload);
            return;
        }
        const std::string t = payload.to_string();
        if (t.compare(0, 14, "module_plugin_") == 0) {
            if (velmora::program_ptr p = current())
                p.get()->process_plugin_messages(t.substr(14));
        } else if (t == "ping") {
            reply->send(-1, netbuf::from_string("pong"));
        } else if (t == "pong") {
            pong_at = clk::now().time_since_epoch().count();
            ++pongs;
            answered.notify();
        }
    }
    void channel_status(const std::string& s) override {
        if (s == "session_connect")
            connected = true;
    }
    void queue_empty() override {}
    void channel_reinit() override {}

    tovu::rptSafeChannel* reply = nullptr;
    std::atomic<bool> connected{false};
    std::atomic<int64_t> pongs{0};
    // When the latest pong came: the round trip ends there, not when the
    // benchmark's thread is next scheduled.
    std::atomic<clk::rep> pong_at{0};
    velmora_test::waiter answered;

private:
    std::mutex m_mutex;
    velmora::program_ptr m_program;
};

// The in-process plug-in type of the socket benchmark: the desk's object
// keeps its socket for the benchmark to send on, every receiver counts.
std::mutex g_socket_mutex;
tovu_abi::refc_obj<plugin_abi::socket_trans> g_desk_socket;
std::atomic<int64_t> g_socket_bytes{0};
std::atomic<int> g_sockets_opened{0};
// Only the socket benchmark's rounds ask for its socket.
std::atomic<bool> g_socket_wanted{false};
// Sockets of the bench plug-in's libraries that linked, and when the
// second one did: a round ends there.
std::atomic<int> g_libraries_opened{0};
std::atomic<clk::rep> g_both_opened_at{0};
velmora_test::waiter g_opened;

class counting_sink : public plugin_abi::counted<plugin_abi::socket_sink> {
public:
    int32_t version() override { return 1; }
    void closed() override {}
    void opened() override { ++g_sockets_opened; }
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf> data) override {
        netbuf b;
        data.copy_to(b);
        g_socket_bytes += b.size();
        return 0;
    }
    int32_t forwarded(xapi_in<netbuf>) override { return 0; }
};

class socket_object : public plugin_abi::counted<plugin_abi::session_plugin_ifc> {
public:
    explicit socket_object(bool desk) : m_desk(desk) {}
    int32_t version() override { return 1; }
    void stop() override {}
    uint32_t init() override { return g_socket_wanted ? 1 : 0; }
    bool accept(uint32_t) override { return true; }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans* socket) override {
        if (m_desk) {
            std::lock_guard<std::mutex> l(g_socket_mutex);
            g_desk_socket = tovu_abi::refc_obj<plugin_abi::socket_trans>(socket);
        }
        return new counting_sink();
    }
    void start() override {}

private:
    bool m_desk;
};

plugin_abi::session_plugin_ifc* socket_factory(plugin_abi::session_program_ifc* program) {
    return new socket_object(program->is_desk());
}

class opened_counter : public plugin_abi::counted<plugin_abi::callback_ifc> {
public:
    int32_t invoke(xapi_in<std::string>, xapi_in<netbuf>) override {
        const clk::rep now = clk::now().time_since_epoch().count();
        if (++g_libraries_opened == 2)
            g_both_opened_at = now;
        g_opened.notify();
        return 0;
    }
};

// The plug-in host of the process, with the socket type and the callback
// the bench plug-in's libraries report to.
void plugin_setup() {
    static bool once = [] {
        static tovu::init framework(nullptr);
        if (!velmora::session::started_up())
            velmora::session::startup(nullptr);
        velmora::plugin_init_impl* host = velmora::plugin_host_startup(framework.api(), false);
        host->register_plugin("bsock", socket_factory, nullptr);
        host->callback_manage(xapi_in<std::string>(std::string("bench.opened")), new opened_counter(), true);
        return true;
    }();
    (void)once;
}

// A desk and a client on one session channel through the relay; each
// side's data goes to the current program interface of its session.
struct plugin_pair {
    session_pair servers;
    object<program_peer> desk_peer{new program_peer}, client_peer{new program_peer};
    object<tovu::rptSafeChannel> desk, client;
    object<velmora_test::quiet_session> desk_session, client_session;
    velmora::program_ptr desk_program, client_program;
    bool up = false;

    plugin_pair() {
        plugin_setup();
        desk = object<tovu::rptSafeChannel>(
            new tovu::rptSafeChannel(false, -2, object<tovu::rptSafeChannelSink>(desk_peer.get())));
        client = object<tovu::rptSafeChannel>(
            new tovu::rptSafeChannel(true, -2, object<tovu::rptSafeChannelSink>(client_peer.get())));
        desk_peer->reply = desk.get();
        client_peer->reply = client.get();
        desk->secret_set({});
        client->secret_set({});
        desk->start(object<tovu::rptChannelFactory>(new l2_factory(servers.desk.mux, true)), -1,
                    netbuf::from_string("version desk"));
        client->start(object<tovu::rptChannelFactory>(new l2_factory(servers.client.mux, false)), -1,
                      netbuf::from_string("version client"));
        up = velmora_test::eventually([&] { return desk_peer->connected && client_peer->connected; }, 30000);
        desk_session = make_session(true, desk);
        client_session = make_session(false, client);
    }
    ~plugin_pair() {
        clear();
        desk_peer->use(velmora::program_ptr());
        client_peer->use(velmora::program_ptr());
        desk->stop(0, true);
        client->stop(0, true);
        velmora_test::eventually([&] { return desk->state() == -1 && client->state() == -1; });
    }

    static object<velmora_test::quiet_session> make_session(bool is_desk, object<tovu::rptSafeChannel> ch) {
        static int number = 0;
        object<velmora_test::quiet_session> s(new velmora_test::quiet_session);
        s->init(velmora::configuration_simple("ss.bench" + std::to_string(++number) + (is_desk ? "_d" : "_c")),
                {});
        if (is_desk)
            s->requestcode();
        else
            s->connect();
        s->install(object<velmora::session_rpc>(), velmora::make_session_link(std::move(ch)));
        // The benchmark's program interfaces stand in for the session's own.
        s->clear_plugins();
        // Up, as once the peer's version came: the negotiation waits for it.
        s->handle_command("version bench");
        return s;
    }

    void clear() {
        for (velmora::program_ptr* p : {&desk_program, &client_program})
            if (*p) {
                p->get()->clear_program_interface();
                *p = velmora::program_ptr();
            }
    }
    // Fresh program interfaces on both sides, as after a reconnection.
    void fresh_programs() {
        clear();
        desk_program = velmora::program_ptr(
            new velmora::session_program_ifc_imp(desk_session.get(), desk_session->config()->full_path("")));
        client_program = velmora::program_ptr(
            new velmora::session_program_ifc_imp(client_session.get(), client_session->config()->full_path("")));
        desk_peer->use(desk_program);
        client_peer->use(client_program);
    }
};

double ms_between(clk::rep from, clk::rep to) {
    return std::chrono::duration<double, std::milli>(clk::duration(to - from)).count();
}

// One session-channel round trip: "ping" from the desk, "pong" back; -1
// without an answer.
double round_trip_ms(plugin_pair& pair) {
    program_peer& peer = *pair.desk_peer;
    const int64_t answered = peer.pongs.load() + 1;
    const clk::rep sent = clk::now().time_since_epoch().count();
    pair.desk->send(-1, netbuf::from_string("ping"));
    if (!peer.answered.wait([&] { return peer.pongs.load() >= answered; }))
        return -1;
    return ms_between(sent, peer.pong_at.load());
}

// Round trips one after another, the channel busy; the closing table takes
// the median.
double g_round_trip_ms = 0;
void BM_session_round_trip(benchmark::State& state) {
    plugin_pair pair;
    if (!pair.up) {
        state.SkipWithError("no session");
        return;
    }
    std::vector<double> trips;
    for (auto _ : state) {
        trips.push_back(round_trip_ms(pair));
        if (trips.back() < 0) {
            state.SkipWithError("no pong");
            return;
        }
        state.SetIterationTime(trips.back() / 1000);
    }
    g_round_trip_ms = velmora_bench::median_of(trips);
}
BENCHMARK(BM_session_round_trip)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Bytes through a plug-in socket, desk to client, on the same kind of
// session channel as BM_session_channel.
void BM_plugin_socket(benchmark::State& state) {
    plugin_pair pair;
    g_socket_wanted = true;
    g_sockets_opened = 0;
    pair.fresh_programs();
    for (velmora::session_program_ifc_imp* p : {pair.desk_program.get(), pair.client_program.get()})
        p->build_plugin_list({});
    pair.desk_program.get()->plugin_init();
    pair.client_program.get()->plugin_init();
    tovu_abi::refc_obj<plugin_abi::socket_trans> socket;
    if (pair.up && velmora_test::eventually([] { return g_sockets_opened == 2; }, 30000)) {
        std::lock_guard<std::mutex> l(g_socket_mutex);
        socket = g_desk_socket;
    }
    g_socket_wanted = false;
    if (!socket) {
        state.SkipWithError("no socket");
        return;
    }
    g_socket_bytes = 0;
    pump(state, [&](const netbuf& m) { socket.get()->send(xapi_in<netbuf>(m)); }, g_socket_bytes);
    std::lock_guard<std::mutex> l(g_socket_mutex);
    g_desk_socket = tovu_abi::refc_obj<plugin_abi::socket_trans>();
}
BENCHMARK(BM_plugin_socket)->UseRealTime()->Unit(benchmark::kMillisecond);

// From both sides' plug-in list and plug-in objects (a reconnection, the
// peer's version) to both sockets linked, for a plug-in extracted already
// whose library is loaded on the way: a fresh copy of the bench plug-in
// each round. Beside it, the dlopen of another fresh copy alone, and one
// round trip on the same channel after the same preparation: the first
// message after a pause takes longer than one in a busy stream, so the
// reference trip is one of those. A round ends when the second socket
// links; the closing table takes the medians.
double g_negotiation_ms = 0, g_dlopen_ms = 0, g_quiet_round_trip_ms = 0;
void BM_plugin_negotiation(benchmark::State& state) {
    plugin_pair pair;
    if (!pair.up) {
        state.SkipWithError("no session");
        return;
    }
    velmora_test::temp_dir folders("plugin-bench");
    velmora::set_loc_folders({folders / "inst", folders / "plugins", folders / "res"});
    static int round = 0;
    std::vector<double> negotiation, alone, trips;
    // A fresh plug-in copy, the dlopen alone and fresh program interfaces;
    // the name of the copy, empty when the dlopen failed.
    const auto prepare = [&]() -> std::string {
        const std::string name = "bnego" + std::to_string(++round);
        const std::string full = folders / ("res/" + name + "_1_0");
        std::filesystem::create_directories(full);
        std::filesystem::copy_file(BENCH_PLUGIN_LIBRARY, full + "/lib" + name + ".so");
        const std::string other = folders / ("libother" + std::to_string(round) + ".so");
        std::filesystem::copy_file(BENCH_PLUGIN_LIBRARY, other);
        const auto started = clk::now();
        void* handle = dlopen(other.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!handle || !dlsym(handle, "load_plugin_v4"))
            return std::string();
        alone.push_back(std::chrono::duration<double, std::milli>(clk::now() - started).count());
        dlclose(handle);
        pair.fresh_programs();
        return name;
    };
    for (auto _ : state) {
        if (prepare().empty()) {
            state.SkipWithError("dlopen");
            return;
        }
        trips.push_back(round_trip_ms(pair));
        const std::string name = prepare();
        if (trips.back() < 0 || name.empty()) {
            state.SkipWithError(name.empty() ? "dlopen" : "no pong");
            return;
        }
        const std::map<std::string, std::string> listed{
            {"name", name}, {"version", "1.0"}, {"platform", "mac"}, {"lib", ".so"}, {"channels", name}};
        velmora::program_ptr d = pair.desk_program, c = pair.client_program;
        g_libraries_opened = 0;
        const clk::rep from = clk::now().time_since_epoch().count();
        // As each side does: its list and loading on session executor 2,
        // its plug-in objects on executor 0 once the peer's version came.
        // The sides share the executors here, so the client lists after
        // the desk loaded and makes its objects after its listing.
        tovu::pcall_(velmora::get_executor(velmora::pool_2), [d, listed] { d.get()->build_plugin_list({listed}); });
        tovu::pcall_(velmora::get_executor(velmora::pool_0), [d] { d.get()->plugin_init(); });
        tovu::pcall_(velmora::get_executor(velmora::pool_2), [c, listed] {
            c.get()->build_plugin_list({listed});
            tovu::pcall_(velmora::get_executor(velmora::pool_0), [c] { c.get()->plugin_init(); });
        });
        if (!g_opened.wait([] { return g_libraries_opened.load() >= 2; })) {
            state.SkipWithError("no sockets");
            return;
        }
        negotiation.push_back(ms_between(from, g_both_opened_at.load()));
        state.SetIterationTime(negotiation.back() / 1000);
    }
    g_negotiation_ms = velmora_bench::median_of(negotiation);
    g_dlopen_ms = velmora_bench::median_of(alone);
    g_quiet_round_trip_ms = velmora_bench::median_of(trips);
}
BENCHMARK(BM_plugin_negotiation)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::init_object();
    tovu::g_netmt_tcpip_resolver_log = false;
    // As the application's start-up does.
    tovu::socket::g_nodelay = true;
    tovu::errlog::set_log_sink(&keep_suite);
    const int status = velmora_bench::run_with_rate_ratios(
        argc, argv,
        {{"BM_session_channel/real_time", "BM_session_cipher/real_time"},
         {"BM_session_channel/real_time", "BM_relay_raw/real_time"},
         {"BM_plugin_socket/real_time", "BM_session_channel/real_time"}});
    if (g_join_ms > 0 && g_bare_join_ms > 0)
        std::printf("%-16s %12.1f %12.1f %8.2f   (ms, join to continue vs the bare server steps)\n", "join",
                    g_join_ms, g_bare_join_ms, g_join_ms / g_bare_join_ms);
    if (g_negotiation_ms > 0 && g_quiet_round_trip_ms > 0)
        std::printf("%-16s %12.2f %12.2f %8.2f   (ms, medians: negotiation and load vs one round trip %.3f + dlopen "
                    "%.3f; a round trip in a busy stream %.3f)\n",
                    "plugin_nego", g_negotiation_ms, g_quiet_round_trip_ms + g_dlopen_ms,
                    g_negotiation_ms / (g_quiet_round_trip_ms + g_dlopen_ms), g_quiet_round_trip_ms, g_dlopen_ms,
                    g_round_trip_ms);
    // Ends the relay process with the run.
    delete g_world;
    return status;
}
