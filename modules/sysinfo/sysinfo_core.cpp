// The system-information object: static inventory, figures by name and
// tracking in three groups.
#include <mutex>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "platform/sysinfo_sources.h"
#include "modules/sysinfo/sysinfo.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/xstd.h"

namespace vorq_sysinfo {

namespace {

// Never destroyed: a tracking run may still log while the process ends.
const tovu::errlog& g_log = *new tovu::errlog("system information");

// Gives a callable the run() method that runnable_f calls, so task_of can queue a lambda. The task
// may run after the method that made it has returned, so the lambdas here capture counted
// references instead of a bare this.
template <class F>
struct call_task {
    F f;
    void run() { f(); }
};
template <class F>
tovu::runnable task_of(F f) {
    return tovu::runnable_f<call_task<F>>::make(new call_task<F>{std::move(f)});
}

vorqjson::element number(long long v) {
    vorqjson::element e;
    *e.make_number() = v;
    return e;
}

vorqjson::element text(const std::string& v) {
    vorqjson::element e;
    *e.make_string() = v;
    return e;
}

// Answers requests on the caller's thread and runs tracking on its own queue. Both go through
// get_info(), so a name gives the same kind of figure either way, and both share the counters
// under m_figures. The task ids need no lock because start and stop are posted to the queue as
// well.
class sysinfo_impl : public sysinfo_i {
public:
    sysinfo_impl() : sysinfo_i(os_informations()), m_queue(tovu::scheduler_pool()) {}
    // No lock is needed here: queued and periodic tasks hold a reference to the object, so none of
    // them can still be using m_cpu when the last reference goes.
    ~sysinfo_impl() override { tovu::max_cpu_load_clear(m_cpu); }

    vorqjson::element static_info() override;
    void start_tracking(const tovu::refc_obj<track_func>& listener) override;
    void stop_tracking() override;
    vorqjson::element get_info(const std::set<std::string>& names) override;

private:
    tovu::executor executor() { return m_queue.get_executor(); }
    void stop_now();
    void run_group(int group, const tovu::refc_obj<track_func>& listener);
    vorqjson::element network_speed();
    int cpu_usage();

    tovu::queued_executor m_queue;
    // Tracking tasks; touched on the queue only.
    int64_t m_tasks[3] = {0, 0, 0};
    // The previous counters and the load context are shared by requests (on
    // their callers' threads) and tracking runs (on the queue).
    std::mutex m_figures;
    // Each successful network_speed() call moves these counters on, whether a request or a
    // tracking run made it.
    std::map<std::string, tovu::net_usage_stat> m_previous;
    tovu::max_cpu_load_ctx* m_cpu = nullptr;
};

// Missing facts are left out instead of failing the whole inventory. When cpu_info throws, there
// is no cpu_count or cpu_info, and with a total of 0 there is no ram_total, so readers must allow
// for absent keys.
vorqjson::element sysinfo_impl::static_info() {
    vorqjson::element out;
    std::string host, domain;
    xstd::get_hostname(host, domain);
    out["host"] = text(host);
    out["domain"] = text(domain);
    out["osname"] = text(tovu::osname());
    out["os"]["name"] = text(m_os.name);
    out["os"]["version"] = text(m_os.version);
    out["os"]["build"] = text(m_os.build);
    try {
        std::vector<std::string> cpus;
        tovu::cpu_info(cpus);
        out["cpu_count"] = number((long long)cpus.size());
        vorqjson::element& list = out["cpu_info"];
        list.set_array(cpus.begin(), cpus.end());
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("no processor information: %1%", e.description());
    }
    uint64_t available = 0, total = 0, third = 0, page = 0;
    tovu::memory_status(available, total, third, page);
    if (total)
        out["ram_total"] = text(tovu::nice_bytes(total, false));
    else
        g_log.fmt_verbose("Could not get memory status");
    return out;
}

int sysinfo_impl::cpu_usage() {
    std::lock_guard<std::mutex> l(m_figures);
    try {
        return tovu::current_cpu_load(m_cpu);
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("could not get cpu load: %1%", e.description());
        return 0;
    }
}

// The answer is an array holding one object with both speeds as text. When the counters can't be
// read, the speeds are those of 0 bytes and m_previous stays as it was, so the next good sample
// still has its old base.
vorqjson::element sysinfo_impl::network_speed() {
    std::map<std::string, tovu::net_usage_stat> now;
    vorqjson::element out;
    vorqjson::element& item = (*out.make_array()).emplace_back();
    try {
        tovu::net_usage_stats(now);
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("could not get net stats: %1%", e.description());
        item["download_speed"] = text(tovu::nice_bytes(0, true));
        item["upload_speed"] = text(tovu::nice_bytes(0, true));
        return out;
    }
    // The active interfaces are looked up before the lock is taken, so a slow probe doesn't hold
    // up cpu_usage(), which needs the same mutex.
    const std::vector<std::string> active = get_active_networks_list();
    uint64_t down = 0, up = 0;
    {
        std::lock_guard<std::mutex> l(m_figures);
        network_rates(m_previous, now, active, down, up);
    }
    item["download_speed"] = text(tovu::nice_bytes(down, true));
    item["upload_speed"] = text(tovu::nice_bytes(up, true));
    return out;
}

vorqjson::element sysinfo_impl::get_info(const std::set<std::string>& names) {
    vorqjson::element out;
    // Made an object up front, so that no names, or only unknown ones, still give an empty object.
    // The peer's side drops figures that are not an object.
    out.make_object();
    for (const std::string& n : names) {
        if (n == "cpu_usage") {
            out[n] = number(cpu_usage());
        } else if (n == "network_speed") {
            out[n] = network_speed();
        } else if (n == "memory") {
            uint64_t available = 0, total = 0;
            if (!platform::memory_available(total, available))
                g_log.fmt_verbose("Could not get memory status");
            out[n] = number(memory_percent(available, total));
        } else if (n == "AC") {
            out[n] = tracking_battery_info();
        } else if (n == "network") {
            out[n] = tracking_network_info();
        } else if (n == "uptime") {
            try {
                out[n] = text(std::to_string(tovu::uptime()));
            } catch (const tovu::exception& e) {
                g_log.fmt_verbose("could not get uptime: %1%", e.description());
                out[n] = text("0");
            }
        } else if (n == "volumes") {
            out[n] = tracking_volumes_data();
        } else if (n == "displays") {
            out[n] = tracking_display_info();
        } else if (n == "sys_info") {
            // The name is in none of the tracking groups, so the inventory is sent here only when
            // it is asked for by name.
            out[n] = static_info();
        }
    }
    return out;
}

// Exceptions from the probes and from the listener both end here, so one failed sample costs one
// period. No lock is held while on_data runs.
void sysinfo_impl::run_group(int group, const tovu::refc_obj<track_func>& listener) {
    try {
        const vorqjson::element sample = get_info(tracking_groups()[size_t(group)]);
        listener.get()->on_data(sample, group);
    } catch (...) {
        // The next period runs again.
        g_log.caught("tracking run");
    }
}

// Must run on the queue, because it reads and clears m_tasks. The load context is cleared under
// m_figures, since a request on another thread may be inside cpu_usage().
void sysinfo_impl::stop_now() {
    {
        std::lock_guard<std::mutex> l(m_figures);
        tovu::max_cpu_load_clear(m_cpu);
    }
    for (int64_t& id : m_tasks)
        if (id != 0) {
            try {
                tovu::cancel_task(id);
            } catch (...) {
                g_log.caught("cancel_task");
            }
            // 0 marks a free slot. It is set even when cancelling threw, so the same id isn't
            // cancelled again.
            id = 0;
        }
}

// Returns before tracking has begun. Earlier tasks are cancelled first, so a second start replaces
// the listener instead of doubling the samples. The periodic tasks hold both this object and the
// listener, which therefore live on until stop_tracking() has cancelled them.
void sysinfo_impl::start_tracking(const tovu::refc_obj<track_func>& listener) {
    tovu::refc_obj<sysinfo_impl> me(this);
    executor().execute(task_of([me, listener] {
        sysinfo_impl* self = me.get();
        self->stop_now();
        for (int group = 0; group < 3; ++group)
            tovu::schedule_task_executor(&self->m_tasks[group], tracking_period(group), tovu::periodic_now,
                                         self->executor(),
                                         task_of([me, listener, group] { me.get()->run_group(group, listener); }));
    }));
}

// Goes through the same queue as start_tracking(), so a stop called after a start also takes
// effect after it. A sample may still reach the listener after this returns.
void sysinfo_impl::stop_tracking() {
    tovu::refc_obj<sysinfo_impl> me(this);
    executor().execute(task_of([me] { me.get()->stop_now(); }));
}

}  // namespace

// The position in the list is the group number that tracking_period(), on_data() and the peer
// protocol's levels use, so the order must stay the same in all of them.
const std::vector<std::set<std::string>>& tracking_groups() {
    // Never destroyed, as the log above.
    static const std::vector<std::set<std::string>>* groups = new std::vector<std::set<std::string>>{
        {"cpu_usage", "network_speed", "memory"}, {"AC", "network"}, {"uptime", "volumes", "displays"}};
    return *groups;
}

int64_t tracking_period(int group) {
    static const int64_t periods[3] = {2000, 5000, 10000};
    return group >= 0 && group < 3 ? periods[group] : 0;
}

// With 1000 bytes received before and 5000 now, the difference is 4000 and down becomes 2000. On
// the first call previous is empty and filled with zeros, so both rates are 0 and the call just
// sets the base.
void network_rates(std::map<std::string, tovu::net_usage_stat>& previous,
                   const std::map<std::string, tovu::net_usage_stat>& now, const std::vector<std::string>& active,
                   uint64_t& down, uint64_t& up) {
    uint64_t received = 0, sent = 0;
    if (previous.empty())
        for (const auto& n : now)
            previous[n.first] = tovu::net_usage_stat();
    for (const std::string& name : active) {
        auto c = now.find(name);
        // An active interface without counters is taken as 0. That becomes its new base, so when
        // it comes back it counts as first seen and its whole total isn't reported as one burst.
        const tovu::net_usage_stat current = c == now.end() ? tovu::net_usage_stat() : c->second;
        tovu::net_usage_stat& before = previous[name];
        // A counter that went back (a reset interface) counts nothing.
        if (before.received != 0 && current.received >= before.received)
            received += current.received - before.received;
        if (before.sent != 0 && current.sent >= before.sent)
            sent += current.sent - before.sent;
        before = current;
    }
    // Per second over the 2-second period of the first group.
    down = received / 2;
    up = sent / 2;
}

int memory_percent(uint64_t available, uint64_t total) {
    if (total == 0 || available > total)
        return 0;
    // Multiplied before dividing, because the integer quotient alone would be 0 for anything below
    // full use. With 8000 in total and 2000 available this is 600000 / 8000 = 75. The check above
    // keeps the unsigned difference from wrapping.
    return int((total - available) * 100 / total);
}

// Each call makes a separate object with its own queue, tasks and counters, so one holder's
// tracking doesn't disturb another's.
tovu::refc_obj<sysinfo_i> get_sysinfo() { return tovu::refc_obj<sysinfo_i>(new sysinfo_impl()); }

}  // namespace vorq_sysinfo
