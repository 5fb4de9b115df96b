// The grid of a page and its web API through the local relay: selection and
// the server page, the language every client carries, a web session tried
// and ended with the login page following it, the keep-alive echo, a broken
// channel, and the grid's helpers for pages.
#include <gtest/gtest.h>

#include <QJSEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <atomic>
#include <memory>

#include "common/state_host.h"
#include "tovu-rpt/config_store.h"
#include "qml_velmora/qml_types.h"
#include "qml_velmora/tests/page_fixture.h"
#include "qml_velmora/vorq_state.h"
#include "services/tests/web_support.h"
#include "tovu-rpt/timer.h"
#include "services/webapi2.h"

namespace {

using page_test::env;
using page_test::run_until;
using page_test::settle;
using page_test::shown_window;
using vorqjson::element;
using web_test::json;

// A page opened with grid as the user's default grid.
struct grid_page {
    // Declared before the view and set up before the constructor's body, so it also catches the
    // lines logged while the page opens.
    velmora_test::log_capture log;
    VorqQuickView* view = nullptr;
    explicit grid_page(const std::string& grid = "local") {
        env();
        // The default has to be in place before the page opens, because the page prepares its grid
        // while opening. An empty name opens it without a grid.
        xstd::set_config_string_ex(xstd::storage_user, "Velmora\\default_grid", grid, xstd::storage_memory);
        view = openQMLFile("qml/page.qml", false, "");
    }
    ~grid_page() { delete view; }
};

// Asks the relay itself what it received, so the tests check what was sent and not what the client
// believes it sent.
element frames() { return web_test::admin_result(env().relay->admin("webapi-frames")); }

// The frames of method, oldest first.
std::vector<element> frames_of(const std::string& method) {
    // Fetches the frames afresh on each call. An answer that is not an array gives an empty list,
    // so callers using back() must first have had a call of that method answered.
    std::vector<element> out;
    const element all = frames();
    if (const vorqjson::array_type* a = all.c_array())
        for (const element& f : *a)
            if (const element* m = f.c_get("method"))
                if (m->c_string() && *m->c_string() == method) out.push_back(f);
    return out;
}

std::string text(const element& e, const std::string& path) {
    // The path is dotted and reaches into nested objects, as in "params.hl".
    std::string out;
    vorqjson::simplify(e.c_get(path), out);
    return out;
}

element empty_object() {
    element e;
    e.make_object();
    return e;
}

std::string call(const std::string& method) {
    // The method's name decides which service's client is used. settle keeps handling GUI events
    // while it waits, and an error comes back as text starting with "failed: ".
    return settle(VorqQuickView::getClient("local", method)->call(method, empty_object()));
}

// The relay's digest of a token, as its frames show one.
std::string digest(const std::string& token) {
    // Worked out by Python, so the expected value does not depend on the program's own hashing.
    // The empty end keeps a newline out of the result.
    return velmora_test::run("python3 -c 'import hashlib,sys; print(\"#\" + hashlib.sha256(sys.argv[1].encode())"
                             ".hexdigest()[:12], end=\"\")' " +
                             token);
}

// Fault of the Part: the server page's window prepares the same default grid
// while the grid is being made.
TEST(PageGrids, NewDefaultGridOpensItsServerPageOnceAndSelectionKeepsItsRules) {
    grid_page p;
    ASSERT_NE(p.view, nullptr);
    // The page's opening is counted by its log line; the count is checked again after the
    // selections below.
    EXPECT_EQ(p.log.count("VorqQuickView: opening: qml/server.qml"), 1u);
    EXPECT_EQ(p.view->gridGet().toStdString(), "local");

    // Choosing the current grid again succeeds without opening its server page a second time.
    // Empty and unknown names are refused and leave the selection as it was.
    EXPECT_TRUE(p.view->gridSelect("local"));
    EXPECT_FALSE(p.view->gridSelect(""));
    EXPECT_FALSE(p.view->gridSelect("nowhere"));
    EXPECT_EQ(p.view->gridGet().toStdString(), "local");
    EXPECT_EQ(p.log.count("VorqQuickView: opening: qml/server.qml"), 1u);

    env().store_grid("my grid.1");
    EXPECT_TRUE(p.view->gridSelect("my grid.1"));
    EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, "Velmora\\default_grid"), "my grid.1");
    // The escaped form turns the space into "+" and the dot into "%2e". The dot matters because
    // configuration paths use it as their separator, as in "grids.my+grid%2e1.user.id" below.
    EXPECT_EQ(p.view->gridGet(true).toStdString(), "my+grid%2e1");
    EXPECT_EQ(p.view->gridGet(false).toStdString(), "my grid.1");
    EXPECT_EQ(p.log.count("VorqQuickView: opening: qml/server.qml"), 2u);

    velmora::configuration_ptr root = velmora::configuration_simple("");
    const struct {
        const char* id;    // "grids.<G>.user.id"; null: none
        const char* user;  // "config.auth.user"; null: none
        const char* expected;
    } users[] = {
        {nullptr, nullptr, ""},
        {"", "joe", "joe"},
        {"ann", "joe", "ann"},
        {nullptr, "joe", "joe"},
    };
    // The grid's own user id comes before the logged-in user, and an empty id counts as none: ""
    // with "joe" gives "joe".
    for (const auto& u : users) {
        // Both keys are cleared for each row, so a null means the key is absent and nothing
        // carries over from the row before.
        root->erase("grids.my+grid%2e1.user");
        root->erase("config.auth.user");
        if (u.id) root->set("grids.my+grid%2e1.user.id", u.id);
        if (u.user) root->set("config.auth.user", u.user);
        EXPECT_EQ(p.view->getFullUser().toStdString(), u.expected) << (u.id ? u.id : "-") << (u.user ? u.user : "-");
    }
    // The last row left no grid id, so this value alone decides; a number is not taken as a user
    // name.
    root->set_element("config.auth.user", json("5"));
    EXPECT_EQ(p.view->getFullUser(), "");
}

// The server the command line names is recorded by the page's address check
// after its window was made: the window's grid services then take that grid
// without the page selecting it.
TEST(PageGrids, CommandLineServerIsTheRunsGridOnceRecorded) {
    grid_page p("");
    ASSERT_NE(p.view, nullptr);
    EXPECT_EQ(p.view->gridGet().toStdString(), "");
    velmora::configuration_ptr root = velmora::configuration_simple("");
    root->set("config.skip_start.proxy-address", env().relay->address());
    const plugin::state actions = velmora_qml::gui_root_state();
    element args;
    *(*args.make_object())["connect"].make_string() = env().relay->address();
    // Plays the page's address check: the callback makes a grid for the address, names it in
    // "grid_conf" and records it as the user's default.
    const std::string answer = settle(actions.state_callback_invoke("new.server_address", args, true));
    element r;
    element::parse_json(r, answer.data(), int(answer.size()));
    const std::string grid = text(r, "grid_conf");
    ASSERT_FALSE(grid.empty()) << answer;
    EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, "Velmora\\default_grid"), grid);

    // A web session tried from a state item of the page goes to that grid.
    VorqState::init();
    // Hands the state items the two functions through which they reach the page's grid and its
    // sessions.
    velmora_qml::set_grid_calls({&VorqQuickView::getClient, &VorqQuickView::trySession});
    QQmlComponent item(p.view->engine());
    item.setData("import Velmora 1.0\nVorqState { }\n", QUrl());
    // Created in the page's own root context, which ties it to this window. It is declared after
    // p, so it is destroyed before the view and its engine.
    std::unique_ptr<QObject> state(item.create(p.view->rootContext()));
    ASSERT_NE(state, nullptr) << item.errorString().toStdString();
    const std::string sid = text(web_test::admin_result(env().relay->admin("web-token alice")), "sid");
    // An empty function serves as both callbacks; success is seen from the token appearing in the
    // configuration instead.
    QJSValue done = p.view->engine()->evaluate("(function(r) {})");
    ASSERT_TRUE(QMetaObject::invokeMethod(state.get(), "trySession", Q_ARG(QString, QString::fromStdString(sid)),
                                          Q_ARG(QJSValue, done), Q_ARG(QJSValue, done)));
    ASSERT_TRUE(run_until([&] { return root->get("config.auth.weblogin") == sid; })) << p.log.text();
    EXPECT_EQ(p.view->gridGet().toStdString(), grid);

    // A page service of another window made before: its session list too.
    grid_page other("");
    // Opening this window with an empty grid has just overwritten the default, so the recorded
    // grid is put back once the window exists.
    xstd::set_config_string_ex(xstd::storage_user, "Velmora\\default_grid", grid, xstd::storage_memory);
    other.view->stateSyncVelmoraSessions("");
    EXPECT_EQ(other.view->gridGet().toStdString(), grid);
    root->erase("config.skip_start");
}

TEST(PageGrids, AuthResponseIsTheDigestOfChallengeAndPasswordDigest) {
    grid_page p;
    const struct {
        const char* auth;
        const char* password;
    } cases[] = {{"00112233445566778899aabbccddeeff", "correct horse"},
                 {"DEADBEEF", ""},
                 {"abc", "odd length stays text"},
                 {"zz10", "not hex is zero"}};
    // The expected response is md5(challenge bytes + md5(password)). An even-length challenge is
    // read as hex with other characters as 0, so "zz10" becomes the bytes 00 10; the odd-length
    // "abc" stays three letters.
    for (const auto& c : cases) {
        const std::string reference = velmora_test::run(
            "python3 -c 'import hashlib,sys\n"
            "def h(t):\n"
            "  if len(t) % 2: return t.encode()\n"
            "  d = lambda ch: int(ch, 16) if ch in \"0123456789abcdefABCDEF\" else 0\n"
            "  return bytes(d(t[i]) * 16 + d(t[i + 1]) for i in range(0, len(t), 2))\n"
            "print(hashlib.md5(h(sys.argv[1]) + hashlib.md5(sys.argv[2].encode()).digest()).hexdigest(), end=\"\")' " +
            velmora_test::quote(c.auth) + " " + velmora_test::quote(c.password));
        const std::string md5 = velmora_test::run(
            "python3 -c 'import hashlib,sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest(), end=\"\")' " +
            velmora_test::quote(c.password));
        EXPECT_EQ(p.view->getOstrevoConnectAuthResponse(c.auth, c.password).toStdString(), reference) << c.auth;
        // With the last argument true the password is given as its hex MD5, and the response must
        // come out the same.
        EXPECT_EQ(p.view->getOstrevoConnectAuthResponse(c.auth, QString::fromStdString(md5), true).toStdString(),
                  reference)
            << c.auth;
    }
}

TEST(PageGrids, EveryClientOfTheGridCarriesTheNewLanguage) {
    grid_page p;
    EXPECT_NE(call("utils/echo/1").find("\"OK\""), std::string::npos);
    // The preparation's echoes went to both services, each with a language.
    const std::vector<element> echoes = frames_of("utils/echo/1");
    // Two echoes come from the preparation, one per service, and the third from the call above.
    ASSERT_GE(echoes.size(), 3u);
    for (const element& e : echoes) EXPECT_NE(e.c_get("held.hl"), nullptr) << e.to_javascript();

    // The clients exist by now, so the change has to reach connections already in use and not just
    // new ones.
    p.view->settingsSet("main.language", "de");
    call("ostrevo/computer/search/");
    // Placed between the two service calls on purpose: it must travel on the connection of the
    // search before it, which the last check confirms.
    call("utils/echo/1");
    call("velmora/session/list/1");
    const element ostrevo = frames_of("ostrevo/computer/search/").back();
    const element velmora = frames_of("velmora/session/list/1").back();
    EXPECT_EQ(text(ostrevo, "params.hl"), "de") << ostrevo.to_javascript();
    EXPECT_EQ(text(velmora, "params.hl"), "de") << velmora.to_javascript();
    const auto conn = [](const element& f) { return f.c_get("conn")->to_javascript(); };
    EXPECT_NE(conn(ostrevo), conn(velmora));
    // "API" goes to the service asked for last.
    EXPECT_EQ(conn(frames_of("utils/echo/1").back()), conn(ostrevo));
}

TEST(PageGrids, WebSessionOpensTheLoginPageAndTheLogoutClosesIt) {
    grid_page p;
    const std::string sid = text(web_test::admin_result(env().relay->admin("web-token alice")), "sid");
    ASSERT_EQ(sid.size(), 32u);
    // An unknown grid and an empty token end in the same error, which settle shows after its
    // "failed: " prefix.
    EXPECT_EQ(settle(VorqQuickView::trySession("nowhere", sid)), "failed: :Error in 'try_session'");
    EXPECT_EQ(settle(VorqQuickView::trySession("local", "")), "failed: :Error in 'try_session'");

    const std::string answer = settle(VorqQuickView::trySession("local", sid));
    EXPECT_NE(answer.find("\"OK\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("alice"), std::string::npos) << answer;
    velmora::configuration_ptr root = velmora::configuration_simple("");
    // The token is stored twice, for the run as a whole and under its grid; the logout has to
    // remove both.
    EXPECT_EQ(root->get("config.auth.weblogin"), sid);
    EXPECT_EQ(root->get("grids.local.auth.weblogin"), sid);
    const element query = frames_of("utils/users/query/1").back();
    // The relay shows tokens as digests in its frames, so the sent token is compared in that form.
    EXPECT_EQ(text(query, "held.hs"), digest(sid));
    EXPECT_NE(query.c_get("held.hl"), nullptr);
    ASSERT_TRUE(run_until([] { return shown_window("Velmora login") != nullptr; }));
    EXPECT_NE(page_test::xdotool_search("Velmora login"), "");

    // The relay ends the session in the answer to a logout.
    EXPECT_NE(call("utils/logout/1").find("\"OK\""), std::string::npos);
    ASSERT_TRUE(run_until([] { return shown_window("Velmora login") == nullptr; }));
    EXPECT_EQ(page_test::xdotool_search("Velmora login"), "");
    element gone;
    // get_element returning false means that the key is gone, not merely emptied.
    EXPECT_FALSE(root->get_element("config.auth.weblogin", gone));
    EXPECT_FALSE(root->get_element("grids.local.auth.weblogin", gone));

    EXPECT_TRUE(p.log.has("session: session resolved: "));
    // The log must report the session without containing the token itself.
    EXPECT_FALSE(p.log.has(sid));
}

TEST(PageGrids, KeepAliveEchoRunsOnlyWhileLoggedIn) {
    // Set before the page opens, so the timers it starts run on the same scale as the test's own
    // periods.
    velmora_test::scoped_time_scale scale(20);
    grid_page p;
    // Periods of the same length mark the time; they run on the GUI thread,
    // which keeps handling its events (and so its watchdog) meanwhile.
    size_t ticks = 0;
    struct tick {
        size_t* count;
        void run() { ++*count; }
    };
    int64_t id = -1;
    tovu::schedule_task_executor(&id, 30000, tovu::periodic, qt_gui_executor(false),
                                 tovu::runnable_f<tick>::make(new tick{&ticks}));
    size_t seen = 0;
    const auto periods = [&](size_t n) {
        // Targets add up over the calls: 4, 8, 9 and 13 ticks. Ticks that pass during the calls in
        // between count towards the next target.
        seen += n;
        ASSERT_TRUE(run_until([&] { return ticks >= seen; }));
    };
    const auto echoes = [] { return frames_of("utils/echo/1").size(); };

    periods(4);
    const size_t prepared = echoes();
    // The two echoes of the preparation; four periods without a login have added none.
    EXPECT_EQ(prepared, 2u);

    const std::string sid = text(web_test::admin_result(env().relay->admin("web-token alice")), "sid");
    EXPECT_NE(settle(VorqQuickView::trySession("local", sid)).find("\"OK\""), std::string::npos);
    periods(4);
    // One echo after the login, then the keep-alive ones.
    EXPECT_GE(echoes(), prepared + 3);

    call("utils/logout/1");
    // Gives an echo that was under way at the logout time to arrive before the baseline is taken.
    periods(1);
    const size_t logged_out = echoes();
    periods(4);
    EXPECT_EQ(echoes(), logged_out);
    // The task holds a pointer to the local counter, so it must be cancelled before the test
    // returns.
    tovu::cancel_task(id);
}

// Records the state of the grid's "Velmora" service at each change.
class service_watcher : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    int32_t notify(xapi_in<std::string>) override {
        // The notified path is ignored and the current state is read instead. Repeats are dropped,
        // so one "connected" is recorded however many notifications it causes; an empty state at
        // the start isn't recorded either.
        const std::string state = velmora::configuration_simple("grids.local.service")->get("Velmora");
        if (state != m_last) events.add("state", state);
        m_last = state;
        return 0;
    }
    velmora_test::event_recorder events;

private:
    std::string m_last;
};

TEST(PageGrids, BrokenChannelIsMadeAgainByTheNextCall) {
    env();
    tovu_abi::refc_obj<service_watcher> watcher(new service_watcher);
    plugin::state root(velmora::create_state(""));
    // Registered before the page opens; otherwise the first "connecting" could be missed and the
    // sequence checked at the end would not match.
    root.state_notify_add("grids.local.service", watcher.get(), false);
    grid_page p;
    ASSERT_TRUE(watcher->events.wait("state", "connected"));
    const std::string broken = env().relay->admin("webapi-break");
    // Two broken channels, one for each of the grid's services.
    EXPECT_NE(broken.find("\"broken\": 2"), std::string::npos) << broken;
    ASSERT_TRUE(watcher->events.wait("state", "broken"));
    // Remembers how many events there are, so the wait after the next call can't be satisfied by
    // the first "connected".
    const size_t at = watcher->events.get().size();

    // No session was tried here, so "not_logged_in" is the relay's own answer and shows that the
    // call got through on a new channel.
    EXPECT_NE(call("velmora/session/list/1").find("not_logged_in"), std::string::npos);
    ASSERT_TRUE(watcher->events.wait("state", "connected", 60000, at));
    std::vector<std::string> states;
    for (const auto& e : watcher->events.get()) states.push_back(e.value);
    EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected", "broken", "connecting", "connected"}));
    root.state_notify_del("grids.local.service", watcher.get());
}

}  // namespace
