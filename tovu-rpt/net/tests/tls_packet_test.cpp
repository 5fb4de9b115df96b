#include "tovu-rpt/net/tls_packet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tovu-rpt/net/tests/tls_support.h"

using namespace net_test;
using velmora_test::eventually;

namespace {

velmora_test::netbuf_start g_netbuf;

// Sends every plaintext it receives back through its TLS transport.
class echo_sink : public rptTransportSink {
public:
    void received(const netbuf& buf) override {
        bytes += buf.size();
        if (tls) tls->send(buf);
        changes.notify();
    }
    void broken() override { ++broken_calls; }
    void queue_empty() override {}
    rptMBEDTLS* tls = nullptr;
    std::atomic<int64_t> bytes{0};
    std::atomic<int> broken_calls{0};
    // Woken by each plaintext it echoes.
    velmora_test::waiter changes;
};

object<mbedtls_ctx> desk_context() {
    object<mbedtls_ctx> c(new mbedtls_ctx());
    const std::string pem = velmora_test::read_file(material() / "desk.pem");
    c->use_cert(pem, pem, "");
    c->set_verify_peer(false);
    c->use_dh(velmora_test::read_file(material() / "dh.pem"));
    return c;
}

TEST(tls_packet, desk_server_is_reached_by_openssl_and_echoes_64_mib) {
    log_capture log;
    listener l;
    const std::string in = material() / "in.bin", out = material() / "out.bin";
    velmora_test::write_file(in, velmora_test::random_bytes(64 << 20, 9));
    velmora_test::child client(
        {"sh", "-c",
         "exec openssl s_client -connect 127.0.0.1:" + std::to_string(l.port()) +
             " -tls1_2 -CAfile " + velmora_test::quote(material() / "ca.pem") +
             " -quiet -nocommands < " + velmora_test::quote(in) + " > " +
             velmora_test::quote(out) + " 2>/dev/null"});
    const int fd = l.accept_one();
    ASSERT_GE(fd, 0);
    {
        echo_sink* echo = new echo_sink();
        object<rptTransportSink> echo_handle(echo);
        rptMBEDTLS* raw = new rptMBEDTLS(echo_handle, desk_context(), true);
        object<rptMBEDTLS> tls(raw);
        echo->tls = raw;
        refc_obj<rpt_netmt_connect_sink> result = rpt_netmt_connect_sink::create();
        tcp_adopt(fd, result->connect_sink(object<rptTransportSink>(raw)), "accept");
        tls->start(result->get_transport());
        ASSERT_TRUE(echo->changes.wait([&] { return echo->bytes.load() == (64 << 20); }, 120000));
        ASSERT_TRUE(eventually(
            [&] { return std::filesystem::file_size(out) == size_t(64) << 20; }, 120000));
        EXPECT_TRUE(tls->handshake_done());
        tls->disconnect();
        EXPECT_EQ(echo->broken_calls.load(), 1);
        echo->tls = nullptr;
    }
    EXPECT_EQ(velmora_test::read_file(out), velmora_test::read_file(in));
    const std::string lines = log.text();
    EXPECT_NE(lines.find("endpoint=server version=TLSv1.2 ciphersuite="), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("(own_cert) subject name"), std::string::npos);
    EXPECT_EQ(lines.find("PRIVATE KEY"), std::string::npos);  // no secret in the log
}

// Below a TLS transport: passes every write on and notes its records, one
// line per write ("22:2" a handshake record holding a ServerHello, "20"
// ChangeCipherSpec; after it records are sealed and show their type only).
class flight_recorder : public rptTransport {
public:
    explicit flight_recorder(object<rptTransport> lower) : m_lower(lower) {}
    void send(const netbuf& buf) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_writes.push_back(records(buf.to_string()));
        }
        m_lower->send(buf);
    }
    void disconnect() override { m_lower->disconnect(); }
    void set_sink(object<rptTransportSink> sink) override { m_lower->set_sink(sink); }
    void no_delay() override { m_lower->no_delay(); }
    int64_t last_received() override { return m_lower->last_received(); }
    void ioctl(const std::string& request, std::string& answer) override {
        m_lower->ioctl(request, answer);
    }
    std::vector<std::string> writes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }

private:
    std::string records(const std::string& b) {
        std::string out;
        for (size_t at = 0; at + 5 <= b.size();) {
            const int type = static_cast<unsigned char>(b[at]);
            const size_t length = size_t(static_cast<unsigned char>(b[at + 3])) << 8 |
                                  static_cast<unsigned char>(b[at + 4]);
            if (!out.empty()) out += ' ';
            out += std::to_string(type);
            if (type == 22 && !m_sealed && length > 0 && at + 5 < b.size())
                out += ':' + std::to_string(static_cast<unsigned char>(b[at + 5]));
            if (type == 20) m_sealed = true;
            at += 5 + length;
        }
        return out;
    }

    object<rptTransport> m_lower;
    std::mutex m_mutex;
    std::vector<std::string> m_writes;
    bool m_sealed = false;
};

// With no-delay off, Nagle's rule holds a small write back until the peer
// acknowledges the last one (its delayed ack: up to 40 ms on Linux): each
// flight must reach the socket as one write. Application data stays one
// write per record.
TEST(tls_packet, each_handshake_flight_is_one_write_against_openssl) {
    object<mbedtls_ctx> client_context(new mbedtls_ctx());
    client_context->set_verify_peer(true);
    client_context->use_trusted_ca(velmora_test::read_file(material() / "ca.pem"), "localhost");
    const struct {
        bool server;
        object<mbedtls_ctx> context;
        std::vector<std::string> flights;
    } cases[] = {
        // ServerHello, Certificate, ServerKeyExchange, ServerHelloDone;
        // ChangeCipherSpec, Finished.
        {true, desk_context(), {"22:2 22:11 22:12 22:14", "20 22"}},
        // ClientHello; ClientKeyExchange, ChangeCipherSpec, Finished.
        {false, client_context, {"22:1", "22:16 20 22"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server ? "our server" : "our client");
        listener l;
        int fd = -1;
        std::unique_ptr<velmora_test::child> peer;
        if (c.server) {
            peer.reset(new velmora_test::child(
                {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port()),
                 "-tls1_2", "-CAfile", material() / "ca.pem", "-quiet"}));
            fd = l.accept_one();
        } else {
            s_server server({"-cert", material() / "srv.pem", "-key", material() / "srv.key"});
            peer = std::move(server.peer);
            fd = plain_connect(false, server.port);
        }
        ASSERT_GE(fd, 0);
        echo_sink* sink = new echo_sink();
        object<rptTransportSink> sink_handle(sink);
        rptMBEDTLS* raw = new rptMBEDTLS(sink_handle, c.context, c.server);
        object<rptMBEDTLS> tls(raw);
        refc_obj<rpt_netmt_connect_sink> result = rpt_netmt_connect_sink::create();
        tcp_adopt(fd, result->connect_sink(object<rptTransportSink>(raw)), "accept");
        flight_recorder* recorder = new flight_recorder(result->get_transport());
        tls->start(object<rptTransport>(recorder));
        ASSERT_TRUE(eventually([&] { return tls->handshake_done(); }, 60000));
        EXPECT_EQ(recorder->writes(), c.flights);
        const std::string text(3000, 'p');  // fills more than one segment
        tls->send(netbuf::from_string(text + "\n"));
        // Our server's peer (s_client -quiet) prints only the data; s_server
        // prints its session's details before it.
        EXPECT_EQ(peer->first(text), text);
        std::vector<std::string> writes = recorder->writes();
        writes.erase(writes.begin(), writes.begin() + std::min(writes.size(), c.flights.size()));
        EXPECT_EQ(writes, std::vector<std::string>{"23"});
        tls->disconnect();
    }
}

// A client and a server filter joined in memory.
struct filter_pair {
    filter_pair() {
        object<mbedtls_ctx> cc(new mbedtls_ctx());
        cc->set_verify_peer(true);
        cc->use_trusted_ca(velmora_test::read_file(material() / "ca.pem"), "");
        client = mbedtls_create_filter(cc, false);
        server = mbedtls_create_filter(desk_context(), true);
    }
    // Moves handshake output both ways until both are done.
    bool shake() {
        for (int i = 0; i < 20 && !(client->handshake_done() && server->handshake_done()); ++i) {
            netbuf to_server = client->take_output();
            if (!to_server.empty()) server_plain.append(server->decrypt(to_server));
            netbuf to_client = server->take_output();
            if (!to_client.empty()) client_plain.append(client->decrypt(to_client));
        }
        return client->handshake_done() && server->handshake_done();
    }
    object<SSLFilter> client, server;
    netbuf server_plain, client_plain;
};

TEST(tls_packet, filters_queue_plaintext_until_the_handshake_and_refuse_corruption) {
    filter_pair p;
    // Queued before the handshake: delivered after it, in order.
    // (The client's hello comes out with it.)
    netbuf hello = p.client->encrypt(netbuf::from_string("early "));
    EXPECT_FALSE(p.client->handshake_done());
    p.server_plain.append(p.server->decrypt(hello));
    ASSERT_TRUE(p.shake());
    netbuf late = p.client->encrypt(netbuf::from_string("late"));
    p.server_plain.append(p.server->decrypt(late));
    EXPECT_EQ(p.server_plain.to_string(), "early late");

    // Two records in one buffer arrive as one plaintext, in order.
    netbuf two = p.server->encrypt(netbuf::from_string("one,"));
    two.append(p.server->encrypt(netbuf::from_string("two")));
    EXPECT_EQ(p.client->decrypt(two).to_string(), "one,two");

    netbuf record = p.client->encrypt(netbuf::from_string("payload"));
    std::string bytes = record.to_string();
    bytes[bytes.size() - 3] ^= 0x55;
    EXPECT_EQ(velmora_test::error_of([&] { p.server->decrypt(netbuf::from_string(bytes)); }),
              ":Error in 'check_error'");
    EXPECT_EQ(velmora_test::error_of([&] { p.server->take_output(); }), ":Error in 'check_error'");
}

// Writes of several records are sealed on several threads at once; the
// record numbers must run on across those writes and the engine's own ones,
// in both directions, or the peer refuses the next record.
TEST(tls_packet, writes_of_any_size_arrive_whole_and_in_order_between_engines) {
    filter_pair p;
    ASSERT_TRUE(p.shake());
    const int sizes[] = {1, 16384, 16385, 40000, 7, (256 << 10) + 5, (1 << 20) + 3, 3 * 16384, 2};
    int seed = 1;
    for (const int size : sizes) {
        SCOPED_TRACE(size);
        const std::string there = velmora_test::random_bytes(size_t(size), seed++);
        netbuf sealed = p.client->encrypt(netbuf::from_string(there));
        // 29 bytes of record header, nonce and tag for every 16 KiB record.
        EXPECT_EQ(sealed.size(), size + 29 * ((size + 16383) / 16384));
        EXPECT_EQ(p.server->decrypt(sealed).to_string(), there);
        const std::string back = velmora_test::random_bytes(size_t(size), seed++);
        EXPECT_EQ(p.client->decrypt(p.server->encrypt(netbuf::from_string(back))).to_string(), back);
    }
}

TEST(tls_packet, untrusted_server_fails_the_client_with_the_engine_text) {
    log_capture log;
    object<mbedtls_ctx> bad(new mbedtls_ctx());
    bad->set_verify_peer(true);
    bad->use_trusted_ca(velmora_test::read_file(material() / "self.pem"), "");
    object<SSLFilter> wrong_trust = mbedtls_create_filter(bad, false);
    object<SSLFilter> server2 = mbedtls_create_filter(desk_context(), true);
    std::string failure;
    for (int i = 0; i < 10 && failure.empty(); ++i) {
        try {
            netbuf a = wrong_trust->take_output();
            if (!a.empty()) server2->decrypt(a);
            netbuf b = server2->take_output();
            if (!b.empty()) wrong_trust->decrypt(b);
        } catch (const exception& e) {
            failure = e.description();
        }
    }
    EXPECT_EQ(failure, ":Error in 'check_error'");
    const std::string lines = log.text();
    EXPECT_NE(lines.find("SSL exception -0x2700, caused by 'ssl_handshake': X509 - Certificate "
                         "verification failed"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("not correctly signed by the trusted CA"), std::string::npos);
}

}  // namespace
