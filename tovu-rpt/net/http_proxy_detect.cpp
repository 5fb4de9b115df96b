/*
 * Turns the configured proxy setting, or the system's proxies when neither a setting nor a PAC
 * address is configured, into one HTTP and one HTTPS proxy address. The system's entries are first
 * written as the same "http=...;https=..." text a user could configure, so http_proxy_detect()
 * parses both sources with one loop. It then adds default ports and lets either address fill in
 * for the other.
 */
#include "tovu-rpt/net/http_proxy_detect.h"

#include <vector>

#include "tovu-rpt/log.h"
#include "platform/system_proxies.h"
#include "tovu-rpt/text.h"

namespace {

const tovu::errlog g_log("AutoTransport");

bool enabled(const platform::proxy_dictionary& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second.type == platform::proxy_value::number && int(it->second.value) != 0;
}

// Fails on a missing or non-text entry and on non-ASCII or NUL bytes, leaving host untouched; the
// caller then skips that proxy.
bool ascii_host(const platform::proxy_dictionary& d, const char* key, std::string& host) {
    auto it = d.find(key);
    if (it == d.end() || it->second.type != platform::proxy_value::text)
        return false;
    for (unsigned char c : it->second.string)
        if (c >= 0x80 || c == 0)
            return false;
    host = it->second.string;
    return true;
}

// A missing port adds nothing here, and add_default_proxy_port() later supplies 8080. Host "p1"
// with port 3128 gives "http=p1:3128".
void append_port(const platform::proxy_dictionary& d, const char* key, std::string& s) {
    auto it = d.find(key);
    if (it != d.end() && it->second.type == platform::proxy_value::number)
        s += ":" + std::to_string(int(it->second.value));
}

// Failures are logged, not passed on: s lives outside the try block, so an HTTP entry already
// written is still returned.
std::string system_setting() {
    std::string s;
    try {
        platform::proxy_dictionary d;
        if (!platform::copy_system_proxies(d))
            return s;
        std::string host;
        if (enabled(d, "HTTPEnable") && ascii_host(d, "HTTPProxy", host)) {
            s += "http=" + host;
            append_port(d, "HTTPPort", s);
        }
        if (enabled(d, "HTTPSEnable") && ascii_host(d, "HTTPSProxy", host)) {
            if (!s.empty())
                s += ";";
            s += "https=" + host;
            append_port(d, "HTTPSPort", s);
        }
    } catch (...) {
        g_log.caught("copy_system_proxies");
    }
    return s;
}

}  // namespace

std::string add_default_proxy_port(const std::string& address) {
    if (address.empty() || address.find(':') != std::string::npos)
        return address;
    return address + ":8080";
}

namespace tovu {

std::string http_proxy_setting(std::string http, std::string https) {
    if (http == https)
        return http;
    return "http=" + http + ";https=" + https;
}

void http_proxy_detect(bool& from_system, std::string& http, std::string& https, std::string& pac,
                       std::string /*target*/, std::string setting, std::string configured_pac) {
    from_system = false;
    std::string s = setting;
    const std::string p = configured_pac;
    if (!s.empty())
        g_log.fmt_verbose("custom HTTP proxy [%1%]", s);
    if (!p.empty()) {
        g_log.fmt_verbose("custom PAC [%1%]", p);
        pac = p;
    }
    // A configured PAC address keeps the system proxies from being read at all, even when the
    // setting is empty.
    if (s.empty() || !p.empty()) {
        if (p.empty())
            s = system_setting();
        if (!s.empty() && p.empty())
            from_system = true;
    }
    if (!s.empty()) {
        g_log.fmt_verbose("Resolving HTTP proxy setting: [%1%]", s);
        std::string http_candidate, https_candidate;
        std::vector<std::string> entries;
        get_tokens(entries, s, ';');
        for (const std::string& entry : entries) {
            std::vector<std::string> pieces;
            get_tokens(pieces, entry, '=');
            // A bare address counts as the HTTP one and reaches HTTPS through the fallback below:
            // "p1" ends as "p1:8080" for both.
            if (pieces.size() == 1)
                http_candidate = pieces[0];
            else if (pieces.size() == 2 && pieces[0] == "http")
                http_candidate = pieces[1];
            else if (pieces.size() == 2 && pieces[0] == "https")
                https_candidate = pieces[1];
        }
        // A setting with only an "https=" entry names no HTTP proxy; the
        // HTTPS proxy stands in for it below rather than the whole text.
        if (http_candidate.empty() && https_candidate.empty())
            http_candidate = s;
        http = add_default_proxy_port(http_candidate);
        https = add_default_proxy_port(https_candidate);
    }
    // Order matters: http borrows from https first, so "https=p2:3128" gives both the same
    // address, and two empty values stay empty.
    if (http.empty())
        http = https;
    if (https.empty())
        https = http;
    if (!http.empty())
        g_log.fmt_verbose("HTTP proxy: %1%", http);
    if (!https.empty())
        g_log.fmt_verbose("HTTPS proxy: %1%", https);
}

}  // namespace tovu
