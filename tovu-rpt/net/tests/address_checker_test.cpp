// The address checker against the relay: whatever happens (a connection,
// no address, a refused port, a failed handshake, a silent peer, or the
// server ending the check while the client looks at it), the client hears
// done exactly once.
#include "tovu-rpt/net/address_checker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/conn_fixture.h"
#include "tovu-rpt/net/conn_targets.h"
#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::eventually;

velmora_test::netbuf_start g_netbuf;

struct outcome {
    std::mutex m;
    int calls = 0;
    bool with_handle = false;
    std::string original;
    std::string server;
    std::string transport;
    std::atomic<bool> released{false};
    velmora_test::waiter changes;
};

class client : public tovu::i_address_checker {
public:
    client(std::shared_ptr<outcome> o, std::map<std::string, std::string> params,
           std::function<void(autotransport*)> inspect = nullptr)
        : o(std::move(o)), params(std::move(params)), inspect(std::move(inspect)) {}
    ~client() override {
        o->released = true;
        o->changes.notify();
    }

    std::map<std::string, std::string> get_params() override { return params; }
    void done(autotransport* h) override {
        {
            std::lock_guard<std::mutex> g(o->m);
            ++o->calls;
            o->with_handle = h != nullptr;
            if (h) {
                o->original = text(&autotransport_get_original, h);
                o->server = text(&autotransport_get_server, h);
                o->transport = text(&autotransport_get_connect_options, h);
            }
        }
        if (h && inspect) inspect(h);
    }

    static std::string text(int (*getter)(autotransport*, const char**, int*), autotransport* h) {
        const char* t = nullptr;
        int n = 0;
        return getter(h, &t, &n) ? std::string(t, size_t(n)) : std::string("<none>");
    }

    std::shared_ptr<outcome> o;
    std::map<std::string, std::string> params;
    std::function<void(autotransport*)> inspect;
};

// A private store whose connect options every check imports: only the
// direct method, with a short connect time-out.
struct checker_env {
    checker_env() {
        // An installed system has its configuration folder.
        std::filesystem::create_directories(store.dir / "root/etc/kandrel");
        tovu::store_connect_options({{"force", "direct"}, {"connect_timeout", "2"}}, "");
    }

    // Runs one check and waits until the checker has let its client go.
    std::shared_ptr<outcome> check(std::map<std::string, std::string> params,
                                   std::function<void(autotransport*)> inspect = nullptr) {
        auto o = std::make_shared<outcome>();
        tovu::start_address_checker(tovu::refc_obj<tovu::i_address_checker>(new client(o, std::move(params), inspect)));
        EXPECT_TRUE(o->changes.wait([&] { return o->released.load(); }, 120000));
        return o;
    }

    at_test::private_store store;
    at_test::no_system_proxies no_proxies;
    conn_test::log_capture log;
};

TEST(AddressChecker, ConnectionIsShownOnceThenClosed) {
    checker_env env;
    at_test::relay r;
    auto o = env.check({{"connect", r.address()}, {"product", "checker-test"}, {"service_disable_rproxy", "1"}});
    EXPECT_EQ(o->calls, 1);
    EXPECT_TRUE(o->with_handle);
    EXPECT_EQ(o->original, r.address());
    EXPECT_EQ(o->server, "server1.relay.local");
    EXPECT_NE(o->transport.find("info%3a%3atransport=direct"), std::string::npos) << o->transport;
    EXPECT_TRUE(env.log.has("address_checker: we have connection"));
    EXPECT_TRUE(eventually([&] { return r.log().find("closed by peer") != std::string::npos; })) << r.log();
    // Without "service" the disable flag alone asks for no service address.
    EXPECT_EQ(r.log().find("Service-Address"), std::string::npos) << r.log();
}

TEST(AddressChecker, EveryFailureIsOneDoneWithoutHandle) {
    checker_env env;
    at_test::relay r;
    int refused_port;
    {
        net_test::listener l;
        refused_port = l.port();
    }
    net_test::silent_listener silent;
    struct row {
        const char* what;
        std::map<std::string, std::string> params;
        const char* line;
    };
    const std::vector<row> rows{
        {"no address", {{"httpt_port", "80"}}, "address_checker: empty address was given"},
        {"refused", {{"connect", "127.0.0.1:" + std::to_string(refused_port)}},
         "address_checker: invalid address was provided"},
        {"handshake refused", {{"connect", r.address()}}, "address_checker: invalid address was provided"},
        {"time-out", {{"connect", "127.0.0.1:" + std::to_string(silent.port())}},
         "address_checker: invalid address was provided"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "handshake refused")
            r.admin("refuse-mux 1");
        const size_t before = env.log.count(c.line);
        auto o = env.check(c.params);
        EXPECT_EQ(o->calls, 1);
        EXPECT_FALSE(o->with_handle);
        EXPECT_EQ(env.log.count(c.line), before + 1);
    }
    EXPECT_NE(r.log().find("handshake refused on request"), std::string::npos) << r.log();
}

TEST(AddressChecker, ServerEndingTheCheckDuringDoneReportsNothingMore) {
    checker_env env;
    at_test::relay r;
    auto o = env.check({{"connect", r.address()}}, [&](autotransport* h) {
        // The relay answers an unknown channel with an error, which breaks
        // the check while the client still looks at it.
        EXPECT_EQ(autotransport_open_channel(h, "NO-SUCH-CHANNEL"), 2);
        EXPECT_TRUE(env.log.wait_for("address_checker: broken unknown channel"));
    });
    EXPECT_EQ(o->calls, 1);
    EXPECT_TRUE(o->with_handle);
    EXPECT_TRUE(env.log.has("connection: channel 2 error: unknown channel"));
}

}  // namespace
