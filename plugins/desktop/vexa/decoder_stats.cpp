// The decoder's figures of the last 2 s.
#include "plugins/desktop/vexa/decoder.h"

#include <algorithm>

#include "tovu-rpt/clocks.h"

namespace vexa {

void stats_window::add(uint64_t v, int64_t now) {
    // Kept to its 2 s even when nobody reads the figures, or a session's
    // every buffer would stay queued.
    expire(now);
    sum += v;
    ++m_count;
    average = sum / m_count;
    if (v > maximum)
        maximum = v;
    const int64_t due = now + 2000;
    if (!m_queue.empty() && m_queue.back().due == due) {
        bucket& b = m_queue.back();
        b.sum += v;
        ++b.count;
        b.maximum = std::max(b.maximum, v);
    } else {
        m_queue.push_back(bucket{due, v, 1, v});
    }
}

void stats_window::expire(int64_t now) {
    bool recompute = false;
    while (!m_queue.empty() && m_queue.front().due <= now) {
        const bucket& b = m_queue.front();
        sum -= b.sum;
        m_count -= b.count;
        recompute = recompute || b.maximum == maximum;
        m_queue.pop_front();
    }
    average = m_count ? sum / m_count : 0;
    if (recompute) {
        maximum = 0;
        for (const bucket& b : m_queue)
            maximum = std::max(maximum, b.maximum);
    }
}

void decoder::add_stat(decoder_stats::kind kind, int64_t value) {
    m_stats[kind].add(uint64_t(value < 0 ? 0 : value), tovu::relative_time());
}

void decoder::decoder_stats::descriptions(std::map<std::string, std::string>& out) {
    out = {{"received_bytes", "bytes per second in 2s interval"},
           {"send_bytes", "bytes per second in 2s interval"},
           {"update_waits", "avg ms between end frame update to start new update"},
           {"update_waits_max", "max ms between end frame update to start new update"},
           {"update_times", "avg ms from first frame byte to last frame byte"},
           {"update_times_max", "max ms from first frame byte to last frame byte"},
           {"render_times", "avg ms from end of decode to start of rendering pixels on screen"},
           {"present_times", "avg ms from start of rendering to swap buffers"},
           {"render_times_max", "max ms from end of decode to start of rendering pixels on screen"},
           {"present_times_max", "max ms from start of rendering to swap buffers"},
           {"rect_times", "max ms for vexa rect decode"},
           {"fps", "avg. of frames per second in 2s interval"},
           {"jpeg_pix", "avg. of num. of jpeg decoded pixels per sec in 2s interval"},
           {"zrle_pix", "avg. of num. of zrle decoded pixels per sec in 2s interval"}};
}

void decoder::decoder_stats::values(decoder& d, std::map<std::string, int32_t>& out) {
    const int64_t now = tovu::relative_time();
    for (auto& w : d.m_stats)
        w.expire(now);
    auto v = [](uint64_t x) { return int32_t(uint32_t(x)); };
    const stats_window* s = d.m_stats;
    out["received_bytes"] = v(s[received_bytes].sum / 2);
    out["send_bytes"] = v(s[send_bytes].sum / 2);
    out["update_waits"] = v(s[update_waits].average);
    out["update_waits_max"] = v(s[update_waits].maximum);
    out["update_times"] = v(s[update_times].average);
    out["update_times_max"] = v(s[update_times].maximum);
    out["render_times"] = v(s[render_times].average);
    out["render_times_max"] = v(s[render_times].maximum);
    out["present_times"] = v(s[present_times].average);
    out["present_times_max"] = v(s[present_times].maximum);
    out["rect_times"] = v(s[rect_times].maximum);
    out["fps"] = v(s[fps].sum / 2);
    out["jpeg_pix"] = v(s[jpeg_pix].sum / 2);
    out["zrle_pix"] = v(s[zrle_pix].sum / 2);
}

void decoder::post_stat(decoder_stats::kind kind, int64_t value) {
    post([kind, value](decoder& d) {
        if (kind >= 0 && kind < decoder_stats::count)
            d.add_stat(kind, value);
        if (kind == decoder_stats::render_times) {
            int32_t before = d.m_outstanding;
            if (d.m_outstanding > 0)
                --d.m_outstanding;
            if (before <= 2 && d.m_state < st_closed)
                d.due_request();
        }
    });
}

}  // namespace vexa
