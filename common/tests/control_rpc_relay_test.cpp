// The control calls answered by the relay's own call handler (its Python
// code behind a pipe): logins, a desk's session, a client joining it, and
// the server's errors as they reach the caller.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "common/control_rpc.h"
#include "common/tests/control_rpc_support.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using namespace tovu;
using control_rpc_test::code_of;
using vorq::control_rpc;
using velmora_test::error_of;

velmora_test::netbuf_start g_netbuf;

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// One server connection of the peer; the peer answers each message at once.
class pipe_transport : public rptTransport {
public:
    pipe_transport(velmora_test::child* peer, std::mutex* m, int number)
        : m_peer(peer), m_mutex(m), m_number(number) {}
    void send(const netbuf& buf) override {
        std::string reply;
        {
            std::lock_guard<std::mutex> g(*m_mutex);
            m_peer->say(std::to_string(m_number) + " " + velmora_test::hex(buf.to_string()));
            reply = m_peer->hear();
        }
        if (reply.empty())
            throw exception("peer gone");
        if (reply != "-" && m_sink)
            m_sink->received(netbuf::from_string(unhex(reply)));
    }
    void disconnect() override {
        object<rptTransportSink> s;
        s.swap(m_sink);
        if (s)
            s->broken();
    }
    void set_sink(object<rptTransportSink> s) override { m_sink = std::move(s); }
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string&, std::string&) override { throw exception("ioctl"); }

private:
    velmora_test::child* m_peer;
    std::mutex* m_mutex;
    int m_number;
    object<rptTransportSink> m_sink;
};

struct quiet_sink : rpcWrapperSink {
    void func(const netbuf&, object<reply>) override {}
    void broken() override {}
    void ping_reply() override {}
};

struct relay_calls : ::testing::Test {
    object<control_rpc> connect(int number) {
        object<pipe_transport> t(new pipe_transport(&peer, &mutex, number));
        object<rpcWrapper> w(new rpcWrapper(object<rptTransport>(t.get()), object<rpcWrapperSink>(new quiet_sink)));
        t->set_sink(object<rptTransportSink>(w.get()));
        return vorq::get_control_rpc(w);
    }
    velmora_test::child peer{{"python3", velmora_test::test_file("control_rpc_peer.py"), VELMORA_SOURCE_DIR}};
    std::mutex mutex;
};

TEST_F(relay_calls, desk_creates_and_client_joins_a_session) {
    object<control_rpc> desk = connect(1);
    EXPECT_TRUE(desk->co_must_login());
    std::string text;
    EXPECT_EQ(code_of([&] { desk->co_login_plaintext("ann", "wrong"); }, &text), control_rpc::E_PASSWORD);
    EXPECT_EQ(text, "wrong user name or password");
    std::string code, sid, key, grid, dk, dbid;
    uint64_t seq = 99;
    int32_t server = 0;
    EXPECT_EQ(code_of([&] { desk->co_create_session2(code, sid, key, grid, dk, seq, server, dbid); }, &text),
              control_rpc::E_MUST_LOGIN);
    desk->co_login_plaintext("ann", "s3cret");
    EXPECT_FALSE(desk->co_must_login());
    desk->co_create_session2(code, sid, key, grid, dk, seq, server, dbid);
    EXPECT_EQ(code.size(), 9u);
    EXPECT_FALSE(sid.empty());
    EXPECT_FALSE(key.empty());
    EXPECT_FALSE(dk.empty());
    EXPECT_EQ(grid, "grid-1");
    EXPECT_EQ(server, 4);
    EXPECT_EQ(dbid, "db9");
    desk->co_continue2(sid, dk, seq);
    EXPECT_EQ(code_of([&] { desk->co_continue2(sid, "bad", seq); }), control_rpc::E_NO_SESSION);

    control_rpc::string_map info;
    desk->co_get_session_info(info);
    EXPECT_EQ(info.at("code"), code);
    EXPECT_EQ(info.at("username"), "ann");
    std::string rcode, rsid, rkey, rgrid, rdk, rdbid;
    uint64_t rseq = 0;
    int32_t rserver = 0;
    desk->co_resume_session(info.at("resume_session_string"), rcode, rsid, rkey, rgrid, rdk, rseq, rserver, rdbid);
    EXPECT_EQ(rsid, sid);
    EXPECT_EQ(rseq, seq + 1);

    object<control_rpc> client = connect(2);
    std::string csid, ckey, extra = "x";
    uint64_t cseq = 0;
    EXPECT_EQ(code_of([&] { client->co_resolve_session2("000000000", csid, ckey, cseq, extra); }),
              control_rpc::E_NO_SESSION);
    EXPECT_EQ(client->co_resolve_session2(code, csid, ckey, cseq, extra), "");
    EXPECT_EQ(csid, sid);
    EXPECT_EQ(ckey, key);
    EXPECT_EQ(cseq, rseq);
    EXPECT_EQ(extra, "");
    // Known sid and key resolve again without the code.
    EXPECT_EQ(client->co_resolve_session2("", csid, ckey, cseq, extra), "");
    EXPECT_EQ(client->co_i_am_client3(csid, ckey), "");

    bool flag = false;
    EXPECT_EQ(desk->co_session_attach(flag, -1), "https://relay.test/join/" + code);
    EXPECT_TRUE(flag);
    flag = false;
    EXPECT_EQ(desk->co_session_transfer(true, flag, 2), "https://relay.test/join/" + code);
    EXPECT_TRUE(flag);

    desk->co_close_session();
    EXPECT_EQ(code_of([&] { client->co_i_am_client3(csid, ckey); }), control_rpc::E_NO_SESSION);
}

TEST_F(relay_calls, queries_one_way_calls_and_refused_methods) {
    object<control_rpc> c = connect(1);
    c->co_login_web("tok-1");
    EXPECT_EQ(code_of([&] { c->co_login_web("tok-2"); }), control_rpc::E_PASSWORD);
    EXPECT_EQ(c->co_server_list(), (std::vector<std::string>{"a.test", "b.test"}));
    auto plugins = c->co_get_plugins();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0].at("name"), "desktop");
    std::string subject, html, body;
    c->co_get_mail_template(subject, html, body, "");
    EXPECT_EQ(subject + html + body, "S<p>B");
    EXPECT_EQ(code_of([&] { c->co_get_mail_template(subject, html, body, "none"); }), control_rpc::E_ERROR);
    c->co_my_configuration(1, 2, true, false, 3);
    c->co_my_configuration(1, 2, true, false);
    // Every one-way call is well formed for the relay, which answers each.
    c->co_cversion("1.0");
    c->co_language("de");
    c->co_graceful_exit();
    c->co_check_graceful();
    c->co_notification("n");
    c->co_customization("c");
    c->co_network_interfaces({"eth0"});
    c->co_login_filters({"f"});
    c->co_send_connection_data({{"k", "v"}});
    c->co_features_root("r");
    c->co_features_unknown({"x"});
    c->co_send_rec_data_confirm();
    c->co_must_login();  // one-way answers arrive before this one
    {
        std::lock_guard<std::mutex> g(mutex);
        peer.say("refusals");
        EXPECT_EQ(peer.hear(), "0");
    }
    // An error with its text.
    std::string text;
    EXPECT_EQ(code_of([&] { c->co_close_session(); }, &text), control_rpc::E_NO_SESSION);
    EXPECT_EQ(text, "not in session");
}

}  // namespace
