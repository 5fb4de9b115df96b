// The reliable channel: one logical channel between the two peers of a
// session, kept alive over a changing series of framed channels.
//
// Every data item is numbered; the receiver acknowledges how many it holds
// ("rcount"), and after a reconnection the sender drops what the peer has and
// sends the rest again, so nothing is lost or delivered twice. Reconnections
// are proven with a secret the peers share. One worker thread per channel
// fetches fresh framed channels from the factory and drives the send pump.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpt_channel.h"
#include "tovu-rpt/threads.h"

namespace tovu {

// Thrown by a channel factory to ask for a later retry.
class repeat_connect : public std::exception {
public:
    const char* what() const noexcept override { return "repeat_connect"; }
};

class rptSafeChannelSink {
public:
    virtual ~rptSafeChannelSink();
    // Raw bytes of a pass-through peer.
    virtual void received(const netbuf& bytes) = 0;
    virtual void received_channel(int channel, netbuf& payload) = 0;
    virtual void channel_status(const std::string& status) = 0;
    virtual void queue_empty() = 0;
    // The peer's channel state was reset.
    virtual void channel_reinit() = 0;
};

class rptChannelFactory {
public:
    virtual ~rptChannelFactory();
    // A started framed channel whose sink is the given one; throws when no
    // connection can be made (repeat_connect for a later retry).
    virtual object<rptChannel> get_channel(object<rptChannelSink> sink) = 0;
};

class rptSafeChannel : public rptChannelSink {
public:
    // A buffer shared by the sent-list entries of its items. The count is
    // plain: entries are made, copied and dropped only under the framework
    // lock, and an atomic count per 1 KiB piece costs more than framing it.
    class block_ref {
    public:
        block_ref() = default;
        explicit block_ref(const netbuf& data) : m_block(new block{data, 1}) {}
        block_ref(const block_ref& other) : m_block(other.m_block) {
            if (m_block)
                ++m_block->count;
        }
        block_ref(block_ref&& other) noexcept : m_block(other.m_block) { other.m_block = nullptr; }
        block_ref& operator=(block_ref other) noexcept {
            std::swap(m_block, other.m_block);
            return *this;
        }
        ~block_ref() {
            if (m_block && --m_block->count == 0)
                delete m_block;
        }
        netbuf& operator*() const { return m_block->data; }
        netbuf* operator->() const { return &m_block->data; }

    private:
        struct block {
            netbuf data;
            int32_t count;
        };
        block* m_block = nullptr;
    };

    struct packet {
        uint64_t number = 0;
        int32_t channel = -1;
        // The item exactly as handed to the framed channel: all of block, or
        // the range of it that offset and length give when a block of frames
        // holds the items of one write.
        block_ref block;
        int32_t offset = 0;
        int32_t length = -1;
        netbuf item() const { return length < 0 ? *block : netbuf(*block, offset, length); }
    };

    rptSafeChannel(bool is_client, int ctrl_channel, object<rptSafeChannelSink> sink);
    ~rptSafeChannel() override;

    void start(object<rptChannelFactory> factory, int initial_channel, const netbuf& initial_packet);
    void send(int channel, const netbuf& message);
    void reconnect();
    void stop(long seconds, bool clean);
    void secret_reveal(bool reveal);
    void secret_set(const std::map<std::string, std::string>& secrets);
    void secret_get(std::map<std::string, std::string>& secrets) const;
    void set_priority(int channel, int priority);

    // From the framed channel.
    void received(const netbuf& bytes) override;
    void broken() override;
    void queue_empty() override;
    void received_channel(int channel, netbuf& payload) override;

    // From the worker thread and the delayed stopper.
    void handle_send_();
    // Runs the pump on the caller's thread, waking the worker unless the
    // connection is live; a failed write ends the connection.
    void pump_here_();
    void switch_state_(int state);
    bool check_stop_(long deadline);
    void status(const std::string& text);
    // One pass of the worker; false once the channel is stopped.
    bool worker_pass_();
    // An event of the framed channel of connection attempt generation.
    void link_event_(uint64_t generation, int kind, int channel, netbuf* data);

    // Wire pieces, shared with tests and fuzzers.
    static netbuf fragment_trailer(int marker);
    static std::string proof(const std::string& secret, const std::string& challenge);

    // Diagnostics and tests.
    int state() const;
    uint64_t rcount() const;
    size_t unacknowledged() const;
    // Whether the connection authenticated with the second protocol, in
    // which the desk hands out no secrets map.
    bool protocol2() const;
    // When the peer last showed activity (relative_time, ms): the peer's
    // connection, and every acknowledgement of received data.
    int64_t last_activity() const;
    // Whether the peer is on the current connection, authenticated.
    bool peer_connected() const;

    // Bytes a message may take before the fragmenter cuts it.
    static constexpr int fragment_size = 1024;
    // Frames gathered into one write of the framed channel, at most about;
    // a write waits for the transport's empty-queue report, a round through
    // the threads below that a write must be worth.
    static constexpr int send_batch_bytes = 256 * 1024;

private:
    struct queued;
    // received_channel under the framework lock the caller holds.
    void received_channel_(int channel, netbuf& payload);
    bool cut_front_(int channel, const queued& front) const;
    // The next sub-channel to serve; no_priority_queued carries what an
    // earlier call of the same batch found.
    int choose_queue_(bool& no_priority_queued);
    void packet_sent_(int channel, const netbuf& item);
    void packet_sent_(packet p);
    void send_control_(const netbuf& message);
    void control_(netbuf& message);
    void init_(netbuf& message);
    void auth2_(netbuf& message);
    void auth_(netbuf& message);
    void reset_numbering_();
    void session_connected_(uint64_t remote_count);
    void invalid_reconnect_();
    void install_(object<rptChannel> channel, uint64_t generation);
    void error_path_();
    object<rptSafeChannel> self_();
    // Moves what send() left in m_incoming to the queues, in order.
    void take_incoming_();
    void clear_queues_();
    // send() takes the framework lock again: the pump may not run by itself.
    void sends_pump_() { m_pump_due.store(false); }
    enum class pump_end { report_due, drained, blocked };
    // Batches for the transport until a write's report is due, the queues
    // are empty, or the connection cannot take data.
    pump_end pump_batches_();
    bool incoming_waiting_();

    object<rptSafeChannelSink> m_sink;
    int32_t m_state = 2;
    int64_t m_ack_time;
    uint64_t m_ack_mark = 10;
    uint64_t m_rcount = 0;
    int32_t m_ctrl_channel;
    uint64_t m_sent_seq = 0;
    object<rptChannelFactory> m_factory;
    object<rptChannel> m_channel;
    bool m_first_logged = false;
    int32_t m_broken_count = 0;
    bool m_reconnect_restart = false;
    bool m_waiting_auth = false;
    bool m_awaiting_first = false;
    bool m_is_client;
    bool m_plain_peer = false;
    bool m_stopping = false;
    bool m_protocol2 = false;
    bool m_reveal_secret = false;
    bool m_accept_secret = false;
    std::string m_own_challenge;
    std::string m_secret;
    std::string m_peer_challenge;
    std::string m_secret_local;
    std::string m_secret_remote;
    bool m_fragmenter = false;
    std::map<int32_t, netbuf> m_fragments;
    semaphore m_wake;
    struct queued {
        netbuf data;
        bool cut = false;  // pieces of it have gone out already
    };
    std::map<int32_t, std::deque<queued>> m_queues;
    // Messages of send() not yet in m_queues. While a pump runs, or a write
    // is out whose empty-queue report will run one (m_pump_due), send() only
    // adds here, under a lock of its own, and never waits for the framework
    // lock that the pump and the receiving side hold.
    std::mutex m_incoming_mutex;
    std::vector<std::pair<int32_t, netbuf>> m_incoming;
    std::vector<std::pair<int32_t, netbuf>> m_incoming_spare;
    std::atomic<bool> m_pump_due{false};
    std::map<int32_t, std::set<int32_t>> m_priorities;
    std::deque<packet> m_sent;
    int32_t m_initial_channel = -1;
    netbuf m_initial_packet;
    int32_t m_rr_cursor = 0;
    bool m_ready_to_send = false;
    int32_t m_writes_out = 0;  // writes given to the transport since its last empty-queue report
    bool m_pumping = false;    // the pump runs on this thread's stack (under the framework lock)
    bool m_handling = false;   // so does the handling of a received item or a fresh channel

    // Each connection attempt's channel reports through a link of its own,
    // so events of a channel given up earlier are dropped.
    uint64_t m_link_generation = 0;
    uint64_t m_installed_generation = 0;
    bool m_fetching = false;
    bool m_resending = false;

    // The worker, joined by the stopper once the channel has stopped; the
    // stopper, joined by a scheduled task that then drops the stopper's
    // reference, so the channel never ends on a thread of its own.
    std::unique_ptr<thread> m_worker;
    std::unique_ptr<thread> m_stopper;

    friend class sc_thread;
    friend class rsc_stop;
    friend struct stopper_join;
};

// The worker of one reliable channel; it ends when the channel stops.
class sc_thread : public thread {
public:
    explicit sc_thread(object<rptSafeChannel> channel);
    ~sc_thread() override;
    void run() override;

private:
    object<rptSafeChannel> m_channel;
};

// Pause of the worker before it gives up a transport it stopped itself, in
// milliseconds of relative_time.
extern int64_t g_safe_channel_restop_pause_ms;

}  // namespace tovu
