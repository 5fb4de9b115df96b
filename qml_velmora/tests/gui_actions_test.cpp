// The GUI actions under "new" as pages call them, through the local relay:
// their refusals, sessions made by code, the start-of-session dialog
// answered with real keys, the calls nobody registered with their boxes,
// the address and transport checks and the file dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "qml_velmora/session_cb.h"
#include "qml_velmora/gui_actions.h"
#include "qml_velmora/tests/page_fixture.h"
#include "common/plugin_def.h"
#include "common/plugin_host.h"
// Last: Xlib's macros clash with the names above.
#include "qml_velmora/tests/x_close.h"
#include "qml_velmora/tests/x_window_wait.h"

namespace {

using page_test::env;
using page_test::settle;

plugin::state root() { return velmora_qml::gui_root_state(); }

std::string call(const std::string& path, const std::string& json, bool missing = false) {
    vorqjson::element arg;
    vorqjson::element::parse_json(arg, json.data(), int(json.size()));
    return settle(root().state_callback_invoke(path, arg, missing));
}

// Resolves once the value at path reads want (a JSON text).
class value_wait : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    value_wait(std::string path, std::string want) : m_path(std::move(path)), m_want(std::move(want)) {}
    int32_t notify(xapi_in<std::string>) override {
        vorqjson::element e;
        if (root().state_get(m_path, e) && e.to_javascript() == m_want) {
            try {
                reached.set(e);
            } catch (const tovu::exception&) {
            }
        }
        return 0;
    }
    tovu::fut<vorqjson::element> reached;

private:
    std::string m_path, m_want;
};

std::string wait_value(const std::string& path, const std::string& want) {
    tovu_abi::refc_obj<plugin_abi::state_notify_ifc> w(new value_wait(path, want));
    tovu::fut<vorqjson::element> reached = static_cast<value_wait*>(w.get())->reached;
    root().state_notify_manage(path, w.get(), true, true);
    const std::string got = settle(reached);
    root().state_notify_manage(path, w.get(), false, false);
    return got;
}

// Answers every message box as it shows, keeping its title and text.
struct box_answerer : QObject {
    std::vector<std::pair<std::string, std::string>> seen;
    box_answerer() { qApp->installEventFilter(this); }
    ~box_answerer() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        QMessageBox* box = qobject_cast<QMessageBox*>(o);
        if (box && e->type() == QEvent::Show) {
            seen.emplace_back(box->windowTitle().toStdString(), box->text().toStdString());
            QTimer::singleShot(0, box, [box] { box->accept(); });
        }
        return false;
    }
};

// A resource folder of the test bundle's pages with the application's
// dialog module and the given dialog files, and an instance folder for the
// generated dialogs.
struct dialog_bundle {
    velmora_test::temp_dir dir{"sosbundle"};
    explicit dialog_bundle(const std::map<std::string, std::string>& files) {
        env();
        velmora_test::run("cp -r '" + std::string(VELMORA_TEST_DIR) + "/bundle/.' '" + dir.path() + "' && cp -r '" +
                          VELMORA_TEST_DIR + "/../bundle/qml_lib' '" + dir.path() + "/' && mkdir -p '" +
                          dir.path() + "/conf_static' '" + dir.path() + "/instance'");
        for (const auto& f : files) velmora_test::write_file(dir / ("conf_static/" + f.first), f.second);
        velmora_qml::set_resource_folder(dir.path());
        velmora::set_loc_folders({dir / "instance", dir / "plugins", dir / "plugins"});
    }
};

// Presses key in the window of that title once it shows; on a thread of its
// own, since the window needs the GUI thread to show.
struct key_press {
    std::thread presser;
    key_press(const std::string& title, const std::string& key) {
        presser = std::thread([title, key] {
            const std::string id = page_test::wait_window(env().x.display(), "^" + title + "$");
            if (!id.empty())
                env().x.output("timeout 60 xdotool windowfocus --sync " + id + " key " + key);
        });
    }
    ~key_press() { presser.join(); }
};

// Xlib's event name hides Qt's.
#undef Expose

// Closes the window of that title once it is on the screen, as a window
// manager does when the user closes it. Its Show event comes before the X
// server maps it: a close sent then could come before the window is there.
struct window_close : QObject {
    QString title;
    bool sent = false;
    explicit window_close(const QString& t) : title(t) { qApp->installEventFilter(this); }
    ~window_close() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        QWindow* w = qobject_cast<QWindow*>(o);
        if (!sent && w && e->type() == QEvent::Expose && w->isExposed() && w->title() == title) {
            sent = true;
            QTimer::singleShot(0, w, [w] { page_test::send_close(env().x.display(), w->winId()); });
        }
        return false;
    }
};

// What start-up hands the plug-in host: the built-in modules and the live
// counters of the sessions, their dialogs and the actions.
TEST(GuiStartUp, RegistersTheBuiltInModulesAndTheLiveCounters) {
    env();
    std::set<std::string> modules;
    for (const auto& r : velmora::plugin_host()->registry()) modules.insert(r.name);
    EXPECT_EQ(modules.count("recording"), 1u);
    EXPECT_EQ(modules.count("sysinfo"), 1u);
    const vorqjson::element counters = velmora::plugin_host()->counters_snapshot();
    for (const char* name : {"velmora_session_count", "velmora_options_count", "velmora_optionsg_count",
                             "velmora_toast_count", "velmora_dialog_cb_count", "velmora_sos_dialog_cb_count",
                             "qml_notify_eos_count", "qml_gui_unknown_count", "qml_gui_actions_count",
                             "qml_transport_checker_count"})
        EXPECT_TRUE(counters.c_get(name)) << name << " in " << counters.to_javascript();
}

TEST(GuiActions, RefusalsMakeNoSession) {
    env();
    const struct {
        const char* action;
        const char* arg;
        const char* error;
    } cases[] = {
        {"new.connect", "{\"code\":\"123\"}", "failed: no grid specified"},
        {"new.connect", "{\"grid_conf\":\"local\"}", "failed: no code specified"},
        {"new.request_code", "{\"grid_conf\":\"local\"}", "failed: no auth specified"},
        {"new.request_code", "{\"auth\":{}}", "failed: no grid specified"},
        {"new.resume_session", "{\"grid_conf\":\"local\",\"auth\":{}}", "failed: no session specified"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.action, c.arg), c.error) << c.action << " " << c.arg;
        EXPECT_EQ(velmora::sessions_count(), 0) << c.action << " " << c.arg;
    }
    // The instant program offers the installation, not the update.
    box_answerer boxes;
    EXPECT_EQ(call("new.upgrade", "1", true), "failed: no handler");
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].first, "Unknown handler");
    EXPECT_EQ(boxes.seen[0].second.rfind("path: new.upgrade; data: ", 0), 0u) << boxes.seen[0].second;
    EXPECT_TRUE(velmora_qml::unknown_actions());
    const std::string no_handler = call("new.no_such_action", "{}", false);
    EXPECT_EQ(no_handler, "failed: no handler");
}

// A page's call returns before the box about it opens: the box's own event
// loop never runs inside the caller's call.
TEST(GuiActions, TheUnknownHandlerBoxOpensAfterTheCallReturns) {
    env();
    box_answerer boxes;
    const tovu::fut<vorqjson::element> answer = root().state_callback_invoke("new.upgrade", vorqjson::element(), true);
    EXPECT_TRUE(boxes.seen.empty()) << "shown inside the call";
    EXPECT_EQ(settle(answer), "failed: no handler");
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].first, "Unknown handler");
}

// Ten live sessions: "connect" is refused before its configured dialog.
TEST(GuiActions, TheSessionLimitComesBeforeTheDialog) {
    dialog_bundle bundle(std::map<std::string, std::string>{{"dialogs_client.ini", "[en]\nsos_dialog=<dialog title='Join?'/>\n"}});
    std::vector<tovu::object<cb>> live;
    for (int i = 0; i < 10; ++i) live.emplace_back(new cb(true, std::string(), std::string()));
    EXPECT_EQ(call("new.connect", "{\"grid_conf\":\"local\",\"code\":\"123\"}"),
              "failed: Maximum number of active sessions reached.");
    EXPECT_FALSE(velmora_test::read_file(bundle.dir / "instance/qml_runtime/dlg1.qml").size() > 0);
    EXPECT_EQ(velmora::sessions_count(), 10);
}

TEST(GuiActions, DeskAndClientMeetByCode) {
    env();
    velmora_test::temp_dir keys{"sessionkeys"};
    velmora_test::run("'" + std::string(VELMORA_TEST_DIR) + "/../../scripts/gen-session-keys' '" + keys.path() +
                      "' >/dev/null");
    velmora::session::set_default_key_folder(keys.path());
    EXPECT_EQ(call("new.request_code", "{\"grid_conf\":\"local\",\"auth\":{\"username\":\"alice\",\"password\":"
                                       "\"correct horse\"}}"),
              "\"ss.1_d\"");
    EXPECT_EQ(wait_value("ss.1_d.status", "\"waiting\""), "\"waiting\"");
    vorqjson::element code;
    ASSERT_TRUE(root().state_get("ss.1_d.session_params.code", code));
    ASSERT_TRUE(code.c_string());
    EXPECT_EQ(call("new.connect", "{\"grid_conf\":\"local\",\"code\":\"" + *code.c_string() + "\"}"), "\"ss.2_c\"");
    EXPECT_EQ(wait_value("ss.2_c.status", "\"continue\""), "\"continue\"");
    EXPECT_EQ(wait_value("ss.1_d.status", "\"continue\""), "\"continue\"");
}

// The bundle asks before a client joins: Return accepts, closing the window
// declines;
// the desk's actions have no dialog of their own.
TEST(GuiActions, StartOfSessionDialogAsksBeforeAJoin) {
    dialog_bundle bundle(std::map<std::string, std::string>{{"dialogs_client.ini",
                           "[en]\nsos_dialog=<dialog title='Join?'><button id='IDOK' title='OK'/>"
                           "<button id='IDCANCEL' title='Cancel'/></dialog>\n"}});
    velmora_test::log_capture log;
    const std::string arg = "{\"grid_conf\":\"local\",\"code\":\"123456789\"}";
    {
        key_press accept("Join[?]", "Return");
        EXPECT_EQ(call("new.connect", arg), "\"ss.1_c\"") << log.text();
    }
    // No desk holds that code: the relay's refusal reaches the user as a
    // box (this bundle has no session page to show it), answered here and
    // not left open over the rest of the test for whenever it comes.
    {
        box_answerer boxes;
        ASSERT_TRUE(page_test::run_until([&] { return !boxes.seen.empty(); })) << log.text();
        EXPECT_NE(boxes.seen[0].second.find("Session does not exist"), std::string::npos) << boxes.seen[0].second;
    }
    // The page's own write may still be on its way when the answer is in.
    EXPECT_EQ(wait_value("dialogs.sos.dlg1.sos_done", "1"), "1");
    EXPECT_TRUE(log.has("starting sos in: dialogs.sos.dlg1"));

    std::string declined;
    {
        window_close decline("Join?");
        declined = call("new.connect", arg);
    }
    EXPECT_EQ(declined, "failed: " + tovu::exception::function("handle_callback_resume").description()) << log.text();
    EXPECT_EQ(wait_value("dialogs.sos.dlg2.sos_done", "1"), "1");
    EXPECT_TRUE(root().state_get_raw("ss.2_c").is_null()) << "no session for a declined dialog";

    EXPECT_EQ(call("new.request_code", "{\"grid_conf\":\"local\"}"), "failed: no auth specified");
    EXPECT_TRUE(log.has("not showing sos: "));
}

// A password field's value is the dialog's result only as a secret: the
// tree holds it for whoever reads the result, while the state's views and
// the log show "***".
TEST(GuiActions, APasswordFieldOfTheDialogIsKeptAsASecret) {
    const std::string pin = "4711-xyzzy";
    dialog_bundle bundle(std::map<std::string, std::string>{{"dialogs_client.ini",
                           "[en]\nsos_dialog=<dialog title='PIN?'><edit result='pin' style='ES_PASSWORD' title='" +
                               pin + "'/><edit result='name' title='visible'/>"
                                     "<button id='IDOK' title='OK'/></dialog>\n"}});
    velmora_test::log_capture log;
    std::string answer;
    {
        key_press accept("PIN[?]", "Return");
        answer = call("new.connect", "{\"grid_conf\":\"local\",\"code\":\"123456789\"}");
    }
    ASSERT_EQ(answer.compare(0, 4, "\"ss."), 0) << answer << log.text();
    const vorqjson::element sos = root().state_get_raw("dialogs.sos");
    ASSERT_TRUE(sos.c_object()) << sos.to_javascript();
    std::string node;
    for (const auto& m : *sos.c_object())
        if (m.second.c_get("eos.data.pin")) node = "dialogs.sos." + m.first;
    ASSERT_FALSE(node.empty()) << sos.to_javascript();
    EXPECT_EQ(wait_value(node + ".sos_done", "1"), "1");
    EXPECT_EQ(root().state_get_raw(node + ".eos.data").to_javascript(),
              "{\"name\":{\"k\":\"name\",\"v\":\"visible\"},\"pin\":{\"k\":\"pin\",\"secret\":\"" + pin + "\"}}");
    const std::string shown = velmora::redact_secrets(root().state_get_raw("")).to_javascript();
    EXPECT_EQ(shown.find(pin), std::string::npos);
    EXPECT_NE(shown.find("\"visible\""), std::string::npos);
    EXPECT_FALSE(log.has(pin)) << log.text();
}

// A dialog the bundle configures but that cannot be shown is no consent.
TEST(GuiActions, AConfiguredDialogThatFailsFailsTheAction) {
    dialog_bundle bundle(std::map<std::string, std::string>{{"dialogs_client.ini", "[en]\nsos_dialog=<form/>\n"}});
    EXPECT_EQ(call("new.connect", "{\"grid_conf\":\"local\",\"code\":\"123456789\"}"),
              "failed: " + tovu::exception::function("dialog").description());
    EXPECT_EQ(velmora::sessions_count(), 0);
}

TEST(GuiActions, CallsNobodyRegistered) {
    env();
    velmora_test::log_capture log;
    tovu_abi::refc_obj<plugin::state_callback_proxy> echo;
    struct echo_handler : plugin::state_callback_proxy {
        echo_handler() : plugin::state_callback_proxy(tovu::executor::immediate) {
            state_init(plugin_abi::g_init_ifc->root_state()->sub(xapi_in<std::string>(std::string())));
        }
        vorqjson::element handle_callback_(const std::string&, const vorqjson::element& a) override { return a; }
    };
    echo = tovu_abi::refc_obj<plugin::state_callback_proxy>(new echo_handler());
    echo->state_callback_add("message.async");
    box_answerer boxes;
    const std::string stop = "failed: " + tovu::exception::function("handle_callback").description();
    const struct {
        const char* path;
        const char* answer;
        const char* title;  // the box shown, "" for none
        const char* text;
    } cases[] = {
        {"ss.4_c.stop", stop.c_str(), "", ""},
        {"ss.12_d.stop", stop.c_str(), "", ""},
        {"ss.2_c.desktop.view", "failed: no handler", "Plugin error",
         "Desktop plugin event failed to execute. Possible corrupt installation detected. Event path: "
         "ss.2_c.desktop.view; data: "},
        {"ss.2_c.file_transfer.send", "failed: no handler", "Plugin error",
         "File transfer plugin event failed to execute. Possible corrupt installation detected. Event path: "
         "ss.2_c.file_transfer.send; data: "},
        {"dialogs.sod.close", "null", "", ""},
        {"ss.2_c.chat.message.async", "{\"password\":\"hunter2\",\"text\":\"hi\"}", "", ""},
    };
    for (const auto& c : cases) {
        boxes.seen.clear();
        EXPECT_EQ(call(c.path, "{\"text\":\"hi\",\"password\":\"hunter2\"}", true), c.answer) << c.path;
        if (*c.title) {
            ASSERT_EQ(boxes.seen.size(), 1u) << c.path;
            EXPECT_EQ(boxes.seen[0].first, c.title);
            EXPECT_EQ(boxes.seen[0].second.rfind(c.text, 0), 0u) << boxes.seen[0].second;
            EXPECT_EQ(boxes.seen[0].second.find("hunter2"), std::string::npos);
        } else {
            EXPECT_TRUE(boxes.seen.empty()) << c.path;
        }
    }
    EXPECT_TRUE(log.has("unknown: ss.2_c.desktop.view data: "));
    EXPECT_FALSE(log.has("hunter2")) << log.text();
}

TEST(GuiActions, AddressAndTransportChecks) {
    env();
    const std::string address = env().relay->address();
    vorqjson::element r;
    const std::string answer = call("new.server_address", "{\"connect\":\"" + address + "\"}");
    vorqjson::element::parse_json(r, answer.data(), int(answer.size()));
    ASSERT_TRUE(r.c_object()) << answer;
    EXPECT_EQ(r.c_get_value_auto("original", nullptr, ""), "127.0.0.1") << answer;
    EXPECT_EQ(r.c_get_value_auto("httpt_port", nullptr, ""), address.substr(address.find(':') + 1)) << answer;
    EXPECT_FALSE(r.c_get_value_auto("grid_conf", nullptr, "").empty()) << answer;
    EXPECT_FALSE(r.c_get_value_auto("server", nullptr, "").empty()) << answer;
    EXPECT_EQ(r.c_get_value_auto("transport_type", nullptr, ""), "direct") << answer;
    EXPECT_EQ(call("new.server_address", "{\"connect\":\"127.0.0.1:1\"}"),
              "failed: Failed retrieving connection parameters from server.");

    const std::string listed = call("new.connect_options.check", "{\"connect\":\"127.0.0.1\",\"httpt_port\":\"8080\"}");
    EXPECT_NE(listed.find("127.0.0.1:8080"), std::string::npos) << listed;
    EXPECT_NE(call("new.connect_options.check", "{\"connect\":\"127.0.0.1\"}").find("127.0.0.1:7615"), std::string::npos);
    EXPECT_EQ(call("new.connect_options.check", "{\"connect\":\"\"}"), "[]");
    EXPECT_EQ(call("new.connect_options.store", "5"), "{}");
}

// The dialog is Qt's own, so the test picks as a user would.
struct file_picker : QObject {
    QStringList pick;
    bool cancel = false;
    file_picker() { qApp->installEventFilter(this); }
    ~file_picker() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        QFileDialog* d = qobject_cast<QFileDialog*>(o);
        if (d && e->type() == QEvent::Show)
            QTimer::singleShot(0, d, [this, d] {
                if (cancel) return d->reject();
                QString names;
                for (const QString& p : pick) names += "\"" + QFileInfo(p).fileName() + "\" ";
                d->selectFile(names.trimmed());
                QMetaObject::invokeMethod(d, "accept");
            });
        return false;
    }
};

TEST(GuiActions, FileSelection) {
    env();
    velmora_test::temp_dir dir{"pick"};
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) velmora_test::write_file(dir / n, n);
    file_picker picker;
    picker.pick = QStringList{QString::fromStdString(dir / "a.txt"), QString::fromStdString(dir / "b.txt"),
                   QString::fromStdString(dir / "c.txt")};
    const std::string folder = dir.path();
    EXPECT_EQ(call("new.file.select", "{\"type\":\"file_multi\",\"path\":\"" + folder + "\"}"),
              "{\"_0\":\"" + folder + "/a.txt\",\"_1\":\"" + folder + "/b.txt\",\"_2\":\"" + folder +
                  "/c.txt\",\"checkbox\":\"false\",\"valid\":\"true\"}");
    picker.pick = QStringList{QString::fromStdString(dir / "b.txt")};
    EXPECT_EQ(call("new.file.select", "{\"type\":\"file_single\",\"path\":\"" + folder + "\"}"),
              "{\"_0\":\"" + folder + "/b.txt\",\"checkbox\":\"false\",\"single\":\"" + folder +
                  "/b.txt\",\"valid\":\"true\"}");
    picker.cancel = true;
    EXPECT_EQ(call("new.file.select", "{\"type\":\"file_save\",\"path\":\"" + folder + "\"}"),
              "{\"checkbox\":\"false\",\"valid\":\"false\"}");
    EXPECT_EQ(call("new.file.select", "{\"path\":\"" + folder + "\"}"), "{\"valid\":\"false\"}");
}

}  // namespace

namespace {

// The stored path is started as the file it names: a blank and "$(...)" in
// it are part of the name, never shell text. The action then ends the
// program, so it runs in a death test.
TEST(GuiActions, RunInstalledStartsTheStoredFileItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One folder for this run and the re-run that dies.
    if (!getenv("GUI_ACTIONS_RUN_DIR")) {
        std::string templ = "/tmp/run_installed-XXXXXX";
        ASSERT_TRUE(mkdtemp(&templ[0]));
        setenv("GUI_ACTIONS_RUN_DIR", templ.c_str(), 1);
    }
    const std::string dir = getenv("GUI_ACTIONS_RUN_DIR");
    const std::string program = dir + "/the app $(touch pwned)";
    velmora_test::write_file(program, "#!/bin/sh\necho ran >\"$(dirname \"$0\")/ran\"\n");
    chmod(program.c_str(), 0755);
    env();
    const std::string key = xstd::get_config_dir_ex(xstd::storage_system, "velmora::Gui");
    velmora_test::run("mkdir -p '" + key.substr(0, key.rfind('/')) + "'");
    velmora_test::write_file(key, program);
    EXPECT_EXIT(call("new.run_installed", "{}"), testing::KilledBySignal(SIGKILL), "");
    EXPECT_TRUE(velmora_test::wait_for_path(dir + "/ran"));
    EXPECT_EQ(velmora_test::read_file(dir + "/ran"), "ran\n");
    EXPECT_TRUE(velmora_test::read_file(dir + "/pwned").empty() && velmora_test::read_file("pwned").empty());
    velmora_test::run("rm -rf '" + dir + "'");
}

}  // namespace
