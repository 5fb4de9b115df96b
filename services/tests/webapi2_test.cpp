// The web API client against the relay's "WEBAPI2": login makes the token
// the relay's session, calls queued while connecting go out in order, a
// reconnect after the relay cut every connection sends the parameter map
// with the echo ahead of the queued calls, and the token rules of the
// answers (login, logout, invalid session) as a table.
#include "services/webapi2.h"

#include <gtest/gtest.h>

#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "tovu-rpt/tests/test_support.h"
#include "services/tests/web_support.h"

namespace {

velmora_test::netbuf_start g_netbuf;

using tovu::webapi2::string_map;
using vorqjson::element;

using web_test::admin_result;
using web_test::json;

// The relay with one web user, and the answers of its admin commands.
struct web_relay {
    web_relay() : relay(settings_args()) {}
    static std::vector<std::string> settings_args() {
        static velmora_test::temp_dir dir("websettings");
        velmora_test::write_file(dir / "settings.json", R"({"users": {"alice": "correct horse"},
            "web_sessions": {"alice": [{"databaseId": "101", "status": "active", "name": "one"}]}})");
        return {"--settings", dir / "settings.json"};
    }
    element admin(const std::string& command) const {
        return admin_result(relay.admin(command));
    }
    // The frames the relay received, as "method params-hs argument".
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        const element all = admin("webapi-frames");
        for (const element& f : *all.c_array()) {
            const element* hs = f.c_get("params.hs");
            out.push_back(*f.c_get("method")->c_string() + " " +
                          (f.c_get("params") && !f.c_get("params")->is_null() ? (hs ? "hs" : "map") : "-") +
                          " " + f.c_get("argument")->to_javascript());
        }
        return out;
    }
    std::string address() const { return relay.address(); }

    at_test::private_store store;
    at_test::no_system_proxies proxies;
    at_test::relay relay;
};

struct recording_sink : tovu::webapi2::i_sink {
    void connected() override { events.add("connected", ""); }
    void connected(const string_map&) override { events.add("connected", "options"); }
    void closed(const tovu::exception& reason) override { events.add("closed", reason.description()); }
    void session_token_changed(const std::string& token) override { events.add("token", token); }
    velmora_test::event_recorder events;
};

element login_argument(const std::string& password = "correct horse") {
    return json(R"({"login": "alice", "password": ")" + password + "\"}");
}

TEST(WebApi2, LoginQueuedCallsAndReconnectCarryTheToken) {
    web_relay r;
    velmora_test::log_capture log;
    tovu::refc_obj<tovu::webapi2::i_client> client = tovu::webapi2::create({{"connect", r.address()}}, {});
    // Three calls made before the channel is open go out in their order.
    auto login = client->call("utils/login/1", login_argument());
    auto first = client->call("utils/echo/1", json(R"({"n": 1})"));
    auto second = client->call("utils/echo/1", json(R"({"n": 2})"));
    const element answer = login.sync(60000, true);
    EXPECT_EQ(*second.sync(60000, true).c_get("data.n")->c_number(), 2);
    EXPECT_EQ(*first.get().c_get("data.n")->c_number(), 1);
    const std::string sid = *answer.c_get("data.sid")->c_string();
    EXPECT_EQ(client->session_token(), sid);
    EXPECT_EQ(r.admin("webapi-tokens").c_object()->size(), 1u);
    EXPECT_EQ(r.frames(), (std::vector<std::string>{"utils/login/1 - {\"login\":\"alice\",\"password\":\"***\"}",
                                                     "utils/echo/1 - {\"n\":1}", "utils/echo/1 - {\"n\":2}"}));
    EXPECT_FALSE(log.has("correct horse"));
    EXPECT_FALSE(log.has(sid));

    // The relay cuts every connection; the next calls make a new client whose
    // first frame is the echo with the map and the token.
    r.admin("kill-conns");
    ASSERT_TRUE(log.wait_for("closed: broken"));
    auto after = client->call("utils/echo/1", json(R"({"n": 3})"));
    auto list = client->call("velmora/session/list/1", json(R"({"status": "any"})"));
    EXPECT_EQ(*after.sync(60000, true).c_get("data.n")->c_number(), 3);
    const element sessions = list.sync(60000, true);
    EXPECT_EQ(sessions.c_get("data.databaseIds")->to_javascript(), "[\"101\"]");
    const std::vector<std::string> frames = r.frames();
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[3], "utils/echo/1 hs null");
    // The proxy gave the new client the remembered map, so the queued call
    // carries it too.
    EXPECT_EQ(frames[4], "utils/echo/1 hs {\"n\":3}");
    EXPECT_EQ(frames[5], "velmora/session/list/1 - {\"status\":\"any\"}");
    EXPECT_EQ(client->session_token(), sid);
    EXPECT_FALSE(log.has(sid));
}

TEST(WebApi2, TokenEndsWithLogoutFailedLogoutAndInvalidSession) {
    web_relay r;
    tovu::refc_obj<recording_sink> sink(new recording_sink);
    tovu::refc_obj<tovu::webapi2::i_client> client =
        tovu::webapi2::create({{"connect", r.address()}, {"noping", ""}}, sink);
    const std::string sid = *client->call("utils/login/1", login_argument()).sync(60000, true).c_get("data.sid")->c_string();
    EXPECT_TRUE(sink->events.happened("token", sid));
    EXPECT_TRUE(sink->events.happened("connected", "options"));

    // The relay no longer knows the token: the answer says so and the client
    // forgets it.
    client->set_params({{"hs", "forgotten"}});
    const element invalid = client->call("utils/echo/1", json("{}")).sync(60000, true);
    EXPECT_EQ(*invalid.c_get("result.errors._")->c_string(), "/webapi/invalid-session");
    EXPECT_EQ(client->session_token(), "");
    EXPECT_EQ(sink->events.times("token", "").size(), 1u);

    // A logout the relay fails still erases the token, and its future fails.
    client->set_params({{"hs", "forgotten"}});
    auto logout = client->call("utils/logout/1", element());
    EXPECT_NE(velmora_test::error_of([&] { logout.sync(60000, false); }), velmora_test::no_error);
    EXPECT_EQ(sink->events.times("token", "").size(), 2u);
    EXPECT_EQ(client->session_token(), "");

    // A real logout ends the relay's session.
    client->set_params({{"hs", sid}});
    client->call("utils/logout/1", element()).sync(60000, true);
    EXPECT_EQ(client->session_token(), "");
    EXPECT_TRUE(r.admin("webapi-tokens").c_object()->empty());
    EXPECT_EQ(sink->events.times("token", "").size(), 3u);

    client->stop();
    EXPECT_TRUE(sink->events.wait("closed", "stop"));
    EXPECT_EQ(velmora_test::error_of([&] { client->call("utils/echo/1", element()); }), ":Error in 'call_int'");
}

TEST(WebApi2, NoServerClosesWithCannotConnect) {
    at_test::private_store store;
    at_test::no_system_proxies proxies;
    tovu::refc_obj<recording_sink> sink(new recording_sink);
    // A port nobody listens on: the relay's, after it ended.
    std::string address;
    {
        at_test::relay gone;
        address = gone.address();
    }
    tovu::refc_obj<tovu::webapi2::i_client> client =
        tovu::webapi2::create({{"connect", address}, {"connect_timeout", "2"}, {"retry", "0"}}, sink);
    auto f = client->call("utils/echo/1", element());
    EXPECT_EQ(velmora_test::error_of([&] { f.sync(120000, false); }), "cannot connect");
    EXPECT_TRUE(sink->events.wait("closed", "cannot connect"));
}

struct token_case {
    const char* method;
    const char* answer;
    bool changed;
    const char* token;  // null: none
};

TEST(WebApi2, AnswersChangeTheTokenByTheirRules) {
    const token_case cases[] = {
        {"utils/login/1", R"({"data": {"sid": "abc"}})", true, "abc"},
        {"utils/login/1", R"({"data": {"sid": ""}})", true, nullptr},
        {"utils/login/1", R"({"data": {"sid": 5}})", true, nullptr},
        {"utils/login/1", R"({"result": {"hs": "ignored"}})", false, nullptr},
        {"utils/logout/1", R"({})", true, nullptr},
        {"utils/logout/1", R"({"result": {"hs": "kept"}})", true, "kept"},
        {"utils/echo/1", R"({"result": {"hs": "new"}})", true, "new"},
        {"utils/echo/1", R"({"result": {"errors": {"_": "/webapi/invalid-session"}}})", true, nullptr},
        {"utils/echo/1", R"({"result": {"errors": {"_": "/webapi/other"}}})", false, nullptr},
        {"utils/echo/1", R"({"data": {"sid": "x"}})", false, nullptr},
    };
    for (const token_case& c : cases) {
        const element result = json(c.answer);
        bool changed = !c.changed;
        const std::string* token = reinterpret_cast<const std::string*>(1);
        tovu::webapi2::process_return_data(result, c.method, changed, token);
        EXPECT_EQ(changed, c.changed) << c.method << " " << c.answer;
        EXPECT_EQ(token ? *token : std::string("(none)"), c.token ? c.token : "(none)") << c.answer;
        string_map params{{"hs", "old"}, {"other", "1"}};
        if (changed) {
            tovu::webapi2::process_return_data_hs(params, token);
            EXPECT_EQ(params.count("hs"), c.token ? 1u : 0u);
            EXPECT_EQ(params.count("other"), 1u);
        }
    }
}

TEST(WebApi2, RequestFrameReadsBackInItsOrder) {
    const string_map params{{"hs", "t"}, {"lang", "en"}};
    netbuf request = tovu::webapi2::make_request("utils/echo/1", json(R"({"a": [1, "x"]})"), &params);
    std::string method;
    int length = -1;
    tovu_packet<std::string>::pop(request, method);
    tovu_packet<int>::pop(request, length);
    EXPECT_EQ(method, "utils/echo/1");
    element argument;
    netbuf body(request, request.size() - length, length);
    argument.pop(body, false);
    EXPECT_EQ(argument.to_javascript(), "{\"a\":[1,\"x\"]}");
    request.erase_back(length);
    string_map read;
    tovu_packet<string_map>::pop(request, read);
    EXPECT_EQ(read, params);
    EXPECT_TRUE(request.empty());
}

}  // namespace
