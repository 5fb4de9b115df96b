// The session lists against the relay's web API: the server's sessions by
// status group merged with local events under "grids.<grid>.sessions", and
// an error answer shown once through "message.async", holding queries off
// for five minutes of (scaled) time.
#include "services/sessions_updater.h"

#include <gtest/gtest.h>

#include "common/plugin_client.h"
#include "common/state_host.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "tovu-rpt/tests/test_support.h"
#include "services/tests/web_support.h"

namespace {

velmora_test::netbuf_start g_netbuf;

using vorqjson::element;

using web_test::admin_result;
using web_test::json;

std::vector<std::string> relay_args(const velmora_test::temp_dir& dir) {
    velmora_test::write_file(dir / "settings.json", R"({"users": {"alice": "correct horse"},
        "web_sessions": {"alice": [
            {"databaseId": "101", "status": "waiting for client", "name": "one"},
            {"databaseId": "102", "status": "waiting for client", "name": "two"},
            {"databaseId": "103", "status": "active", "name": "three"}]}})");
    return {"--settings", dir / "settings.json"};
}

// Records the grid's whole session list at every change.
class sessions_watcher : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    explicit sessions_watcher(const std::string& path)
        : m_path(path), m_root(velmora::create_state("")) {}
    int32_t notify(xapi_in<std::string>) override {
        events.add("list", text());
        return 0;
    }
    std::string text() const {
        element e;
        m_root.state_get(m_path, e);
        return e.to_javascript();
    }
    // Waits until the list, as JSON text, holds every part.
    bool wait(const std::vector<std::string>& parts, const std::vector<std::string>& absent = {}) {
        return events.wait_for([&](const std::vector<velmora_test::event_recorder::entry>& all) {
            if (all.empty())
                return false;
            const std::string& last = all.back().value;
            for (const std::string& p : parts)
                if (last.find(p) == std::string::npos)
                    return false;
            for (const std::string& p : absent)
                if (last.find(p) != std::string::npos)
                    return false;
            return true;
        });
    }
    velmora_test::event_recorder events;

private:
    std::string m_path;
    plugin::state m_root;
};

// Answers "message.async" on the grid's node and records the texts.
class message_handler : public plugin::state_callback_proxy {
public:
    element handle_callback_(const std::string&, const element& args) override {
        std::string text;
        vorqjson::simplify(args.c_get("text"), text);
        events.add("message", text);
        return element();
    }
    velmora_test::event_recorder events;
};

struct updater_fixture {
    explicit updater_fixture(const std::string& grid)
        : relay(relay_args(dir)),
          path(velmora::sessions_state_path(grid)),
          watcher(new sessions_watcher(path)),
          handler(new message_handler),
          client(tovu::webapi2::create({{"connect", relay.address()}, {"noping", ""}}, {})),
          updater(velmora::get_sessions_updater(grid)) {
        plugin::state(velmora::create_state("")).state_notify_add(path, watcher.get(), false);
        handler->state_init(velmora::create_state(""));
        handler->state_callback_add(path + ".message.async");
        client->call("utils/login/1", json(R"({"login": "alice", "password": "correct horse"})")).sync(60000, true);
    }
    ~updater_fixture() {
        handler->state_callback_clear();
        plugin::state(velmora::create_state("")).state_notify_del(path, watcher.get());
    }

    velmora_test::temp_dir dir{"sessions"};
    at_test::private_store store;
    at_test::no_system_proxies proxies;
    at_test::relay relay;
    std::string path;
    tovu_abi::refc_obj<sessions_watcher> watcher;
    tovu::refc_obj<message_handler> handler;
    tovu::refc_obj<tovu::webapi2::i_client> client;
    tovu::refc_obj<velmora::i_sessions_updater> updater;
};

TEST(SessionsUpdater, ServerListMergesWithLocalSessions) {
    updater_fixture f("grid one/2");
    EXPECT_EQ(f.path, "grids.grid+one%2f2.sessions");
    // A session of this program the server does not list yet.
    f.updater->session_started("900", "/sessions/900");
    f.updater->set_code("900", "123456789");
    ASSERT_TRUE(f.watcher->wait({R"("900":{"code":"123456789","createdOn":)", R"("dbid":"900","owner":"true",)",
                                 R"("path":"/sessions/900","status":"waiting for client")"}));
    // 102 runs here and is active: the server's "waiting for client" shows
    // as "active".
    f.updater->session_started("102", "/sessions/102");
    f.updater->session_active("102");
    f.updater->update(f.client);
    ASSERT_TRUE(f.watcher->wait({R"("101":{"databaseId":"101","name":"one","status":"waiting for client"})",
                                 R"("102":{"databaseId":"102","name":"two","path":"/sessions/102","status":"active"})",
                                 R"("103":{"databaseId":"103","name":"three","status":"active"})", R"("900":)"}))
        << f.watcher->text();
    const element frames = admin_result(f.relay.admin("webapi-frames"));
    size_t infos = 0;
    for (const element& fr : *frames.c_array())
        infos += *fr.c_get("method")->c_string() == "velmora/session/info/1";
    EXPECT_EQ(infos, 3u);

    // The server drops 101 and 102; 102 still runs here and stays.
    f.relay.admin(R"(web-sessions alice '[{"databaseId": "103", "status": "active", "name": "three"}]')");
    f.updater->mark_all_dirty();
    f.updater->update(f.client);
    ASSERT_TRUE(f.watcher->wait({R"("102":)", R"("103":)"}, {R"("101":)"}))
        << f.watcher->text();
    f.updater->session_ended("900");
    ASSERT_TRUE(f.watcher->wait({R"("102":)"}, {R"("900":)"})) << f.watcher->text();
}

TEST(SessionsUpdater, ErrorAnswerIsShownOnceAndHoldsQueriesOff) {
    updater_fixture f("grid two");
    velmora_test::log_capture log;
    f.relay.admin(R"(web-error '{"code": "limit", "description": "Too many queries."}')");
    {
        velmora_test::scoped_time_scale slow(1);
        f.updater->update(f.client);
        ASSERT_TRUE(f.handler->events.wait("message", "Too many queries."));
        EXPECT_TRUE(log.wait_for("error during session query: limit"));
        // Within the hold-off a further update only refreshes the client.
        f.updater->mark_dirty("103");
        f.updater->update(f.client);
    }
    f.relay.admin("web-error");
    // Five minutes pass at a 1000-fold pace; the dirty id then starts a pass.
    velmora_test::scoped_time_scale fast(1000);
    ASSERT_TRUE(f.watcher->wait({R"("103":{"databaseId":"103")"})) << f.watcher->text();
    EXPECT_EQ(f.handler->events.times("message", "Too many queries.").size(), 1u);
    // The query of the first pass and the one after the hold-off, no other.
    size_t lists = 0;
    const element frames = admin_result(f.relay.admin("webapi-frames"));
    for (const element& fr : *frames.c_array())
        lists += *fr.c_get("method")->c_string() == "velmora/session/list/1";
    EXPECT_EQ(lists, 2u);
}

}  // namespace
