// The WebSocket tunnel against a Python peer that checks our upgrade head
// and frames (and feeds them to wsproto), directly, through squid's CONNECT
// and behind nginx.
#include "ws_tunnel.h"

#include <gtest/gtest.h>

#include "clocks.h"
#include "net_support.h"
#include "ws_frame.h"

using namespace net_test;
namespace tun = tovu_httpt_netmt_tun_cpp;

namespace {

velmora_test::netbuf_start g_netbuf;

// ws_peer.py in the given mode; what it reports is collected.
class ws_peer {
public:
    explicit ws_peer(const std::string& mode)
        : m_child({"/usr/bin/python3", velmora_test::test_file("ws_peer.py"), mode}) {
        std::istringstream ready(m_child.hear());
        std::string word, decoder;
        ready >> word >> port >> decoder;
        if (word != "ready")
            throw std::runtime_error("ws peer did not start");
        have_wsproto = decoder == "wsproto";
        m_reader = std::thread([this] {
            for (std::string line = m_child.hear(); !line.empty(); line = m_child.hear()) {
                std::lock_guard<std::mutex> l(m_mutex);
                m_lines.push_back(line);
            }
        });
    }
    ~ws_peer() {
        m_child.finish();
        m_reader.join();
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_lines;
    }
    bool heard(const std::string& prefix) {
        return velmora_test::eventually([&] {
            for (const std::string& line : lines())
                if (line.compare(0, prefix.size(), prefix) == 0)
                    return true;
            return false;
        });
    }
    std::vector<std::string> violations() {
        std::vector<std::string> out;
        for (const std::string& line : lines())
            if (line.compare(0, 9, "violation") == 0)
                out.push_back(line);
        return out;
    }
    std::string server() const { return "127.0.0.1:" + std::to_string(port); }

    int port = 0;
    bool have_wsproto = false;

private:
    velmora_test::child m_child;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::thread m_reader;
};

struct ws_attempt {
    refc_obj<stream_sink> data{new stream_sink()};
    refc_obj<connect_result> result{new connect_result(data)};
};

std::string sha256(const std::string& bytes) {
    unsigned char out[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out, 0);
    return std::string(reinterpret_cast<char*>(out), 32);
}

// Sends total bytes in pieces of up to 3 MiB and checks the echo.
void echo_check(ws_attempt& a, int total) {
    const std::string bytes = velmora_test::random_bytes(size_t(total), 11);
    const netbuf all = netbuf::from_string(bytes);
    for (int at = 0, piece = 1; at < total; ++piece) {
        const int n = std::min(total - at, (piece % 3 + 1) * 1048576 + piece * 7);
        netbuf part(all, at, n);
        a.result->transport()->send(part);
        at += n;
    }
    ASSERT_TRUE(a.data->wait_bytes(total, 120000));
    EXPECT_EQ(a.data->bytes(), total);
    EXPECT_EQ(a.data->digest(), sha256(bytes));
}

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
    ASSERT_TRUE(peer.have_wsproto) << "python3-wsproto is needed for the independent frame check";
    ws_attempt a;
    tovu::wstun_netmt(20000, a.result, peer.server(), false, {}, {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    echo_check(a, 32 << 20);
    a.result->transport()->close();
    ASSERT_TRUE(a.data->wait_broken());
    EXPECT_TRUE(peer.heard("host 127.0.0.1:" + std::to_string(peer.port) + " origin http://127.0.0.1:"));
    EXPECT_TRUE(peer.violations().empty()) << peer.violations()[0];
}

TEST(WebSocketTunnel, ServerFramesFragmentsPingsAndRefusals) {
    {
        ws_peer peer("fragments");
        ws_attempt a;
        a.data->keep_text();
        tovu::wstun_netmt(20000, a.result, peer.server(), false, {}, {});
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
        EXPECT_TRUE(peer.violations().empty()) << peer.violations()[0];
    }
    for (const char* mode : {"close", "text"}) {
        ws_peer peer(mode);
        ws_attempt a;
        tovu::wstun_netmt(20000, a.result, peer.server(), false, {}, {});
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
        tovu::wstun_netmt(20000, a.result, peer.server(), false, {}, {});
        ASSERT_TRUE(a.result->wait());
        EXPECT_EQ(a.result->error(), ":Error in 'wstun_finish_connect'");
    }
    EXPECT_TRUE(counters_zero());
}

// squid, as proxy_peers.py starts it, in front of the WebSocket peer.
TEST(WebSocketTunnel, ThroughSquidConnect) {
    ws_peer peer("echo");
    velmora_test::temp_dir dir("squid");
    velmora_test::child squid({"python3", velmora_test::test_file("proxy_peers.py"), dir / "run", "basic", "tcp"});
    std::istringstream ready(squid.hear());
    std::string word;
    int squid_port = 0;
    ready >> word >> squid_port;
    ASSERT_EQ(word, "ready");
    struct always : tovu::httpt_auth_engine::i_httpt_password {
        void ask(bool, const std::string&, std::string& user, std::string& password) override {
            user = "alice";
            password = "secret";
        }
    };
    ws_attempt a;
    tovu::wstun_proxy_netmt(20000, a.result, peer.server(), "127.0.0.1:" + std::to_string(squid_port), false,
                            refc_obj<tovu::httpt_auth_engine::i_httpt_password>(new always()), {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    echo_check(a, 32 << 20);
    a.result->transport()->close();
    ASSERT_TRUE(a.data->wait_broken());
    EXPECT_TRUE(peer.violations().empty()) << peer.violations()[0];
    EXPECT_TRUE(velmora_test::eventually(
        [&] { return velmora_test::read_file(dir / "run/access.log").find("TCP_TUNNEL/200") != std::string::npos; }));
    EXPECT_NE(velmora_test::read_file(dir / "run/access.log").find(" alice "), std::string::npos);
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
    tovu::wstun_netmt(20000, a.result, "127.0.0.1:" + std::to_string(port), false, {}, {});
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error() << velmora_test::read_file(dir / "error.log");
    echo_check(a, 4 << 20);
    a.result->transport()->close();
    EXPECT_TRUE(peer.violations().empty()) << peer.violations()[0];
    EXPECT_TRUE(velmora_test::eventually([&] {
        return velmora_test::read_file(dir / "access.log").find("GET /webaccess/wstun HTTP/1.1\" 101") !=
               std::string::npos;
    })) << velmora_test::read_file(dir / "access.log");
}

}  // namespace
