// The reordering buffer, the adaptive buffer and the adaptor over speexdsp's
// jitter buffer. Timestamps, spans and fill levels are unsigned 32-bit.
#include <speex/speex_jitter.h>

#include <algorithm>
#include <functional>
#include <map>

#include "tovu-rpt/exception.h"
#include "plugins/talk/tessik/jitter.h"
#include "tovu-rpt/threads.h"

namespace tessik {

namespace {

// Buffers received packets and hands them out in timestamp order, one result per get call, behind
// a shared table of named integer options. The order and adaptive buffers share a map keyed by
// timestamp, the sum of the held spans and the position expected next; each get writes off a late
// packet before it considers gaps or delivery. The adaptive one also holds packets back until a
// target delay is filled, and moves that delay as the buffer runs thin or stays full. The third
// buffer leaves ordering to speexdsp and infers losses by comparing its own span total with the
// library's packet count. Only this adaptor locks its put and get.
struct option {
    std::string description;
    int32_t minimum;
    int32_t maximum;
    std::function<int32_t()> get;
    std::function<int32_t(int32_t)> set;  // empty: read-only
};

class tessik_jitter_buffer_common : public i_audio_jitter_buffer {
public:
    void list_options(std::vector<std::string>& names, bool settable_only) override {
        // Names are appended in key order, since the map is sorted; whatever the caller already
        // had in the vector stays.
        for (const auto& o : m_options)
            if (!settable_only || o.second.set) names.push_back(o.first);
    }
    std::string option_description(const std::string& key) override { return find(key).description; }
    int32_t option_minimum(const std::string& key) override { return find(key).minimum; }
    int32_t option_maximum(const std::string& key) override { return find(key).maximum; }
    int32_t get_option(const std::string& key) override { return find(key).get(); }
    bool option_settable(const std::string& key) override { return bool(find(key).set); }
    // An unknown or read-only key throws before value is touched. The limiting also protects the
    // setters, which cast to unsigned: every minimum in the tables is 0 or more, so no negative
    // number reaches them. The answer is whatever the setter returns, which for the speexdsp
    // options is a status and not the value.
    int32_t set_option(const std::string& key, int32_t& value) override {
        const option& o = find(key);
        if (!o.set) throw tovu::exception("invalid_option");
        if (value > o.maximum) value = o.maximum;
        if (value < o.minimum) value = o.minimum;
        return o.set(value);
    }

protected:
    // Looks up without operator[], which would insert an empty option for an unknown key. The
    // reference stays valid because the table is filled only in the constructors.
    const option& find(const std::string& key) const {
        auto it = m_options.find(key);
        if (it == m_options.end()) throw tovu::exception("invalid_option");
        return it->second;
    }

    std::map<std::string, option> m_options;
};

// What both tessik buffers share: held packets by timestamp, the sum of
// their spans and the timestamp expected next.
class tessik_held_packets : public tessik_jitter_buffer_common {
public:
    // Lateness is not judged here: a packet behind the position is stored and counted too, and
    // leaves through drop_late on a later get. The span must be added exactly once per held
    // packet, as every removal subtracts it again.
    uint32_t put(uint16_t, const audio_jitter_packet& packet) override {
        auto it = m_packets.find(packet.timestamp);
        // A replaced packet's span leaves the fill level with it.
        if (it != m_packets.end()) m_buffered -= it->second.span;
        m_packets[packet.timestamp] = packet;
        m_buffered += packet.span;
        return packet.span;
    }

protected:
    static void placeholder(audio_jitter_packet& out, uint32_t timestamp) {
        out.timestamp = timestamp;
        out.span = 0;
        out.data.clear();
    }

    // Code 2 for the earliest packet when it lies before position.
    bool drop_late(audio_jitter_packet& out) {
        auto first = m_packets.begin();
        if (first == m_packets.end() || first->first >= m_position) return false;
        out.timestamp = first->second.timestamp;
        out.span = first->second.span;
        out.data.clear();
        m_buffered -= first->second.span;
        m_packets.erase(first);
        return true;
    }

    // Code 1 for the gap up to the earliest packet; nothing is consumed.
    uint32_t report_gap(audio_jitter_packet& out) {
        out.timestamp = m_position;
        out.span = m_packets.begin()->first - m_position;
        return jitter_missing;
    }

    // Needs a non-empty map. The payload is swapped out rather than copied, and the erase comes
    // last because the iterator is read until then.
    void deliver(audio_jitter_packet& out) {
        auto first = m_packets.begin();
        out.timestamp = first->second.timestamp;
        out.span = first->second.span;
        out.data.clear();
        out.data.swap(first->second.data);
        m_position += out.span;
        m_buffered -= out.span;
        m_packets.erase(first);
    }

    std::map<uint32_t, audio_jitter_packet> m_packets;
    uint32_t m_buffered = 0;
    uint32_t m_position = 0;
};

// Keeps no target delay and fills no options, so every option lookup on it throws. Gaps are
// reported only to an urgent caller; otherwise the earliest packet is delivered across the gap.
class tessik_order_buffer : public tessik_held_packets {
public:
    uint32_t get(audio_jitter_packet& out, uint32_t* depth, bool urgent) override {
        if (depth) *depth = 0;
        if (m_packets.empty()) {
            if (urgent) return jitter_nothing;
            placeholder(out, 0);
            return jitter_delivered;
        }
        if (drop_late(out)) return jitter_dropped;
        if (urgent && m_packets.begin()->first > m_position) return report_gap(out);
        deliver(out);
        return jitter_delivered;
    }
};

class tessik_jitter_buffer : public tessik_held_packets {
public:
    // The option functions capture this, so the table belongs to this one object. The setters move
    // neighbouring values along to keep the minimum no larger than the maximum.
    tessik_jitter_buffer() {
        m_options["delay_ms"] = {"Buffer delay", 60, 2000, [this] { return int32_t(m_delay); }, nullptr};
        m_options["delay_ms_min"] = {"Buffer minimum delay", 60, 2000, [this] { return int32_t(m_delay_min); },
                                     [this](int32_t v) { return set_min(uint32_t(v)); }};
        // Lowering the maximum pulls the others down: 200 against a minimum of 240 makes the
        // minimum 200 and caps the current delay at 200.
        m_options["delay_ms_max"] = {"Buffer maximum delay", 60, 2000, [this] { return int32_t(m_delay_max); },
                                     [this](int32_t v) {
                                         m_delay_max = uint32_t(v);
                                         m_delay_min = std::min(m_delay_min, m_delay_max);
                                         m_delay = std::min(m_delay, m_delay_max);
                                         return v;
                                     }};
        m_options["delay_ms_underrun"] = {"Buffer underrun threshold", 0, 200, [this] { return int32_t(m_underrun); },
                                          [this](int32_t v) {
                                              // A threshold above the minimum delay lifts the
                                              // minimum first: with a minimum of 100, setting 150
                                              // makes both 150.
                                              if (uint32_t(v) > m_delay_min) set_min(uint32_t(v));
                                              m_underrun = uint32_t(v);
                                              return v;
                                          }};
        m_options["delay_pct_inc"] = {"Buffer increase step percent", 100, 200, [this] { return int32_t(m_pct_inc); },
                                      [this](int32_t v) { return int32_t(m_pct_inc = uint32_t(v)); }};
        m_options["delay_pct_dec"] = {"Buffer decrease step percent", 1, 100, [this] { return int32_t(m_pct_dec); },
                                      [this](int32_t v) { return int32_t(m_pct_dec = uint32_t(v)); }};
        m_options["delay_ms_inc_to"] = {"Buffer increase timeout", 0, 60000, [this] { return int32_t(m_inc_timeout); },
                                        [this](int32_t v) { return int32_t(m_inc_timeout = uint32_t(v)); }};
        m_options["delay_ms_dec_to"] = {"Buffer decrease timeout", 0, 60000, [this] { return int32_t(m_dec_timeout); },
                                        [this](int32_t v) { return int32_t(m_dec_timeout = uint32_t(v)); }};
    }

    uint32_t get(audio_jitter_packet& out, uint32_t* depth, bool urgent) override {
        // Runs even while buffering, and before depth is written, so a dropped result leaves depth
        // as the caller had it.
        if (drop_late(out)) return jitter_dropped;
        // Unsigned, so a level below the target wraps: 40 held against 240 gives 4294967096, which
        // is -200 when read as signed.
        if (depth) *depth = m_buffered - m_delay;
        if (m_packets.empty()) {
            if (m_buffering) return jitter_nothing;
            // An urgent call on an empty buffer is an underrun: delivery stops until the delay is
            // filled again. The strict comparison means that with a timeout of 0 the delay is
            // raised only if the position has moved since the last change.
            if (urgent) {
                m_buffering = true;
                if (m_position - m_last_change > m_inc_timeout) increase();
                return jitter_nothing;
            }
            placeholder(out, 0);
            return jitter_delivered;
        }
        const audio_jitter_packet& p = m_packets.begin()->second;
        if (m_buffering) {
            // With a delay of 240 and spans of 20, eleven packets (220) still wait and the twelfth
            // starts delivery.
            if (m_buffered < m_delay) return jitter_nothing;
            m_buffering = false;
            // Jumps to the earliest packet, so the time spent refilling is not reported as a gap.
            // It cannot move backwards, as drop_late has already ruled out an earlier packet.
            m_position = p.timestamp;
        }
        if (urgent && p.timestamp > m_position) return report_gap(out);
        // Asks whether more than the threshold would remain after this packet. With a threshold of
        // 0 and a span of 20, 40 held is enough and 20 is not.
        if (m_buffered > m_underrun + p.span) {
            if (m_position - m_last_change >= m_dec_timeout && m_delay > m_delay_min) {
                // At 85 percent a delay of 300 becomes 255, then 216, which the minimum of 240
                // lifts back to 240. Restarting the timer spaces the steps by the decrease
                // timeout.
                m_delay = std::max(m_delay * m_pct_dec / 100, m_delay_min);
                m_last_change = m_position;
            }
        } else if (urgent) {
            if (m_position - m_last_change >= m_inc_timeout) increase();
        } else if (m_delay > m_buffered) {
            // A caller that can wait gets an empty packet at the current position, which consumes
            // nothing and lets the buffer fill towards its delay.
            placeholder(out, m_position);
            return jitter_delivered;
        }
        deliver(out);
        // Delivery lowered the fill level and the target may have changed above, so the earlier
        // figure is stale.
        if (depth) *depth = m_buffered - m_delay;
        return jitter_delivered;
    }

private:
    // Raises the maximum and the current delay where they lie below the new minimum; neither is
    // ever lowered here.
    int32_t set_min(uint32_t v) {
        m_delay_min = v;
        m_delay_max = std::max(m_delay_max, v);
        m_delay = std::max(m_delay, v);
        return int32_t(v);
    }

    // Integer steps: at 125 percent 240 becomes 300, then 375, then 468. At the maximum it returns
    // without restarting the timer, so a pending decrease is not put off.
    void increase() {
        if (m_delay >= m_delay_max) return;
        m_delay = std::min(m_delay * m_pct_inc / 100, m_delay_max);
        m_last_change = m_position;
    }

    bool m_buffering = true;
    // The position, not a clock time, at which the delay last changed; both timeouts are measured
    // in stream time. The delays are compared directly with spans, so timestamps and spans must be
    // in milliseconds.
    uint32_t m_last_change = 0;
    uint32_t m_delay = 0;
    uint32_t m_delay_min = 240;
    uint32_t m_delay_max = 2000;
    uint32_t m_underrun = 0;
    uint32_t m_pct_inc = 125;
    uint32_t m_pct_dec = 85;
    uint32_t m_dec_timeout = 40000;
    uint32_t m_inc_timeout = 0;
};

class speex_jitter_buffer : public tessik_jitter_buffer_common {
public:
    // The talk engine's packet length in ms: the step, the span asked for
    // and the span assumed per held packet.
    static constexpr uint32_t step = 20;

    speex_jitter_buffer() : m_jitter(jitter_buffer_init(step)) {
        if (!m_jitter) throw tovu::exception("jitter_buffer_init");
        // No destroy callback: with one, speexdsp takes over the caller's
        // copy but neither keeps nor frees a packet too late to insert. It
        // keeps copies of its own instead and frees each it writes off.
        spx_int32_t margin = 160, late = 3;
        jitter_buffer_ctl(m_jitter, JITTER_BUFFER_SET_MARGIN, &margin);
        jitter_buffer_ctl(m_jitter, JITTER_BUFFER_SET_MAX_LATE_RATE, &late);
        m_options["margin"] = {"Buffer low margin", 0, 500, [this] { return ctl_get(JITTER_BUFFER_GET_MARGIN); },
                               [this](int32_t v) { return ctl_set(JITTER_BUFFER_SET_MARGIN, v); }};
        m_options["max_late_rate"] = {"Maximum rate of late packets", 1, 100,
                                      [this] { return ctl_get(JITTER_BUFFER_GET_MAX_LATE_RATE); },
                                      [this](int32_t v) { return ctl_set(JITTER_BUFFER_SET_MAX_LATE_RATE, v); }};
    }
    ~speex_jitter_buffer() override { jitter_buffer_destroy(m_jitter); }
    // The destructor frees the raw library handle, so a copy would free it twice.
    speex_jitter_buffer(const speex_jitter_buffer&) = delete;
    speex_jitter_buffer& operator=(const speex_jitter_buffer&) = delete;

    uint32_t put(uint16_t sequence, const audio_jitter_packet& packet) override {
        tovu::rec_lock lock(m_mutex);
        // Counted before speexdsp decides whether to keep the packet. If it refuses one as too
        // late, the total exceeds its count and the next get reports the difference as dropped.
        m_buffered += packet.span;
        const int size = packet.data.size();
        const char* bytes = nullptr;
        int length = 0;
        netbuf flat(packet.data);
        flat.whole(bytes, length);
        m_largest = std::max(m_largest, size);
        JitterBufferPacket p{const_cast<char*>(bytes), spx_uint32_t(size), packet.timestamp, packet.span, sequence, 0};
        jitter_buffer_put(m_jitter, &p);
        return packet.span;
    }

    uint32_t get(audio_jitter_packet& out, uint32_t* depth, bool) override {
        tovu::rec_lock lock(m_mutex);
        if (depth) *depth = 0;
        const spx_int32_t held = count();
        const uint32_t expected = uint32_t(held) * step;
        // Three packets of 20 put make 60; if the library now counts two, 40 is expected and a
        // loss of 20 is reported. This relies on every packet spanning exactly one step. The total
        // is then realigned, and the call returns without a library get or tick, so the library's
        // time does not advance.
        if (m_buffered != expected) {
            out.timestamp = 0;
            out.span = m_buffered - expected;
            out.data.clear();
            m_buffered = expected;
            return jitter_dropped;
        }
        // Room for the largest packet put; speexdsp copies into it.
        netbuf data;
        char* room = m_largest ? data.allocate_back(m_largest) : nullptr;
        // The length field goes in as the capacity and comes back as the packet's real length,
        // hence the trimming below. Room smaller than the packet would cut it short.
        JitterBufferPacket p{room, spx_uint32_t(m_largest), 0, 0, 0, 0};
        const int r = jitter_buffer_get(m_jitter, &p, step, nullptr);
        // The library expects one tick per step of playback, so it follows every get, whatever the
        // result.
        jitter_buffer_tick(m_jitter);
        if (r == JITTER_BUFFER_OK) {
            out.timestamp = p.timestamp;
            out.span = p.span;
            if (m_largest > int(p.len)) data.erase_back(m_largest - int(p.len));
            out.data.swap(data);
            m_buffered -= p.span;
            return jitter_delivered;
        }
        // The count was taken before the get. With nothing held, a miss is plain silence and is
        // answered as nothing rather than as a gap.
        if ((r == JITTER_BUFFER_MISSING || r == JITTER_BUFFER_INSERTION) && held >= 1) {
            out.timestamp = 0;
            out.span = p.span;
            out.data.clear();
            return jitter_missing;
        }
        return jitter_nothing;
    }

private:
    spx_int32_t count() {
        spx_int32_t n = 0;
        jitter_buffer_ctl(m_jitter, JITTER_BUFFER_GET_AVAILABLE_COUNT, &n);
        return n;
    }
    int32_t ctl_get(int request) {
        spx_int32_t v = 0;
        jitter_buffer_ctl(m_jitter, request, &v);
        return v;
    }
    // Answers the library's status, 0 on success, not the value now in force.
    int32_t ctl_set(int request, int32_t value) {
        spx_int32_t v = value;
        return jitter_buffer_ctl(m_jitter, request, &v);
    }

    tovu::rec_mutex m_mutex;
    JitterBuffer* m_jitter;
    uint32_t m_buffered = 0;
    // Only grows, so the room made in get fits any packet still held.
    int m_largest = 0;
};

}  // namespace

tovu::refc_obj<i_audio_jitter_buffer> create_jitter_buffer(int32_t kind) {
    if (kind == 2) return tovu::refc_obj<i_audio_jitter_buffer>(new speex_jitter_buffer);
    if (kind == 1) return tovu::refc_obj<i_audio_jitter_buffer>(new tessik_jitter_buffer);
    return tovu::refc_obj<i_audio_jitter_buffer>(new tessik_order_buffer);
}

}  // namespace tessik
