#include "tovu-rpt/net/rpt_safe_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <pthread.h>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/net/tests/conn_fixture.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/net/tests/relchan_messages.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using namespace tovu;
using conn_test::capture_transport;
using conn_test::log_capture;
using velmora_test::eventually;
using velmora_test::hex;

velmora_test::netbuf_start g_netbuf;

// Woken by everything the test's sinks hear, each channel a factory hands
// out and each write or disconnect of a recording transport. The channel
// switches its state before it reports it, so state waits use it too.
// Never destroyed: threads of a test may still notify it while the process ends.
velmora_test::waiter& changes = *new velmora_test::waiter;

constexpr int ctrl = -2;
constexpr int initial = -1;

// What the session core would be: records data and status, reconnects on
// "broken" when asked to.
struct session_sink : rptSafeChannelSink {
    void received(const netbuf& b) override {
        {
            std::lock_guard<std::mutex> g(m);
            raw += b.to_string();
        }
        changes.notify();
    }
    void received_channel(int channel, netbuf& payload) override {
        {
            std::lock_guard<std::mutex> g(m);
            data[channel].push_back(payload.to_string());
        }
        changes.notify();
    }
    void channel_status(const std::string& s) override {
        {
            std::lock_guard<std::mutex> g(m);
            statuses.push_back(s);
            status_times.push_back(tovu::relative_time());
        }
        changes.notify();
        if (s == "broken" && reconnect_on_broken && owner)
            owner->reconnect();
    }
    void queue_empty() override {}
    void channel_reinit() override {
        std::lock_guard<std::mutex> g(m);
        ++reinits;
    }
    std::vector<std::string> status_list() {
        std::lock_guard<std::mutex> g(m);
        return statuses;
    }
    bool saw(const std::string& s) {
        for (const auto& x : status_list())
            if (x == s)
                return true;
        return false;
    }
    // When s was first reported (relative time), or -1.
    int64_t time_of(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        for (size_t i = 0; i < statuses.size(); ++i)
            if (statuses[i] == s)
                return status_times[i];
        return -1;
    }
    size_t items(int channel) {
        std::lock_guard<std::mutex> g(m);
        return data[channel].size();
    }

    std::mutex m;
    std::string raw;
    std::map<int, std::vector<std::string>> data;
    std::vector<std::string> statuses;
    std::vector<int64_t> status_times;
    int reinits = 0;
    bool reconnect_on_broken = false;
    rptSafeChannel* owner = nullptr;
};

// Hands out framed channels over recording transports, or fails as told.
struct script_factory : rptChannelFactory {
    object<rptChannel> get_channel(object<rptChannelSink> sink) override {
        std::lock_guard<std::mutex> g(m);
        ++calls;
        if (fail_repeat)
            throw repeat_connect();
        if (fail_other)
            throw tovu::exception("no way");
        object<rptChannel> ch(new rptChannel(sink));
        object<capture_transport> t(new capture_transport);
        t->changes = &changes;
        if (empty_in_send) {
            t->empty_in_send = true;
            t->set_sink(object<rptTransportSink>(ch.get()));
        }
        ch->start(object<rptTransport>(t.get()));
        channels.push_back(ch);
        transports.push_back(t);
        changes.notify();
        return ch;
    }
    object<rptChannel> last() {
        std::lock_guard<std::mutex> g(m);
        return channels.back();
    }
    object<capture_transport> last_transport() {
        std::lock_guard<std::mutex> g(m);
        return transports.back();
    }
    size_t made() {
        std::lock_guard<std::mutex> g(m);
        return channels.size();
    }
    std::mutex m;
    int calls = 0;
    bool fail_repeat = false;
    bool fail_other = false;
    bool empty_in_send = false;
    std::vector<object<rptChannel>> channels;
    std::vector<object<capture_transport>> transports;
};

// Frames cut by a parser of the test's own: (sub-channel, payload).
struct frame_reader {
    bool vint = false;
    std::string rest;
    std::vector<std::pair<int, std::string>> frames;
    void feed(const std::string& bytes) {
        rest += bytes;
        for (;;) {
            size_t length = 0, head = 0;
            if (vint) {
                int shift = 0;
                size_t i = 0;
                for (;; ++i) {
                    if (i >= rest.size())
                        return;
                    length |= size_t(uint8_t(rest[i]) & 0x7F) << shift;
                    shift += 7;
                    if (!(uint8_t(rest[i]) & 0x80))
                        break;
                }
                head = i + 1;
            } else {
                if (rest.size() < 4)
                    return;
                for (int i = 0; i < 4; ++i)
                    length = length << 8 | uint8_t(rest[size_t(i)]);
                head = 4;
            }
            if (rest.size() < head + length)
                return;
            std::string body = rest.substr(head, length);
            rest.erase(0, head + length);
            // Trailing tovu_packet int: count byte last.
            const uint8_t count = uint8_t(body.back());
            const size_t n = count & 0x7F;
            int64_t v = 0;
            for (size_t i = 0; i < n; ++i)
                v |= int64_t(uint8_t(body[body.size() - 1 - n + i])) << (8 * i);
            if (count & 0x80)
                v = -v;
            frames.emplace_back(int(v), body.substr(0, body.size() - 1 - n));
        }
    }
};

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(char(b));
    return s;
}

netbuf control(std::initializer_list<std::function<void(netbuf&)>> fields, const char* type) {
    netbuf m;
    for (auto& f : fields)
        f(m);
    tovu_packet<const char*>::push(m, type);
    return m;
}
std::function<void(netbuf&)> str(const std::string& s) {
    return [s](netbuf& m) { tovu_packet<std::string>::push(m, s); };
}
std::function<void(netbuf&)> flag(bool b) {
    return [b](netbuf& m) { tovu_packet<bool>::push(m, b); };
}
std::function<void(netbuf&)> count(unsigned long long n) {
    return [n](netbuf& m) { tovu_packet<unsigned long long>::push(m, n); };
}

struct side_fixture : ::testing::Test {
    void make(bool client) {
        sink = object<session_sink>(new session_sink);
        factory = object<script_factory>(new script_factory);
        channel = object<rptSafeChannel>(new rptSafeChannel(client, ctrl, object<rptSafeChannelSink>(sink.get())));
        sink->owner = channel.get();
    }
    void start(const std::string& initial_text = "") {
        channel->start(object<rptChannelFactory>(factory.get()), initial, netbuf::from_string(initial_text));
        ASSERT_TRUE(changes.wait([&] { return factory->made() >= 1 && sink->saw("connected"); }));
    }
    void TearDown() override {
        if (channel) {
            channel->stop(0, true);
            ASSERT_TRUE(changes.wait([&] { return channel->state() == -1; }));
        }
    }
    // Bytes from the peer on the current framed channel.
    void peer(int sub, const netbuf& payload, bool vint = false) {
        factory->last()->received(rptChannel::frame(sub, payload, vint));
    }
    // Frames this side has sent on the current channel so far.
    std::vector<std::pair<int, std::string>> sent(bool vint_after_first = false) {
        frame_reader r;
        // The channel's threads may write meanwhile.
        const object<capture_transport> t = factory->last_transport();
        std::string all;
        {
            std::lock_guard<std::mutex> g(t->m);
            all = t->sent;
        }
        if (!vint_after_first) {
            r.feed(all);
            return r.frames;
        }
        // Cut the first frame in 4-byte form, the rest as varints.
        size_t length = 0;
        for (int i = 0; i < 4; ++i)
            length = length << 8 | uint8_t(all[size_t(i)]);
        r.feed(all.substr(0, 4 + length));
        r.vint = true;
        r.feed(all.substr(4 + length));
        return r.frames;
    }

    // A first connection of a client, the test playing the desk; with
    // empty_in_send, over transports that report their queue empty from
    // inside each write.
    void connect_as_client(bool empty_in_send = false) {
        make(true);
        factory->empty_in_send = empty_in_send;
        channel->secret_set({});
        start();
        peer(ctrl, control({str(std::string(32, 'D')), flag(true), str(""), flag(true), count(0)}, "init"));
        const std::string challenge = sent()[0].second.substr(0, 32);
        const std::string secret(32, 'S');
        peer(ctrl, control({str(secret), str(rptSafeChannel::proof(secret, challenge)), count(0)}, "auth2"), true);
        changes.wait([&] { return sink->saw("session_connect"); });
    }

    object<session_sink> sink;
    object<script_factory> factory;
    object<rptSafeChannel> channel;
};

TEST(rpt_safe_channel_wire, fragment_trailers_and_proof) {
    EXPECT_EQ(hex(rptSafeChannel::fragment_trailer(0).to_string()), "000101");
    EXPECT_EQ(hex(rptSafeChannel::fragment_trailer(1).to_string()), "01010201");
    EXPECT_EQ(hex(rptSafeChannel::fragment_trailer(2).to_string()), "02010201");
    EXPECT_EQ(rptSafeChannel::proof("sec", "chal"), get_md5(std::string("secchal")));
    EXPECT_EQ(rptSafeChannel::proof("sec", "chal").size(), 16u);
}

// The client's side of a first connection, byte for byte: init, then auth2
// in varint framing after the desk's init, then the secret the desk reveals.
TEST_F(side_fixture, client_handshake_bytes) {
    make(true);
    channel->secret_set({});
    start("version 4.3.0");
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, ctrl);
    const std::string init = frames[0].second;
    ASSERT_EQ(init.size(), 32u + 12u);
    const std::string challenge = init.substr(0, 32);
    EXPECT_EQ(hex(init.substr(32)), "2001" "54" "00" "54" "00" "696e6974" "0401");
    EXPECT_EQ(hex(factory->last_transport()->sent.substr(0, 6)), "0000002e" + hex(init.substr(0, 2)));

    const std::string desk_challenge(32, 'D');
    peer(ctrl, control({str(desk_challenge), flag(true), str(""), flag(true), count(0)}, "init"));
    frames = sent(true);
    ASSERT_EQ(frames.size(), 2u);
    // No secret yet (this side accepts the desk's), so the proof is empty.
    EXPECT_EQ(hex(frames[1].second), "00" "00" "00" "6175746832" "0501");
    EXPECT_EQ(frames[1].first, ctrl);

    const std::string secret(32, 'S');
    peer(ctrl, control({str(secret), str(rptSafeChannel::proof(secret, challenge)), count(0)}, "auth2"), true);
    ASSERT_TRUE(changes.wait([&] { return sink->saw("session_connect"); }));
    // The initial packet goes out first, as item 1, without a trailer.
    ASSERT_TRUE(changes.wait([&] { return sent(true).size() == 3u; }));
    EXPECT_EQ(sent(true)[2], std::make_pair(initial, std::string("version 4.3.0")));
    std::map<std::string, std::string> secrets;
    channel->secret_get(secrets);
    EXPECT_EQ(secrets["secret_local"], secret);
    EXPECT_EQ(secrets["secret_remote"], secret);
}

// The tenth data item is acknowledged with "rcount" 10, straight on the
// control sub-channel; fragments count one each and reassemble.
TEST_F(side_fixture, rcount_bytes_and_fragment_reassembly) {
    connect_as_client();
    ASSERT_TRUE(sink->saw("session_connect"));
    const std::string big(1025, 'b');
    netbuf a(netbuf::from_string(big.substr(0, 1024)));
    a.append(rptSafeChannel::fragment_trailer(1));
    netbuf b(netbuf::from_string(big.substr(1024)));
    b.append(rptSafeChannel::fragment_trailer(2));
    peer(5, a, true);
    peer(5, b, true);
    EXPECT_EQ(channel->rcount(), 2u);
    ASSERT_EQ(sink->items(5), 1u);
    EXPECT_EQ(sink->data[5][0], big);
    for (int i = 0; i < 8; ++i) {
        netbuf m = netbuf::from_string("m" + std::to_string(i));
        m.append(rptSafeChannel::fragment_trailer(0));
        peer(6, m, true);
    }
    auto frames = sent(true);
    ASSERT_EQ(frames.back().first, ctrl);
    EXPECT_EQ(hex(frames.back().second), "0a01" + hex("rcount") + "0601");
}

// With the fragmenter on, 1,024 bytes are one item and 1,025 two; control
// and initial sub-channels never carry a trailer.
TEST_F(side_fixture, outgoing_fragments_and_rotation) {
    connect_as_client();
    ASSERT_TRUE(sink->saw("session_connect"));
    const size_t before = sent(true).size();
    channel->send(7, netbuf::from_string(std::string(1024, 'x')));
    ASSERT_TRUE(changes.wait([&] { return sent(true).size() == before + 1; }));
    channel->send(7, netbuf::from_string(std::string(1025, 'y')));
    for (int i = 0; i < 4 && sent(true).size() < before + 3; ++i) {
        factory->last()->queue_empty();
        changes.wait([&] { return sent(true).size() >= before + 2 + size_t(i); }, 2000);
    }
    ASSERT_TRUE(eventually([&] {
        factory->last()->queue_empty();
        return sent(true).size() == before + 3;
    }));
    auto frames = sent(true);
    EXPECT_EQ(frames[before].second, std::string(1024, 'x') + bytes({0, 1, 1}));
    EXPECT_EQ(frames[before + 1].second, std::string(1024, 'y') + bytes({1, 1, 2, 1}));
    EXPECT_EQ(frames[before + 2].second, std::string("y") + bytes({2, 1, 2, 1}));
    EXPECT_EQ(channel->unacknowledged(), 3u);
    // The desk acknowledges two: one stays.
    peer(ctrl, control({count(2)}, "rcount"), true);
    EXPECT_EQ(channel->unacknowledged(), 1u);
}

// A transport that reports its queue empty from inside each write (the TLS
// layer writing a short record in place) keeps the pump going by itself:
// every message leaves, in order, without a report from outside.
TEST_F(side_fixture, reports_from_inside_the_write_keep_the_pump_going) {
    connect_as_client(true);
    ASSERT_TRUE(sink->saw("session_connect"));
    const size_t before = sent(true).size();
    constexpr int messages = 40;
    std::thread other([&] {
        for (int i = 0; i < messages; i += 2)
            channel->send(7, netbuf::from_string("m" + std::to_string(i)));
    });
    for (int i = 1; i < messages; i += 2)
        channel->send(8, netbuf::from_string("m" + std::to_string(i)));
    other.join();
    ASSERT_TRUE(changes.wait([&] { return sent(true).size() == before + messages; }))
        << sent(true).size() - before;
    std::map<int, std::vector<std::string>> got;
    const auto frames = sent(true);
    for (size_t i = before; i < frames.size(); ++i)
        got[frames[i].first].push_back(frames[i].second.substr(0, frames[i].second.size() - 3));
    for (int sub : {7, 8}) {
        ASSERT_EQ(got[sub].size(), size_t(messages / 2)) << sub;
        for (int k = 0; k < messages / 2; ++k)
            EXPECT_EQ(got[sub][size_t(k)], "m" + std::to_string(2 * k + (sub - 7))) << sub;
    }
}

// Pieces framed in place are byte for byte what the framed channel makes of
// the same items, for any sub-channel and size, behind a whole frame of the
// same write.
TEST_F(side_fixture, batched_frames_match_the_framed_channel) {
    connect_as_client();
    ASSERT_TRUE(sink->saw("session_connect"));
    const object<capture_transport> t = factory->last_transport();
    const size_t first = t->sent.size();
    const int writes = t->sent_count();
    const size_t before = channel->unacknowledged();
    // The first item leaves alone: once its write is out (and, unanswered,
    // not done), the rest queue behind it.
    channel->send(7, netbuf::from_string("hold"));
    ASSERT_TRUE(changes.wait([&] { return t->sent_count() > writes; }));
    const std::pair<int, size_t> table[] = {{7, 0},     {7, 1},    {300, 1023}, {-5, 1024},
                                            {70000, 1025}, {9, 2048}, {9, 5000}};
    channel->send(initial, netbuf::from_string("whole"));
    std::map<int, std::vector<std::string>> want;
    want[7].push_back("hold" + bytes({0, 1, 1}));
    for (const auto& m : table) {
        std::string text;
        for (size_t i = 0; i < m.second; ++i)
            text.push_back(char('a' + (i * 7 + size_t(m.first & 0xFF)) % 26));
        channel->send(m.first, netbuf::from_string(text));
        if (text.size() <= 1024) {
            want[m.first].push_back(text + bytes({0, 1, 1}));
        } else {
            for (size_t at = 0; at < text.size(); at += 1024)
                want[m.first].push_back(text.substr(at, 1024) +
                                        (at + 1024 < text.size() ? bytes({1, 1, 2, 1}) : bytes({2, 1, 2, 1})));
        }
    }
    size_t items = 1;  // the initial-channel message
    for (auto& w : want)
        items += w.second.size();
    ASSERT_TRUE(eventually([&] {
        factory->last()->queue_empty();
        return channel->unacknowledged() == before + items;
    }));
    std::string wire;
    {
        std::lock_guard<std::mutex> g(t->m);
        wire = t->sent.substr(first);
    }
    frame_reader r;
    r.vint = true;
    r.feed(wire);
    EXPECT_TRUE(r.rest.empty());
    ASSERT_EQ(r.frames.size(), items);
    EXPECT_EQ(r.frames[0].second, "hold" + bytes({0, 1, 1}));
    EXPECT_EQ(r.frames[1], std::make_pair(initial, std::string("whole")));
    std::map<int, std::vector<std::string>> got;
    size_t at = 0;
    for (auto& f : r.frames) {
        const std::string framed = rptChannel::frame(f.first, netbuf::from_string(f.second), true).to_string();
        EXPECT_EQ(wire.compare(at, framed.size(), framed), 0) << "frame at " << at;
        at += framed.size();
        if (f.first != initial)
            got[f.first].push_back(f.second);
    }
    EXPECT_EQ(got, want);
}

// The peer holds 5 after a reconnection while items 3 to 9 wait for their
// acknowledgement: 3 to 5 are dropped, 6 to 9 go out again in order, and
// nothing newer comes before them.
TEST_F(side_fixture, resend_after_a_reconnection_is_what_the_peer_lacks) {
    log_capture logs;
    connect_as_client();
    ASSERT_EQ(sent(true).size(), 2u);  // init, auth2
    for (int i = 1; i <= 9; ++i) {
        channel->send(5, netbuf::from_string("item" + std::to_string(i)));
        factory->last()->queue_empty();
    }
    ASSERT_TRUE(eventually([&] {
        factory->last()->queue_empty();
        return channel->unacknowledged() == 9u && sent(true).size() == 11u;
    }));
    peer(ctrl, control({count(2)}, "rcount"), true);
    EXPECT_EQ(channel->unacknowledged(), 7u);
    factory->last()->stop();
    ASSERT_TRUE(changes.wait([&] { return channel->state() == 0; }));
    channel->reconnect();
    ASSERT_TRUE(changes.wait([&] { return factory->made() == 2u; }));
    ASSERT_TRUE(changes.wait([&] { return sent().size() == 1u; }));
    const std::string challenge = sent()[0].second.substr(0, 32);
    peer(ctrl, control({str(std::string(32, 'E')), flag(true), str(""), flag(true), count(0)}, "init"));
    channel->send(5, netbuf::from_string("new"));
    const std::string secret(32, 'S');
    peer(ctrl, control({str(""), str(rptSafeChannel::proof(secret, challenge)), count(5)}, "auth2"), true);
    ASSERT_TRUE(eventually([&] {
        factory->last()->queue_empty();
        return sent(true).size() == 7u;
    }));
    auto frames = sent(true);
    std::vector<std::string> after;
    for (size_t i = 2; i < frames.size(); ++i)
        after.push_back(frames[i].second.substr(0, frames[i].second.size() - 3));
    EXPECT_EQ(after, (std::vector<std::string>{"item6", "item7", "item8", "item9", "new"}));
    EXPECT_TRUE(logs.has("deleted already send packets 3-5"));
    EXPECT_TRUE(logs.has("resending unsent packets 6-9"));
}

// Sub-channels 5 and 10 always queued, cursor at 0: six from 5, five from
// 10, then once from 5 and five times from 10 over and over.
TEST_F(side_fixture, rotation_example) {
    make(false);
    for (int i = 0; i < 30; ++i) {
        channel->send(5, netbuf::from_string("5"));
        channel->send(10, netbuf::from_string("10"));
    }
    start();
    // A plain peer: its first frame is not on the control sub-channel.
    peer(3, netbuf::from_string("hello"));
    const size_t want = 23;
    ASSERT_TRUE(eventually([&] {
        if (sent().size() < want)
            factory->last()->queue_empty();
        return sent().size() >= want;
    }));
    std::string order;
    for (size_t i = 0; i < want; ++i)
        order += sent()[i].first == 5 ? "a" : "B";
    EXPECT_EQ(order, "aaaaaaBBBBBaBBBBBaBBBBB");
    EXPECT_EQ(channel->unacknowledged(), 0u);  // a plain peer numbers nothing
}

TEST_F(side_fixture, rfb_peer_reaches_the_sink_raw_and_clears_the_queues) {
    make(false);
    channel->send(5, netbuf::from_string("queued"));
    start();
    factory->last()->received(netbuf::from_string("RFB 003.008\n"));
    EXPECT_EQ(sink->raw, "RFB 003.008\n");
    factory->last()->queue_empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sent().empty());
}

// The desk's answer to a version-one reconnect: its init without a
// challenge, then "auth" with its proof over the client's secret-auth.
TEST_F(side_fixture, desk_version_one_auth_bytes) {
    make(false);
    channel->secret_reveal(true);
    std::map<std::string, std::string> secrets;
    channel->secret_get(secrets);
    const std::string secret = secrets["secret_remote"];
    ASSERT_EQ(secret.size(), 32u);
    start();
    const std::string client_challenge(32, 'c');
    peer(ctrl, control({flag(true), str(client_challenge), flag(true), count(0)}, "init"));
    ASSERT_TRUE(changes.wait([&] { return sink->saw("session_connect"); }));
    auto frames = sent(true);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(hex(frames[0].second), "54" "00" "54" "00" "696e6974" "0401");
    EXPECT_EQ(hex(frames[1].second), hex(get_md5(secret + client_challenge)) + "1001" "61757468" "0401");
    EXPECT_EQ(sink->reinits, 1);
}

// A version-one reconnect claim while no secret was ever shared here wipes
// nothing and is refused.
TEST_F(side_fixture, version_one_reconnect_without_a_secret_changes_nothing) {
    make(false);
    channel->send(5, netbuf::from_string("keep"));
    start();
    peer(ctrl, control({flag(true), str(std::string(32, 'c')), flag(true), count(0)}, "init"));
    ASSERT_TRUE(changes.wait([&] { return sink->saw("invalid_reconnect"); }));
    EXPECT_EQ(sink->reinits, 0);
    EXPECT_FALSE(sink->saw("session_connect"));
}

TEST_F(side_fixture, wrong_proof_is_refused_and_changes_nothing) {
    log_capture logs;
    make(true);
    channel->secret_set({{"secret_local", std::string(32, 'L')}, {"secret_remote", std::string(32, 'L')}});
    start();
    peer(ctrl, control({str(std::string(32, 'D')), flag(true), str(""), flag(true), count(0)}, "init"));
    // Data from the unproven peer is not counted.
    netbuf d = netbuf::from_string("x");
    peer(ctrl, control({str(""), str(std::string(16, 'w')), count(0)}, "auth2"), true);
    ASSERT_TRUE(changes.wait([&] { return sink->saw("invalid_reconnect"); }));
    EXPECT_FALSE(sink->saw("session_connect"));
    EXPECT_EQ(channel->rcount(), 0u);
    EXPECT_TRUE(logs.has("auth2 0 remote 0(l=0)"));
}

TEST_F(side_fixture, data_before_the_proof_is_refused_uncounted) {
    make(false);
    channel->secret_set({});
    start();
    peer(ctrl, control({str(std::string(32, 'C')), flag(true), str(""), flag(true), count(0)}, "init"));
    netbuf m = netbuf::from_string("early");
    m.append(rptSafeChannel::fragment_trailer(1));
    peer(4, m, true);
    ASSERT_TRUE(changes.wait([&] { return sink->saw("invalid_reconnect"); }));
    EXPECT_EQ(channel->rcount(), 0u);
    EXPECT_EQ(sink->items(4), 0u);
}

TEST_F(side_fixture, factory_failures) {
    make(true);
    factory->fail_repeat = true;
    channel->start(object<rptChannelFactory>(factory.get()), initial, netbuf());
    ASSERT_TRUE(changes.wait([&] { return sink->saw("broken"); }));
    EXPECT_EQ(channel->state(), 0);
    factory->fail_repeat = false;
    factory->fail_other = true;
    channel->reconnect();
    ASSERT_TRUE(changes.wait([&] { return sink->saw("connect_failed"); }));
    const int calls = factory->calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(factory->calls, calls);  // no retry until woken
    factory->fail_other = false;
    channel->reconnect();
    ASSERT_TRUE(changes.wait([&] { return sink->saw("connected"); }));
}

TEST_F(side_fixture, desk_sends_no_init_and_two_breaks_report_once) {
    make(false);
    start();
    EXPECT_TRUE(sent().empty());
    channel->broken();
    channel->broken();
    ASSERT_TRUE(changes.wait([&] { return channel->state() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int broken = 0;
    for (const auto& s : sink->status_list())
        broken += s == "broken";
    EXPECT_EQ(broken, 1);
}

// A reconnect while a transport is up stops it and pauses, and the pause
// leaves the framework lock free for everyone else.
TEST_F(side_fixture, forced_reconnect_pause_holds_no_lock) {
    make(false);
    start();
    g_safe_channel_restop_pause_ms = 3000;
    channel->reconnect();
    ASSERT_TRUE(changes.wait([&] { return factory->last_transport()->disconnects == 1; }));
    {
        // The break is reported under the lock once the pause is over: had
        // the pause held the lock, it would be reported by now.
        framework_lock lock;
        EXPECT_FALSE(sink->saw("broken"));
    }
    ASSERT_TRUE(changes.wait([&] { return sink->saw("broken"); }));
    g_safe_channel_restop_pause_ms = 2000;
}

TEST_F(side_fixture, stop_waits_for_the_queues_or_the_deadline) {
    make(false);
    start();
    channel->send(5, netbuf::from_string("q"));
    const int64_t asked = tovu::relative_time();
    channel->stop(1, false);
    // Nothing drains (no peer): the deadline second ends it, not earlier.
    ASSERT_TRUE(changes.wait([&] { return sink->saw("stopped"); }, 30000));
    EXPECT_EQ(channel->state(), -1);
    EXPECT_GE(sink->time_of("stopped") - asked, 1000);
    channel = object<rptSafeChannel>();
}

TEST_F(side_fixture, clean_stop_ends_at_the_first_check) {
    make(false);
    start();
    channel->send(5, netbuf::from_string("q"));
    const auto t0 = std::chrono::steady_clock::now();
    channel->stop(30, true);
    ASSERT_TRUE(changes.wait([&] { return channel->state() == -1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(factory->last_transport()->disconnects, 1);
    channel = object<rptSafeChannel>();
}

// Threads the test's own thread starts, as the channel starts them on start
// and stop: how they were made and whether their function has returned.
struct thread_census {
    static thread_census& get() {
        static thread_census c;
        return c;
    }
    static int create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
        thread_census& c = get();
        if (!pthread_equal(pthread_self(), c.counted))
            return pthread_create(t, attr, fn, arg);
        int state = PTHREAD_CREATE_DETACHED;
        pthread_attr_getdetachstate(attr, &state);
        c.detached += state == PTHREAD_CREATE_DETACHED;
        ++c.created;
        ++c.running;
        auto* call = new std::pair<void* (*)(void*), void*>(fn, arg);
        return pthread_create(t, attr,
                              [](void* p) -> void* {
                                  std::unique_ptr<std::pair<void* (*)(void*), void*>> call(
                                      static_cast<std::pair<void* (*)(void*), void*>*>(p));
                                  void* r = call->first(call->second);
                                  --get().running;
                                  return r;
                              },
                              call);
    }
    pthread_t counted = pthread_self();
    std::atomic<int> created{0}, detached{0}, running{0};
};

// Tells when the channel itself ends.
struct ending_channel : rptSafeChannel {
    using rptSafeChannel::rptSafeChannel;
    ~ending_channel() override { ended->post(); }
    semaphore* ended = nullptr;
};

TEST_F(side_fixture, its_threads_are_joined_before_the_channel_ends) {
    // Whatever a first log line starts is not the channel's.
    tovu::errlog("census").fmt_verbose("counting");
    thread_census& census = thread_census::get();
    census.counted = pthread_self();
    set_thread_create_for_test(&thread_census::create);
    semaphore ended(1, 0);
    sink = object<session_sink>(new session_sink);
    factory = object<script_factory>(new script_factory);
    {
        object<ending_channel> mine(new ending_channel(false, ctrl, object<rptSafeChannelSink>(sink.get())));
        mine->ended = &ended;
        sink->owner = mine.get();
        mine->start(object<rptChannelFactory>(factory.get()), initial, netbuf());
        ASSERT_TRUE(changes.wait([&] { return sink->saw("connected"); }));
        mine->stop(0, true);
    }
    ended.wait();
    set_thread_create_for_test(nullptr);
    EXPECT_EQ(census.created.load(), 2);  // the worker and the stopper
    EXPECT_EQ(census.detached.load(), 0);
    EXPECT_EQ(census.running.load(), 0);
    EXPECT_TRUE(sink->saw("stopped"));
}

// ---------------------------------------------------------------------------
// Two reliable channels over in-memory connections that a test cuts.

// Pairs each desk request for a channel with the next client request, or
// with an impostor end the test drives itself.
struct broker {
    std::mutex m;
    std::condition_variable cv;
    object<conn_test::mem_end> waiting_desk, waiting_client;
    object<rptChannel> waiting_desk_channel, waiting_client_channel;
    std::vector<conn_test::mem_pair> pairs;
    bool impostor_next = false;
    object<conn_test::mem_end> impostor_end;
    int connections = 0;
    int inside = 0;
    bool closed = false;

    object<rptChannel> get(bool client, object<rptChannelSink> sink) {
        std::unique_lock<std::mutex> g(m);
        if (closed)
            throw repeat_connect();
        ++inside;
        struct leave {
            broker* b;
            ~leave() {
                --b->inside;
                b->cv.notify_all();
            }
        } guard{this};
        object<rptChannel> ch(new rptChannel(sink));
        if (!client && impostor_next) {
            impostor_next = false;
            conn_test::mem_pair p;
            pairs.push_back(p);
            p.a->set_sink(object<rptTransportSink>(ch.get()));
            ch->start(object<rptTransport>(p.a.get()));
            impostor_end = p.b;
            changes.notify();
            cv.notify_all();
            return ch;
        }
        const int my = connections;
        (client ? waiting_client_channel : waiting_desk_channel) = ch;
        if (waiting_desk_channel && waiting_client_channel) {
            conn_test::mem_pair p;
            pairs.push_back(p);
            p.a->set_sink(object<rptTransportSink>(waiting_desk_channel.get()));
            p.b->set_sink(object<rptTransportSink>(waiting_client_channel.get()));
            waiting_desk_channel->start(object<rptTransport>(p.a.get()));
            waiting_client_channel->start(object<rptTransport>(p.b.get()));
            waiting_desk_channel = object<rptChannel>();
            waiting_client_channel = object<rptChannel>();
            ++connections;
            cv.notify_all();
            return ch;
        }
        if (!cv.wait_for(g, std::chrono::seconds(20), [&] { return connections > my || closed; }) ||
            connections == my) {
            if (client)
                waiting_client_channel = object<rptChannel>();
            else
                waiting_desk_channel = object<rptChannel>();
            throw repeat_connect();
        }
        return ch;
    }
    object<conn_test::mem_end> impostor() {
        std::lock_guard<std::mutex> g(m);
        return impostor_end;
    }
    void cut() {
        std::lock_guard<std::mutex> g(m);
        if (!pairs.empty())
            pairs.back().a->disconnect();
    }
    // Ends the channels' wait for a peer; returns once no request is inside.
    void close() {
        std::unique_lock<std::mutex> g(m);
        closed = true;
        cv.notify_all();
        cv.wait(g, [&] { return inside == 0; });
    }
    ~broker() {
        close();
        for (auto& p : pairs) {
            p.a->disconnect();
            p.a->unpair();
            p.b->unpair();
        }
    }
};

struct broker_factory : rptChannelFactory {
    broker_factory(broker* b, bool client) : b(b), client(client) {}
    object<rptChannel> get_channel(object<rptChannelSink> sink) override { return b->get(client, sink); }
    broker* b;
    bool client;
};

using relchan::message_body;

struct two_sides {
    broker net;
    object<session_sink> desk_sink{new session_sink}, client_sink{new session_sink};
    object<rptSafeChannel> desk, client;
    two_sides() {
        desk = object<rptSafeChannel>(new rptSafeChannel(false, ctrl, object<rptSafeChannelSink>(desk_sink.get())));
        client =
            object<rptSafeChannel>(new rptSafeChannel(true, ctrl, object<rptSafeChannelSink>(client_sink.get())));
        desk_sink->owner = desk.get();
        client_sink->owner = client.get();
        desk_sink->reconnect_on_broken = client_sink->reconnect_on_broken = true;
        desk->secret_set({});
        client->secret_set({});
        desk->start(object<rptChannelFactory>(new broker_factory(&net, false)), initial,
                    netbuf::from_string("version desk"));
        client->start(object<rptChannelFactory>(new broker_factory(&net, true)), initial,
                      netbuf::from_string("version client"));
    }
    ~two_sides() {
        desk->stop(0, true);
        client->stop(0, true);
        changes.wait([&] { return desk->state() == -1 && client->state() == -1; });
        net.close();
    }
};

size_t total_items(session_sink& s) {
    std::lock_guard<std::mutex> g(s.m);
    size_t n = 0;
    for (auto& e : s.data)
        if (e.first > 0)
            n += e.second.size();
    return n;
}

void expect_exactly_once(session_sink& s, int direction, int per_channel) {
    std::lock_guard<std::mutex> g(s.m);
    for (int c = 1; c <= 4; ++c) {
        const auto& got = s.data[c];
        ASSERT_EQ(got.size(), size_t(per_channel)) << "direction " << direction << " channel " << c;
        for (int i = 0; i < per_channel; ++i)
            ASSERT_EQ(got[size_t(i)], message_body(direction, c, i)) << "direction " << direction << " channel " << c
                                                                  << " item " << i;
    }
}

TEST(rpt_safe_channel_link, every_message_once_in_order_across_cuts) {
    log_capture logs;
    two_sides s;
#if defined(__SANITIZE_THREAD__)
    const int per_channel = 250;  // the race detector slows every step
#else
    const int per_channel = 1250;
#endif
    std::thread client_sender([&] {
        for (int i = 0; i < per_channel; ++i)
            for (int c = 1; c <= 4; ++c)
                s.client->send(c, netbuf::from_string(message_body(0, c, i)));
    });
    std::thread desk_sender([&] {
        for (int i = 0; i < per_channel; ++i)
            for (int c = 1; c <= 4; ++c)
                s.desk->send(c, netbuf::from_string(message_body(1, c, i)));
    });
    const size_t all = size_t(per_channel) * 4;
    bool progressed = true;
    for (size_t cut_at : {all / 5, all * 2 / 5, all * 3 / 5}) {
        progressed = changes.wait([&] { return total_items(*s.desk_sink) >= cut_at; }, 120000);
        if (!progressed)
            break;
        s.net.cut();
    }
    client_sender.join();
    desk_sender.join();
    if (!progressed) {
        const auto lines = logs.lines();
        for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i)
            std::fprintf(stderr, "%s\n", lines[i].c_str());
    }
    ASSERT_TRUE(progressed) << "stuck at " << total_items(*s.desk_sink);
    ASSERT_TRUE(changes.wait(
        [&] { return total_items(*s.desk_sink) >= all && total_items(*s.client_sink) >= all; }, 180000));
    expect_exactly_once(*s.desk_sink, 0, per_channel);
    expect_exactly_once(*s.client_sink, 1, per_channel);
    EXPECT_GE(s.net.connections, 4);
    EXPECT_TRUE(logs.has("resending unsent packets "));
    EXPECT_GE(logs.count("channel_status [session_connect]"), 8u);
    // The peers' initial packets arrived once, before anything else.
    EXPECT_EQ(s.desk_sink->data[initial], std::vector<std::string>{"version client"});
    EXPECT_EQ(s.client_sink->data[initial], std::vector<std::string>{"version desk"});
}

// An impostor in the client's place, without the secret: the desk reports
// "invalid_reconnect", keeps what it had not had acknowledged, and the real
// client then gets everything exactly once.
TEST(rpt_safe_channel_link, an_impostor_with_a_wrong_proof_changes_nothing) {
    two_sides s;
    const int per_channel = 40;
    for (int i = 0; i < per_channel / 2; ++i)
        for (int c = 1; c <= 4; ++c)
            s.desk->send(c, netbuf::from_string(message_body(1, c, i)));
    ASSERT_TRUE(changes.wait([&] { return total_items(*s.client_sink) == size_t(per_channel / 2) * 4; }));
    const size_t unacked = s.desk->unacknowledged();
    {
        std::lock_guard<std::mutex> g(s.net.m);
        s.net.impostor_next = true;
    }
    s.client_sink->reconnect_on_broken = false;
    s.net.cut();
    ASSERT_TRUE(changes.wait([&] { return bool(s.net.impostor()); }));
    object<conn_test::mem_end> impostor_end = s.net.impostor();
    // The impostor plays a client that never had the secret.
    object<session_sink> dummy(new session_sink);
    // Switches to varint lengths on the desk's answer, as a client does.
    struct impostor_sink : rptChannelSink {
        void received(const netbuf&) override {}
        void broken() override {}
        void queue_empty() override {}
        void received_channel(int, netbuf&) override {
            owner->vint_lengths = true;
            answered = true;
            changes.notify();
        }
        rptChannel* owner = nullptr;
        std::atomic<bool> answered{false};
    };
    object<impostor_sink> isink(new impostor_sink);
    object<rptChannel> fake(new rptChannel(object<rptChannelSink>(isink.get())));
    isink->owner = fake.get();
    impostor_end->set_sink(object<rptTransportSink>(fake.get()));
    fake->start(object<rptTransport>(impostor_end.get()));
    fake->send(ctrl, control({str(std::string(32, 'i')), flag(true), str(""), flag(true), count(0)}, "init"));
    ASSERT_TRUE(changes.wait([&] { return bool(isink->answered); }));
    fake->send(ctrl, control({str(""), str(std::string(16, 'w')), count(999)}, "auth2"));
    ASSERT_TRUE(changes.wait([&] { return s.desk_sink->saw("invalid_reconnect"); }));
    EXPECT_EQ(s.desk->unacknowledged(), unacked);
    for (int i = per_channel / 2; i < per_channel; ++i)
        for (int c = 1; c <= 4; ++c)
            s.desk->send(c, netbuf::from_string(message_body(1, c, i)));
    // The desk notices the impostor's connection end and reconnects; the
    // real client comes back.
    fake->stop();
    s.client_sink->reconnect_on_broken = true;
    s.client->reconnect();
    ASSERT_TRUE(changes.wait([&] { return total_items(*s.client_sink) >= size_t(per_channel) * 4; }, 60000));
    expect_exactly_once(*s.client_sink, 1, per_channel);
    EXPECT_EQ(s.desk_sink->reinits, 0);
}

}  // namespace

// What the session's watchdog and peer commands read of a channel: the peer
// shows as connected once both sides authenticated, with a fresh activity
// time, on the same protocol on both sides, and no longer once stopped.
TEST(rpt_safe_channel_link, peer_state_accessors) {
    two_sides s;
    const int64_t before = relative_time();
    ASSERT_TRUE(eventually([&] { return s.desk->peer_connected() && s.client->peer_connected(); }, 60000));
    EXPECT_GE(s.desk->last_activity(), before);
    EXPECT_LE(s.client->last_activity(), relative_time());
    EXPECT_EQ(s.desk->protocol2(), s.client->protocol2());
    s.desk->stop(0, true);
    ASSERT_TRUE(changes.wait([&] { return s.desk->state() == -1; }));
    EXPECT_FALSE(s.desk->peer_connected());
}
