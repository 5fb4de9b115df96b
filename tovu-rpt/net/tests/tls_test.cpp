#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tovu-rpt/net/tests/tls_support.h"
#include "tovu-rpt/net/tls_ciphers.h"
#include "tovu-rpt/net/tls_session.h"

using namespace net_test;
using velmora_test::eventually;

namespace {

velmora_test::netbuf_start g_netbuf;

// openssl s_server sending back every line reversed.
struct openssl_server : s_server {
    // The base constructor returns only after the server has printed its ACCEPT line, so port is
    // valid and a client can connect at once.
    openssl_server(const std::string& cert, const std::string& key,
                   const std::vector<std::string>& options = {})
        : s_server(with(options, {"-cert", cert, "-key", key, "-rev"})) {}
    static std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& more) {
        // The fixed arguments go in front and the caller's options stay last, for example "-cert C
        // -key K -rev -groups P-521".
        options.insert(options.begin(), more.begin(), more.end());
        return options;
    }
};

// Connects through the given TLS starter; the transport or the failure.
struct tls_client {
    // Blocks until the attempt has ended either way. A refused handshake does not throw here: the
    // test reads it from result->error(), and only a wait that yields no result at all throws.
    tls_client(const std::function<refc_obj<i_netmt_connect_sink>(refc_obj<i_netmt_connect_sink>)>&
                   starter,
               int port)
        : sink(new stream_sink()), result(new connect_result(sink)) {
        // Set before connecting, so that it is in force before the first byte can arrive.
        sink->keep_text();
        tcp_connect(starter(result), "127.0.0.1", port);
        if (!result->wait()) throw std::runtime_error("no result");
    }
    // Declared before result, whose initializer uses it; members are built in declaration order.
    refc_obj<stream_sink> sink;
    refc_obj<connect_result> result;
};

// The strict starter for host, as tls_client takes it.
std::function<refc_obj<i_netmt_connect_sink>(refc_obj<i_netmt_connect_sink>)> strict(
    syscert_ctx& certificates, const std::string& host) {
    // The certificates are captured by reference and must outlive the starter, while the host is
    // copied. Nothing is checked until tcp_connect's argument is built by calling the starter.
    return [&certificates, host](refc_obj<i_netmt_connect_sink> s) {
        return netmt_strict_ssl(s, certificates, host);
    };
}

// Points VELMORA_TRUST_ANCHORS at the given bundle while in scope. Declare it ahead of the
// syscert_ctx that is to use that bundle.
struct scoped_anchors {
    explicit scoped_anchors(const std::string& bundle)
        : env("VELMORA_TRUST_ANCHORS", bundle.c_str()) {}
    velmora_test::scoped_env env;
};

// Also: the key exchange takes a fast curve when the server has one, and any
// curve the library knows when the server insists on it.
TEST(tls_client, strict_against_openssl_echoes) {
    scoped_anchors anchors(material() / "ca.pem");
    // Each row restricts the server's curves and names the one the log must report. With no
    // restriction the result is x25519; with P-256 and P-521 on offer it is secp256r1, and the
    // last two rows leave a single choice.
    const struct {
        std::vector<std::string> server_options;
        const char* curve;
    } cases[] = {
        {{}, "x25519"},
        {{"-groups", "P-256:P-521"}, "secp256r1"},
        {{"-groups", "P-521"}, "secp521r1"},
        {{"-groups", "brainpoolP512r1"}, "brainpoolP512r1"},
    };
    for (const auto& c : cases) {
        openssl_server server(material() / "srv.pem", material() / "srv.key", c.server_options);
        // A fresh capture for each case, so a curve logged by an earlier connection cannot satisfy
        // this one.
        log_capture log;
        {
            syscert_ctx certificates;
            tls_client client(strict(certificates, "localhost"), server.port);
            refc_obj<i_netmt_transport> t = client.result->transport();
            ASSERT_TRUE(t) << client.result->error();
            netbuf line = netbuf::from_string("hello world\n");
            t->send(line);
            // "hello world" is 11 characters and the newline makes 12. The server reverses the
            // text but leaves the newline at the end.
            ASSERT_TRUE(client.sink->wait_bytes(12));
            EXPECT_EQ(client.sink->text(), "dlrow olleh\n");
            std::string v;
            t->ioctl("tcpip::tcp", v);  // passed down to TCP
            EXPECT_EQ(v, "1");
            t->close();
            ASSERT_TRUE(client.sink->wait_broken());
        }
        const std::string lines = log.text();
        EXPECT_NE(lines.find("strict SSL for [localhost]"), std::string::npos);
        EXPECT_NE(lines.find("loaded 1 system SSL certificates"), std::string::npos);
        EXPECT_NE(lines.find("mbedTLS connection: endpoint=0 version=TLSv1.2 ciphersuite="),
                  std::string::npos)
            << lines;
        EXPECT_NE(lines.find(std::string(" ecdh=") + c.curve), std::string::npos)
            << c.curve << "\n" << lines;
        EXPECT_NE(lines.find("(peer_cert) subject name"), std::string::npos);
    }
    // Checked outside the loop, when every client, transport and server of the cases has been
    // destroyed.
    EXPECT_TRUE(counters_zero());
}

TEST(tls_client, strict_refuses_wrong_name_and_untrusted_ca_permissive_accepts_self_signed) {
    scoped_anchors anchors(material() / "ca.pem");
    {
        openssl_server server(material() / "srv.pem", material() / "srv.key");
        syscert_ctx certificates;
        tls_client c(strict(certificates, "wrong.test"), server.port);
        EXPECT_FALSE(c.result->transport());
        const std::string e = c.result->error();
        // rfind with start position 0 can match only at the beginning, so this is a prefix test;
        // the variable details that follow are searched for separately.
        EXPECT_EQ(e.rfind(":error from 'mbedtls_ssl_handshake_step': X509 - Certificate verification "
                          "failed",
                          0),
                  0u)
            << e;
        EXPECT_NE(e.find("; hostname=wrong.test; "), std::string::npos) << e;
        EXPECT_NE(e.find("Common Name (CN) does not match"), std::string::npos) << e;
    }
    {
        // One server takes both clients, so the strict refusal and the permissive success concern
        // the same self-signed certificate. The name matches localhost, which leaves the missing
        // CA as the reason for the refusal.
        openssl_server server(material() / "self.pem", material() / "self.key");
        syscert_ctx certificates;
        tls_client checked(strict(certificates, "localhost"), server.port);
        EXPECT_FALSE(checked.result->transport());
        EXPECT_NE(checked.result->error().find("not correctly signed by the trusted CA"),
                  std::string::npos)
            << checked.result->error();

        // This starter is given neither certificates nor a host name, so it has nothing to verify
        // the server against.
        tls_client permissive(&netmt_fake_ssl_if_available, server.port);
        refc_obj<i_netmt_transport> t = permissive.result->transport();
        ASSERT_TRUE(t) << permissive.result->error();
        netbuf line = netbuf::from_string("abc\n");
        t->send(line);
        ASSERT_TRUE(permissive.sink->wait_bytes(4));
        EXPECT_EQ(permissive.sink->text(), "cba\n");
        t->close();
        ASSERT_TRUE(permissive.sink->wait_broken());
    }
    EXPECT_TRUE(counters_zero());
}

TEST(tls_client, strict_against_gnutls_moves_data_both_ways) {
    // "command -v" prints a path only when the tool exists; empty output therefore skips the test
    // instead of failing it.
    if (velmora_test::run("command -v gnutls-serv").empty()) GTEST_SKIP() << "gnutls-serv missing";
    scoped_anchors anchors(material() / "ca.pem");
    // gnutls-serv cannot pick its own port: a port found free can be taken
    // by another test before it binds, so a server that never listens is
    // replaced on a fresh port.
    int port = 0;
    std::unique_ptr<velmora_test::child> server;
    for (int attempt = 0; attempt < 3 && !server; ++attempt) {
        port = free_port();
        server.reset(new velmora_test::child({"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile",
                                              material() / "srv.pem", "--x509keyfile", material() / "srv.key"}));
        // The probe is a plain TCP connection closed at once, so the server sees one client leave
        // without a hello before the real one comes.
        if (!wait_listening(port, 10000))
            server.reset();
    }
    ASSERT_TRUE(server);
    {
        syscert_ctx certificates;
        tls_client c(strict(certificates, "localhost"), port);
        refc_obj<i_netmt_transport> t = c.result->transport();
        ASSERT_TRUE(t) << c.result->error();
        std::string sent;
        // The loop index seeds the random bytes, so the pieces differ and a lost, repeated or
        // swapped one shows up in the comparison. Hex keeps the echo free of stray newlines and
        // control bytes.
        for (int i = 0; i < 200; ++i) {
            const std::string piece = velmora_test::hex(velmora_test::random_bytes(400, i)) + "\n";
            sent += piece;
            netbuf b = netbuf::from_string(piece);
            t->send(b);
        }
        ASSERT_TRUE(c.sink->wait_bytes(static_cast<int64_t>(sent.size())));
        EXPECT_EQ(c.sink->text(), sent);
        t->close();
        ASSERT_TRUE(c.sink->wait_broken());
    }
    EXPECT_TRUE(counters_zero());
}

TEST(tls_client, silent_server_times_out_and_the_connection_is_closed) {
    scoped_anchors anchors(material() / "ca.pem");
    listener silent;
    {
        syscert_ctx certificates;
        refc_obj<connect_result> r(new connect_result());
        tcp_connect(netmt_strict_ssl_timeout_wrapped(300, r, certificates, "localhost"),
                    "127.0.0.1", silent.port());
        // The connection is accepted but never answered, so the handshake cannot progress and only
        // the timeout can end the attempt.
        const int fd = silent.accept_one();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->error(), "connection timeout");
        // The hello arrives, then the end of the stream.
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string got;
        char buf[4096];
        // Declared outside the loop because its last value matters: 0 is an orderly end of stream,
        // while -1 would mean an error or that the 30 second receive limit ran out.
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(n, 0);
        EXPECT_FALSE(got.empty());
        ::close(fd);
    }
    EXPECT_TRUE(counters_zero());
}

TEST(tls_client, refusals_before_any_connection) {
    scoped_anchors anchors(material() / "ca.pem");
    syscert_ctx certificates;
    refc_obj<connect_result> r(new connect_result());
    // The empty name is refused by a throw while the sink is being built, before tcp_connect could
    // be called.
    EXPECT_EQ(velmora_test::error_of([&] { netmt_strict_ssl(r, certificates, ""); }),
              "Cannot use empty hostname for X509 check");
    // Replaces the bundle path set above until the end of the test. A second syscert_ctx is made
    // under it, since the first belongs to the bundle that exists.
    scoped_anchors missing(material() / "no-such-bundle.pem");
    syscert_ctx other;
    EXPECT_EQ(velmora_test::error_of([&] { netmt_strict_ssl(r, other, "localhost"); }),
              "SecTrustCopyAnchorCertificates: -25300");
}

TEST(tls_client, overlong_host_name_fails_in_accept_and_tells_the_sink) {
    listener l;
    scoped_anchors anchors(material() / "ca.pem");
    syscert_ctx certificates;
    refc_obj<connect_result> r(new connect_result());
    // Unlike an empty name, a 300 character one passes netmt_strict_ssl. mbedTLS rejects it (its
    // limit is 255) once the TCP connection is up, so the error must arrive through the sink.
    tcp_connect(netmt_strict_ssl(r, certificates, std::string(300, 'h')), "127.0.0.1", l.port());
    const int fd = l.accept_one();
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->error().rfind(":error from 'mbedtls_ssl_set_hostname': ", 0), 0u) << r->error();
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // the raw connection was closed
    ::close(fd);
}

TEST(tls_errors, texts) {
    exception e;
    init_mbedtls_exception(e, "mbedtls_ssl_read", -0x7880);
    EXPECT_EQ(e.description(),
              ":error from 'mbedtls_ssl_read': SSL - The peer notified us that the connection is "
              "going to be closed");
    // A code the library has no text for falls back to its number in hex, sign in front and
    // leading zeros dropped: -0x0071 becomes "-0x71".
    exception u;
    init_mbedtls_exception(u, "call", -0x0071);
    EXPECT_EQ(u.description(), ":error from 'call': -0x71");
}

// Both ends of a range are included and count from 1: {{1, 2}, {22, 23}} picks all[0], all[1],
// all[21] and all[22]. The index is not checked, so no range may go past row 65.
std::vector<int> rows(std::initializer_list<std::pair<int, int>> ranges) {
    // Suite numbers of table rows, by strength order (from 1).
    static const std::vector<int> all = cipher_list("ALL:NULL");  // every row, table order
    std::vector<int> out;
    for (auto r : ranges)
        for (int i = r.first; i <= r.second; ++i) out.push_back(all[i - 1]);
    return out;
}

TEST(cipher_lists, table_of_cases) {
    // The 58 suites of ALL plus the 7 of eNULL, which ALL leaves out.
    ASSERT_EQ(cipher_list("ALL:NULL").size(), 65u);
    // Rows 43 to 49 are the RC4 suites, which "!RC4" drops; 42 + 7 = 49 rows remain.
    EXPECT_EQ(cipher_list("HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!RC4:!MD5:@STRENGTH"),
              rows({{1, 42}, {50, 56}}));
    EXPECT_EQ(cipher_list("HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!SSLv3:@STRENGTH"),
              rows({{1, 4}, {7, 8}, {11, 14}, {17, 18}, {22, 25}, {28, 29}, {32, 35}, {38, 39}}));
    // A plus inside a word intersects: only suites matching both halves are taken.
    EXPECT_EQ(cipher_list("kEECDH+AESGCM"), rows({{1, 2}, {22, 23}}));
    // @STRENGTH sorts what has been collected, so AES128-SHA (0x002F) comes first although it was
    // named second.
    EXPECT_EQ(cipher_list("RC4-SHA:AES128-SHA:@STRENGTH"), (std::vector<int>{0x002F, 0x0005}));
    // "!" bars a suite for good: 58 - 7 = 51, and the later RC4 brings nothing back.
    EXPECT_EQ(cipher_list("ALL:!RC4:RC4").size(), 51u);
    // "-" removes only for now, so the later RC4 appends its 7 suites again, this time at the end.
    const auto back = cipher_list("ALL:-RC4:RC4");
    ASSERT_EQ(back.size(), 58u);
    EXPECT_EQ(std::vector<int>(back.end() - 7, back.end()), rows({{43, 49}}));
    // A leading plus adds nothing: it moves matching suites already in the list to its end. The
    // size stays 38 and the last 14 are those of AES+SHA, in the same order.
    const auto aes = cipher_list("AES:+SHA");
    ASSERT_EQ(aes.size(), 38u);
    const auto sha = cipher_list("AES+SHA");
    EXPECT_EQ(sha.size(), 14u);
    EXPECT_EQ(std::vector<int>(aes.end() - 14, aes.end()), sha);
    // A word with an empty half matches no suite, and a list without matches is empty, not an
    // error.
    EXPECT_TRUE(cipher_list("AES+").empty());
    EXPECT_TRUE(cipher_list("nothing here, aNULL SSLv2").empty());
    // The groups overlap, but some sums must hold when the table changes: HIGH 49 + MEDIUM 7 + LOW
    // 2 = ALL 58, and AES128 19 + AES256 19 = AES 38.
    struct count {
        const char* word;
        size_t n;
    } counts[] = {{"ALL", 58},  {"HIGH", 49},   {"FIPS", 45},   {"MEDIUM", 7},  {"LOW", 2},
                  {"3DES", 7},  {"AES", 38},    {"AES128", 19}, {"AES256", 19}, {"AESGCM", 12},
                  {"CAMELLIA", 4}, {"MD5", 2},  {"SHA", 38},    {"SHA256", 9},  {"SHA384", 4},
                  {"TLSv1", 40}, {"TLSv1.2", 25}, {"RSA", 15},  {"aRSA", 34},   {"DH", 10},
                  {"ECDH", 36}, {"ECDHE", 18},  {"ECDSA", 9},   {"aECDH", 18},  {"kECDHe", 9},
                  {"kECDHr", 9}, {"PSK", 4},    {"eNULL", 7}};
    for (const count& c : counts) EXPECT_EQ(cipher_list(c.word).size(), c.n) << c.word;
}

TEST(cipher_lists, suites_this_build_lacks_are_skipped_with_a_log_line) {
    log_capture log;
    refc_obj<connect_result> r(new connect_result());
    ssl_configuration_common c;
    const std::string text = "HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!RC4:!MD5:@STRENGTH";
    c.ciphers = text.c_str();
    c.ciphers_length = text.size();
    refc_obj<i_ssl_context> ctx = create_ssl_context_client_with_no_certificate_checking(c);
    // The array ends with a zero, which stops the loop below. It is read while ctx is still held.
    const int* list = c_ssl_context_mbedtls::cast(ctx)->ciphersuites;
    std::vector<int> kept;
    for (int i = 0; list[i]; ++i) kept.push_back(list[i]);
    // The same text yields 49 suites in table_of_cases, so fewer here shows that some were
    // skipped.
    EXPECT_LT(kept.size(), 49u);  // Debian leaves the triple-DES suites out
    // A count of exactly one catches a suite that was lost as well as one listed twice.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 0xC030), 1);
    EXPECT_NE(log.text().find("ciphersuite DES-CBC3-SHA (0x000a) not available, skipped"),
              std::string::npos)
        << log.text();
}

}  // namespace

namespace {

// A transport without TCP beneath: every ioctl is unknown.
struct no_tcp_transport : i_netmt_transport {
    // Throws as the answer to every request, which lets the test show that apply() keeps such a
    // failure to itself.
    void ioctl(const std::string&, std::string&) override { throw exception("ioctl"); }
    void send(netbuf&, netmt_packet_handled&) override {}
    void close() override {}
    tovu::executor executor() override { return tovu::executor::immediate; }
};

TEST(mtu_settings, reach_the_socket_and_never_fail_the_connection) {
    log_capture log;
    listener l;
    refc_obj<stream_sink> sink(new stream_sink());
    refc_obj<connect_result> r(new connect_result(sink));
    tcp_connect(i_netmt_connection_settings::create_netmt_connect_sink_filter(
                    r, create_tcp_socket_csettings(1400)),
                "127.0.0.1", l.port());
    const int fd = l.accept_one();
    ASSERT_TRUE(r->wait());
    refc_obj<i_netmt_transport> t = r->transport();
    ASSERT_TRUE(t) << r->error();
    std::string s;
    ASSERT_TRUE(eventually([&] {
        // Cleared on each try, so text left from an earlier one cannot satisfy the search. The
        // semicolon in the pattern keeps a longer number such as 14000 from matching.
        s.clear();
        t->ioctl("tcpip::tcp_settings_string", s);
        return s.find("maxsend=1400;") != std::string::npos;
    }));
    // Send buffer 2100 is below what Linux keeps: logged, and the connection
    // stays up.
    netbuf hello = netbuf::from_string("up");
    t->send(hello);
    char got[2];
    // MSG_WAITALL holds the call until both bytes are there, even if they arrive apart.
    ASSERT_EQ(::recv(fd, got, 2, MSG_WAITALL), 2);
    // Zero and negative values must leave the socket alone without a log line, which the last two
    // searches below confirm.
    create_tcp_socket_csettings(0)->apply(t);
    create_tcp_socket_csettings(-5)->apply(t);
    // There is no TCP socket to set here. The call is unguarded, so an exception escaping from
    // apply() would fail the test.
    create_tcp_socket_csettings(1)->apply(refc_obj<i_netmt_transport>(new no_tcp_transport()));
    const std::string lines = log.text();
    EXPECT_NE(lines.find("AutoTransport: setting MTU 1400 on TCP socket"), std::string::npos);
    EXPECT_NE(lines.find("AutoTransport: ... max send = 1400"), std::string::npos);
    EXPECT_NE(lines.find("AutoTransport: ... send buffer = 2100"), std::string::npos);
    EXPECT_NE(lines.find("AutoTransport: setting MTU 1 on TCP socket"), std::string::npos);
    EXPECT_NE(lines.find("AutoTransport: ... failed!"), std::string::npos);
    EXPECT_EQ(lines.find("setting MTU 0"), std::string::npos);
    EXPECT_EQ(lines.find("setting MTU -5"), std::string::npos);
    t->close();
    ::close(fd);
}

}  // namespace
