// Peers the tunnel tests run: a Python peer process whose report lines are
// collected, squid with an echo server (proxy_peers.py), and a check that
// bytes sent through a tunnel come back unchanged.
#pragma once

#include <sstream>
#include <thread>

#include "tovu-rpt/net/httpt_auth_engine.h"
#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/net/tls_context.h"

namespace net_test {

// A peer script that prints "ready <port> [word]" and then report lines;
// "violation ..." lines are what it found wrong in what we sent.
class peer_process {
public:
    explicit peer_process(const std::vector<std::string>& argv) : m_child(argv) {
        std::vector<std::string> rest;
        port = m_child.ready("ready", &rest);
        if (!rest.empty())
            extra = rest.front();
    }
    ~peer_process() { m_child.finish(); }
    std::vector<std::string> lines() { return m_child.lines(); }
    // Lines that begin with prefix, without it.
    std::vector<std::string> lines_of(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& line : m_child.lines_of(prefix))
            out.push_back(line.substr(prefix.size()));
        return out;
    }
    bool heard(const std::string& prefix) { return m_child.heard(prefix); }
    // The first violation, or "" when there was none.
    std::string violation() {
        std::vector<std::string> v = lines_of("violation");
        return v.empty() ? std::string() : v.front();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    int port = 0;
    std::string extra;

private:
    velmora_test::child m_child;
};

// squid with one authentication scheme and an echo server behind it.
class proxy_peers {
public:
    proxy_peers(const std::string& scheme, const std::string& mode)
        : m_dir("squid"),
          m_child({"python3", velmora_test::test_file("proxy_peers.py"), m_dir / "run", scheme, mode}) {
        std::vector<std::string> rest;
        squid_port = m_child.ready("ready", &rest);
        echo_port = rest.empty() ? 0 : std::stoi(rest.front());
    }
    // The end of its input lets the script stop squid: a script killed
    // outright leaves squid behind (having dropped root, it no longer gets
    // the parent's death signal).
    ~proxy_peers() { m_child.finish(); }
    proxy_peers(const proxy_peers&) = delete;
    proxy_peers& operator=(const proxy_peers&) = delete;
    std::string access_log() { return velmora_test::read_file(m_dir / "run/access.log"); }
    // Waits for squid to log a line holding text.
    bool logged(const std::string& text) {
        return velmora_test::eventually([&] { return access_log().find(text) != std::string::npos; });
    }
    std::string proxy() const { return "127.0.0.1:" + std::to_string(squid_port); }
    std::string echo() const { return "127.0.0.1:" + std::to_string(echo_port); }

    int squid_port = 0;
    int echo_port = 0;

private:
    velmora_test::temp_dir m_dir;
    velmora_test::child m_child;
};

// The system anchors (VELMORA_TRUST_ANCHORS points them at a test CA).
inline tovu::syscert_ctx& certificates() {
    static tovu::syscert_ctx* c = new tovu::syscert_ctx();
    return *c;
}

// Always gives the same account.
struct fixed_password : tovu::httpt_auth_engine::i_httpt_password {
    fixed_password(const std::string& u, const std::string& p) : user(u), password(p) {}
    void ask(bool, const std::string&, std::string& u, std::string& p) override {
        u = user;
        p = password;
    }
    std::string user, password;
};

// A connection attempt whose transport feeds a recording sink.
struct tunnel_attempt {
    refc_obj<stream_sink> data{new stream_sink()};
    refc_obj<connect_result> result{new connect_result(data)};
};

inline std::string sha256(const std::string& bytes) {
    unsigned char out[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out, 0);
    return std::string(reinterpret_cast<char*>(out), 32);
}

// Sends total random bytes in pieces of up to about 3 MiB and checks that
// the same bytes come back.
inline void echo_check(tunnel_attempt& a, int total, int max_piece = 3 << 20) {
    const std::string bytes = velmora_test::random_bytes(size_t(total), 11);
    const netbuf all = netbuf::from_string(bytes);
    for (int at = 0, piece = 1; at < total; ++piece) {
        const int n = std::min(std::min(total - at, max_piece), (piece % 3 + 1) * 1048576 + piece * 7);
        netbuf part(all, at, n);
        a.result->transport()->send(part);
        at += n;
    }
    ASSERT_TRUE(a.data->wait_bytes(total, 240000));
    EXPECT_EQ(a.data->bytes(), total);
    EXPECT_EQ(a.data->digest(), sha256(bytes));
}

}  // namespace net_test
