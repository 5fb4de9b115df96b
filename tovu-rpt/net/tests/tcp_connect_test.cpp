/*
 * Exercises tcp_connect, its time-out wrapper and the address helpers against loopback listeners.
 * A connect that stays pending is staged by filling the queue of a listener with backlog 0;
 * accepting from it later lets the delayed attempt through, to show that its connection gets
 * closed. Several tests keep their reference-counted objects in an inner block, so that these are
 * released before counters_zero() is checked.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>

#include <memory>
#include <utility>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/net/rpt_transport.h"
#include "tovu-rpt/timer.h"

using namespace net_test;

namespace {

velmora_test::netbuf_start g_netbuf;

// A descriptor that becomes readable within ms (an accept or data).
bool readable(int fd, int ms) {
    // poll reports a hang-up or error even when only POLLIN is asked for, so a closed peer counts
    // as readable too. A time-out (0) and a failed poll (-1) both give false.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// Fills a listener made with backlog 0, so the next SYN to it goes
// unanswered and a connect to it stays pending.
int fill_backlog(bool ipv6, int port) {
    // Linux still queues one completed connection at backlog 0, so a single connect fills it. The
    // caller closes the returned descriptor.
    const int fd = plain_connect(ipv6, port);
    if (fd < 0) throw std::runtime_error("cannot fill backlog");
    return fd;
}

// Takes the connection that filled the backlog; the attempt that waited
// behind it then gets through, and must have been closed by our side.
void expect_late_connection_closed(listener& silent) {
    // Accepting frees the one queue slot. The waiting attempt gets in only when the kernel repeats
    // its SYN, at growing intervals, hence the long wait that follows.
    const int queued = silent.accept_one();
    ASSERT_TRUE(readable(silent.fd(), 30000));
    const int late = silent.accept_one();
    ASSERT_GE(late, 0);
    ASSERT_TRUE(readable(late, 30000));
    char byte;
    // 0 is an orderly end of stream; a connection still open would not have become readable, as
    // nothing is sent on it.
    EXPECT_EQ(::recv(late, &byte, 1, 0), 0);
    ::close(late);
    ::close(queued);
}

TEST(tcp_connect, refused_port_reports_the_connect_error) {
    int port;
    {
        // The listener only picks a port: it is gone at the end of the block, so the connect below
        // finds nobody there.
        listener l;
        port = l.port();
    }
    {
        refc_obj<connect_result> r(new connect_result());
        tcp_connect(r, "127.0.0.1", port);
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->error(), ":Error from 'connect' (called in 'socket_event'): 111, " +
                                  safe_strerror(ECONNREFUSED));
    }
    EXPECT_TRUE(counters_zero());
}

TEST(tcp_connect, both_loopback_addresses_refusing_fail_at_once_with_the_first_error) {
    int port;
    {
        listener l;
        port = l.port();
    }
    refc_obj<connect_result> r(new connect_result());
    const int64_t start = relative_time();
    tcp_connect(r, "", port);  // no node: ::1, then 127.0.0.1
    ASSERT_TRUE(r->wait());
    EXPECT_LT(relative_time() - start, 450);  // the second did not wait for the stagger
    EXPECT_NE(r->error().find("'socket_event'): 111"), std::string::npos) << r->error();
}

// A listener on ::1 (backlog 0) and one on 127.0.0.1 with the same port: a
// port free on one address may be another program's on the other.
std::pair<std::unique_ptr<listener>, std::unique_ptr<listener>> one_port_on_both() {
    // Each round takes a new IPv6 port and tries it on IPv4; a failure drops both and starts over.
    // The failures at tries 0 to 49 are swallowed, the 51st is thrown on.
    for (int tries = 0;; ++tries) {
        auto v6 = std::make_unique<listener>(true, 0);
        try {
            auto v4 = std::make_unique<listener>(false, 16, v6->port());
            return {std::move(v6), std::move(v4)};
        } catch (const std::runtime_error&) {
            if (tries == 50)
                throw;
        }
    }
}

TEST(tcp_connect, unanswered_first_address_loses_to_the_second_after_the_stagger) {
    const auto both = one_port_on_both();
    listener& silent = *both.first;
    listener& live = *both.second;
    const int filler = fill_backlog(true, silent.port());
    {
        refc_obj<stream_sink> sink(new stream_sink());
        refc_obj<connect_result> r(new connect_result(sink));
        const int64_t start = relative_time();
        tcp_connect(r, "", silent.port());
        ASSERT_TRUE(r->wait());
        const int64_t took = relative_time() - start;
        ASSERT_TRUE(r->transport()) << r->error();
        // The lower bound shows that the second address was held back for the stagger, the upper
        // one that it did not wait for the first attempt to give up.
        EXPECT_GE(took, 450);
        EXPECT_LT(took, 5000);
        auto iface = get_tcp_socket_interface(r->transport());
        std::string remote;
        iface->get_remote_address(&remote, nullptr, nullptr);
        EXPECT_EQ(remote, "127.0.0.1");
        const int served = live.accept_one();
        ASSERT_GE(served, 0);

        // The first attempt's late result is dropped.
        expect_late_connection_closed(silent);
        ::close(served);
        r->transport()->close();
        ASSERT_TRUE(sink->wait_broken());
    }
    ::close(filler);
    EXPECT_TRUE(counters_zero());
}

TEST(tcp_connect, time_out_fails_the_attempt_and_closes_the_late_connection) {
    listener silent(false, 0);
    const int filler = fill_backlog(false, silent.port());
    {
        refc_obj<connect_result> r(new connect_result());
        // tcp_connect must be given the wrapper, not r: the wrapper passes on whichever comes
        // first, the result or the 300 ms limit.
        refc_obj<i_netmt_connect_sink> guarded = create_netmt_connect_timeout(conn_pool(), r, 300);
        tcp_connect(guarded, "127.0.0.1", silent.port());
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->error(), "connection timeout");
        expect_late_connection_closed(silent);
        // Checked after the late connection has come and gone, so a success reported behind the
        // time-out would count as a second result.
        EXPECT_EQ(r->results(), 1);
    }
    ::close(filler);
    EXPECT_TRUE(counters_zero());
}

TEST(tcp_connect, unknown_name_gives_the_resolver_text) {
    refc_obj<connect_result> r(new connect_result());
    tcp_connect(r, "no-such-host.invalid", 80);
    ASSERT_TRUE(r->wait());
    // rfind with position 0 is a prefix test. Names under .invalid are reserved and never resolve.
    EXPECT_EQ(r->error().rfind("getaddrinfo error: ", 0), 0u) << r->error();
    EXPECT_NE(r->error().find(gai_strerror(EAI_NONAME)), std::string::npos) << r->error();
}

TEST(tcp_connect, blocking_ipv4_lookups) {
    const tIProcessId a = get_hostport("localhost:8080", 80);
    EXPECT_EQ(a.address, 0x7f000001u);
    EXPECT_EQ(a.port, 8080);
    const tIProcessId b = get_hostport("127.0.0.1", 443);
    EXPECT_EQ(b.address, 0x7f000001u);
    EXPECT_EQ(b.port, 443);
    EXPECT_EQ(velmora_test::error_of([] { get_iaddr(""); }), "Unknown host ");
    EXPECT_EQ(velmora_test::error_of([] { get_iaddr("no-such-host.invalid"); }),
              "Unknown host no-such-host.invalid");
}

TEST(tcp_connect, addrinfo_and_sockaddr_texts) {
    addrinfo hints{};
    // The bit 0x4000 is expected back as hex behind the named flags, whose order in the text is
    // the formatter's and not that of this expression.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV | 0x4000;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    EXPECT_EQ(addrinfo_text(&hints),
              "{ai_flags=AI_NUMERICSERV|AI_ADDRCONFIG|0x4000,ai_family=AF_UNSPEC,"
              "ai_socktype=SOCK_STREAM,ai_protocol=IPPROTO_TCP,ai_addr={},ai_canonname=[]}");
    addrinfo none{};
    EXPECT_EQ(addrinfo_text(&none),
              "{ai_flags=0x0,ai_family=AF_UNSPEC,ai_socktype=0x0,ai_protocol=0x0,ai_addr={},"
              "ai_canonname=[]}");
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    six.sin6_port = htons(443);
    // The scope id prints as hex, while the port is turned back from network order and prints as
    // decimal.
    six.sin6_scope_id = 0x1f;
    EXPECT_EQ(sockaddr_text(reinterpret_cast<sockaddr*>(&six), sizeof six),
              "{ss_family=AF_INET6,sin6_addr=::1,sin6_port=443,sin6_flowinfo=0x0,"
              "sin6_scope_id=0x1f}");
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_addr.s_addr = htonl(0x0a000102);
    four.sin_port = htons(80);
    EXPECT_EQ(sockaddr_text(reinterpret_cast<sockaddr*>(&four), sizeof four),
              "{ss_family=AF_INET,sin_addr=10.0.1.2,sin_port=80}");
}

}  // namespace
