// Two processes keep a reliable channel over real TCP through a forwarder
// that cuts every connection it carries three times while they send.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "tovu-rpt/net/tests/tls_support.h"
#include "tovu-rpt/tests/test_support.h"

namespace {


// A peer process and what it has printed: "progress N" lines, "received
// all" at the end, "FAILED ..." on a fault.
struct peer {
    peer(const std::string& role, int port, int per_channel, const std::string& log, const std::string& tls)
        : proc({RELCHAN_DEMO_PATH, role, std::to_string(port), std::to_string(per_channel), log, tls}) {}
    int finish() {
        proc.say("quit");
        return proc.finish();
    }
    // Waits until it has made progress messages or received all (or failed).
    bool wait_progress(int messages, int ms = 300000) {
        return proc.wait_lines(
            [&](const std::vector<std::string>& lines) {
                for (const std::string& line : lines)
                    if (line.rfind("FAILED", 0) == 0 || line == "received all" ||
                        (line.rfind("progress ", 0) == 0 && std::stoi(line.substr(9)) >= messages))
                        return true;
                return false;
            },
            ms);
    }
    bool wait_done(int ms = 300000) { return wait_progress(std::numeric_limits<int>::max(), ms); }
    int progress() {
        int n = 0;
        for (const std::string& line : proc.lines_of("progress "))
            n = std::max(n, std::stoi(line.substr(9)));
        return n;
    }
    bool done() { return !proc.lines_of("received all").empty(); }
    std::string failure() {
        const std::vector<std::string> f = proc.lines_of("FAILED");
        return f.empty() ? std::string() : f.front();
    }
    velmora_test::child proc;
};

TEST(reliable_channel_tcp, twenty_thousand_messages_each_way_across_three_forwarder_cuts_over_tls) {
    velmora_test::temp_dir dir("relchan");
    const int desk_port = net_test::free_port();
    const int per_channel = 5000;
    const std::string tls = net_test::material().dir.path();
    at_test::cutproxy fwd(desk_port);
    peer desk("desk", desk_port, per_channel, dir / "desk.log", tls);
    peer client("client", fwd.port, per_channel, dir / "client.log", tls);
    for (int cut_at : {4000, 8000, 12000}) {
        ASSERT_TRUE(client.wait_progress(cut_at)) << "client stuck at " << client.progress();
        ASSERT_EQ(client.failure(), "");
        fwd.tell("cut");
    }
    ASSERT_TRUE(client.wait_done() && desk.wait_done());
    EXPECT_EQ(desk.failure(), "");
    EXPECT_EQ(client.failure(), "");
    EXPECT_TRUE(desk.done() && client.done());
    EXPECT_EQ(desk.finish(), 0);
    EXPECT_EQ(client.finish(), 0);
    const std::string client_log = velmora_test::read_file(dir / "client.log");
    const std::string desk_log = velmora_test::read_file(dir / "desk.log");
    size_t sessions = 0;
    for (size_t at = 0; (at = client_log.find("channel_status [session_connect]", at)) != std::string::npos; ++at)
        ++sessions;
    EXPECT_GE(sessions, 4u);
    EXPECT_NE((client_log + desk_log).find("resending unsent packets "), std::string::npos);
    EXPECT_NE(client_log.find("channel_status [broken]"), std::string::npos);
    // Every connection ran its own TLS handshake.
    size_t handshakes = 0;
    for (size_t at = 0; (at = client_log.find("endpoint=client version=TLSv1.2", at)) != std::string::npos; ++at)
        ++handshakes;
    EXPECT_GE(handshakes, 4u);
}

}  // namespace
