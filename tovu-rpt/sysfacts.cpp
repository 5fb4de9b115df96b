// System facts: see sysfacts.h.
#include "tovu-rpt/sysfacts.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "platform/sysinfo.h"
#include "tovu-rpt/process.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/xstd.h"

extern char** environ;

namespace tovu {

bool instant_app = false;

std::string platform() { return "mac"; }

std::string os_flavor() { return std::string(); }

std::string os_arch() { return run_uname("-m"); }

std::string osname() { return run_uname("-s") + " " + run_uname("-r") + ", " + run_uname("-v"); }

std::string run_uname(const std::string& option) {
    const std::string program = file_exists("/usr/bin/uname") ? "/usr/bin/uname" : "uname";
    std::string out = process::system_immediate(program, {option}, nullptr, 10);
    xstd::chomp(out);
    return out;
}

int os_version_osx(int& major, int& minor) {
    major = 10;
    minor = 4;
    int patch = 0;
    const std::string version = ::platform::product_version();
    if (!version.empty()) {
        std::vector<std::string> pieces;
        tokenize(pieces, version, '.');
        major = pieces.size() > 0 ? atoi(pieces[0]) : 0;
        minor = pieces.size() > 1 ? atoi(pieces[1]) : 0;
        patch = pieces.size() > 2 ? atoi(pieces[2]) : 0;
    }
    // A Mac asks Gestalt when the file gives nothing; Linux has no second
    // source, so the start values stay.
    return patch;
}

std::string os_version() {
    int major, minor;
    const int patch = os_version_osx(major, minor);
    const unsigned packed =
        (unsigned(major) & 0xff) << 16 | (unsigned(minor) & 0xff) << 8 | (unsigned(patch) & 0xff);
    char text[16];
    snprintf(text, sizeof text, "0x%x", packed);
    return text;
}

int hardware_threads() {
    const int n = ::platform::processor_count();
    return n > 0 ? n : 1;
}

int get_max_fds() { return getdtablesize(); }

void localtime(tm& out, time_t time) {
    if (!localtime_r(&time, &out))
        throw exception::function("localtime");
}

int64_t uptime() {
    int64_t boot;
    if (!::platform::boot_time(boot))
        throw exception::function("uptime");
    return int64_t(::time(nullptr)) - boot;
}

void disk_space(uint64_t& free, uint64_t& total, const std::string& path) {
    struct statvfs st;
    if (statvfs(path.empty() ? "." : path.c_str(), &st) != 0)
        throw exception::function("disk_space");
    total = uint64_t(st.f_blocks) * st.f_frsize;
    free = uint64_t(geteuid() == 0 ? st.f_bfree : st.f_bavail) * st.f_frsize;
}

void memory_status(uint64_t& available, uint64_t& total, uint64_t& third, uint64_t& page_size) {
    available = total = third = page_size = 0;
    total = ::platform::physical_memory();
    page_size = ::platform::page_size();
    ::platform::vm_statistics vm;
    if (!::platform::read_vm_statistics(vm)) {
        fmt_dbg("OS X Mem Stat").log(0, "Failed to get VM statistics.");
        return;   // available stays 0: nothing is known to be free
    }
    const uint64_t used = (vm.active_pages + vm.wired_pages) * page_size;
    available = used < total ? total - used : 0;
}

void net_usage_stats(std::map<std::string, net_usage_stat>& stats) {
    std::vector<::platform::interface_counters> list;
    if (!::platform::network_interfaces(list))
        return;
    for (const auto& c : list) {
        if (c.loopback || c.name.empty())
            continue;
        net_usage_stat& s = stats[c.name];
        s.received = c.received;
        s.sent = c.sent;
    }
}

int cpu_load_update(max_cpu_load_ctx*& ctx, const std::map<int32_t, cpu_load_sample>& sample) {
    if (!ctx) {
        ctx = new max_cpu_load_ctx();
        ctx->previous = sample;
        return 0;
    }
    int64_t sum = 0;
    for (const auto& [cpu, now] : sample) {
        auto it = ctx->previous.find(cpu);
        if (it == ctx->previous.end())
            continue;
        const cpu_load_sample& was = it->second;
        const int64_t busy = (now.user + now.system) - (was.user + was.system);
        const int64_t all = busy + (now.idle - was.idle);
        sum += all != 0 ? 100 * busy / all : 0;
    }
    ctx->previous = sample;
    if (sample.empty())
        return 0;
    int load = int(double(sum) / double(sample.size()) + 0.5);
    return load < 0 ? 0 : load > 100 ? 100 : load;
}

int current_cpu_load(max_cpu_load_ctx*& ctx) {
    std::vector<::platform::cpu_ticks> ticks;
    std::map<int32_t, cpu_load_sample> sample;
    if (::platform::processor_ticks(ticks))
        for (const auto& t : ticks)
            sample[t.cpu] = cpu_load_sample{t.user, t.system, t.idle};
    return cpu_load_update(ctx, sample);
}

void max_cpu_load_clear(max_cpu_load_ctx*& ctx) {
    delete ctx;
    ctx = nullptr;
}

void cpu_info(std::vector<std::string>& list) {
    const int count = ::platform::processor_count();
    if (count <= 0)
        throw exception::function("cpu_info");
    std::string description = ::platform::machine();
    const std::string brand = ::platform::cpu_brand();
    if (!brand.empty())
        description = brand;
    const uint64_t hz = ::platform::cpu_frequency_hz();
    if (hz)
        description += " (" + std::to_string(hz / 1000000) + " MHz)";
    for (int i = 0; i < count; ++i)
        list.push_back(description);
}

std::map<std::string, std::string> get_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::vector<std::string> kv = split_string(*e, "=");
        env[kv[0]] = kv.size() > 1 ? kv[1] : std::string();
    }
    return env;
}

void copy_memory(void* destination, const void* source, size_t length) {
    memcpy(destination, source, length);
}

void init_procmon() {}

void init_sysmon() {}

void foreign_thread(bool flag) {
    if (flag)
        init_random();
}

}  // namespace tovu
