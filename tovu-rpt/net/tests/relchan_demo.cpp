// One peer of a reliable channel over real TCP, for the two-process test.
//
//   relchan_demo desk <listen port> <messages per sub-channel> <log file> [tls folder]
//   relchan_demo client <connect port> <messages per sub-channel> <log file> [tls folder]
//
// With a folder of test material every connection carries end-to-end TLS:
// the desk serves desk.pem with dh.pem, the client trusts ca.pem.
//
// Each side sends its messages on sub-channels 1 to 4 and checks what the
// other sends, byte for byte and in order. It prints "progress N" now and
// then, "received all" once every message has come, and exits on "quit". Every connection attempt is a fresh TCP connection;
// a dropped one is retried after a short pause, as the session core does.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/net/netmt_tcp_internal.h"
#include "tovu-rpt/net/tests/relchan_messages.h"
#include "tovu-rpt/net/tests/relchan_tcp.h"
#include "tovu-rpt/net/rpt_safe_channel.h"
#include "tovu-rpt/net/rpt_transport.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using namespace tovu;

std::mutex g_out;
void say(const std::string& line) {
    std::lock_guard<std::mutex> g(g_out);
    std::cout << line << std::endl;
}

using relchan::client_factory;
using relchan::desk_factory;

struct demo_sink : rptSafeChannelSink {
    demo_sink(int direction, int per_channel) : from(direction), per_channel(per_channel) {}
    void received(const netbuf&) override { failed("raw bytes from a framed peer"); }
    void received_channel(int channel, netbuf& payload) override {
        if (channel < 1 || channel > 4)
            return;
        const int index = next[channel]++;
        if (payload.to_string() != relchan::message_body(from, channel, index))
            failed("wrong message " + std::to_string(channel) + ":" + std::to_string(index));
        const int total = ++got;
        if (total % 2000 == 0)
            say("progress " + std::to_string(total));
        if (total == per_channel * 4)
            say("received all");
    }
    void channel_status(const std::string& s) override {
        if (s == "broken" || s == "connect_failed")
            want_reconnect = true;
    }
    void queue_empty() override {}
    void channel_reinit() override { failed("channel reset"); }
    void failed(const std::string& why) {
        say("FAILED " + why);
        std::_Exit(3);
    }
    int from;
    int per_channel;
    int next[5] = {0, 0, 0, 0, 0};
    std::atomic<int> got{0};
    std::atomic<bool> want_reconnect{false};
};

}  // namespace

int main(int argc, char** argv) {
    velmora_test::netbuf_start buffers;
    if (argc != 5 && argc != 6)
        return 2;
    const bool desk = std::string(argv[1]) == "desk";
    const int port = std::atoi(argv[2]);
    const int per_channel = std::atoi(argv[3]);
    errlog::set_log_file(argv[4]);
    tovu::init_conn();

    object<demo_sink> sink(new demo_sink(desk ? 0 : 1, per_channel));
    object<rptSafeChannel> channel(new rptSafeChannel(!desk, -2, object<rptSafeChannelSink>(sink.get())));
    channel->secret_set({});
    relchan::tls_maker tls;
    if (argc == 6) {
        const std::string dir = argv[5];
        tls = [dir, desk] {
            object<mbedtls_ctx> c(new mbedtls_ctx());
            if (desk) {
                const std::string pem = velmora_test::read_file(dir + "/desk.pem");
                c->use_cert(pem, pem, "");
                c->set_verify_peer(false);
                c->use_dh(velmora_test::read_file(dir + "/dh.pem"));
            } else {
                c->set_verify_peer(true);
                c->use_trusted_ca(velmora_test::read_file(dir + "/ca.pem"), "");
            }
            return c;
        };
    }
    object<rptChannelFactory> factory(desk ? static_cast<rptChannelFactory*>(new desk_factory(port, tls))
                                           : new client_factory(port, tls));
    channel->start(factory, -1, netbuf::from_string(desk ? "version desk" : "version client"));
    say("started");

    std::atomic<bool> running{true};
    std::thread reconnector([&] {
        while (running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (sink->want_reconnect.exchange(false))
                channel->reconnect();
        }
    });
    std::thread sender([&] {
        const int direction = desk ? 1 : 0;
        for (int i = 0; i < per_channel && running; ++i) {
            for (int c = 1; c <= 4; ++c)
                channel->send(c, netbuf::from_string(relchan::message_body(direction, c, i)));
            if (i % 25 == 24)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string line;
    // "quit" ends it; end of input may never come, since sibling processes
    // can hold the pipe open.
    while (std::getline(std::cin, line) && line != "quit") {
    }
    running = false;
    sender.join();
    reconnector.join();
    channel->stop(0, true);
    for (int i = 0; i < 100 && channel->state() != -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    errlog::wait_for_flush();
    return 0;
}
