// tovu::AutoTransport: picks how to reach the server. From a map of
// connection options it builds a ranked list of connection methods (plain
// TCP, TLS, the WebSocket, GET/POST and CONNECT tunnels, directly or through
// a web proxy, to each destination and port), then tries them in order until
// one yields a packet transport, reporting every attempt in one line.
//
// One object serves one connection; the caller keeps the string that
// remembers the method that worked, so the next object tries it first.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tovu-rpt/net/httpt_auth_engine.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpt_transport.h"
#include "tovu-rpt/net/tls_context.h"
#include "tovu-rpt/tovu_packet.h"

namespace tovu {

typedef std::map<std::string, std::string> string_map;

// The application's source of proxy and server credentials; retry is true
// when the answer given before was refused. Refuses by throwing.
class httpt_password {
public:
    virtual ~httpt_password();
    virtual void get_credentials(bool retry, std::string proxy, std::string& user,
                                 std::string& password) = 0;
};

// The tunnels' credential interface over an application provider (an empty
// handle throws "get" on every request).
refc_obj<httpt_auth_engine::i_httpt_password> rpt_httpt_password(object<httpt_password> provider);

// The text of the exception thrown when every method and retry round failed.
extern const char* const find_transport_e;

typedef void (*autotransport_report_fn)(void* context, std::string text);

// Wraps every transport an AutoTransport produces (the reconnect queue).
class AutoTransportFilter {
public:
    class Sink : public rptTransportSink {
    public:
        // The transport to hand to the caller instead of raw; throws to refuse.
        virtual object<rptTransport> take_transport(object<rptTransport> raw, int64_t timeout_seconds,
                                                    const string_map& options) = 0;
    };

    virtual ~AutoTransportFilter();
    // Once, when the list is built, with the final options.
    virtual void configure(const string_map& options, std::string* last_successful,
                           autotransport_report_fn report, void* report_context,
                           object<httpt_password> password) = 0;
    virtual object<Sink> wrap_sink(object<rptTransportSink> sink) = 0;
};

class AutoTransport {
public:
    // One connection method. args: destination host, for the GET/POST
    // tunnels the original target, then the TLS flag ("1" strict, "" not).
    struct cmd {
        std::string type;
        std::vector<std::string> args;
        std::vector<uint16_t> ports;
        int32_t priority = 0;
        int32_t lb = INT_MAX;

        bool operator<(const cmd& other) const { return priority > other.priority; }
    };

    struct http_proxy_data {
        std::string http_proxy;
        std::string https_proxy;
        std::string pac;
        std::string proxy_user;
        std::string proxy_password;
        bool detected = false;
    };

    static const int64_t default_timeout;

    AutoTransport(const string_map& options, std::string& last_successful);
    AutoTransport(const AutoTransport&) = delete;
    AutoTransport& operator=(const AutoTransport&) = delete;
    virtual ~AutoTransport();

    void set_report(autotransport_report_fn report, void* context);
    void set_httpt_password(object<httpt_password> password);
    void set_filter(object<AutoTransportFilter> filter);

    // Builds the list once; a failed build is not repeated.
    void init();
    // 0 internal, 1 strict.
    int32_t get_ssl_mode();

    // The next working transport, its receiver set to sink. Not single step:
    // throws find_transport_e when nothing works. Single step: one attempt,
    // possibly an empty transport.
    object<rptTransport> get_next(object<rptTransportSink> sink, bool single_step, long timeout_seconds,
                                  std::string* transport_out, std::string* description_out,
                                  string_map* options_out);
    // Reports every method through the report callback without connecting.
    void get_transports();

    http_proxy_data& get_http_proxy_data(const std::string& destination);
    void get_http_proxy_account(std::string& user, std::string& password);

    const std::vector<cmd>& get_methods() const { return methods; }
    int32_t get_next_method() const { return next_method; }
    bool get_test() const { return test; }
    const string_map& get_options() const { return options; }

private:
    object<rptTransport> get_next_(object<rptTransportSink> sink, bool single_step, long timeout_seconds,
                                   std::string* transport_out, std::string* description_out,
                                   string_map* options_out);
    object<rptTransport> attempt(const cmd& c, const object<rptTransportSink>& sink, long timeout_seconds,
                                 std::string* description_out);
    void fill_reproduce(const cmd& c, string_map& out);

    std::vector<cmd> methods;
    std::string* last_successful;
    autotransport_report_fn report = nullptr;
    void* report_context = nullptr;
    object<httpt_password> password;
    bool test = false;
    int32_t next_method = 0;
    int32_t mtu = 0;
    bool initialised = false;
    int32_t ssl_mode = 0;
    string_map options;
    syscert_ctx certificates;
    int32_t retries = 0;
    int32_t retry_interval = 0;
    int64_t connect_timeout = 0;
    std::map<std::string, http_proxy_data> proxy_cache;
    object<AutoTransportFilter> filter;
};

// The method names.
const std::string& uses_direct();
const std::string& uses_wsstun_proxy();
const std::string& uses_wsstun_direct();
const std::string& uses_wstun_proxy();
const std::string& uses_httpt_proxy();
const std::string& uses_wstun_direct();
const std::string& uses_httpt_direct();
const std::string& uses_https_proxy();
const std::string& uses_https_direct();

// Reads a leading "number:name/" off text; false (nothing changed) without one.
bool parse_additional(long long& number, std::string& name, std::string& text);
// Removes a leading "number:name/" from additional.
void save_additional(std::string original, std::string& additional);
// The entries of a list separated by line feeds, returns, ";", "," or blanks.
std::vector<std::string> get_additional(const std::string& list);

// Called by the proxy authentication engine; does nothing.
void error_conn_link(std::string text, long value);

}  // namespace tovu

// Stored form: lb, type, args, ports (priority is not stored).
template <>
class tovu_packet<tovu::AutoTransport::cmd> {
public:
    static void push(std::string& dst, const tovu::AutoTransport::cmd& value);
    static void pop(std::string& src, tovu::AutoTransport::cmd& value);
};
