#include "common/control_rpc.h"
#include "common/tests/control_rpc_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using namespace tovu;
using control_rpc_test::code_of;
using vorq::control_rpc;
using velmora_test::error_of;

velmora_test::netbuf_start g_netbuf;

// The server end of "VORQRPC": records each call's payload and answers it at
// once with the next scripted reply (none left: no answer).
class script_server : public rptTransport {
public:
    void send(const netbuf& buf) override {
        std::string text = buf.to_string();
        object<rptTransportSink> sink;
        std::string reply;
        {
            std::lock_guard<std::mutex> g(m);
            if (closed)
                throw exception::function("get");
            const size_t eol = text.find('\n');
            const std::string id = text.substr(0, eol);
            if (id.rfind("result", 0) == 0) {
                ++pings;
                return;
            }
            calls.push_back(text.substr(eol + 1));
            if (replies.empty())
                return;
            reply = "result " + id + "\n" + replies.front();
            replies.pop_front();
            sink = m_sink;
        }
        if (sink)
            sink->received(netbuf::from_string(reply));
    }
    void disconnect() override {
        object<rptTransportSink> s;
        {
            std::lock_guard<std::mutex> g(m);
            ++disconnects;
            closed = true;
            s.swap(m_sink);
        }
        if (s)
            s->broken();
    }
    void set_sink(object<rptTransportSink> s) override {
        std::lock_guard<std::mutex> g(m);
        m_sink = std::move(s);
    }
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string&, std::string&) override { throw exception("ioctl"); }

    std::mutex m;
    std::vector<std::string> calls;
    std::deque<std::string> replies;
    int pings = 0;
    int disconnects = 0;
    bool closed = false;

private:
    object<rptTransportSink> m_sink;
};

struct sink_stub : rpcWrapperSink {
    void func(const netbuf&, object<reply>) override {}
    void broken() override {}
    void ping_reply() override {}
};

// Builds wire bytes the way the server writes them: values in order, each
// pushed after the previous one.
struct writer {
    netbuf b;
    template <class T>
    writer& put(const T& v) {
        tovu_packet<T>::push(b, v);
        return *this;
    }
    writer& packet(const writer& inner) { return put(inner.b); }
    std::string done() { return put<long long>(2).b.to_string(); }
    std::string value() { return put<long long>(3).b.to_string(); }
    std::string str() const { return b.to_string(); }
};

std::string error_reply(long long code, const char* text) {
    writer w;
    if (text)
        w.put(std::string(text));
    return w.put(code).put<long long>(1).str();
}

struct control_rpc_fixture : ::testing::Test {
    void SetUp() override {
        server = object<script_server>(new script_server);
        wrapper = object<rpcWrapper>(new rpcWrapper(object<rptTransport>(server.get()),
                                                    object<rpcWrapperSink>(new sink_stub)));
        server->set_sink(object<rptTransportSink>(wrapper.get()));
        client = vorq::get_control_rpc(wrapper);
    }
    void TearDown() override {
        client = object<control_rpc>();
        server->set_sink(object<rptTransportSink>());
    }
    void answer(std::string reply) { server->replies.push_back(std::move(reply)); }
    std::string last_call() { return server->calls.back(); }

    object<script_server> server;
    object<rpcWrapper> wrapper;
    object<control_rpc> client;
};

TEST_F(control_rpc_fixture, requests_push_arguments_in_order_then_the_method) {
    using strs = std::vector<std::string>;
    struct row {
        std::function<void(control_rpc&)> call;
        std::string reply;
        std::string expect;
    } rows[] = {
        {[](control_rpc& c) { c.co_cversion("1.2"); }, "", writer().put(std::string("1.2")).put(16LL).str()},
        {[](control_rpc& c) { c.co_graceful_exit(); }, "", writer().put(22LL).str()},
        {[](control_rpc& c) { c.co_my_configuration(1, 2, true, false); }, writer().done(),
         writer().put<unsigned short>(1).put<unsigned short>(2).put(true).put(false).put(25LL).str()},
        {[](control_rpc& c) { c.co_my_configuration(1, 2, true, false, 7); }, writer().done(),
         writer().put<unsigned short>(7).put<unsigned short>(1).put<unsigned short>(2).put(true).put(false)
             .put(25LL).str()},
        {[](control_rpc& c) { c.co_login_plaintext("ann", "pw"); }, writer().done(),
         writer().put(std::string("ann")).put(std::string("pw")).put(33LL).str()},
        {[](control_rpc& c) { c.co_login_filters({"a", "b"}); }, "", writer().put(strs{"a", "b"}).put(43LL).str()},
        {[](control_rpc& c) { c.co_features_unknown({"x", "y"}); }, "",
         writer().put(std::set<std::string>{"x", "y"}).put(59LL).str()},
        {[](control_rpc& c) { c.co_continue2("sid", "dk", 5); }, writer().done(),
         writer().put<unsigned long long>(5).put(std::string("dk")).put(std::string("sid")).put(55LL).str()},
        {[](control_rpc& c) { c.co_i_am_client3("sid", "key"); },
         writer().packet(writer().put(std::string())).value(),
         writer().put(std::string()).put(std::string("sid")).put(std::string("key")).put(57LL).str()},
        // The transfer's value goes first when given, and is left out at -1.
        {[](control_rpc& c) { bool f; c.co_session_transfer(false, f, -1); },
         writer().packet(writer().put(std::string("l"))).value(), writer().put(false).put(54LL).str()},
        {[](control_rpc& c) { bool f; c.co_session_transfer(false, f, 1); },
         writer().packet(writer().put(std::string("l"))).value(), writer().put(1).put(false).put(54LL).str()},
        {[](control_rpc& c) { std::string s, h, b; c.co_get_mail_template(s, h, b, ""); },
         writer().packet(writer().put(std::string()).put(std::string()).put(std::string())).value(),
         writer().put(44LL).str()},
        {[](control_rpc& c) { std::string s, h, b; c.co_get_mail_template(s, h, b, "t"); },
         writer().packet(writer().put(std::string()).put(std::string()).put(std::string())).value(),
         writer().put(std::string("t")).put(44LL).str()},
    };
    for (auto& r : rows) {
        if (!r.reply.empty())
            answer(r.reply);
        r.call(*client.get());
        EXPECT_EQ(velmora_test::hex(last_call()), velmora_test::hex(r.expect));
    }
}

TEST_F(control_rpc_fixture, resolve_sends_the_code_unless_both_sid_and_key_are_known) {
    const std::string reply = writer()
                                  .packet(writer()
                                              .put(std::string("extra"))
                                              .put<unsigned long long>(9)
                                              .put(std::string("S"))
                                              .put(std::string("K"))
                                              .put(std::string("redir")))
                                  .value();
    struct row {
        std::string sid, key, expect;
    } rows[] = {
        {"", "", writer().put(std::string("123")).put(std::string()).put(std::string()).put(51LL).str()},
        {"s", "", writer().put(std::string("123")).put(std::string()).put(std::string()).put(51LL).str()},
        {"s", "k", writer().put(std::string()).put(std::string("s")).put(std::string("k")).put(51LL).str()},
    };
    for (auto& r : rows) {
        answer(reply);
        std::string sid = r.sid, key = r.key, extra;
        uint64_t seq = 0;
        EXPECT_EQ(client->co_resolve_session2("123", sid, key, seq, extra), "redir");
        EXPECT_EQ(velmora_test::hex(last_call()), velmora_test::hex(r.expect));
        EXPECT_EQ(sid + key + extra + std::to_string(seq), "SKextra9");
    }
}

TEST_F(control_rpc_fixture, values_and_optional_tails) {
    answer(writer().put(true).value());
    EXPECT_TRUE(client->co_must_login());

    answer(writer().put(std::vector<std::string>{"s1", "s2"}).value());
    EXPECT_EQ(client->co_server_list(), (std::vector<std::string>{"s1", "s2"}));

    std::vector<control_rpc::string_map> plugins{{{"name", "a"}}, {{"name", "b"}, {"v", "2"}}};
    answer(writer().put(plugins).value());
    EXPECT_EQ(client->co_get_plugins(), plugins);

    answer(writer().packet(writer().put(std::string("subj")).put(std::string("<b>")).put(std::string("body"))).value());
    std::string subject, html, body;
    client->co_get_mail_template(subject, html, body, "t");
    EXPECT_EQ(subject + "|" + html + "|" + body, "subj|<b>|body");

    auto session = [](bool tail) {
        writer w;
        if (tail)
            w.put(std::string("db7")).put(3);
        w.put<unsigned long long>(42).put(std::string("123456789")).put(std::string("sid"))
            .put(std::string("key")).put(std::string("grid")).put(std::string("dk"));
        return writer().packet(w).value();
    };
    std::string code, sid, key, grid, dk, dbid = "old";
    uint64_t seq = 0;
    int32_t srv = -5;
    answer(session(false));
    client->co_create_session2(code, sid, key, grid, dk, seq, srv, dbid);
    EXPECT_EQ(code + sid + key + grid + dk + std::to_string(seq), "123456789sidkeygriddk42");
    EXPECT_EQ(srv, -5);
    EXPECT_EQ(dbid, "old");
    answer(session(true));
    client->co_resume_session("resume", code, sid, key, grid, dk, seq, srv, dbid);
    EXPECT_EQ(velmora_test::hex(last_call()), velmora_test::hex(writer().put(std::string("resume")).put(50LL).str()));
    EXPECT_EQ(srv, 3);
    EXPECT_EQ(dbid, "db7");

    // The transfer's flag is optional, the attach's is not.
    bool flag = false;
    answer(writer().packet(writer().put(std::string("link"))).value());
    EXPECT_EQ(client->co_session_transfer(true, flag, -1), "link");
    EXPECT_FALSE(flag);
    answer(writer().packet(writer().put(true).put(std::string("link2"))).value());
    EXPECT_EQ(client->co_session_transfer(true, flag, -1), "link2");
    EXPECT_TRUE(flag);
    answer(writer().packet(writer().put(std::string("link"))).value());
    EXPECT_EQ(error_of([&] { client->co_session_attach(flag, -1); }), packet_parse_e);
    answer(writer().packet(writer().put(false).put(std::string("att"))).value());
    EXPECT_EQ(client->co_session_attach(flag, 4), "att");
    EXPECT_FALSE(flag);
    EXPECT_EQ(velmora_test::hex(last_call()), velmora_test::hex(writer().put(4).put(61LL).str()));

    control_rpc::string_map info;
    answer(writer().packet(writer().put(control_rpc::string_map{{"code", "1"}, {"username", "u"}})).value());
    client->co_get_session_info(info);
    EXPECT_EQ(info, (control_rpc::string_map{{"code", "1"}, {"username", "u"}}));
}

TEST_F(control_rpc_fixture, errors_and_unexpected_status_words) {
    struct row {
        std::string reply;
        bool with_value;
        int32_t code;
        std::string text;
    } rows[] = {
        {error_reply(8, "wrong user name or password"), false, 8, "wrong user name or password"},
        {error_reply(16, nullptr), true, 16, ""},
        // A 64-bit code keeps its low 32 bits.
        {error_reply((1LL << 32) + 17, "x"), false, 17, "x"},
        {writer().value(), false, control_rpc::E_PROTOCOL, ""},
        {writer().done(), true, control_rpc::E_PROTOCOL, ""},
        {writer().put<long long>(0).str(), false, control_rpc::E_PROTOCOL, ""},
        {writer().put<long long>(4).str(), true, control_rpc::E_PROTOCOL, ""},
    };
    for (auto& r : rows) {
        answer(r.reply);
        std::string text = "unset";
        if (r.with_value)
            EXPECT_EQ(code_of([&] { client->co_must_login(); }, &text), r.code) << velmora_test::hex(r.reply);
        else
            EXPECT_EQ(code_of([&] { client->co_close_session(); }, &text), r.code) << velmora_test::hex(r.reply);
        EXPECT_EQ(text, r.text);
    }
    // Malformed replies pass the packet error through.
    for (std::string bad : {std::string(), std::string("\x05\x02", 2), writer().put<long long>(1).str()}) {
        answer(bad);
        EXPECT_EQ(error_of([&] { client->co_close_session(); }), packet_parse_e) << velmora_test::hex(bad);
    }
}

TEST_F(control_rpc_fixture, broken_transport_fails_the_waiting_call_and_pings_go_out) {
    client->ping();
    EXPECT_EQ(server->pings, 1);
    std::thread breaker([&] {
        velmora_test::eventually([&] {
            std::lock_guard<std::mutex> g(server->m);
            return !server->calls.empty();
        });
        server->disconnect();
    });
    EXPECT_EQ(error_of([&] { client->co_close_session(); }), "cleared");
    breaker.join();
    EXPECT_EQ(error_of([&] { client->co_graceful_exit(); }), ":Error in 'async_call'");
}

TEST(control_rpc, an_empty_client_fails_with_get_and_the_destructor_disconnects) {
    object<control_rpc> empty = vorq::get_control_rpc(object<rpcWrapper>());
    EXPECT_EQ(error_of([&] { empty->co_must_login(); }), ":Error in 'get'");
    EXPECT_EQ(error_of([&] { empty->co_graceful_exit(); }), ":Error in 'get'");

    object<script_server> server(new script_server);
    object<rpcWrapper> wrapper(new rpcWrapper(object<rptTransport>(server.get()),
                                              object<rpcWrapperSink>(new sink_stub)));
    server->set_sink(object<rptTransportSink>(wrapper.get()));
    vorq::get_control_rpc(wrapper) = object<control_rpc>();
    EXPECT_EQ(server->disconnects, 1);
}

}  // namespace
