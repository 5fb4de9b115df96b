#include "platform/system_proxies.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace platform {

namespace {

std::mutex g_override_mutex;
bool g_have_override = false;
proxy_dictionary g_override;

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

std::string settings_path() {
    std::string path = env("VELMORA_PROXY_SETTINGS");
    if (!path.empty())
        return path;
    std::string base = env("XDG_CONFIG_HOME");
    if (base.empty()) {
        const std::string home = env("HOME");
        if (home.empty())
            return std::string();
        base = home + "/.config";
    }
    return base + "/velmora/system-proxies";
}

std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

proxy_value typed(const std::string& raw) {
    proxy_value v;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        v.string = raw.substr(1, raw.size() - 2);
        return v;
    }
    size_t digits = raw.find_first_not_of("0123456789", raw[0] == '-' || raw[0] == '+' ? 1 : 0);
    if (!raw.empty() && digits == std::string::npos && raw.size() > (raw[0] == '-' || raw[0] == '+') &&
        raw.size() < 19) {
        v.type = proxy_value::number;
        v.value = std::strtoll(raw.c_str(), nullptr, 10);
        return v;
    }
    v.string = raw;
    return v;
}

bool read_settings(const std::string& path, proxy_dictionary& out) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (!key.empty() && !value.empty())
            out[key] = typed(value);
    }
    return true;
}

// "scheme://user:password@host:port/path" -> host and port (0 when absent).
bool parse_proxy_url(std::string url, std::string& host, int& port) {
    size_t scheme = url.find("://");
    if (scheme != std::string::npos)
        url.erase(0, scheme + 3);
    url = url.substr(0, url.find('/'));
    size_t at = url.rfind('@');
    if (at != std::string::npos)
        url.erase(0, at + 1);
    port = 0;
    std::string port_text;
    if (!url.empty() && url[0] == '[') {
        size_t close = url.find(']');
        if (close == std::string::npos)
            return false;
        host = url.substr(1, close - 1);
        if (close + 1 < url.size() && url[close + 1] == ':')
            port_text = url.substr(close + 2);
    } else {
        size_t colon = url.find(':');
        host = url.substr(0, colon);
        if (colon != std::string::npos)
            port_text = url.substr(colon + 1);
    }
    if (!port_text.empty() && port_text.find_first_not_of("0123456789") == std::string::npos &&
        port_text.size() <= 5)
        port = std::atoi(port_text.c_str());
    return !host.empty();
}

void from_environment(const std::string& prefix, const std::string& url, proxy_dictionary& out) {
    std::string host;
    int port = 0;
    if (url.empty() || !parse_proxy_url(url, host, port))
        return;
    proxy_value on;
    on.type = proxy_value::number;
    on.value = 1;
    out[prefix + "Enable"] = on;
    proxy_value h;
    h.string = host;
    out[prefix + "Proxy"] = h;
    if (port) {
        proxy_value p;
        p.type = proxy_value::number;
        p.value = port;
        out[prefix + "Port"] = p;
    }
}

}  // namespace

bool copy_system_proxies(proxy_dictionary& out) {
    {
        std::lock_guard<std::mutex> lock(g_override_mutex);
        if (g_have_override) {
            out = g_override;
            return true;
        }
    }
    out.clear();
    const std::string path = settings_path();
    if (!path.empty() && read_settings(path, out))
        return true;
    from_environment("HTTP", env("http_proxy"), out);
    std::string https = env("https_proxy");
    if (https.empty())
        https = env("HTTPS_PROXY");
    from_environment("HTTPS", https, out);
    return !out.empty();
}

void set_system_proxies_override(const proxy_dictionary* dictionary) {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    g_have_override = dictionary != nullptr;
    if (dictionary)
        g_override = *dictionary;
}

}  // namespace platform
