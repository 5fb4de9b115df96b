// A desk and a client meeting through the local relay as a process: the
// code, the end-to-end TLS session channel, peer commands both ways, cuts
// at the relay, refused reconnects and their back-off, the periodic pings,
// a server gone silent, a client trusting another authority, and every
// live object gone at the end.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "tovu-rpt/clocks.h"
#include "common/tests/common_fixture.h"
#include "tovu-rpt/fut.h"
#include "common/headless_session.h"
#include "tovu-rpt/net/netmt.h"
#include "common/product.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using velmora::headless_session;
using velmora_test::eventually;
using velmora_test::wait_config;

velmora_test::netbuf_start g_netbuf;

// Every event of one session with the scaled time it was heard at.
using journal = velmora_test::event_recorder;

std::string make_keys(const std::string& dir) {
    velmora_test::run(std::string(VELMORA_SOURCE_DIR) + "/scripts/gen-session-keys " + velmora_test::quote(dir) +
                      " >/dev/null");
    return dir;
}

// The remote_state command: its map lands under the peer's "remote_state".
std::string remote_state(const std::string& key, const std::string& value) {
    std::string t("remote_state", 12);
    t.push_back('\0');
    tovu_packet<std::map<std::string, std::string>>::push(t, {{key, value}});
    return t;
}

using forwarder = at_test::cutproxy;

class session_relay : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        velmora_test::write_file(dir / "relay.json",
                                 "{\"users\": {\"alice\": \"pass word\"}, \"server_list\": [\"server1.relay.local\"]}");
        relay.reset(new at_test::relay({"--settings", dir / "relay.json"}));
        keys = make_keys(dir / "keys");
    }
    void TearDown() override {
        for (auto& s : sessions) s->end();
        for (auto& s : sessions)
            EXPECT_TRUE(status_in(*journals[s.get()], s.get(), {"disconnected", "error"}))
                << s->node() << " " << s->status();
        sessions.clear();
        journals.clear();
        desk = client = tovu::object<headless_session>();
        // The executors let go of the last tasks' handles once they ran.
        EXPECT_TRUE(eventually(
            [] {
                return tovu::counter_value(&velmora::g_velmora_session_count) == 0 &&
                       tovu::counter_value(&tovu::g_netmt_transport_counter) == 0 &&
                       tovu::counter_value(&tovu::g_netmt_sink_counter) == 0;
            },
            60000))
            << "sessions " << tovu::counter_value(&velmora::g_velmora_session_count) << " transports "
            << tovu::counter_value(&tovu::g_netmt_transport_counter) << " sinks "
            << tovu::counter_value(&tovu::g_netmt_sink_counter) << "\n" << story();
        time_scale.set(1);
        relay.reset();
        session_fixture::TearDown();
    }

    tovu::object<headless_session> start(bool desk, journal& j, const std::string& code = "",
                                          const std::string& key_folder = "") {
        headless_session::options o;
        o.desk = desk;
        o.relay = via.empty() ? relay->address() : via;
        o.code = code;
        o.key_folder = key_folder.empty() ? keys : key_folder;
        if (desk) {
            o.username = "alice";
            o.password = "pass word";
            o.notification_args = {"--notification-file", dir / "n.d"};
            o.values = {{"options.session-message", "note=hello%20there&x=1"}};
        }
        tovu::object<headless_session> s =
            headless_session::create(o, j.recorder());
        return begin(s, j);
    }

    tovu::object<headless_session> begin(const tovu::object<headless_session>& s, journal& j) {
        sessions.push_back(s);
        journals[s.get()] = &j;
        s->begin();
        return s;
    }

    // Waits until the status of s, which reports to j, is one of values;
    // asked again at each event it reports.
    static bool status_in(journal& j, headless_session* s, const std::set<std::string>& values, int ms = 60000) {
        return j.wait_for([&](const std::vector<journal::entry>&) { return values.count(s->status()) > 0; }, ms);
    }
    static bool has_code(journal& j, headless_session* s, int ms = 60000) {
        return j.wait_for([&](const std::vector<journal::entry>&) { return !s->code().empty(); }, ms);
    }
    static bool heard(journal& j, const std::string& what, const std::string& value, size_t from = 0,
                      int ms = 60000) {
        return j.wait(what, value, ms, from);
    }
    // Both in "continue".
    bool joined(int ms = 60000) {
        return status_in(dj, desk.get(), {"continue"}, ms) && status_in(cj, client.get(), {"continue"}, ms);
    }

    // A desk with its code and a client joined with it, both in "continue".
    void meet() {
        desk = start(true, dj);
        ASSERT_TRUE(has_code(dj, desk.get())) << desk->state_dump();
        client = start(false, cj, desk->code());
        ASSERT_TRUE(joined())
            << desk->state_dump() << "\n" << client->state_dump() << "\n" << relay->log();
    }

    // What both sides heard and logged, for a failure's message.
    std::string story() {
        std::string out;
        for (auto* j : {&dj, &cj}) {
            out += j == &dj ? "desk:" : "client:";
            for (const auto& e : j->get()) out += " " + e.what + "=" + e.value + "@" + std::to_string(e.at);
            out += "\n";
        }
        std::vector<std::string> lines = take_log_keep();
        for (size_t i = lines.size() > 150 ? lines.size() - 150 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }

    std::string admin(const std::string& command) { return relay->admin(command); }

    // A command each way arrives; tag tells rounds apart.
    void commands_flow(const std::string& tag) {
        ASSERT_TRUE(desk->send_command(remote_state("from_desk", tag)));
        ASSERT_TRUE(client->send_command(remote_state("from_client", tag)));
        EXPECT_TRUE(wait_config(client->config(), "remote_state.from_desk", tag));
        EXPECT_TRUE(wait_config(desk->config(), "remote_state.from_client", tag));
    }

    // The relay's control-call pings: monotonic milliseconds of each answer,
    // read from the "pings" list of [connection, time] pairs in its stats.
    std::vector<int64_t> server_pings() {
        const std::string text = admin("stats");
        const size_t at = text.find("\"pings\": [");
        if (at == std::string::npos) throw std::runtime_error("no pings in " + text);
        std::istringstream in(text.substr(at + 10, text.find("]]", at) - at - 10));
        std::vector<int64_t> out;
        char c;
        int64_t number, time;
        while (in >> c && c == '[' && in >> number >> c >> time) {
            out.push_back(time);
            in >> c >> c;  // the pair's "]" and the "," before the next
        }
        return out;
    }

    bool logged_at_least(const std::string& text, size_t n, int ms) { return log->wait_for(text, ms, n); }

    size_t logged_count(const std::string& text) {
        size_t n = 0;
        for (const std::string& line : take_log_keep())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    bool both_status(const std::string& value) {
        return desk->config()->get("connection.status") == value && client->config()->get("connection.status") == value;
    }
    bool wait_both_status(const std::string& value, int ms) {
        return wait_config({desk->config(), client->config()}, "connection.status", [&] { return both_status(value); },
                           ms);
    }
    // Waits until both sides heard channel=value from their marks on.
    bool both_heard(const std::string& value, size_t desk_from, size_t client_from, int ms) {
        return heard(dj, "channel", value, desk_from, ms) && heard(cj, "channel", value, client_from, ms);
    }

    std::unique_ptr<at_test::relay> relay;
    // When set, the address the sessions dial instead of the relay's.
    std::string via;
    std::string keys;
    journal dj, cj;
    velmora_test::scoped_time_scale time_scale{1};
    tovu::object<headless_session> desk, client;
    std::vector<tovu::object<headless_session>> sessions;
    // The journal each session reports to.
    std::map<headless_session*, journal*> journals;
};

TEST_F(session_relay, desk_and_client_meet_by_code_and_come_back_after_cuts) {
    meet();
    for (headless_session* s : {desk.get(), client.get()}) {
        // Written just after the status moved to "continue".
        EXPECT_TRUE(wait_config({s->config()}, "connection", [&] {
            return s->config()->get("connection.remote_version") == velmora::velmora_version() &&
                   s->config()->get("connection.status") == "up";
        }, 10000));
        EXPECT_EQ(s->config()->get("connection.to"), "1");
    }
    EXPECT_EQ(desk->config()->get("session_params.code"), desk->code());
    // The session information asked for once after the first pass.
    EXPECT_TRUE(wait_config(desk->config(), "session_params.username", "alice"));
    EXPECT_NE(velmora_test::read_file(dir / "n.d").find("1 " + desk->code()), std::string::npos)
        << velmora_test::read_file(dir / "n.d");
    // The login and the channel's secrets stay out of the state view.
    EXPECT_EQ(desk->state_dump().find("pass word"), std::string::npos);
    EXPECT_TRUE(desk->config()->get("reconnect_params").empty());
    // The configured session message went out once, after the desk said what it is.
    EXPECT_TRUE(relay->wait_admin("messages", [](const std::string& m) {
        return m.find(velmora_test::hex("hello there")) != std::string::npos;
    })) << admin("messages");
    const std::string messages = admin("messages");
    EXPECT_LT(messages.find("\"value\": \"desk\""), messages.find(velmora_test::hex("hello there")));
    commands_flow("one");

    // Everything cut at once: both sides come back on their own.
    const size_t desk_mark = dj.size(), client_mark = cj.size();
    const int64_t cut = tovu::relative_time();
    admin("kill-conns");
    ASSERT_TRUE(both_heard("session_connect", desk_mark, client_mark, 60000)) << story();
    EXPECT_FALSE(dj.times("channel", "broken", desk_mark).empty());
    const int64_t back = std::max(dj.times("channel", "session_connect", desk_mark)[0], cj.times("channel", "session_connect", client_mark)[0]);
    std::printf("back after a cut in %lld ms\n", static_cast<long long>(back - cut));
    commands_flow("two");

    // A session channel the relay closes on open repeats the connection.
    admin("refuse-vorql2 2");
    const size_t desk_mark2 = dj.size(), client_mark2 = cj.size();
    admin("kill-conns");
    ASSERT_TRUE(both_heard("session_connect", desk_mark2, client_mark2, 120000)) << relay->log();
    commands_flow("three");

    // Moving the desk to another address (here the same relay under its
    // name) drops its mux; the reconnect goes there with a cleared memory.
    const size_t desk_mark3 = dj.size();
    const std::string by_name = "localhost:" + std::to_string(relay->port);
    desk->connect_switch(by_name);
    ASSERT_TRUE(heard(dj, "channel", "session_connect", desk_mark3)) << story();
    EXPECT_EQ(desk->config()->get("connect_params.connect"), by_name);
    EXPECT_TRUE(desk->config()->get("connect_params.clear_storage").empty());
    commands_flow("four");
    EXPECT_EQ(admin("messages"), messages);
    EXPECT_EQ(desk->status(), "continue");
    EXPECT_EQ(client->status(), "continue");
}

TEST_F(session_relay, refused_reconnects_back_off_by_two_seconds_more_each_time) {
    // A desk alone takes every refusal; scaled time keeps the test short.
    desk = start(true, dj);
    ASSERT_TRUE(has_code(dj, desk.get()) && heard(dj, "channel", "connected"))
        << desk->state_dump();
    time_scale.set(2);
    admin("refuse-mux 5");
    const size_t mark = dj.size();
    admin("kill-conns");
    ASSERT_TRUE(heard(dj, "channel", "connected", mark, 120000)) << relay->log();
    std::vector<int64_t> failed = dj.times("channel", "connect_failed", mark), checked = dj.times("channel", "check_connect", mark);
    ASSERT_EQ(failed.size(), 5u);
    ASSERT_EQ(checked.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const int64_t gap = checked[i] - failed[i];
        EXPECT_GE(gap, int64_t(i + 1) * 2000 - 20) << i;
        EXPECT_LT(gap, int64_t(i + 1) * 2000 + 1900) << i;
    }
    EXPECT_EQ(desk->retry_count(), 0);
}

TEST_F(session_relay, client_trusting_another_authority_fails_the_handshake) {
    const std::string foreign = make_keys(dir / "foreign");
    desk = start(true, dj);
    ASSERT_TRUE(has_code(dj, desk.get()));
    client = start(false, cj, desk->code(), foreign);
    // The relay pairs them, but the channel never carries the peer's version.
    ASSERT_TRUE(cj.wait_for([](const std::vector<journal::entry>& all) {
        for (const auto& e : all)
            if (e.what == "channel" && (e.value == "broken" || e.value == "connect_failed")) return true;
        return false;
    }));
    EXPECT_NE(client->status(), "continue");
    EXPECT_NE(desk->status(), "continue");
    EXPECT_TRUE(client->config()->get("connection.remote_version").empty());
    // The client refused the desk's certificate, said so once and ended:
    // no retry can make the desk one it trusts.
    EXPECT_TRUE(log->wait_for("X509 - Certificate verification failed")) << story();
    ASSERT_TRUE(status_in(cj, client.get(), {"disconnected"})) << story();
    std::vector<std::string> errors;
    for (const auto& e : cj.get())
        if (e.what == "error") errors.push_back(e.value);
    ASSERT_EQ(errors.size(), 1u) << story();
    EXPECT_NE(errors[0].find("certificate was refused"), std::string::npos) << errors[0];
    EXPECT_EQ(cj.times("channel", "broken").size(), 1u) << story();
    EXPECT_EQ(client->end_reason(), errors[0]);
    // The desk waits for a client it can serve; it did not end.
    EXPECT_TRUE(dj.wait_for([](const std::vector<journal::entry>& all) {
        size_t n = 0;
        for (const auto& e : all) n += e.what == "channel" && e.value == "connected";
        return n >= 2;
    })) << story();
    EXPECT_NE(desk->status(), "disconnected");
}

}  // namespace

namespace {

TEST_F(session_relay, results_queued_after_the_end_reach_the_server_last_first) {
    desk = start(true, dj);
    ASSERT_TRUE(has_code(dj, desk.get()) && heard(dj, "channel", "connected"));
    desk->end();
    ASSERT_TRUE(status_in(dj, desk.get(), {"disconnected"})) << story();
    for (const char* r : {"result one", "result two", "result three"}) desk->queue_result(netbuf::from_string(r));
    tovu::pcallm_(velmora::get_executor(velmora::pool_1), desk, &headless_session::flush_session_data)
        .sync(120000, true);
    const std::string sid = desk->config()->get("session_params.sid_string");
    const std::string messages = admin("messages");
    // Each result is confirmed before the next: the server saw them in order.
    const size_t id = messages.find("\"sid\": \"" + sid + "\", \"name\": \"id\"");
    const size_t r3 = messages.find(velmora_test::hex("result three")),
                 r2 = messages.find(velmora_test::hex("result two")),
                 r1 = messages.find(velmora_test::hex("result one"));
    ASSERT_NE(id, std::string::npos) << messages;
    ASSERT_NE(r1, std::string::npos) << messages;
    EXPECT_LT(id, r3);
    EXPECT_LT(r3, r2);
    EXPECT_LT(r2, r1);
    // A second flush has nothing left to send.
    tovu::pcallm_(velmora::get_executor(velmora::pool_1), desk, &headless_session::flush_session_data)
        .sync(120000, true);
    EXPECT_EQ(admin("messages"), messages);
}

}  // namespace

namespace {

TEST_F(session_relay, a_failed_first_connect_shows_the_error_with_what_was_tried) {
    headless_session::options o;
    o.relay = "127.0.0.1:1";
    o.key_folder = keys;
    journal& j = dj;
    desk = begin(headless_session::create(o, j.recorder()), j);
    // The status moves on to "disconnected" soon after: what counts is that
    // the error was shown.
    ASSERT_TRUE(dj.wait("status", "error")) << story();
    const std::string text = desk->config()->get("connect.error");
    EXPECT_EQ(text.rfind("[output=html]Error connecting to server <_arg _T=\"srv\">127.0.0.1:1</_arg>!", 0), 0u)
        << text;
    EXPECT_NE(text.find("<br/><br/>[output=html]Connecting through: <_arg _T=\"progress\">"), std::string::npos)
        << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_TRUE(desk->code().empty());
}

}  // namespace

namespace {

TEST_F(session_relay, server_calls_reach_both_sides) {
    meet();
    // A chat line from the server reaches the desk only; then a pause ends both.
    admin("message " + desk->code() + " desk '{\"message\": \"hi from the server\", \"msgbox\": \"1\"}'");
    ASSERT_TRUE(dj.wait_for([](const std::vector<journal::entry>& all) {
        for (const auto& e : all)
            if (e.what == "message" && e.value.find("hi from the server") != std::string::npos) return true;
        return false;
    })) << story();
    admin("pause-session " + desk->code());
    EXPECT_TRUE(status_in(dj, desk.get(), {"disconnected"}) && status_in(cj, client.get(), {"disconnected"}))
        << story();
    EXPECT_FALSE(desk->active());
    EXPECT_FALSE(client->active());
}

}  // namespace

namespace {

TEST_F(session_relay, pings_go_to_the_server_every_30_seconds_and_to_the_peer_once_joined) {
    desk = start(true, dj);
    ASSERT_TRUE(has_code(dj, desk.get()) && heard(dj, "channel", "connected"))
        << desk->state_dump();
    const double scale = 8;
    time_scale.set(scale);
    // Alone, the desk pings the server; the relay answers each one.
    std::vector<int64_t> pings;
    ASSERT_TRUE(relay->wait_admin("stats", [&](const std::string&) { return (pings = server_pings()).size() >= 3; },
                                  120000))
        << admin("stats");
    for (size_t i = 1; i < pings.size(); ++i)
        EXPECT_NEAR(double(pings[i] - pings[i - 1]) * scale, 30000, 5000) << i;
    EXPECT_FALSE(logged("new request :ping_call"));

    // With a peer both sides ping each other on the session channel instead.
    time_scale.set(1);
    client = start(false, cj, desk->code());
    ASSERT_TRUE(joined()) << story();
    time_scale.set(scale);
    const size_t calls = logged_count("new request :ping_call");
    ASSERT_TRUE(logged_at_least("new request :ping_call", calls + 2, 120000)) << story();
    const size_t to_server = server_pings().size();
    ASSERT_TRUE(logged_at_least("new request :ping_call", calls + 4, 120000)) << story();
    EXPECT_EQ(server_pings().size(), to_server);
    time_scale.set(1);
    commands_flow("after pings");
}

TEST_F(session_relay, a_silent_server_is_reported_down_then_up_and_a_cut_after_it_is_survived) {
    forwarder proxy(relay->port);
    via = proxy.address();
    meet();
    ASSERT_TRUE(wait_both_status("up", 60000)) << story();
    commands_flow("before");

    // Both links go quiet without closing: the watchdog reports them down
    // once nothing came for 40 s, within one more 20 s round. The commands
    // just before were acknowledged, which counts as activity, at most 3 s
    // before the hold.
    time_scale.set(8);
    const int64_t held = tovu::relative_time();
    proxy.tell("hold");
    ASSERT_TRUE(wait_both_status("down", 120000)) << story();
    const int64_t quiet_for = tovu::relative_time() - held;
    EXPECT_GE(quiet_for, 40000 - 3000 - 2000);
    // Scaled time leaves room for a busy machine above the 60 s.
    EXPECT_LT(quiet_for, 80000);
    // Bytes pass again: the next round sees them and reports the links up.
    proxy.tell("pass");
    ASSERT_TRUE(wait_both_status("up", 120000)) << story();
    time_scale.set(1);
    commands_flow("after the silence");

    // Quiet again, and then the connections are cut where they went quiet:
    // both sides reconnect and take up the session.
    time_scale.set(8);
    proxy.tell("hold");
    ASSERT_TRUE(wait_both_status("down", 120000)) << story();
    time_scale.set(1);
    const size_t desk_mark = dj.size(), client_mark = cj.size();
    proxy.tell("cut");
    proxy.tell("pass");
    ASSERT_TRUE(both_heard("session_connect", desk_mark, client_mark, 120000)) << story();
    commands_flow("after the cut");
    EXPECT_TRUE(wait_both_status("up", 120000)) << story();
    EXPECT_EQ(desk->status(), "continue");
    EXPECT_EQ(client->status(), "continue");
}

}  // namespace

namespace {

TEST_F(session_relay, a_link_silent_past_two_more_rounds_is_closed_and_reconnects) {
    forwarder proxy(relay->port);
    via = proxy.address();
    meet();
    ASSERT_TRUE(wait_both_status("up", 60000)) << story();
    // Half-open links: nothing passes and nothing closes them. After the
    // "down" report and two more watchdog rounds of silence each side
    // closes its link itself, and its reconnect waits behind the hold.
    time_scale.set(8);
    const size_t desk_mark = dj.size(), client_mark = cj.size();
    const int64_t held = tovu::relative_time();
    proxy.tell("hold");
    ASSERT_TRUE(wait_both_status("down", 120000)) << story();
    ASSERT_TRUE(both_heard("broken", desk_mark, client_mark, 120000)) << story();
    EXPECT_GE(tovu::relative_time() - held, 80000 - 3000);
    time_scale.set(1);
    proxy.tell("pass");
    ASSERT_TRUE(both_heard("session_connect", desk_mark, client_mark, 120000)) << story();
    commands_flow("after the silence");
}

TEST_F(session_relay, a_desk_follows_the_servers_geo_redirect_once) {
    relay.reset(new at_test::relay({"--settings", dir / "relay.json", "--georeconnect"}));
    // The wildcard becomes random letters, which no resolver knows: a web
    // proxy takes every name to the relay.
    forwarder web(relay->port, 0, true);
    headless_session::options o;
    o.relay = "x*.relay.test:" + std::to_string(relay->port);
    o.key_folder = keys;
    o.username = "alice";
    o.password = "pass word";
    o.connect_options = {{"force", "https-proxy"}, {"http_proxy", web.address()}, {"noreadopt", "1"}};
    journal& j = dj;
    desk = begin(headless_session::create(o, j.recorder()), j);
    ASSERT_TRUE(has_code(dj, desk.get())) << story() << relay->log();
    client = start(false, cj, desk->code());
    ASSERT_TRUE(joined()) << story();
    EXPECT_EQ(logged_count("doing georeconnect..."), 1u);
    // Only the first request asked; the redirected one went to a new name.
    const std::string log = relay->log();
    EXPECT_NE(log.find("Check-Last-Public-Ip: ?"), std::string::npos) << log;
    EXPECT_EQ(log.find("Check-Last-Public-Ip"), log.rfind("Check-Last-Public-Ip")) << log;
    const std::vector<std::string> names = web.names();
    ASSERT_EQ(names.size(), 2u);
    // The first name is random; the second carries the public address
    // the first answer gave.
    const std::string domain = ".relay.test:" + std::to_string(relay->port);
    EXPECT_EQ(names[0].size(), 8 + domain.size()) << names[0];
    EXPECT_EQ(names[1].compare(0, 5, "xmyip"), 0) << names[1];
    for (const std::string& name : names)
        EXPECT_EQ(name.compare(name.size() - domain.size(), domain.size(), domain), 0) << name;
    EXPECT_EQ(desk->config()->get("connection.to"), "1");
    commands_flow("after the redirect");
}

}  // namespace
