// The server mux connection against the local relay: one-shot parameters,
// the remembered method, the capped transport history, the rewriting of the
// parameters after a service redirect, and the service-address notice.
#include <gtest/gtest.h>

#include "common/tests/common_fixture.h"
#include "common/connect_mux.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"

namespace {

using velmora::connect_mux;
using velmora_test::eventually;

velmora_test::netbuf_start g_netbuf;

struct quiet_calls : tovu::rpcWrapperSink {
    void func(const netbuf&, tovu::object<reply>) override {}
    void broken() override {}
    void ping_reply() override {}
};

struct heard : tovu::rptSRMuxSink {
    void service_address(const std::string& a, const std::string& p, int& here) override {
        std::lock_guard<std::mutex> g(m);
        notices.push_back(a + " " + p + " " + std::to_string(here));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(m);
        return notices;
    }
    std::mutex m;
    std::vector<std::string> notices;
};

class connect_mux_test : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        tovu::init_object();
        config = velmora::configuration_simple("cm.t" + std::to_string(++counter));
    }
    void prepare(connect_mux& c, const std::map<std::string, std::string>& cp) {
        config->set_map("connect_params", cp);
        c.config = config;
        c.storage = &storage;
        c.srmux_sink = tovu::refc_obj<tovu::rptSRMuxSink>(notices.get());
        c.rpc_sink = tovu::object<tovu::rpcWrapperSink>(new quiet_calls);
    }
    static int counter;
    velmora::configuration_ptr config;
    std::string storage;
    tovu::refc_obj<heard> notices{new heard};
};
int connect_mux_test::counter = 0;

TEST_F(connect_mux_test, service_redirect_rewrites_the_parameters) {
    struct row {
        std::string old_original, address, ports;
        std::string connect, original, httpt_port;
        bool http_kept;
    } rows[] = {
        {"old.example:443,80", "new.example", "", "new.example:443,80", "new.example", "", true},
        {"old.example", "new.example", "", "new.example", "new.example", "", true},
        {"old.example:443", "new.example", "8080", "new.example", "new.example", "8080", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.old_original + " " + r.ports);
        connect_mux c;
        prepare(c, {{"original", r.old_original}, {"connect", "x"}, {"additional", "a"}, {"query_address", "1"},
                    {"http", "1"}, {"https", "1"}, {"httpt_port", "1"}});
        c.update_original(r.address, r.ports);
        EXPECT_EQ(config->get("connect_params.connect"), r.connect);
        EXPECT_EQ(config->get("connect_params.original"), r.original);
        EXPECT_EQ(config->get("connect_params.httpt_port"), r.ports.empty() ? "1" : r.httpt_port);
        EXPECT_EQ(config->get("connect_params.http").empty(), !r.http_kept);
        EXPECT_EQ(config->get("connect_params.https").empty(), !r.http_kept);
        EXPECT_TRUE(config->get("connect_params.additional").empty());
        EXPECT_TRUE(config->get("connect_params.query_address").empty());
    }
}

TEST_F(connect_mux_test, one_shot_keys_history_and_remembered_method) {
    at_test::relay relay;
    // 30 entries from earlier passes: a pass and its success leave the last 30.
    vorqjson::element old;
    for (int i = 0; i < 30; ++i) {
        vorqjson::element e;
        *(*e.make_object())["old"].make_number() = i;
        old.make_array()->push_back(e);
    }
    config->set_element("transport", old);
    storage = "stale";
    connect_mux c;
    prepare(c, {{"connect", relay.address()}, {"original", relay.address()}, {"force", "direct"},
                {"noreadopt", "1"}, {"hint", "h"}, {"clear_storage", "true"}});
    c.connect();
    EXPECT_TRUE(c.mux.get() != nullptr);
    EXPECT_TRUE(config->get("connect_params.hint").empty());
    EXPECT_TRUE(config->get("connect_params.clear_storage").empty());
    EXPECT_NE(storage, "stale");
    EXPECT_FALSE(c.report.empty());
    vorqjson::element history;
    ASSERT_TRUE(config->get_element("transport", history));
    ASSERT_EQ(history.c_array()->size(), 30u);
    const vorqjson::element& first = history.c_array()->front();
    EXPECT_EQ(*first.c_get("old")->c_number(), 2);
    const vorqjson::element& tried = (*history.c_array())[28];
    EXPECT_EQ(*tried.c_get("try")->c_number(), 1);
    const vorqjson::element& done = history.c_array()->back();
    EXPECT_EQ(*done.c_get("done")->c_number(), 1);
    EXPECT_EQ(*done.c_get("type")->c_string(), "direct");
    // Without query_address the mux asks for no service address.
    EXPECT_TRUE(notices->get().empty());
    c.mux->disconnect();
}

TEST_F(connect_mux_test, service_here_rewrites_without_starting_over) {
    at_test::relay relay({"--service-address", "localhost:7999", "--service-here", "1"});
    connect_mux c;
    prepare(c, {{"connect", relay.address()}, {"original", relay.address()}, {"force", "direct"},
                {"noreadopt", "1"}, {"query_address", "1"}});
    c.connect();
    // The session's own sink heard it, and the parameters name the service.
    ASSERT_EQ(notices->get().size(), 1u);
    EXPECT_EQ(notices->get()[0], "localhost 7999 1");
    EXPECT_EQ(config->get("connect_params.original"), "localhost");
    EXPECT_EQ(config->get("connect_params.connect"), "localhost");
    EXPECT_EQ(config->get("connect_params.httpt_port"), "7999");
    EXPECT_TRUE(config->get("connect_params.query_address").empty());
    vorqjson::element history;
    ASSERT_TRUE(config->get_element("transport", history));
    EXPECT_EQ(history.c_array()->size(), 2u);
    c.mux->disconnect();
}

}  // namespace
