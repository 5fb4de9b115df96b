// The procedural transport interface: a C program uploads a crash file to
// the relay through it; option setters shape the list of methods; a
// connected handle answers its getters, pings, and ends with one broken; a
// service reconnect moves to the announced server with the original ports;
// proxy passwords stay out of the answers and the log.
#include "tovu-rpt/net/autotransport_c.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/conn_fixture.h"
#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/net/connection_def.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/xstd.h"

namespace {


velmora_test::netbuf_start g_netbuf;

using at_test::no_system_proxies;
using at_test::private_store;

struct handle {
    handle() : at(autotransport_new()) {}
    ~handle() { autotransport_delete(at); }
    autotransport* at;
};

std::string text_of(int (*getter)(autotransport*, const char**, int*), autotransport* at, int* ok = nullptr) {
    const char* text = nullptr;
    int length = 0;
    const int r = getter(at, &text, &length);
    if (ok) *ok = r;
    return r ? std::string(text, size_t(length)) : std::string("<none>");
}

// What the callbacks of one connection saw, with the thread of each broken.
struct events : velmora_test::journal {
    static void received(void* u, long long channel, void* buffer) {
        static_cast<events*>(u)->add("received " + std::to_string(channel) + " " +
                                     std::to_string(netbuf(buffer, true).size()));
    }
    static void broken(void* u) {
        events* e = static_cast<events*>(u);
        e->broken_thread = std::this_thread::get_id();
        e->add("broken");
    }
    static void channel_error(void* u, long long channel, const char* text) {
        static_cast<events*>(u)->add("error " + std::to_string(channel) + " " + text);
    }
    static void pong(void* u, void* buffer) {
        static_cast<events*>(u)->add("pong " + netbuf(buffer, true).to_string());
    }
    bool has(const std::string& line) {
        return velmora_test::eventually([&] {
            for (const std::string& l : get())
                if (l == line) return true;
            return false;
        });
    }
    std::thread::id broken_thread;
};

int connect(autotransport* at, events& e, int timeout = 30) {
    return autotransport_connect(at, timeout, &e, &events::received, &events::broken, nullptr, nullptr,
                                 &events::channel_error, &events::pong);
}

struct report_lines {
    static void add(void* u, const char* text) { static_cast<report_lines*>(u)->lines.push_back(text); }
    std::vector<std::string> lines;
};

std::vector<std::string> reported(autotransport* at) {
    report_lines r;
    autotransport_set_no_read_options(at, 1);
    autotransport_set_report(at, &report_lines::add, &r);
    autotransport_report_transports(at);
    autotransport_set_report(at, nullptr, nullptr);
    return r.lines;
}

TEST(AutotransportC, CrashDumpUploadFromC) {
    private_store store;
    at_test::relay r;
    int status = -1;
    const std::string out = velmora_test::run(velmora_test::quote(AUTOTRANSPORT_C_DEMO) + " " + r.address(), &status);
    EXPECT_EQ(status, 0) << out << r.log();
    const std::vector<std::string> lines = velmora_test::split_lines(out);
    ASSERT_EQ(lines.size(), 6u) << out;
    EXPECT_EQ(lines[0], "server server1.relay.local");
    EXPECT_EQ(lines[1], "channel 2");
    // The first file has no size: refused; the second gets its id.
    ASSERT_EQ(lines[2].compare(0, 10, "answers 0 "), 0) << lines[2];
    const std::string id = lines[2].substr(10);
    EXPECT_NE(id, "0");
    EXPECT_EQ(lines[3], "sent " + id);
    EXPECT_EQ(lines[4], "crashdump_received " + id);
    EXPECT_EQ(lines[5], "broken 1");
    EXPECT_NE(r.log().find("open CRASHDUMPS as 2 (secure)"), std::string::npos) << r.log();
}

TEST(AutotransportC, IdleHandleFailsEveryCall) {
    handle h;
    netbuf data = netbuf::from_string("x");
    int ok = -1;
    for (auto getter : {&autotransport_get_original, &autotransport_get_server, &autotransport_get_connect_options,
                        &autotransport_get_connection_def}) {
        text_of(getter, h.at, &ok);
        EXPECT_EQ(ok, 0);
    }
    const char *a = nullptr, *p = nullptr;
    int al = 0, pl = 0;
    EXPECT_EQ(autotransport_get_service_address(h.at, &a, &al, &p, &pl), 0);
    EXPECT_EQ(autotransport_open_channel(h.at, "VORQMSG"), -1);
    EXPECT_EQ(autotransport_open_channel_ssl(h.at, "VORQMSG"), -1);
    EXPECT_EQ(autotransport_send(h.at, 2, data.get_ptr()), 0);
    EXPECT_EQ(autotransport_ping(h.at, nullptr), 0);
    EXPECT_EQ(autotransport_last_received(h.at), 0);
    EXPECT_THROW(delete tovu::create_connection_def_from_autotransport(h.at), tovu::exception);
    autotransport_disconnect(h.at);
}

TEST(AutotransportC, OptionsShapeTheMethods) {
    no_system_proxies np;
    const std::string direct = "TCP connection to 127.0.0.1:7615 (1000)";
    {
        // An empty map still brings the default ports: 443 and 80 add the
        // TLS and HTTP methods.
        handle h;
        autotransport_fill_from_options(h.at, {});
        autotransport_set_target(h.at, "127.0.0.1");
        const std::vector<std::string> lines = reported(h.at);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], direct);
        EXPECT_EQ(lines.back(), "SSL (permissive) connection to 127.0.0.1:443 (992)");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "HTTP tunnel to 127.0.0.1:80 (994)"), lines.end());
    }
    struct row {
        std::map<std::string, std::string> options;
        size_t methods;
    };
    for (const row& c : std::vector<row>{
             {{{"connect", "127.0.0.1"}, {"ignore_transports", "{wininet-http httpt-direct}"}}, 1},
             {{{"connect", "127.0.0.1"}, {"ignore_transports", "{ \"https-proxy\" }"}}, 1},
             {{{"connect", "127.0.0.1"}, {"ignore_transports", "{other}"}}, 5},
             // Not a list: what came before it stays, nothing after.
             {{{"connect", "127.0.0.1"}, {"ignore_transports", "httpt-direct"}}, 5},
             {{{"connect", "127.0.0.1"}, {"force", "direct"}}, 1},
             {{{"connect", "127.0.0.1"}, {"boost", "https-direct"}}, 5},
         }) {
        handle h;
        autotransport_fill_from_options(h.at, c.options);
        const std::vector<std::string> lines = reported(h.at);
        EXPECT_EQ(lines.size(), c.methods) << c.options.rbegin()->second;
        if (c.options.count("boost")) {
            EXPECT_EQ(lines.at(0).compare(0, 6, "SSL (p"), 0) << lines.at(0);
        }
    }
    {
        // Raw parameters overwrite options one by one.
        handle h;
        autotransport_set_target(h.at, "127.0.0.1:7615");
        const std::string raw = "force=direct&httpt_port=";
        autotransport_set_raw_parameters(h.at, raw.data(), int(raw.size()));
        EXPECT_EQ(reported(h.at), std::vector<std::string>{direct});
    }
}

// A connected handle against the relay, for the tests below.
struct connected {
    explicit connected(const std::vector<std::string>& relay_args = {}) : r(relay_args) {}
    void options(autotransport* at) {
        autotransport_set_force_transport(at, "direct");
        autotransport_set_no_read_options(at, 1);
    }
    private_store store;
    at_test::relay r;
};

TEST(AutotransportC, ConnectedHandleAnswersAndBreaksOnce) {
    conn_test::log_capture log;
    connected c;
    handle h;
    events e;
    // The first target stays the original one.
    autotransport_set_target(h.at, "relay.test");
    autotransport_set_target(h.at, c.r.address().c_str());
    c.options(h.at);
    autotransport_set_capture_reproduce(h.at, 1);
    ASSERT_EQ(connect(h.at, e, -1), 1);
    EXPECT_TRUE(e.get().empty());
    EXPECT_TRUE(log.has("AutoTransport: trying to get a transport (20 secs timeout)"));

    EXPECT_EQ(text_of(&autotransport_get_original, h.at), "relay.test");
    EXPECT_EQ(text_of(&autotransport_get_server, h.at), "server1.relay.local");
    EXPECT_EQ(cgi_parse_param(text_of(&autotransport_get_connection_def, h.at)),
              (url_params{{"cp_protocol", "1"}, {"grid_conf", "local"}, {"grid_id", "local"}}));
    url_params info = cgi_parse_param(text_of(&autotransport_get_connect_options, h.at));
    EXPECT_EQ(info["info::transport"], "direct");
    EXPECT_EQ(info["info::description"], "TCP connection to " + c.r.address() + " (1000)");
    EXPECT_EQ(cgi_parse_param(info["info::reproduce"])["force"], "direct");
    const char *a = nullptr, *p = nullptr;
    int al = -1, pl = -1;
    ASSERT_EQ(autotransport_get_service_address(h.at, &a, &al, &p, &pl), 1);
    EXPECT_EQ(al + pl, 0);
    EXPECT_GT(autotransport_last_received(h.at), 0);
    std::unique_ptr<tovu::connection_def> grid(tovu::create_connection_def_from_autotransport(h.at));
    EXPECT_EQ(grid->grid_conf, "local");
    EXPECT_EQ(grid->get_grid_id(), "local");

    EXPECT_EQ(autotransport_ping(h.at, nullptr), 1);
    EXPECT_TRUE(e.has("pong "));
    netbuf payload = netbuf::from_string("payload");
    EXPECT_EQ(autotransport_ping(h.at, payload.get_ptr()), 1);
    EXPECT_TRUE(e.has("pong payload"));
    const long long unknown = autotransport_open_channel(h.at, "NO-SUCH-CHANNEL");
    EXPECT_EQ(unknown, 2);
    EXPECT_TRUE(e.has("error 2 unknown channel"));

    // Broken comes once, on this thread, before disconnect returns.
    autotransport_disconnect(h.at);
    EXPECT_EQ(e.get().back(), "broken");
    EXPECT_EQ(e.broken_thread, std::this_thread::get_id());
    autotransport_disconnect(h.at);
    const std::vector<std::string> seen = e.get();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "broken"), 1);
    int ok = -1;
    text_of(&autotransport_get_server, h.at, &ok);
    EXPECT_EQ(ok, 0);

    // The handle connects again after a disconnect.
    events again;
    ASSERT_EQ(connect(h.at, again), 1);
    autotransport_delete(h.at);
    h.at = autotransport_new();
    EXPECT_EQ(again.get(), std::vector<std::string>{"broken"});
}

// With the reconnect queue on, the connection runs inside the relay's
// reconnect-queue endpoint (its behaviour across cuts is tested with the
// layer itself).
TEST(AutotransportC, ReconnectQueueCarriesTheConnection) {
    connected c;
    handle h;
    events e;
    autotransport_set_target(h.at, c.r.address().c_str());
    c.options(h.at);
    autotransport_enable_reconnect_queue(h.at);
    ASSERT_EQ(connect(h.at, e), 1) << c.r.log();
    EXPECT_EQ(autotransport_ping(h.at, nullptr), 1);
    EXPECT_TRUE(e.has("pong "));
    EXPECT_NE(c.r.log().find("RQ request key #"), std::string::npos) << c.r.log();
    autotransport_disconnect(h.at);
    const std::vector<std::string> seen = e.get();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "broken"), 1);
}

// A server that answers the handshake with something other than MUXV2 and
// keeps the connection open: the failed attempt must close it itself.
TEST(AutotransportC, FailedHandshakeClosesItsConnection) {
    private_store store;
    net_test::listener server;
    std::atomic<int> outcome{0};  // 1: the client closed, -1: it stayed
    std::thread peer([&] {
        const int fd = server.accept_one();
        char buf[4096];
        if (fd < 0 || ::recv(fd, buf, sizeof buf, 0) <= 0) return;
        const std::string answer = "HTTP/1.0 200 OK\r\nProtocol: OTHER\r\n\r\n";
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
        timeval wait{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        outcome = ::recv(fd, buf, sizeof buf, 0) == 0 ? 1 : -1;
        ::close(fd);
    });
    handle h;
    events e;
    autotransport_set_target(h.at, ("127.0.0.1:" + std::to_string(server.port())).c_str());
    autotransport_set_force_transport(h.at, "direct");
    autotransport_set_no_read_options(h.at, 1);
    EXPECT_EQ(connect(h.at, e), 0);
    peer.join();
    EXPECT_EQ(outcome.load(), 1);
    EXPECT_TRUE(e.get().empty());
}

TEST(AutotransportC, ServiceReconnectKeepsTheOriginalPorts) {
    private_store store;
    // The first relay sends clients to 127.0.0.2, where the second one
    // listens on the same port; that one would send them on again.
    // A port free on 127.0.0.1 may be another program's on 127.0.0.2.
    std::unique_ptr<at_test::relay> first_relay, second_relay;
    for (int tries = 0; !second_relay; ++tries) {
        first_relay.reset(new at_test::relay({"--service-address", "127.0.0.2:7615,443"}));
        try {
            second_relay.reset(new at_test::relay({"--host", "127.0.0.2", "--port", std::to_string(first_relay->port),
                                                   "--service-address", "127.0.0.3:1"}));
        } catch (...) {
            if (tries == 20)
                throw;
        }
    }
    at_test::relay& first = *first_relay;
    at_test::relay& second = *second_relay;
    const std::string port = std::to_string(first.port);
    handle h;
    events e;
    autotransport_set_target(h.at, first.address().c_str());
    autotransport_set_additional_targets(h.at, "127.0.0.4");
    autotransport_set_force_transport(h.at, "direct");
    autotransport_set_no_read_options(h.at, 1);
    autotransport_set_servicereconnect(h.at, "Velmora");
    ASSERT_EQ(connect(h.at, e), 1) << first.log() << second.log();

    EXPECT_EQ(text_of(&autotransport_get_original, h.at), "127.0.0.2");
    const char *a = nullptr, *p = nullptr;
    int al = 0, pl = 0;
    ASSERT_EQ(autotransport_get_service_address(h.at, &a, &al, &p, &pl), 1);
    EXPECT_EQ(std::string(a, size_t(al)), "127.0.0.2");
    EXPECT_EQ(std::string(p, size_t(pl)), "7615,443");
    EXPECT_NE(first.log().find("Service-Address: Velmora"), std::string::npos) << first.log();
    const std::string log = second.log();
    EXPECT_NE(log.find("Connection-Target-Original: 127.0.0.2 | Connection-Target: 127.0.0.2:" + port), std::string::npos)
        << log;
    // At most once per connect: the second server was not asked again.
    EXPECT_EQ(log.find("Service-Address"), std::string::npos) << log;
    autotransport_disconnect(h.at);
}

TEST(AutotransportC, ServiceHereKeepsTheConnection) {
    private_store store;
    at_test::relay r({"--service-address", "127.0.0.2:7615", "--service-here", "1"});
    handle h;
    events e;
    autotransport_set_target(h.at, r.address().c_str());
    autotransport_set_force_transport(h.at, "direct");
    autotransport_set_no_read_options(h.at, 1);
    autotransport_set_servicereconnect_disable_rproxy(h.at, "Velmora");
    autotransport_set_connection_service(h.at, "Velmora");
    ASSERT_EQ(connect(h.at, e), 1) << r.log();
    EXPECT_EQ(text_of(&autotransport_get_original, h.at), r.address());
    const char *a = nullptr, *p = nullptr;
    int al = 0, pl = 0;
    ASSERT_EQ(autotransport_get_service_address(h.at, &a, &al, &p, &pl), 1);
    EXPECT_EQ(std::string(a, size_t(al)) + " " + std::string(p, size_t(pl)), "127.0.0.2 7615");
    EXPECT_NE(r.log().find("Connection-No-Reverse-Proxy: 1"), std::string::npos) << r.log();
    autotransport_disconnect(h.at);
}

// A wildcard target asks the server whether the public address changed;
// the suggested georeconnect is followed once, then the check is off.
TEST(AutotransportC, GeoreconnectIsFollowedOnce) {
    conn_test::log_capture log;
    connected c({"--georeconnect"});
    handle h;
    events e;
    const std::string target = "x*.relay.test:" + std::to_string(c.r.port);
    autotransport_set_target(h.at, target.c_str());
    c.options(h.at);
    // The hint dials the relay; the wildcard target is what the server sees.
    const std::string hint = "hint=127.0.0.1";
    autotransport_set_raw_parameters(h.at, hint.data(), int(hint.size()));
    ASSERT_EQ(connect(h.at, e), 1) << c.r.log() << xstd::join("\n", log.lines());
    EXPECT_EQ(log.count("AutoTransport: doing georeconnect..."), 1u);
    const std::string relay_log = c.r.log();
    size_t requests = 0;
    for (size_t at = 0; (at = relay_log.find(": request: MUXV2", at)) != std::string::npos; ++at) ++requests;
    EXPECT_EQ(requests, 2u) << relay_log;
    EXPECT_NE(relay_log.find("Check-Last-Public-Ip: ?"), std::string::npos) << relay_log;
    EXPECT_EQ(relay_log.find("Check-Last-Public-Ip"), relay_log.rfind("Check-Last-Public-Ip")) << relay_log;
    autotransport_disconnect(h.at);
}

TEST(AutotransportC, ProxyPasswordStaysOutOfAnswersAndLog) {
    no_system_proxies np;
    conn_test::log_capture log;
    connected c;
    at_test::squid proxy("basic", "alice", "s3cr3t-pw");
    handle h;
    events e;
    autotransport_fill_from_options(h.at, {{"connect", c.r.address()},
                                           {"http_proxy", proxy.address()},
                                           {"http_proxy_user", "alice"},
                                           {"http_proxy_password", "s3cr3t-pw"},
                                           {"force", "https-proxy"}});
    autotransport_set_no_read_options(h.at, 1);
    autotransport_set_capture_reproduce(h.at, 1);
    ASSERT_EQ(connect(h.at, e), 1);
    const std::string options = text_of(&autotransport_get_connect_options, h.at);
    url_params reproduce = cgi_parse_param(cgi_parse_param(options)["info::reproduce"]);
    EXPECT_EQ(reproduce["force"], "https-proxy");
    EXPECT_EQ(reproduce["http_proxy_user"], "alice");
    EXPECT_EQ(reproduce.count("http_proxy_password"), 0u);
    EXPECT_EQ(options.find("s3cr3t"), std::string::npos) << options;
    autotransport_disconnect(h.at);
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_TRUE(proxy.logged("alice")) << proxy.access_log();
}

}  // namespace
