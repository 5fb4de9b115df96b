// ipc v2 links: our two ends, and a python peer that writes raw frames.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/desktop/plugin/ipc2.h"
#include "plugins/desktop/tests/proxy_support.h"
#include "tovu-rpt/timer.h"

namespace {

using tovu::refc_obj;

// Built during static initialisation, before gtest runs a test, so it is in place when the first
// netbuf is made.
const velmora_test::netbuf_start g_start;

// Keeps a record of what a link reports. The callbacks are sent to the scheduler pool while the
// test thread waits, so each one alters the record inside change, and the tests look at it after
// wait_until has seen the count they expect.
class recording_receiver : public tovu::ipc2::receiver, public desktop_test::waitable {
public:
    // Holding the reference lets a test send on the accepted end later; the listening side gets
    // its transport in no other way here.
    void connected(const refc_obj<tovu::ipc2::transport>& t) override { change([&] { transports.push_back(t); }); }
    void received(const netbuf& m) override { change([&] { messages.push_back(m.to_string()); }); }
    void broken() override { change([&] { ++broken_count; }); }
    tovu::executor get_executor() override { return tovu::scheduler_pool(); }

    std::vector<refc_obj<tovu::ipc2::transport>> transports;
    std::vector<std::string> messages;
    int broken_count = 0;
};

// The order of the members matters: xdg takes its value from dir, so dir must be built first and
// is destroyed after it. Pointing the runtime directory there puts the sockets under velmora/ in a
// directory of the test's own.
struct ipc2_link : ::testing::Test {
    velmora_test::temp_dir dir;
    velmora_test::scoped_env xdg{"XDG_RUNTIME_DIR", dir.path().c_str()};
    refc_obj<recording_receiver> server_side{new recording_receiver};
    refc_obj<recording_receiver> client_side{new recording_receiver};
};

TEST_F(ipc2_link, messages_arrive_whole_and_in_order_both_ways) {
    tovu::ipc2::server_handle server = tovu::ipc2::listen(server_side, "link", true);
    // The socket is open to its owner alone, and already so when listen returns.
    EXPECT_EQ(0600, velmora_test::mode_of(dir.path() + "/velmora/link.ipc"));
    refc_obj<tovu::ipc2::transport> client = tovu::ipc2::connect(client_side, "link", 0);
    ASSERT_TRUE(server_side->wait_until([&] { return server_side->transports.size() == 1; }));
    // Both ends live in this process, so each must see the test's own pid as its peer.
    EXPECT_EQ(getpid(), client->peer_pid());
    EXPECT_EQ(getpid(), server_side->transports[0]->peer_pid());

    // Large frames back to back and small ones after them: after a large
    // frame the next is read header and payload together.
    const std::vector<std::string> sent = {"a",
                                           velmora_test::random_bytes(20000, 1),
                                           velmora_test::random_bytes(1 << 20, 2),
                                           velmora_test::random_bytes(65536, 3),
                                           velmora_test::random_bytes(65536, 4),
                                           "b",
                                           velmora_test::random_bytes(300000, 5),
                                           "end"};
    for (const auto& m : sent)
        ASSERT_TRUE(client->send(netbuf::from_string(m)));
    ASSERT_TRUE(server_side->wait_until([&] { return server_side->messages.size() == sent.size(); }));
    // Comparing the full vectors checks content, boundaries and order together; a frame split or
    // merged would shift everything after it.
    EXPECT_EQ(sent, server_side->messages);
    ASSERT_TRUE(server_side->transports[0]->send(netbuf::from_string("back")));
    ASSERT_TRUE(client_side->wait_until([&] { return client_side->messages.size() == 1; }));
    EXPECT_EQ("back", client_side->messages[0]);

    // Stopping the listener removes the name; the accepted link goes on.
    server.reset();
    EXPECT_FALSE(velmora_test::exists(dir.path() + "/velmora/link.ipc"));
    ASSERT_TRUE(client->send(netbuf::from_string("still")));
    // The eight messages sent before plus this one make nine.
    ASSERT_TRUE(server_side->wait_until([&] { return server_side->messages.size() == sent.size() + 1; }));

    client->close();
    ASSERT_TRUE(server_side->wait_until([&] { return server_side->broken_count == 1; }));
    // Closing one end is reported to both receivers, the closing side's own included.
    ASSERT_TRUE(client_side->wait_until([&] { return client_side->broken_count == 1; }));
    // A send on a closed link answers false and does not throw.
    EXPECT_FALSE(client->send(netbuf::from_string("gone")));
}

// With flags 0 the failure shows in the result of send: connect still gives back an object, and
// the log gets one line for the connect and one for the send. With throw_on_failure the same
// failure comes out of connect as an error. Neither way may call connected.
TEST_F(ipc2_link, a_failed_connect_answers_a_transport_that_cannot_send) {
    desktop_test::log_lines log;
    refc_obj<tovu::ipc2::transport> t = tovu::ipc2::connect(client_side, "nobody-listens", 0);
    EXPECT_FALSE(t->send(netbuf::from_string("x")));
    EXPECT_EQ(1, log.count("ipcv2::connection: failed with error "));
    EXPECT_EQ(1, log.count("ipc_link: failed to send command: "));
    EXPECT_NE(velmora_test::no_error,
              velmora_test::error_of([&] { tovu::ipc2::connect(client_side, "nobody-listens", tovu::ipc2::throw_on_failure); }));
    EXPECT_TRUE(client_side->transports.empty());
}

// The python peer sends its frames raw; each case ends as the row says.
TEST_F(ipc2_link, frames_from_a_python_peer) {
    struct row {
        const char* name;
        const char* frames;  // python expression of the bytes sent
        // What must have been delivered by the time the link ends, whatever ended it.
        std::vector<std::string> messages;
    };
    // The bound is 256 << 20, or 268435456 bytes, and the row sends one more than that. A bad
    // length must not cost the frames before it: "ok" arrives, "never" does not. In the last row
    // 10 bytes are announced and 4 come, so the partial frame is dropped and not delivered short.
    const std::vector<row> rows = {
        {"one frame in pieces", "frame(b'x' * 20000)", {std::string(20000, 'x')}},
        {"two back to back", "frame(b'ab') + frame(b'c')", {"ab", "c"}},
        {"zero length ends the link", "frame(b'ok') + struct.pack('<Q', 0) + frame(b'never')", {"ok"}},
        {"a length past the bound ends the link", "struct.pack('<Q', (256 << 20) + 1) + b'x' * 100", {}},
        {"a 64-bit length ends the link", "struct.pack('<Q', 1 << 63)", {}},
        {"a peer dying mid-frame", "frame(b'ok') + struct.pack('<Q', 10) + b'half'", {"ok"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new receiver for each row starts with no messages and a broken_count of 0, and the
        // listener goes at the end of the round so that the name can be used again.
        refc_obj<recording_receiver> rec(new recording_receiver);
        tovu::ipc2::server_handle server = tovu::ipc2::listen(rec, "py", true);
        // Sending in steps of 7777 bytes cuts across frames: the 20008 bytes of the first row go
        // out in three pieces. After the last one the peer shuts its writing side, which ends the
        // link for the well-formed rows too, and stays in recv until our end closes or sends.
        const std::string script =
            "import socket,struct,sys,time\n"
            "def frame(p): return struct.pack('<Q', len(p)) + p\n"
            "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
            "data=" + std::string(r.frames) + "\n"
            "for i in range(0, len(data), 7777): s.sendall(data[i:i+7777])\n"
            "s.shutdown(socket.SHUT_WR); s.recv(1)\n";
        velmora_test::run("python3 -c " + velmora_test::quote(script) + " " +
                          velmora_test::quote(dir.path() + "/velmora/py.ipc"));
        // Every row ends in broken, so it serves as the sign that no more messages will come and
        // the list can be compared.
        ASSERT_TRUE(rec->wait_until([&] { return rec->broken_count == 1; }));
        EXPECT_EQ(r.messages, rec->messages);
    }
}

TEST_F(ipc2_link, our_frames_read_by_a_python_peer) {
    tovu::ipc2::server_handle server = tovu::ipc2::listen(server_side, "out", true);
    // Collects raw bytes without looking at the framing, so the layout is checked against literal
    // hex and not by a second parser.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
        "data=b''\n"
        "while True:\n"
        "  p=s.recv(65536)\n"
        "  if not p: break\n"
        "  data+=p\n"
        "print(data.hex())\n";
    velmora_test::child py({"python3", "-c", script, dir.path() + "/velmora/out.ipc"});
    ASSERT_TRUE(server_side->wait_until([&] { return server_side->transports.size() == 1; }));
    auto t = server_side->transports[0];
    ASSERT_TRUE(t->send(netbuf::from_string("\x05\x01")));
    ASSERT_TRUE(t->send(netbuf::from_string(std::string(300, 'z'))));
    // The peer prints only at end of stream, so without this close hear would get nothing. It also
    // requires close to let the two frames already sent go out first.
    t->close();
    // Each length is eight bytes, lowest first: 2 is 02 followed by zeros, and 300 is 0x12c, so 2c
    // 01 and then zeros.
    EXPECT_EQ("0200000000000000" "0501" "2c01000000000000" + velmora_test::hex(std::string(300, 'z')), py.hear());
}

}  // namespace
