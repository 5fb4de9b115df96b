// The session channel's stack (frames over end-to-end TLS) between a desk
// and a client over an in-memory relay, with material made by
// scripts/gen-session-keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "common/session_channel.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using tovu::object;

velmora_test::netbuf_start g_netbuf;

tovu::thread_pool& pool() {
    static auto* p = new tovu::thread_pool(4, 1000);
    return *p;
}

// Set on a thread while the test sends, and while an end hands bytes on.
thread_local bool t_test_send = false, t_delivering = false;

// One end of an in-memory relay: what it sends reaches the other end's
// sink in order, on that end's own queue.
struct mem_end : rptTransport {
    explicit mem_end() : queue(pool().get_executor()) {}
    void send(const netbuf& buf) override {
        if (t_test_send)
            ++sends_on_test_thread;
        mem_end* other = peer;
        if (!other) return;
        object<rptTransportSink> to = other->sink_();
        if (!to) return;
        netbuf copy(buf);
        tovu::pcall_(other->queue.get_executor(), [to, copy] {
            t_delivering = true;
            to->received(copy);
            t_delivering = false;
            return 0;
        });
    }
    std::atomic<int> sends_on_test_thread{0};
    void disconnect() override {}
    void set_sink(object<rptTransportSink> s) override {
        std::lock_guard<std::mutex> l(m);
        sink = s;
    }
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string&, std::string&) override {}
    object<rptTransportSink> sink_() {
        std::lock_guard<std::mutex> l(m);
        return sink;
    }
    std::mutex m;
    object<rptTransportSink> sink;
    std::atomic<mem_end*> peer{nullptr};
    tovu::queued_executor queue;
};

struct frames : tovu::rptChannelSink {
    void received(const netbuf&) override {}
    void received_channel(int channel, netbuf& payload) override {
        {
            std::lock_guard<std::mutex> l(m);
            got[channel] += payload.to_string();
            opened_by_receiver[channel] = t_delivering;
        }
        changes.notify();
    }
    void broken() override {
        ++broken_calls;
        changes.notify();
    }
    void queue_empty() override {}
    std::string on(int channel) {
        std::lock_guard<std::mutex> l(m);
        return got[channel];
    }
    bool by_receiver(int channel) {
        std::lock_guard<std::mutex> l(m);
        return opened_by_receiver[channel];
    }
    std::mutex m;
    std::map<int, std::string> got;
    // The last payload of the channel came on the thread that handed its
    // bytes on, not on a worker.
    std::map<int, bool> opened_by_receiver;
    std::atomic<int> broken_calls{0};
    // Woken by each payload and break.
    velmora_test::waiter changes;
};

std::string make_material(const std::string& dir) {
    int status = 0;
    velmora_test::run(std::string(VELMORA_SOURCE_DIR) + "/scripts/gen-session-keys " +
                          velmora_test::quote(dir) + " >/dev/null 2>&1",
                      &status);
    EXPECT_EQ(status, 0);
    return dir;
}

struct stack_pair {
    object<mem_end> desk_end{new mem_end}, client_end{new mem_end};
    object<frames> desk_frames{new frames}, client_frames{new frames};
    object<tovu::rptChannel> desk, client;
    stack_pair(const velmora::session_tls_material& desk_m,
               const velmora::session_tls_material& client_m) {
        desk_end->peer = client_end.get();
        client_end->peer = desk_end.get();
        desk = velmora::session_channel_stack(object<tovu::rptChannelSink>(desk_frames.get()),
                                              object<rptTransport>(desk_end.get()), true, desk_m);
        client = velmora::session_channel_stack(object<tovu::rptChannelSink>(client_frames.get()),
                                                object<rptTransport>(client_end.get()), false,
                                                client_m);
    }
    ~stack_pair() {
        desk_end->peer = nullptr;
        client_end->peer = nullptr;
        desk->stop();
        client->stop();
        desk_end->set_sink({});
        client_end->set_sink({});
    }
};

struct session_channel_test : ::testing::Test {
    static void SetUpTestSuite() {
        tovu::init_object();
        material = new velmora::session_tls_material(
            velmora::load_session_tls_material(make_material(dir().path() + "/a")));
        foreign = new velmora::session_tls_material(
            velmora::load_session_tls_material(make_material(dir().path() + "/b")));
    }
    static velmora_test::temp_dir& dir() {
        static auto* d = new velmora_test::temp_dir;
        return *d;
    }
    static velmora::session_tls_material* material;
    static velmora::session_tls_material* foreign;
};
velmora::session_tls_material* session_channel_test::material = nullptr;
velmora::session_tls_material* session_channel_test::foreign = nullptr;

TEST_F(session_channel_test, frames_cross_the_end_to_end_tls) {
    stack_pair p(*material, *material);
    p.client->send(-1, netbuf::from_string("version 4.3.0"));
    p.desk->send(5, netbuf::from_string("hello client"));
    ASSERT_TRUE(p.desk_frames->changes.wait([&] { return p.desk_frames->on(-1) == "version 4.3.0"; }, 60000));
    ASSERT_TRUE(p.client_frames->changes.wait([&] { return p.client_frames->on(5) == "hello client"; }, 60000));

    // Records are sealed and opened on workers of each end: frames of every
    // size, sent both ways at once, still arrive whole and in order, and
    // what the desk sent before it stopped arrives before the end.
    std::string to_client = "hello client", to_desk;
    uint32_t seed = 1;
    for (const int size : {1, 20000, 300000, 7, 70000, 16384, 1 << 20, 3}) {
        const std::string a = velmora_test::random_bytes(size_t(size), seed++);
        const std::string b = velmora_test::random_bytes(size_t(size), seed++);
        p.desk->send(5, netbuf::from_string(a));
        p.client->send(6, netbuf::from_string(b));
        to_client += a;
        to_desk += b;
    }
    ASSERT_TRUE(p.desk_frames->changes.wait([&] { return p.desk_frames->on(6).size() == to_desk.size(); }, 60000));
    EXPECT_TRUE(p.desk_frames->on(6) == to_desk);
    p.desk->send(5, netbuf::from_string("last"));
    p.desk->stop();
    ASSERT_TRUE(p.client_frames->changes.wait([&] { return p.client_frames->broken_calls > 0; }, 60000));
    EXPECT_TRUE(p.client_frames->on(5) == to_client + "last");
}

// A frame of one record with nothing before it skips the workers: sealed
// before send returns, opened on the thread the bytes came on. Larger ones
// still go to the workers.
TEST_F(session_channel_test, short_frames_skip_the_cipher_workers) {
    stack_pair p(*material, *material);
    p.client->send(-1, netbuf::from_string("version 4.3.0"));
    ASSERT_TRUE(p.desk_frames->changes.wait([&] { return p.desk_frames->on(-1) == "version 4.3.0"; }, 60000));
    struct row {
        int channel;
        int size;
        bool here;
    };
    // The large one last: a worker may still be finishing its pass when
    // its bytes are in, and what comes meanwhile queues behind the pass.
    for (const row r : {row{5, 20, true}, row{6, 16000, true}, row{7, 3, true}, row{8, 1 << 20, false}}) {
        SCOPED_TRACE(r.size);
        const std::string text = velmora_test::random_bytes(size_t(r.size), uint32_t(r.channel));
        const int before = p.desk_end->sends_on_test_thread;
        t_test_send = true;
        p.desk->send(r.channel, netbuf::from_string(text));
        t_test_send = false;
        EXPECT_EQ(p.desk_end->sends_on_test_thread > before, r.here);
        ASSERT_TRUE(p.client_frames->changes.wait([&] { return p.client_frames->on(r.channel).size() == text.size(); },
                                                  60000));
        EXPECT_TRUE(p.client_frames->on(r.channel) == text);
        if (r.here)
            EXPECT_TRUE(p.client_frames->by_receiver(r.channel));
    }
}

TEST_F(session_channel_test, a_client_trusting_another_authority_fails_the_handshake) {
    velmora::session_tls_material other = *material;
    other.ca = foreign->ca;
    stack_pair p(*material, other);
    // The refusal may come first, and then the send fails.
    try {
        p.client->send(-1, netbuf::from_string("version 4.3.0"));
    } catch (const tovu::exception&) {
    }
    ASSERT_TRUE(p.client_frames->changes.wait([&] { return p.client_frames->broken_calls > 0; }, 60000));
    EXPECT_EQ(p.desk_frames->on(-1), "");
}

TEST_F(session_channel_test, missing_material_is_refused) {
    EXPECT_THROW(velmora::load_session_tls_material(dir().path() + "/none"), tovu::exception);
}

}  // namespace
