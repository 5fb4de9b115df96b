#include "tovu-rpt/net/netmt_hostport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>

#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/net/tovu-util-sock.h"

using namespace tovu;

namespace {

TEST(hostport, parse_table) {
    struct row {
        const char* text;
        int default_port;
        const char* host;
        int port;
    } rows[] = {
        {"[::1]:443", 80, "::1", 443},
        {"::1", 80, "::1", 80},
        {"example.com", 8080, "example.com", 8080},
        {"example.com:abc", 8080, "example.com", 8080},
        {"example.com:81", 8080, "example.com", 81},
        {"[::ffff:10.1.2.3]:22", 0, "10.1.2.3", 22},
        {"10.1.2.3:9", 0, "10.1.2.3", 9},
        {"[fe80::1]", 5, "fe80::1", 5},
        {"", 7, "", 7},
    };
    for (const row& r : rows) {
        const hostport hp = hostport::parse(r.text, r.default_port);
        EXPECT_EQ(hp.host, r.host) << r.text;
        EXPECT_EQ(hp.port, r.port) << r.text;
    }
}

TEST(hostport, make_table) {
    EXPECT_EQ(hostport::make("::1", 443), "[::1]:443");
    EXPECT_EQ(hostport::make("::1", 0), "::1");
    EXPECT_EQ(hostport::make("10.0.0.1", 80), "10.0.0.1:80");
    EXPECT_EQ(hostport::make("::ffff:10.0.0.1", 80), "10.0.0.1:80");
    EXPECT_EQ(hostport::make("server.example", 0), "server.example");
}

TEST(hostport, procid_lists_and_errors) {
    std::string host;
    std::vector<int> ports;
    get_procid("relay.example:80,,443", host, ports);
    EXPECT_EQ(host, "relay.example");
    EXPECT_EQ(ports, (std::vector<int>{80, 443}));
    ports.clear();
    get_procid("[::1]:5938", host, ports);
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(ports, std::vector<int>{5938});
    ports.clear();
    get_procid("[::1]:1,2", host, ports);
    EXPECT_EQ(ports, (std::vector<int>{1, 2}));
    const std::string error = "Error parsing <address:ports...> parameter";
    for (const char* bad : {"relay.example", "relay.example:0,443", "relay,80", "h:,"}) {
        std::vector<int> p;
        EXPECT_EQ(velmora_test::error_of([&] { get_procid(bad, host, p); }), error) << bad;
    }
}

std::vector<std::string> lines_of(const std::string& command) {
    std::istringstream in(velmora_test::run(command));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

TEST(network_interfaces, agree_with_ip_and_sysfs) {
    const auto ipv4 = lines_of("ip -o -4 addr show | awk '{print $4}' | cut -d/ -f1");
    EXPECT_EQ(get_nifs(false), ipv4);
    std::vector<std::string> no_loopback;
    for (const auto& a : ipv4)
        if (a.rfind("127.", 0) != 0) no_loopback.push_back(a);
    EXPECT_EQ(get_nifs(true), no_loopback);

    std::set<std::string> macs;
    for (const auto& d : std::filesystem::directory_iterator("/sys/class/net")) {
        if (velmora_test::read_file(d.path().string() + "/type") != "1\n") continue;
        std::string mac = velmora_test::read_file(d.path().string() + "/address");
        mac.erase(mac.find_last_not_of("\n") + 1);
        std::transform(mac.begin(), mac.end(), mac.begin(), ::toupper);
        macs.insert(mac);
    }
    EXPECT_EQ(get_nifs_hw(), std::vector<std::string>(macs.begin(), macs.end()));
}

}  // namespace
