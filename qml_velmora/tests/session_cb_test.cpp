// The application's session without a server: numbering and broadcast
// paths, the session limit, the page's handlers, the shut-down events and an
// end of session whose peer never joined.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QEventLoop>
#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "common/plugin_host.h"
#include "qml_velmora/session_cb.h"
#include "common/tests/common_fixture.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/tovu_packet.h"
#include "common/plugin_def.h"
#include "qml_velmora/gui_executor.h"
#include "qml_velmora/qml_files.h"

namespace {

// Qt sets up the time zone again (tzset) on the main thread, after the log
// writer's first clock reading set it up on its own thread; glibc orders the
// two under a lock of its own that the thread sanitizer cannot see. Set up
// before any thread exists, the later calls change nothing the writer reads.
[[maybe_unused]] const bool g_time_zone_ready = [] {
    tzset();
    return true;
}();

class session_cb_test : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        static tovu::init framework(nullptr);
        static int argc = 1;
        static char name[] = "session_cb_test";
        static char* argv[] = {name, nullptr};
        static bool once = [&] {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            // Kept for the whole run: the platform's objects stay reachable.
            static QGuiApplication* app = new QGuiApplication(argc, argv);
            (void)app;
            init_executor();
            tovu::init_object();
            velmora::session::startup(nullptr);
            velmora::plugin_host_startup(framework.api(), false);
            return true;
        }();
        (void)once;
    }

    // Handles GUI-thread work until done() holds (or a minute passes).
    static bool run_until(const std::function<bool()>& done) {
        const int64_t end = tovu::relative_time() + 60000;
        while (!done() && tovu::relative_time() < end)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        return done();
    }

    // Ends a session the way a failed connection does, so nothing registered
    // keeps it and the count of live sessions goes down with the handle.
    static void retire(tovu::object<cb>& s) {
        s->cb_connect_error("test over");
        s = tovu::object<cb>();
    }

    static vorqjson::element invoke(const tovu::object<cb>& s, const std::string& name, const vorqjson::element& arg) {
        tovu::fut<vorqjson::element> f = s->state().state_callback_invoke(name, arg, false);
        return f.sync(60000, true);
    }
};

TEST_F(session_cb_test, paths_broadcast_and_the_first_values) {
    tovu::object<cb> client(new cb(true, "", ""));
    tovu::object<cb> desk(new cb(false, "", ""));
    tovu::object<cb> linked(new cb(true, "", client->config()->get("session_broadcast")));
    const int n = std::stoi(client->path().substr(3));
    EXPECT_EQ(client->path(), "ss." + std::to_string(n) + "_c");
    EXPECT_EQ(desk->path(), "ss." + std::to_string(n + 1) + "_d");
    EXPECT_EQ(client->config()->get("session_broadcast"), "b_" + client->path());
    EXPECT_EQ(linked->config()->get("session_broadcast"), "b_" + client->path());
    EXPECT_EQ(desk->config()->child_count("session_broadcast"), 0u);
    EXPECT_EQ(desk->config()->get("session_broadcast"), "");
    EXPECT_EQ(desk->config()->get("status"), "init");
    EXPECT_EQ(desk->config()->get("type"), "desk");
    EXPECT_EQ(desk->config()->get("options.features"), "velmora_v2");
    // After the peer joined, connection progress no longer shows.
    desk->cb_session_continue();
    desk->cb_waiting();
    desk->cb_connected();
    EXPECT_EQ(desk->config()->get("status"), "continue");
    for (auto* s : {&client, &desk, &linked}) retire(*s);
}

TEST_F(session_cb_test, the_eleventh_session_is_refused) {
    std::vector<tovu::object<cb>> live;
    while (velmora::sessions_count() < 9) live.emplace_back(new cb(false, "", ""));
    velmora::check_session_limit();
    live.emplace_back(new cb(false, "", ""));
    try {
        velmora::check_session_limit();
        FAIL() << "ten sessions, and an eleventh allowed";
    } catch (const tovu::exception& e) {
        EXPECT_NE(e.description().find("Maximum number of active sessions reached."), std::string::npos);
    }
    for (auto& s : live) retire(s);
}

TEST_F(session_cb_test, handlers_answer_without_a_server) {
    tovu::object<cb> s(new cb(false, "", ""));
    EXPECT_EQ(*invoke(s, "timestamp", vorqjson::element()).c_number(), 0);
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"relay.example:7615", "[\"relay.example\"]"}, {"", "[\"\"]"}}) {
        s->config()->set("connect_params.original", c.first);
        EXPECT_EQ(invoke(s, "server_get", vorqjson::element()).to_javascript(), c.second);
    }
    EXPECT_TRUE(invoke(s, "server_switch", vorqjson::element()).is_null());
    EXPECT_NE(invoke(s, "check_transfer_status", vorqjson::element()).c_number(), nullptr);
    retire(s);
}

TEST_F(session_cb_test, shutdown_events) {
    tovu::object<cb> plain(new cb(false, "", ""));
    tovu::object<cb> armed(new cb(false, "", ""));
    armed->config()->set("desktop.restart_enabled", "1");
    velmora::shutdown(true);
    // An ordered shut-down stops a session at "end"; one armed for restart
    // takes the resume path at "begin" and no more.
    EXPECT_FALSE(plain->active());
    EXPECT_EQ(plain->config()->get("session_params.shutdown_event"), "true");
    EXPECT_EQ(armed->config()->get("session_params.ignore_stop"), "true");
    EXPECT_EQ(armed->config()->child_count("connect_params"), 0u);
    armed->config()->erase("session_params.shutdown_event");
    velmora::shutdown(false);
    EXPECT_EQ(armed->config()->get("session_params.shutdown_event"), "") << "the armed handler was detached";
    // "silent" detaches too: a second one changes nothing.
    EXPECT_EQ(plain->config()->get("session_params.shutdown_silent"), "true");
    plain->config()->erase("session_params.shutdown_event");
    velmora::shutdown_logoff();
    EXPECT_EQ(plain->config()->get("session_params.shutdown_event"), "");
    for (auto* s : {&plain, &armed}) retire(*s);
}

TEST_F(session_cb_test, a_session_whose_peer_never_joined_ends_without_a_dialog) {
    tovu::object<cb> s(new cb(false, "", ""));
    s->config()->set("options.eos_dialog", "<dialog><button id='IDOK'/></dialog>");
    s->cb_stopped();
    ASSERT_TRUE(run_until([&] { return s->config()->get("status") == "disconnected"; }));
    EXPECT_TRUE(log->wait_for("chat err"));
    EXPECT_FALSE(logged("eos dialog:"));
    EXPECT_EQ(s->config()->get("running_eos"), "");
    // Nothing registered holds the session any more.
    EXPECT_THROW(invoke(s, "timestamp", vorqjson::element()), tovu::exception);
}

TEST_F(session_cb_test, attach_entries_are_tried_once) {
    tovu::object<cb> s(new cb(true, "", ""));
    // A parent sid that cannot name a linked session.
    s->config()->set("session_params.sid_string", "not.valid");
    netbuf packet;
    tovu_packet<std::set<std::string>>::push(packet, {"skipped"});
    tovu_packet<std::set<std::string>>::push(packet, {"code=123&sid=linked"});
    const int before = velmora::sessions_count();
    s->cb_attached_sessions_(packet);
    s->cb_attached_sessions_(packet);
    EXPECT_EQ(log->count("attaching session: code=123&sid=linked"), 1u);
    EXPECT_EQ(log->count("skip attach: skipped"), 1u);
    EXPECT_EQ(velmora::sessions_count(), before);
    EXPECT_EQ(s->config()->child_count("linked"), 0u);
    tovu::object<cb> desk(new cb(false, "", ""));
    EXPECT_THROW(desk->cb_attached_sessions(packet), tovu::exception);
    retire(s);
    retire(desk);
}

// A page that answers the transcript and takes the dialog, which the test
// then closes as the dialog would.
struct page_handlers : plugin::state_callback_proxy {
    std::vector<std::string> calls;
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override {
        calls.push_back(name + " " + args.to_javascript());
        vorqjson::element answer;
        if (name == "chat.transcript") *answer.make_string() = "<b>hi</b>";
        return answer;
    }
};

TEST_F(session_cb_test, the_dialog_of_a_joined_session_is_shown_and_its_values_kept) {
    const std::filesystem::path resources = dir / "resources";
    std::filesystem::create_directories(resources / "conf_static");
    {
        std::ofstream ini(resources / "conf_static" / "dialogs.ini");
        ini << "[en]\neos_dialog=<dialog result='done'><static result='a.b' title='x'/>"
               "<data result='t'>@CHAT_TRANSCRIPT_PLAIN@</data></dialog>\n";
    }
    velmora_qml::set_resource_folder(resources.string());
    velmora::set_loc_folders({dir / "instance", dir / "plugins", dir / "res"});
    std::filesystem::create_directories(dir / "instance");

    tovu::object<cb> s(new cb(false, "", ""));
    const std::string code_file = dir / "code.txt";
    s->config()->set("options.code-output-file", code_file);
    s->cb_got_code("123456789", "sid", "grid", "", "");
    s->cb_got_code("123456789", "sid", "grid", "7", "42");
    std::ifstream code(code_file);
    std::string line((std::istreambuf_iterator<char>(code)), std::istreambuf_iterator<char>());
    EXPECT_EQ(line, "123456789 sid grid 7 42");

    tovu_abi::refc_obj<page_handlers> page(new page_handlers());
    page->state_init(s->state().node());
    for (const char* p : {"chat.transcript", "finalize_eos"}) page->state_callback_add(p);
    s->cb_session_continue();
    ASSERT_EQ(s->config()->get("status"), "continue");
    s->cb_stopped();
    ASSERT_TRUE(run_until([&] { return s->config()->get("running_eos") == "true" && page->calls.size() == 2; }));
    EXPECT_EQ(page->calls[1], "finalize_eos \"qml_runtime/dlg1.qml\"");
    EXPECT_TRUE(std::filesystem::exists(dir / "instance/qml_runtime/dlg1.qml"));
    vorqjson::element data;
    ASSERT_TRUE(s->state().state_get("eos.data", data));
    EXPECT_EQ(data.to_javascript(), "{\"a_b\":{\"k\":\"a.b\",\"v\":\"x\"},\"t\":{\"k\":\"t\",\"v\":\"hi\"}}");
    EXPECT_EQ(s->config()->get("status"), "disconnected") << "disconnecting comes before the dialog";
    invoke(s, "xmldialog_done", vorqjson::element());
    EXPECT_EQ(s->config()->get("running_eos"), "false");
    EXPECT_TRUE(logged("saving eos"));
    // The dialog's handler is gone with it.
    EXPECT_THROW(invoke(s, "xmldialog_done", vorqjson::element()), tovu::exception);
    page->state_callback_clear();
}

}  // namespace
