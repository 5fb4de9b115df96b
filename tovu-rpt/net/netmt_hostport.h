// Host-and-port texts: "host:port", "[ipv6]:port", and a server target with
// a list of ports ("host:80,443"). Literal addresses come out normalised (an
// IPv4-mapped IPv6 address in dotted form).
#pragma once

#include <string>
#include <vector>

namespace tovu {

struct hostport {
    std::string host;  // a name as written, or a normalised address without brackets
    int port = 0;      // 0: none

    // Never fails: a port that is not a number leaves default_port.
    static hostport parse(const std::string& text, int default_port);
    // IPv6 addresses with a port get brackets; port 0 gives the host alone.
    static std::string make(const std::string& host, int port);
};

// Fills host and appends the ports of "host:p1,p2,..."; malformed text throws
// "Error parsing <address:ports...> parameter" (ports appended before stay).
void get_procid(std::string target, std::string& host, std::vector<int>& ports);

}  // namespace tovu
