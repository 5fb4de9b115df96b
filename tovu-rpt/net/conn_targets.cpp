#include "tovu-rpt/net/conn_targets.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/xstd.h"

namespace tovu {

const unsigned char connect_options_seed = 0x5a;

namespace {

const errlog g_log("AutoTransport");
const errlog g_options_log("connect options");
const char* const proxy_names[] = {"http_proxy", "http_proxy_password", "http_proxy_user"};

bool is_proxy_name(const std::string& name) {
    for (const char* p : proxy_names)
        if (name == p)
            return true;
    return false;
}

char random_letter() { return char('a' + tovu::rand() % 26); }

void append_coded(std::string& out, const unsigned char* bytes, int n) {
    for (int i = 0; i < n; ++i) {
        out.push_back(char('a' + (bytes[i] >> 4)));
        out.push_back(char('a' + (bytes[i] & 15)));
    }
}

std::string node_of(const std::string& product, xstd::StorageLocation& scope) {
    scope = product.empty() ? xstd::storage_system : xstd::storage_user;
    return product.empty() ? std::string("AutoTransport/Connect options") : product + "/Connect options";
}

std::string scramble(const std::string& value) {
    std::string plain = xstd::get_random_bytes(4) + value + xstd::get_random_bytes(4);
    const std::string s = xstd::obscure_buf(plain, connect_options_seed);
    return xstd::encode_base64(s.data(), int(s.size())).to_string();
}

bool unscramble(std::string text, std::string& value) {
    try {
        xstd::decode_base64(text);
    } catch (const exception&) {
        return false;
    }
    const std::string plain = xstd::obscure_buf(text, connect_options_seed);
    if (plain.size() < 9)
        return false;
    value = plain.substr(4, plain.size() - 8);
    return true;
}

}  // namespace

bool extract_lb_server(int& index, std::string& host) {
    if (host.size() < 4 || host[0] != '-')
        return false;
    const size_t end = host.find("-.", 1);
    if (end == std::string::npos)
        return false;
    // Read as scanf's "%d" reads it: blanks, a sign, then digits, and
    // whatever follows the digits is ignored ("--5-.h" is server -5).
    const std::string number = host.substr(1, end - 1);
    const char* begin = number.c_str();
    char* stop = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &stop, 10);
    if (stop == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    index = static_cast<int>(value);
    host.erase(0, end + 2);
    return true;
}

void set_lb_server(int index, std::string& host) {
    int ignored;
    while (extract_lb_server(ignored, host)) {
    }
    host = "-" + std::to_string(index) + "-." + host;
}

std::string expand_star(const std::string& pattern, const std::string& target) {
    std::string out;
    for (char c : pattern) {
        if (c != '*') {
            out.push_back(c);
            continue;
        }
        std::string saved;
        if (!target.empty()) {
            try {
                saved = my_saved_ip(target);
            } catch (...) {
                saved.clear();
            }
        }
        const bool v4 = ip_address::is_ipv4(saved);
        if (v4 || ip_address::is_ipv6(saved)) {
            unsigned char raw[16];
            if (v4)
                ip_address::ipv4_to_raw(raw, saved);
            else
                ip_address::ipv6_to_raw(raw, saved);
            out += v4 ? "myip" : "myiz";
            append_coded(out, raw, v4 ? 4 : 16);
            for (int i = 0; i < 4; ++i)
                out.push_back(random_letter());
        } else {
            for (int i = 0; i < 7; ++i)
                out.push_back(random_letter());
        }
    }
    return out;
}

std::string boost_transport_tgt(const std::string& target) {
    size_t star = target.find('*');
    if (star == std::string::npos)
        return target;
    std::string rest = target.substr(star + 1);
    size_t dot = rest.find('.');
    if (dot != std::string::npos)
        rest.erase(0, dot);
    return rest;
}

std::string my_saved_ip(const std::string& target) {
    return xstd::get_config_string_ex(xstd::storage_user, "AutoTransport/Last public IP/" + boost_transport_tgt(target));
}

void save_my_ip(const std::string& target, const std::string& address) {
    xstd::set_config_string_ex(xstd::storage_user, "AutoTransport/Last public IP/" + boost_transport_tgt(target),
                               address);
}

std::string lb_string(destination d) {
    if (d.second != lb_none)
        set_lb_server(d.second, d.first);
    return d.first;
}

bool set_target(destination& d, const std::string& pattern, std::string address, const set_target_opts* opts) {
    int index = lb_none;
    if (!extract_lb_server(index, address))
        index = lb_none;
    if (pattern.compare(0, 5, "geo*.") == 0 && ip_address::is_ipv4(address)) {
        unsigned char raw[4];
        ip_address::ipv4_to_raw(raw, address);
        std::string dotted = ip_address::ipv4_from_raw(raw);
        replace_all(dotted, ".", "-");
        // A host name: the pattern's ports are added by whoever dials it.
        std::string domain = pattern.substr(4);
        domain.erase(std::min(domain.find(':'), domain.size()));
        d = destination("velmora-" + dotted + ".randip" + domain, index);
        g_log.fmt_verbose("destination address was set to [%1%] (DNS load balancer mode)", lb_string(d));
        return true;
    }
    if (opts && opts->keep_ip && ip_address::is_ip(*opts->keep_ip))
        address = *opts->keep_ip;
    else
        address = expand_star(address, pattern);
    if (address == d.first && index == d.second)
        return false;
    d = destination(address, index);
    g_log.fmt_verbose("destination address was set to [%1%]", lb_string(d));
    return true;
}

std::string get_server_from_serverfield(const std::string& field, bool alt) {
    std::vector<std::string> tokens;
    get_tokens(tokens, field, ' ');
    if (alt && tokens.size() > 3)
        return tokens[3];
    if (tokens.size() >= 3)
        return tokens[2];
    if (tokens.size() == 2)
        return tokens[1];
    return std::string();
}

std::string get_server_from_serverfield(const xstd::http& message, bool alt) {
    return get_server_from_serverfield(message.get_field("Server"), alt);
}

bool set_target_serverfield(destination& d, const std::string& pattern, const std::string& field,
                            const set_target_serverfield_opts* opts) {
    const std::string server = get_server_from_serverfield(field, opts && opts->alt_server);
    if (server.empty())
        return false;
    return set_target(d, pattern, server, opts);
}

bool set_target(destination& d, const std::string& pattern, const xstd::http& message,
                const set_target_serverfield_opts* opts) {
    return set_target_serverfield(d, pattern, message.get_field("Server"), opts);
}

void import_connect_options(std::map<std::string, std::string>& options, const std::string& product) {
    xstd::StorageLocation scope;
    const std::string node = node_of(product, scope);
    std::map<std::string, std::string> stored;
    try {
        xstd::list_config_values_ex(scope, node, stored);
        const std::string password = xstd::get_secure_value(scope, node + "/http_proxy_password");
        if (!password.empty())
            stored["http_proxy_password"] = password;
    } catch (...) {
        return;
    }
    if (!stored.empty())
        g_options_log.fmt_verbose("importing %1% options for product [%2%]", stored.size(), product);
    for (const char* name : proxy_names) {
        const std::string key = std::string(name) + "_io1";
        const std::string scrambled = xstd::take(stored, key);
        stored.erase(key);
        if (options.count(name) || scrambled.empty())
            continue;
        if (std::string(name) == "http_proxy_password" && stored.count(name))
            continue;  // the keychain's value wins over an old file's
        stored.erase(name);
        std::string value;
        if (unscramble(scrambled, value))
            stored[name] = value;
    }
    for (const auto& entry : stored) {
        const bool secret = is_proxy_name(entry.first);
        const std::string shown = secret ? "... NA ..." : entry.second;
        auto own = options.find(entry.first);
        if (own == options.end()) {
            if (!entry.second.empty()) {
                options[entry.first] = entry.second;
                g_options_log.fmt_verbose(" .. using [%1%]=[%2%]", entry.first, shown);
            } else {
                g_options_log.fmt_verbose(" .. ignoring [%1%]=[%2%]", entry.first, shown);
            }
        } else {
            g_options_log.fmt_verbose(" .. ignoring [%1%]=[%2%], using specified: [%3%]", entry.first, shown,
                                      secret ? std::string("... NA ...") : own->second);
        }
    }
}

void store_connect_options(const std::map<std::string, std::string>& in, const std::string& product) {
    xstd::StorageLocation scope;
    const std::string node = node_of(product, scope);
    std::map<std::string, std::string> options = in;
    const std::string password = xstd::take(options, "http_proxy_password");
    for (const char* name : proxy_names) {
        const std::string value = xstd::take(options, name);
        options.erase(name);
        if (!value.empty() && std::string(name) != "http_proxy_password")
            options[std::string(name) + "_io1"] = scramble(value);
    }
    xstd::delete_config_storage(scope, node);
    // An empty password deletes the keychain item.
    xstd::set_secure_value(scope, node + "/http_proxy_password", password);
    for (const auto& entry : options)
        if (!entry.second.empty())
            xstd::set_config_string_ex(scope, node + "/" + entry.first, entry.second, xstd::storage_file);
}

}  // namespace tovu
