// The ranked list of connection methods built from options, the report-only
// run, retry rounds and single steps, and every method we can build tried
// for real against the local relay (proxy methods through squid).
#include "tovu-rpt/net/autotransport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/conn_fixture.h"
#include "tovu-rpt/net/tests/net_support.h"
#include "platform/system_proxies.h"
#include "tovu-rpt/xstd.h"

using namespace at_test;
using tovu::AutoTransport;
using tovu::string_map;

namespace {

velmora_test::netbuf_start g_netbuf;

// Captures only what is logged from here on.
struct fresh_log {
    fresh_log() { tovu::errlog::wait_for_flush(); }
    bool has(const std::string& part) { return capture.has(part); }
    size_t count(const std::string& part) { return capture.count(part); }
    std::vector<std::string> lines() { return capture.lines(); }
    conn_test::log_capture capture;
};

std::string listing(const AutoTransport& at) {
    std::string out;
    for (const AutoTransport::cmd& c : at.get_methods()) {
        if (!out.empty()) out += " ";
        out += c.type + ":" + c.args.front() + ":" + std::to_string(c.ports.front()) + ":" +
               std::to_string(c.priority);
    }
    return out;
}

std::string list_of(string_map options, std::string last = std::string()) {
    options["noreadopt"] = "1";
    AutoTransport at(options, last);
    at.init();
    return listing(at);
}

int closed_port() {
    net_test::listener l;
    return l.port();
}

std::string stored(const AutoTransport::cmd& c) {
    std::string s;
    tovu_packet<AutoTransport::cmd>::push(s, c);
    return s;
}

TEST(AutoTransportList, WorkedExample) {
    EXPECT_EQ(list_of({{"connect", "server:7615,443,80"}}),
              "direct:server:7615:1000 wsstun-proxy:server:443:999 wsstun-direct:server:443:998 "
              "wstun-proxy:server:80:997 httpt-proxy:server:80:996 wstun-direct:server:80:995 "
              "httpt-direct:server:80:994 https-proxy:server:443:993 https-direct:server:443:992");
    // One port alone: every tunnel uses it too.
    EXPECT_EQ(list_of({{"connect", "server:7615"}, {"nooldhttp", ""}}), "direct:server:7615:1000");
    EXPECT_EQ(list_of({{"connect", "server:7615"}, {"force", "https-direct"}}), "https-direct:server:7615:1000");
}

TEST(AutoTransportList, OptionCases) {
    struct row {
        string_map options;
        std::string expected;
    } rows[] = {
        {{{"connect", "server:80,443"}},
         "wsstun-proxy:server:443:1000 wsstun-direct:server:443:999 wstun-proxy:server:80:998 "
         "httpt-proxy:server:80:997 wstun-direct:server:80:996 httpt-direct:server:80:995 "
         "https-proxy:server:443:994 https-direct:server:443:993"},
        {{{"connect", "server:443"}},
         "wsstun-proxy:server:443:1000 wsstun-direct:server:443:999 https-proxy:server:443:998 "
         "https-direct:server:443:997"},
        {{{"connect", "server"}, {"httpt_port", "7615"}, {"nooldhttp", ""}}, "direct:server:7615:1000"},
        {{{"connect", "2001:db8::1"}, {"httpt_port", "7615"}, {"nooldhttp", ""}}, "direct:2001:db8::1:7615:1000"},
        {{{"connect", "server:7615"}, {"httpt_port", "443"}, {"nooldhttp", ""}}, "direct:server:7615:1000"},
        {{{"connect", "server:7615"}, {"hint", "not.an.address"}, {"nooldhttp", ""}}, "direct:server:7615:1000"},
        {{{"connect", "server:7615"}, {"hint", "10.0.0.1"}, {"nooldhttp", ""}},
         "direct:10.0.0.1:7615:1000 direct:server:7615:999"},
        {{{"connect", "server:7615,443"}, {"force", "https-direct,direct"}},
         "https-direct:server:443:1000 direct:server:7615:999"},
        {{{"connect", "server:7615,443"}, {"force", "https-direct direct"}, {"boost", "direct"}},
         "https-direct:server:443:1000 direct:server:7615:999"},
        {{{"connect", "server:7615"}, {"boost", "httpt-direct"}},
         "httpt-direct:server:7615:1004 direct:server:7615:1000 wsstun-proxy:server:7615:999 "
         "wsstun-direct:server:7615:998 wstun-proxy:server:7615:997 httpt-proxy:server:7615:996 "
         "wstun-direct:server:7615:995 https-proxy:server:7615:993 https-direct:server:7615:992"},
        {{{"connect", "server:7615"}, {"nodirect", ""}, {"force", "direct,wstun-direct"}},
         "wstun-direct:server:7615:1000"},
        {{{"connect", "a:7615"}, {"additional", "b"}, {"force", "direct,https-direct"}},
         "direct:a:7615:1000 direct:b:7615:999 https-direct:a:7615:998 https-direct:b:7615:997"},
        {{{"connect", "a:7615"}, {"additional", "12:grid/-3-.b"}, {"force", "direct"}},
         "direct:a:7615:1000 direct:b:7615:999"},
    };
    for (const row& r : rows) EXPECT_EQ(list_of(r.options), r.expected) << r.options.at("connect");

    // Interleaved destinations: each method of the second just behind the
    // same method of the first.
    EXPECT_EQ(list_of({{"connect", "a:7615"}, {"additional", "b"}, {"nooldhttp", ""}}),
              "direct:a:7615:1000 direct:b:7615:999");
}

TEST(AutoTransportList, AdditionalServersAreLimitedAndShuffled) {
    std::set<std::string> seen;
    for (int i = 0; i < 40; ++i) {
        std::string last;
        AutoTransport at({{"connect", "main:7615"}, {"nooldhttp", ""}, {"noreadopt", "1"},
                          {"additional", "s1 s2;s3,s4\ns5\rs6 s7 s8"}},
                         last);
        at.init();
        ASSERT_EQ(at.get_methods().size(), 3u);
        EXPECT_EQ(at.get_methods()[0].args[0], "main");
        seen.insert(at.get_methods()[1].args[0]);
    }
    EXPECT_GT(seen.size(), 2u);
}

TEST(AutoTransportList, LoadBalancerIndexAndTlsFlag) {
    std::string last;
    AutoTransport at({{"connect", "-4-.server:7615"}, {"force", "direct,httpt-direct"}, {"original", "o:1"},
                      {"ssl_mode", "strict"}, {"noreadopt", "1"}},
                     last);
    EXPECT_EQ(at.get_ssl_mode(), 1);
    ASSERT_EQ(at.get_methods().size(), 2u);
    EXPECT_EQ(at.get_methods()[0].lb, 4);
    EXPECT_EQ(at.get_methods()[0].args, (std::vector<std::string>{"server", "1"}));
    EXPECT_EQ(at.get_methods()[1].args, (std::vector<std::string>{"server", "o:1", "1"}));

    std::string last2;
    AutoTransport other({{"connect", "server:7615"}, {"lb", "7"}, {"ssl_mode", "Strict"}, {"noreadopt", "1"}},
                        last2);
    EXPECT_EQ(other.get_ssl_mode(), 0);
    EXPECT_EQ(other.get_methods()[0].lb, 7);
    EXPECT_EQ(other.get_methods()[0].args.back(), "");
}

TEST(AutoTransportList, RememberedMethodFirstAndOnce) {
    AutoTransport::cmd c;
    c.type = "wstun-direct";
    c.args = {"server", ""};
    c.ports = {7615};
    EXPECT_EQ(list_of({{"connect", "server:7615"}, {"force", "direct,wstun-direct"}}, stored(c)),
              "wstun-direct:server:7615:9999 direct:server:7615:1000");
    EXPECT_EQ(list_of({{"connect", "server:7615"}, {"force", "direct"}}, stored(c)), "direct:server:7615:1000");
    // Excluded by "nooldhttp", still tried first.
    EXPECT_EQ(list_of({{"connect", "server:7615"}, {"nooldhttp", ""}}, stored(c)),
              "wstun-direct:server:7615:9999 direct:server:7615:1000");
    EXPECT_THROW(list_of({{"connect", "server:7615"}}, "garbage"), tovu::exception);
    EXPECT_THROW(list_of({{"connect", "server"}}), tovu::exception);
}

TEST(AutoTransportList, StoredFormAndAdditionalHelpers) {
    AutoTransport::cmd c;
    c.type = "httpt-proxy";
    c.args = {"h", "orig", "1"};
    c.ports = {80};
    c.lb = -2;
    std::string s = stored(c);
    // lb is written first, so it is read last.
    std::string expect;
    tovu_packet<int>::push(expect, -2);
    tovu_packet<std::string>::push(expect, "httpt-proxy");
    EXPECT_EQ(s.compare(0, expect.size(), expect), 0);
    AutoTransport::cmd back;
    tovu_packet<AutoTransport::cmd>::pop(s, back);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(back.type, c.type);
    EXPECT_EQ(back.args, c.args);
    EXPECT_EQ(back.ports, c.ports);
    EXPECT_EQ(back.lb, -2);

    struct row {
        std::string text;
        bool ok;
        long long number;
        std::string name, rest;
    } rows[] = {
        {"12:grid/a b", true, 12, "grid", "a b"},
        {" -3x:g/", true, -3, "g", ""},
        {"a:b/c", false, 0, "", "a:b/c"},
        {"1/2:x", false, 0, "", "1/2:x"},
        {"12:grid", false, 0, "", "12:grid"},
    };
    for (const row& r : rows) {
        long long n = 0;
        std::string name, text = r.text;
        EXPECT_EQ(tovu::parse_additional(n, name, text), r.ok) << r.text;
        EXPECT_EQ(text, r.rest);
        EXPECT_EQ(n, r.number);
        EXPECT_EQ(name, r.name);
    }
    std::string a = "5:x/s1 s2";
    tovu::save_additional("ignored", a);
    EXPECT_EQ(a, "s1 s2");
    EXPECT_EQ(tovu::get_additional(";a,,b\r\nc d"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(tovu::uses_wsstun_proxy(), "wsstun-proxy");
}

TEST(AutoTransportReport, WorkedExampleWithoutProxy) {
    no_system_proxies np;
    std::string last;
    AutoTransport at({{"connect", "server:7615,443,80"}, {"noreadopt", "1"}}, last);
    reports r;
    at.set_report(&reports::add, &r);
    at.get_transports();
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "TCP connection to server:7615 (1000)",
                           "Secure WebSocket (permissive SSL) connection to server:443 (998)",
                           "WebSocket connection to server:80 (995)",
                           "HTTP tunnel to server:80 (994)",
                           "SSL (permissive) connection to server:443 (992)",
                       }));
    EXPECT_EQ(at.get_next_method(), 0);
    EXPECT_FALSE(at.get_test());
    EXPECT_TRUE(last.empty());
}

TEST(AutoTransportReport, WorkedExampleThroughProxyAndStrict) {
    no_system_proxies np;
    fresh_log log;
    std::string last;
    AutoTransport at({{"connect", "server:7615,443,80"}, {"noreadopt", "1"}, {"http_proxy", "proxy:8080"}}, last);
    reports r;
    at.set_report(&reports::add, &r);
    at.get_transports();
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "TCP connection to server:7615 (1000)",
                           "Secure WebSocket (permissive SSL) tunnel to server:443 through web proxy proxy:8080 (999)",
                           "Secure WebSocket (permissive SSL) connection to server:443 (998)",
                           "WebSocket tunnel to server:80 through web proxy proxy:8080 (997)",
                           "HTTP tunnel to server:80 through web proxy proxy:8080 (996)",
                           "WebSocket connection to server:80 (995)",
                           "HTTP tunnel to server:80 (994)",
                           "HTTPS (permissive) connection to server:443 through web proxy proxy:8080 (993)",
                           "SSL (permissive) connection to server:443 (992)",
                       }));
    // Four proxy methods, one look-up.
    EXPECT_EQ(log.count("AutoTransport: Resolving HTTP proxy setting: [proxy:8080]"), 1u);

    std::string last2;
    AutoTransport strict({{"connect", "[::1]:7615,443,80"}, {"noreadopt", "1"}, {"http_proxy", "p:1"},
                          {"http_proxy_ssl", "q:2"}, {"ssl_mode", "strict"}, {"test", ""}},
                         last2);
    reports s;
    strict.set_report(&reports::add, &s);
    EXPECT_THROW(strict.get_next({}, false, 5, nullptr, nullptr, nullptr), tovu::exception);
    EXPECT_EQ(s.lines, (std::vector<std::string>{
                           "SSL connection to [::1]:7615 (1000)",
                           "Secure WebSocket tunnel to [::1]:443 through web proxy p:1 (999)",
                           "Secure WebSocket connection to [::1]:443 (998)",
                           "WebSocket (with SSL) tunnel to [::1]:80 through web proxy p:1 (997)",
                           "HTTP (with SSL) tunnel to [::1]:80 through web proxy p:1 (996)",
                           "WebSocket (with SSL) connection to [::1]:80 (995)",
                           "HTTP (with SSL) tunnel to [::1]:80 (994)",
                           "HTTPS connection to [::1]:443 through web proxy q:2 (993)",
                           "SSL connection to [::1]:443 (992)",
                       }));
    EXPECT_EQ(strict.get_next_method(), 9);
}

TEST(AutoTransportGetNext, RetryRoundsEndWithoutTransport) {
    fresh_log log;
    std::string last;
    AutoTransport at({{"connect", "127.0.0.1:" + std::to_string(closed_port())}, {"force", "direct"},
                      {"retry", "2"}, {"retry_interval", "1"}, {"noreadopt", "1"}},
                     last);
    reports r;
    at.set_report(&reports::add, &r);
    const auto start = std::chrono::steady_clock::now();
    try {
        at.get_next(object<rptTransportSink>(new packet_sink), false, 5, nullptr, nullptr, nullptr);
        FAIL() << "a transport was found";
    } catch (const tovu::exception& e) {
        EXPECT_EQ(e.description(), "Could not find any working transport");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(log.count("AutoTransport: retries left: 2"), 1u);
    EXPECT_EQ(log.count("AutoTransport: retries left: 1"), 1u);
    EXPECT_EQ(log.count("AutoTransport: sleeping between retries: 1 secs..."), 2u);
    EXPECT_EQ(log.count("AutoTransport: no working transport found"), 1u);
    EXPECT_TRUE(last.empty());
    // Rounds are used up for the object's life.
    EXPECT_THROW(at.get_next(object<rptTransportSink>(new packet_sink), false, 5, nullptr, nullptr, nullptr),
                 tovu::exception);
    EXPECT_EQ(r.lines.size(), 3u);
}

TEST(AutoTransportGetNext, SingleStepsAndCut) {
    std::string last;
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
    AutoTransport at({{"connect", closed}, {"force", "direct"}, {"additional", "127.0.0.2 127.0.0.3"},
                      {"noreadopt", "1"}},
                     last);
    std::string description;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(at.get_next(object<rptTransportSink>(new packet_sink), true, 5, nullptr, &description, nullptr));
        EXPECT_EQ(at.get_next_method(), i + 1);
    }
    EXPECT_EQ(description.compare(0, 26, "TCP connection to 127.0.0."), 0) << description;
    EXPECT_THROW(at.get_next(object<rptTransportSink>(new packet_sink), true, 5, nullptr, nullptr, nullptr),
                 tovu::exception);

    AutoTransport::cmd cut;
    cut.type = "cut";
    cut.args = {"x", ""};
    cut.ports = {1};
    std::string remembered = stored(cut);
    AutoTransport stop({{"connect", "127.0.0.1:7615"}, {"noreadopt", "1"}}, remembered);
    reports r;
    stop.set_report(&reports::add, &r);
    EXPECT_THROW(stop.get_next(object<rptTransportSink>(new packet_sink), false, 5, nullptr, nullptr, nullptr),
                 tovu::exception);
    EXPECT_TRUE(r.lines.empty());
}

// Refuses the first transport it is offered and wraps the rest.
class test_filter : public tovu::AutoTransportFilter {
public:
    class sink : public Sink {
    public:
        explicit sink(test_filter* f) : owner(f) {}
        void received(const netbuf&) override {}
        void broken() override {}
        void queue_empty() override {}
        object<rptTransport> take_transport(object<rptTransport> raw, int64_t timeout, const string_map& o) override {
            owner->timeouts.push_back(timeout);
            owner->forced.push_back(xstd::take(o, "force"));
            if (owner->offered++ == 0) {
                raw->disconnect();
                throw tovu::exception("refused");
            }
            return raw;
        }
        test_filter* owner;
    };
    void configure(const string_map& o, std::string* last, tovu::autotransport_report_fn, void*,
                   object<tovu::httpt_password>) override {
        ++configured;
        options = o;
        last_string = last;
    }
    object<Sink> wrap_sink(object<rptTransportSink>) override { return object<Sink>(new sink(this)); }

    int configured = 0;
    int offered = 0;
    string_map options;
    std::string* last_string = nullptr;
    std::vector<int64_t> timeouts;
    std::vector<std::string> forced;
};

TEST(AutoTransportGetNext, FilterRefusalCostsOneMethod) {
    net_test::listener one, two;
    const std::string ports = std::to_string(one.port()) + "," + std::to_string(two.port());
    std::string last;
    test_filter* f = new test_filter;
    object<tovu::AutoTransportFilter> held(f);
    AutoTransport at({{"connect", "127.0.0.1:" + ports}, {"force", "direct"}, {"noreadopt", "1"},
                      {"connect_timeout", "7"}},
                     last);
    at.set_filter(held);
    string_map reproduce;
    object<rptTransport> t =
        at.get_next(object<rptTransportSink>(new packet_sink), false, 20, nullptr, nullptr, &reproduce);
    ASSERT_TRUE(t);
    t->disconnect();
    EXPECT_EQ(f->configured, 1);
    EXPECT_EQ(f->options.at("connect"), "127.0.0.1:" + ports);
    EXPECT_EQ(f->last_string, &last);
    EXPECT_EQ(f->offered, 2);
    EXPECT_EQ(f->timeouts, (std::vector<int64_t>{7, 7}));
    EXPECT_EQ(f->forced, (std::vector<std::string>{"direct", "direct"}));
    EXPECT_EQ(reproduce.at("connect_timeout"), "7");
    EXPECT_EQ(at.get_next_method(), 2);

    // "rqueue" false drops the filter before it is configured.
    test_filter* g = new test_filter;
    std::string last2;
    AutoTransport plain({{"connect", "127.0.0.1:" + ports}, {"force", "direct"}, {"noreadopt", "1"},
                         {"rqueue", "false"}},
                        last2);
    plain.set_filter(object<tovu::AutoTransportFilter>(g));
    object<rptTransport> u = plain.get_next(object<rptTransportSink>(new packet_sink), false, 20, nullptr, nullptr,
                                            nullptr);
    ASSERT_TRUE(u);
    u->disconnect();
    EXPECT_EQ(plain.get_next_method(), 1);
}

// A transport from the method reaches the relay: the mux request is answered.
void expect_relay_answers(AutoTransport& at, const std::string& type, const relay& peer) {
    packet_sink* sink = new packet_sink;
    object<rptTransportSink> held(sink);
    std::string name, description;
    string_map reproduce;
    object<rptTransport> t = at.get_next(held, false, 20, &name, &description, &reproduce);
    ASSERT_TRUE(t);
    EXPECT_EQ(name, type);
    EXPECT_EQ(reproduce["force"], type);
    t->send(muxv2_request(peer.address()));
    EXPECT_TRUE(sink->wait_text("Protocol: MUXV2")) << type << ": " << sink->received_text() << "\n" << peer.log();
    EXPECT_EQ(sink->received_text().compare(0, 15, "HTTP/1.0 200 OK"), 0) << sink->received_text();
    t->disconnect();
}

TEST(AutoTransportRelay, EveryMethodReachesTheRelay) {
    no_system_proxies np;
    relay peer;
    squid proxy;
    for (const char* type : {"direct", "https-direct", "wstun-direct", "wsstun-direct", "httpt-direct", "wstun-proxy",
                             "wsstun-proxy", "httpt-proxy", "https-proxy"}) {
        SCOPED_TRACE(type);
        std::string last;
        AutoTransport at({{"connect", peer.address()}, {"force", type}, {"noreadopt", "1"},
                          {"http_proxy", proxy.address()}, {"no_delay", "1"}},
                         last);
        expect_relay_answers(at, type, peer);
        EXPECT_FALSE(last.empty());
    }
    // The proxy methods went through squid.
    EXPECT_TRUE(proxy.logged("CONNECT 127.0.0.1:" + std::to_string(peer.port))) << proxy.access_log();
}

TEST(AutoTransportRelay, RefusedDirectThenTunnel) {
    no_system_proxies np;
    fresh_log log;
    relay peer;
    AutoTransport::cmd refused;
    refused.type = "direct";
    refused.args = {"127.0.0.1", ""};
    refused.ports = {uint16_t(closed_port())};
    std::string last = stored(refused);
    AutoTransport at({{"connect", peer.address()}, {"nodirect", ""}, {"noreadopt", "1"},
                      {"force", "direct,wstun-direct"}},
                     last);
    reports r;
    at.set_report(&reports::add, &r);
    expect_relay_answers(at, "wstun-direct", peer);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], "TCP connection to 127.0.0.1:" + std::to_string(refused.ports[0]) + " (9999)");
    EXPECT_EQ(r.lines[1], "WebSocket connection to " + peer.address() + " (1000)");
    EXPECT_EQ(log.count("AutoTransport: exception: "), 1u);
    EXPECT_EQ(log.count("AutoTransport: success wstun-direct"), 1u);
    EXPECT_EQ(at.get_next_method(), 2);

    // The remembered method is now the tunnel, and forcing it reproduces it.
    AutoTransport again({{"connect", peer.address()}, {"force", "wstun-direct"}, {"noreadopt", "1"}}, last);
    expect_relay_answers(again, "wstun-direct", peer);
    EXPECT_EQ(again.get_methods().size(), 1u);
}

TEST(AutoTransportRelay, ProxyAccountOfferedOnceAndNeverReproduced) {
    no_system_proxies np;
    fresh_log log;
    relay peer;
    squid proxy("basic", "alice", "s3cr3t-pw");
    std::string last;
    AutoTransport at({{"connect", peer.address()}, {"force", "https-proxy"}, {"noreadopt", "1"},
                      {"http_proxy", proxy.address()}, {"http_proxy_user", "alice"},
                      {"http_proxy_password", "s3cr3t-pw"}},
                     last);
    packet_sink* sink = new packet_sink;
    object<rptTransportSink> held(sink);
    string_map reproduce;
    std::string name;
    object<rptTransport> t = at.get_next(held, false, 20, &name, nullptr, &reproduce);
    ASSERT_TRUE(t);
    t->send(muxv2_request(peer.address()));
    EXPECT_TRUE(sink->wait_text("Protocol: MUXV2"));
    t->disconnect();
    EXPECT_EQ(reproduce, (string_map{{"force", "https-proxy"}, {"http_proxy", proxy.address()},
                                     {"http_proxy_user", "alice"}}));
    EXPECT_EQ(log.count("AutoTransport: trying forced account [alice]"), 1u);
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("s3cr3t-pw"), std::string::npos) << line;
    EXPECT_TRUE(proxy.logged("alice")) << proxy.access_log();
}

// The application's provider: answers with the right password, records
// how it was asked.
struct provider : tovu::httpt_password {
    void get_credentials(bool retry, std::string proxy, std::string& user, std::string& password) override {
        std::lock_guard<std::mutex> l(m);
        asked.push_back((retry ? "retry " : "first ") + proxy);
        user = "alice";
        password = "s3cr3t-pw";
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(m);
        return asked;
    }
    std::mutex m;
    std::vector<std::string> asked;
};

TEST(AutoTransportRelay, RefusedAccountThenTheApplicationIsAsked) {
    no_system_proxies np;
    fresh_log log;
    relay peer;
    squid proxy("basic", "alice", "s3cr3t-pw");
    provider* p = new provider;
    object<tovu::httpt_password> held(p);
    std::string last;
    AutoTransport at({{"connect", peer.address()}, {"force", "wstun-proxy"}, {"noreadopt", "1"},
                      {"http_proxy", proxy.address()}, {"http_proxy_user", "alice"},
                      {"http_proxy_password", "wrong-pw"}},
                     last);
    at.set_httpt_password(held);
    expect_relay_answers(at, "wstun-proxy", peer);
    EXPECT_EQ(log.count("AutoTransport: trying forced account [alice]"), 1u);
    EXPECT_EQ(p->calls(), std::vector<std::string>{"retry " + proxy.address()});
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("wrong-pw"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cr3t-pw"), std::string::npos) << line;
    }
}

}  // namespace
