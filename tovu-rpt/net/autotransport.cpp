#include "tovu-rpt/net/autotransport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/net/conn_targets.h"
#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/net/http_proxy_detect.h"
#include "tovu-rpt/net/httpt_netmt_tun.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_hostport.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/net/tls_session.h"
#include "tovu-rpt/net/tunnel_getpost.h"
#include "tovu-rpt/net/ws_tunnel.h"
#include "tovu-rpt/xstd.h"

namespace tovu {

const char* const find_transport_e = "Could not find any working transport";
const int64_t AutoTransport::default_timeout = 20;

httpt_password::~httpt_password() = default;
AutoTransportFilter::~AutoTransportFilter() = default;

namespace {

const fmt_dbg g_log("AutoTransport");

// The name with "_" turned into "-", made once.
const std::string& method_name(const char* with_underscores, std::string& slot, std::once_flag& once) {
    std::call_once(once, [&] {
        std::string s = with_underscores;
        std::replace(s.begin(), s.end(), '_', '-');
        slot = s;
    });
    return slot;
}

#define TOVU_METHOD_NAME(fn, text)                    \
    const std::string& fn() {                         \
        static std::string s;                         \
        static std::once_flag once;                   \
        return method_name(text, s, once);            \
    }

bool is_ipv4(const std::string& s) {
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool is_ipv6(const std::string& s) {
    in6_addr a;
    return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

const std::string& value_of(const string_map& m, const char* key) {
    static const std::string none;
    auto it = m.find(key);
    return it == m.end() ? none : it->second;
}
bool has(const string_map& m, const char* key) { return m.count(key) != 0; }

std::vector<std::string> names_of(const std::string& text) { return xstd::split(" ,;", text); }

int32_t to_i32(const std::string& s) { return int32_t(tovu::atoi(s)); }
int64_t to_i64(const std::string& s) {
    long long v = 0;
    return std::sscanf(s.c_str(), "%lld", &v) == 1 ? int64_t(v) : 0;
}

std::string stored(const AutoTransport::cmd& c) {
    std::string s;
    tovu_packet<AutoTransport::cmd>::push(s, c);
    return s;
}

bool is_proxy_type(const std::string& t) {
    return t == uses_httpt_proxy() || t == uses_https_proxy() || t == uses_wstun_proxy() ||
           t == uses_wsstun_proxy();
}

// Offers the configured account once per attempt, then asks the application.
class cached_pwd : public httpt_password {
public:
    cached_pwd(const std::string& user, const std::string& password, object<httpt_password> provider)
        : forced_user(user), forced_password(password), provider(std::move(provider)) {}

    void get_credentials(bool retry, std::string proxy, std::string& user, std::string& password) override {
        if (!retry && !forced_user.empty()) {
            g_log.fmt_verbose("trying forced account [%1%]", forced_user);
            user = forced_user;
            password = forced_password;
            forced_user.clear();
            forced_password.clear();
            return;
        }
        forced_user.clear();
        forced_password.clear();
        provider->get_credentials(retry, proxy, user, password);
    }

private:
    std::string forced_user;
    std::string forced_password;
    object<httpt_password> provider;
};

class c_rpt_httpt_password : public httpt_auth_engine::i_httpt_password {
public:
    explicit c_rpt_httpt_password(object<httpt_password> p) : provider(std::move(p)) {}
    void ask(bool retry, const std::string& hostport, std::string& user, std::string& password) override {
        std::string text = hostport;
        provider->get_credentials(retry, text, user, password);
    }

private:
    object<httpt_password> provider;
};

}  // namespace

TOVU_METHOD_NAME(uses_direct, "direct")
TOVU_METHOD_NAME(uses_wsstun_proxy, "wsstun_proxy")
TOVU_METHOD_NAME(uses_wsstun_direct, "wsstun_direct")
TOVU_METHOD_NAME(uses_wstun_proxy, "wstun_proxy")
TOVU_METHOD_NAME(uses_httpt_proxy, "httpt_proxy")
TOVU_METHOD_NAME(uses_wstun_direct, "wstun_direct")
TOVU_METHOD_NAME(uses_httpt_direct, "httpt_direct")
TOVU_METHOD_NAME(uses_https_proxy, "https_proxy")
TOVU_METHOD_NAME(uses_https_direct, "https_direct")

refc_obj<httpt_auth_engine::i_httpt_password> rpt_httpt_password(object<httpt_password> provider) {
    return refc_obj<httpt_auth_engine::i_httpt_password>(new c_rpt_httpt_password(std::move(provider)));
}

void error_conn_link(std::string, long) {}

bool parse_additional(long long& number, std::string& name, std::string& text) {
    const size_t slash = text.find('/');
    const size_t colon = text.find(':');
    if (slash == std::string::npos || colon == std::string::npos || colon > slash) return false;
    long long n = 0;
    if (std::sscanf(text.substr(0, colon).c_str(), "%lld", &n) != 1) return false;
    number = n;
    name = text.substr(colon + 1, slash - colon - 1);
    text.erase(0, slash + 1);
    return true;
}

void save_additional(std::string, std::string& additional) {
    long long number = 0;
    std::string name;
    parse_additional(number, name, additional);
}

std::vector<std::string> get_additional(const std::string& list) {
    std::vector<std::string> out;
    get_tokens(out, list, std::string("\n\r;, "));
    return out;
}

// ---------------------------------------------------------------------------
// The list

AutoTransport::AutoTransport(const string_map& opts, std::string& last)
    : last_successful(&last), test(opts.count("test") != 0), options(opts) {}

AutoTransport::~AutoTransport() = default;

void AutoTransport::set_report(autotransport_report_fn fn, void* context) {
    report = fn;
    report_context = context;
}
void AutoTransport::set_httpt_password(object<httpt_password> p) { password = std::move(p); }
void AutoTransport::set_filter(object<AutoTransportFilter> f) { filter = std::move(f); }

int32_t AutoTransport::get_ssl_mode() {
    init();
    return ssl_mode;
}

void AutoTransport::init() {
    if (initialised) return;
    initialised = true;

    if (value_of(options, "noreadopt").empty()) {
        const std::string product = value_of(options, "product");
        if (!product.empty()) import_connect_options(options, product);
        import_connect_options(options, std::string());
    }

    const std::string httpt_port = value_of(options, "httpt_port");
    if (!httpt_port.empty()) {
        std::string& connect = options["connect"];
        bool append = true;
        if (is_ipv6(connect))
            connect = "[" + connect + "]";
        else if (connect.find(':') != std::string::npos)
            append = false;
        if (append) {
            connect += ":" + httpt_port;
            g_log.fmt_verbose("added [:%1%] to destination", httpt_port);
        }
    }

    g_log.fmt_verbose("destination: [%1%]", value_of(options, "connect"));
    g_log.fmt_verbose("original destination: [%1%]", value_of(options, "original"));
    save_additional(value_of(options, "original"), options["additional"]);
    g_log.fmt_verbose("additional: [%1%]", value_of(options, "additional"));

    std::string host;
    std::vector<int> all_ports;
    get_procid(value_of(options, "connect"), host, all_ports);

    std::vector<uint16_t> direct_ports;
    for (int p : all_ports) {
        if (p == 80) {
            g_log.log(0, "port 80 requested, adding HTTP to list");
            options["http"] = "1";
        } else if (p == 443) {
            g_log.log(0, "port 443 requested, adding HTTPS to list");
            options["https"] = "1";
        } else {
            direct_ports.push_back(uint16_t(p));
        }
    }

    std::vector<std::string> destinations{host};
    size_t limit = 3;
    const std::string hint = value_of(options, "hint");
    if (is_ipv4(hint) || is_ipv6(hint)) {
        destinations.insert(destinations.begin(), hint);
        g_log.fmt_verbose("using hint %1%", hint);
        limit = 4;
    }
    std::vector<std::string> additional = get_additional(value_of(options, "additional"));
    for (size_t i = additional.size(); i > 1; --i)
        std::swap(additional[i - 1], additional[size_t(tovu::rand()) % i]);
    for (const std::string& a : additional) {
        if (destinations.size() >= limit) break;
        if (!a.empty()) destinations.push_back(a);
    }

    std::vector<destination> targets;
    std::vector<std::string> shown;
    for (const std::string& d : destinations) {
        destination t(std::string(), lb_none);
        set_target(t, value_of(options, "original"), d, nullptr);
        if (t.second == lb_none) {
            int lb = INT_MAX;
            if (std::sscanf(value_of(options, "lb").c_str(), "%d", &lb) == 1) t.second = lb;
        }
        targets.push_back(t);
        shown.push_back(lb_string(t));
    }
    g_log.fmt_verbose("connection list: [%1%]", xstd::join(",", shown));

    std::vector<std::string> port_texts;
    for (uint16_t p : direct_ports) port_texts.push_back(std::to_string(p));
    g_log.fmt_verbose("direct ports: [%1%], HTTP=%2%, HTTPS=%3%", xstd::join(",", port_texts),
                      value_of(options, "http"), value_of(options, "https"));

    const uint16_t first_direct = direct_ports.empty() ? 0 : direct_ports[0];
    const uint16_t http_port = has(options, "http") ? 80 : first_direct;
    const uint16_t https_port = has(options, "https") ? 443 : first_direct;
    g_log.fmt_verbose("HTTP tunnel port: %1%, HTTPS tunnel port: %2%", http_port, https_port);

    ssl_mode = value_of(options, "ssl_mode") == "strict" ? 1 : 0;
    g_log.fmt_verbose("SSL mode: %1%", ssl_mode ? "strict" : "internal");

    if (!value_of(options, "mtu").empty()) {
        mtu = to_i32(value_of(options, "mtu"));
        g_log.fmt_verbose("MTU = %1%", mtu);
    }

    std::map<std::string, int> forced;
    {
        int position = 0;
        for (const std::string& n : names_of(value_of(options, "force"))) forced[n] = position++;
        if (!forced.empty()) {
            std::vector<std::string> parts;
            for (const auto& f : forced) parts.push_back(f.first + " (" + std::to_string(f.second) + ")");
            g_log.fmt_verbose("forcing transports [%1%]", xstd::join(" | ", parts));
        }
    }

    if (!value_of(options, "retry").empty()) {
        const int32_t n = to_i32(value_of(options, "retry"));
        int32_t interval = 10;
        if (!value_of(options, "retry_interval").empty()) interval = to_i32(value_of(options, "retry_interval"));
        if (n > 0 && interval >= 0) {
            g_log.fmt_verbose("will retry %1% times, interval: %2% secs", n, interval);
            retries = n;
            retry_interval = interval;
        }
    }

    connect_timeout = value_of(options, "connect_timeout").empty() ? 0 : to_i64(value_of(options, "connect_timeout"));

    const std::string tls_flag = ssl_mode ? "1" : "";
    const bool direct_on = !has(options, "nodirect");
    const bool tunnels_on = !has(options, "nooldhttp");
    for (size_t k = 0; k < targets.size(); ++k) {
        int32_t counter = int32_t(1000 - k);
        auto add = [&](const std::string& type, uint16_t port, bool with_original) {
            if (!forced.empty() && !forced.count(type)) return;
            cmd c;
            c.type = type;
            c.args.push_back(targets[k].first);
            if (with_original) c.args.push_back(value_of(options, "original"));
            c.args.push_back(tls_flag);
            c.ports.push_back(port);
            c.priority = counter--;
            c.lb = targets[k].second;
            methods.push_back(c);
        };
        if (direct_on)
            for (uint16_t p : direct_ports) add(uses_direct(), p, false);
        const bool https_rows = tunnels_on && https_port != 0;
        const bool http_rows = tunnels_on && http_port != 0;
        if (https_rows) {
            add(uses_wsstun_proxy(), https_port, false);
            add(uses_wsstun_direct(), https_port, false);
        }
        if (http_rows) {
            add(uses_wstun_proxy(), http_port, false);
            add(uses_httpt_proxy(), http_port, true);
            add(uses_wstun_direct(), http_port, false);
            add(uses_httpt_direct(), http_port, true);
        }
        if (https_rows) {
            add(uses_https_proxy(), https_port, false);
            add(uses_https_direct(), https_port, false);
        }
    }

    {
        const std::vector<std::string> boosted = names_of(value_of(options, "boost"));
        const int32_t bonus = int32_t(methods.size() + 1);
        for (cmd& c : methods) {
            if (std::find(boosted.begin(), boosted.end(), c.type) == boosted.end()) continue;
            g_log.fmt_verbose("boosting type [%1%] +%2%", c.type, bonus);
            c.priority += bonus;
        }
    }

    if (!forced.empty()) {
        std::stable_sort(methods.begin(), methods.end());
        std::vector<cmd> rebuilt;
        int last = -1;
        for (const auto& f : forced) last = std::max(last, f.second);
        for (int position = 0; position <= last; ++position)
            for (const cmd& c : methods)
                if (forced[c.type] == position) rebuilt.push_back(c);
        int32_t p = 1000;
        for (cmd& c : rebuilt) c.priority = p--;
        methods.swap(rebuilt);
    }

    if (!last_successful->empty()) {
        g_log.log(0, "Moving last successful connection attempt to the top");
        std::string copy = *last_successful;
        cmd remembered;
        tovu_packet<cmd>::pop(copy, remembered);
        remembered.priority = 9999;
        std::vector<cmd> list;
        if (forced.empty() || forced.count(remembered.type)) list.push_back(remembered);
        for (const cmd& c : methods)
            if (stored(c) != *last_successful) list.push_back(c);
        methods.swap(list);
    }

    std::stable_sort(methods.begin(), methods.end());

    if (value_of(options, "rqueue") == "false") filter = object<AutoTransportFilter>();
    if (filter) filter->configure(options, last_successful, report, report_context, password);
    g_log.log(0, "initialized");
}

// ---------------------------------------------------------------------------
// Proxies

AutoTransport::http_proxy_data& AutoTransport::get_http_proxy_data(const std::string& destination) {
    auto it = proxy_cache.find(destination);
    if (it != proxy_cache.end()) return it->second;
    http_proxy_data& d = proxy_cache[destination];
    std::string http = value_of(options, "http_proxy");
    std::string https = value_of(options, "http_proxy_ssl");
    if (https.empty()) https = http;
    if (http.empty()) http = https;
    get_http_proxy_account(d.proxy_user, d.proxy_password);
    http_proxy_detect(d.detected, d.http_proxy, d.https_proxy, d.pac, destination, http_proxy_setting(http, https),
                      value_of(options, "http_proxy_pac"));
    return d;
}

void AutoTransport::get_http_proxy_account(std::string& user, std::string& pw) {
    user = value_of(options, "http_proxy_user");
    pw = value_of(options, "http_proxy_password");
}

// ---------------------------------------------------------------------------
// Getting a transport

namespace {

std::string describe(const AutoTransport::cmd& c, const std::string& proxy) {
    const std::string target = hostport::make(c.args.front(), c.ports.front());
    const bool strict = c.args.back() == "1";
    const std::string prio = " (" + std::to_string(c.priority) + ")";
    const std::string via = " through web proxy " + proxy;
    const std::string& t = c.type;
    if ((t == uses_direct() || t == uses_https_direct()) && strict) return "SSL connection to " + target + prio;
    if (t == uses_direct()) return "TCP connection to " + target + prio;
    if (t == uses_https_direct()) return "SSL (permissive) connection to " + target + prio;
    const std::string http = std::string("HTTP") + (strict ? " (with SSL) " : " ") + "tunnel to " + target;
    if (t == uses_httpt_direct()) return http + prio;
    if (t == uses_httpt_proxy()) return http + via + prio;
    if (t == uses_https_proxy())
        return std::string("HTTPS") + (strict ? " " : " (permissive) ") + "connection to " + target + via + prio;
    const std::string wss = strict ? "Secure WebSocket" : "Secure WebSocket (permissive SSL)";
    const std::string ws = strict ? "WebSocket (with SSL)" : "WebSocket";
    if (t == uses_wsstun_proxy()) return wss + " tunnel to " + target + via + prio;
    if (t == uses_wstun_proxy()) return ws + " tunnel to " + target + via + prio;
    if (t == uses_wsstun_direct()) return wss + " connection to " + target + prio;
    return ws + " connection to " + target + prio;
}

bool known_type(const std::string& t) {
    return t == uses_direct() || t == uses_https_direct() || t == uses_httpt_direct() || t == uses_httpt_proxy() ||
           t == uses_https_proxy() || t == uses_wstun_proxy() || t == uses_wsstun_proxy() ||
           t == uses_wstun_direct() || t == uses_wsstun_direct();
}

struct attempt_failed_quietly {};

}  // namespace

object<rptTransport> AutoTransport::attempt(const cmd& c, const object<rptTransportSink>& sink,
                                            long timeout_seconds, std::string* description_out) {
    const std::string& t = c.type;
    if (!known_type(t) || c.args.size() < 2 || c.ports.empty()) {
        g_log.fmt_verbose("skipping method [%1%]", t);
        throw attempt_failed_quietly();
    }
    const std::string& host = c.args.front();
    const int port = c.ports.front();
    std::string proxy;
    http_proxy_data* proxy_data = nullptr;
    if (is_proxy_type(t)) {
        proxy_data = &get_http_proxy_data(host);
        proxy = t == uses_https_proxy() ? proxy_data->https_proxy : proxy_data->http_proxy;
        if (proxy.empty()) throw attempt_failed_quietly();
    }

    const std::string description = describe(c, proxy);
    g_log.fmt_verbose("%1%", description);
    if (report) {
        framework_lock lock;
        report(report_context, description);
    }
    if (description_out) *description_out = description;
    if (test) return object<rptTransport>();

    const int64_t T = to_timer_t(timeout_seconds);
    const bool strict = c.args.back() == "1";
    const std::string target = hostport::make(host, port);
    refc_obj<rpt_netmt_connect_sink> holder = rpt_netmt_connect_sink::create();
    refc_obj<i_netmt_connect_sink> cs = holder->connect_sink(sink);
    refc_obj<i_netmt_connection_settings> settings = create_tcp_socket_csettings(mtu);

    if (t == uses_direct() || t == uses_https_direct()) {
        refc_obj<i_netmt_connect_sink> s;
        if (strict) {
            s = netmt_strict_ssl_timeout_wrapped(T, cs, certificates, host);
            s = create_netmt_connect_timeout(conn_pool(), s, T);
        } else {
            s = create_netmt_connect_timeout(conn_pool(), cs, T);
            if (t == uses_https_direct()) s = netmt_fake_ssl_if_available(s);
        }
        s = i_netmt_connection_settings::create_netmt_connect_sink_filter(s, settings);
        tcp_connect(s, host, port);
    } else {
        // Only proxy hops are offered the configured account.
        object<httpt_password> cached(proxy_data ? new cached_pwd(proxy_data->proxy_user, proxy_data->proxy_password,
                                                                  password)
                                                  : new cached_pwd(std::string(), std::string(), password));
        refc_obj<httpt_auth_engine::i_httpt_password> credentials = rpt_httpt_password(cached);
        const std::string& original = c.args[1];
        if (t == uses_httpt_direct())
            httpt_netmt(T, cs, target, original, strict, certificates, credentials, settings);
        else if (t == uses_httpt_proxy())
            httpt_proxy_netmt(T, cs, target, proxy, original, strict, certificates, credentials, settings);
        else if (t == uses_https_proxy())
            https_proxy_netmt(T, cs, target, proxy, strict, certificates, credentials, settings);
        else if (t == uses_wstun_proxy())
            wstun_proxy_netmt(T, cs, target, proxy, strict, certificates, credentials, settings);
        else if (t == uses_wsstun_proxy())
            wsstun_proxy_netmt(T, cs, target, proxy, strict, certificates, credentials, settings);
        else if (t == uses_wstun_direct())
            wstun_netmt(T, cs, target, strict, certificates, credentials, settings);
        else
            wsstun_netmt(T, cs, target, strict, certificates, credentials, settings);
    }
    return holder->get_transport();
}

void AutoTransport::fill_reproduce(const cmd& c, string_map& out) {
    out["force"] = c.type;
    for (const char* key : {"mtu", "http", "https", "connect_timeout"})
        if (!value_of(options, key).empty()) out[key] = value_of(options, key);
    if (c.lb != INT_MAX) out["lb"] = std::to_string(c.lb);
    // Passwords stay out: the options are shown and logged by callers.
    if (is_proxy_type(c.type)) {
        const http_proxy_data& d = get_http_proxy_data(c.args.front());
        if (!d.proxy_user.empty()) out["http_proxy_user"] = d.proxy_user;
        if (!d.pac.empty()) out["http_proxy_pac"] = d.pac;
        if (!d.http_proxy.empty()) out["http_proxy"] = d.http_proxy;
        if (!d.https_proxy.empty() && d.https_proxy != d.http_proxy) out["http_proxy_ssl"] = d.https_proxy;
    } else if (c.type == uses_httpt_direct() || c.type == uses_wstun_direct() || c.type == uses_wsstun_direct()) {
        if (!value_of(options, "http_proxy_user").empty()) out["http_proxy_user"] = value_of(options, "http_proxy_user");
    }
}

object<rptTransport> AutoTransport::get_next_(object<rptTransportSink> sink, bool single_step, long timeout_seconds,
                                              std::string* transport_out, std::string* description_out,
                                              string_map* options_out) {
    g_log.fmt_verbose("trying to get a transport (%1% secs timeout)", timeout_seconds);
    if (transport_out) transport_out->clear();
    last_successful->clear();
    for (;;) {
        while (size_t(next_method) < methods.size() && methods[size_t(next_method)].type != "cut") {
            const cmd c = methods[size_t(next_method)];
            object<rptTransport> candidate;
            try {
                candidate = attempt(c, sink, timeout_seconds, description_out);
            } catch (const exception& e) {
                g_log.fmt_verbose("exception: %1%", e.description());
            } catch (const attempt_failed_quietly&) {
                if (known_type(c.type)) g_log.log(0, "exception occured");
            } catch (...) {
                g_log.log(0, "exception occured");
            }
            if (test) {
                ++next_method;
                continue;
            }
            if (!value_of(options, "no_delay").empty()) {
                try {
                    candidate->no_delay();
                } catch (...) {
                    g_log.caught("no_delay");
                }
            }
            ++next_method;
            if (!candidate) {
                if (single_step) return candidate;
                continue;
            }
            g_log.fmt_verbose("success %1%", c.type);
            *last_successful = stored(c);
            if (transport_out) *transport_out = c.type;
            if (options_out) fill_reproduce(c, *options_out);
            return candidate;
        }
        if (retries <= 0) {
            g_log.log(0, "no working transport found");
            throw exception(find_transport_e);
        }
        g_log.fmt_verbose("retries left: %1%", retries);
        --retries;
        next_method = 0;
        if (retry_interval > 0) {
            g_log.fmt_verbose("sleeping between retries: %1% secs...", retry_interval);
            std::this_thread::sleep_for(std::chrono::seconds(retry_interval));
        }
    }
}

object<rptTransport> AutoTransport::get_next(object<rptTransportSink> sink, bool single_step, long timeout_seconds,
                                             std::string* transport_out, std::string* description_out,
                                             string_map* options_out) {
    init();
    const long timeout = connect_timeout != 0 ? long(connect_timeout) : timeout_seconds;
    if (!filter) return get_next_(sink, single_step, timeout, transport_out, description_out, options_out);
    for (;;) {
        object<AutoTransportFilter::Sink> filter_sink = filter->wrap_sink(sink);
        string_map local;
        object<rptTransport> raw = get_next_(object<rptTransportSink>(filter_sink.get()), true, timeout,
                                             transport_out, description_out, &local);
        if (raw) {
            if (options_out) *options_out = local;
            try {
                return filter_sink->take_transport(raw, timeout, local);
            } catch (...) {
                if (single_step) return object<rptTransport>();
            }
        } else if (single_step) {
            return raw;
        }
    }
}

void AutoTransport::get_transports() {
    const bool saved_test = test;
    const int32_t saved_next = next_method;
    test = true;
    next_method = 0;
    try {
        get_next(object<rptTransportSink>(), false, 0, nullptr, nullptr, nullptr);
    } catch (...) {
        g_log.caught("get_next");
    }
    test = saved_test;
    next_method = saved_next;
}

}  // namespace tovu

void tovu_packet<tovu::AutoTransport::cmd>::push(std::string& dst, const tovu::AutoTransport::cmd& value) {
    tovu_packet<int>::push(dst, value.lb);
    tovu_packet<std::string>::push(dst, value.type);
    tovu_packet<std::vector<std::string>>::push(dst, value.args);
    tovu_packet<std::vector<unsigned short>>::push(dst, value.ports);
}

void tovu_packet<tovu::AutoTransport::cmd>::pop(std::string& src, tovu::AutoTransport::cmd& value) {
    tovu_packet<std::vector<unsigned short>>::pop(src, value.ports);
    tovu_packet<std::vector<std::string>>::pop(src, value.args);
    tovu_packet<std::string>::pop(src, value.type);
    tovu_packet<int>::pop(src, value.lb);
}
