// The session object over a fake server client and a fake reliable channel:
// roles, error texts, desk links and the peer commands on executor 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "tovu-rpt/clocks.h"
#include "common/tests/common_fixture.h"
#include "tovu-rpt/fut.h"
#include "common/product.h"
#include "common/session.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using velmora::session;

// Woken by each start and close the test doubles record.
// Never destroyed: threads of a test may still notify it while the process ends.
velmora_test::waiter& changes = *new velmora_test::waiter;
using strmap = std::map<std::string, std::string>;

struct fake_rpc : velmora::session_rpc {
    std::vector<std::string> calls;
    bool flag = false;
    std::string link = "https://link";
    bool fail = false;
    void co_cversion(const std::string& v) override { calls.push_back("cversion " + v); }
    std::string co_session_transfer(bool set, bool& f, int32_t value) override {
        calls.push_back("transfer " + std::to_string(set) + " " + std::to_string(value));
        if (fail) throw velmora::rpc_error{16, ""};
        f = flag;
        return link;
    }
    std::string co_session_attach(bool& f, int32_t value) override {
        calls.push_back("attach " + std::to_string(value));
        if (fail) throw velmora::rpc_error{16, ""};
        f = flag;
        return link;
    }
    void co_get_mail_template(std::string& s, std::string& h, std::string& b,
                              const std::string& name) override {
        calls.push_back("mail " + name);
        s = "subj";
        h = "<b>x</b>";
        if (fail) throw velmora::rpc_error{2, ""};
        b = "x";
    }
    std::atomic<int> graceful{0}, closed{0};
    void co_graceful_exit() override { ++graceful; }
    void co_close_session() override {
        ++closed;
        changes.notify();
    }
    void co_network_interfaces(const std::vector<std::string>&) override {
        calls.push_back("nifs");
    }
    void co_features_root(const std::string& f) override { calls.push_back("features_root " + f); }
    void co_login_filters(const std::vector<std::string>&) override { calls.push_back("filters"); }
    void co_login_web(const std::string& w) override {
        calls.push_back("web " + w);
        if (refuse_web) throw velmora::rpc_error{8, ""};
    }
    std::set<std::string> good_logins = {"alice:secret"};
    bool refuse_web = true;
    void co_login_plaintext(const std::string& u, const std::string& p) override {
        calls.push_back("login " + u);
        if (!good_logins.count(u + ":" + p)) throw velmora::rpc_error{8, "bad"};
    }
    void co_features_unknown(const std::set<std::string>&) override { calls.push_back("unknown"); }
    void co_my_configuration(uint16_t, uint16_t, bool, bool) override { calls.push_back("myconf"); }
    void co_continue2(const std::string& sid, const std::string&, uint64_t seq) override {
        calls.push_back("continue2 " + sid + " " + std::to_string(seq));
    }
    new_session created;
    bool refuse_code = false;
    void co_resume_session(const std::string& r, new_session& out) override {
        calls.push_back("resume " + r);
        out = created;
    }
    void co_create_session2(new_session& out) override {
        calls.push_back("create");
        if (refuse_code) throw velmora::rpc_error{13, ""};
        out = created;
    }
    void co_customization(const std::string&) override { calls.push_back("customization"); }
    void co_notification(const std::string& t) override { calls.push_back("notification " + t); }
    std::string resolve_redirect, client_redirect;
    std::string resolved_sid = "SID2";
    uint64_t resolved_seq = 0;
    std::string co_resolve_session2(const std::string& code, std::string& sid, std::string& key,
                                    uint64_t& seq, std::string&) override {
        calls.push_back("resolve " + code);
        sid = resolved_sid;
        key = "KEY2";
        seq = resolved_seq;
        return resolve_redirect;
    }
    std::string co_i_am_client3(const std::string& sid, const std::string&) override {
        calls.push_back("i_am_client " + sid);
        return client_redirect;
    }
    void co_send_connection_data(const strmap&) override { calls.push_back("connection_data"); }
    void co_send_rec_data_confirm() override {}
    void co_check_graceful() override {}
    void co_language(const std::string&) override {}
    void co_get_session_info(strmap&) override {}
    std::vector<strmap> co_get_plugins() override { return {}; }
    bool co_must_login() override { return false; }
    void ping() override {}
};

struct fake_mux : velmora::session_mux {
    std::atomic<int> disconnects{0};
    void disconnect() override { ++disconnects; }
    tovu::object<rptTransport> session_transport(tovu::object<rptTransportSink>) override {
        throw tovu::exception("session_transport");
    }
};

struct fake_notification : velmora::notification_i {
    std::mutex m;
    std::vector<std::string> seen;
    void report_state(unsigned long a, unsigned long b) override {
        std::lock_guard<std::mutex> l(m);
        seen.push_back("state " + std::to_string(a) + " " + std::to_string(b));
    }
    bool slot_enabled() override { return true; }
    void notify_slot(const strmap& f) override {
        std::lock_guard<std::mutex> l(m);
        for (const auto& e : f) seen.push_back(e.first + "=" + e.second);
    }
};

struct fake_link : velmora::session_link {
    std::mutex m;
    std::vector<std::pair<int, std::string>> sent;
    strmap secrets{{"secret_local", "L"}, {"secret_remote", "R"}};
    strmap set_secrets;
    bool proto2 = false;
    std::atomic<int> stops{0};
    long last_stop_seconds = -1;
    bool last_stop_clean = false;
    std::atomic<int64_t> activity{0};
    std::atomic<bool> peer{false};
    int64_t last_activity() const override { return activity; }
    bool peer_connected() const override { return peer; }
    void send(int channel, const netbuf& message) override {
        std::lock_guard<std::mutex> l(m);
        sent.emplace_back(channel, message.to_string());
    }
    void stop(long seconds, bool clean) override {
        last_stop_seconds = seconds;
        last_stop_clean = clean;
        ++stops;
    }
    void secret_get(strmap& s) const override { s = secrets; }
    void secret_set(const strmap& s) override { set_secrets = s; }
    bool revealed = false;
    void secret_reveal(bool r) override { revealed = r; }
    bool protocol2() const override { return proto2; }
    void start(tovu::object<tovu::rptChannelFactory>, int, const netbuf&) override {}
    void reconnect() override {}
};

struct test_session : session {
    std::mutex m;
    std::vector<std::string> events;
    void note(const std::string& e) {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
    }
    void cb_canceled() override { note("canceled"); }
    void cb_connected() override { note("connected"); }
    void cb_waiting() override { note("waiting"); }
    void cb_session_continue() override { note("continue"); }
    void cb_stopped() override { note("stopped"); }
    void cb_restarting() override { note("restarting"); }
    void cb_connect_error(const std::string& t) override { note("error " + t); }
    void cb_service_ready(const std::string&) override {}
    void cb_server_call(const netbuf&) override { note("server_call"); }
    void cb_message(const std::string& title, const std::string& text, unsigned flags) override {
        note("message " + title + "|" + text + "|" + std::to_string(flags));
    }
    std::vector<std::pair<std::string, std::string>> answers;
    bool cb_login_prompt(std::string& u, std::string& p) override {
        note("prompt");
        if (answers.empty()) return false;
        u = answers.front().first;
        p = answers.front().second;
        answers.erase(answers.begin());
        return true;
    }
    void cb_got_code(const std::string& code, const std::string& sid, const std::string&,
                     const std::string& server, const std::string&) override {
        note("code " + code + " " + sid + " " + server);
    }
    void cb_remote_calls(strmap& calls) override { calls = {{"b.call", "1"}, {"a.call", "2"}}; }
    void cb_reconnecting() override { note("reconnecting"); }
    void func_call(const netbuf& call) { func(call, {}); }
    void cb_session_connect() override { note("session_connect"); }
    std::atomic<int> starts{0};
    std::atomic<int64_t> last_start{0};
    void start(bool delay) override {
        if (!delay) return;
        last_start = tovu::relative_time();
        ++starts;
        changes.notify();
    }
};

class session_test : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        tovu::init_object();
        if (!session::started_up()) session::startup(nullptr);
        s = tovu::object<test_session>(new test_session);
        config = velmora::configuration_simple("ss.t" + std::to_string(++counter) + "_d");
        s->init(config, {});
        rpc = tovu::object<fake_rpc>(new fake_rpc);
        link = tovu::object<fake_link>(new fake_link);
        s->install(tovu::object<velmora::session_rpc>(rpc.get()),
                   tovu::object<velmora::session_link>(link.get()));
    }
    // A further session over the same fakes, its state under node.
    tovu::object<test_session> make_session(
        const std::string& node, tovu::refc_obj<velmora::notification_i> note = {},
        tovu::object<velmora::session_mux> mux = tovu::object<velmora::session_mux>()) {
        tovu::object<test_session> t(new test_session);
        t->init(velmora::configuration_simple(node), note);
        t->install(tovu::object<velmora::session_rpc>(rpc.get()),
                   tovu::object<velmora::session_link>(link.get()), mux);
        return t;
    }
    // Runs a command on executor 0 and waits for it, as the channel would.
    void command(const std::string& text) {
        netbuf b;
        b.append(text);
        s->received_channel(-1, b);
        drain();
    }
    void drain() {
        tovu::pcall_(velmora::get_executor(velmora::pool_0), [] { return 0; }).sync(60000, true);
    }
    std::vector<std::pair<int, std::string>> sent() {
        std::lock_guard<std::mutex> l(link->m);
        return link->sent;
    }
    static std::string secrets_packet(const strmap& m) {
        std::string t;
        tovu_packet<strmap>::push(t, m);
        return t;
    }

    static int counter;
    tovu::object<test_session> s;
    velmora::configuration_ptr config;
    tovu::object<fake_rpc> rpc;
    tovu::object<fake_link> link;
};
int session_test::counter = 0;

TEST_F(session_test, role_is_fixed_by_the_first_call) {
    EXPECT_THROW(s->callback(), tovu::exception);
    s->requestcode();
    EXPECT_EQ(s->type(), 1);
    EXPECT_NO_THROW(s->callback());
    EXPECT_THROW(s->requestcode(), tovu::exception);
    EXPECT_THROW(s->connect(), tovu::exception);
    EXPECT_EQ(s->type(), 1);
    EXPECT_EQ(config->get("connection.status"), "down");
    EXPECT_EQ(config->get("connection.channel_status"), "init");
    s->clear_callback();
    EXPECT_THROW(s->callback(), tovu::exception);
    EXPECT_THROW(s->clear_callback(), tovu::exception);
}

TEST_F(session_test, names_count_up_from_the_process_sequence) {
    tovu::object<test_session> other(new test_session);
    const std::string& a = s->name();
    const std::string& b = other->name();
    ASSERT_EQ(a.rfind("velmora ", 0), 0u);
    EXPECT_EQ(std::stoi(b.substr(8)), std::stoi(a.substr(8)) + 1);
}

TEST_F(session_test, error_texts) {
    config->set("connect_params.original", "relay.example:443");
    const std::string header =
        "[output=html]Server <_arg _T=\"srv\">relay.example:443</_arg> reported error: <br/><br/>";
    // A server's error names the server; the texts per code are the table's.
    EXPECT_EQ(s->get_lang_description(velmora::rpc_error{16, "x"}).rfind(header, 0), 0u);

    const std::string connecting =
        "[output=html]Error connecting to server <_arg _T=\"srv\">relay.example:443</_arg>!<br/><br/>";
    EXPECT_EQ(s->get_lang_description(tovu::exception("line 1\r\nline 2"), true),
              connecting + "line 1<br/>line 2");
    EXPECT_EQ(s->get_lang_description(tovu::exception("Could not find any working transport"), true),
              connecting + "[output=html]Could not find any working transport");
    EXPECT_EQ(s->get_lang_description(tovu::exception("ignored"), false), header);
}

TEST_F(session_test, desk_links_and_revoke_never_grants) {
    bool flag = true;
    // A client session asks nothing.
    tovu::object<test_session> client(new test_session);
    client->init(velmora::configuration_simple("ss.tc_c"), {});
    client->connect();
    EXPECT_FALSE(client->check_transfer_status(flag, velmora::template_transfer));
    EXPECT_FALSE(flag);
    EXPECT_EQ(client->transfer_action(true, velmora::template_transfer), "");

    s->requestcode();
    flag = false;
    rpc->flag = true;
    EXPECT_TRUE(s->check_transfer_status(flag, velmora::template_attach));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(s->check_transfer_status(flag, velmora::TransferTemplate(2)));

    struct row {
        bool revoke;
        bool server_flag;
        const char* second_call;
        const char* published;
    } rows[] = {{true, true, "transfer 0 0", "false"},
                {true, false, "transfer 0 0", "false"},
                {false, false, "transfer 0 1", "true"}};
    for (const row& r : rows) {
        rpc->calls.clear();
        rpc->flag = r.server_flag;
        EXPECT_EQ(s->transfer_action(r.revoke, velmora::template_transfer), "https://link");
        ASSERT_EQ(rpc->calls.size(), 2u);
        EXPECT_EQ(rpc->calls[0], "transfer 0 -1");
        EXPECT_EQ(rpc->calls[1], r.second_call);
        EXPECT_EQ(config->get("resume_rights_published"), r.published);
    }
    rpc->calls.clear();
    rpc->link = "";
    EXPECT_EQ(s->transfer_action(false, velmora::template_attach), "");
    EXPECT_EQ(rpc->calls.size(), 1u);

    rpc->fail = true;
    strmap mail = s->request_email_template("invite");
    EXPECT_EQ(mail, (strmap{{"subject", "subj"}, {"htmlbody", "<b>x</b>"}, {"body", ""}}));
}

TEST_F(session_test, desk_peer_version_sends_secrets_and_announcement) {
    config->set("session_params.sid_string", "SID");
    config->set("session_params.key_string", "KEY");
    s->requestcode();
    EXPECT_EQ(s->session_duration(), 0);
    command("version 4.3.0");
    EXPECT_EQ(s->remote_version(), "4.3.0");
    EXPECT_EQ(config->get("connection.status"), "up");
    EXPECT_EQ(config->get("connection.remote_version"), "4.3.0");
    EXPECT_TRUE(s->is_connected());
    ASSERT_EQ(rpc->calls.size(), 1u);
    EXPECT_EQ(rpc->calls[0], "cversion 4.3.0");

    auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    strmap m;
    std::string packet = out[0].second;
    tovu_packet<strmap>::pop(packet, m);
    EXPECT_EQ(m, (strmap{{"m_sid_string", "SID"}, {"m_key_string", "KEY"}, {"m_sec_1", "R"},
                         {"m_sec_2", "L"}}));
    std::string ann = out[1].second;
    ASSERT_EQ(ann.rfind("remote_call", 0), 0u);
    std::string c;
    tovu_packet<std::string>::pop(ann, c);
    EXPECT_EQ(c, "c");
    netbuf names_buf;
    tovu_packet<netbuf>::pop(ann, names_buf);
    EXPECT_EQ(ann, "remote_call");
    std::set<std::string> names;
    tovu_packet<std::set<std::string>>::pop(names_buf, names);
    EXPECT_EQ(names, (std::set<std::string>{"a.call", "b.call"}));
    EXPECT_EQ(s->events, std::vector<std::string>{"continue"});
    // The secrets map never reaches the log.
    EXPECT_FALSE(logged("SID"));

    // A reconnect: the second version sends the age instead of resetting it.
    link->sent.clear();
    link->proto2 = true;
    command("version 4.3.1");
    out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].second.rfind("connection_time ", 0), 0u);
    EXPECT_EQ(out[1].second.rfind("remote_call", 0), 0u);
}

TEST_F(session_test, client_takes_secrets_crosswise_and_a_desk_refuses_them) {
    const std::string secrets = secrets_packet(
        {{"m_sid_string", "S"}, {"m_key_string", "K"}, {"m_sec_1", "one"}, {"m_sec_2", "two"}});
    s->requestcode();
    command(secrets);
    EXPECT_TRUE(link->set_secrets.empty());

    tovu::object<test_session> client(new test_session);
    tovu::object<fake_link> client_link(new fake_link);
    client->init(velmora::configuration_simple("ss.tc2_c"), {});
    client->install(tovu::object<velmora::session_rpc>(rpc.get()),
                    tovu::object<velmora::session_link>(client_link.get()));
    client->connect();
    netbuf b;
    b.append(secrets);
    client->received_channel(-1, b);
    drain();
    EXPECT_EQ(client_link->set_secrets, (strmap{{"secret_local", "one"}, {"secret_remote", "two"}}));

    // A client reports no version to the server and sends no secrets.
    rpc->calls.clear();
    netbuf v;
    v.append(std::string("version 9"));
    client->received_channel(-1, v);
    drain();
    EXPECT_TRUE(rpc->calls.empty());
    ASSERT_EQ(client_link->sent.size(), 1u);
    EXPECT_EQ(client_link->sent[0].second.rfind("remote_call", 0), 0u);
}

TEST_F(session_test, other_commands) {
    s->connect();
    // "version" without the blank is an (invalid) secrets map: ignored.
    command("version");
    EXPECT_EQ(s->remote_version(), "");
    command("ping_call");
    EXPECT_TRUE(sent().empty());

    command("connection_time 0");
    EXPECT_EQ(s->session_duration(), 0);
    vorqjson::element e;
    EXPECT_TRUE(config->get_element("connection.session_duration", e));

    std::string state = "remote_state";
    state.push_back('\0');
    tovu_packet<strmap>::push(state, strmap{{"a", "1"}});
    command(state);
    EXPECT_EQ(config->get("remote_state.a"), "1");

    command("my_intern_reconnect");
    command("close_connection");
    EXPECT_EQ(link->stops, 1);
    EXPECT_EQ(s->events, std::vector<std::string>{"restarting"});
}

TEST_F(session_test, the_peers_remote_state_keeps_to_plain_names_short_values_and_a_bound) {
    s->connect();
    auto send_state = [&](const strmap& m) {
        std::string state = "remote_state";
        state.push_back('\0');
        tovu_packet<strmap>::push(state, m);
        command(state);
    };
    send_state({{"plain_name-1", "kept"},
                {"a.b", "into another path"},
                {"x[]", "an array"},
                {"", "no name"},
                {std::string(65, 'n'), "too long a name"},
                {"long", std::string(4097, 'v')},
                {"edge", std::string(4096, 'v')}});
    EXPECT_EQ(config->get("remote_state.plain_name-1"), "kept");
    EXPECT_EQ(config->get("remote_state.edge").size(), 4096u);
    EXPECT_EQ(config->get_map("remote_state").size(), 2u);
    EXPECT_EQ(config->get("remote_state.a.b"), "");

    // New names stop at the bound; names already held still change.
    strmap many;
    for (int i = 0; i < 300; ++i) many["k" + std::to_string(i)] = "v";
    send_state(many);
    EXPECT_EQ(config->get_map("remote_state").size(), 256u);
    send_state({{"plain_name-1", "changed"}, {"one-more", "x"}});
    EXPECT_EQ(config->get("remote_state.plain_name-1"), "changed");
    EXPECT_EQ(config->get("remote_state.one-more"), "");
    EXPECT_EQ(config->get_map("remote_state").size(), 256u);

    // A map that does not parse changes nothing.
    command(std::string("remote_state\0\xff", 14));
    EXPECT_EQ(config->get_map("remote_state").size(), 256u);
}

}  // namespace

namespace {

TEST_F(session_test, status_words) {
    s->requestcode();
    config->set("connection.to", "server1");
    struct row {
        const char* status;
        int starts;
        int link_stops;
    };
    s->channel_status("broken");
    drain();
    EXPECT_EQ(config->get("connection.to"), "");
    EXPECT_EQ(config->get("connection.channel_status"), "broken");
    EXPECT_EQ(s->starts, 1);
    EXPECT_EQ(link->stops, 0);

    s->channel_status("something new");
    s->channel_status("session_connect");
    drain();
    EXPECT_EQ(config->get("connection.channel_status"), "session_connect");
    s->queue_empty();

    // Without automatic reconnects every reconnect reason stops the channel.
    s->stop();
    for (const char* status : {"broken", "check_connect", "connect_failed"}) {
        s->channel_status(status);
        drain();
    }
    EXPECT_EQ(s->starts, 1);
    EXPECT_EQ(link->stops, 3);
    EXPECT_EQ(link->last_stop_seconds, 1);
    EXPECT_TRUE(link->last_stop_clean);
    EXPECT_EQ(s->retry_count(), 0);
    EXPECT_EQ(s->events, (std::vector<std::string>{"reconnecting", "session_connect"}));
}

TEST_F(session_test, a_desk_whose_client_left_takes_the_next_one_as_new) {
    s->requestcode();
    command(std::string("version 9"));
    // A peer that fails its proof while the old one is still linked is not
    // taken in.
    s->channel_status("invalid_reconnect");
    drain();
    EXPECT_FALSE(link->revealed);
    // Once the client's side went away, the next peer gets the secret afresh
    // and, after the channel's restart, the desk's version.
    s->channel_status("broken");
    s->channel_status("invalid_reconnect");
    drain();
    EXPECT_TRUE(link->revealed);
    // Every restart of the channel sends the version once.
    for (size_t restarts = 1; restarts <= 2; ++restarts) {
        const size_t before = sent().size();
        command("my_intern_reconnect");
        ASSERT_EQ(sent().size(), before + 1);
        EXPECT_EQ(sent().back().second, std::string("version ") + velmora::velmora_version());
    }
    s->brake_sink(true);
}

TEST_F(session_test, failed_channel_starts_back_off_and_end_in_one_error) {
    s->connect();
    for (int n = 1; n <= 15; ++n) {
        link->revealed = true;
        s->channel_status("invalid_reconnect");
        s->channel_status("broken");
        drain();
        // A client that never met its desk takes the desk's secret afresh.
        EXPECT_FALSE(link->revealed) << n;
        if (n < 15) {
            EXPECT_EQ(s->retry_count(), n);
            EXPECT_EQ(link->stops, 0) << n;
        }
    }
    EXPECT_EQ(link->stops, 1);
    EXPECT_EQ(link->last_stop_seconds, 5);
    EXPECT_NE(s->end_reason().find("could not be started"), std::string::npos) << s->end_reason();
    s->brake_sink(true);
}

TEST_F(session_test, refused_reconnects_back_off) {
    velmora_test::scoped_time_scale time_scale(10);
    s->connect();
    for (int n = 1; n <= 5; ++n) {
        int before = s->starts;
        int64_t failed_at = tovu::relative_time();
        s->channel_status("connect_failed");
        ASSERT_TRUE(changes.wait([&] { return s->starts > before; }, 120000)) << n;
        EXPECT_EQ(s->retry_count(), n);
        EXPECT_GE(s->last_start - failed_at, n * 2000 - 50) << n;
        EXPECT_EQ(config->get("connection.channel_status"), "check_connect");
    }
    s->channel_status("connected");
    drain();
    EXPECT_EQ(s->retry_count(), 0);
    time_scale.set(1);
}

TEST_F(session_test, backoff_caps_at_thirty_seconds_and_stop_cancels_it) {
    s->connect();
    // Sixteen failures without the timer firing: the count stops at 15.
    for (int n = 0; n < 16; ++n) s->channel_status("connect_failed");
    drain();
    EXPECT_EQ(s->retry_count(), 15);
    s->brake_sink(true);
    drain();
    EXPECT_EQ(s->starts, 0);
}

TEST_F(session_test, watchdog_reports_quiet_and_returning_links) {
    s->connect();
    link->activity = tovu::relative_time();
    tovu::pcallm_(velmora::get_executor(velmora::pool_0), s, &session::check_connection);
    drain();
    // No peer seen yet: silent.
    EXPECT_EQ(config->get("connection.status"), "down");
    command("version 1");
    EXPECT_EQ(config->get("connection.status"), "up");

    auto watchdog = [&] {
        tovu::pcallm_(velmora::get_executor(velmora::pool_0), s, &session::check_connection);
        drain();
    };
    link->activity = tovu::relative_time() - 45000;
    watchdog();
    EXPECT_EQ(config->get("connection.status"), "down");
    config->set("connection.status", "marker");
    watchdog();
    EXPECT_EQ(config->get("connection.status"), "marker");
    link->activity = tovu::relative_time();
    watchdog();
    EXPECT_EQ(config->get("connection.status"), "marker");
    link->peer = true;
    watchdog();
    EXPECT_EQ(config->get("connection.status"), "up");
}

TEST_F(session_test, stopped_cleans_up_once) {
    tovu::refc_obj<velmora::notification_i> note(new fake_notification);
    auto* seen = static_cast<fake_notification*>(note.get());
    tovu::object<fake_mux> mux(new fake_mux);
    tovu::object<test_session> t =
        make_session("ss.tstop_d", note, tovu::object<velmora::session_mux>(mux.get()));
    t->requestcode();
    netbuf v;
    v.append(std::string("version 1"));
    t->received_channel(-1, v);
    t->channel_status("stopped");
    drain();
    tovu::pcall_(velmora::get_executor(velmora::pool_1), [] { return 0; }).sync(60000, true);
    drain();
    EXPECT_EQ(t->events, (std::vector<std::string>{"continue", "stopped"}));
    EXPECT_EQ(t->session_duration(), 0);
    EXPECT_FALSE(t->is_connected());
    EXPECT_FALSE(t->active());
    EXPECT_THROW(t->callback(), tovu::exception);
    EXPECT_GE(mux->disconnects, 1);
    EXPECT_EQ(seen->seen, (std::vector<std::string>{"state 0 0", "status=stop"}));
    // A second report only disconnects.
    t->channel_status("stopped");
    drain();
    EXPECT_EQ(t->events.size(), 2u);
}

TEST_F(session_test, stop_variants) {
    config->set("session_params.ignore_stop", "true");
    s->connect();
    s->stop();
    EXPECT_TRUE(s->active());
    config->set("session_params.ignore_stop", "false");
    s->stop();
    EXPECT_FALSE(s->active());
    // A client says no goodbye; the close is posted.
    EXPECT_EQ(rpc->graceful, 0);
    EXPECT_TRUE(changes.wait([&] { return rpc->closed == 1; }));
    tovu::object<test_session> desk = make_session("ss.tgraceful_d");
    desk->requestcode();
    desk->stop();
    EXPECT_EQ(rpc->graceful, 1);
    EXPECT_TRUE(changes.wait([&] { return rpc->closed == 2; }));

    s->force_stop();
    EXPECT_EQ(link->last_stop_seconds, 5);
    EXPECT_FALSE(link->last_stop_clean);
    config->set("connect_params.host", "x");
    s->stop_with_resume_enabled();
    EXPECT_EQ(link->last_stop_seconds, 0);
    vorqjson::element e;
    EXPECT_FALSE(config->get_element("connect_params", e));
}

}  // namespace

namespace {

netbuf call_of(const std::string& text) {
    netbuf b;
    b.append(text);
    return b;
}
netbuf message_call(const strmap& m) {
    netbuf b;
    tovu_packet<strmap>::push(b, m);
    return b;
}

TEST_F(session_test, server_calls) {
    s->requestcode();
    s->func_call(call_of("open_at_end https://example/"));
    s->func_call(call_of("send_chat_live"));
    s->func_call(call_of("dont_reconnect"));
    std::string features("features\0", 9);
    tovu_packet<std::map<std::string, strmap>>::push(features, {{"desktop", {{"max", "2"}}}});
    s->func_call(call_of(features));
    s->func_call(call_of("attached_sessions\x01"));
    // A close order followed by anything is no close order.
    s->func_call(call_of(std::string("close_connection\x01")));
    drain();
    EXPECT_EQ(config->get("options.open_at_end"), "https://example/");
    vorqjson::element e;
    ASSERT_TRUE(config->get_element("options.send_chat_live", e));
    EXPECT_EQ(vorqjson::dump_element(e), "1");
    EXPECT_FALSE(s->active());
    EXPECT_EQ(s->features("desktop"), (strmap{{"max", "2"}}));
    EXPECT_EQ(config->get("features.desktop.max"), "2");
    EXPECT_EQ(link->stops, 0);
    // Every call but the attached sessions reaches the callback.
    EXPECT_EQ(std::count(s->events.begin(), s->events.end(), "server_call"), 5);

    s->func_call(call_of("close_connection"));
    drain();
    EXPECT_EQ(link->stops, 1);
    EXPECT_EQ(link->last_stop_seconds, 0);
}

TEST_F(session_test, server_messages) {
    s->requestcode();
    struct row {
        strmap m;
        std::vector<std::string> events;
    } rows[] = {
        {{{"message", "hello"}}, {}},
        {{{"message", "hello"}, {"msgbox", ""}}, {"message Message from the Pexoran|hello|1025"}},
        {{{"disconnect", "30"}},
         {"message Message from the Pexoran|[output=gui]You will be disconnected in <_arg "
          "_T=\"sec\">30</_arg>s.|1025"}},
        {{{"disconnect", "0"}, {"message", "bye"}},
         {"message Message from the Pexoran|The connection was closed by the Proxy.|1025"}},
    };
    for (const row& r : rows) {
        {
            std::lock_guard<std::mutex> l(s->m);
            s->events.clear();
        }
        s->func_call(message_call(r.m));
        drain();
        std::vector<std::string> seen;
        for (const std::string& ev : s->events)
            if (ev != "server_call") seen.push_back(ev);
        EXPECT_EQ(seen, r.events);
    }
    EXPECT_FALSE(s->active());

    s->func_call(message_call({{"client_dialog", "x"}}));
    s->func_call(message_call({{"dialog", "<dialog/>"}}));
    drain();
    EXPECT_FALSE(config->get("options.eos_dialog_client").empty());
    EXPECT_EQ(config->get("options.eos_dialog"), "<dialog/>");

    tovu::object<test_session> client(new test_session);
    auto ccfg = velmora::configuration_simple("ss.tmsg_c");
    client->init(ccfg, {});
    client->connect();
    client->func_call(message_call({{"client_dialog", "x"}}));
    drain();
    EXPECT_EQ(ccfg->get("options.eos_dialog_client"), "");
}

TEST_F(session_test, desk_login) {
    s->requestcode();
    // No credentials and a canceled prompt: no login is tried.
    EXPECT_FALSE(s->rpc_login());
    EXPECT_EQ(std::count_if(rpc->calls.begin(), rpc->calls.end(),
                            [](const std::string& c) { return c.rfind("login", 0) == 0; }),
              0);

    rpc->calls.clear();
    s->answers = {{"alice", "secret"}};
    config->set("options.features", "f1");
    EXPECT_TRUE(s->rpc_login());
    EXPECT_EQ(rpc->calls, (std::vector<std::string>{"features_root f1", "filters", "login alice",
                                                    "unknown"}));

    config->set("auth.username", "bob");
    config->set("auth.password", "bad pass");
    s->answers = {{"bob", "bad pass"}};
    try {
        s->rpc_login();
        FAIL() << "no refusal";
    } catch (const velmora::error_connect& e) {
        const std::string text = e.description();
        EXPECT_NE(text.find("Provided username/password is wrong."), std::string::npos);
        EXPECT_NE(text.find("<br/>Provided username/password contains space."), std::string::npos);
    }
    EXPECT_FALSE(logged("bad pass"));

    config->set("session_params.sid_string", "known");
    rpc->calls.clear();
    EXPECT_TRUE(s->rpc_login());
    EXPECT_TRUE(rpc->calls.empty());
}

TEST_F(session_test, desk_code) {
    tovu::refc_obj<velmora::notification_i> note(new fake_notification);
    auto* seen = static_cast<fake_notification*>(note.get());
    tovu::object<test_session> t = make_session("ss.tcode_d", note);
    velmora::configuration_ptr cfg = t->config();
    t->requestcode();

    rpc->refuse_code = true;
    EXPECT_THROW(t->rpc_request_code(), velmora::error_connect);
    ASSERT_EQ(seen->seen.size(), 3u);
    EXPECT_EQ(seen->seen[0], "state 32768 0");

    rpc->refuse_code = false;
    rpc->created.code = "123 456";
    rpc->created.sid = "S1";
    rpc->created.key = "K1";
    rpc->created.grid = "g";
    rpc->created.channel_seq = 9;
    rpc->created.server = 3;
    cfg->set("options.proxy-notification", "x=1");
    EXPECT_TRUE(t->rpc_request_code());
    EXPECT_EQ(cfg->get("session_params.code"), "123 456");
    EXPECT_EQ(cfg->get("session_params.sid_string"), "S1");
    EXPECT_EQ(cfg->get("session_params.channel_seq"), "");
    EXPECT_EQ(cfg->get("connection.on_server"), "3");
    EXPECT_EQ(t->events.back(), "code 123 456 S1 3");
    EXPECT_EQ(rpc->calls.back(), "notification CODE=123+456&x=1");
    EXPECT_NE(std::find(seen->seen.begin(), seen->seen.end(), "status=gotcode"), seen->seen.end());

    rpc->calls.clear();
    EXPECT_TRUE(t->rpc_request_code());
    EXPECT_EQ(rpc->calls, std::vector<std::string>{"continue2 S1 0"});

    cfg->erase("session_params");
    cfg->set("session_params.resume_session_string", "R");
    EXPECT_TRUE(t->rpc_request_code());
    EXPECT_EQ(cfg->get("session_params.channel_seq"), "9");
    EXPECT_EQ(cfg->get("session_params.resume_session_string"), "");
}

TEST_F(session_test, client_resolve) {
    s->connect();
    config->set("session_params.code", "123");
    rpc->resolved_seq = 0;
    s->rpc_resolve_session(tovu::object<velmora::session_link>(link.get()));
    EXPECT_FALSE(link->revealed);
    EXPECT_EQ(config->get("session_params.sid_string"), "SID2");
    EXPECT_EQ(rpc->calls.back(), "i_am_client SID2");

    // The desk restarted: a new sid reveals the secret.
    rpc->resolved_sid = "SID3";
    rpc->client_redirect = "other.host:443";
    EXPECT_THROW(s->rpc_resolve_session(tovu::object<velmora::session_link>(link.get())),
                 tovu::repeat_connect);
    EXPECT_TRUE(link->revealed);
    EXPECT_EQ(config->get("connect_params.connect"), "other.host");
    EXPECT_FALSE(logged("KEY2"));
}

TEST_F(session_test, a_redirect_keeps_the_ports_of_the_target) {
    s->connect();
    const struct {
        const char* connect;
        const char* redirect;
        const char* next;
    } cases[] = {
        {"relay.one:7615", "relay.two", "relay.two:7615"},
        {"relay.one:7615", "relay.two:9000", "relay.two:7615"},
        {"relay.one:80,443", "relay.two:1", "relay.two:80,443"},
        {"relay.one", "relay.two:9000", "relay.two"},
    };
    for (const auto& c : cases) {
        config->set("connect_params.connect", c.connect);
        config->set("session_params.code", "123");
        config->erase("session_params.sid_string");
        rpc->client_redirect = c.redirect;
        EXPECT_THROW(s->rpc_resolve_session(tovu::object<velmora::session_link>(link.get())),
                     tovu::repeat_connect);
        EXPECT_EQ(config->get("connect_params.connect"), c.next) << c.connect << " " << c.redirect;
    }
}

}  // namespace
