/*
 * Drives three jitter buffers, made by create_jitter_buffer from 0, 1 and 2, through one
 * interface: packets go in with put, and get answers with a code and a packet. The codes met here
 * are 0 for a packet or an empty placeholder, 1 for a gap, 2 for a packet that was late or
 * dropped, and 3 for nothing to play yet. The helper get turns an answer into one comparable
 * value, so a test reads as a sequence of expected answers. The sequence matters, because a get
 * can move the play position against which later packets are judged.
 */
#include "plugins/talk/tessik/jitter.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

using namespace tessik;
using velmora_test::error_of;

namespace {

// Constructed during static initialization, so it exists before a test builds its first netbuf and
// lasts until the program ends.
const velmora_test::netbuf_start g_start;

// The payload names the timestamp: packet(40) carries "pcm@40", so a delivered packet shows
// whether its data and timestamp still belong together.
audio_jitter_packet packet(uint32_t timestamp, uint32_t span = 20) {
    audio_jitter_packet p;
    p.timestamp = timestamp;
    p.span = span;
    p.data = netbuf::from_string("pcm@" + std::to_string(timestamp));
    return p;
}

struct got {
    uint32_t code, timestamp, span;
    std::string data;
    bool operator==(const got& o) const {
        return code == o.code && timestamp == o.timestamp && span == o.span && data == o.data;
    }
};
// Lets googletest print the fields when a comparison fails; it must stay in got's namespace to be
// found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const got& g) {
    return os << "{" << g.code << ", " << g.timestamp << ", " << g.span << ", \"" << g.data << "\"}";
}

got get(i_audio_jitter_buffer& b, bool urgent = false, uint32_t* depth = nullptr) {
    audio_jitter_packet out;
    // These are sentinels: a field that keeps them was not written by the buffer. That separates
    // the order buffer's two answers when empty: an urgent get gives code 3 and leaves all three
    // fields alone, a plain get gives code 0 and overwrites them with 0, 0 and no data.
    out.timestamp = 7777;
    out.span = 7777;
    out.data = netbuf::from_string("untouched");
    const uint32_t code = b.get(out, depth, urgent);
    return {code, out.timestamp, out.span, out.data.to_string()};
}

TEST(OrderBuffer, ReordersReportsLateAndGaps) {
    auto b = create_jitter_buffer(0);
    for (uint32_t t : {40u, 0u, 20u})
        EXPECT_EQ(b->put(0, packet(t)), 20u);
    // Starts nonzero, so the 0 expected below can only come from a write by get.
    uint32_t depth = 5;
    EXPECT_EQ(get(*b, false, &depth), (got{0, 0, 20, "pcm@0"}));
    EXPECT_EQ(depth, 0u);
    EXPECT_EQ(get(*b), (got{0, 20, 20, "pcm@20"}));
    // Timestamps 0 and 20 have been played, which puts the position at 40. Packet 10 lies behind
    // it, so one get hands back its timestamp and span with the data emptied, and the next get
    // carries on with 40.
    b->put(0, packet(10));
    EXPECT_EQ(get(*b), (got{2, 10, 20, ""})) << "late: before the position";
    EXPECT_EQ(get(*b), (got{0, 40, 20, "pcm@40"}));
    // After 40 the position is 60, so packet 80 leaves a gap of 20. An urgent get reports the gap
    // without moving past it, hence the same answer twice.
    b->put(0, packet(80));
    EXPECT_EQ(get(*b, true), (got{1, 60, 20, "untouched"})) << "urgent: the gap, packet kept";
    EXPECT_EQ(get(*b, true), (got{1, 60, 20, "untouched"}));
    EXPECT_EQ(get(*b), (got{0, 80, 20, "pcm@80"})) << "a plain get skips the gap";
    EXPECT_EQ(get(*b, true), (got{3, 7777, 7777, "untouched"}));
    EXPECT_EQ(get(*b), (got{0, 0, 0, ""})) << "empty: a placeholder";
    std::vector<std::string> names;
    b->list_options(names, false);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(error_of([&] { b->get_option("delay_ms"); }), "invalid_option");
}

TEST(OrderBuffer, GapSkipAdvancesByTheSpan) {
    auto b = create_jitter_buffer(0);
    b->put(0, packet(0));
    b->put(0, packet(20));
    get(*b);
    get(*b);
    // The position is 40 here, and skipping the gap moves it on by the packet's span to 60. Had
    // delivery of packet 60 moved it to 80, packet 70 below would come back with code 2.
    b->put(0, packet(60));
    EXPECT_EQ(get(*b, true), (got{1, 40, 20, "untouched"}));
    EXPECT_EQ(get(*b), (got{0, 60, 20, "pcm@60"}));
    b->put(0, packet(70));
    EXPECT_EQ(get(*b), (got{0, 70, 20, "pcm@70"})) << "position is 60 (40 + 20), so 70 is not late";
}

TEST(AdaptiveBuffer, Options) {
    auto b = create_jitter_buffer(1);
    std::vector<std::string> all, settable;
    b->list_options(all, false);
    b->list_options(settable, true);
    // The comparison is by position, so the names have to come out in alphabetical order.
    EXPECT_EQ(all, (std::vector<std::string>{"delay_ms", "delay_ms_dec_to", "delay_ms_inc_to", "delay_ms_max",
                                             "delay_ms_min", "delay_ms_underrun", "delay_pct_dec", "delay_pct_inc"}));
    EXPECT_EQ(settable.size(), 7u);
    EXPECT_EQ(std::count(settable.begin(), settable.end(), "delay_ms"), 0);
    // A start value need not lie between min and max: delay_ms starts at 0 although its minimum is
    // 60 and delay_ms_min starts at 240. The later tests depend on this gap.
    struct row {
        const char* key;
        const char* description;
        int32_t min, max, start;
    } rows[] = {
        {"delay_ms", "Buffer delay", 60, 2000, 0},
        {"delay_ms_min", "Buffer minimum delay", 60, 2000, 240},
        {"delay_ms_max", "Buffer maximum delay", 60, 2000, 2000},
        {"delay_ms_underrun", "Buffer underrun threshold", 0, 200, 0},
        {"delay_pct_inc", "Buffer increase step percent", 100, 200, 125},
        {"delay_pct_dec", "Buffer decrease step percent", 1, 100, 85},
        {"delay_ms_inc_to", "Buffer increase timeout", 0, 60000, 0},
        {"delay_ms_dec_to", "Buffer decrease timeout", 0, 60000, 40000},
    };
    for (const row& r : rows) {
        EXPECT_EQ(b->option_description(r.key), r.description);
        EXPECT_EQ(b->option_minimum(r.key), r.min);
        EXPECT_EQ(b->option_maximum(r.key), r.max);
        EXPECT_EQ(b->get_option(r.key), r.start) << r.key;
        EXPECT_EQ(b->option_settable(r.key), std::string(r.key) != "delay_ms");
    }
    int32_t v = 100;
    EXPECT_EQ(error_of([&] { b->set_option("delay_ms", v); }), "invalid_option");
    EXPECT_EQ(error_of([&] { b->option_minimum("nope"); }), "invalid_option");
    // set_option takes a variable because it writes the value it settled on back into it. This
    // buffer returns that value as well: 5000 is cut to the upper limit of 2000.
    v = 5000;
    EXPECT_EQ(b->set_option("delay_ms_min", v), 2000);
    EXPECT_EQ(v, 2000);
    EXPECT_EQ(b->get_option("delay_ms"), 2000) << "the delay follows the minimum up";
    // Lowering the maximum below the minimum drags both the minimum and the current delay down,
    // here from 2000 to 100.
    v = 100;
    b->set_option("delay_ms_max", v);
    EXPECT_EQ(b->get_option("delay_ms_min"), 100);
    EXPECT_EQ(b->get_option("delay_ms"), 100);
    v = 0;
    EXPECT_EQ(b->set_option("delay_pct_dec", v), 1);
    // The underrun threshold pushes the other way: 150 exceeds the minimum and maximum of 100, so
    // both rise to 150.
    v = 150;
    b->set_option("delay_ms_underrun", v);
    EXPECT_EQ(b->get_option("delay_ms_min"), 150);
    EXPECT_EQ(b->get_option("delay_ms_max"), 150);
    EXPECT_EQ(b->get_option("delay_ms_underrun"), 150);
}

TEST(AdaptiveBuffer, StartValuesDeliverAtOnce) {
    // No option is set, so the delay is still 0 and a single 20 ms packet is enough to end the
    // buffering.
    auto b = create_jitter_buffer(1);
    EXPECT_EQ(get(*b).code, 3u) << "buffering, empty";
    b->put(0, packet(100));
    EXPECT_EQ(get(*b), (got{0, 100, 20, "pcm@100"}));
    EXPECT_EQ(get(*b, true).code, 3u);
    EXPECT_EQ(b->get_option("delay_ms"), 0) << "125 % of 0 stays 0";
}

TEST(AdaptiveBuffer, WaitsForTheDelayThenPlaysFromTheEarliest) {
    auto b = create_jitter_buffer(1);
    int32_t v = 240;
    b->set_option("delay_ms_min", v);
    ASSERT_EQ(b->get_option("delay_ms"), 240);
    for (uint32_t i = 0; i < 12; ++i) {
        // The rotation sends 1020, 1040 and so on up to 1220, and 1000 last. The twelfth packet
        // brings the held audio to 12 x 20 = 240 ms, which ends the buffering, and playback has to
        // start at the packet that arrived last.
        b->put(0, packet(1000 + 20 * ((i + 1) % 12)));
        if (i < 11) {
            EXPECT_EQ(get(*b).code, 3u) << "only " << 20 * (i + 1) << " ms held";
        }
    }
    // After the delivery 11 packets, or 220 ms, remain against a target of 240. The difference of
    // -20 wraps to 4294967276, so a caller has to read depth as a signed value to see the
    // shortfall.
    uint32_t depth = 99;
    EXPECT_EQ(get(*b, false, &depth), (got{0, 1000, 20, "pcm@1000"}));
    EXPECT_EQ(depth, uint32_t(220 - 240)) << "fill level against the target, unsigned";
    for (uint32_t t = 1020; t < 1220; t += 20)
        EXPECT_EQ(get(*b), (got{0, t, 20, "pcm@" + std::to_string(t)})) << "a surplus plays on";
    // One packet left, not urgent, below the target: hold at the position.
    EXPECT_EQ(get(*b), (got{0, 1220, 0, ""}));
    // Urgent: delivered, and the delay grows to 125 %.
    EXPECT_EQ(get(*b, true), (got{0, 1220, 20, "pcm@1220"}));
    EXPECT_EQ(b->get_option("delay_ms"), 300);
    // Empty and urgent, 20 ms after that change: buffering again, and the
    // delay grows once more (375 ms).
    EXPECT_EQ(get(*b, true).code, 3u);
    EXPECT_EQ(b->get_option("delay_ms"), 375);
    // Eighteen packets, 2000 to 2340, hold 360 ms, which is short of the 375 ms delay. The packet
    // at 2360 makes it 380 and releases the audio.
    for (uint32_t t = 2000; t < 2360; t += 20)
        b->put(0, packet(t));
    EXPECT_EQ(get(*b).code, 3u) << "360 ms held";
    b->put(0, packet(2360));
    EXPECT_EQ(get(*b), (got{0, 2000, 20, "pcm@2000"})) << "the position restarts at the earliest";
}

TEST(AdaptiveBuffer, ShrinksOnSurplusAfterTheTimeout) {
    auto b = create_jitter_buffer(1);
    int32_t v = 60;
    b->set_option("delay_ms_min", v);
    v = 200;
    b->set_option("delay_ms_max", v);
    // A timeout of 0 lets the delay shrink on the first get; the start value of 40000 would hold
    // it back.
    v = 0;
    b->set_option("delay_ms_dec_to", v);
    for (uint32_t t = 0; t < 400; t += 20)
        b->put(0, packet(t));
    // Raising the minimum to 200 lifts the delay with it, and lowering the minimum again leaves
    // the delay where it is. That gives a delay of 200 with room to shrink, while 400 ms are held.
    v = 200;
    b->set_option("delay_ms_min", v);
    v = 60;
    b->set_option("delay_ms_min", v);
    ASSERT_EQ(b->get_option("delay_ms"), 200);
    EXPECT_EQ(get(*b).code, 0u);
    EXPECT_EQ(b->get_option("delay_ms"), 170) << "85 % of 200";
}

// A talk stream: 20 ms packets numbered n at n x 20 ms, of which 30 %
// arrive late enough to swap with later ones and 5 % never arrive. The
// consumer plays one packet per 20 ms tick; time is the tick count.
TEST(SpeexJitterAdaptor, ReorderingAndLoss) {
    auto b = create_jitter_buffer(2);
    EXPECT_EQ(b->get_option("margin"), 160);
    EXPECT_EQ(b->get_option("max_late_rate"), 3);
    // The standard fixes the output of mt19937 for a given seed, so arrivals and losses are the
    // same in every run.
    std::mt19937 rng(48);
    const uint32_t packets = 1500;
    std::multimap<uint32_t, uint32_t> arrivals;  // arrival ms -> packet number
    std::set<uint32_t> lost;
    for (uint32_t n = 0; n < packets; ++n) {
        const uint32_t r = rng() % 100;
        if (r < 5) {
            lost.insert(n);
            continue;
        }
        // Values 5 to 34 of r are the late 30 %, delayed by 20 to 80 ms. Packet 10 with 50 ms
        // extra arrives at 255, after packets 11 (225) and 12 (245).
        const uint32_t extra = r < 35 ? 20 + rng() % 61 : 0;
        arrivals.emplace(n * 20 + 5 + extra, n);
    }
    std::vector<uint32_t> delivered;
    uint32_t missing = 0, dropped_span = 0, dropped_reports = 0, put_count = 0;
    auto next = arrivals.begin();
    // Runs 100 ticks past the last packet. The latest possible arrival is 1499 x 20 + 5 + 80 =
    // 30065 ms, well before the end at 32000, so each arrival gets put.
    for (uint32_t now = 0; now < packets * 20 + 2000; now += 20) {
        for (; next != arrivals.end() && next->first <= now; ++next, ++put_count)
            b->put(uint16_t(next->second), packet(next->second * 20));
        // One tick may take several gets: code 2 reports are drained first, and the first other
        // code ends the tick. One report can cover several packets, so spans are summed and later
        // divided by 20.
        for (;;) {
            const got g = get(*b);
            if (g.code == 2) {
                EXPECT_EQ(g.span % 20, 0u);
                EXPECT_GT(g.span, 0u);
                dropped_span += g.span;
                ++dropped_reports;
                continue;  // reported before any further audio
            }
            if (g.code == 0) {
                EXPECT_EQ(g.span, 20u);
                EXPECT_EQ(g.data, "pcm@" + std::to_string(g.timestamp));
                delivered.push_back(g.timestamp / 20);
            }
            if (g.code == 1) ++missing;
            break;
        }
    }
    ASSERT_EQ(put_count, arrivals.size());
    ASSERT_GT(delivered.size(), packets * 8 / 10);
    // Strictly increasing numbers also rule out a packet being played twice.
    for (size_t i = 1; i < delivered.size(); ++i)
        ASSERT_LT(delivered[i - 1], delivered[i]) << "plays in order";
    for (uint32_t n : delivered)
        EXPECT_EQ(lost.count(n), 0u);
    // Every packet put is played or reported written off, 20 ms each.
    EXPECT_EQ(delivered.size() + dropped_span / 20, put_count);
    // Every hole in what was played was reported as missing or dropped.
    const uint32_t holes = delivered.back() - delivered.front() + 1 - uint32_t(delivered.size());
    // Playing 3, 4 and 6 gives 6 - 3 + 1 - 3 = 1 hole. The sum may be larger, since a gap or drop
    // outside the range from first to last played packet is counted too.
    EXPECT_GE(missing + dropped_span / 20, holes);
    EXPECT_GE(missing, 1u);
    std::cout << "delivered " << delivered.size() << " of " << packets << ", lost " << lost.size() << ", missing "
              << missing << ", dropped " << dropped_span / 20 << " in " << dropped_reports << " reports\n";
}

TEST(SpeexJitterAdaptor, LatePacketIsReportedBeforeMoreAudio) {
    auto b = create_jitter_buffer(2);
    std::vector<got> seen;
    for (uint32_t n = 0; n < 40; ++n) {
        if (n != 10) b->put(uint16_t(n), packet(n * 20));
        seen.push_back(get(*b));
    }
    // Packet 10 comes long after its turn.
    b->put(10, packet(200));
    // Unlike the order buffer, this one reports the late packet with timestamp 0 instead of its
    // own 200; only the span tells how much was dropped.
    EXPECT_EQ(get(*b), (got{2, 0, 20, ""}));
    int32_t v = 9999;
    // The clamped 500 comes back through v while the return value is 0, so code shared with the
    // adaptive buffer cannot take the return value as the new setting.
    EXPECT_EQ(b->set_option("margin", v), 0);
    EXPECT_EQ(v, 500);
    EXPECT_EQ(b->get_option("margin"), 500);
    EXPECT_EQ(error_of([&] { b->get_option("delay_ms"); }), "invalid_option");
}

}  // namespace
