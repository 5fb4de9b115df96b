// The server connection multiplexer: frames and answers fed by hand, and
// whole connections to the local relay over loopback TCP.
#include "tovu-rpt/net/rpt_mux.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/net/tests/conn_fixture.h"
#include "tovu-rpt/net/conn_targets.h"
#include "tovu-rpt/net/connection_def.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "tovu-rpt/net/tls_packet.h"
#include "tovu-rpt/net/tests/tls_support.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using conn_test::capture_transport;
using conn_test::log_capture;
using tovu::object;
using tovu::rptMux;
using velmora_test::scoped_env;

velmora_test::netbuf_start g_netbuf;

// Woken by everything a recording sink hears and each write of a
// recording transport.
// Never destroyed: a worker may still notify it while the process ends.
velmora_test::waiter& changes = *new velmora_test::waiter;

// Declared before a lock, it wakes the waits once the lock is let go.
struct notify_after {
    ~notify_after() { changes.notify(); }
};

// Everything the multiplexer reports upward.
class recording_sink : public tovu::rptMuxSink {
public:
    void queue_empty() override {}
    void broken() override {
        const notify_after n;
        std::lock_guard<std::mutex> g(m);
        ++broken_count;
    }
    void received(long long channel, netbuf& data) override {
        const notify_after n;
        std::lock_guard<std::mutex> g(m);
        data_by_channel[channel] += data.to_string();
    }
    void channel_error(long long channel, std::string text) override {
        const notify_after n;
        std::lock_guard<std::mutex> g(m);
        errors.push_back(std::to_string(channel) + " " + text);
    }
    void channel_closed(long long channel) override {
        const notify_after n;
        std::lock_guard<std::mutex> g(m);
        closed.push_back(channel);
    }
    void pong(const netbuf& data) override {
        const notify_after n;
        std::lock_guard<std::mutex> g(m);
        pongs.push_back(data.to_string());
    }
    // Adds up the sizes; one test uses the sum to see that timings are reported at all.
    void packet_timing(int bytes, long) override {
        const notify_after n;
        std::lock_guard<std::mutex> g(m);
        frame_bytes += bytes;
    }
    void service_address(const std::string& address, const std::string& ports, int& here) override {
        const notify_after n;
        std::lock_guard<std::mutex> g(m);
        // Notes the server's own value of here, before force_here may replace it for the caller.
        services.push_back(address + ":" + ports + " " + std::to_string(here));
        if (force_here >= 0)
            here = force_here;
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads still
    // report. The caller must not hold the sink's lock, as one thread cannot take a std::mutex
    // twice.
    template <class T>
    T get(const T& field) {
        std::lock_guard<std::mutex> g(m);
        return field;
    }

    std::mutex m;
    int broken_count = 0;
    std::map<long long, std::string> data_by_channel;
    std::vector<std::string> errors;
    std::vector<long long> closed;
    std::vector<std::string> pongs;
    std::vector<std::string> services;
    long long frame_bytes = 0;
    // Negative leaves the server's Service-Here as it came; 0 or more is written back through
    // service_address.
    int force_here = -1;
};

// A private configuration store for each test.
struct config_home {
    // Declared first because the variables are made from its path; members are destroyed in
    // reverse, so the folder also outlasts them.
    velmora_test::temp_dir dir{"mux"};
    scoped_env home{"HOME", dir.path().c_str()};
    scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
    scoped_env data{"XDG_DATA_HOME", (dir / "data").c_str()};
};

std::string frame(unsigned long long channel, const std::string& payload) {
    return rptMux::pack_pkt(channel, netbuf::from_string(payload)).to_string();
}

// Fields go in first and the command name last, because the packet is read from its end: the name
// comes out first and tells which fields to expect.
std::string control(const char* command, netbuf fields = netbuf()) {
    tovu_packet<std::string>::push(fields, std::string(command));
    return fields.to_string();
}

std::string packed(const std::map<std::string, std::string>& m) {
    netbuf out;
    tovu_packet<std::map<std::string, std::string>>::push(out, m);
    return out.to_string();
}

// The value of the Connection-Data header: a packed string map in base64. An empty cert still
// leaves the key_cs entry in the map.
std::string connection_data(const std::string& grid, const std::string& cert) {
    return xstd::encode_base64(netbuf::from_string(
                                   packed({{"grid_id", "g-1"}, {"grid_name", grid}, {"cp_protocol", "7"}, {"key_cs", cert}})))
        .to_string();
}

// extra holds whole header lines, each with its own CRLF; the CRLF after it makes the blank line
// that ends the head.
std::string answer(const std::string& extra, int code = 200, const std::string& protocol = "MUXV2") {
    return "HTTP/1.0 " + std::to_string(code) + " OK\r\nServer: relay 1 node-a.example\r\nProtocol: " + protocol +
           "\r\nConnection-Data: " + connection_data("Grid One", "") + "\r\n" + extra + "\r\n";
}

// A strict-mode multiplexer over a recording transport: start_and_wait runs
// on a thread of its own while the test plays the server.
struct hand_fed {
    explicit hand_fed(const std::string& original = "relay.example:443", const std::string& target = "relay.example")
        : sink(new recording_sink()),
          mux(new rptMux(object<tovu::rptMuxSink>(sink.get()), original, target, "", "", xstd::storage_user,
                         "Velmora")),
          transport(new capture_transport()) {
        transport->set_sink(object<rptTransportSink>(mux.get()));
        // Writes wake the waits on changes, which start() needs to see the request go out.
        transport->changes = &changes;
    }
    ~hand_fed() {
        // A thread still joinable at its destruction would end the process. The join also keeps
        // the mux and its store in place until start_and_wait is done.
        if (starter.joinable())
            starter.join();
        mux->disconnect();
    }
    void start(tovu::at_ssl_mode mode = tovu::at_ssl_strict, long timeout = 30) {
        // Exceptions cannot leave the thread, so the result is kept as text. The two reconnect
        // requests are rethrown as plain exceptions, which puts the address and ports into that
        // text where a test can compare them.
        starter = std::thread([this, mode, timeout] { outcome = velmora_test::error_of([&] {
            try {
                mux->start_and_wait(object<rptTransport>(transport.get()), timeout, mode);
            } catch (const rptMux::servicereconnect& r) {
                throw tovu::exception("servicereconnect " + r.address + " " + r.ports);
            } catch (const rptMux::georeconnect&) {
                throw tovu::exception("georeconnect");
            }
        }); });
        // Returns once the request is written, so an answer delivered next cannot come before it.
        ASSERT_TRUE(changes.wait([&] { return transport->sent_count() > 0; }));
    }
    // The join makes the thread's write to outcome visible here. Call it once per start(); the
    // destructor then finds nothing to join.
    std::string finish() {
        starter.join();
        return outcome;
    }
    // Runs the mux's receiving side on the calling thread, so whatever a delivery causes in the
    // sink can be checked right after it.
    void deliver(const std::string& bytes) { mux->received(netbuf::from_string(bytes)); }

    // Declared first, so the private store is in place before the mux is built and remains until
    // after it is gone.
    config_home config;
    object<recording_sink> sink;
    object<rptMux> mux;
    object<capture_transport> transport;
    std::thread starter;
    std::string outcome;
};

TEST(rpt_mux_frames, reader_takes_whole_frames_and_refuses_bad_lengths) {
    // Largest legal frame, then the partial and refused forms.
    std::string big(0xFFFFFF - 1, 'x');
    // The length counts the channel number too: one byte for channel 7 and 0xFFFFFE of payload
    // make exactly 0xFFFFFF. Channel 300 needs a two-byte varint.
    netbuf buffer = netbuf::from_string(frame(7, big) + frame(300, "tail"));
    unsigned long long channel = 0;
    netbuf payload;
    ASSERT_TRUE(rptMux::unpack_pkt(buffer, channel, payload));
    EXPECT_EQ(channel, 7u);
    EXPECT_EQ(payload.size(), 0xFFFFFF - 1);
    ASSERT_TRUE(rptMux::unpack_pkt(buffer, channel, payload));
    EXPECT_EQ(channel, 300u);
    EXPECT_EQ(payload.to_string(), "tail");
    EXPECT_EQ(buffer.size(), 0);

    // With an empty outcome unpack_pkt returns false and waits for more; otherwise it throws an
    // error that names it. The frame 02 80 80 announces two bytes, both with the continuation bit,
    // so the channel number would run on outside the frame. Nine ff and 01 encode 2^64 - 1, which
    // must not wrap into a small length.
    struct bad_case {
        std::string bytes;
        const char* outcome;  // "" incomplete
    } cases[] = {
        {"", ""},
        {"\x85", ""},                          // length varint unfinished
        {"\x05\x02pa", ""},                    // body incomplete
        {std::string("\x00", 1), "unpack_pkt"},  // no room for the channel
        {"\x02\x80\x80", "unpack_pkt"},        // channel runs past the frame
        {"\x80\x80\x80\x08", "unpack_pkt"},    // 0x1000000
        {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "unpack_pkt"},
    };
    for (const bad_case& c : cases) {
        netbuf b = netbuf::from_string(c.bytes);
        std::string got = velmora_test::error_of([&] {
            // A frame taken by mistake becomes an error of its own, which fails the check for both
            // kinds of case.
            if (rptMux::unpack_pkt(b, channel, payload))
                throw tovu::exception("took a frame");
        });
        if (*c.outcome)
            EXPECT_NE(got.find(c.outcome), std::string::npos) << velmora_test::hex(c.bytes) << " " << got;
        else
            EXPECT_EQ(got, velmora_test::no_error) << velmora_test::hex(c.bytes);
    }
}

TEST(rpt_mux_handshake, request_lines_follow_mode_and_options) {
    // The mode decides the Connection-Data line: SSL in strict mode, 1 in internal mode. In the
    // second row the additional text 12:desk/rest comes out as "Service: desk". geo and service
    // grant the reconnect permissions before the request is built.
    struct request_case {
        tovu::at_ssl_mode mode;
        std::string target;
        bool geo, service;
        std::string additional;
        std::vector<std::string> expected;  // lines between the first and "Lb-Support: 1"
    } cases[] = {
        {tovu::at_ssl_strict, "relay.example", false, false, "",
         {"Connection-Data: SSL", "Udp-Service-Access: 1", "Connection-Target-Original: o.example",
          "Connection-Target: relay.example", "Connection-Service: Velmora"}},
        {tovu::at_ssl_internal, "*.grid.example", true, true, "12:desk/rest",
         {"Connection-Data: 1", "Udp-Service-Access: 1", "Check-Last-Public-Ip: ?", "Service-Address: Velmora",
          "Service: desk", "Connection-Target-Original: o.example", "Connection-Target: *.grid.example",
          "Connection-Service: Velmora", "Connection-No-Reverse-Proxy: 1"}},
        // Not eligible for the public address check: a balancer prefix, no
        // wildcard, a numbered server.
        {tovu::at_ssl_strict, "-3-.*.grid.example", true, false, "x/y",
         {"Connection-Data: SSL", "Udp-Service-Access: 1", "Connection-Target-Original: o.example",
          "Connection-Target: -3-.*.grid.example", "Connection-Service: Velmora"}},
        {tovu::at_ssl_strict, "server7*", true, false, "", {"Connection-Data: SSL", "Udp-Service-Access: 1",
          "Connection-Target-Original: o.example", "Connection-Target: server7*", "Connection-Service: Velmora"}},
        {tovu::at_ssl_strict, "server*", true, false, "", {"Connection-Data: SSL", "Udp-Service-Access: 1",
          "Check-Last-Public-Ip: ?", "Connection-Target-Original: o.example", "Connection-Target: server*",
          "Connection-Service: Velmora"}},
    };
    for (const request_case& c : cases) {
        // A fresh store for each row, so nothing saved under an earlier one can change the
        // request.
        config_home config;
        object<recording_sink> sink(new recording_sink());
        object<rptMux> mux(
            new rptMux(object<tovu::rptMuxSink>(sink.get()), "o.example", c.target, c.additional, "", xstd::storage_user, "Velmora"));
        if (c.geo)
            mux->allow_georeconnect();
        if (c.service)
            mux->allow_servicereconnect("Velmora", true);
        object<capture_transport> t(new capture_transport());
        // With a timeout of 0 the call writes the request and then fails for want of an answer, so
        // the row needs no server thread.
        EXPECT_NE(velmora_test::error_of([&] { mux->start_and_wait(object<rptTransport>(t.get()), 0, c.mode); }),
                  velmora_test::no_error);
        std::vector<std::string> lines;
        std::istringstream in(t->take());
        for (std::string line; std::getline(in, line);) {
            ASSERT_FALSE(line.empty());
            // getline cuts at the newline only, so the carriage return is still there. The blank
            // line that ends the request arrives as a lone one and turns into the empty last
            // entry.
            ASSERT_EQ(line.back(), '\r');
            line.pop_back();
            lines.push_back(line);
        }
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), "MUXV2 / HTTP/1.0");
        EXPECT_EQ(lines[lines.size() - 2], "Lb-Support: 1");
        EXPECT_EQ(lines.back(), "");
        // Leaves out the request line in front and the Lb-Support and blank lines behind.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 2), c.expected) << c.target;
    }
}

TEST(rpt_mux_handshake, split_answer_is_assembled_and_frames_after_it_wait_for_the_next_delivery) {
    hand_fed h;
    h.start();
    // The port list starts with an empty entry, which is passed over for 5000, and an IPv6 address
    // has to be put in brackets before the port.
    const std::string head = answer("Udp-Service-Address: ::1\r\nUdp-Service-Ports: ,5000,6000\r\n");
    // Cuts the head inside the name of the Server header.
    h.deliver(head.substr(0, 20));
    h.deliver(head.substr(20) + frame(5, "early"));
    EXPECT_EQ(h.finish(), velmora_test::no_error);
    EXPECT_EQ(h.mux->get_server(), "node-a.example");
    EXPECT_EQ(h.mux->udp_destination(), "[::1]:5000");
    // grid_name from the header appears here as grid_conf, with the blank as + and the hyphen as
    // %2d; the key_cs entry is not part of it.
    EXPECT_EQ(h.mux->get_connection_def(), "cp_protocol=7&grid_conf=Grid+One&grid_id=g%2d1");
    // The frame that came with the head is kept but not handed up yet; the next delivery brings
    // out both.
    EXPECT_EQ(h.sink->get(h.sink->data_by_channel).count(5), 0u);
    h.deliver(frame(6, "late"));
    auto data = h.sink->get(h.sink->data_by_channel);
    EXPECT_EQ(data[5], "early");
    EXPECT_EQ(data[6], "late");
}

TEST(rpt_mux_handshake, refusals_fail_at_once_and_redirections_throw) {
    // Service-Here 1 keeps the connection, unless the sink overwrites it with 0, and then the
    // redirect is thrown after all; 2 redirects as well. An empty outcome stands for a handshake
    // that succeeds.
    struct answer_case {
        std::string answer;
        int force_here;
        std::string outcome;
    } cases[] = {
        {answer("", 503), -1, "start_and_wait"},
        {answer("", 200, "MUXV1"), -1, "start_and_wait"},
        {"HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nConnection-Data: %%%%\r\n\r\n", -1, "start_and_wait"},
        {answer("Service-Address: other.example\r\nService-Ports: 443,80\r\nService-Here: 2\r\n"), -1,
         "servicereconnect other.example 443,80"},
        {answer("Service-Address: other.example\r\nService-Ports: 443\r\nService-Here: 1\r\n"), -1, ""},
        {answer("Service-Address: other.example\r\nService-Ports: 443\r\nService-Here: 1\r\n"), 0,
         "servicereconnect other.example 443"},
        // The original host itself: no redirect, no notice.
        {answer("Service-Address: relay.example\r\nService-Ports: 443\r\nService-Here: 0\r\n"), -1, ""},
        {answer("Public-Ip: 192.0.2.7\r\nGeoreconnect: 1\r\n"), -1, "georeconnect"},
    };
    for (const answer_case& c : cases) {
        hand_fed h("relay.example:443", "*.grid.example");
        h.mux->allow_georeconnect();
        h.mux->allow_servicereconnect("Velmora", true);
        h.sink->force_here = c.force_here;
        const int64_t begun = tovu::relative_time();
        // The timeout is twice the 30 s bound checked below, so finishing inside it shows that the
        // answer ended the wait and not the clock.
        h.start(tovu::at_ssl_strict, 60);
        h.deliver(c.answer);
        const std::string got = h.finish();
        EXPECT_LT(tovu::relative_time() - begun, 30000);
        if (c.outcome.empty())
            EXPECT_EQ(got, velmora_test::no_error) << c.answer;
        else
            EXPECT_NE(got.find(c.outcome), std::string::npos) << c.answer << " -> " << got;
    }
}

TEST(rpt_mux_control, control_messages_reach_the_sink_and_bad_frames_end_the_mux) {
    log_capture log;
    hand_fed h;
    h.start();
    h.deliver(answer(""));
    ASSERT_EQ(h.finish(), velmora_test::no_error);

    // Numbers start at 2, since 0 carries control messages and 1 the TLS stream.
    EXPECT_EQ(h.mux->open_channel("VORQRPC", true), 2);
    EXPECT_EQ(h.mux->open_channel("VORQMSG", false), 3);
    // Throws away the request and the two channel openings, so the next take holds the ping alone.
    h.transport->take();
    h.mux->ping(netbuf::from_string("abc"));
    netbuf fields;
    tovu_packet<netbuf>::push(fields, netbuf::from_string("abc"));
    EXPECT_EQ(h.transport->take(), frame(0, control("ping", fields)));
    // Strict mode asks for plain channels and refuses channel keys.
    EXPECT_NE(velmora_test::error_of([&] { h.mux->get_c2c_ssl_keys(nullptr, nullptr); }), velmora_test::no_error);

    netbuf closed, failed, pong;
    tovu_packet<long long>::push(closed, 3);
    // The text goes in before the number because the reader takes them from the end: command,
    // channel, text.
    tovu_packet<std::string>::push(failed, "unknown channel");
    tovu_packet<long long>::push(failed, 2);
    tovu_packet<netbuf>::push(pong, netbuf::from_string("abc"));
    // All six frames come in one delivery. The unknown command and the stealth pong must be passed
    // over without a report or a break, or the data frame behind them would be lost.
    h.deliver(frame(0, control("channel-closed", closed)) + frame(0, control("channel-error", failed)) +
              frame(0, control("pong", pong)) + frame(0, control("pong-stealth")) + frame(0, control("unheard")) +
              frame(2, "data"));
    EXPECT_EQ(h.sink->get(h.sink->closed), std::vector<long long>{3});
    EXPECT_EQ(h.sink->get(h.sink->errors), std::vector<std::string>{"2 unknown channel"});
    EXPECT_EQ(h.sink->get(h.sink->pongs), std::vector<std::string>{"abc"});
    EXPECT_EQ(h.sink->get(h.sink->data_by_channel)[2], "data");
    EXPECT_EQ(h.sink->get(h.sink->broken_count), 0);

    // Channel 1 has no TLS stream in strict mode.
    h.deliver(frame(1, "tls?"));
    EXPECT_EQ(h.sink->get(h.sink->broken_count), 1);
    EXPECT_TRUE(log.has("SSL channel not negotiated, cannot receive"));
    EXPECT_TRUE(log.has("mux error: "));
    EXPECT_EQ(h.transport->disconnects, 1);
    // After the break the mux refuses to send rather than dropping the data silently.
    EXPECT_NE(velmora_test::error_of([&] { h.mux->send(2, netbuf::from_string("x")); }), velmora_test::no_error);
}

TEST(rpt_mux_control, oversized_frame_ends_the_mux) {
    // The first is length 0x1000000, one over the limit; the second is length 0, which leaves no
    // room for a channel. The explicit size keeps the zero byte in the string.
    for (const std::string& bad : {std::string("\x80\x80\x80\x08", 4), std::string("\x00", 1)}) {
        hand_fed h;
        h.start();
        h.deliver(answer(""));
        ASSERT_EQ(h.finish(), velmora_test::no_error);
        h.deliver(bad);
        EXPECT_EQ(h.sink->get(h.sink->broken_count), 1);
    }
}

TEST(rpt_mux_control, keys_wait_probes_with_plain_pings_and_gives_up_after_silence) {
    log_capture log;
    config_home config;
    object<recording_sink> sink(new recording_sink());
    // The certificate handed over here is the one the mux starts TLS with, since the answer brings
    // an empty one. The server thread answers the request but never sends a byte of TLS, so the
    // keys cannot arrive and the wait has to end by itself.
    object<rptMux> mux(new rptMux(object<tovu::rptMuxSink>(sink.get()), "relay.example", "relay.example", "",
                                  packed({{"key_cs", velmora_test::read_file(net_test::material() / "ca.pem")}}),
                                  xstd::storage_user, ""));
    object<capture_transport> t(new capture_transport());
    t->set_sink(object<rptTransportSink>(mux.get()));
    t->changes = &changes;
    // Slow enough that a loaded machine still wakes the wait before the
    // scaled 15 s of silence have passed.
    velmora_test::scoped_time_scale time_scale(5);
    std::thread server([&] {
        changes.wait([&] { return t->sent_count() > 0; });
        mux->received(netbuf::from_string(answer("")));
    });
    const std::string outcome = velmora_test::error_of(
        [&] { mux->start_and_wait(object<rptTransport>(t.get()), 30, tovu::at_ssl_internal); });
    server.join();
    time_scale.set(1);
    EXPECT_NE(outcome.find("start_and_wait"), std::string::npos) << outcome;
    EXPECT_TRUE(log.has("using saved server certificate"));
    EXPECT_TRUE(log.has("SSL handshake timeout"));
    std::vector<std::string> packets;
    {
        std::lock_guard<std::mutex> g(t->m);
        packets = t->packets;
    }
    // The request, at least one TLS packet and at least one probe.
    ASSERT_GE(packets.size(), 3u);
    // The key request travels in the TLS stream, the probes outside it.
    netbuf first = netbuf::from_string(packets[1]);
    unsigned long long channel = 0;
    netbuf payload;
    ASSERT_TRUE(rptMux::unpack_pkt(first, channel, payload));
    EXPECT_EQ(channel, 1u);
    EXPECT_EQ(packets.back(), frame(0, control("ping-stealth")));
    mux->disconnect();
}

// The relay on a free loopback port with the example settings and keys of
// the test's own.
struct relay : at_test::relay {
    explicit relay(const std::string& key_dir, const std::vector<std::string>& extra = {})
        : at_test::relay(with_keys(key_dir, extra)) {}
    // Static because it runs to build the base class's argument, before the relay object exists.
    // The fixed options go in front of the test's own.
    static std::vector<std::string> with_keys(const std::string& key_dir, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--key-dir", key_dir, "--settings", source("relay/settings.example.json")});
        return extra;
    }
};

// A multiplexer over a fresh TCP connection to the relay.
struct relay_client {
    // original is the configured target, under which the certificate pin is kept; the connection
    // itself goes to the loopback address in any case. Tests can so change relays under one
    // target, or targets on one relay.
    relay_client(int port, const std::string& original = "relay.test")
        : sink(new recording_sink()),
          mux(new rptMux(object<tovu::rptMuxSink>(sink.get()), original, "127.0.0.1", "", "", xstd::storage_user,
                         "Velmora")) {
        tovu::refc_obj<tovu::rpt_netmt_connect_sink> result = tovu::rpt_netmt_connect_sink::create();
        // The mux is the receiver from the moment of connecting; the transport for the other
        // direction is kept until start() hands it over.
        tovu::tcp_connect(result->connect_sink(object<rptTransportSink>(mux.get())), "127.0.0.1", port);
        transport = result->get_transport();
    }
    ~relay_client() { mux->disconnect(); }
    // Blocks the calling thread, as the relay answers on its own. A service redirect comes back as
    // text with its address and ports, success as no_error.
    std::string start(long timeout = 30) {
        return velmora_test::error_of([&] {
            try {
                mux->start_and_wait(transport, timeout, tovu::at_ssl_internal);
            } catch (const rptMux::servicereconnect& r) {
                throw tovu::exception("servicereconnect " + r.address + " " + r.ports);
            }
        });
    }
    object<recording_sink> sink;
    object<rptMux> mux;
    object<rptTransport> transport;
};

// Exactly one break: the first is waited for, then the mux is told to
// disconnect once more, which runs after whatever the break set off and
// must find nobody left to tell; only then is the count final.
inline int breaks_once_settled(relay_client& c, int ms = 60000) {
    // No break within ms gives 0, so comparing with 1 fails for a missing break and for a second
    // one alike.
    if (!changes.wait([&] { return c.sink->get(c.sink->broken_count) >= 1; }, ms))
        return 0;
    c.mux->disconnect();
    return c.sink->get(c.sink->broken_count);
}


// "result 0" is the text calls' ping; the relay answers it in kind.
const std::string rpc_ping = "9\nresult 0\n";

TEST(rpt_mux_relay, handshake_keys_channels_ping_and_broken) {
    log_capture log;
    config_home config;
    velmora_test::temp_dir keys{"keys"};
    relay r(keys / "k");
    {
        relay_client c(r.port);
        ASSERT_EQ(c.start(), velmora_test::no_error);
        EXPECT_TRUE(log.has("saving server provided certificate"));
        EXPECT_TRUE(log.has("using server provided connection keys"));
        std::string key, cert;
        c.mux->get_c2c_ssl_keys(&key, &cert);
        EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos);
        EXPECT_NE(cert.find("CERTIFICATE"), std::string::npos);
        EXPECT_EQ(c.mux->get_server(), "server1.relay.local");

        const long long secure = c.mux->open_channel("VORQRPC", true);
        const long long plain = c.mux->open_channel("VORQRPC", false);
        // Opening a service the relay lacks still yields a number here; the refusal comes later as
        // a channel error for that number.
        const long long unknown = c.mux->open_channel("NO-SUCH", true);
        EXPECT_EQ(secure, 2);
        c.mux->send(secure, netbuf::from_string(rpc_ping));
        c.mux->send(plain, netbuf::from_string(rpc_ping));
        c.mux->ping(netbuf::from_string("are you there"));
        // Waits for all four answers together, as their order across channels is not fixed. d is a
        // copy, so indexing it adds nothing to the sink's map.
        ASSERT_TRUE(changes.wait([&] {
            auto d = c.sink->get(c.sink->data_by_channel);
            return d[secure] == rpc_ping && d[plain] == rpc_ping && !c.sink->get(c.sink->pongs).empty() &&
                   !c.sink->get(c.sink->errors).empty();
        }));
        EXPECT_EQ(c.sink->get(c.sink->pongs), std::vector<std::string>{"are you there"});
        EXPECT_EQ(c.sink->get(c.sink->errors), std::vector<std::string>{std::to_string(unknown) + " unknown channel"});
        EXPECT_GT(c.sink->get(c.sink->frame_bytes), 0);

        // The relay drops its connections, and the sink must hear of it exactly once.
        EXPECT_NE(r.admin("kill-conns").find("\"ok\": true"), std::string::npos);
        EXPECT_EQ(breaks_once_settled(c), 1);
    }
    // The second connection sends the key digest it holds and keeps its keys.
    relay_client again(r.port);
    // The first client is gone by now, and this one finds what it saved in the same config_home.
    ASSERT_EQ(again.start(), velmora_test::no_error);
    EXPECT_TRUE(log.has("using cached connection keys"));
    EXPECT_TRUE(log.has("using saved server certificate"));
}

// On a secure channel the limit holds for the frame inside the TLS stream;
// the stream's own frames are the sender's business and never reach it.
TEST(rpt_mux_relay, largest_frame_passes_and_one_byte_more_ends_the_connection) {
    config_home config;
    velmora_test::temp_dir keys{"keys"};
    relay r(keys / "k");
    // One relay serves both rounds and its log keeps growing, so the refusals expected in it grow
    // by one a round.
    size_t refusals = 0;
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "plain");
        relay_client c(r.port);
        ASSERT_EQ(c.start(), velmora_test::no_error);
        // The relay drops data for a channel it has closed: the session
        // channel outside a session is one.
        const long long l2 = c.mux->open_channel("VORQL2", secure);
        ASSERT_TRUE(changes.wait([&] { return !c.sink->get(c.sink->errors).empty(); }));
        // An empty frame is a one-byte length and the channel number; without the first byte it
        // shows how much of the limit the number takes. For channel 2 that is 1 byte, leaving
        // 0xFFFFFE for the payload.
        const std::string channel_field = rptMux::pack_pkt(l2, netbuf()).to_string().substr(1);
        c.mux->send(l2, netbuf::from_string(std::string(0xFFFFFF - channel_field.size(), 'm')));
        // An answer to this ping shows the connection outlived the largest frame.
        c.mux->ping(netbuf::from_string("after"));
        // One answer per ping: the next ping's answer comes after any second one.
        c.mux->ping(netbuf::from_string("settle"));
        ASSERT_TRUE(changes.wait([&] { return c.sink->get(c.sink->pongs).size() >= 2; }, 60000));
        EXPECT_EQ(c.sink->get(c.sink->pongs), (std::vector<std::string>{"after", "settle"}));
        // One more byte makes the length 0x1000000, which is the 16777216 looked for in the
        // relay's log.
        c.mux->send(l2, netbuf::from_string(std::string(0xFFFFFF - channel_field.size() + 1, 'm')));
        EXPECT_EQ(breaks_once_settled(c), 1);
        const std::string log = r.log();
        size_t seen = 0;
        for (size_t at = log.find("frame length 16777216"); at != std::string::npos;
             at = log.find("frame length 16777216", at + 1))
            ++seen;
        EXPECT_EQ(seen, ++refusals);
    }
}

TEST(rpt_mux_relay, refused_handshake_and_service_redirect) {
    config_home config;
    velmora_test::temp_dir keys{"keys"};
    {
        relay r(keys / "k", {"--service-address", "elsewhere.relay.local:443,80", "--service-here", "0"});
        // Refuses a single handshake: the first client uses it up, and the second one gets as far
        // as the redirect.
        EXPECT_NE(r.admin("refuse-mux 1").find("\"ok\": true"), std::string::npos);
        relay_client refused(r.port);
        const int64_t begun = tovu::relative_time();
        EXPECT_NE(refused.start(60).find("start_and_wait"), std::string::npos);
        EXPECT_LT(tovu::relative_time() - begun, 30000);

        relay_client redirected(r.port);
        redirected.mux->allow_servicereconnect("Velmora", true);
        EXPECT_EQ(redirected.start(), "servicereconnect elsewhere.relay.local 443,80");
        // The sink is told the address, with here as 0, before the redirect is thrown out of the
        // start.
        EXPECT_EQ(redirected.sink->get(redirected.sink->services),
                  std::vector<std::string>{"elsewhere.relay.local:443,80 0"});
    }
}

TEST(rpt_mux_relay, pinned_certificate_belongs_to_the_configured_target) {
    log_capture log;
    config_home config;
    velmora_test::temp_dir keys{"keys"};
    {
        // The first relay and its client end with this block; what remains is the pin in the
        // store.
        relay first(keys / "a");
        relay_client c(first.port, "relay.test");
        ASSERT_EQ(c.start(), velmora_test::no_error);
    }
    relay replaced(keys / "b");
    // Same grid name in the answer, another certificate: the pin of the
    // configured target refuses it.
    const std::string pin = xstd::get_config_dir_ex(xstd::storage_user, "Server pins\\relay.test\\key_cs");
    const std::string first_pin = velmora_test::read_file(pin);
    // Without a pin in the file the comparison after the refusal would prove nothing.
    ASSERT_FALSE(first_pin.empty());
    relay_client same_target(replaced.port, "relay.test");
    const std::string refused = same_target.start();
    // The refusal names the certificate and its pin, not the step it ended in.
    EXPECT_NE(refused.find("not the one pinned in " + pin), std::string::npos) << refused;
    EXPECT_EQ(refused.find("'start_and_wait'"), std::string::npos) << refused;
    EXPECT_EQ(breaks_once_settled(same_target), 1);
    // The refused certificate must not replace the pin, or the next contact would accept it.
    EXPECT_EQ(velmora_test::read_file(pin), first_pin);
    // A target never seen before takes the server's certificate on first contact.
    relay_client other_target(replaced.port, "relay2.test");
    EXPECT_EQ(other_target.start(), velmora_test::no_error);
}

TEST(rpt_mux_relay, a_first_contact_that_cannot_keep_its_pin_trusts_nothing) {
    log_capture log;
    config_home config;
    velmora_test::temp_dir keys{"keys"};
    const std::string pin = xstd::get_config_dir_ex(xstd::storage_user, "Server pins\\relay.test\\key_cs");
    // A folder where the pin's file goes: the pin cannot be written.
    std::filesystem::create_directories(pin);
    {
        relay first(keys / "a");
        relay_client c(first.port, "relay.test");
        const std::string failed = c.start();
        // Going on without a pin would let a later server with another certificate pass as first
        // contact, so the handshake fails and names the pin's path.
        EXPECT_NE(failed.find("cannot be pinned in " + pin), std::string::npos) << failed;
    }
    // The next contact, to another server, is refused nothing: it is the
    // first one that pins.
    std::filesystem::remove(pin);
    relay replaced(keys / "b");
    {
        relay_client c(replaced.port, "relay.test");
        ASSERT_EQ(c.start(), velmora_test::no_error);
    }
    const std::string pinned = velmora_test::read_file(pin);
    // b/server.pem is the certificate of the relay just met, and the pin is byte for byte the
    // same.
    EXPECT_EQ(pinned, velmora_test::read_file(keys / "b/server.pem"));
    // From here on the pin stands: the first server is refused.
    relay first_again(keys / "a");
    relay_client c(first_again.port, "relay.test");
    EXPECT_NE(c.start().find("not the one pinned"), std::string::npos);
    EXPECT_EQ(velmora_test::read_file(pin), pinned);
}

// Files under root holding text, outside skip.
std::vector<std::string> files_holding(const std::string& root, const std::string& text, const std::string& skip) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = e.path().string();
        // skip is compared as text with the start of each path, so it must be spelt the way the
        // iterator builds paths from root.
        if (path.compare(0, skip.size(), skip) == 0 || !e.is_regular_file()) continue;
        if (velmora_test::read_file(path).find(text) != std::string::npos) out.push_back(path);
    }
    return out;
}

TEST(rpt_mux_relay, the_private_connection_key_lives_in_the_secret_store) {
    config_home config;
    velmora_test::temp_dir keys{"keys"};
    relay r(keys / "k");
    const std::string secrets = config.dir / "data";
    const std::string account = "Grid\\local\\key_cc_key";
    std::string key;
    {
        relay_client c(r.port);
        ASSERT_EQ(c.start(), velmora_test::no_error);
        c.mux->get_c2c_ssl_keys(&key, nullptr);
    }
    EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos);
    // The secret store itself is left out of the search; anywhere else in the private home the key
    // must not appear.
    EXPECT_EQ(files_holding(config.dir.path(), "PRIVATE KEY", secrets), std::vector<std::string>{});
    EXPECT_EQ(xstd::get_secure_value(xstd::storage_user, account), key);

    // A key an older version left as a plain grid setting is read and moved
    // (the relay answers "connection-keys-cached", so nothing new arrives).
    xstd::delete_secure_value(xstd::storage_user, account);
    tovu::connection_def("local", "local", "1", xstd::storage_user).set_grid_setting("key_cc_key", key);
    // Makes sure the plain copy exists, since otherwise its absence later would say nothing about
    // the move.
    ASSERT_EQ(files_holding(config.dir.path(), "PRIVATE KEY", secrets).size(), 1u);
    relay_client again(r.port);
    ASSERT_EQ(again.start(), velmora_test::no_error);
    std::string moved;
    again.mux->get_c2c_ssl_keys(&moved, nullptr);
    EXPECT_EQ(moved, key);
    EXPECT_EQ(files_holding(config.dir.path(), "PRIVATE KEY", secrets), std::vector<std::string>{});
    EXPECT_EQ(xstd::get_secure_value(xstd::storage_user, account), key);
}

TEST(rpt_mux_relay, strict_mode_over_a_tls_transport_opens_plain_channels) {
    config_home config;
    velmora_test::temp_dir keys{"keys"};
    // Port 0 lets the system pick a free port, which the relay reports in tls_port.
    relay r(keys / "k", {"--tls-port", "0"});
    ASSERT_NE(r.tls_port, 0);
    object<recording_sink> sink(new recording_sink());
    // These key values need not be real, as strict mode drops them.
    object<rptMux> mux(new rptMux(object<tovu::rptMuxSink>(sink.get()), "relay.test", "127.0.0.1", "",
                                  packed({{"key_cs", "not used"}, {"key_cc_key", "k"}, {"key_cc_cert", "c"}}), xstd::storage_user, "Velmora"));
    object<tovu::mbedtls_ctx> context(new tovu::mbedtls_ctx());
    context->set_verify_peer(true);
    context->use_trusted_ca(velmora_test::read_file(keys / "k/server.pem"), "");
    // The layers are mux, TLS and TCP from the top. The TLS layer is the receiver of the
    // connection and is started on it before the mux starts on the TLS layer, since the mux's
    // request already has to travel through it.
    object<tovu::rptMBEDTLS> tls(new tovu::rptMBEDTLS(object<rptTransportSink>(mux.get()), context, false));
    tovu::refc_obj<tovu::rpt_netmt_connect_sink> result = tovu::rpt_netmt_connect_sink::create();
    tovu::tcp_connect(result->connect_sink(object<rptTransportSink>(tls.get())), "127.0.0.1", r.tls_port);
    tls->start(result->get_transport());
    ASSERT_EQ(velmora_test::error_of(
                  [&] { mux->start_and_wait(object<rptTransport>(tls.get()), 30, tovu::at_ssl_strict); }),
              velmora_test::no_error);
    // Keys given to the constructor are dropped in this mode.
    EXPECT_NE(velmora_test::error_of([&] { mux->get_c2c_ssl_keys(nullptr, nullptr); }), velmora_test::no_error);
    // Asks for a secure channel, yet strict mode requests a plain one, as the transport below is
    // already encrypted; the relay's log is checked for refusals at the end.
    const long long rpc = mux->open_channel("VORQRPC", true);
    mux->send(rpc, netbuf::from_string(rpc_ping));
    mux->ping(netbuf::from_string("strict"));
    EXPECT_TRUE(changes.wait([&] {
        return sink->get(sink->data_by_channel)[rpc] == rpc_ping && sink->get(sink->pongs).size() == 1;
    }));
    mux->disconnect();
    EXPECT_EQ(r.log().find("refused"), std::string::npos) << r.log();
}

}  // namespace
