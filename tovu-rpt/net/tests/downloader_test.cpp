#include "tovu-rpt/net/downloader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovu-rpt/net/tests/conn_fixture.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using namespace tovu;
using conn_test::capture_transport;

velmora_test::netbuf_start g_netbuf;

struct dl_sink : SRDownloaderSink {
    void download_packet(const std::string& n, const netbuf& piece) override {
        events.push_back("packet " + n + " " + piece.to_string());
    }
    void download_error(const std::string& n, const std::string& t) override {
        events.push_back("error " + n + " " + t);
    }
    void download_cancelled(const std::string& n) override { events.push_back("cancelled " + n); }
    void download_complete(const std::string& n) override { events.push_back("complete " + n); }
    std::vector<std::string> events;
};

// The requests sent, decoded independently of the downloader's writer.
std::vector<std::string> requests(capture_transport& t) {
    std::vector<std::string> out;
    for (const std::string& raw : t.packets) {
        netbuf p = netbuf::from_string(raw);
        std::string type, name;
        tovu_packet<std::string>::pop(p, type);
        tovu_packet<std::string>::pop(p, name);
        if (type == "download") {
            unsigned long long offset = 0;
            tovu_packet<unsigned long long>::pop(p, offset);
            out.push_back("download " + name + " " + std::to_string(offset));
        } else {
            out.push_back(type + " " + name);
        }
        EXPECT_TRUE(p.empty()) << raw;
    }
    t.packets.clear();
    return out;
}

netbuf pkt(const std::string& name, const std::string& piece) {
    netbuf r;
    tovu_packet<netbuf>::push(r, netbuf::from_string(piece));
    tovu_packet<std::string>::push(r, name);
    tovu_packet<const char*>::push(r, "pkt");
    return r;
}
netbuf complete(const std::string& name) {
    netbuf r;
    tovu_packet<std::string>::push(r, name);
    tovu_packet<const char*>::push(r, "complete");
    return r;
}
netbuf error(const std::string& name, const std::string& text) {
    netbuf r;
    tovu_packet<std::string>::push(r, text);
    tovu_packet<std::string>::push(r, name);
    tovu_packet<const char*>::push(r, "error");
    return r;
}

netbuf other() {
    netbuf r;
    tovu_packet<const char*>::push(r, "other");
    return r;
}

struct dl_fixture : ::testing::Test {
    void SetUp() override {
        sink = object<dl_sink>(new dl_sink);
        below = object<capture_transport>(new capture_transport);
        dl = object<SRDownloader>(new SRDownloader);
        dl->init(object<SRDownloaderSink>(sink.get()), object<rptTransport>(below.get()));
    }
    object<dl_sink> sink;
    object<capture_transport> below;
    object<SRDownloader> dl;
};

TEST_F(dl_fixture, resumes_from_an_offset_and_completes) {
    dl->download("f", 10, 4);
    EXPECT_EQ(requests(*below), (std::vector<std::string>{"cancel f", "download f 4"}));
    dl->received(pkt("f", "abc"));
    dl->received(pkt("f", "def"));
    dl->received(complete("f"));
    EXPECT_EQ(sink->events, (std::vector<std::string>{"packet f abc", "packet f def", "complete f"}));
    EXPECT_TRUE(requests(*below).empty());
}

TEST_F(dl_fixture, sequences) {
    struct row {
        const char* what;
        uint64_t size, skip;
        std::vector<netbuf> replies;
        std::vector<std::string> events;
        std::vector<std::string> sent_after;
    } rows[] = {
        {"piece beyond the announced size", 10, 4, {pkt("f", "abcdefg")}, {"error f Incorrect file size"}, {"cancel f"}},
        {"complete too early", 6, 0, {pkt("f", "abcde"), complete("f")}, {"packet f abcde", "error f Incorrect file size"}, {}},
        {"nothing to fetch", 5, 5, {complete("f")}, {"complete f"}, {}},
        {"server error", 5, 0, {error("f", "no such file"), pkt("f", "a")}, {"error f no such file"}, {"cancel f"}},
        {"unknown name", 5, 0, {pkt("g", "a"), complete("g"), error("g", "x")}, {}, {"cancel g"}},
        {"unknown type", 5, 0, {other()}, {}, {}},
    };
    for (auto& r : rows) {
        SetUp();
        dl->download("f", r.size, r.skip);
        requests(*below);
        for (auto& reply : r.replies)
            dl->received(reply);
        EXPECT_EQ(sink->events, r.events) << r.what;
        EXPECT_EQ(requests(*below), r.sent_after) << r.what;
    }
}

TEST_F(dl_fixture, cancel_restart_and_broken) {
    dl->cancel("none");
    EXPECT_TRUE(sink->events.empty());
    EXPECT_EQ(requests(*below), std::vector<std::string>{"cancel none"});
    dl->download("b", 3, 0);
    dl->download("a", 3, 0);
    dl->download("b", 3, 1);  // a restart reports the running one cancelled
    EXPECT_EQ(sink->events, std::vector<std::string>{"cancelled b"});
    EXPECT_EQ(requests(*below), (std::vector<std::string>{"cancel b", "download b 0", "cancel a", "download a 0",
                                                          "cancel b", "download b 1"}));
    EXPECT_NE(velmora_test::error_of([&] { dl->download("c", 3, 4); }), velmora_test::no_error);
    EXPECT_TRUE(requests(*below).empty());
    sink->events.clear();
    dl->broken();
    EXPECT_EQ(sink->events, (std::vector<std::string>{"error a Connection broken", "error b Connection broken"}));
    dl->broken();
    EXPECT_EQ(sink->events.size(), 2u);
}

TEST_F(dl_fixture, malformed_replies_throw) {
    dl->download("f", 3, 0);
    for (const char* bad : {"", "\x05", "\x03" "pkt"}) {
        EXPECT_NE(velmora_test::error_of([&] { dl->received(netbuf::from_string(bad)); }), velmora_test::no_error)
            << bad;
    }
}

}  // namespace
