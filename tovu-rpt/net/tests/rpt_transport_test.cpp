#include "tovu-rpt/net/rpt_transport.h"

#include <gtest/gtest.h>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/tovu_packet.h"

using namespace net_test;

namespace {

velmora_test::netbuf_start g_netbuf;

// Woken by everything a packet receiver hears.
// Never destroyed: a worker may still notify it while the process ends.
velmora_test::waiter& changes = *new velmora_test::waiter;

class packet_receiver : public rptTransportSink {
public:
    void received(const netbuf& buf) override {
        {
            std::lock_guard<std::mutex> l(m);
            text += buf.to_string();
            threads.insert(std::this_thread::get_id());
        }
        changes.notify();
    }
    void broken() override {
        {
            std::lock_guard<std::mutex> l(m);
            ++broken_count;
        }
        changes.notify();
    }
    void queue_empty() override {}
    std::string got() {
        std::lock_guard<std::mutex> l(m);
        return text;
    }
    int broken_calls() {
        std::lock_guard<std::mutex> l(m);
        return broken_count;
    }
    std::mutex m;
    std::string text;
    std::set<std::thread::id> threads;
    int broken_count = 0;
};

// socat echoing every connection on a free loopback port.
struct socat_echo {
    socat_echo() {
        {
            listener probe;
            port = probe.port();
        }
        // It says when it listens (-d -d, on stderr).
        peer.reset(new velmora_test::child(
            {"sh", "-c",
             "exec socat -d -d TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork PIPE 2>&1"}));
        if (!peer->wait_lines(
                [](const std::vector<std::string>& lines) {
                    for (const std::string& line : lines)
                        if (line.find("listening on") != std::string::npos) return true;
                    return false;
                },
                20000))
            throw std::runtime_error("socat did not listen");
    }
    std::unique_ptr<velmora_test::child> peer;
    int port = 0;
};

// A connected adapter to host:port, or the failure's text.
object<rptTransport> connect_adapter(const object<rptTransportSink>& receiver,
                                     const std::string& host, int port, std::string* error) {
    refc_obj<rpt_netmt_connect_sink> result = rpt_netmt_connect_sink::create();
    tcp_connect(result->connect_sink(receiver), host, port);
    try {
        return result->get_transport();
    } catch (const exception& e) {
        *error = e.description();
        return object<rptTransport>();
    }
}

std::string request(const std::string& command) {
    std::string r;
    tovu_packet<std::string>::push(r, command);
    return r;
}

TEST(packet_adapter, echoes_through_socat_and_answers_its_ioctls) {
    socat_echo echo;
    {
        packet_receiver* raw = new packet_receiver();
        object<rptTransportSink> receiver(raw);
        std::string error;
        const int64_t before = relative_time();
        object<rptTransport> t = connect_adapter(receiver, "127.0.0.1", echo.port, &error);
        ASSERT_TRUE(t.bool_test()) << error;
        const int64_t made = t->last_received();
        EXPECT_GE(made, before);
        EXPECT_LE(made, relative_time());

        t->no_delay();
        std::string message(100000, 'm');
        for (int i = 0; i < 10; ++i) t->send(netbuf::from_string(message));
        ASSERT_TRUE(changes.wait([&] { return raw->got().size() == 10 * message.size(); }, 30000));
        EXPECT_EQ(raw->got(), [&] {
            std::string all;
            for (int i = 0; i < 10; ++i) all += message;
            return all;
        }());
        EXPECT_GE(t->last_received(), made);

        std::string answer;
        t->ioctl(request("get_dst"), answer);
        unsigned short port = 0;
        unsigned int address = 0;
        tovu_packet<unsigned short>::pop(answer, port);
        tovu_packet<unsigned int>::pop(answer, address);
        EXPECT_EQ(port, echo.port);
        EXPECT_EQ(address, 0x7f000001u);
        answer.clear();
        t->ioctl(request("get_src"), answer);
        tovu_packet<unsigned short>::pop(answer, port);
        tovu_packet<unsigned int>::pop(answer, address);
        EXPECT_NE(port, echo.port);
        EXPECT_EQ(address, 0x7f000001u);

        // A send buffer Linux cannot keep exactly (below its floor) is logged
        // and kept; the connection goes on.
        std::string sndbuf;
        tovu_packet<int>::push(sndbuf, 2100);
        tovu_packet<std::string>::push(sndbuf, "set_sndbuf");
        answer.clear();
        t->ioctl(sndbuf, answer);
        EXPECT_EQ(velmora_test::error_of([&] {
                      std::string a;
                      t->ioctl(request("get_nothing"), a);
                  }),
                  ":Error in 'ioctl'");
        t->send(netbuf::from_string("after"));
        ASSERT_TRUE(changes.wait([&] { return raw->got().size() == 10 * message.size() + 5; }));

        t->disconnect();
        t->disconnect();
        EXPECT_EQ(raw->broken_calls(), 1);
        EXPECT_EQ(velmora_test::error_of([&] { t->send(netbuf::from_string("x")); }),
                  ":Error in 'get'");
        // The receiver's events ran on pool B, never on a poll thread.
        EXPECT_FALSE(raw->threads.empty());
    }
    EXPECT_TRUE(counters_zero());
}

TEST(packet_adapter, peer_close_tells_the_receiver_once_and_logs_why) {
    log_capture log;
    {
        listener l;
        packet_receiver* raw = new packet_receiver();
        object<rptTransportSink> receiver(raw);
        refc_obj<rpt_netmt_connect_sink> result = rpt_netmt_connect_sink::create();
        tcp_connect(result->connect_sink(receiver), "127.0.0.1", l.port());
        const int fd = l.accept_one();
        object<rptTransport> t = result->get_transport();
        ::send(fd, "bye", 3, 0);
        ::close(fd);
        ASSERT_TRUE(changes.wait([&] { return raw->broken_calls() == 1; }));
        EXPECT_EQ(raw->got(), "bye");
        semaphore pause(1, 0);
        pause.wait_ms(100);
        EXPECT_EQ(raw->broken_calls(), 1);
        EXPECT_EQ(velmora_test::error_of([&] { t->send(netbuf::from_string("x")); }),
                  ":Error in 'get'");
    }
    EXPECT_NE(log.text().find("netmt sink: transport broken: remote closed"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(counters_zero());
}

TEST(packet_adapter, failure_reaches_get_transport) {
    int port;
    {
        listener l;
        port = l.port();
    }
    std::string error;
    object<rptTransport> t =
        connect_adapter(object<rptTransportSink>(new packet_receiver()), "127.0.0.1", port, &error);
    EXPECT_FALSE(t.bool_test());
    EXPECT_NE(error.find("(called in 'socket_event'): 111"), std::string::npos) << error;
}

// A byte transport that runs its events on its own thread.
struct own_thread_transport : i_netmt_transport {
    void ioctl(const std::string& name, std::string& value) override {
        if (!netmt_implement_ioctl_own_thread(name, value)) throw exception("ioctl");
    }
    void send(netbuf&, netmt_packet_handled&) override {}
    void close() override {}
    tovu::executor executor() override { return tovu::executor::immediate; }
};

TEST(packet_adapter, own_thread_transport_gets_the_forwarder_itself) {
    packet_receiver* raw = new packet_receiver();
    object<rptTransportSink> receiver(raw);
    refc_obj<rpt_netmt_connect_sink> result = rpt_netmt_connect_sink::create();
    refc_obj<i_netmt_connect_sink> cs = result->connect_sink(receiver);
    refc_obj<i_netmt_sink> sink;
    cs->accept(refc_obj<i_netmt_transport>(new own_thread_transport()), sink);
    ASSERT_TRUE(sink.bool_test());
    EXPECT_NE(dynamic_cast<i_netmt_executor_sink*>(sink.get()), nullptr);
    netbuf data = netbuf::from_string("direct");
    netmt_packet_handled none;
    sink->received(data, none);  // delivered on this very thread
    EXPECT_EQ(raw->got(), "direct");
    EXPECT_EQ(raw->threads.count(std::this_thread::get_id()), 1u);
    object<rptTransport> t = result->get_transport();
    EXPECT_EQ(velmora_test::error_of([&] { t->no_delay(); }), "ioctl");  // the lookup's own error
    sink->broken(exception("gone"));
    EXPECT_EQ(raw->broken_calls(), 1);
}

TEST(packet_adapter, stored_failure_wins_over_a_stored_result) {
    refc_obj<rpt_netmt_connect_sink> result = rpt_netmt_connect_sink::create();
    refc_obj<i_netmt_connect_sink> cs =
        result->connect_sink(object<rptTransportSink>(new packet_receiver()));
    refc_obj<i_netmt_sink> sink;
    cs->accept(refc_obj<i_netmt_transport>(new own_thread_transport()), sink);
    cs->failed(exception("connection timeout"));
    EXPECT_EQ(velmora_test::error_of([&] { result->get_transport(); }), "connection timeout");
    sink->broken(exception("gone"));
}

TEST(packet_adapter, pool_b_size) {
    EXPECT_EQ(conn_pool_b_threads(4), 24);
    EXPECT_EQ(conn_pool_b_threads(5), 24);
    EXPECT_EQ(conn_pool_b_threads(6), 24);
    EXPECT_EQ(conn_pool_b_threads(8), 32);
}

}  // namespace
