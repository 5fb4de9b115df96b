// Machine and operating-system facts on Linux: see sysinfo.h.
#include "platform/sysinfo.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/descriptor_io.h"
#include "platform/sysroot.h"

namespace platform {

namespace {

bool read_text(const std::string& path, std::string& out) { return read_text_file(path, out); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool parse_u64(const std::string& text, uint64_t& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    out = strtoull(text.c_str(), &end, 10);
    return errno == 0;
}

}  // namespace

int processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 0;
}

bool boot_time(int64_t& seconds) {
    std::string text;
    if (!read_text("/proc/stat", text))
        return false;
    for (const std::string& line : lines_of(text)) {
        if (line.compare(0, 6, "btime ") != 0)
            continue;
        uint64_t v;
        if (!parse_u64(line.substr(6), v))
            return false;
        seconds = int64_t(v);
        return true;
    }
    return false;
}

uint64_t physical_memory() {
    std::string text;
    vm_statistics ignored;
    uint64_t total = 0;
    if (read_text("/proc/meminfo", text) && parse_meminfo(text, page_size(), ignored, &total) && total)
        return total;
    const long pages = sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? uint64_t(pages) * page_size() : 0;
}

uint64_t page_size() {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? uint64_t(n) : 4096;
}

bool parse_meminfo(const std::string& text, uint64_t page, vm_statistics& out, uint64_t* total_bytes) {
    std::map<std::string, uint64_t> kb;
    for (const std::string& line : lines_of(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t at = line.find_first_not_of(' ', colon + 1);
        uint64_t v;
        if (at != std::string::npos && parse_u64(line.substr(at), v))
            kb[line.substr(0, colon)] = v;
    }
    if (!kb.count("MemTotal") || !kb.count("Active") || page == 0)
        return false;
    uint64_t wired = 0;
    for (const char* key : {"Unevictable", "SUnreclaim", "KernelStack", "PageTables"})
        if (kb.count(key))
            wired += kb[key];
    out.active_pages = kb["Active"] * 1024 / page;
    out.wired_pages = wired * 1024 / page;
    if (total_bytes)
        *total_bytes = kb["MemTotal"] * 1024;
    return true;
}

bool read_vm_statistics(vm_statistics& out) {
    std::string text;
    return read_text("/proc/meminfo", text) && parse_meminfo(text, page_size(), out, nullptr);
}

bool parse_net_dev(const std::string& text, std::vector<interface_counters>& out) {
    bool any = false;
    for (const std::string& line : lines_of(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream fields(line.substr(colon + 1));
        // receive: bytes packets errs drop fifo frame compressed multicast;
        // transmit: bytes ...
        std::vector<std::string> f;
        std::string word;
        while (fields >> word)
            f.push_back(word);
        interface_counters c;
        c.name = name;
        if (f.size() < 9 || !parse_u64(f[0], c.received) || !parse_u64(f[8], c.sent))
            continue;
        out.push_back(c);
        any = true;
    }
    return any;
}

bool network_interfaces(std::vector<interface_counters>& out) {
    std::string text;
    if (!read_text("/proc/net/dev", text))
        return false;
    std::vector<interface_counters> list;
    if (!parse_net_dev(text, list))
        return false;
    std::map<std::string, unsigned> flags;
    ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) == 0) {
        for (ifaddrs* a = addrs; a; a = a->ifa_next)
            if (a->ifa_name)
                flags[a->ifa_name] |= a->ifa_flags;
        freeifaddrs(addrs);
    }
    for (interface_counters& c : list) {
        auto it = flags.find(c.name);
        c.loopback = it != flags.end() ? (it->second & IFF_LOOPBACK) != 0 : c.name == "lo";
        out.push_back(c);
    }
    return true;
}

bool parse_proc_stat(const std::string& text, std::vector<cpu_ticks>& out) {
    bool any = false;
    for (const std::string& line : lines_of(text)) {
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
            continue;
        std::istringstream in(line.substr(3));
        int64_t cpu, user, nice, system, idle, iowait = 0, irq = 0, softirq = 0;
        if (!(in >> cpu >> user >> nice >> system >> idle))
            continue;
        in >> iowait >> irq >> softirq;
        cpu_ticks t;
        t.cpu = int32_t(cpu);
        t.user = user;
        t.system = system + irq + softirq;
        t.idle = idle + iowait;
        out.push_back(t);
        any = true;
    }
    return any;
}

bool processor_ticks(std::vector<cpu_ticks>& out) {
    std::string text;
    return read_text("/proc/stat", text) && parse_proc_stat(text, out);
}

std::string machine() {
    utsname u;
    return uname(&u) == 0 ? std::string(u.machine) : std::string();
}

std::string cpu_brand() {
    std::string text;
    if (!read_text("/proc/cpuinfo", text))
        return std::string();
    for (const std::string& line : lines_of(text)) {
        if (line.compare(0, 10, "model name") != 0)
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string v = line.substr(colon + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        return v;
    }
    return std::string();
}

uint64_t cpu_frequency_hz() {
    for (const char* name : {"base_frequency", "cpuinfo_max_freq"}) {
        std::string text;
        uint64_t khz;
        if (read_text(std::string("/sys/devices/system/cpu/cpu0/cpufreq/") + name, text) &&
            parse_u64(text, khz) && khz)
            return khz * 1000;
    }
    return 0;
}

std::string parse_os_release_version(const std::string& text) {
    for (const std::string& raw : lines_of(text)) {
        std::string line = raw;
        if (line.compare(0, 11, "VERSION_ID=") != 0)
            continue;
        std::string v = line.substr(11);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' '))
            v.pop_back();
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::string();
}

std::string product_version() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::string text;
        if (read_text(system_path(path), text))
            return parse_os_release_version(text);
    }
    return std::string();
}

}  // namespace platform
