// Two processes keep a reliable channel over real TCP through a forwarder
// that is killed and restarted while they send.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_support.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::eventually;

// socat forwarding one loopback port to another, in a process group of its
// own so that killing it also cuts the connections its children carry.
struct forwarder {
    forwarder(int from, int to) : from(from), to(to) { start(); }
    ~forwarder() { kill(); }
    void start() {
        proc.reset(new velmora_test::child({"setsid", "socat",
                                            "TCP-LISTEN:" + std::to_string(from) + ",bind=127.0.0.1,reuseaddr,fork",
                                            "TCP:127.0.0.1:" + std::to_string(to)}));
        eventually(
            [&] {
                const int fd = net_test::plain_connect(false, from);
                if (fd < 0)
                    return false;
                ::close(fd);
                return true;
            },
            20000);
    }
    void kill() {
        if (proc)
            ::kill(-proc->pid(), SIGKILL);
        proc.reset();
    }
    int from, to;
    std::unique_ptr<velmora_test::child> proc;
};

int free_port() {
    net_test::listener probe;
    return probe.port();
}

// A peer process and what it has printed.
struct peer {
    peer(const std::string& role, int port, int per_channel, const std::string& log)
        : proc({RELCHAN_DEMO_PATH, role, std::to_string(port), std::to_string(per_channel), log}) {
        reader = std::thread([this] {
            for (std::string line; !(line = proc.hear()).empty();) {
                std::lock_guard<std::mutex> g(m);
                lines.push_back(line);
                if (line.rfind("progress ", 0) == 0)
                    progress = std::stoi(line.substr(9));
                if (line == "received all")
                    done = true;
                if (line.rfind("FAILED", 0) == 0)
                    failure = line;
            }
        });
    }
    int finish() {
        proc.say("quit");
        const int status = proc.finish();
        reader.join();
        return status;
    }
    velmora_test::child proc;
    std::thread reader;
    std::mutex m;
    std::vector<std::string> lines;
    std::atomic<int> progress{0};
    std::atomic<bool> done{false};
    std::string failure;
};

TEST(reliable_channel_tcp, twenty_thousand_messages_each_way_across_three_forwarder_kills) {
    velmora_test::temp_dir dir("relchan");
    const int desk_port = free_port();
    const int fwd_port = free_port();
    const int per_channel = 5000;
    forwarder fwd(fwd_port, desk_port);
    peer desk("desk", desk_port, per_channel, dir / "desk.log");
    peer client("client", fwd_port, per_channel, dir / "client.log");
    for (int cut_at : {4000, 8000, 12000}) {
        ASSERT_TRUE(eventually([&] { return client.progress >= cut_at || !client.failure.empty(); }, 300000))
            << "client stuck at " << client.progress;
        ASSERT_EQ(client.failure, "");
        fwd.kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fwd.start();
    }
    ASSERT_TRUE(eventually([&] { return (desk.done && client.done) || !desk.failure.empty() || !client.failure.empty(); },
                           300000));
    EXPECT_EQ(desk.failure, "");
    EXPECT_EQ(client.failure, "");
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
}

}  // namespace
