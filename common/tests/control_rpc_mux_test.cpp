// The control calls through a session mux's "VORQRPC" channel against the
// running relay, over a plain connection and over the reconnect layer:
// numbered calls with their status words, pings, and errors that reach the
// caller with their texts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/control_rpc.h"
#include "common/tests/control_rpc_support.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/net/rpt_srmux.h"
#include "tovu-rpt/net/rqueue_filter.h"
#include "tovu-rpt/net/tovu-conn-velmora.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using control_rpc_test::code_of;
using tovu::object;
using vorq::control_rpc;
using velmora_test::scoped_env;

velmora_test::netbuf_start g_netbuf;

struct counting_sink : tovu::rpcWrapperSink {
    void func(const netbuf&, object<reply>) override {}
    void broken() override { ++broken_count; }
    void ping_reply() override {
        ++pongs;
        changes.notify();
    }
    std::atomic<int> broken_count{0};
    std::atomic<int> pongs{0};
    // Woken by each answer to a ping.
    velmora_test::waiter changes;
};

struct relay_fixture {
    static std::string settings(const velmora_test::temp_dir& d) {
        const std::string path = d / "settings.json";
        velmora_test::write_file(path, "{\"users\": {\"alice\": \"correct horse\"}, "
                                       "\"server_list\": [\"server1.relay.local\", \"server2.relay.local\"]}");
        return path;
    }

    object<tovu::rptSRMux> connect(bool reconnect_queue) {
        object<tovu::rptSRMux> s(new tovu::rptSRMux());
        std::string last;
        tovu::AutoTransport at({{"connect", r.address()}, {"force", "direct"}, {"noreadopt", "1"}}, last);
        if (reconnect_queue) at.set_filter(tovu::create_reconnect_queue_filter());
        EXPECT_TRUE(s->start_and_wait(30, pool.get_executor(), at, object<tovu::rpcWrapperSink>(new counting_sink),
                                      false, "relay.test", "127.0.0.1", "", ""));
        return s;
    }

    // The control client over a "VORQRPC" channel of the session mux.
    object<tovu::rpcWrapper> rpc_channel(tovu::rptSRMux& s) {
        object<tovu::rptPacket> packet(new tovu::rptPacket(pool.get_executor()));
        object<tovu::rpcWrapper> w(
            new tovu::rpcWrapper(object<rptTransport>(packet.get()), object<tovu::rpcWrapperSink>(sink.get())));
        packet->set_sink(object<rptTransportSink>(w.get()));
        packet->start(s.get_transport("VORQRPC", object<rptTransportSink>(packet.get()), true));
        return w;
    }

    velmora_test::temp_dir dir{"ctlrpc-mux"};
    scoped_env home{"HOME", dir.path().c_str()};
    scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
    scoped_env data{"XDG_DATA_HOME", (dir / "data").c_str()};
    at_test::relay r{{"--settings", settings(dir)}};
    object<counting_sink> sink{new counting_sink()};
    tovu::thread_pool pool{4, 1000};
};

TEST(control_rpc_mux, calls_status_words_pings_and_errors_reach_the_caller) {
    for (bool rq : {false, true}) {
        SCOPED_TRACE(rq ? "over the reconnect layer" : "plain");
        relay_fixture f;
        object<tovu::rptSRMux> s = f.connect(rq);
        object<tovu::rpcWrapper> w = f.rpc_channel(*s);
        object<control_rpc> c = vorq::get_control_rpc(w);

        // A value (3), an error with its text (1), done (2).
        EXPECT_TRUE(c->co_must_login());
        std::string text;
        EXPECT_EQ(code_of([&] { c->co_login_plaintext("alice", "wrong"); }, &text), control_rpc::E_PASSWORD);
        EXPECT_EQ(text, "wrong user name or password");
        c->co_login_plaintext("alice", "correct horse");
        EXPECT_FALSE(c->co_must_login());
        EXPECT_EQ(c->co_server_list(), (std::vector<std::string>{"server1.relay.local", "server2.relay.local"}));
        text.clear();
        EXPECT_EQ(code_of([&] { c->co_close_session(); }, &text), control_rpc::E_NO_SESSION);
        EXPECT_EQ(text, "not in session");

        // A method the relay does not know is answered with error 1.
        netbuf call;
        tovu_packet<long long>::push(call, 99);
        long timeout = 30;
        netbuf reply = w->call(call, &timeout);
        text.clear();
        EXPECT_EQ(code_of([&] { control_rpc::check_reply(reply, false); }, &text), control_rpc::E_PROTOCOL);
        EXPECT_EQ(text, "malformed call");

        const int before = f.sink->pongs;
        c->ping();
        EXPECT_TRUE(f.sink->changes.wait([&] { return f.sink->pongs > before; }, 30000));
        EXPECT_EQ(f.sink->broken_count, 0);
        EXPECT_NE(f.r.log().find("malformed call 99"), std::string::npos);
        s->disconnect();
    }
}

}  // namespace
