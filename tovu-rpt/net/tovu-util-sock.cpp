#include "tovu-rpt/net/tovu-util-sock.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "tovu-rpt/text.h"

namespace tovu {

std::vector<std::string> get_nifs(bool skip_loopback) {
    std::vector<std::string> result;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return result;
    std::vector<char> buffer(16384);
    ifconf conf{};
    conf.ifc_len = static_cast<int>(buffer.size());
    conf.ifc_buf = buffer.data();
    if (::ioctl(fd, SIOCGIFCONF, &conf) != 0) {
        ::close(fd);
        return result;
    }
    ::close(fd);
    // Linux lists fixed-size records (no length byte in the address).
    std::vector<uint32_t> addresses;
    for (size_t at = 0; at + sizeof(ifreq) <= static_cast<size_t>(conf.ifc_len);
         at += sizeof(ifreq)) {
        ifreq record;
        std::memcpy(&record, buffer.data() + at, sizeof record);
        if (record.ifr_addr.sa_family != AF_INET) continue;
        sockaddr_in a;
        std::memcpy(&a, &record.ifr_addr, sizeof a);
        addresses.push_back(ntohl(a.sin_addr.s_addr));
    }
    for (uint32_t address : addresses) {
        if (skip_loopback && (address >> 24) == 127) continue;
        result.push_back(addr_as_string(address));
    }
    return result;
}

std::vector<std::string> get_nifs_hw() {
    std::set<std::string> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
        sockaddr_ll link;
        std::memcpy(&link, i->ifa_addr, sizeof link);
        if (link.sll_hatype != ARPHRD_ETHER || link.sll_halen < 6) continue;
        char text[18];
        std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", link.sll_addr[0],
                      link.sll_addr[1], link.sll_addr[2], link.sll_addr[3], link.sll_addr[4],
                      link.sll_addr[5]);
        found.insert(text);
    }
    ::freeifaddrs(list);
    return std::vector<std::string>(found.begin(), found.end());
}

}  // namespace tovu
