#include "tovu-rpt/net/rpt_safe_channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"

namespace tovu {

int64_t g_safe_channel_restop_pause_ms = 2000;

namespace {

const errlog g_send_log("rptSafeChannel::handle_send");
const errlog g_rx_log("reliable channel");
const errlog g_log("rptSafeChannel");
const errlog g_thread_log("rptSafeChannel thread");

// A reassembled message may not outgrow the 32-bit buffer sizes.
constexpr int max_reassembled = 256 << 20;

std::string identity(const void* p) { return xstd::pod_hexcode(p); }

std::string as_text(const netbuf& b) { return b.to_string(); }

// Sets a flag for one scope and restores what it was.
class flag_scope {
public:
    explicit flag_scope(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
    ~flag_scope() { m_flag = m_was; }
    flag_scope(const flag_scope&) = delete;
    flag_scope& operator=(const flag_scope&) = delete;

private:
    bool& m_flag;
    bool m_was;
};

// relative_time() for the acknowledgement rule, read afresh only once the
// coarse clock has ticked (a few milliseconds): a reading costs more than
// the rest of a received piece, and the rule's 3 s need no finer grain. A
// sped-up test clock is read every time.
int64_t ack_clock() {
    if (time_scale() != 1.0)
        return relative_time();
    thread_local int64_t tick = -1;
    thread_local int64_t now = 0;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t t = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    if (t != tick) {
        tick = t;
        now = relative_time();
    }
    return now;
}

// "init" with a challenge (version two) or without one (a desk answering a
// version-one peer); the varint and fragmenter flags are always on.
netbuf init_message(const std::string* challenge, const std::string& secret_auth, uint64_t count) {
    netbuf m;
    if (challenge)
        tovu_packet<std::string>::push(m, *challenge);
    tovu_packet<bool>::push(m, true);
    tovu_packet<std::string>::push(m, secret_auth);
    tovu_packet<bool>::push(m, true);
    tovu_packet<unsigned long long>::push(m, count);
    tovu_packet<const char*>::push(m, "init");
    return m;
}

// The framed channel of one connection attempt reports through a link of its
// own, so events of a channel given up earlier never reach the current one,
// and what the newest channel delivers before the worker has installed it is
// kept and replayed in order.
class link_sink : public rptChannelSink {
public:
    link_sink(object<rptSafeChannel> owner, uint64_t generation)
        : m_owner(std::move(owner)), m_generation(generation) {}

    void received(const netbuf& bytes) override;
    void broken() override;
    void queue_empty() override;
    void received_channel(int channel, netbuf& payload) override;

private:
    object<rptSafeChannel> m_owner;
    uint64_t m_generation;
};

}  // namespace

rptSafeChannelSink::~rptSafeChannelSink() = default;
rptChannelFactory::~rptChannelFactory() = default;

// --- construction ----------------------------------------------------------

rptSafeChannel::rptSafeChannel(bool is_client, int ctrl_channel, object<rptSafeChannelSink> sink)
    : m_sink(std::move(sink)),
      m_ack_time(relative_time()),
      m_ctrl_channel(ctrl_channel),
      m_is_client(is_client),
      m_wake(0x7FFFFFFF, 1) {}

rptSafeChannel::~rptSafeChannel() = default;

object<rptSafeChannel> rptSafeChannel::self_() { return object<rptSafeChannel>(this); }

// --- public operations -----------------------------------------------------

void rptSafeChannel::start(object<rptChannelFactory> factory, int initial_channel,
                           const netbuf& initial_packet) {
    framework_lock lock;
    m_initial_channel = initial_channel;
    m_initial_packet = initial_packet;
    set_priority(m_ctrl_channel, -100001);
    set_priority(m_initial_channel, -100000);
    m_waiting_auth = false;
    m_awaiting_first = false;
    m_fragmenter = false;
    m_plain_peer = false;
    if (m_worker)
        throw exception::function("start");
    m_factory = std::move(factory);
    m_worker.reset(new sc_thread(self_()));
    m_worker->start_joinable();
}

netbuf rptSafeChannel::fragment_trailer(int marker) {
    netbuf content;
    tovu_packet<int>::push(content, marker);
    netbuf trailer;
    tovu_packet<netbuf>::push(trailer, content);
    return trailer;
}

std::string rptSafeChannel::proof(const std::string& secret, const std::string& challenge) {
    return get_md5(secret + challenge);
}

void rptSafeChannel::send(int channel, const netbuf& message) {
    {
        const std::lock_guard<std::mutex> guard(m_incoming_mutex);
        m_incoming.emplace_back(channel, message);
    }
    // Read after the message is in: a pump that cleared the flag takes what
    // is in m_incoming after clearing it, and one that set it will run again.
    if (m_pump_due.load())
        return;
    framework_lock lock;
    pump_here_();
}

void rptSafeChannel::take_incoming_() {
    {
        const std::lock_guard<std::mutex> guard(m_incoming_mutex);
        if (m_incoming.empty())
            return;
        m_incoming.swap(m_incoming_spare);
    }
    // netbuf has no move: a copy of one costs a body and a count per chunk.
    for (auto& item : m_incoming_spare) {
        std::deque<queued>& queue = m_queues[item.first];
        queue.emplace_back();
        queue.back().data.swap(item.second);
    }
    m_incoming_spare.clear();
}

void rptSafeChannel::clear_queues_() {
    {
        const std::lock_guard<std::mutex> guard(m_incoming_mutex);
        m_incoming.clear();
    }
    m_queues.clear();
}

// On a live connection the thread's pass would only run the pump, so the
// caller runs it: waking the thread for every message or empty-queue report
// costs a switch of threads each. Every change of state wakes it by itself.
void rptSafeChannel::pump_here_() {
    const bool live = m_state == 1 && m_channel && !m_awaiting_first && !m_waiting_auth && m_broken_count == 0;
    try {
        handle_send_();
    } catch (...) {
        // The transport failed under a write: what went into the sent list
        // is sent again on the next connection, so this one must end now.
        // (handle_send_ has dropped the pump flag on its way out.)
        object<rptChannel> failed = m_channel;
        if (failed)
            failed->stop();
        m_wake.post();
        return;
    }
    if (!live)
        m_wake.post();
}

// Whether the front message of a queue goes out in pieces with trailers:
// that is decided as it goes out, when it is known whether this peer reads
// trailers; a message queued before the first handshake would otherwise
// travel without one to a peer that expects it.
bool rptSafeChannel::cut_front_(int channel, const queued& front) const {
    return front.cut || (m_fragmenter && channel != m_ctrl_channel && channel != m_initial_channel);
}

namespace {

// The bytes of fragment_trailer(marker), made once.
const std::string& trailer_bytes(int marker) {
    static const std::string bytes[3] = {rptSafeChannel::fragment_trailer(0).to_string(),
                                         rptSafeChannel::fragment_trailer(1).to_string(),
                                         rptSafeChannel::fragment_trailer(2).to_string()};
    return bytes[marker];
}

// Asks for bytes [skip, skip + bytes) of the front run of data: message
// memory is cold, and copied at about half the speed of warm memory, so the
// next piece is fetched while this one is copied.
void prefetch_front(const netbuf& data, int skip, int bytes) {
    // A max of 0 reads the first view as it is, merging nothing.
    const char* p = nullptr;
    int length = 0;
    data.front(p, length, 0);
    const int end = std::min(length, skip + bytes);
    for (int at = skip; at < end; at += 64)
        __builtin_prefetch(p + at);
}

// Frames gathered in place into blocks of one allocation each: a piece is
// copied once, and the sent list keeps views into the block, so a batch
// costs neither an allocation nor a buffer per piece.
class frame_writer {
public:
    explicit frame_writer(netbuf& batch) : m_batch(batch) {}
    ~frame_writer() { flush(); }

    int size() const { return m_batch.size() + m_used; }

    // Writes the frame rptChannel::frame(channel, piece + trailer, vint)
    // and returns the item (piece and trailer) as a view into the block.
    rptSafeChannel::packet put(int channel, const netbuf& message, int piece, int marker, bool vint) {
        const std::string& trailer = trailer_bytes(marker);
        if (channel != m_number_of || m_number.empty()) {
            m_number_of = channel;
            m_number.clear();
            tovu_packet<int>::push(m_number, channel);
        }
        const std::string& number = m_number;
        const int item = piece + int(trailer.size());
        const uint32_t length = uint32_t(item + int(number.size()));
        // Full pieces of one sub-channel share their length, so the length
        // field is made once for a run of them.
        if (length != m_head_length || vint != m_head_vint) {
            m_head_length = length;
            m_head_vint = vint;
            netbuf field;
            if (vint) {
                vint_push(field, length, true);
            } else {
                const unsigned char be[4] = {static_cast<unsigned char>(length >> 24),
                                             static_cast<unsigned char>(length >> 16),
                                             static_cast<unsigned char>(length >> 8),
                                             static_cast<unsigned char>(length)};
                field.append(be, 4);
            }
            m_head_size = field.size();
            field.copy_front(m_head, m_head_size);
        }
        const unsigned char* head = m_head;
        const int head_size = m_head_size;
        const int need = head_size + int(length);
        if (m_capacity - m_used < need) {
            // Blocks grow from the size of one frame: a block lives until
            // every item in it is acknowledged, so a lone small message must
            // not hold a batch's worth of memory.
            const int last = m_last_capacity;
            flush();
            m_capacity = std::max(need, std::min(2 * last, int(rptSafeChannel::send_batch_bytes)));
            m_last_capacity = m_capacity;
            m_block = rptSafeChannel::block_ref(netbuf());
            m_room = m_block->allocate_back(m_capacity);
        }
        char* p = m_room + m_used;
        std::memcpy(p, head, size_t(head_size));
        p += head_size;
        prefetch_front(message, piece, piece);
        message.copy_front(p, piece);
        std::memcpy(p + piece, trailer.data(), trailer.size());
        std::memcpy(p + item, number.data(), number.size());
        const int item_at = m_used + head_size;
        m_used += need;
        rptSafeChannel::packet sent;
        sent.channel = channel;
        sent.block = m_block;
        sent.offset = item_at;
        sent.length = item;
        return sent;
    }

    // Hands what was written to the batch, before anything framed elsewhere.
    void flush() {
        if (m_capacity == 0)
            return;
        m_block->erase_back(m_capacity - m_used);
        m_batch.append(*m_block);
        m_block = rptSafeChannel::block_ref();
        m_room = nullptr;
        m_capacity = m_used = 0;
    }

private:
    netbuf& m_batch;
    std::string m_number;  // the sub-channel number of the last frame, packed
    int m_number_of = 0;
    rptSafeChannel::block_ref m_block;
    unsigned char m_head[10];
    int m_head_size = 0;
    uint32_t m_head_length = 0xFFFFFFFF;
    bool m_head_vint = false;
    char* m_room = nullptr;
    int m_capacity = 0;
    int m_last_capacity = 0;
    int m_used = 0;
};

// Takes the fragment trailer off an item and returns its marker. The three
// trailers this channel writes are matched as bytes, which is what the
// general reading of the two fields yields for them.
int pop_marker(netbuf& item) {
    char tail[4];
    const int have = std::min(item.size(), 4);
    item.copy_back(tail, have);
    for (int marker : {1, 2, 0}) {
        const std::string& t = trailer_bytes(marker);
        const int n = int(t.size());
        if (have >= n && std::memcmp(tail + have - n, t.data(), size_t(n)) == 0) {
            item.erase_back(n);
            return marker;
        }
    }
    netbuf trailer;
    tovu_packet<netbuf>::pop(item, trailer);
    int marker = 0;
    tovu_packet<int>::pop(trailer, marker);
    return marker;
}

}  // namespace

void rptSafeChannel::reconnect() {
    framework_lock lock;
    g_log.fmt_verbose("reconnect()");
    switch_state_(2);
    m_wake.post();
}

// Joins the stopper and then lets its reference go.
struct stopper_join {
    object<rptSafeChannel> channel;
    void run() {
        std::unique_ptr<thread> stopper;
        {
            framework_lock lock;
            stopper.swap(channel->m_stopper);
        }
        if (stopper)
            stopper->join();
    }
};

class rsc_stop : public thread {
public:
    rsc_stop(object<rptSafeChannel> channel, long deadline)
        : thread(false, "", 0), m_channel(std::move(channel)), m_deadline(deadline) {}
    void run() override {
        try {
            while (!m_channel->check_stop_(m_deadline))
                std::this_thread::sleep_for(std::chrono::milliseconds(relative_to_real_ms(100)));
        } catch (const std::exception& e) {
            g_log.fmt_verbose("stop failed: %1%", std::string(e.what()));
        } catch (...) {
            g_log.fmt_verbose("stop failed");
        }
        // The stopped state ends the worker; joined off the framework lock.
        std::unique_ptr<thread> worker;
        {
            framework_lock lock;
            worker.swap(m_channel->m_worker);
        }
        if (worker)
            worker->join();
        schedule_task(relative_time(), at_time, true,
                      runnable_f<stopper_join>::make(new stopper_join{std::move(m_channel)}));
    }

private:
    object<rptSafeChannel> m_channel;
    long m_deadline;
};

void rptSafeChannel::stop(long seconds, bool clean) {
    framework_lock lock;
    g_log.fmt_verbose("stop(), stopping=%1% clean=%2%", m_stopping, clean);
    if (clean)
        clear_queues_();
    if (!m_stopping) {
        m_stopping = true;
        m_stopper.reset(new rsc_stop(self_(), long(relative_time_t()) + seconds));
        m_stopper->start_joinable();
    }
}

bool rptSafeChannel::check_stop_(long deadline) {
    framework_lock lock;
    take_incoming_();
    if (relative_time_t() <= deadline && !m_queues.empty())
        return false;
    switch_state_(-1);
    m_wake.post();
    object<rptChannel> channel;
    channel.swap(m_channel);
    if (channel)
        channel->stop();
    status("stopped");
    m_factory = object<rptChannelFactory>();
    m_sink = object<rptSafeChannelSink>();
    return true;
}

void rptSafeChannel::secret_reveal(bool reveal) {
    framework_lock lock;
    m_reveal_secret = reveal;
    m_accept_secret = !reveal;
    if (!reveal) {
        m_secret_remote.clear();
        m_secret_local.clear();
        m_secret.clear();
    }
    if (m_reveal_secret && m_secret.empty()) {
        m_secret = get_challenge(32);
        m_secret_local = m_secret;
        m_secret_remote = m_secret;
    }
}

void rptSafeChannel::secret_set(const std::map<std::string, std::string>& secrets) {
    framework_lock lock;
    auto take = [&](const char* key) {
        auto it = secrets.find(key);
        return it == secrets.end() ? std::string() : it->second;
    };
    const std::string local = take("secret_local");
    const std::string remote = take("secret_remote");
    if (!local.empty() && !remote.empty()) {
        g_log.fmt_verbose("using restart&reconnect secrets");
        m_secret = local;
        m_secret_local = local;
        m_secret_remote = remote;
        m_reconnect_restart = true;
        m_reveal_secret = false;
        m_accept_secret = false;
    } else {
        secret_reveal(!m_is_client);
    }
}

void rptSafeChannel::secret_get(std::map<std::string, std::string>& secrets) const {
    framework_lock lock;
    secrets["secret_local"] = m_secret_local;
    secrets["secret_remote"] = m_secret_remote;
}

void rptSafeChannel::set_priority(int channel, int priority) {
    framework_lock lock;
    m_priorities[priority].insert(channel);
}

int rptSafeChannel::state() const {
    framework_lock lock;
    return m_state;
}

uint64_t rptSafeChannel::rcount() const {
    framework_lock lock;
    return m_rcount;
}

size_t rptSafeChannel::unacknowledged() const {
    framework_lock lock;
    return m_sent.size();
}

bool rptSafeChannel::protocol2() const {
    framework_lock lock;
    return m_protocol2;
}

int64_t rptSafeChannel::last_activity() const {
    framework_lock lock;
    return m_ack_time;
}

bool rptSafeChannel::peer_connected() const {
    framework_lock lock;
    return m_state == 1 && m_channel && !m_awaiting_first && !m_waiting_auth;
}

void rptSafeChannel::switch_state_(int state) {
    framework_lock lock;
    if (m_state != state)
        g_log.fmt_verbose("switching state: %1% -> %2%", m_state, state);
    m_state = state;
    sends_pump_();
}

void rptSafeChannel::status(const std::string& text) {
    framework_lock lock;
    if (m_sink) {
        g_log.fmt_verbose("channel_status [%1%]", text);
        object<rptSafeChannelSink> sink = m_sink;
        sink->channel_status(text);
    } else {
        g_log.fmt_verbose("channel_status [%1%], but no event sink to receive...", text);
    }
}

// --- sending ---------------------------------------------------------------

void rptSafeChannel::packet_sent_(int channel, const netbuf& item) {
    packet p;
    p.channel = channel;
    p.block = block_ref(item);
    packet_sent_(std::move(p));
}

void rptSafeChannel::packet_sent_(packet p) {
    p.number = ++m_sent_seq;
    m_sent.push_back(std::move(p));
}

void rptSafeChannel::send_control_(const netbuf& message) {
    object<rptChannel> channel = m_channel;
    if (channel)
        channel->send(m_ctrl_channel, message);
}

void rptSafeChannel::handle_send_() {
    framework_lock lock;
    if (!m_ready_to_send || m_pumping)
        return;
    const flag_scope pumping(m_pumping);
    // send() leaves its messages to a running pump as to a due one, so the
    // producer never waits for the lock a pump holds. The flag drops only
    // where no report will run the pump; what send() added before it
    // dropped is taken here.
    try {
        for (;;) {
            m_pump_due.store(true);
            const pump_end end = pump_batches_();
            if (end == pump_end::report_due)
                return;
            sends_pump_();
            if (end == pump_end::blocked || !incoming_waiting_())
                return;
        }
    } catch (...) {
        sends_pump_();
        throw;
    }
}

bool rptSafeChannel::incoming_waiting_() {
    const std::lock_guard<std::mutex> guard(m_incoming_mutex);
    return !m_incoming.empty();
}

rptSafeChannel::pump_end rptSafeChannel::pump_batches_() {
    do {
        // Resent items must all precede anything new on the wire: the peer
        // numbers items by arrival.
        if (m_state != 1 || m_awaiting_first || m_waiting_auth || !m_channel || m_resending)
            return pump_end::blocked;
        // The handle keeps the channel alive; calls go through the plain
        // pointer, which costs no round through the registry's lock.
        const object<rptChannel> held = m_channel;
        rptChannel* const channel = held.get();
        if (!m_initial_packet.empty()) {
            g_send_log.fmt_verbose("sending initial packet, %1%:[%2%]", m_initial_channel,
                                   as_text(m_initial_packet));
            netbuf item;
            item.swap(m_initial_packet);
            channel->send(m_initial_channel, item);
            if (!m_plain_peer)
                packet_sent_(m_initial_channel, item);
        }
        take_incoming_();
        if (m_queues.empty())
            return pump_end::drained;
        // Items go out in the order the rules below choose them, several to
        // one write of the transport: one write per drained queue keeps the
        // transport's queue short, and a batch keeps that from costing a
        // round through the poll thread per 1 KiB piece.
        netbuf batch;
        {
            frame_writer writer(batch);
            bool no_priority_queued = false;
            while (!m_queues.empty() && writer.size() < send_batch_bytes) {
                const int sub = choose_queue_(no_priority_queued);
                auto chosen = m_queues.find(sub);
                queued& front = chosen->second.front();
                if (cut_front_(sub, front)) {
                    const int size = front.data.size();
                    const int piece = std::min(size, int(fragment_size));
                    const int marker = size > fragment_size ? 1 : front.cut ? 2 : 0;
                    packet item = writer.put(sub, front.data, piece, marker, channel->vint_lengths);
                    if (marker == 1) {
                        front.data.erase_front(piece);
                        front.cut = true;
                    } else {
                        chosen->second.pop_front();
                        if (!chosen->second.empty())
                            prefetch_front(chosen->second.front().data, 0, fragment_size);
                    }
                    if (chosen->second.empty())
                        m_queues.erase(chosen);
                    if (!m_plain_peer)
                        packet_sent_(std::move(item));
                    continue;
                }
                netbuf item;
                item.swap(front.data);
                chosen->second.pop_front();
                if (chosen->second.empty())
                    m_queues.erase(chosen);
                netbuf framed;
                try {
                    framed = rptChannel::frame(sub, item, channel->vint_lengths);
                } catch (const exception&) {
                    // Only a peer without the fragmenter meets this; the
                    // numbering stays whole because the item is never counted.
                    g_send_log.fmt_verbose("message of %1% bytes too long for this peer, dropped", item.size());
                    continue;
                }
                if (!m_plain_peer)
                    packet_sent_(sub, item);
                writer.flush();
                batch.append(framed);
            }
        }
        if (batch.empty())
            continue;
        // Two writes may wait in the transport: the second is made while
        // the first is flushed, so the wire does not idle for the round
        // of the empty-queue report.
        if (++m_writes_out >= 2)
            m_ready_to_send = false;
        channel->send(batch);
    } while (m_ready_to_send);
    return pump_end::report_due;
}

int rptSafeChannel::choose_queue_(bool& no_priority_queued) {
    // Within one batch queues only shrink: once no sub-channel with a
    // priority has a queue, none gets one before the batch ends.
    if (!no_priority_queued) {
        for (auto& level : m_priorities)
            for (int c : level.second)
                if (m_queues.count(c))
                    return c;
        no_priority_queued = true;
    }
    const int32_t c = m_rr_cursor;
    m_rr_cursor = c + 1;
    auto chosen = m_queues.lower_bound(c);
    if (chosen == m_queues.end()) {
        chosen = m_queues.begin();
        m_rr_cursor = chosen->first + 1;
    }
    return chosen->first;
}

// --- receiving -------------------------------------------------------------

void rptSafeChannel::received(const netbuf& bytes) {
    framework_lock lock;
    const flag_scope handling(m_handling);
    if (m_awaiting_first)
        m_wake.post();
    m_awaiting_first = false;
    m_plain_peer = true;
    m_sent.clear();
    clear_queues_();
    m_initial_packet.clear();
    if (m_sink) {
        object<rptSafeChannelSink> sink = m_sink;
        sink->received(bytes);
    }
}

void rptSafeChannel::broken() {
    framework_lock lock;
    g_log.fmt_verbose("broken()");
    sends_pump_();
    ++m_broken_count;
    m_wake.post();
    if (m_channel) {
        g_log.fmt_verbose("destroying broken transport %1%", identity(m_channel.get()));
        m_channel = object<rptChannel>();
    }
}

void rptSafeChannel::queue_empty() {
    framework_lock lock;
    sends_pump_();
    m_ready_to_send = true;
    m_writes_out = 0;
    // A report from inside the handling of an item leaves the pump to the
    // worker: a handshake step must be complete before data follows it. One
    // from inside the pump's own write needs nobody: the pump's loop sees
    // the transport ready again once the write returns, and waking the
    // worker for that would cost a switch of threads per message.
    if (m_handling)
        m_wake.post();
    else if (!m_pumping)
        pump_here_();
    if (m_sink) {
        object<rptSafeChannelSink> sink = m_sink;
        sink->queue_empty();
    }
}

void rptSafeChannel::received_channel(int channel, netbuf& payload) {
    framework_lock lock;
    received_channel_(channel, payload);
}

void rptSafeChannel::received_channel_(int channel, netbuf& payload) {
    const flag_scope handling(m_handling);
    if (m_awaiting_first) {
        m_plain_peer = channel != m_ctrl_channel;
        m_wake.post();
        g_rx_log.fmt_verbose("connection initialized: old=%1%", m_plain_peer);
        if (m_plain_peer)
            m_sent.clear();
        m_awaiting_first = false;
    }
    if (!m_sink || !m_channel)
        return;
    if (channel == m_ctrl_channel) {
        control_(payload);
        return;
    }
    // Checked before the item is counted or assembled: what an unproven peer
    // sends must leave the numbering as it was.
    if (m_waiting_auth) {
        g_rx_log.fmt_verbose("protocol error - waiting for auth packet normal packet received");
        invalid_reconnect_();
        return;
    }
    ++m_rcount;
    // The payload becomes the message in place: a piece costs no buffer of
    // its own.
    bool whole = true;
    if (m_fragmenter && channel != m_initial_channel) {
        const int marker = pop_marker(payload);
        if (marker == 1 || marker == 2) {
            auto part = m_fragments.find(channel);
            if (part == m_fragments.end())
                part = m_fragments.emplace(channel, netbuf()).first;
            if (part->second.size() > max_reassembled - payload.size())
                throw exception::function("received_channel");
            part->second.append_move(payload);
            if (marker == 1) {
                whole = false;
            } else {
                payload.swap(part->second);
                m_fragments.erase(part);
            }
        }
    }
    if (whole) {
        if (!m_first_logged) {
            m_first_logged = true;
            g_rx_log.fmt_verbose("first packet %1%:[%2%]", channel, as_text(payload));
        }
        const object<rptSafeChannelSink> sink = m_sink;
        sink.get()->received_channel(channel, payload);
    }
    const int64_t now = ack_clock();
    if (m_rcount == m_ack_mark ||
        (m_ack_mark < m_rcount + 1000 && now - m_ack_time > 2999)) {
        m_ack_time = now;
        m_ack_mark = m_rcount + 1000;
        g_rx_log.fmt_verbose("sending rcount %1%", m_rcount);
        netbuf ack;
        tovu_packet<unsigned long long>::push(ack, m_rcount);
        tovu_packet<const char*>::push(ack, "rcount");
        send_control_(ack);
    }
}

void rptSafeChannel::control_(netbuf& message) {
    std::string type;
    tovu_packet<std::string>::pop(message, type);
    if (type == "rcount") {
        unsigned long long count = 0;
        tovu_packet<unsigned long long>::pop(message, count);
        // An unproven peer may not acknowledge (and so discard) anything.
        if (m_waiting_auth) {
            g_rx_log.fmt_verbose("rcount while waiting for auth ignored");
            return;
        }
        g_rx_log.fmt_verbose("rcount = %1%", count);
        m_reconnect_restart = false;
        while (!m_sent.empty() && m_sent.front().number <= count)
            m_sent.pop_front();
    } else if (type == "init") {
        init_(message);
    } else if (type == "auth2") {
        auth2_(message);
    } else if (type == "auth") {
        auth_(message);
    }
}

void rptSafeChannel::init_(netbuf& message) {
    unsigned long long remote = 0;
    tovu_packet<unsigned long long>::pop(message, remote);
    if (m_protocol2) {
        g_rx_log.fmt_verbose("not protocol2 for: %1%", "init");
        invalid_reconnect_();
        return;
    }
    bool fragmenter = false, vint = false;
    std::string secret_auth, challenge;
    try {
        tovu_packet<bool>::pop(message, fragmenter);
        tovu_packet<std::string>::pop(message, secret_auth);
        tovu_packet<bool>::pop(message, vint);
        tovu_packet<std::string>::pop(message, challenge);
    } catch (...) {
        // An older peer sends fewer fields: the rest keep their defaults.
    }
    m_fragmenter = fragmenter;
    if (fragmenter)
        g_rx_log.fmt_verbose("using packet fragmenter");
    if (!secret_auth.empty())
        g_rx_log.fmt_verbose("channel secret auth sent");
    object<rptChannel> channel = m_channel;

    if (!challenge.empty()) {
        g_rx_log.fmt_verbose("init2 %1%", xstd::hexcode(challenge));
        if (!m_is_client) {
            g_rx_log.fmt_verbose("client sent init");
            send_control_(init_message(&m_own_challenge, std::string(), m_rcount));
        } else {
            g_rx_log.fmt_verbose("desk sent init");
        }
        if (vint) {
            g_rx_log.fmt_verbose("channel vint sent");
            channel->vint_lengths = true;
        }
        m_protocol2 = true;
        m_waiting_auth = true;
        std::string proof_bytes;
        if (challenge.size() >= 16 && !m_secret.empty())
            proof_bytes = proof(m_secret, challenge);
        else
            g_rx_log.fmt_verbose("no challange");
        netbuf auth;
        tovu_packet<std::string>::push(auth, m_reveal_secret ? m_secret : std::string());
        tovu_packet<std::string>::push(auth, proof_bytes);
        tovu_packet<unsigned long long>::push(auth, m_rcount);
        tovu_packet<const char*>::push(auth, "auth2");
        send_control_(auth);
        return;
    }

    const bool sec = !secret_auth.empty();
    g_rx_log.fmt_verbose("init remote rcount %1%(l=%2%) - reconnect %3%, our reconnect_restart %4%",
                         remote, m_rcount, sec, m_reconnect_restart);
    if (sec) {
        if (m_secret_remote.empty()) {
            // A resumption is claimed, but no secret was ever shared here:
            // nothing can be proven, and nothing is wiped for it.
            g_rx_log.fmt_verbose("remote reconnecting without a shared secret");
            g_rx_log.fmt_verbose("try getting out of this mess");
            invalid_reconnect_();
            return;
        }
        if (remote == 0 && (m_rcount != 0 || !m_reconnect_restart)) {
            g_rx_log.fmt_verbose("remote reconnecting");
            remote = 0;
            reset_numbering_();
        } else {
            if (remote == 0)
                g_rx_log.fmt_verbose("remote is reconnecting but we have also reconnect zero");
            else
                g_rx_log.fmt_verbose("remote sent secret but has rcount greater than zero");
            g_rx_log.fmt_verbose("try getting out of this mess");
            invalid_reconnect_();
            return;
        }
    }
    if (!m_is_client) {
        const bool ask = m_rcount == 0 && m_reconnect_restart && !sec;
        g_rx_log.fmt_verbose("client sent init, sending back init & rcount %1% & sec %2%", m_rcount,
                             ask);
        if (ask) {
            m_peer_challenge = m_own_challenge;
            m_waiting_auth = true;
            remote = 0;
        }
        send_control_(init_message(nullptr, ask ? m_own_challenge : std::string(), m_rcount));
    } else {
        g_rx_log.fmt_verbose("desk sent init");
    }
    if (vint) {
        g_rx_log.fmt_verbose("channel vint sent");
        if (channel)
            channel->vint_lengths = true;
    }
    if (sec) {
        g_rx_log.fmt_verbose("sending reconnect auth");
        netbuf auth;
        tovu_packet<std::string>::push(auth, proof(m_secret_remote, secret_auth));
        tovu_packet<const char*>::push(auth, "auth");
        send_control_(auth);
        if (m_sink) {
            object<rptSafeChannelSink> sink = m_sink;
            sink->channel_reinit();
        }
    }
    session_connected_(remote);
}

void rptSafeChannel::auth2_(netbuf& message) {
    unsigned long long remote = 0;
    tovu_packet<unsigned long long>::pop(message, remote);
    std::string proof_bytes, revealed;
    tovu_packet<std::string>::pop(message, proof_bytes);
    tovu_packet<std::string>::pop(message, revealed);
    if (!m_protocol2) {
        g_rx_log.fmt_verbose("not protocol2 for: %1%", "auth2");
        return;
    }
    if (!m_waiting_auth) {
        g_rx_log.fmt_verbose("not waiting for reconnect");
        invalid_reconnect_();
        return;
    }
    m_reconnect_restart = false;
    m_waiting_auth = false;
    if (m_accept_secret) {
        m_accept_secret = false;
        m_secret = revealed;
        m_secret_remote = revealed;
        m_secret_local = revealed;
    }
    m_wake.post();
    bool accepted;
    if (!m_reveal_secret) {
        accepted = !m_secret.empty() && proof_bytes == proof(m_secret, m_own_challenge);
    } else {
        m_reveal_secret = false;
        accepted = true;
    }
    g_rx_log.fmt_verbose("auth2 %1% remote %2%(l=%3%)", accepted, remote, m_rcount);
    if (!accepted) {
        invalid_reconnect_();
        return;
    }
    if (remote == 0 && m_rcount != 0) {
        g_rx_log.fmt_verbose("remote reconnecting");
        reset_numbering_();
        if (m_sink) {
            object<rptSafeChannelSink> sink = m_sink;
            sink->channel_reinit();
        }
    }
    session_connected_(remote);
}

void rptSafeChannel::auth_(netbuf& message) {
    std::string proof_bytes;
    tovu_packet<std::string>::pop(message, proof_bytes);
    if (m_protocol2) {
        g_rx_log.fmt_verbose("not protocol2 for: %1%", "auth");
        invalid_reconnect_();
        return;
    }
    if (!m_waiting_auth) {
        g_rx_log.fmt_verbose("not waiting for auth");
        invalid_reconnect_();
        return;
    }
    const bool accepted = !m_secret_local.empty() && !m_peer_challenge.empty() &&
                          proof_bytes == proof(m_secret_local, m_peer_challenge);
    g_rx_log.fmt_verbose("authenticated = %1%", accepted);
    if (!accepted) {
        invalid_reconnect_();
        return;
    }
    m_wake.post();
    m_waiting_auth = false;
}

void rptSafeChannel::reset_numbering_() {
    m_rcount = 0;
    m_sent_seq = 0;
    m_sent.clear();
    clear_queues_();
    m_fragments.clear();
    m_ack_mark = 10;
}

void rptSafeChannel::session_connected_(uint64_t remote) {
    if (!m_sent.empty() && m_sent.front().number <= remote) {
        const uint64_t first = m_sent.front().number;
        while (!m_sent.empty() && m_sent.front().number <= remote)
            m_sent.pop_front();
        g_rx_log.fmt_verbose("deleted already send packets %1%-%2%", first, remote);
    }
    object<rptChannel> channel = m_channel;
    if (!m_sent.empty() && channel) {
        g_rx_log.fmt_verbose("resending unsent packets %1%-%2%", m_sent.front().number,
                             m_sent.back().number);
        m_resending = true;
        try {
            for (const packet& p : m_sent)
                channel->send(p.channel, p.item());
        } catch (...) {
            m_resending = false;
            throw;
        }
        m_resending = false;
        g_rx_log.fmt_verbose("done");
    }
    m_ack_time = relative_time();
    status("session_connect");
}

void rptSafeChannel::invalid_reconnect_() {
    // The unacknowledged items stay: a peer that failed its proof must not
    // be able to discard what the genuine peer has yet to receive.
    status("invalid_reconnect");
    sends_pump_();
    m_channel = object<rptChannel>();
}

// --- the worker ------------------------------------------------------------

void rptSafeChannel::error_path_() {
    framework_lock lock;
    if (m_state == -1) {
        m_wake.post();
        return;
    }
    const bool was_broken = m_state != 0;
    g_thread_log.fmt_verbose("exception occured: state=%1%, broken=%2%", m_state, was_broken);
    switch_state_(0);
    m_wake.post();
    if (was_broken)
        status("broken");
}

bool rptSafeChannel::worker_pass_() {
    framework_lock lock;
    try {
        if (m_state == -1) {
            g_thread_log.fmt_verbose("channel stopped, exiting...");
            return false;
        }
        if (m_broken_count > 0) {
            --m_broken_count;
            throw exception::function("run");
        }
        if (m_channel && (m_state == 0 || m_state == 2)) {
            g_thread_log.fmt_verbose("stopping current transport %1%", identity(m_channel.get()));
            object<rptChannel> channel;
            channel.swap(m_channel);
            channel->stop();
            // The pause runs without the framework lock, so one session's
            // forced reconnect does not freeze every other connection.
            lock.unlock();
            std::this_thread::sleep_for(
                std::chrono::milliseconds(relative_to_real_ms(g_safe_channel_restop_pause_ms)));
            throw exception::function("run");
        }
        if (m_state == 0)
            return true;
        if (m_channel) {
            lock.unlock();
            handle_send_();
            return true;
        }

        // A fresh channel.
        object<rptChannelFactory> factory = m_factory;
        const uint64_t generation = ++m_link_generation;
        m_fetching = true;
        object<rptChannelSink> link(new link_sink(self_(), generation));
        object<rptChannel> channel;
        lock.unlock();
        try {
            g_thread_log.fmt_verbose("getting fresh channel");
            channel = factory->get_channel(link);
            lock.lock();
            m_fetching = false;
            if (m_state == -1 || m_link_generation != generation) {
                lock.unlock();
                channel->stop();
                return true;
            }
            if (m_installed_generation != generation)
                install_(channel, generation);
        } catch (const repeat_connect&) {
            lock.lock();
            m_fetching = false;
            if (m_state == -1)
                return true;
            switch_state_(0);
            m_wake.post();
            status("broken");
            return true;
        } catch (...) {
            lock.lock();
            m_fetching = false;
            if (m_state == -1)
                return true;
            switch_state_(0);
            status("connect_failed");
            return true;
        }
        lock.unlock();
        handle_send_();
        return true;
    } catch (...) {
        lock.unlock();
        error_path_();
        return true;
    }
}

void rptSafeChannel::install_(object<rptChannel> channel, uint64_t generation) {
    const flag_scope handling(m_handling);
    m_installed_generation = generation;
    m_channel = channel;
    m_ready_to_send = true;
    m_writes_out = 0;
    g_thread_log.fmt_verbose("new transport %1%", identity(channel.get()));
    switch_state_(1);
    m_awaiting_first = true;
    m_waiting_auth = false;
    m_protocol2 = false;
    m_peer_challenge.clear();
    m_own_challenge = get_challenge(32);
    if (m_is_client) {
        g_thread_log.fmt_verbose("sending init & rcount %1% to desk (reconnect restart %2%)", m_rcount,
                                 m_reconnect_restart);
        std::string reconnect_text;
        if (m_rcount == 0 && !m_secret_remote.empty() && m_reconnect_restart) {
            g_thread_log.fmt_verbose("client is reconnecting");
            m_peer_challenge = m_own_challenge;
            reconnect_text = m_own_challenge;
            m_waiting_auth = true;
        }
        channel->send(m_ctrl_channel, init_message(&m_own_challenge, reconnect_text, m_rcount));
    }
    status("connected");
}

sc_thread::sc_thread(object<rptSafeChannel> channel)
    : thread(false, "", 0), m_channel(std::move(channel)) {}

sc_thread::~sc_thread() = default;

void sc_thread::run() {
    for (;;) {
        m_channel->m_wake.wait();
        if (!m_channel->worker_pass_())
            break;
    }
    m_channel = object<rptSafeChannel>();
}

// --- link_sink -------------------------------------------------------------

// A channel that delivers while the worker still waits for the factory is
// installed from here, before its first frame is handled, so handshake
// answers and the switch to varint lengths apply from its next frame on.
void rptSafeChannel::link_event_(uint64_t generation, int kind, int channel, netbuf* data) {
    framework_lock lock;
    if (generation != m_link_generation)
        return;
    if (m_fetching && m_installed_generation != generation) {
        rptChannel* from = rptChannel::delivering();
        if (!from || m_state == -1)
            return;
        install_(object<rptChannel>(from), generation);
    }
    if (kind == 0)
        received_channel_(channel, *data);
    else if (kind == 1)
        received(*data);
    else if (kind == 2)
        broken();
    else
        queue_empty();
}

namespace {

void link_sink::received(const netbuf& bytes) {
    netbuf copy(bytes);
    m_owner->link_event_(m_generation, 1, 0, &copy);
}
void link_sink::broken() { m_owner->link_event_(m_generation, 2, 0, nullptr); }
void link_sink::queue_empty() { m_owner->link_event_(m_generation, 3, 0, nullptr); }
// The handle that calls this one keeps this link, and so its owner, alive:
// a frame goes through without a round through the registry's lock.
void link_sink::received_channel(int channel, netbuf& payload) {
    m_owner.get()->link_event_(m_generation, 0, channel, &payload);
}

}  // namespace

}  // namespace tovu
