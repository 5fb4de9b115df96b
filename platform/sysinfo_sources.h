// The Linux sources behind the system-information probes: what a Mac's
// file manager, IOKit power sources and system configuration store tell
// about volumes, power and network services, read from
// /proc/self/mountinfo with statvfs, /sys/class/power_supply (under the
// system root, so fixtures can stand in for a battery), getifaddrs and
// /sys/class/net, and os-release as the stand-in for SystemVersion.plist.
//
// Readers never throw; a false or empty answer says the source could not
// be read, and error (when given) says why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A mounted file system a user would count as a volume: what df lists.
struct mounted_volume {
    std::string path;    // the mount point
    std::string name;    // its last path component ("/" for the root)
    bool have_sizes = false;
    uint64_t total = 0;  // bytes
    uint64_t free = 0;   // bytes available to an unprivileged user
};
bool mounted_volumes(std::vector<mounted_volume>& out, std::string& error);
// The mountinfo text to volumes, before sizes: pseudo file systems left out,
// and of several mounts on one point only the last (the one seen).
void parse_mountinfo(const std::string& text, std::vector<mounted_volume>& out);

// One battery or UPS of /sys/class/power_supply.
struct power_source {
    std::string name;
    bool present_known = false;
    bool present = false;
    long long current_capacity = 0;  // charge_now, energy_now or capacity (percent)
    long long max_capacity = 0;      // charge_full, energy_full, or 100 with capacity
    bool on_ac = false;              // "Power Source State" is "AC Power"
    bool charging = false;
};
enum power_answer {
    power_no_information = 0,  // no power-supply folder
    power_no_list = 1,         // the folder cannot be listed
    power_listed = 2,
};
// Batteries and UPSes in name order.
power_answer power_sources(std::vector<power_source>& out);

// One network interface other than loopback, in interface-index order.
struct network_interface {
    std::string name;
    std::string mac;          // "AA:BB:..." for Ethernet-type links, else ""
    std::string alias;        // ifalias, the user's own name for it
    bool wireless = false;
    bool active = false;      // operstate "up"
    std::vector<std::string> ipv4;
};
bool network_interfaces_detail(std::vector<network_interface>& out, std::string& error);

// Physical memory and what of it the kernel can hand out without swapping
// (/proc/meminfo's MemTotal and MemAvailable, in bytes): free's measure.
// Linux counts reclaimable file cache as Active, so Active plus wired
// reads well above the memory actually in use.
bool memory_available(uint64_t& total, uint64_t& available);
bool parse_memory_available(const std::string& meminfo, uint64_t& total, uint64_t& available);

// os-release (the system root's /etc, else /usr/lib): NAME, VERSION_ID and
// BUILD_ID (else VERSION_CODENAME). False when neither file can be read.
bool os_release(std::string& name, std::string& version, std::string& build);

}  // namespace platform
