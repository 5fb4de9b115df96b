// What the network tests share: connect sinks that wait for their result,
// stream sinks that record what they hear, loopback listeners made with the
// plain socket calls, and a pair of our TCP transports over loopback.
#pragma once

#include <arpa/inet.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/net/netmt_tcp_internal.h"
#include "tovu-rpt/tests/test_support.h"

namespace net_test {

using namespace tovu;

// Records what a transport reports. Keeps tokens while hold is set.
class stream_sink : public i_netmt_sink {
public:
    stream_sink() { mbedtls_sha256_starts_ret(&m_sha, 0); }
    ~stream_sink() override { mbedtls_sha256_free(&m_sha); }

    void received(netbuf& buf, netmt_packet_handled& handled) override {
        std::lock_guard<std::mutex> l(m_mutex);
        for (netbuf::iterator it(buf); it.valid(); it.next()) {
            const char* p;
            int n;
            it.get(p, n);
            mbedtls_sha256_update_ret(&m_sha, reinterpret_cast<const unsigned char*>(p),
                                      static_cast<size_t>(n));
        }
        m_bytes += buf.size();
        if (m_keep_text) m_text += buf.to_string();
        ++m_reads;
        if (m_hold) {
            m_held.emplace_back();
            m_held.back().swap(handled);
        }
        m_cv.notify_all();
    }
    void queue_empty() override {
        std::lock_guard<std::mutex> l(m_mutex);
        ++m_queue_empty;
        m_cv.notify_all();
    }
    void broken(const exception& e) override {
        std::lock_guard<std::mutex> l(m_mutex);
        m_broken.push_back(e.description());
        m_cv.notify_all();
    }

    void hold(bool on) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_hold = on;
    }
    // Drops every held token (outside the lock: a release may post).
    void release_held() {
        std::deque<netmt_packet_handled> held;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            held.swap(m_held);
        }
    }
    void keep_text() { m_keep_text = true; }

    bool wait_for(const std::function<bool()>& pred, int ms = 60000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
    bool wait_bytes(int64_t n, int ms = 60000) {
        return wait_for([&] { return m_bytes >= n; }, ms);
    }
    bool wait_queue_empty_past(int count, int ms = 60000) {
        return wait_for([&] { return m_queue_empty > count; }, ms);
    }
    bool wait_broken(int ms = 60000) {
        return wait_for([&] { return !m_broken.empty(); }, ms);
    }
    std::string digest() {
        std::lock_guard<std::mutex> l(m_mutex);
        mbedtls_sha256_context copy;
        mbedtls_sha256_init(&copy);
        mbedtls_sha256_clone(&copy, &m_sha);
        unsigned char out[32];
        mbedtls_sha256_finish_ret(&copy, out);
        mbedtls_sha256_free(&copy);
        return std::string(reinterpret_cast<char*>(out), 32);
    }
    int64_t bytes() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_bytes;
    }
    std::vector<std::string> broken_texts() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_broken;
    }
    std::string text() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_text;
    }
    int queue_empty_count() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_queue_empty;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    mbedtls_sha256_context m_sha{};
    int64_t m_bytes = 0;
    int m_reads = 0;
    int m_queue_empty = 0;
    bool m_hold = false;
    bool m_keep_text = false;
    std::string m_text;
    std::deque<netmt_packet_handled> m_held;
    std::vector<std::string> m_broken;
};

// Waits for one connect result; an accepted transport gets sink.
class connect_result : public i_netmt_connect_sink {
public:
    explicit connect_result(const refc_obj<i_netmt_sink>& sink = {}) : m_sink(sink) {}

    void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& sink) override {
        std::lock_guard<std::mutex> l(m_mutex);
        sink = m_sink;
        m_transport = transport;
        ++m_results;
        m_cv.notify_all();
    }
    void failed(const exception& e) override {
        std::lock_guard<std::mutex> l(m_mutex);
        m_error = e.description();
        ++m_results;
        m_cv.notify_all();
    }
    bool wait(int ms = 60000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_results > 0; });
    }
    refc_obj<i_netmt_transport> transport() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_transport;
    }
    std::string error() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_error;
    }
    int results() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_results;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    refc_obj<i_netmt_sink> m_sink;
    refc_obj<i_netmt_transport> m_transport;
    std::string m_error;
    int m_results = 0;
};

// A listening TCP socket on a loopback address (port 0: any).
class listener {
public:
    explicit listener(bool ipv6 = false, int backlog = 16, int port = 0) {
        m_fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (ipv6) {
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("bind ::1");
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("bind 127.0.0.1");
        }
        if (::listen(m_fd, backlog) != 0) throw std::runtime_error("listen");
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&s), &len);
        m_port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6&>(s).sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in&>(s).sin_port);
    }
    ~listener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    int port() const { return m_port; }
    int fd() const { return m_fd; }
    // Blocks for the next connection; -1 on failure.
    int accept_one() { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A listener on addr:port (port 0: any) whose queue is full, so
// connection attempts to it go unanswered until they time out.
class silent_listener {
public:
    explicit silent_listener(const char* addr = "127.0.0.1", int port = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        a.sin_port = htons(uint16_t(port));
        socklen_t n = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(m_fd, 0) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("silent listener");
        m_port = ntohs(a.sin_port);
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(m_filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot fill backlog");
    }
    ~silent_listener() {
        ::close(m_filler);
        ::close(m_fd);
    }
    silent_listener(const silent_listener&) = delete;
    silent_listener& operator=(const silent_listener&) = delete;

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_filler = -1;
    int m_port = 0;
};

// A plain blocking client connection (fills a backlog, say).
inline int plain_connect(bool ipv6, int port) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Two of our transports connected over loopback: client by tcp_connect,
// server adopted from accept.
struct transport_pair {
    transport_pair(const refc_obj<i_netmt_sink>& client_sink,
                   const refc_obj<i_netmt_sink>& server_sink) {
        listener l;
        refc_obj<connect_result> c(new connect_result(client_sink));
        tcp_connect(c, "127.0.0.1", l.port());
        const int fd = l.accept_one();
        if (fd < 0) throw std::runtime_error("accept");
        refc_obj<connect_result> s(new connect_result(server_sink));
        tcp_adopt(fd, s, "accept");
        if (!c->wait() || !s->wait()) throw std::runtime_error("pair not connected");
        client = c->transport();
        server = s->transport();
        if (!client || !server) throw std::runtime_error("pair failed: " + c->error() + s->error());
    }
    refc_obj<i_netmt_transport> client;
    refc_obj<i_netmt_transport> server;
};

using velmora_test::log_capture;

inline bool counters_zero(int ms = 30000) {
    return velmora_test::eventually(
        [] {
            return counter_value(&g_netmt_transport_counter) == 0 &&
                   counter_value(&g_netmt_sink_counter) == 0 &&
                   counter_value(&g_netmt_accept_connection_counter) == 0;
        },
        ms);
}

}  // namespace net_test
