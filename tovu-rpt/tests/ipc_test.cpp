#include "tovu-rpt/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovu-rpt/log.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::hex;

// A service name no other test or run uses; its socket files go at the end.
class service {
public:
    explicit service(size_t length = 0) {
        static std::atomic<int> counter{0};
        m_name = "velmora_ipc_test_" + std::to_string(getpid()) + "_" +
                 std::to_string(counter++);
        if (length > m_name.size())
            m_name += std::string(length - m_name.size(), 'n');
    }
    ~service() {
        unlink(path().c_str());
        for (const std::string& extra : m_extra)
            unlink(extra.c_str());
    }
    const std::string& name() const { return m_name; }
    std::string path() const { return "/tmp/" + m_name + ".ipc"; }
    void also_remove(const std::string& p) { m_extra.push_back(p); }

private:
    std::string m_name;
    std::vector<std::string> m_extra;
};

// A frame as the protocol defines it, built here and not by the code under
// test: the length in host byte order, then the bytes.
std::string frame(const std::string& body, uint32_t announced) {
    std::string f(4, '\0');
    std::memcpy(&f[0], &announced, 4);
    return f + body;
}
std::string frame(const std::string& body) { return frame(body, uint32_t(body.size())); }

std::vector<std::string> python_peer(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"python3", std::string(VELMORA_TEST_DIR) + "/ipc_peer.py"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The python peer (or another program, given its whole command line); it is
// ready once it printed "ready", and its last line is its result.
class peer {
public:
    explicit peer(const std::vector<std::string>& args) : peer(python_peer(args), true) {}
    peer(const std::vector<std::string>& all, bool) : m_child(all) {
        m_child.close_input();
        if (m_child.hear(20000) != "ready")
            throw std::runtime_error("peer did not get ready");
    }

    // The value of key in the peer's result line ("" when absent).
    std::string result(const std::string& key) {
        if (!m_done) {
            m_result = m_child.hear(20000);
            m_child.finish();
            m_done = true;
        }
        const std::string marker = "\"" + key + "\": \"";
        const size_t at = m_result.find(marker);
        if (at == std::string::npos)
            return std::string();
        const size_t from = at + marker.size();
        return m_result.substr(from, m_result.find('"', from) - from);
    }

    // The next line of output ("" once it ended or stayed silent).
    std::string read_line() { return m_child.hear(20000); }

private:
    velmora_test::child m_child;
    bool m_done = false;
    std::string m_result;
};

bool running_as_root() { return geteuid() == 0; }

// Bytes for the peer's command line: through a file, as arguments are
// limited in length.
class payload_file {
public:
    explicit payload_file(const std::string& bytes) { velmora_test::write_file(path(), bytes); }
    std::string arg() const { return "@" + path(); }

private:
    std::string path() const { return m_dir / "payload"; }

    velmora_test::temp_dir m_dir{"velmora-ipc-payload"};
};

struct timeout_guard {
    explicit timeout_guard(int64_t ms) : saved(tovu::ipc::timeout_ms()) {
        tovu::ipc::set_timeout_ms(ms);
    }
    ~timeout_guard() { tovu::ipc::set_timeout_ms(saved); }
    int64_t saved;
};

TEST(IpcClient, FramesMatchAnIndependentPeer) {
    const std::string mib(0x100000, 'm');
    struct {
        const char* what;
        std::string command;
        std::string server_sends;  // raw bytes after the command frame
        bool wants_reply;
        bool ok;
        std::string reply;
    } const cases[] = {
        {"command and reply", "rnr_register x", frame("ok"), true, true, "ok"},
        {"empty command, empty reply", "", frame(""), true, true, ""},
        {"binary bytes", std::string("\0\x01\xff\n", 4), frame(std::string("\0z", 2)), true, true,
         std::string("\0z", 2)},
        {"largest command, no reply wanted", mib, "", false, true, ""},
        {"largest reply", "x", frame(mib), true, true, mib},
        {"reply announcing one byte too many", "x", frame("", 0x100001), true, false, ""},
        {"reply cut short", "x", frame("abc", 10), true, false, ""},
        {"no reply at all", "x", "", true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service svc;
        const payload_file sends(c.server_sends);
        peer server({"server", svc.path(), c.server_sends.empty() ? "-" : sends.arg()});
        std::string reply = "untouched";
        const bool ok =
            tovu::ipc::sendCommand(svc.name(), c.command, c.wants_reply ? &reply : nullptr);
        EXPECT_EQ(ok, c.ok);
        if (c.ok && c.wants_reply) {
            EXPECT_TRUE(reply == c.reply) << reply.size() << " bytes";
        }
        EXPECT_EQ(server.result("frame"), hex(frame(c.command)));
        EXPECT_EQ(server.result("after"), "");
    }
}

TEST(IpcClient, OversizeCommandIsRefusedWithNothingWritten) {
    const velmora_test::temp_dir dir("velmora-ipc");
    const std::string old_log = tovu::errlog::get_log_file();
    tovu::errlog::set_log_file(dir / "trace.out");

    service svc;
    peer server({"raw", svc.path()});
    EXPECT_FALSE(tovu::ipc::sendCommand(svc.name(), std::string(0x100001, 'm'), nullptr));
    EXPECT_EQ(server.result("received"), "");
    // No server at all.
    EXPECT_FALSE(tovu::ipc::sendCommand(service().name(), "x", nullptr));

    tovu::errlog::wait_for_flush();
    tovu::errlog::set_log_file(old_log);
    const std::string log = velmora_test::read_file(dir / "trace.out");
    EXPECT_NE(log.find(" sendCommandEx: Message too long\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" sendCommandEx: No such file or directory\n"), std::string::npos);
}

TEST(IpcClient, WaitsNoLongerThanItsTimeOut) {
    timeout_guard guard(200);
    service svc;
    peer server({"--hold-ms", "5000", "server", svc.path(), "-"});
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tovu::ipc::sendCommand(svc.name(), "wait", &reply));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 4000);
    EXPECT_EQ(server.result("frame"), hex(frame("wait")));
}

TEST(IpcClient, SocketPaths) {
    service svc;
    EXPECT_EQ(ipc_priv::socket_path(svc.name(), false), "/tmp/" + svc.name() + ".ipc");

    {
        const velmora_test::temp_dir home("velmora-home");
        const velmora_test::scoped_env home_env("HOME", home.path().c_str());
        const std::string in_home = home / (svc.name() + ".ipc");
        EXPECT_EQ(ipc_priv::socket_path(svc.name(), true), in_home);
        peer server({"server", in_home, "-"});
        EXPECT_TRUE(tovu::ipc::sendCommandEx(svc.name(), "home", tovu::ipc::in_user_dir, nullptr));
        EXPECT_EQ(server.result("frame"), hex(frame("home")));
    }

    // The longest path a socket address holds works; one byte more fails
    // instead of naming a shorter path.
    service longest(107 - 9);
    ASSERT_EQ(longest.path().size(), 107u);
    {
        peer server({"server", longest.path(), hex(frame("long"))});
        std::string reply;
        EXPECT_TRUE(tovu::ipc::sendCommand(longest.name(), "107", &reply));
        EXPECT_EQ(reply, "long");
        EXPECT_EQ(server.result("frame"), hex(frame("107")));
    }
    service too_long(108 - 9);
    const std::string p = too_long.path();
    ASSERT_EQ(p.size(), 108u);
    for (size_t cut : {104, 107})
        too_long.also_remove(p.substr(0, cut));
    std::string path;
    int fd = -1;
    errno = 0;
    EXPECT_FALSE(ipc_priv::init_ipc_socket(path, too_long.name(), true, fd, false, false));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(path, p);
    if (fd != -1)
        close(fd);
    struct stat st;
    for (size_t cut : {104, 107, 108})
        EXPECT_NE(lstat(p.substr(0, cut).c_str(), &st), 0) << cut;
    EXPECT_FALSE(tovu::ipc::sendCommand(too_long.name(), "x", nullptr));
}

// Our server against the python client.
class IpcServer : public ::testing::Test {
protected:
    void listen(bool restricted) {
        if (m_listen != -1)
            m_replaced.push_back(m_listen);
        std::string path;
        ASSERT_TRUE(ipc_priv::init_ipc_socket(path, m_svc.name(), true, m_listen, restricted,
                                              false))
            << strerror(errno);
        ASSERT_EQ(path, m_svc.path());
    }
    ~IpcServer() override {
        if (m_listen != -1)
            close(m_listen);
        for (int fd : m_replaced)
            close(fd);
    }
    int mode() {
        struct stat st;
        return lstat(m_svc.path().c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }

    service m_svc;
    int m_listen = -1;
    std::vector<int> m_replaced;  // earlier servers on the same name
};

TEST_F(IpcServer, FramesModesAndReplacement) {
    listen(true);
    EXPECT_EQ(mode(), 0660);
    struct stat st;
    ASSERT_EQ(lstat(m_svc.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // A second server takes the name over: clients reach it, not the first.
    listen(false);
    EXPECT_EQ(mode(), 0666);

    struct {
        const char* what;
        std::string sent;  // raw bytes from the python client
        bool ok;
        std::string command;
    } const cases[] = {
        {"command", frame("rnr_resign"), true, "rnr_resign"},
        {"empty command", frame(""), true, ""},
        {"largest command", frame(std::string(0x100000, 'c')), true, std::string(0x100000, 'c')},
        {"one byte too many", frame("", 0x100001), false, ""},
        {"cut short", frame("ab", 3), false, ""},
        {"only part of the length", std::string("\x02\x00", 2), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const payload_file sent(c.sent);
        peer client({"client", m_svc.path(), sent.arg()});
        uid_t uid = 12345;
        const int fd = pipe_server::accept_(m_listen, {}, &uid);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(uid, geteuid());
        std::string command;
        const bool ok = pipe_server::read_(fd, command);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_TRUE(command == c.command);
            EXPECT_TRUE(pipe_server::write_(fd, std::string("done:") + c.what + '\0'));
        }
        close(fd);
        EXPECT_EQ(client.result("received"),
                  ok ? hex(frame(std::string("done:") + c.what + '\0')) : "");
    }
    pollfd first{m_replaced.at(0), POLLIN, 0};
    EXPECT_EQ(poll(&first, 1, 0), 0);
}

TEST_F(IpcServer, RefusesPeersOfOtherUsers) {
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run a peer as another user";
    listen(false);
    {
        peer client({"--uid", "65534", "client", m_svc.path(), hex(frame("as nobody"))});
        uid_t uid = 0;
        errno = 0;
        EXPECT_EQ(pipe_server::accept_(m_listen, {}, &uid), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(client.result("received"), "");
    }
    {
        peer client({"--uid", "65534", "client", m_svc.path(), hex(frame("let in"))});
        uid_t uid = 0;
        const int fd = pipe_server::accept_(m_listen, {65534}, &uid);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(uid, 65534u);
        std::string command;
        EXPECT_TRUE(pipe_server::read_(fd, command));
        EXPECT_EQ(command, "let in");
        close(fd);
        EXPECT_EQ(client.result("received"), "");
    }
}

// The server role: each request answered by commandReceived, peers let in
// by allowed_peer, and at the end only its own socket file removed.
class reply_server : public tovu::ipc {
public:
    explicit reply_server(const std::string& name) : tovu::ipc(name, true, false) { start(); }
    ~reply_server() override { stop(); }
    std::string commandReceived(const std::string& request) override { return "re:" + request; }
    bool allowed_peer(uid_t uid) override { return uid == allowed; }
    std::atomic<uid_t> allowed{uid_t(-1)};
};

TEST(IpcServerRole, AnswersEachClientAndRemovesOnlyItsOwnFile) {
    service svc;
    std::unique_ptr<reply_server> server(new reply_server(svc.name()));
    ASSERT_TRUE(server->serving());
    std::string reply;
    ASSERT_TRUE(tovu::ipc::sendCommand(svc.name(), "one", &reply));
    EXPECT_EQ(reply, "re:one");
    {
        peer client({"client", svc.path(), hex(frame("two"))});
        EXPECT_EQ(client.result("received"), hex(frame("re:two")));
    }
    if (running_as_root()) {
        peer refused({"--uid", "65534", "client", svc.path(), hex(frame("three"))});
        EXPECT_EQ(refused.result("received"), "");
        server->allowed = 65534;
        peer let_in({"--uid", "65534", "client", svc.path(), hex(frame("four"))});
        EXPECT_EQ(let_in.result("received"), hex(frame("re:four")));
    }
    // A newer server took the name: the old one leaves its file alone.
    std::unique_ptr<reply_server> newer(new reply_server(svc.name()));
    server.reset();
    EXPECT_TRUE(tovu::ipc::sendCommand(svc.name(), "five", &reply));
    EXPECT_EQ(reply, "re:five");
    newer.reset();
    EXPECT_FALSE(velmora_test::exists(svc.path()));
}

// The server's thread is joined by stop: none is left behind, each time.
TEST(IpcServerRole, StopLeavesNoThread) {
    service svc;
    // A first round starts what lives for the process (the log's writer).
    reply_server(svc.name()).stop();
    const int before = velmora_test::live_threads();
    // An unjoined thread outlives stop only briefly: many rounds catch it.
    for (int i = 0; i < 300; ++i) {
        reply_server server(svc.name());
        ASSERT_TRUE(server.serving());
        server.stop();
        ASSERT_EQ(before, velmora_test::live_threads()) << "round " << i;
    }
}

// A machine-wide name is taken under the system root: servers of one name in
// two roots at once each answer the clients of their own root, and the
// machine's /tmp is left alone.
TEST(IpcServerRole, EachSystemRootHasItsOwnSockets) {
    service svc;
    const velmora_test::temp_dir a("velmora-root-a"), b("velmora-root-b");
    struct rooted : reply_server {
        rooted(const std::string& name, std::string tag) : reply_server(name), tag(std::move(tag)) {}
        std::string commandReceived(const std::string& request) override { return tag + request; }
        std::string tag;
    };
    std::unique_ptr<rooted> in_a, in_b;
    {
        const velmora_test::scoped_env root("VELMORA_SYSROOT", a.path().c_str());
        EXPECT_EQ(ipc_priv::socket_path(svc.name(), false), a / ("tmp/" + svc.name() + ".ipc"));
        in_a.reset(new rooted(svc.name(), "a:"));
    }
    {
        const velmora_test::scoped_env root("VELMORA_SYSROOT", b.path().c_str());
        in_b.reset(new rooted(svc.name(), "b:"));
    }
    ASSERT_TRUE(in_a->serving());
    ASSERT_TRUE(in_b->serving());
    EXPECT_FALSE(velmora_test::exists(svc.path()));
    for (const auto& [root, tag] : {std::pair<std::string, std::string>{a.path(), "a:"}, {b.path(), "b:"}}) {
        const velmora_test::scoped_env env("VELMORA_SYSROOT", root.c_str());
        std::string reply;
        ASSERT_TRUE(tovu::ipc::sendCommand(svc.name(), "hi", &reply));
        EXPECT_EQ(reply, tag + "hi");
    }
    in_a.reset();
    EXPECT_FALSE(velmora_test::exists(a / ("tmp/" + svc.name() + ".ipc")));
    EXPECT_TRUE(velmora_test::exists(b / ("tmp/" + svc.name() + ".ipc")));
}

TEST(IpcClient, RefusesServersOfOtherUsers) {
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run a peer as another user";
    service svc;
    {
        // A socket file of another user is not even connected to.
        peer server({"--uid", "65534", "raw", svc.path()});
        EXPECT_FALSE(tovu::ipc::sendCommand(svc.name(), "rnr_register x", nullptr));
    }
    unlink(svc.path().c_str());
    {
        // A file of ours, but another user listens on it: refused once
        // connected, before anything is sent.
        peer server({"--uid", "65534", "raw", svc.path()});
        ASSERT_EQ(chown(svc.path().c_str(), 0, 0), 0);
        EXPECT_FALSE(tovu::ipc::sendCommand(svc.name(), "rnr_register x", nullptr));
        EXPECT_EQ(server.result("received"), "");
    }
}

// The same checks for a server and a client that are no root: our side runs
// as one normal user, the python peers as root, as that user and as a
// second one. The test sets both users up, so it needs root (as CI has).
constexpr uid_t normal_user = 65534, other_user = 65533;

peer as_normal_user(const std::vector<std::string>& args) {
    std::vector<std::string> all = {IPC_AS_USER_PATH, std::to_string(normal_user)};
    all.insert(all.end(), args.begin(), args.end());
    return peer(all, true);
}

std::string uid_arg(uid_t uid) { return std::to_string(uid); }

TEST_F(IpcServer, NormalUserServerTakesItselfAndRootOnly) {
    if (!running_as_root())
        GTEST_SKIP() << "needs root to set up two normal users";
    peer server = as_normal_user({"server", m_svc.name(), "4"});
    const struct {
        std::vector<std::string> who;  // --uid for the python client
        std::string command;
        std::string line;  // what our server prints
    } cases[] = {
        {{"--uid", uid_arg(other_user)}, "from another user", "refused 13"},
        {{"--uid", uid_arg(normal_user)}, "from itself", "accepted 65534 " + hex("from itself")},
        {{}, "from root", "accepted 0 " + hex("from root")},
        {{"--uid", uid_arg(other_user)}, "again", "refused 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::string> args = c.who;
        for (const std::string& a : {std::string("client"), m_svc.path(), hex(frame(c.command))})
            args.push_back(a);
        peer client(args);
        EXPECT_EQ(server.read_line(), c.line);
        EXPECT_EQ(client.result("received"), "");
    }
}

TEST(IpcClient, NormalUserClientTalksToItselfAndRootOnly) {
    if (!running_as_root())
        GTEST_SKIP() << "needs root to set up two normal users";
    const std::string reply = hex(frame("answer"));
    const struct {
        const char* what;
        std::vector<std::string> who;  // --uid for the python server
        int chown_to;                  // the socket file's owner afterwards, or -1
        bool sent;
    } cases[] = {
        {"another user's socket", {"--uid", uid_arg(other_user)}, -1, false},
        {"its own file, another user listening", {"--uid", uid_arg(other_user)}, int(normal_user), false},
        {"its own socket", {"--uid", uid_arg(normal_user)}, -1, true},
        {"root's socket", {}, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service svc;
        std::vector<std::string> args = c.who;
        for (const std::string& a : {std::string("server"), svc.path(), reply})
            args.push_back(a);
        peer server(args);
        // Open to everyone, as our servers leave an unrestricted socket.
        ASSERT_EQ(chmod(svc.path().c_str(), 0666), 0);
        if (c.chown_to >= 0) {
            ASSERT_EQ(chown(svc.path().c_str(), uid_t(c.chown_to), gid_t(c.chown_to)), 0);
        }
        peer client = as_normal_user({"client", svc.name(), "rnr_register x"});
        EXPECT_EQ(client.read_line(), c.sent ? "sent 1 " + hex("answer") : "sent 0 ");
        if (c.sent) {
            EXPECT_EQ(server.result("frame"), hex(frame("rnr_register x")));
        }
    }
}

}  // namespace
