// The WebSocket tunnel against a Python peer that checks our upgrade head
// and frames (and feeds them to wsproto), directly, through squid's CONNECT
// and behind nginx.
#include "tovu-rpt/net/ws_tunnel.h"

#include <gtest/gtest.h>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/net/tests/tls_support.h"
#include "tovu-rpt/net/tests/tunnel_peers.h"
#include "tovu-rpt/net/ws_frame.h"

using namespace net_test;
namespace tun = tovu_httpt_netmt_tun_cpp;

namespace {

velmora_test::netbuf_start g_netbuf;

// ws_peer.py in the given mode.
struct ws_peer : peer_process {
    explicit ws_peer(const std::string& mode, const std::string& tls = "plain")
        : peer_process({"/usr/bin/python3", velmora_test::test_file("ws_peer.py"), mode, tls}) {}
    bool have_wsproto() const { return extra == "wsproto"; }
    std::string server() const { return address(); }
};

using ws_attempt = tunnel_attempt;

TEST(WebSocketTunnel, RequestHeadAndFrames) {
    xstd::http r = tun::wstun_request(false, "relay.example", 80, "dGhlIHNhbXBsZSBub25jZQ==");
    netbuf head;
    r.pop(head);
    EXPECT_EQ(head.to_string(),
              "GET /webaccess/wstun HTTP/1.1\r\nConnection: Upgrade\r\nHost: relay.example\r\n"
              "Origin: http://relay.example\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\nUpgrade: websocket\r\nUser-Agent: VORQ\r\n\r\n");
    EXPECT_EQ(tun::wstun_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    struct row {
        bool secure;
        std::string host;
        int port;
        std::string host_field, origin;
    };
    for (const row& x : std::vector<row>{{false, "h", 8080, "h:8080", "http://h:8080"},
                                         {true, "h", 443, "h", "https://h"},
                                         {true, "h", 80, "h:80", "https://h:80"},
                                         {false, "::1", 81, "[::1]:81", "http://[::1]:81"}}) {
        xstd::http q = tun::wstun_request(x.secure, x.host, x.port, "k");
        EXPECT_EQ(q.get_field("Host"), x.host_field);
        EXPECT_EQ(q.get_field("Origin"), x.origin);
    }

    // 1 MiB goes as one frame, one byte more as two; all masked binary FIN.
    for (int size : {0, 5, 1048576, 1048577, 3 * 1048576 + 10}) {
        const std::string bytes = velmora_test::random_bytes(size_t(size), 3);
        netbuf frames = tun::wstun_frames(netbuf::from_string(bytes));
        std::string payloads;
        int count = 0;
        for (;;) {
            tovu::websocket_frame_header_13 h;
            netbuf p;
            if (!tovu::parse_websocket_frame(h, p, frames, 1048576))
                break;
            ++count;
            EXPECT_TRUE(h.fin);
            EXPECT_EQ(h.opcode, 2);
            EXPECT_TRUE(h.has_masking_key);
            payloads += p.to_string();
        }
        EXPECT_TRUE(frames.empty());
        EXPECT_EQ(count, size == 0 ? 1 : (size + 1048575) / 1048576) << size;
        EXPECT_EQ(payloads, bytes);
    }
}

TEST(WebSocketTunnel, DirectEcho32MiB) {
    ws_peer peer("echo");
    ASSERT_TRUE(peer.have_wsproto()) << "python3-wsproto is needed for the independent frame check";
    ws_attempt a;
    tovu::wstun_netmt(20000, a.result, peer.server(), false, certificates(), {}, {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    echo_check(a, 32 << 20);
    a.result->transport()->close();
    ASSERT_TRUE(a.data->wait_broken());
    EXPECT_TRUE(peer.heard("host 127.0.0.1:" + std::to_string(peer.port) + " origin http://127.0.0.1:"));
    EXPECT_EQ(peer.violation(), "");
}

TEST(WebSocketTunnel, ServerFramesFragmentsPingsAndRefusals) {
    {
        ws_peer peer("fragments");
        ws_attempt a;
        a.data->keep_text();
        tovu::wstun_netmt(20000, a.result, peer.server(), false, certificates(), {}, {});
        ASSERT_TRUE(a.result->wait());
        ASSERT_TRUE(a.result->transport()) << a.result->error();
        ASSERT_TRUE(a.data->wait_bytes(9));
        EXPECT_EQ(a.data->text(), "fragments");
        EXPECT_TRUE(peer.heard("pong ping!"));
        netbuf more = netbuf::from_string("after");
        a.result->transport()->send(more);
        ASSERT_TRUE(a.data->wait_bytes(14));
        EXPECT_EQ(a.data->text(), "fragmentsafter");
        a.result->transport()->close();
        EXPECT_EQ(peer.violation(), "");
    }
    for (const char* mode : {"close", "text"}) {
        ws_peer peer(mode);
        ws_attempt a;
        tovu::wstun_netmt(20000, a.result, peer.server(), false, certificates(), {}, {});
        ASSERT_TRUE(a.result->wait());
        ASSERT_TRUE(a.result->transport()) << a.result->error();
        netbuf hello = netbuf::from_string("hello");
        a.result->transport()->send(hello);
        ASSERT_TRUE(a.data->wait_broken()) << mode;
        EXPECT_EQ(a.data->broken_texts()[0], ":Error in 'received'");
        a.result->transport()->close();
    }
    {
        ws_peer peer("badaccept");
        ws_attempt a;
        tovu::wstun_netmt(20000, a.result, peer.server(), false, certificates(), {}, {});
        ASSERT_TRUE(a.result->wait());
        EXPECT_EQ(a.result->error(), ":Error in 'wstun_finish_connect'");
    }
    EXPECT_TRUE(counters_zero());
}

// squid, as proxy_peers.py starts it, in front of the WebSocket peer.
TEST(WebSocketTunnel, ThroughSquidConnect) {
    ws_peer peer("echo");
    proxy_peers squid("basic", "tcp");
    ws_attempt a;
    tovu::wstun_proxy_netmt(20000, a.result, peer.server(), squid.proxy(), false, certificates(),
                            refc_obj<tovu::httpt_auth_engine::i_httpt_password>(new fixed_password("alice", "secret")), {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    echo_check(a, 32 << 20);
    a.result->transport()->close();
    ASSERT_TRUE(a.data->wait_broken());
    EXPECT_EQ(peer.violation(), "");
    EXPECT_TRUE(squid.logged("TCP_TUNNEL/200"));
    EXPECT_NE(squid.access_log().find(" alice "), std::string::npos);
}

TEST(WebSocketTunnel, BehindNginx) {
    ws_peer peer("echo");
    velmora_test::temp_dir dir("nginx");
    listener probe;
    const int port = probe.port();
    ::close(probe.fd());
    velmora_test::write_file(dir / "nginx.conf",
                             "daemon off;\nmaster_process off;\nerror_log " + dir / "error.log" + ";\npid " +
                                 dir / "nginx.pid" + ";\nevents {}\nhttp {\n access_log " + dir / "access.log" +
                                 ";\n client_body_temp_path " + dir.path() + ";\n proxy_temp_path " + dir.path() +
                                 ";\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                                 ";\n  location /webaccess/wstun {\n   proxy_pass http://127.0.0.1:" +
                                 std::to_string(peer.port) +
                                 ";\n   proxy_http_version 1.1;\n   proxy_set_header Upgrade $http_upgrade;\n"
                                 "   proxy_set_header Connection \"upgrade\";\n  }\n }\n}\n");
    velmora_test::child nginx({"nginx", "-p", dir.path(), "-c", dir / "nginx.conf"});
    ASSERT_TRUE(velmora_test::eventually([&] {
        const int fd = plain_connect(false, port);
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    }));
    ws_attempt a;
    tovu::wstun_netmt(20000, a.result, "127.0.0.1:" + std::to_string(port), false, certificates(), {}, {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error() << velmora_test::read_file(dir / "error.log");
    echo_check(a, 4 << 20);
    a.result->transport()->close();
    EXPECT_EQ(peer.violation(), "");
    EXPECT_TRUE(velmora_test::eventually([&] {
        return velmora_test::read_file(dir / "access.log").find("GET /webaccess/wstun HTTP/1.1\" 101") !=
               std::string::npos;
    })) << velmora_test::read_file(dir / "access.log");
}

// HTTP over TLS to the server, directly (verified, and permissive) and
// through squid's CONNECT.
TEST(WebSocketTunnel, OverTlsDirectAndThroughSquid) {
    velmora_test::scoped_env anchors("VELMORA_TRUST_ANCHORS", (material() / "ca.pem").c_str());
    ws_peer peer("echo", "tls:" + material() / "srv.pem" + ":" + material() / "srv.key");
    const std::string server = "localhost:" + std::to_string(peer.port);
    {
        ws_attempt a;
        tovu::wsstun_netmt(20000, a.result, server, true, certificates(), {}, {});
        ASSERT_TRUE(a.result->wait());
        ASSERT_TRUE(a.result->transport()) << a.result->error();
        echo_check(a, 8 << 20);
        a.result->transport()->close();
        EXPECT_TRUE(peer.heard("host " + server + " origin https://" + server));
    }
    {
        ws_attempt a;
        tovu::wsstun_netmt(20000, a.result, peer.address(), false, certificates(), {}, {});
        ASSERT_TRUE(a.result->wait());
        ASSERT_TRUE(a.result->transport()) << a.result->error();
        echo_check(a, 1 << 20);
        a.result->transport()->close();
    }
    {
        ws_attempt a;
        tovu::wsstun_netmt(20000, a.result, peer.address(), true, certificates(), {}, {});
        ASSERT_TRUE(a.result->wait());
        EXPECT_FALSE(a.result->transport());
    }
    {
        proxy_peers squid("basic", "tcp");
        ws_attempt a;
        tovu::wsstun_proxy_netmt(20000, a.result, server, squid.proxy(), true, certificates(),
                                 refc_obj<tovu::httpt_auth_engine::i_httpt_password>(new fixed_password("alice", "secret")),
                                 {});
        ASSERT_TRUE(a.result->wait());
        ASSERT_TRUE(a.result->transport()) << a.result->error();
        echo_check(a, 32 << 20);
        a.result->transport()->close();
        EXPECT_TRUE(squid.logged("CONNECT " + server + " alice"));
    }
    EXPECT_EQ(peer.violation(), "");
}

// Plain HTTP to the server and a verified TLS session inside the stream.
TEST(WebSocketTunnel, TlsInsideTheStream) {
    velmora_test::scoped_env anchors("VELMORA_TRUST_ANCHORS", (material() / "ca.pem").c_str());
    ws_peer peer("inner:" + material() / "srv.pem" + ":" + material() / "srv.key");
    ws_attempt a;
    tovu::wstun_netmt(20000, a.result, "localhost:" + std::to_string(peer.port), true, certificates(), {}, {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    echo_check(a, 4 << 20);
    a.result->transport()->close();
    EXPECT_EQ(peer.violation(), "");
}

}  // namespace
