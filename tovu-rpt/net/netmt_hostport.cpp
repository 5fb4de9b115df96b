/*
 * Splits and joins host-and-port texts with the help of the address tests in ip_address. parse
 * peels off brackets and port step by step and falls back to the given default port; make goes the
 * other way. get_procid runs parse on each port of a list with 0 as the default, so a missing port
 * shows up as 0 and is thrown as an error.
 */
#include "tovu-rpt/net/netmt_hostport.h"

#include <cstdio>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/fmt.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/text.h"

namespace tovu {

namespace {

// sscanf("%u") of the text after the colon; no digits leave port as it was.
void read_port(const std::string& after, int& port) {
    unsigned value = 0;
    if (std::sscanf(after.c_str(), "%u", &value) == 1) port = static_cast<int>(value);
}

}  // namespace

hostport hostport::parse(const std::string& text, int default_port) {
    std::string s = text;
    hostport result;
    result.port = default_port;
    const size_t open = s.find('['), close = s.find(']');
    if (open != std::string::npos && close != std::string::npos && open < close) {
        const size_t colon = s.find(':', close);
        if (colon != std::string::npos) read_port(s.substr(colon + 1), result.port);
        s = s.substr(open + 1, close - open - 1);
    }
    // A bare address such as ::1 must be caught before the search for a colon below, which would
    // cut it at its first colon and leave an empty host.
    if (ip_address::is_ipv6(s)) {
        result.host = ip_address::cleanup(s, true);
        return result;
    }
    const size_t colon = s.find(':');
    if (colon != std::string::npos) {
        read_port(s.substr(colon + 1), result.port);
        s.erase(colon);
    }
    result.host = ip_address::is_ipv4(s) ? ip_address::cleanup(s, true) : s;
    return result;
}

std::string hostport::make(const std::string& host, int port) {
    std::string h = host;
    if (ip_address::is_ipv6(h)) {
        h = ip_address::cleanup(h, true);
        if (port != 0 && ip_address::is_ipv6(h)) return "[" + h + "]:" + stringify(port);
    } else if (ip_address::is_ipv4(h)) {
        h = ip_address::cleanup(h, true);
    }
    return port != 0 ? h + ":" + stringify(port) : h;
}

void get_procid(std::string target, std::string& host, std::vector<int>& ports) {
    const exception error("Error parsing <address:ports...> parameter");
    const size_t comma = target.find(',');
    if (comma == std::string::npos) {
        const hostport hp = hostport::parse(target, 0);
        if (hp.port == 0) throw error;
        host = hp.host;
        ports.push_back(hp.port);
        return;
    }
    size_t colon = comma;
    while (colon > 0 && target[colon] != ':') --colon;
    if (target[colon] != ':') throw error;
    std::vector<std::string> pieces;
    get_tokens(pieces, target.substr(colon + 1), ',');
    if (pieces.empty()) throw error;
    // For host:80,443 the prefix is "host:" and the pieces are 80 and 443, so parse sees host:80,
    // then host:443.
    const std::string prefix = target.substr(0, colon + 1);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const hostport hp = hostport::parse(prefix + pieces[i], 0);
        if (hp.port == 0) throw error;
        if (i == 0) host = hp.host;
        ports.push_back(hp.port);
    }
}

}  // namespace tovu
