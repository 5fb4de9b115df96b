// Facts about the machine and the operating system, for logs, information
// packets and the system-information module. Every fact is read when asked;
// nothing is kept except the caller's processor-load context.
//
// The values keep the forms peers know: platform() is "mac" and os_version()
// packs major, minor and patch as "0x" + hex. On Linux the version comes
// from the system root's os-release (platform/sysinfo.h says where each fact
// comes from).
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovu {

struct net_usage_stat {
    uint64_t received = 0;
    uint64_t sent = 0;
};

// Cumulative user, system and idle ticks of one processor.
struct cpu_load_sample {
    int64_t user = 0;
    int64_t system = 0;
    int64_t idle = 0;
};

// The previous sample of a series of load measurements; the caller owns it
// through a pointer that starts null, one per series and thread.
struct max_cpu_load_ctx {
    std::map<int32_t, cpu_load_sample> previous;
};

// True when the program runs as an instant (not installed) program. Set
// once at start-up, before any other thread runs; read-only afterwards.
extern bool instant_app;

std::string platform();
std::string os_flavor();
// run_uname("-m").
std::string os_arch();
// "<-s> <-r>, <-v>" from run_uname.
std::string osname();
// uname's output for the one option, line end removed; each read waits at
// most 10 seconds.
std::string run_uname(const std::string& option);
// Fills major and minor, returns the patch number (10.4.0 when no version
// can be read; a missing piece is 0).
int os_version_osx(int& major, int& minor);
// "0x" + lower-case hex of major << 16 | minor << 8 | patch (8 bits each).
std::string os_version();
// At least 1.
int hardware_threads();
int get_max_fds();
// localtime_r; throws "localtime".
void localtime(tm& out, time_t time);
// Whole seconds since boot; throws "uptime".
int64_t uptime();
// Bytes of the file system holding path (the current directory for ""):
// free to this user (all free blocks for the superuser) and total. Throws
// "disk_space".
void disk_space(uint64_t& free, uint64_t& total, const std::string& path);
// Bytes: total, available = total - active - wired; page_size; third is 0.
// Failing statistics log "Failed to get VM statistics." and leave
// available 0. Never throws.
void memory_status(uint64_t& available, uint64_t& total, uint64_t& third, uint64_t& page_size);
// Sets the entry of every interface that is no loopback to its 64-bit byte
// counters; other entries stay. Never throws.
void net_usage_stats(std::map<std::string, net_usage_stat>& stats);
// Average processor load in percent since the previous call of the series;
// the first call (null ctx) creates the context and returns 0.
int current_cpu_load(max_cpu_load_ctx*& ctx);
// current_cpu_load over a given sample (processor number to ticks).
int cpu_load_update(max_cpu_load_ctx*& ctx, const std::map<int32_t, cpu_load_sample>& sample);
void max_cpu_load_clear(max_cpu_load_ctx*& ctx);
// One description per processor: the brand string (else the machine
// name), with " (<MHz> MHz)" when the frequency is known. Throws
// "cpu_info".
void cpu_info(std::vector<std::string>& list);
// The environment; an entry is split at its first "=", one without "="
// gets the empty value.
std::map<std::string, std::string> get_environment();
void copy_memory(void* destination, const void* source, size_t length);
// Start-up steps with nothing to do.
void init_procmon();
void init_sysmon();
// true: re-seeds the C library's generators for the calling thread.
void foreign_thread(bool flag);

}  // namespace tovu
