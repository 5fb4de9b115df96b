// Processor time of the codec thread: samples of thread (or process) times
// turned into the system and user share of a recent time window.
#pragma once
#include <cstdint>
#include <map>
#include <memory>

namespace vexa {

struct process_time_record {
    uint64_t system = 0;
    uint64_t user = 0;
    uint64_t wall = 0;
    bool per_thread = true;

    // The calling thread's times in microseconds, or the process's in clock
    // ticks. Throws "process_time_record" when the kernel refuses.
    static process_time_record take(bool per_thread);
    // Differences; all 0 unless both are of one kind and time went forward.
    static void difference(const process_time_record& earlier, const process_time_record& later,
                           bool scale_by_processors, uint64_t& system, uint64_t& user,
                           uint64_t& wall);
};

}  // namespace vexa

namespace tovu {

class thread_usage_monitor {
public:
    typedef int64_t (*clock_fn)();
    typedef vexa::process_time_record (*take_fn)(bool per_thread);

    static std::unique_ptr<thread_usage_monitor> create(int64_t window_ms, bool per_thread);
    // One sampling step; false when the history does not span the window yet.
    bool sample(double& system_share, double& user_share, bool scale_by_processors);

    size_t samples() const { return m_samples.size(); }

    // Test seams: the millisecond clock and the record source.
    clock_fn clock;
    take_fn take;

    thread_usage_monitor(int64_t window_ms, bool per_thread);

private:
    void take_sample();

    int64_t m_window;
    bool m_per_thread;
    std::map<int64_t, vexa::process_time_record> m_samples;
};

}  // namespace tovu
