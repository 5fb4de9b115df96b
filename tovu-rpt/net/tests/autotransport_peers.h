// Peers of the connection-method tests: the local relay (relay_peers.h), squid
// in front of it (from proxy_peers.py), a packet receiver that records what
// arrives, and the MUXV2 request that proves a transport reaches the relay.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include "tovu-rpt/net/autotransport.h"
#include "tovu-rpt/log.h"
#include "platform/system_proxies.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "tovu-rpt/tests/test_support.h"

namespace at_test {

using tovu::object;

// No proxy from the system for the length of a test.
struct no_system_proxies {
    no_system_proxies() { platform::set_system_proxies_override(&none); }
    ~no_system_proxies() { platform::set_system_proxies_override(nullptr); }
    platform::proxy_dictionary none;
    velmora_test::scoped_env e1{"http_proxy", nullptr}, e2{"https_proxy", nullptr}, e3{"HTTP_PROXY", nullptr},
        e4{"HTTPS_PROXY", nullptr};
};

// A private configuration store (pinned server keys, grids, connect
// options) and keychain for the length of a test.
struct private_store {
    velmora_test::temp_dir dir{"store"};
    velmora_test::scoped_env home{"HOME", dir.path().c_str()};
    velmora_test::scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
    velmora_test::scoped_env data{"XDG_DATA_HOME", (dir / "data").c_str()};
};

// squid without authentication, or with Basic for user and password.
class squid {
public:
    explicit squid(const std::string& scheme = "none", const std::string& user = "alice",
                   const std::string& password = "secret")
        : m_dir("squid"),
          m_child({"python3", velmora_test::test_file("proxy_peers.py"), m_dir / "run", scheme, "tcp", user,
                   password}),
          port(m_child.ready()) {}
    ~squid() { m_child.finish(); }
    squid(const squid&) = delete;
    squid& operator=(const squid&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string access_log() const { return velmora_test::read_file(m_dir / "run/access.log"); }
    // Squid writes a tunnel's line when the tunnel ends, some time after our
    // side has closed it.
    bool logged(const std::string& text) const {
        return velmora_test::eventually([&] { return access_log().find(text) != std::string::npos; });
    }

private:
    velmora_test::temp_dir m_dir;
    velmora_test::child m_child;

public:
    const int port;
};

// Records what a packet transport delivers.
class packet_sink : public rptTransportSink {
public:
    void received(const netbuf& buf) override {
        std::lock_guard<std::mutex> l(m);
        text += buf.to_string();
        cv.notify_all();
    }
    void broken() override {
        std::lock_guard<std::mutex> l(m);
        ++broken_count;
        cv.notify_all();
    }
    void queue_empty() override {}

    bool wait_text(const std::string& part, int ms = 60000) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return text.find(part) != std::string::npos; });
    }
    // Waits until pred, asked under m at each packet or break, holds.
    bool wait_for(const std::function<bool()>& pred, int ms = 60000) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
    std::string received_text() {
        std::lock_guard<std::mutex> l(m);
        return text;
    }

    std::mutex m;
    std::condition_variable cv;
    std::string text;
    int broken_count = 0;
};

// The opening request of a mux connection, as the relay checks it.
inline netbuf muxv2_request(const std::string& target) {
    const std::string head = "MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\nUdp-Service-Access: 1\r\n"
                             "Connection-Target-Original: " + target + "\r\nConnection-Target: " + target +
                             "\r\nLb-Support: 1\r\n\r\n";
    return netbuf::from_string(head);
}

// Collects the AutoTransport's reports.
struct reports {
    static void add(void* context, std::string text) { static_cast<reports*>(context)->lines.push_back(text); }
    std::vector<std::string> lines;
};

}  // namespace at_test
