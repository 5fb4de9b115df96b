// The tunnels' HTTP connection machinery over real TCP: CONNECT through a
// real squid with each authentication scheme, and scripted first hops for
// the time limits, early bytes and direct hops.
#include "tovu-rpt/net/httpt_netmt_tun.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/net/tests/tls_support.h"
#include "tovu-rpt/net/tests/tunnel_peers.h"

using namespace net_test;
namespace tun = tovu_httpt_netmt_tun_cpp;

namespace {

velmora_test::netbuf_start g_netbuf;

// Answers asks from a script; an empty user in the script means "give up".
class scripted_password : public tovu::httpt_auth_engine::i_httpt_password {
public:
    explicit scripted_password(std::initializer_list<std::pair<std::string, std::string>> answers)
        : m_answers(answers) {}
    void ask(bool retry, const std::string& hostport, std::string& user, std::string& password) override {
        std::lock_guard<std::mutex> l(m_mutex);
        m_asks.push_back({retry, hostport});
        if (m_answers.empty() || m_answers.front().first.empty())
            throw tovu::exception("the user cancelled");
        user = m_answers.front().first;
        password = m_answers.front().second;
        m_answers.pop_front();
    }
    std::vector<std::pair<bool, std::string>> asks() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_asks;
    }

private:
    std::mutex m_mutex;
    std::deque<std::pair<std::string, std::string>> m_answers;
    std::vector<std::pair<bool, std::string>> m_asks;
};

void start_connect(tunnel_attempt& a, const std::string& target, const std::string& proxy,
                   const refc_obj<tovu::httpt_auth_engine::i_httpt_password>& password, int64_t timeout = 20000) {
    tun::start_http_connection(tun::make_connect_context(timeout, target, proxy, false, certificates(), password, {}), a.result,
                               &tun::http_proxy_finish_connect, nullptr);
}

// The HTTPS-proxy method: CONNECT through squid, then TLS to the echo
// server inside the tunnel, verified against the test CA.
TEST(HttpTunnel, HttpsProxyThroughSquidWithEachScheme) {
    velmora_test::scoped_env anchors("VELMORA_TRUST_ANCHORS", (material() / "ca.pem").c_str());
    const std::string tls = "tls:" + material() / "srv.pem" + ":" + material() / "srv.key";
    for (const char* scheme : {"basic", "digest", "ntlm"}) {
        SCOPED_TRACE(scheme);
        proxy_peers peers(scheme, tls);
        refc_obj<scripted_password> pw(new scripted_password({{"alice", "secret"}}));
        tunnel_attempt a;
        const std::string target = "localhost:" + std::to_string(peers.echo_port);
        tovu::https_proxy_netmt(20000, a.result, target, peers.proxy(), true, certificates(), pw, {});
        ASSERT_TRUE(a.result->wait());
        ASSERT_TRUE(a.result->transport()) << a.result->error();
        echo_check(a, 1 << 20);
        EXPECT_EQ(pw->asks(), (std::vector<std::pair<bool, std::string>>{{false, peers.proxy()}}));
        a.result->transport()->close();
        ASSERT_TRUE(a.data->wait_broken());
        // The tunnel's log line names the user (squid's fake NTLM helper
        // writes what it makes of the type 3 names, not the account).
        const std::string user = std::string(scheme) == "ntlm" ? "a\\\\a" : "alice";
        EXPECT_TRUE(peers.logged("TCP_TUNNEL/200"));
        EXPECT_NE(peers.access_log().find("CONNECT " + target + " " + user + " "), std::string::npos)
            << peers.access_log();
    }
}

TEST(HttpTunnel, HttpsProxyStrictAndPermissive) {
    velmora_test::scoped_env anchors("VELMORA_TRUST_ANCHORS", (material() / "ca.pem").c_str());
    {
        // A self-signed server: the permissive client takes it, the strict one does not.
        proxy_peers peers("none", "tls");
        tunnel_attempt open;
        tovu::https_proxy_netmt(20000, open.result, peers.echo(), peers.proxy(), false, certificates(), {}, {});
        ASSERT_TRUE(open.result->wait());
        ASSERT_TRUE(open.result->transport()) << open.result->error();
        echo_check(open, 100000);
        open.result->transport()->close();
        tunnel_attempt strict;
        tovu::https_proxy_netmt(20000, strict.result, "localhost:" + std::to_string(peers.echo_port), peers.proxy(),
                                true, certificates(), {}, {});
        ASSERT_TRUE(strict.result->wait());
        EXPECT_FALSE(strict.result->transport());
        EXPECT_NE(strict.result->error().find("not correctly signed by the trusted CA"), std::string::npos)
            << strict.result->error();
    }
    {
        // The CA's certificate for localhost, asked for by another name.
        proxy_peers peers("none", "tls:" + material() / "srv.pem" + ":" + material() / "srv.key");
        tunnel_attempt wrong;
        tovu::https_proxy_netmt(20000, wrong.result, peers.echo(), peers.proxy(), true, certificates(), {}, {});
        ASSERT_TRUE(wrong.result->wait());
        EXPECT_FALSE(wrong.result->transport());
    }
    EXPECT_TRUE(counters_zero());
}

// The raw CONNECT tunnel, as the WebSocket tunnel's first hop uses it.
TEST(HttpTunnel, RawConnectThroughSquid) {
    proxy_peers peers("basic", "tcp");
    refc_obj<scripted_password> pw(new scripted_password({{"alice", "secret"}}));
    tunnel_attempt a;
    start_connect(a, peers.echo(), peers.proxy(), pw);
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    echo_check(a, 1 << 20);
    a.result->transport()->close();
    ASSERT_TRUE(a.data->wait_broken());
}

TEST(HttpTunnel, RejectedCredentialsAskAgainAndGivingUpFails) {
    proxy_peers peers("basic", "tcp");
    {
        refc_obj<scripted_password> pw(new scripted_password({{"alice", "wrong"}, {"alice", "secret"}}));
        tunnel_attempt a;
        start_connect(a, peers.echo(), peers.proxy(), pw);
        ASSERT_TRUE(a.result->wait());
        ASSERT_TRUE(a.result->transport()) << a.result->error();
        echo_check(a, 1000);
        EXPECT_EQ(pw->asks(),
                  (std::vector<std::pair<bool, std::string>>{{false, peers.proxy()}, {true, peers.proxy()}}));
        a.result->transport()->close();
    }
    {
        refc_obj<scripted_password> pw(new scripted_password({{"alice", "wrong"}, {"", ""}}));
        tunnel_attempt a;
        start_connect(a, peers.echo(), peers.proxy(), pw);
        ASSERT_TRUE(a.result->wait());
        EXPECT_FALSE(a.result->transport());
        EXPECT_EQ(a.result->error(), "the user cancelled");
        EXPECT_EQ(pw->asks().size(), 2u);
        EXPECT_EQ(a.result->results(), 1);
    }
    {
        tunnel_attempt a;
        start_connect(a, peers.echo(), peers.proxy(), {});
        ASSERT_TRUE(a.result->wait());
        EXPECT_EQ(a.result->error(), ":Error in 'received'");
    }
    EXPECT_TRUE(counters_zero());
}

// A first hop played by the test: each accepted connection gets the
// scripted answers in turn, one per request head it reads.
class scripted_hop {
public:
    explicit scripted_hop(std::initializer_list<std::vector<std::string>> per_connection)
        : m_script(per_connection), m_thread([this] { serve(); }) {}
    ~scripted_hop() {
        m_stop = true;
        ::shutdown(m_listener.fd(), SHUT_RDWR);
        m_thread.join();
    }
    int port() const { return m_listener.port(); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_requests;
    }

private:
    void serve() {
        for (const std::vector<std::string>& answers : m_script) {
            const int fd = m_listener.accept_one();
            if (fd < 0 || m_stop)
                return;
            std::string buffered;
            for (const std::string& answer : answers) {
                if (answer.compare(0, 6, "SLEEP ") == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(answer.substr(6))));
                    continue;
                }
                if (answer.compare(0, 8, "TRICKLE ") != 0) {
                    while (buffered.find("\r\n\r\n") == std::string::npos) {
                        char b[4096];
                        ssize_t n = ::recv(fd, b, sizeof b, 0);
                        if (n <= 0)
                            break;
                        buffered.append(b, size_t(n));
                    }
                    std::lock_guard<std::mutex> l(m_mutex);
                    size_t end = buffered.find("\r\n\r\n");
                    m_requests.push_back(buffered.substr(0, end == std::string::npos ? buffered.size() : end + 4));
                    buffered.erase(0, end == std::string::npos ? buffered.size() : end + 4);
                    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                } else {
                    // One byte every 200 ms, without end.
                    while (!m_stop && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            }
            m_open.push_back(fd);
        }
        char b[256];
        for (int fd : m_open) {
            while (!m_stop && ::recv(fd, b, sizeof b, MSG_DONTWAIT) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(fd);
        }
    }

    listener m_listener;
    std::vector<std::vector<std::string>> m_script;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<int> m_open;
    std::thread m_thread;
};

TEST(HttpTunnel, EarlyBytesComeFirstAndOneResultPerAttempt) {
    const std::string challenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
        "Content-Length: 3\r\nConnection: close\r\n\r\nabc";
    scripted_hop hop({{challenge}, {"HTTP/1.1 200 Connection established\r\n\r\nEARLY"}});
    refc_obj<scripted_password> pw(new scripted_password({{"bob", "pw"}}));
    log_capture log;
    tunnel_attempt a;
    a.data->keep_text();
    start_connect(a, "server:443", "127.0.0.1:" + std::to_string(hop.port()), pw);
    ASSERT_TRUE(a.result->wait());
    ASSERT_TRUE(a.result->transport()) << a.result->error();
    ASSERT_TRUE(a.data->wait_bytes(5));
    EXPECT_EQ(a.data->text(), "EARLY");
    EXPECT_EQ(a.result->results(), 1);
    const auto requests = hop.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "CONNECT server:443 HTTP/1.1\r\nUser-Agent: VORQ\r\n\r\n");
    EXPECT_EQ(requests[1], "CONNECT server:443 HTTP/1.1\r\nProxy-Authorization: Basic Ym9iOnB3\r\n"
                           "User-Agent: VORQ\r\n\r\n");
    a.result->transport()->close();
    ASSERT_TRUE(a.data->wait_broken());
    // Neither the credentials nor the tunnel's bytes reach the log.
    const std::string lines = log.text();
    EXPECT_NE(lines.find("Proxy-Authorization: ***"), std::string::npos);
    EXPECT_EQ(lines.find("Ym9iOnB3"), std::string::npos);
    EXPECT_EQ(lines.find("EARLY"), std::string::npos);
    EXPECT_NE(lines.find("[+5 bytes]"), std::string::npos);
}

TEST(HttpTunnel, TimeLimitsAndDirectHops) {
    {
        // Silence after the request.
        scripted_hop hop({{"SLEEP 5000"}});
        tunnel_attempt a;
        const int64_t start = tovu::relative_time();
        start_connect(a, "server:443", "127.0.0.1:" + std::to_string(hop.port()), {}, 1000);
        ASSERT_TRUE(a.result->wait());
        EXPECT_EQ(a.result->error(), "timeout");
        EXPECT_LT(tovu::relative_time() - start, 4000);
    }
    {
        // A head that trickles in without end is cut off by the overall limit.
        scripted_hop hop({{"HTTP/1.1 200 OK\r\n", "TRICKLE "}});
        tunnel_attempt a;
        const int64_t start = tovu::relative_time();
        start_connect(a, "server:443", "127.0.0.1:" + std::to_string(hop.port()), {}, 1000);
        ASSERT_TRUE(a.result->wait());
        EXPECT_EQ(a.result->error(), "timeout");
        EXPECT_GE(tovu::relative_time() - start, 1500);
    }
    {
        // A 407 from a hop that is no proxy never reaches the credentials.
        scripted_hop hop({{"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n"}});
        refc_obj<scripted_password> pw(new scripted_password({{"alice", "secret"}}));
        tunnel_attempt a;
        std::unique_ptr<tovu::c_http_connection_context> c(new tovu::c_http_connection_context());
        c->timeout = 20000;
        c->tcp_host = "127.0.0.1";
        c->tcp_port = hop.port();
        c->request = xstd::get_http_request("GET", "/webaccess/x", 1, 1);
        c->password = pw;
        tun::start_http_connection(std::move(c), a.result, &tun::http_proxy_finish_connect, nullptr);
        ASSERT_TRUE(a.result->wait());
        EXPECT_EQ(a.result->error(), ":Error in 'received'");
        EXPECT_TRUE(pw->asks().empty());
    }
    EXPECT_TRUE(counters_zero());
}

TEST(HttpTunnel, LogHidesAuthorizationValues) {
    xstd::http r = xstd::get_http_request("CONNECT", "h:443", 1, 1);
    r.set_field("Proxy-Authorization", "Basic c2VjcmV0");
    r.set_field("Authorization", "Digest x");
    netbuf out;
    r.pop(out);
    EXPECT_EQ(tun::loggable_request(out),
              "CONNECT h:443 HTTP/1.1\r\nAuthorization: ***\r\nProxy-Authorization: ***\r\n\r\n");
}

}  // namespace
