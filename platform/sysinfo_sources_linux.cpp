// Volumes, power sources and network interfaces on Linux: see
// sysinfo_sources.h.
#include "platform/sysinfo_sources.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "platform/descriptor_io.h"
#include "platform/sysroot.h"

namespace platform {

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

bool read_line(const std::string& path, std::string& out) {
    if (!read_text_file(path, out))
        return false;
    out = trimmed(out);
    return true;
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as
// three octal digits after a backslash.
std::string unescape_octal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
            s[i + 3] <= '7') {
            out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The kinds df leaves out as not holding anyone's files.
bool pseudo_file_system(const std::string& type) {
    // Never destroyed: a probe may run while the process ends.
    static const std::set<std::string>& pseudo = *new std::set<std::string>{
        "autofs", "proc", "subfs", "debugfs", "devpts", "fusectl", "fuse.portal", "mqueue", "rpc_pipefs",
        "sysfs", "devfs", "kernfs", "ignore", "cgroup", "cgroup2", "pstore", "securityfs", "tracefs",
        "configfs", "bpf", "binfmt_misc", "hugetlbfs", "efivarfs", "nsfs", "selinuxfs", "fuse.gvfsd-fuse"};
    return pseudo.count(type) != 0;
}

}  // namespace

void parse_mountinfo(const std::string& text, std::vector<mounted_volume>& out) {
    out.clear();
    std::istringstream in(text);
    std::string line;
    std::map<std::string, size_t> by_path;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string w;
        while (fields >> w)
            f.push_back(w);
        auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || dash + 1 == f.end())
            continue;
        const std::string type = *(dash + 1);
        if (pseudo_file_system(type))
            continue;
        mounted_volume v;
        v.path = unescape_octal(f[4]);
        if (v.path.empty() || v.path[0] != '/')
            continue;
        const size_t slash = v.path.find_last_of('/');
        v.name = v.path == "/" ? "/" : v.path.substr(slash + 1);
        // A later mount on the same point hides the earlier one.
        auto seen = by_path.find(v.path);
        if (seen != by_path.end()) {
            out[seen->second] = v;
            continue;
        }
        by_path[v.path] = out.size();
        out.push_back(v);
    }
}

bool mounted_volumes(std::vector<mounted_volume>& out, std::string& error) {
    out.clear();
    std::string text;
    if (!read_text_file("/proc/self/mountinfo", text)) {
        error = std::string("/proc/self/mountinfo: ") + std::strerror(errno);
        return false;
    }
    std::vector<mounted_volume> all;
    parse_mountinfo(text, all);
    for (mounted_volume& v : all) {
        struct statvfs s;
        if (statvfs(v.path.c_str(), &s) != 0)
            continue;
        // Like df without -a: a file system without blocks holds nothing.
        if (s.f_blocks == 0)
            continue;
        v.have_sizes = true;
        v.total = uint64_t(s.f_blocks) * s.f_frsize;
        v.free = uint64_t(s.f_bavail) * s.f_frsize;
        out.push_back(v);
    }
    return true;
}

power_answer power_sources(std::vector<power_source>& out) {
    out.clear();
    const std::string folder = system_path("/sys/class/power_supply");
    DIR* d = opendir(folder.c_str());
    if (!d)
        return errno == ENOENT ? power_no_information : power_no_list;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());

    bool mains_known = false, mains_online = false;
    for (const std::string& n : names) {
        std::string type, online;
        read_line(folder + "/" + n + "/type", type);
        if (type == "Mains" || type == "USB") {
            mains_known = true;
            if (read_line(folder + "/" + n + "/online", online) && online == "1")
                mains_online = true;
        }
    }
    for (const std::string& n : names) {
        const std::string base = folder + "/" + n + "/";
        std::string type;
        read_line(base + "type", type);
        if (type != "Battery" && type != "UPS")
            continue;
        power_source p;
        p.name = n;
        std::string v;
        if (read_line(base + "present", v)) {
            p.present_known = true;
            p.present = v == "1";
        }
        auto number = [&](const char* file, long long& to) {
            std::string t;
            if (!read_line(base + file, t) || t.empty())
                return false;
            char* end = nullptr;
            errno = 0;
            const long long x = std::strtoll(t.c_str(), &end, 10);
            if (errno || *end)
                return false;
            to = x;
            return true;
        };
        if (!(number("charge_now", p.current_capacity) && number("charge_full", p.max_capacity)) &&
            !(number("energy_now", p.current_capacity) && number("energy_full", p.max_capacity))) {
            p.current_capacity = p.max_capacity = 0;
            if (number("capacity", p.current_capacity))
                p.max_capacity = 100;
        }
        std::string status;
        read_line(base + "status", status);
        p.charging = status == "Charging";
        p.on_ac = mains_known ? mains_online : (!status.empty() && status != "Discharging");
        out.push_back(p);
    }
    return power_listed;
}

bool network_interfaces_detail(std::vector<network_interface>& out, std::string& error) {
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        error = std::string("getifaddrs: ") + std::strerror(errno);
        return false;
    }
    std::map<unsigned, network_interface> by_index;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        const unsigned index = if_nametoindex(a->ifa_name);
        network_interface& i = by_index[index];
        i.name = a->ifa_name;
        if (!a->ifa_addr)
            continue;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            if (ll->sll_hatype == ARPHRD_ETHER && ll->sll_halen == 6) {
                char mac[18];
                std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", ll->sll_addr[0],
                              ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
                              ll->sll_addr[5]);
                i.mac = mac;
            }
        } else if (a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                i.ipv4.push_back(text);
        }
    }
    freeifaddrs(list);
    for (auto& entry : by_index) {
        network_interface& i = entry.second;
        const std::string base = "/sys/class/net/" + i.name + "/";
        std::string state;
        read_line(base + "operstate", state);
        i.active = state == "up";
        read_line(base + "ifalias", i.alias);
        i.wireless = access((base + "wireless").c_str(), F_OK) == 0 ||
                     access((base + "phy80211").c_str(), F_OK) == 0;
        out.push_back(i);
    }
    return true;
}

bool parse_memory_available(const std::string& meminfo, uint64_t& total, uint64_t& available) {
    total = available = 0;
    bool have_total = false, have_available = false;
    std::istringstream in(meminfo);
    std::string key, unit;
    unsigned long long value = 0;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemTotal:") {
            total = uint64_t(value) * 1024;
            have_total = true;
        } else if (key == "MemAvailable:") {
            available = uint64_t(value) * 1024;
            have_available = true;
        }
    }
    if (!have_total || !have_available || available > total) {
        total = available = 0;
        return false;
    }
    return true;
}

bool memory_available(uint64_t& total, uint64_t& available) {
    std::string text;
    if (!read_text_file("/proc/meminfo", text)) {
        total = available = 0;
        return false;
    }
    return parse_memory_available(text, total, available);
}

bool os_release(std::string& name, std::string& version, std::string& build) {
    std::string text;
    if (!read_text_file(system_path("/etc/os-release"), text) &&
        !read_text_file(system_path("/usr/lib/os-release"), text))
        return false;
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string v = trimmed(line.substr(eq + 1));
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
            v = v.substr(1, v.size() - 2);
        values[line.substr(0, eq)] = v;
    }
    name = values["NAME"];
    version = values["VERSION_ID"];
    build = values.count("BUILD_ID") ? values["BUILD_ID"] : values["VERSION_CODENAME"];
    return true;
}

}  // namespace platform
