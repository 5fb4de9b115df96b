// Facts about the machine and the operating system: what sysctl,
// host_statistics, host_processor_info and SystemVersion.plist give on a
// Mac, read on Linux from sched_getaffinity, /proc, /sys and os-release.
//
// Every reader returns false (or 0, or an empty text) when its source
// cannot be read; none throws. The parse_ functions take a source's text
// and are what the readers use, so fixtures can test them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Processors this process may run on (hw.ncpu); 0 when unknown.
int processor_count();

// Wall-clock second at which the system booted (kern.boottime).
bool boot_time(int64_t& seconds);

// Physical memory in bytes (hw.memsize); 0 when unknown.
uint64_t physical_memory();
// hw.pagesize.
uint64_t page_size();

// The pages a Mac calls active and wired. Active is /proc/meminfo's Active;
// wired is what the kernel can neither page out nor reclaim: Unevictable
// (mlocked memory included), SUnreclaim, KernelStack and PageTables.
struct vm_statistics {
    uint64_t active_pages = 0;
    uint64_t wired_pages = 0;
};
bool read_vm_statistics(vm_statistics& out);
bool parse_meminfo(const std::string& text, uint64_t page_size, vm_statistics& out,
                   uint64_t* total_bytes);

// One interface's 64-bit byte counters (/proc/net/dev) and whether it is a
// loopback interface (IFF_LOOPBACK).
struct interface_counters {
    std::string name;
    uint64_t received = 0;
    uint64_t sent = 0;
    bool loopback = false;
};
bool network_interfaces(std::vector<interface_counters>& out);
bool parse_net_dev(const std::string& text, std::vector<interface_counters>& out);

// Cumulative ticks of one processor (/proc/stat "cpuN"): user; system with
// interrupt time; idle with time waiting for I/O. Nice time is left out.
struct cpu_ticks {
    int32_t cpu = 0;
    int64_t user = 0;
    int64_t system = 0;
    int64_t idle = 0;
};
bool processor_ticks(std::vector<cpu_ticks>& out);
bool parse_proc_stat(const std::string& text, std::vector<cpu_ticks>& out);

// hw.machine: the machine's architecture name (uname's machine).
std::string machine();
// machdep.cpu.brand_string: /proc/cpuinfo's first "model name".
std::string cpu_brand();
// hw.cpufrequency in Hz: cpufreq's base, else maximum, frequency of cpu0.
uint64_t cpu_frequency_hz();

// SystemVersion.plist's ProductVersion: VERSION_ID of the system root's
// /etc/os-release (else /usr/lib/os-release), quotes removed.
std::string product_version();
std::string parse_os_release_version(const std::string& text);

}  // namespace platform
