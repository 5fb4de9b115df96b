// The decoder's figures of the last 2 s.
#include "decoder.h"

#include <algorithm>

#include "clocks.h"

namespace vexa {

void stats_window::add(uint64_t v, int64_t now) {
    sum += v;
    average = sum / (m_queue.size() + 1);
    if (v > maximum)
        maximum = v;
    m_queue.emplace_back(now + 2000, v);
}

void stats_window::expire(int64_t now) {
    bool recompute = false;
    while (!m_queue.empty() && m_queue.front().first <= now) {
        uint64_t v = m_queue.front().second;
        m_queue.pop_front();
        sum -= v;
        average = m_queue.empty() ? 0 : sum / m_queue.size();
        recompute = recompute || v == maximum;
    }
    if (recompute) {
        maximum = 0;
        for (const auto& e : m_queue)
            maximum = std::max(maximum, e.second);
    }
}

void decoder::add_stat(int32_t kind, int64_t value) {
    m_stats[kind].add(uint64_t(value < 0 ? 0 : value), tovu::relative_time());
}

void decoder::stats_descriptions(std::map<std::string, std::string>& out) {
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

void decoder::stats_values_now(std::map<std::string, int32_t>& out, int64_t now) {
    for (auto& w : m_stats)
        w.expire(now);
    auto v = [](uint64_t x) { return int32_t(uint32_t(x)); };
    out["received_bytes"] = v(m_stats[received_bytes].sum / 2);
    out["send_bytes"] = v(m_stats[send_bytes].sum / 2);
    out["update_waits"] = v(m_stats[update_waits].average);
    out["update_waits_max"] = v(m_stats[update_waits].maximum);
    out["update_times"] = v(m_stats[update_times].average);
    out["update_times_max"] = v(m_stats[update_times].maximum);
    out["render_times"] = v(m_stats[render_times].average);
    out["render_times_max"] = v(m_stats[render_times].maximum);
    out["present_times"] = v(m_stats[present_times].average);
    out["present_times_max"] = v(m_stats[present_times].maximum);
    out["rect_times"] = v(m_stats[rect_times].maximum);
    out["fps"] = v(m_stats[frames].sum / 2);
    out["jpeg_pix"] = v(m_stats[jpeg_pix].sum / 2);
    out["zrle_pix"] = v(m_stats[zrle_pix].sum / 2);
}

void decoder::stats_values(std::function<void(const std::map<std::string, int32_t>&)> done) {
    post([done](decoder& d) {
        std::map<std::string, int32_t> m;
        d.stats_values_now(m, tovu::relative_time());
        done(m);
    });
}

void decoder::post_stat(int32_t kind, int64_t value) {
    post([kind, value](decoder& d) {
        if (kind >= 0 && kind < stat_count)
            d.add_stat(kind, value);
        if (kind == render_times) {
            int32_t before = d.m_outstanding;
            if (d.m_outstanding > 0)
                --d.m_outstanding;
            if (before <= 2 && d.m_state < st_closed)
                d.due_request();
        }
    });
}

}  // namespace vexa
