// The HTTP GET/POST tunnel against a Python pairing server, directly and
// through squid with absolute request targets.
#include "tovu-rpt/net/tunnel_getpost.h"

#include <gtest/gtest.h>

#include "tovu-rpt/net/tests/tls_support.h"
#include "tovu-rpt/net/tests/tunnel_peers.h"

using namespace net_test;
namespace tun = tovu_httpt_netmt_tun_cpp;

namespace {

velmora_test::netbuf_start g_netbuf;

struct getpost_peer : peer_process {
    explicit getpost_peer(int get_length, bool proxied = false, const std::string& server = "relay-a",
                          const std::string& inner = "none")
        : peer_process({"python3", velmora_test::test_file("getpost_peer.py"), std::to_string(get_length),
                        proxied ? "proxied" : "direct", server, inner}) {}
};

// The sizes of the POSTs the peer reported, once at least `expected` of
// them reached us (its lines arrive on their own pipe, after the echo may).
std::vector<long> post_sizes(getpost_peer& peer, size_t expected) {
    velmora_test::eventually([&] { return peer.lines_of("post ").size() >= expected; });
    std::vector<long> out;
    for (const std::string& s : peer.lines_of("post "))
        out.push_back(std::stol(s));
    return out;
}

TEST(GetPostTunnel, RequestHeads) {
    tovu::c_http_getpost_context c;
    c.request = xstd::get_http_request("GET", "/", 1, 1);
    c.request.set_field("User-Agent", "VORQ");
    c.request.set_field("Connection", "keep-alive");
    c.server_host = "relay.example";
    c.session_id = "12";
    tun::prepare_request(c);
    netbuf head;
    c.request.pop(head);
    EXPECT_EQ(head.to_string(), "GET /webaccess/69643d3132 HTTP/1.1\r\nConnection: keep-alive\r\n"
                                "Host: relay.example\r\nUser-Agent: VORQ\r\n\r\n");
    EXPECT_EQ(c.tcp_host, "relay.example");
    EXPECT_EQ(c.tcp_port, 80);
    c.via_proxy = true;
    c.server_port = 8081;
    c.lb_number = 7;
    tun::prepare_request(c);
    EXPECT_EQ(c.request.uri, "http://relay.example:8081/webaccess/69643d3132");
    EXPECT_EQ(c.request.get_field("Host"), "relay.example:8081");
    EXPECT_EQ(c.request.get_field("Cookie"), "CPLBF=7");
    c.lb_number = INT_MAX;
    tun::prepare_request(c);
    EXPECT_EQ(c.request.get_field("Cookie"), "");
    for (int i = 0; i < 20; ++i) {
        const std::string id = tun::make_session_id();
        EXPECT_GE(id.size(), 2u);
        EXPECT_LE(id.size(), 40u);
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    }
}

TEST(GetPostTunnel, DirectEcho32MiB) {
    getpost_peer peer(4000000);
    tunnel_attempt a;
    tovu::httpt_netmt(20000, a.result, peer.address(), "relay", false, certificates(), {}, {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    echo_check(a, 32 << 20);
    const std::vector<long> sizes = post_sizes(peer, 30);
    ASSERT_GE(sizes.size(), 30u);
    for (long s : sizes) {
        EXPECT_GE(s, 500000);
        EXPECT_LE(s, 999999);
    }
    EXPECT_EQ(peer.lines_of("cookie "), std::vector<std::string>{"-"});
    a.result->transport()->close();
    ASSERT_TRUE(a.data->wait_broken());
    EXPECT_EQ(a.data->broken_texts()[0], "disconnect");
    EXPECT_EQ(peer.violation(), "");
}

TEST(GetPostTunnel, FixedPostSizeAndSplitSends) {
    getpost_peer peer(10240);
    tunnel_attempt a;
    tovu::httpt_netmt(20000, a.result, peer.address(), "relay", false, certificates(), {}, {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    // Sends larger than one POST body go out over several, in order.
    echo_check(a, 60000, 25000);
    const std::vector<long> sizes = post_sizes(peer, 6);
    ASSERT_GE(sizes.size(), 6u);
    for (long s : sizes)
        EXPECT_EQ(s, 10240);
    a.result->transport()->close();
    EXPECT_EQ(peer.violation(), "");
}

TEST(GetPostTunnel, ThroughSquidWithAbsoluteTargets) {
    getpost_peer peer(4000000, true);
    proxy_peers squid("basic", "tcp");
    tunnel_attempt a;
    tovu::httpt_proxy_netmt(20000, a.result, peer.address(), squid.proxy(), "relay", false, certificates(),
                            refc_obj<tovu::httpt_auth_engine::i_httpt_password>(new fixed_password("alice", "secret")), {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    echo_check(a, 32 << 20);
    a.result->transport()->close();
    EXPECT_EQ(peer.violation(), "");
    EXPECT_TRUE(squid.logged("POST http://" + peer.address() + "/webaccess/"));
    EXPECT_NE(squid.access_log().find("GET http://" + peer.address() + "/webaccess/"), std::string::npos);
    EXPECT_NE(squid.access_log().find(" alice "), std::string::npos);
}

// The opening answer's "Server" field moves the GETs (third token) and the
// POSTs (fourth) to load-balanced servers, named in their cookies.
TEST(GetPostTunnel, ServerFieldSetsTheCookies) {
    getpost_peer peer(100000, false, "relay x -7-.127.0.0.1 -8-.127.0.0.1");
    tunnel_attempt a;
    tovu::httpt_netmt(20000, a.result, peer.address(), "relay", false, certificates(), {}, {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    echo_check(a, 300000);
    a.result->transport()->close();
    const std::vector<std::string> requests = peer.lines_of("request ");
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0], "GET -");
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i], requests[i].compare(0, 3, "GET") == 0 ? "GET CPLBF=7" : "POST CPLBF=8");
    EXPECT_EQ(peer.violation(), "");
}

// A verified TLS session inside the tunnel.
TEST(GetPostTunnel, TlsInsideTheTunnel) {
    velmora_test::scoped_env anchors("VELMORA_TRUST_ANCHORS", (material() / "ca.pem").c_str());
    getpost_peer peer(4000000, false, "relay-a", "inner:" + material() / "srv.pem" + ":" + material() / "srv.key");
    tunnel_attempt a;
    tovu::httpt_netmt(20000, a.result, "localhost:" + std::to_string(peer.port), "relay", true, certificates(), {},
                      {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    echo_check(a, 4 << 20);
    a.result->transport()->close();
    EXPECT_EQ(peer.violation(), "");
}

TEST(GetPostTunnel, OpeningAnswerWithoutLengthFails) {
    listener l;
    std::thread server([&] {
        const int fd = l.accept_one();
        char b[4096];
        ::recv(fd, b, sizeof b, 0);
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
        ::close(fd);
    });
    {
        tunnel_attempt a;
        tovu::httpt_netmt(20000, a.result, "127.0.0.1:" + std::to_string(l.port()), "relay", false, certificates(), {}, {});
        ASSERT_TRUE(a.result->wait());
        EXPECT_EQ(a.result->error(), ":Error in 'httpt_finish_connect'");
    }
    server.join();
    EXPECT_TRUE(counters_zero());
}

}  // namespace
