#include "tovu-rpt/net/autotransport_c.h"

#include <set>

#include "tovu-rpt/net/autotransport.h"
#include "tovu-rpt/net/connection_def.h"
#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/rqueue_filter.h"
#include "tovu-rpt/net/rpt_channel.h"
#include "tovu-rpt/net/rpt_mux.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/xstd.h"

namespace {

using tovu::framework_lock;
using tovu::object;
using tovu::string_map;

const tovu::errlog g_log("AutoTransport");

class autotransport_sink;

struct autotransport_ {
    string_map options;
    std::string last_successful;
    std::string transport_name;
    std::string transport_description;
    object<tovu::AutoTransport> transport;
    object<tovu::rptMux> mux;
    object<autotransport_sink> sink;
    autotransport_report_cb report = nullptr;
    void* report_data = nullptr;
    object<tovu::AutoTransportFilter> filter;
    std::string extra_params;
    std::string connection_def_query;
    std::string connect_options;
    std::string server;
    std::string connection_service;
    bool georeconnect = true;
    bool capture_reproduce = false;
    std::string service_name;
    bool disable_rproxy = false;
    std::string service_address;
    std::string service_ports;

    static void report_(void* context, std::string text);
};

struct service_target {
    std::string* address = nullptr;
    std::string* ports = nullptr;
};

// The caller's user pointer and functions; all empty at first and after
// the connection broke.
struct sink_callbacks {
    void* user = nullptr;
    autotransport_received_cb received = nullptr;
    autotransport_broken_cb broken = nullptr;
    autotransport_queue_empty_cb queue_empty = nullptr;
    autotransport_channel_closed_cb channel_closed = nullptr;
    autotransport_channel_error_cb channel_error = nullptr;
    autotransport_pong_cb pong = nullptr;
    service_target target;
};

template <class F>
void guarded(F f) noexcept {
    try {
        f();
    } catch (...) {
        g_log.caught("call");
    }
}

// Hands the multiplexer's events to the caller's functions, each under the
// framework lock; broken ends every later delivery.
class autotransport_sink : public tovu::rptMuxSink {
public:
    ~autotransport_sink() override {
        if (cb.broken) destroy();
    }

    void destroy() {
        framework_lock lock;
        cb = sink_callbacks();
    }

    void queue_empty() override {
        framework_lock lock;
        guarded([&] {
            if (cb.queue_empty) cb.queue_empty(cb.user);
        });
    }
    void broken() override {
        framework_lock lock;
        const sink_callbacks last = cb;
        cb = sink_callbacks();
        guarded([&] {
            if (last.broken) last.broken(last.user);
        });
    }
    void received(long long channel, netbuf& data) override {
        framework_lock lock;
        guarded([&] {
            if (cb.received) cb.received(cb.user, channel, data.get_ptr());
        });
    }
    void channel_error(long long channel, std::string text) override {
        framework_lock lock;
        guarded([&] {
            if (cb.channel_error) cb.channel_error(cb.user, channel, text.c_str());
        });
    }
    void channel_closed(long long channel) override {
        framework_lock lock;
        guarded([&] {
            if (cb.channel_closed) cb.channel_closed(cb.user, channel);
        });
    }
    void pong(const netbuf& data) override {
        framework_lock lock;
        guarded([&] {
            if (cb.pong) cb.pong(cb.user, data.get_ptr());
        });
    }
    void packet_timing(int, long) override {}
    void service_address(const std::string& address, const std::string& ports, int&) override {
        framework_lock lock;
        if (cb.target.address) {
            *cb.target.address = address;
            *cb.target.ports = ports;
        }
    }

    sink_callbacks cb;
};

void autotransport_::report_(void* context, std::string text) {
    framework_lock lock;
    autotransport_* self = static_cast<autotransport_*>(context);
    if (!self->report) return;
    try {
        self->report(self->report_data, text.c_str());
    } catch (...) {
        g_log.caught("report");
    }
}

template <class R, class F>
R guarded_result(R failure, F f) noexcept {
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

// A locked setter that swallows its errors.
template <class F>
void set(autotransport* at, F f) noexcept;

const std::string& value_of(const string_map& m, const char* key) {
    static const std::string none;
    auto it = m.find(key);
    return it == m.end() ? none : it->second;
}

void set_flag(autotransport* at, const char* key, int on);

void give(const std::string& s, const char** text, int* length) {
    *text = s.c_str();
    *length = int(s.size());
}

}  // namespace

struct autotransport {
    object<autotransport_> impl;
};

namespace {

template <class F>
void set(autotransport* at, F f) noexcept {
    guarded([&] {
        framework_lock lock;
        f(*at->impl.get());
    });
}

void set_flag(autotransport* at, const char* key, int on) {
    set(at, [&](autotransport_& a) {
        if (on)
            a.options[key] = "1";
        else
            a.options.erase(key);
    });
}

// Ends the connection (and, with drop, the AutoTransport) under the lock.
void disconnect_(autotransport_& a, bool drop) {
    framework_lock lock;
    if (a.mux) {
        object<tovu::rptMux> mux;
        mux.swap(a.mux);
        try {
            mux->disconnect();
        } catch (...) {
            // Best effort: it is being given up either way.
        }
    }
    if (a.sink) {
        object<autotransport_sink> sink;
        sink.swap(a.sink);
        sink->destroy();
    }
    if (drop && a.transport) {
        a.transport->set_report(nullptr, nullptr);
        a.transport = object<tovu::AutoTransport>();
    }
}

// Called with the lock held.
void ensure_transport(autotransport_& a) {
    if (a.transport) return;
    object<tovu::AutoTransport> t(new tovu::AutoTransport(a.options, a.last_successful));
    t->set_report(&autotransport_::report_, &a);
    if (a.filter) t->set_filter(a.filter);
    a.transport = t;
}

// Runs f with a connected multiplexer under the lock; 0 without one.
template <class F>
int with_mux(autotransport* at, F f) noexcept {
    return guarded_result(0, [&] {
        framework_lock lock;
        autotransport_& a = *at->impl.get();
        if (!a.mux) return 0;
        f(a);
        return 1;
    });
}

long long open_channel(autotransport* at, const char* name, bool secure) noexcept {
    return guarded_result(-1LL, [&] {
        framework_lock lock;
        autotransport_& a = *at->impl.get();
        if (!a.mux) return -1LL;
        return a.mux->open_channel(name, secure);
    });
}

// The options after the server sent this client to another address: the
// original target's ports carry over.
void follow_service(string_map& options, const std::string& address) {
    std::string connect = address;
    const std::string& original = value_of(options, "original");
    const size_t colon = original.find(':');
    if (colon != std::string::npos) connect += original.substr(colon);
    options["connect"] = connect;
    options["original"] = address;
    options.erase("additional");
}

}  // namespace

extern "C" {

autotransport* autotransport_new(void) {
    return guarded_result(static_cast<autotransport*>(nullptr), [] {
        autotransport* at = new autotransport;
        at->impl = object<autotransport_>(new autotransport_);
        return at;
    });
}

void autotransport_delete(autotransport* at) {
    guarded([&] {
        framework_lock lock;
        disconnect_(*at->impl.get(), true);
        at->impl->report = nullptr;
        at->impl->report_data = nullptr;
        delete at;
    });
}

void autotransport_disconnect(autotransport* at) {
    guarded([&] { disconnect_(*at->impl.get(), true); });
}

void autotransport_set_target(autotransport* at, const char* target) {
    set(at, [&](autotransport_& a) {
        if (value_of(a.options, "original").empty()) a.options["original"] = target;
        a.options["connect"] = target;
    });
}

int autotransport_get_original(autotransport* at, const char** text, int* length) {
    return with_mux(at, [&](autotransport_& a) { give(a.options["original"], text, length); });
}

#define AUTOTRANSPORT_OPTION_SETTER(fn, key) \
    void fn(autotransport* at, const char* value) { \
        set(at, [&](autotransport_& a) { a.options[key] = value; }); \
    }

AUTOTRANSPORT_OPTION_SETTER(autotransport_set_additional_targets, "additional")
AUTOTRANSPORT_OPTION_SETTER(autotransport_set_product, "product")
AUTOTRANSPORT_OPTION_SETTER(autotransport_set_ports, "httpt_port")
AUTOTRANSPORT_OPTION_SETTER(autotransport_set_ssl_mode_spec, "ssl_mode")
AUTOTRANSPORT_OPTION_SETTER(autotransport_set_force_transport, "force")
AUTOTRANSPORT_OPTION_SETTER(autotransport_set_http_proxy, "http_proxy")
AUTOTRANSPORT_OPTION_SETTER(autotransport_set_http_proxy_pac, "http_proxy_pac")

#undef AUTOTRANSPORT_OPTION_SETTER

void autotransport_set_http_proxy_account(autotransport* at, const char* user, const char* password) {
    set(at, [&](autotransport_& a) {
        a.options["http_proxy_user"] = user;
        a.options["http_proxy_password"] = password;
    });
}

void autotransport_set_http(autotransport* at, int on) { set_flag(at, "http", on); }
void autotransport_set_https(autotransport* at, int on) { set_flag(at, "https", on); }
void autotransport_set_no_wininet(autotransport* at, int on) { set_flag(at, "nowininet", on); }
void autotransport_set_no_oldhttp(autotransport* at, int on) { set_flag(at, "nooldhttp", on); }
void autotransport_set_no_read_options(autotransport* at, int on) { set_flag(at, "noreadopt", on); }

void autotransport_set_raw_parameters(autotransport* at, const char* data, int length) {
    set(at, [&](autotransport_& a) {
        for (const auto& pair : cgi_parse_param(std::string(data, size_t(length > 0 ? length : 0))))
            a.options[pair.first] = pair.second;
    });
}

void autotransport_set_capture_reproduce(autotransport* at, int on) {
    set(at, [&](autotransport_& a) { a.capture_reproduce = on != 0; });
}

void autotransport_set_connection_service(autotransport* at, const char* service) {
    set(at, [&](autotransport_& a) { a.connection_service = service; });
}

void autotransport_set_georeconnect(autotransport* at, int on) {
    set(at, [&](autotransport_& a) { a.georeconnect = on != 0; });
}

void autotransport_set_servicereconnect(autotransport* at, const char* service) {
    set(at, [&](autotransport_& a) {
        a.service_name = service;
        a.disable_rproxy = false;
    });
}

void autotransport_set_servicereconnect_disable_rproxy(autotransport* at, const char* service) {
    set(at, [&](autotransport_& a) {
        a.service_name = service;
        a.disable_rproxy = true;
    });
}

void autotransport_set_report(autotransport* at, autotransport_report_cb report, void* user) {
    set(at, [&](autotransport_& a) {
        a.report = report;
        a.report_data = user;
    });
}

void autotransport_report_transports(autotransport* at) {
    guarded([&] {
        object<tovu::AutoTransport> transport;
        object<autotransport_> keep;
        {
            framework_lock lock;
            keep = at->impl;
            disconnect_(*keep.get(), false);
            keep->transport_name.clear();
            keep->transport_description.clear();
            ensure_transport(*keep.get());
            transport = keep->transport;
        }
        transport->get_transports();
    });
}

int autotransport_connect(autotransport* at, int timeout, void* user, autotransport_received_cb received,
                          autotransport_broken_cb broken, autotransport_queue_empty_cb queue_empty,
                          autotransport_channel_closed_cb channel_closed, autotransport_channel_error_cb channel_error,
                          autotransport_pong_cb pong) {
    return guarded_result(0, [&] {
        // The handle may be disconnected from another thread meanwhile; this
        // reference keeps the strings the AutoTransport writes alive.
        const object<autotransport_> keep = at->impl;
        autotransport_& a = *keep.get();
        const long seconds = timeout < 0 ? long(tovu::AutoTransport::default_timeout) : long(timeout);
        bool georeconnect, disable_rproxy;
        std::string service_name;
        {
            framework_lock lock;
            georeconnect = a.georeconnect;
            service_name = a.service_name;
            disable_rproxy = a.disable_rproxy;
        }
        bool drop = false;
        for (;;) {
            object<autotransport_sink> sink(new autotransport_sink);
            std::string original, target, additional, extra, service;
            bool capture;
            object<tovu::AutoTransport> transport;
            {
                framework_lock lock;
                disconnect_(a, drop);
                original = value_of(a.options, "original");
                target = value_of(a.options, "connect");
                additional = value_of(a.options, "additional");
                extra = a.extra_params;
                service = a.connection_service;
                capture = a.capture_reproduce;
                a.transport_name.clear();
                a.transport_description.clear();
                ensure_transport(a);
                transport = a.transport;
            }
            object<tovu::rptMux> mux(new tovu::rptMux(object<tovu::rptMuxSink>(sink.get()), original, target,
                                                      additional, extra, xstd::storage_user, service));
            if (georeconnect) mux->allow_georeconnect();
            if (!service_name.empty()) {
                mux->allow_servicereconnect(service_name, disable_rproxy);
                framework_lock lock;
                sink->cb.target = service_target{&a.service_address, &a.service_ports};
            }
            std::string name, description;
            string_map reproduce;
            // Throws when every method has failed: the call gives up.
            object<rptTransport> t = transport->get_next(object<rptTransportSink>(mux.get()), true,
                                                               seconds, &name, &description,
                                                               capture ? &reproduce : nullptr);
            drop = false;
            if (!t) continue;
            try {
                mux->start_and_wait(t, seconds, transport->get_ssl_mode());
                framework_lock lock;
                a.transport_name = name;
                a.transport_description = description;
                a.connection_def_query = mux->get_connection_def();
                a.connect_options = cgi_get_param({{"info::transport", name},
                                                   {"info::description", description},
                                                   {"info::reproduce", reproduce.empty()
                                                                           ? std::string()
                                                                           : cgi_get_param(reproduce, urlencode_strict)}},
                                                  urlencode_strict);
                a.server = mux->get_server();
                a.mux = mux;
                a.sink = sink;
                const service_target target = sink->cb.target;
                sink->cb = sink_callbacks{user, received, broken, queue_empty, channel_closed, channel_error, pong,
                                          target};
                return 1;
            } catch (const tovu::rptMux::servicereconnect& redirect) {
                g_log.fmt_verbose("doing servicereconnect...");
                framework_lock lock;
                follow_service(a.options, redirect.address);
                a.last_successful.clear();
                service_name.clear();
                drop = true;
            } catch (const tovu::rptMux::georeconnect&) {
                g_log.fmt_verbose("doing georeconnect...");
                framework_lock lock;
                a.last_successful.clear();
                georeconnect = false;
                drop = true;
            } catch (...) {
                // The log has nowhere to report its own failure.
            }
            // Every failed attempt closes its transport: the multiplexer and
            // the transport hold each other until then.
            try {
                mux->disconnect();
            } catch (...) {
                // Best effort: it is being given up either way.
            }
        }
    });
}

long long autotransport_open_channel(autotransport* at, const char* name) { return open_channel(at, name, false); }
long long autotransport_open_channel_ssl(autotransport* at, const char* name) { return open_channel(at, name, true); }

int autotransport_send(autotransport* at, long long channel, void* buffer) {
    return guarded_result(0, [&] {
        framework_lock lock;
        autotransport_& a = *at->impl.get();
        if (!a.mux) throw tovu::exception::function("autotransport_send");
        netbuf copy;
        copy.assign_from_ptr(buffer);
        a.mux->send(channel, copy, false);
        return 1;
    });
}

int autotransport_ping(autotransport* at, void* buffer) {
    return guarded_result(0, [&] {
        framework_lock lock;
        autotransport_& a = *at->impl.get();
        if (!a.mux) throw tovu::exception::function("autotransport_ping");
        netbuf copy;
        if (buffer) copy.assign_from_ptr(buffer);
        a.mux->ping(copy);
        return 1;
    });
}

long autotransport_last_received(autotransport* at) {
    return guarded_result(0L, [&] {
        framework_lock lock;
        autotransport_& a = *at->impl.get();
        return a.mux ? long(a.mux->last_received()) : 0L;
    });
}

int autotransport_get_server(autotransport* at, const char** text, int* length) {
    return with_mux(at, [&](autotransport_& a) { give(a.server, text, length); });
}

int autotransport_get_connect_options(autotransport* at, const char** text, int* length) {
    return with_mux(at, [&](autotransport_& a) { give(a.connect_options, text, length); });
}

int autotransport_get_connection_def(autotransport* at, const char** text, int* length) {
    return with_mux(at, [&](autotransport_& a) { give(a.connection_def_query, text, length); });
}

int autotransport_get_service_address(autotransport* at, const char** address, int* address_length,
                                      const char** ports, int* ports_length) {
    return with_mux(at, [&](autotransport_& a) {
        give(a.service_address, address, address_length);
        give(a.service_ports, ports, ports_length);
    });
}

void autotransport_enable_reconnect_queue(autotransport* at) {
    set(at, [](autotransport_& a) { a.filter = tovu::create_reconnect_queue_filter(); });
}

}  // extern "C"

void autotransport_enable_filter_(autotransport* at, object<tovu::AutoTransportFilter> filter) {
    framework_lock lock;
    at->impl->filter = std::move(filter);
}

void autotransport_fill_from_options(autotransport* at, const std::map<std::string, std::string>& given) {
    guarded([&] {
        string_map o = given;
        if (value_of(o, "httpt_port").empty()) o["httpt_port"] = "7615,443,80";
        url_params raw;
        for (const char* key : {"boost", "connect_timeout", "retry", "retry_interval", "hint", "mtu"})
            if (o.count(key)) raw[key] = o[key];
        if (!raw.empty()) {
            const std::string text = cgi_get_param(raw, urlencode_strict);
            autotransport_set_raw_parameters(at, text.data(), int(text.size()));
        }
        if (o.count("connect")) autotransport_set_target(at, o["connect"].c_str());
        if (o.count("additional_servers")) autotransport_set_additional_targets(at, o["additional_servers"].c_str());
        autotransport_set_ports(at, o["httpt_port"].c_str());
        if (o.count("ssl_mode")) autotransport_set_ssl_mode_spec(at, o["ssl_mode"].c_str());
        if (o.count("http_proxy")) autotransport_set_http_proxy(at, o["http_proxy"].c_str());
        if (o.count("http_proxy_pac")) autotransport_set_http_proxy_pac(at, o["http_proxy_pac"].c_str());
        if (o.count("http_proxy_user") && o.count("http_proxy_password"))
            autotransport_set_http_proxy_account(at, o["http_proxy_user"].c_str(), o["http_proxy_password"].c_str());
        if (o.count("force")) autotransport_set_force_transport(at, o["force"].c_str());
        if (o.count("product")) autotransport_set_product(at, o["product"].c_str());
        if (o.count("http")) autotransport_set_http(at, 1);
        if (o.count("https")) autotransport_set_https(at, 1);
        if (o.count("ignore_transports")) {
            autotransport_set_no_read_options(at, 1);
            xstd::lang_pactx ctx(o["ignore_transports"]);
            std::set<std::string> ignored;
            xstd::lang_pop_list(ctx, ignored);
            if (ignored.count("wininet-https") || ignored.count("wininet-http")) autotransport_set_no_wininet(at, 1);
            if (ignored.count("httpt-direct") || ignored.count("https-proxy")) autotransport_set_no_oldhttp(at, 1);
        }
    });
}

tovu::connection_def* tovu::create_connection_def_from_autotransport(autotransport* at) {
    const char* text = nullptr;
    int length = 0;
    std::string query;
    {
        framework_lock lock;
        if (!autotransport_get_connection_def(at, &text, &length))
            throw exception::function("create_connection_def_from_autotransport");
        query.assign(text, size_t(length));
    }
    return new connection_def(cgi_parse_param(query), xstd::storage_user);
}
