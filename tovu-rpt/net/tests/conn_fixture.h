// Test doubles for the channel layers: a recording transport, an in-memory
// connection pair whose ends deliver asynchronously and in order (and can be
// cut, losing what is in flight).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpt_channel.h"
#include "tovu-rpt/net/rpt_transport.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/tests/test_support.h"

namespace conn_test {

using tovu::object;

// A counted object that records the order its tokens are released in.
struct token_probe : tovu::refc_obj_class {
    token_probe(std::vector<int>* log, int id) : log(log), id(id) {}
    ~token_probe() override { log->push_back(id); }
    std::vector<int>* log;
    int id;
};

// A flow-control token whose release appends id to log.
inline tovu::netmt_packet_handled token(std::vector<int>* log, int id) {
    tovu::refc_obj<token_probe> p(new token_probe(log, id));
    return tovu::netmt_packet_handled::of(p.get());
}

// Records what is sent; delivers to its sink only when the test says so.
class capture_transport : public rptTransport {
public:
    void send(const netbuf& buf) override {
        object<rptTransportSink> drained;
        {
            std::lock_guard<std::mutex> g(m);
            if (closed)
                throw tovu::exception::function("get");
            sent += buf.to_string();
            packets.push_back(buf.to_string());
            ++sends;
            if (empty_in_send)
                drained = sink;
            if (changes)
                changes->notify();
        }
        // As the TLS layer does for a record it sealed and wrote in place.
        if (drained)
            drained->queue_empty();
    }
    void disconnect() override {
        object<rptTransportSink> s;
        {
            std::lock_guard<std::mutex> g(m);
            ++disconnects;
            closed = true;
            s.swap(sink);
        }
        if (changes)
            changes->notify();
        if (s)
            s->broken();
    }
    void set_sink(object<rptTransportSink> s) override {
        std::lock_guard<std::mutex> g(m);
        sink = std::move(s);
    }
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string&, std::string&) override { throw tovu::exception("ioctl"); }

    int sent_count() {
        std::lock_guard<std::mutex> g(m);
        return sends;
    }
    std::string take() {
        std::lock_guard<std::mutex> g(m);
        std::string out;
        out.swap(sent);
        return out;
    }

    std::mutex m;
    std::string sent;
    std::vector<std::string> packets;
    int sends = 0;
    int disconnects = 0;
    bool closed = false;
    // Reports its queue empty from inside each send.
    bool empty_in_send = false;
    object<rptTransportSink> sink;
    // Told of each write and disconnect when set.
    velmora_test::waiter* changes = nullptr;
};

// One end of an in-memory connection. Every event (bytes, drained queue,
// break) runs on the end's own queued executor under the framework lock, as
// the packet adapter over TCP delivers them.
class mem_end : public rptTransport {
public:
    struct shared_state {
        std::mutex m;
        bool closed = false;
        uint64_t bytes = 0;
        // Cuts the connection once this many bytes were sent (0: never).
        uint64_t cut_after = 0;
    };

    mem_end(std::shared_ptr<shared_state> st, tovu::executor pool)
        : m_state(std::move(st)), m_exe(pool) {}
    ~mem_end() override = default;

    void pair(object<mem_end> peer) {
        tovu::framework_lock lock;
        m_peer = std::move(peer);
    }

    void send(const netbuf& buf) override {
        bool cut = false;
        {
            std::lock_guard<std::mutex> g(m_state->m);
            if (m_state->closed)
                throw tovu::exception::function("get");
            m_state->bytes += uint64_t(buf.size());
            cut = m_state->cut_after && m_state->bytes >= m_state->cut_after;
        }
        object<mem_end> peer;
        {
            tovu::framework_lock lock;
            peer = m_peer;
        }
        if (peer)
            peer->post_([peer, data = netbuf(buf)] { peer->deliver_(data); });
        object<mem_end> self(this);
        post_([self] { self->drained_(); });
        if (cut)
            disconnect();
    }
    void disconnect() override {
        {
            std::lock_guard<std::mutex> g(m_state->m);
            if (m_state->closed)
                return;
            m_state->closed = true;
        }
        // The peer is taken first: this end's own break clears it.
        object<mem_end> peer;
        {
            tovu::framework_lock lock;
            peer = m_peer;
        }
        object<mem_end> self(this);
        post_([self] { self->broken_(); });
        if (peer)
            peer->post_([peer] { peer->broken_(); });
    }
    void set_sink(object<rptTransportSink> s) override {
        tovu::framework_lock lock;
        m_sink = std::move(s);
    }
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string&, std::string&) override { throw tovu::exception("ioctl"); }

    // Drops the peer handle so the pair does not keep itself alive.
    void unpair() {
        tovu::framework_lock lock;
        m_peer = object<mem_end>();
    }

private:
    struct task {
        std::function<void()> f;
        void run() { f(); }
    };
    void post_(std::function<void()> f) {
        m_exe.execute(tovu::runnable_f<task>::make(new task{std::move(f)}));
    }
    bool closed_() {
        std::lock_guard<std::mutex> g(m_state->m);
        return m_state->closed;
    }
    // Bytes in flight when the connection is cut are lost.
    void deliver_(const netbuf& data) {
        tovu::framework_lock lock;
        if (closed_() || !m_sink)
            return;
        object<rptTransportSink> s = m_sink;
        s->received(data);
    }
    void drained_() {
        tovu::framework_lock lock;
        if (closed_() || !m_sink)
            return;
        object<rptTransportSink> s = m_sink;
        s->queue_empty();
    }
    void broken_() {
        object<rptTransportSink> s;
        {
            tovu::framework_lock lock;
            s.swap(m_sink);
            m_peer = object<mem_end>();
        }
        if (s)
            s->broken();
    }

    std::shared_ptr<shared_state> m_state;
    tovu::queued_executor m_exe;
    object<mem_end> m_peer;
    object<rptTransportSink> m_sink;
};

inline tovu::thread_pool& test_pool() {
    static auto* pool = new tovu::thread_pool(8, 1000);
    return *pool;
}

struct mem_pair {
    std::shared_ptr<mem_end::shared_state> state = std::make_shared<mem_end::shared_state>();
    object<mem_end> a, b;
    mem_pair() {
        a = object<mem_end>(new mem_end(state, test_pool().get_executor()));
        b = object<mem_end>(new mem_end(state, test_pool().get_executor()));
        a->pair(b);
        b->pair(a);
    }
};

using velmora_test::log_capture;

}  // namespace conn_test
