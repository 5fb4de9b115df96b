// The application: its modes (crash-report upload, quit, installation step,
// GUI), the instance folder and log of the GUI, its first windows and its
// orderly end.
#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QQmlEngine>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "services/app_shell.h"
#include "qml_velmora/application.h"
#include "common/config_init.h"
#include "common/configuration.h"
#include "common/dialogs.h"
#include "common/plugin_abi.h"
#include "common/plugin_session.h"
#include "common/plugin_def.h"
#include "common/product.h"
#include "common/session.h"
#include "qml_velmora/session_cb.h"
#include "tovu-rpt/config_store.h"
#include "qml_velmora/connect_restore.h"
#include "qml_velmora/debug_console.h"
#include "qml_velmora/error_dialog.h"
#include "services/error_reporting.h"
#include "tovu-rpt/files.h"
#include "qml_velmora/gui_executor.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"
#include "platform/sysroot.h"
#include "tovu-rpt/process.h"
#include "services/program_update.h"
#include "qml_velmora/page_settings.h"
#include "qml_velmora/qml_files.h"
#include "qml_velmora/qtdialog.h"
#include "qml_velmora/qml_types.h"
#include "qml_velmora/vorq_state.h"
#include "qml_velmora/startup.h"
#include "tovu-rpt/sysfacts.h"
#include "qml_velmora/translations.h"
#include "QtUtils/tr_engine_translator.h"
#include "qml_velmora/xml2qml.h"
#include "tovu-rpt/lzpack.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/url.h"

namespace {

const char k_usage[] =
    "usage: velmora [--gui-type join_session] [--connect CODE] [--proxy-address HOST:PORT]\n"
    "               [--username NAME --password PASSWORD] [--cmd FILE] [ARGS...]\n"
    "       velmora --connect-restore FILE\n"
    "       velmora --upload-error-report | --quit... | --setup... | /VERYSILENT\n"
    "       velmora velmora://HOST[:PORT]/?cmdline=...\n"
    "       velmora qtdialog [text=... title=... buttons=Yes,No defaultButton=No ...]\n"
    "\n"
    "The application, laid out as its bundle: Velmora.app/Contents/MacOS/velmora with the\n"
    "resources in ../Resources/ (conf/, conf_static/, qml/config.ini naming the first page,\n"
    "qml/root.qml, qml/first.qml) and the packages qml_lib.minitar, qml_gui.minitar and\n"
    "qml_branding.minitar, which a copy that is not installed unpacks where their folder is\n"
    "missing. It needs an X display (Xvfb with Mesa GL will do). The bundle carries its\n"
    "session-channel material in Resources/session_keys/.\n"
    "\n"
    "It opens its root window (\"Velmora root\") and its first window (\"Velmora\"): the desk's\n"
    "page, or with --gui-type join_session (or --connect CODE) the client's join page. The page\n"
    "takes its server from --proxy-address HOST:PORT (recorded as a stored grid) or the stored\n"
    "grid, and its login from --username/--password (best in a --cmd FILE only the user can\n"
    "read); a desk with a login asks for a code at once, a client with --connect CODE joins at\n"
    "once. Once the desk's desktop plug-in is ready a client's session page (qml/session.qml)\n"
    "opens \"Velmora screen\" (qml/screen.qml): its \"View screen\" asks the desk to share with\n"
    "control, and the window then takes the remote desktop's size below a toolbar and shows it\n"
    "in a VorqVideoOutput that sends keys, clicks and moves back while control is on. The\n"
    "toolbar (F8 reaches it, Escape leaves it) switches control, fit or 1:1 with scroll bars,\n"
    "full screen, the remote screen, the quality, the clipboard and the whiteboard, sends\n"
    "Ctrl+Alt+Del and Alt+Tab, restarts the remote computer where it offers that, and ends the\n"
    "session; the window keeps its place in the grid's storage. On the desk the request opens\n"
    "\"Velmora consent\" (qml/consent.qml): the plug-in's text, \"Allow remote control\" when\n"
    "control was asked for, and Allow or Deny (closing it denies). Pages start sessions through\n"
    "the GUI actions under \"new\" (request_code, resume_session, connect, server_address,\n"
    "connect_options.check, file.select, ...); a \"sos_dialog\" in conf_static/dialogs.ini (desk)\n"
    "or dialogs_client.ini (client) is asked first (Return accepts).\n"
    "\n"
    "  --connect-restore FILE  rejoin a saved session without the start dialog (a shared side's\n"
    "                          file in the desk's place, continuing its session); a file that\n"
    "                          gives none is withdrawn from the helper (rnr_resign) and the\n"
    "                          program exits 1\n"
    "  --quit...               (first argument) end at once\n"
    "  --setup..., /VERYSILENT run the installation step (unless conf_static/gui_type.txt exists)\n"
    "  --upload-error-report   send the crash report: the crash-report dialog (\"Send Report\",\n"
    "                          \"Don't Send\" after 30 s, \"Never send crash reports\"); without a\n"
    "                          display it sends without asking and prints its states\n"
    "  velmora://HOST[:PORT]/?cmdline=...\n"
    "                          start with that server as the proxy address and, of the URL's\n"
    "                          command line, only --connect CODE\n"
    "  qtdialog ...            show one message box and print the name of the button pressed\n"
    "\n"
    "Closing the first window ends it, as do SIGTERM, SIGHUP and SIGINT (\"qml: terminate\" is\n"
    "logged and it is gone within 500 ms), with exit status 0 once its orderly end is done; a\n"
    "loop that does not end in time or sessions that stay 30 s are killed. Each page is an Item\n"
    "shown in a window of its own; the first window opens centred on its screen. It logs to trace.out beside the executable, or, for\n"
    "the installed program (the one whose path the system-wide store holds under\n"
    "velmora::Gui), in a numbered locked folder of the private temporary folder.\n"
    "\n"
    "Pages see their window as \"Vorq\": settings by level (the type \"SettingsOrigin\" of\n"
    "import Velmora 1.0), values of their own per grid (secret ones only in the keychain\n"
    "stand-in), the grid's web API with its web session and login page (\"server\" and\n"
    "\"server_login\" of qml/config.ini's section singletons), message boxes that queue per\n"
    "window, pages opened in the same or a new window (getOpenPage hands out a proxy of another\n"
    "open window that goes quiet once the window has gone), help topics in the browser (\"/r301\"\n"
    "on \"help_host\" of \"config.options\"), F5 to reload a page (with \"allow_refresh\" = \"true\"\n"
    "in \"config.qml.debug\"), point sizes scaled by the application object's\n"
    "setFontSizeMultiply (a page reads back the size it set), the state below their node, the\n"
    "grid's session list (stateSyncVelmoraSessions, markSessionsDirty, written under\n"
    "\"grids.G.sessions\"), notifications for the page \"qml/singletons/root_handler.qml\", a\n"
    "second instance to join a session, mail and the log through the desktop's opener\n"
    "(xdg-open). The actions \"new.upgrade_check\", \"new.periodical_upgrade_check\",\n"
    "\"new.upgrade\", \"new.run_ostrevo\" and \"new.run_external\" (a signed program of the relay,\n"
    "started with its arguments and no shell) run programs; \"new.crash\" faults on purpose in\n"
    "test builds only. In test and development builds (elsewhere with \"shortcuts\" = \"true\" in\n"
    "the configuration's \"config.qml.debug\") Shift+Control+J shows \"JSON View\", the live state\n"
    "tree with secrets as \"***\", and Shift+Control+D the \"Debug Panel\": a tab per screen\n"
    "decoder under \"debug.performance.vexa\" plotting the figures it sends through the named\n"
    "callback of its entry.\n";

bool starts_with(const std::string& s, const char* head) { return s.compare(0, strlen(head), head) == 0; }

// Held until the process ends.
std::unique_ptr<tovu::lock_instance> g_instance_lock;

// The instance folder, the plug-ins stored beside the bundle and the
// plug-ins shipped in it.
void set_folders(const std::string& instance) {
    const std::string plugins = tovu::dirname(tovu::dirname(velmora::get_loc_installed())) + "/Vorq Plugins";
    try {
        tovu::create_directory_tree(plugins);
    } catch (...) {
        // Only downloaded plug-ins need it.
    }
    velmora::set_loc_folders(
        {instance, plugins, tovu::dirname(velmora_qml::get_resource_path("plugins", "plugins.info"))});
}

// The instance folder of the installed program: a numbered, locked folder in
// the private temporary folder, so several instances run side by side.
void settle_instance_folder(bool locked) {
    if (locked) {
        const std::string temp = tovu::get_temp_path();
        if (chdir(temp.c_str()) != 0) {
            // The instance folder is then whatever the working directory is.
        }
        g_instance_lock = std::make_unique<tovu::lock_instance>(temp);
        if (chdir(g_instance_lock->path().c_str()) != 0) {
            // As above.
        }
    }
    char cwd[4096];
    const std::string instance = getcwd(cwd, sizeof cwd) ? cwd : velmora::get_loc_installed();
    set_folders(instance);
    tovu::errlog::set_log_file(instance + "/trace.out");
}

void import_launcher_log() {
    try {
        const std::string marker = velmora::get_loc_installed() + "/src_exe_path";
        std::string path;
        tovu::get_file(path, marker);
        if (path.empty()) return;
        tovu::delete_file(marker);
        const std::string folder = tovu::dirname(path) + "/..";
        tovu::errlog::import_log(tovu::errlog::guess_netstart_log(folder.c_str()));
    } catch (...) {
        // No launcher log to import.
    }
}

void extract_mini(const std::string& package) {
    const tovu::errlog log("extract_mini");
    log.fmt_verbose("file: %1%", package);
    try {
        const std::string path = velmora_qml::get_resource_path("", package);
        netbuf data;
        tovu::get_file(data, path);
        tovu::extract_tar_files(tovu::dirname(path), data, nullptr, nullptr, std::string());
    } catch (...) {
        log.fmt_verbose("failed to extract package");
    }
}

void start_error_reporting() {
    const tovu::errlog log("main");
    try {
        std::string grid = velmora::configuration_simple("config.config")->get("grid_conf");
        // Without a grid in the bundle's configuration, the run's default grid
        // (the user's, or the stored grid of the command line's server).
        if (grid.empty()) grid = xstd::get_config_string_ex(xstd::storage_user, "Velmora\\default_grid");
        velmora::connect_options params;
        if (!velmora::configuration_init::grid_connect_params(grid, "Velmora", params))
            throw tovu::exception::function("no connection parameters");
        tovu::error_reporting_watch(velmora::get_loc_executable(), std::string(), params["connect"],
                                    cgi_get_param(params, urlencode_strict), std::string(),
                                    std::string("Velmora_") + velmora::velmora_version(), velmora::get_loc_instance(),
                                    "dmp#out#txt#minicrash#crash");
    } catch (const tovu::exception& e) {
        log.fmt_verbose("cannot start error reporting: %1%", e.description());
    }
}

// The instant program's start dialog; the first window shows when it starts
// to close. False (logged) when there is none to show.
bool start_dialog(VorqQuickView* first) {
    try {
        const std::string file =
            velmora::configuration_simple("config")->get("gui_type") == "join_session" ? "dialogs_client.ini"
                                                                                       : "dialogs.ini";
        const std::string description = velmora::language::get_dialog_ini_(
            velmora_qml::app_translator()->language(), velmora_qml::get_resource_path("conf_static", file),
            "sod_dialog");
        if (description.empty()) throw tovu::exception::function("main");
        std::map<std::string, std::string> params;
        const std::string qml = velmora::xml_dialog_2_qml(description, params);
        const std::string path = qml.empty() ? std::string() : saveQMLDialogData(qml);
        VorqQuickView* dialog = path.empty() ? nullptr : openQMLFile(path, false, "dialogs.sod");
        if (!dialog) throw tovu::exception::function("main");
        QObject::connect(dialog, &VorqQuickView::startClose, first, &VorqQuickView::show);
        QMetaObject::invokeMethod(dialog, "show", Qt::QueuedConnection);
        return true;
    } catch (const tovu::exception& e) {
        tovu::errlog("main").fmt_verbose("not showing sod: %1%", e.description());
        return false;
    }
}

[[noreturn]] void shut_down() {
    velmora_qml::qml_orderly_end();
    const tovu::errlog log("main");
    log.fmt_verbose("shutdown: silent");
    velmora::shutdown(false);
    const time_t noted = time(nullptr);
    bool finished = true;
    while (velmora::shutdown_allowed()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        if (time(nullptr) - noted > 30) {
            log.fmt_verbose("session cound still non zero");
            finished = false;
            break;
        }
    }
    tovu::error_reporting_clean();
    log.fmt_verbose("exit");
    tovu::errlog::wait_for_flush();
    // No static destructor runs and the application object stays. An end
    // that went as planned says so to whoever started or stopped us; only
    // one cut short by sessions that would not go is a kill.
    if (!finished) tovu::silent_terminate(false);
    _exit(0);
}

int gui_mode(int argc, char** argv, std::vector<std::string> args) {
    const tovu::errlog log("main");
    const bool installed =
        xstd::get_config_string_ex(xstd::storage_system, velmora_qml::get_velmora_schema("::Gui")) ==
        velmora::get_loc_executable();
    bool restore = false;
    if (args.size() >= 3)
        for (const std::string& a : args) restore = restore || a == "--connect-restore";
    tovu::instant_app = !installed;
    settle_instance_folder(installed || restore);
    import_launcher_log();
    velmora::dump_trace_header();
    log.fmt_verbose("schema: %1%", velmora_qml::get_velmora_schema(""));
    if (installed && !osx::register_url_scheme(velmora_qml::get_velmora_schema("")))
        log.fmt_verbose("failed to register url scheme %1%", velmora_qml::get_velmora_schema(""));
    if (tovu::instant_app) {
        // Looked for where the packages unpack: only missing ones are unpacked.
        const auto missing = [](const char* folder) {
            const std::string path = velmora_qml::get_resource_path("", folder);
            return !(tovu::file_exists(path) && tovu::is_directory(path));
        };
        if (missing("qml_lib")) extract_mini("qml_lib.minitar");
        if (missing("qml")) extract_mini("qml_gui.minitar");
        if (missing("qml/branding")) extract_mini("qml_branding.minitar");
    }
    log.fmt_verbose("locations exe:%3% inst:%1%, plgs:%2%", velmora::get_loc_instance(),
                    velmora::get_loc_plugins_resource(), velmora::get_loc_installed());
    log.fmt_verbose("instant: %1%", tovu::instant_app);
    if (args.size() >= 2 && (args[1] == "/VERYSILENT" || starts_with(args[1], "--setup")) &&
        !tovu::file_exists(velmora_qml::get_resource_path("conf_static", "gui_type.txt"))) {
        velmora::check_setup(args);
        return 0;
    }

    qInstallMessageHandler(&qt_message_handler);
    QGuiApplication::setDesktopSettingsAware(true);
    QMLApplication* app = new QMLApplication(argc, argv);
    init_executor();
    init_translations();

    log.fmt_verbose("validating app args: %1%", args.size());
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!starts_with(*it, "-psn")) continue;
        log.fmt_verbose("remove element: %1%", *it);
        args.erase(it);
        break;
    }
    if (args.size() == 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        app->startupDone = true;
        if (!app->pendingUrl.isEmpty()) {
            const std::string url = app->pendingUrl.toStdString();
            log.fmt_verbose("url scheme detected: %1%", url.substr(0, url.find('?')));
            args.push_back(url);
        }
    }
    velmora_qml::startup(args);
    // The installation's session-channel material travels in the bundle.
    velmora::session::set_default_key_folder(velmora_qml::get_resource_path("", "session_keys"));
    VorqState::init();
    velmora_qml::install_debug_shortcuts();
    start_error_reporting();
    static const char* const not_running[] = {"talk", nullptr};
    plugin_abi::g_not_running_handlers = not_running;
    const plugin::state root_state = velmora_qml::gui_root_state();
    root_state.state_settings_init();
    QtUtils::TrEngineTranslator::get()->setLanguage(root_state.state_settings_get_str("main.language"));
    VorqQuickView::update_webapi_lng(QtUtils::TrEngineTranslator::get()->current_language);
    velmora_qml::register_settings_types();
    // VorqState's server calls go to the window's grids.
    velmora_qml::set_grid_calls({&VorqQuickView::getClient, &VorqQuickView::trySession});

    VorqQuickView::init();
    velmora::configuration_ptr pages = velmora::configuration_simple("config.qml");
    VorqQuickView* root = openQMLFile(pages->get("root"), true, std::string());
    VorqQuickView* first = openQMLFile(pages->get("first"), false, std::string());
    if (!first) {
        QMessageBox box(QMessageBox::Critical, QApplication::tr("Error", "main"),
                        QApplication::tr("Failed to load Velmora", "main"), QMessageBox::Ok);
        box.setDefaultButton(static_cast<QPushButton*>(nullptr));
        box.exec();
        delete root;
        delete app;
        return 1;
    }
    bool restored = false;
    if (restore) {
        try {
            restored = velmora_qml::check_connect_restore(args);
        } catch (const tovu::exception& e) {
            // The agent that started us is told: a failed restore is no success.
            log.fmt_verbose("restore failed: %1%", e.description());
            tovu::errlog::wait_for_flush();
            _exit(1);
        }
    }
    if (!tovu::instant_app || restored || !start_dialog(first))
        QMetaObject::invokeMethod(first, "show", Qt::QueuedConnection);
    app->exec();
    shut_down();
}

// One message box for a script; its answer on standard output.
int qtdialog_mode(int argc, char** argv, const std::vector<std::string>& args) {
    QMLApplication* app = new QMLApplication(argc, argv);
    init_executor();
    init_translations();
    velmora_qml::startup(args);
    const plugin::state root_state = velmora_qml::gui_root_state();
    root_state.state_settings_init();
    QtUtils::TrEngineTranslator::get()->setLanguage(root_state.state_settings_get_str("main.language"));
    int result = 0;
    vorq_qtdialog::run(result, argc, argv, "qtdialog", true);
    delete app;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything starts: help touches no folder, store or display.
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        fputs(k_usage, stdout);
        return 0;
    }
    velmora::startup();
    tovu::wait_for_flush_task flush;
    set_folders(velmora::get_loc_installed());
    if (chdir(velmora::get_loc_installed().c_str()) != 0) {
        // Relative bundle paths then start from wherever we are.
    }
    std::vector<std::string> args(argv, argv + argc);
    for (const std::string& a : args) {
        if (a != "--upload-error-report") continue;
        if (!getenv("DISPLAY") && !getenv("QT_QPA_PLATFORM")) {
            // No screen to ask on: the report goes without asking, its
            // states printed.
            try {
                tovu::error_reporting_check(&velmora::quiet_error_reporting_cb, args);
            } catch (...) {
                // Nothing was sent; the reason is in the log.
            }
            return 0;
        }
        QApplication* app = Velmora::createErrorReportApplication(argc, argv);
        Velmora::sendErrorReport(args);
        app->exec();
        // Ends as the GUI does: no static destructor runs and the
        // application object stays.
        tovu::errlog::wait_for_flush();
        tovu::silent_terminate(false);
    }
    if (args.size() >= 2 && starts_with(args[1], "--quit")) return 0;
    if (args.size() >= 2 && args[1] == "qtdialog") return qtdialog_mode(argc, argv, args);
    return gui_mode(argc, argv, args);
}
