/*
 * Turns cumulative processor times into shares of a sliding window. Each sample() call first lets
 * take_sample() add a record, keyed by its time, to the ordered history. It then compares the
 * newest record with the closest one at least a window older, and drops records that later calls
 * no longer need. The units of a record cancel out in the shares, so microseconds and clock ticks
 * both work as long as the two are not mixed.
 */
#include "plugins/desktop/vexa/thread_usage.h"

#include <sys/resource.h>
#include <sys/times.h>
#include <time.h>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/sysfacts.h"

namespace vexa {

process_time_record process_time_record::take(bool per_thread) {
    process_time_record r;
    r.per_thread = per_thread;
    if (per_thread) {
        struct rusage ru;
        timespec ts;
        if (getrusage(RUSAGE_THREAD, &ru) != 0 || clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
            throw tovu::exception("process_time_record");
        r.user = uint64_t(ru.ru_utime.tv_sec) * 1000000 + uint64_t(ru.ru_utime.tv_usec);
        r.system = uint64_t(ru.ru_stime.tv_sec) * 1000000 + uint64_t(ru.ru_stime.tv_usec);
        r.wall = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
    } else {
        struct tms t;
        clock_t elapsed = times(&t);
        if (elapsed == clock_t(-1))
            throw tovu::exception("process_time_record");
        r.system = uint64_t(t.tms_stime);
        r.user = uint64_t(t.tms_utime);
        r.wall = uint64_t(elapsed);
    }
    return r;
}

void process_time_record::difference(const process_time_record& a, const process_time_record& b,
                                     bool scale, uint64_t& system, uint64_t& user, uint64_t& wall) {
    system = user = wall = 0;
    if (a.per_thread != b.per_thread || b.wall <= a.wall)
        return;
    wall = b.wall - a.wall;
    system = b.system - a.system;
    user = b.user - a.user;
    // Scaling has to come before the check below. With 3000 system, 9000 user and 10000 wall, an
    // unscaled call raises wall to 12000; with four processors wall is 40000 and stays, so the
    // shares are 0.075 and 0.225.
    if (scale)
        wall *= uint64_t(tovu::hardware_threads());
    if (system + user > wall)
        wall = system + user;
}

}  // namespace vexa

namespace tovu {

thread_usage_monitor::thread_usage_monitor(int64_t window_ms, bool per_thread)
    : clock(&tovu::relative_time), take(&vexa::process_time_record::take), m_window(window_ms),
      m_per_thread(per_thread) {}

std::unique_ptr<thread_usage_monitor> thread_usage_monitor::create(int64_t window_ms, bool per_thread) {
    std::unique_ptr<thread_usage_monitor> m(new thread_usage_monitor(window_ms, per_thread));
    // The history starts at creation. The bare constructor takes no record, which leaves room to
    // replace clock and take first.
    m->take_sample();
    return m;
}

void thread_usage_monitor::take_sample() {
    int64_t now = clock();
    // Calls less than 20 ms after the last record reuse it, which bounds the history however often
    // sample() is called.
    if (!m_samples.empty() && m_samples.rbegin()->first > now - 20)
        return;
    m_samples[now] = take(m_per_thread);
}

bool thread_usage_monitor::sample(double& system_share, double& user_share, bool scale) {
    take_sample();
    if (m_samples.size() < 2)
        return false;
    const int64_t newest = m_samples.rbegin()->first;
    auto picked = m_samples.end();
    // Walks back from the newest record and stops at the first one old enough, so the span is the
    // shortest that covers the window. The outputs stay untouched if there is none.
    for (auto it = m_samples.rbegin(); it != m_samples.rend(); ++it)
        if (it->first <= newest - m_window) {
            picked = std::prev(it.base());
            break;
        }
    if (picked == m_samples.end())
        return false;
    uint64_t sys, usr, wall;
    vexa::process_time_record::difference(picked->second, m_samples.rbegin()->second, scale, sys, usr, wall);
    if (wall == 0) {
        system_share = user_share = 0;
    } else {
        system_share = double(sys) / double(wall);
        user_share = double(usr) / double(wall);
    }
    // Keep one sample more than a window old, and never fewer than two.
    auto keep = m_samples.end();
    // Strictly older here, unlike the search above: the record kept lies before the window's start
    // and still will when the window moves on.
    for (auto it = m_samples.rbegin(); it != m_samples.rend(); ++it)
        if (it->first < newest - m_window) {
            keep = std::prev(it.base());
            break;
        }
    if (keep != m_samples.end())
        while (m_samples.begin() != keep && m_samples.size() > 2)
            m_samples.erase(m_samples.begin());
    return true;
}

}  // namespace tovu
