// Crash-dump channel messages against bytes written out by hand in the
// serializer's format (integers little-endian without leading zeros and a
// count byte; bytes then their length; containers last to first).
#include "tovu-rpt/net/crashdump_channel.h"

#include <gtest/gtest.h>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using tovu::crashdumpChannel;

velmora_test::netbuf_start g_netbuf;

std::string u(uint64_t v) {
    std::string b;
    for (; v; v >>= 8) b += char(v & 255);
    return b + char(b.size());
}
std::string s(const std::string& t) { return t + u(t.size()); }

struct recorder : tovu::crashdumpChannelSink {
    void crashdump_received(const uint64_t& id) override { events.push_back("received " + std::to_string(id)); }
    void crashdump_error(const uint64_t& id) override { events.push_back("error " + std::to_string(id)); }
    void accept_crashdumps(const uint64_t& age, const std::vector<uint64_t>& answers) override {
        std::string e = "accept " + std::to_string(age);
        for (uint64_t a : answers) e += " " + std::to_string(a);
        events.push_back(e);
    }
    std::vector<std::string> events;
};

std::vector<std::string> decode(const std::string& bytes) {
    recorder r;
    netbuf b = netbuf::from_string(bytes);
    crashdumpChannel::received(b, &r);
    return r.events;
}

TEST(CrashdumpChannel, ClientMessages) {
    EXPECT_STREQ(crashdumpChannel::proto(), "CRASHDUMPS");
    std::vector<std::map<std::string, std::string>> files{{{"name", "a.crash"}, {"size", "10"}}, {{"name", "b"}}};
    // Maps in key order, the list last to first, then its count.
    const std::string list = s("name") + s("b") + u(1) + s("name") + s("a.crash") + s("size") + s("10") + u(2) + u(2);
    EXPECT_EQ(crashdumpChannel::accept_crashdumps(files, netbuf()).to_string(), list + s("accept_crashdumps"));
    EXPECT_EQ(crashdumpChannel::accept_crashdumps(files, netbuf::from_string("xy")).to_string(),
              s("xy") + list + s("accept_crashdumps"));
    EXPECT_EQ(crashdumpChannel::send_crashdump(7, netbuf::from_string("core")).to_string(),
              s("core") + u(7) + s("send_crashdump"));
    EXPECT_EQ(crashdumpChannel::send_crashdump(0, netbuf()).to_string(), s("") + u(0) + s("send_crashdump"));
}

TEST(CrashdumpChannel, ServerMessages) {
    EXPECT_EQ(decode(u(7) + s("crashdump_received")), std::vector<std::string>{"received 7"});
    EXPECT_EQ(decode(u(99) + u(1ull << 40) + s("crashdump_error")),
              std::vector<std::string>{"error 1099511627776"});
    // Answers last to first on the wire, in the offered order here.
    EXPECT_EQ(decode(u(7) + u(0) + u(2) + u(5) + s("accept_crashdumps")), std::vector<std::string>{"accept 5 0 7"});
    EXPECT_EQ(decode(u(0) + u(3) + s("accept_crashdumps")), std::vector<std::string>{"accept 3"});
    EXPECT_TRUE(decode(u(1) + s("other")).empty());
    for (const std::string& bad : {s("other"), std::string(), s("crashdump_received"),
                                   u(3) + u(4) + s("accept_crashdumps"), std::string("\x05\x01garbage", 9)})
        EXPECT_THROW(decode(bad), tovu::exception) << velmora_test::hex(bad);
}

}  // namespace
