// The window's services for pages: the grid's session list from the relay in
// a list page, notifications for the root handler page, a second instance
// to join with, the mail program and the log, through real processes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QVariantMap>

#include "services/app_shell.h"
#include "tovu-rpt/clocks.h"
#include "common/configuration.h"
#include "QtUtils/tr_engine_translator.h"
#include "common/product.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/sysfacts.h"
#include "qml_velmora/tests/page_fixture.h"
#include "services/tests/web_support.h"
#include "qml_velmora/qml_types.h"

namespace {

using page_test::env;
using page_test::run_until;
using page_test::settle;

// A page of the test bundle opened as the user's default grid's.
VorqQuickView* open_page(const std::string& page, const std::string& state = std::string()) {
    env();
    // The initialiser of a function-local static runs once per process, so VorqState::init() is
    // called for the first page opened and skipped for later ones. The comma expression merely
    // gives the static a value to hold.
    static bool types = (VorqState::init(), true);
    (void)types;
    // Set before openQMLFile, so that the value is in place by the time the page opens.
    xstd::set_config_string_ex(xstd::storage_user, "Velmora\\default_grid", "local", xstd::storage_memory);
    return openQMLFile(page, false, state);
}

// Asks the page's own QML function "shown" for its rows as text, such as
// "11:active:one,12:paused:two". Should the call fail, out stays an invalid QVariant and the
// result is "", which shows up as a plain mismatch in the caller.
QString shown(VorqQuickView* view) {
    QVariant out;
    QMetaObject::invokeMethod(view->rootObject(), "shown", Q_RETURN_ARG(QVariant, out));
    return out.toString();
}

// A program that records its arguments, one JSON list per line, into file;
// with decode, a mailto argument is taken apart by urllib.parse and a
// "--conn-options" value by parse_qs.
std::string recorder(const velmora_test::temp_dir& dir, const std::string& name, const std::string& file) {
    const std::string path = dir / name;
    // The script writes to a ".tmp" name and renames it at the end, so a test waiting for the file
    // never reads half of it. Sorted keys keep the text stable enough to compare whole. The path
    // is pasted into single-quoted Python strings, so it must hold no quote or backslash.
    velmora_test::write_file(path, "#!/usr/bin/python3\n"
                                   "import json, os, sys, urllib.parse\n"
                                   "args = sys.argv[1:]\n"
                                   "out = {'args': args}\n"
                                   "for a in args:\n"
                                   "    if a.startswith('mailto:'):\n"
                                   "        u = urllib.parse.urlsplit(a)\n"
                                   "        out['to'] = urllib.parse.unquote(u.path)\n"
                                   "        out.update({k: v[0] for k, v in urllib.parse.parse_qs(u.query).items()})\n"
                                   "if '--conn-options' in args:\n"
                                   "    q = args[args.index('--conn-options') + 1]\n"
                                   "    out['options'] = {k: v[0] for k, v in urllib.parse.parse_qs(q).items()}\n"
                                   "tmp = '" + file + ".tmp'\n"
                                   "with open(tmp, 'w') as f: json.dump(out, f, sort_keys=True)\n"
                                   "os.rename(tmp, '" + file + "')\n");
    // The script is started as a program through its "#!" line, which needs the execute bit.
    chmod(path.c_str(), 0755);
    return path;
}

// Uses EXPECT because an ASSERT can't be used in a function that returns a value. After a wait
// that timed out the read still follows, and the caller's comparison reports the failure too.
std::string recorded(const std::string& file) {
    EXPECT_TRUE(velmora_test::wait_for_path(file)) << file;
    const std::string text = velmora_test::read_file(file);
    // Removed so that the next call in the same test waits for a new record instead of taking this
    // one again.
    unlink(file.c_str());
    return text;
}

// The box the window raised, once it shows.
QMessageBox* shown_box() {
    // Stays null when no visible box turns up before run_until gives up, hence the ASSERT in the
    // callers. They dismiss the box with reject(), as a box left visible could be found again by a
    // later call.
    QMessageBox* found = nullptr;
    run_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (QMessageBox* b = qobject_cast<QMessageBox*>(w))
                if (b->isVisible()) found = b;
        return found != nullptr;
    });
    return found;
}

// The relay's list of alice's sessions from now on.
void listed(const std::string& sessions) {
    // An ASSERT in a helper ends the helper and not the test that called it; the test goes on with
    // the failure recorded.
    ASSERT_NE(env().relay->admin("web-sessions alice " + velmora_test::quote(sessions)).find("\"ok\": true"),
              std::string::npos);
}

TEST(PageServices, SessionListOfTheGridFollowsTheRelayInAListPage) {
    const std::string sessions = R"([{"databaseId": "11", "status": "active", "name": "one"},)"
                                 R"( {"databaseId": "12", "status": "paused", "name": "two"}])";
    VorqQuickView* view = open_page("qml/sessions.qml");
    ASSERT_TRUE(view);
    // The list is put in place before the login, so the first sync already has two sessions to
    // fetch.
    listed(sessions);
    // Alice's session id comes from the relay's admin channel, which lets the test log in without
    // a login page.
    const std::string sid = web_test::admin_result(env().relay->admin("web-token alice")).c_get("sid")->c_string()[0];
    const std::string login = settle(VorqQuickView::trySession("local", sid));
    ASSERT_NE(login.find("\"OK\""), std::string::npos) << login;
    view->stateSyncVelmoraSessions();
    // The list arrives through the event loop after the sync call has returned, so the row count
    // is polled before the text is compared.
    ASSERT_TRUE(run_until([&] { return view->rootObject()->property("rows").toInt() == 2; }));
    EXPECT_EQ(shown(view).toStdString(), "11:active:one,12:paused:two");

    // Same ids, same groups: only a session marked dirty is asked again.
    listed(R"([{"databaseId": "11", "status": "active", "name": "uno"},)"
           R"( {"databaseId": "12", "status": "paused", "name": "dos"}])");
    // Naming "12" refreshes that session alone: the relay now says "uno" and "dos", yet the page
    // shows "one" beside "dos".
    view->stateSyncVelmoraSessions("12");
    ASSERT_TRUE(run_until([&] { return shown(view).contains("dos"); }));
    EXPECT_EQ(shown(view).toStdString(), "11:active:one,12:paused:dos");
    // Marking without an id covers session 11 too, so the next plain sync brings "uno".
    view->markSessionsDirty();
    view->stateSyncVelmoraSessions();
    ASSERT_TRUE(run_until([&] { return shown(view).contains("uno"); }));
    EXPECT_EQ(shown(view).toStdString(), "11:active:uno,12:paused:dos");

    // A session the server no longer lists leaves the page.
    listed(R"([{"databaseId": "12", "status": "paused", "name": "dos"}])");
    // No dirty mark is needed here: a changed set of ids is enough for a plain sync to drop row
    // 11.
    view->stateSyncVelmoraSessions();
    ASSERT_TRUE(run_until([&] { return view->rootObject()->property("rows").toInt() == 1; }));
    EXPECT_EQ(shown(view).toStdString(), "12:paused:dos");
    delete view;
}

TEST(PageServices, NotificationsReachTheRootHandlerWithOriginAndTime) {
    VorqQuickView* page = open_page("qml/sessions.qml", "ss.1_d");
    ASSERT_TRUE(page);
    // Nobody handles it yet: dropped without an error.
    page->postNotification(QVariantMap{{"text", "lost"}});
    VorqQuickView* handler = openQMLFile("qml/singletons/root_handler.qml", true, "");
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->pageKey().toStdString(), "qml/singletons/root_handler.qml#");
    // Both pages load from the event loop.
    ASSERT_TRUE(run_until([&] { return page->rootObject() && handler->rootObject(); }));

    // Both ends are divided by 1000 like the timestamp they enclose. Integer division keeps the
    // order, so before <= timestamp <= after holds even when all three fall on the same value.
    const qlonglong before = qlonglong(tovu::absolute_system_time() / 1000);
    QMetaObject::invokeMethod(page->rootObject(), "notify", Q_ARG(QVariant, QVariant("from js")));
    // An origin and timestamp given by the sender are kept; they are filled in when absent, as the
    // first and third notifications show.
    page->postNotification(QVariantMap{{"text", "kept"}, {"origin", "elsewhere"}, {"timestamp", 5}});
    page->postNotification(QVariant("no map"));
    const qlonglong after = qlonglong(tovu::absolute_system_time() / 1000);

    // Read without running the event loop again, so delivery has to happen within the calls above.
    // Three entries also prove that "lost" was not held back for the handler.
    const QVariantList got = handler->rootObject()->property("received").toList();
    ASSERT_EQ(got.size(), 3);
    const QVariantMap first = got[0].toMap();
    EXPECT_EQ(first.value("text").toString().toStdString(), "from js");
    // The page was opened with the state "ss.1_d"; its origin carries the state path's final dot.
    EXPECT_EQ(first.value("origin").toString().toStdString(), "ss.1_d.");
    EXPECT_GE(first.value("timestamp").toLongLong(), before);
    EXPECT_LE(first.value("timestamp").toLongLong(), after);
    EXPECT_EQ(got[1].toMap().value("origin").toString().toStdString(), "elsewhere");
    EXPECT_EQ(got[1].toMap().value("timestamp").toLongLong(), 5);
    // A value that is no map adds nothing of its own, leaving the two filled-in keys. QVariantMap
    // lists its keys sorted, which fixes their order here.
    EXPECT_EQ(got[2].toMap().keys(), (QStringList{"origin", "timestamp"}));

    // Taken in the undivided unit of absolute_system_time, unlike the timestamps above. At least
    // the 1000 subtracted must have passed; the wide upper bound leaves room for a slow machine.
    const qulonglong earlier = qulonglong(tovu::absolute_system_time()) - 1000;
    const qulonglong gone = page->getSessionRelativeTime(earlier);
    EXPECT_GE(gone, 1000u);
    EXPECT_LT(gone, 60000u);
    delete handler;
    delete page;
}

TEST(PageServices, SecondInstanceJoinsWithTheConnectOptions) {
    velmora_test::temp_dir dir("pageservices");
    const std::string out = dir / "args.json";
    // The executable's path is shared by the whole process, so it is kept here and put back at the
    // end.
    const std::string saved = velmora::get_loc_executable();
    velmora::set_loc_executable(recorder(dir, "velmora", out));
    VorqQuickView* page = open_page("qml/sessions.qml");
    ASSERT_TRUE(page);

    page->runClientInstance();
    EXPECT_EQ(recorded(out), R"({"args": ["--gui-type", "join_session"]})");

    velmora::configuration_ptr config = velmora::configuration_simple("config");
    config->set("app_on.load.connect.connect", "127.0.0.1:7615");
    config->set("app_on.load.connect.hint", "a b&c=d");
    page->runClientInstance();
    // The value is form-encoded with lower-case hex: "." becomes %2e, ":" %3a, a space "+", "&"
    // %26 and "=" %3d. The decoded "options" prove that the "&" and "=" inside the hint don't
    // split it.
    EXPECT_EQ(recorded(out), R"({"args": ["--gui-type", "join_session", "--conn-options", )"
                             R"("connect=127%2e0%2e0%2e1%3a7615&hint=a+b%26c%3dd"], )"
                             R"("options": {"connect": "127.0.0.1:7615", "hint": "a b&c=d"}})");
    // Erasing the branch drops both connect and hint, so the failing start below has the two basic
    // arguments again.
    config->erase("app_on.load.connect");

    velmora::set_loc_executable(dir / "missing");
    page->runClientInstance();
    QMessageBox* box = shown_box();
    ASSERT_TRUE(box);
    // The arguments are listed with a space after each one, hence the space at the end of the
    // text.
    EXPECT_EQ(box->text().toStdString(), "Failed to start process: " + (dir / "missing") +
                                             "  with error: --gui-type join_session ");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    box->reject();
    velmora::set_loc_executable(saved);
    delete page;
}

TEST(PageServices, MailAndTheLogGoToTheDesktopOpener) {
    velmora_test::temp_dir dir("pageopen");
    const std::string out = dir / "open.json";
    recorder(dir, "xdg-open", out);
    // The recorder's folder goes in front of the old PATH, so its xdg-open is found before a real
    // one, while python3 can still be found.
    velmora_test::scoped_env path("PATH", (dir.path() + ":" + getenv("PATH")).c_str());
    VorqQuickView* page = open_page("qml/sessions.qml");
    ASSERT_TRUE(page);

    page->sendEmail("Hi there", "a&b=c ü+", "help@example.org");
    EXPECT_EQ(recorded(out), "{\"args\": [\"mailto:help@example.org?subject=Hi%20there&body=a%26b%3dc%20%c3%bc%2b\"], "
                             "\"body\": \"a&b=c \\u00fc+\", \"subject\": \"Hi there\", \"to\": \"help@example.org\"}");
    page->sendLog("ignored", "ignored");

    const std::string log = dir / "trace.out";
    velmora_test::write_file(log, "");
    const std::string kept = tovu::errlog::get_log_file();
    tovu::errlog::set_log_file(log);
    page->onLog();
    EXPECT_EQ(recorded(out), "{\"args\": [\"" + log + "\"]}");
    // The file was created empty, so the "counters" text was written after that, at the latest by
    // the time the opener had recorded its call.
    EXPECT_NE(velmora_test::read_file(log).find("counters"), std::string::npos);

    // The folder "none" doesn't exist, so no log file can be opened there and the page raises a
    // warning instead.
    tovu::errlog::set_log_file(dir / "none/trace.out");
    page->onLog();
    QMessageBox* box = shown_box();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text().toStdString(), "Unable to open program log file.");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    box->reject();
    tovu::errlog::set_log_file(kept);
    delete page;
}

TEST(PageServices, HelpTopicsOpenInTheBrowserWithTheirQuery) {
    velmora_test::temp_dir dir("pagehelp");
    const std::string out = dir / "open.json";
    recorder(dir, "xdg-open", out);
    velmora_test::scoped_env path("PATH", (dir.path() + ":" + getenv("PATH")).c_str());
    VorqQuickView* page = open_page("qml/sessions.qml");
    ASSERT_TRUE(page);
    const velmora::configuration_ptr options = velmora::configuration_simple("config.options");
    options->set("help_host", "127.0.0.1:9");
    const std::string language = QtUtils::TrEngineTranslator::get()->current_language;
    // The part shared by both cases, left open inside the JSON string; the loop adds the case's
    // ending and then closes string, list and object.
    const std::string start = "{\"args\": [\"http://127.0.0.1:9/r301?program=velmora&platform=" + tovu::platform() +
                              "&os=" + tovu::os_version() + "&version=" + velmora::velmora_version();
    struct {
        const char* topic;
        const char* custom;
        std::string query_end;
    } cases[] = {
        // Without a customization the language comes last.
        {"a b/c", "", "&topic=a+b%2fc&language=" + language},
        {"\xc3\xbc_1", "brand x", "&topic=%c3%bc_1&language=" + language + "&custom=brand+x"},
    };
    for (const auto& c : cases) {
        // An empty customization counts as none: the first case expects no "custom" parameter at
        // all.
        options->set("customization", c.custom);
        page->showTopic(QString::fromUtf8(c.topic));
        EXPECT_EQ(recorded(out), start + c.query_end + "\"]}") << c.topic;
    }
    // The configuration outlives the page, so both options are taken out again for later tests.
    options->erase("customization");
    options->erase("help_host");
    delete page;
}

}  // namespace
