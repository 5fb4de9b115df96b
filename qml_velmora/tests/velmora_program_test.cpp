// The velmora program on an Xvfb of its own: its windows, its end by closing
// or by a terminate signal, the failed first page, the URL start and what
// never reaches its log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>

#include "common/config_init.h"
#include "common/product.h"
#include "tovu-rpt/config_store.h"
#include "services/error_reporting.h"
#include "tovu-rpt/files.h"
#include "qml_velmora/tests/program_fixture.h"
#include "tovu-rpt/net/tests/relay_peers.h"
// Last: its macros clash with the names above.
#include "qml_velmora/tests/x_close.h"
#include "qml_velmora/tests/x_window_wait.h"

namespace {

using args = std::vector<std::string>;
using program_test::program;
using program_test::quote;

TEST(VelmoraProgram, BothWindowsAppearAndClosingTheFirstEndsItInOrder) {
    program p;
    auto app = p.start();
    ASSERT_TRUE(p.appears("Velmora root"));
    ASSERT_TRUE(p.appears("Velmora"));
    // What a window manager sends when the user closes a window.
    ASSERT_TRUE(page_test::send_close(p.x.display(), p.window("Velmora")));
    ASSERT_TRUE(app->wait_end(60000));
    const int status = app->finish();
    // The orderly end says it went well, after the log is complete.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = p.trace();
    EXPECT_NE(log.find("main: shutdown: silent"), std::string::npos) << log;
    EXPECT_NE(log.find("gui type: , first page: qml/first.qml"), std::string::npos);
    // Every package's folder is there: nothing is unpacked.
    EXPECT_EQ(log.find("extract_mini"), std::string::npos);
    // The bundle has no start dialog: the first window shows at once.
    EXPECT_NE(log.find("main: not showing sod: "), std::string::npos);
    EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1).substr(21), "main: exit\n");
}

TEST(VelmoraProgram, TerminateSignalEndsItWithinHalfASecond) {
    for (int sig : {SIGTERM, SIGHUP}) {
        program p;
        auto app = p.start();
        ASSERT_TRUE(p.appears("Velmora root"));
        ASSERT_TRUE(p.appears("Velmora"));
        const auto sent = std::chrono::steady_clock::now();
        app->signal(sig);
        ASSERT_TRUE(app->wait_end(60000));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
        // 500 ms and slack for a loaded machine.
        EXPECT_LT(took, 3000) << sig;
        // Asked to end, it ends in order and says so. Only an event loop
        // that does not return within the half second (a first frame drawn
        // in software on a loaded machine holds it) is killed instead.
        const int status = app->finish();
        const std::string log = p.trace();
        EXPECT_NE(log.find("qml: terminate"), std::string::npos) << sig;
        if (log.find("main: shutdown: silent") == std::string::npos) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << sig << " " << status;
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig << " " << status;
        EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1).substr(21), "main: exit\n") << sig;
    }
}

// Once a window manager has announced itself on the display's root window
// (woken by the root's property changes); false after a minute.
bool window_manager_up(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const Window root = DefaultRootWindow(d);
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    XSelectInput(d, root, PropertyChangeMask);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool up = false;
    while (!up) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, left = 0;
        unsigned char* data = nullptr;
        up = XGetWindowProperty(d, root, check, 0, 1, False, AnyPropertyType, &type, &format, &n, &left, &data) ==
                 Success &&
             n > 0;
        if (data) XFree(data);
        if (up) break;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        if (wait.count() <= 0 || (!XPending(d) && poll(&fd, 1, int(wait.count())) <= 0)) break;
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
        }
    }
    XCloseDisplay(d);
    return up;
}

// Where a window manager places what it is not told, the program tells it:
// the first window centred on the screen, the root window in the top left
// corner, apart from each other.
TEST(VelmoraProgram, WindowsOpenApartUnderAWindowManager) {
    program p;
    velmora_test::child wm({"openbox", "--sm-disable"}, velmora_test::child::options{false, false, p.x.env()});
    ASSERT_TRUE(window_manager_up(p.x.display()));
    auto app = p.start();
    ASSERT_TRUE(p.appears("Velmora root"));
    ASSERT_TRUE(p.appears("Velmora"));
    // The frame of each as X has it.
    const auto frame = [&](const std::string& title) {
        const std::string out =
            p.x.output("xdotool getwindowgeometry --shell " + std::to_string(p.window(title)) + " 2>/dev/null");
        std::map<std::string, int> v;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) v[line.substr(0, eq)] = atoi(line.c_str() + eq + 1);
        }
        return v;
    };
    const std::map<std::string, int> first = frame("Velmora"), root = frame("Velmora root");
    // At least the page's 480 x 560 (its content may widen it), centred on
    // 1024 x 768, give or take the frame.
    EXPECT_GE(first.at("WIDTH"), 480);
    EXPECT_GE(first.at("HEIGHT"), 560);
    EXPECT_NEAR(first.at("X"), (1024 - first.at("WIDTH")) / 2, 12);
    EXPECT_NEAR(first.at("Y"), (768 - first.at("HEIGHT")) / 2, 40);
    // The root's frame in the corner: its client below the title bar.
    EXPECT_LT(root.at("X"), 12);
    EXPECT_LT(root.at("Y"), 60);
    const bool apart = root.at("Y") + root.at("HEIGHT") <= first.at("Y") ||
                       root.at("X") + root.at("WIDTH") <= first.at("X");
    EXPECT_TRUE(apart) << p.x.output("xdotool search --onlyvisible --name Velmora getwindowgeometry %@");
    app->stop(SIGTERM);
}

TEST(VelmoraProgram, MissingFirstPageIsReportedAndEndsTheProgram) {
    program p;
    velmora_test::run("rm " + quote(p.bundle + "/Contents/Resources/qml/first.qml") + " && rm -r " +
                      quote(p.bundle + "/Contents/Resources/qml_lib") + " " +
                      quote(p.bundle + "/Contents/Resources/qml_lib.minitar"));
    // This end returns from main: the leak check would report the GL driver
    // and D-Bus (unloaded by then, so not to be suppressed by name); the
    // program's own objects are freed before.
    auto app = p.start({}, {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
    ASSERT_TRUE(p.appears("Error"));
    p.x.run("xdotool key --window " + std::to_string(p.window("Error")) + " Return");
    ASSERT_TRUE(app->wait_end(60000));
    const int status = app->finish();
    // A start that failed says so to whoever started it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string log = p.trace();
    EXPECT_NE(log.find("VorqQuickView: opening: qml/first.qml"), std::string::npos);
    // A missing package folder with no package to unpack is logged, and
    // start-up goes on.
    EXPECT_NE(log.find("extract_mini: file: qml_lib.minitar\n"), std::string::npos);
    EXPECT_NE(log.find("extract_mini: failed to extract package\n"), std::string::npos);
}

TEST(VelmoraProgram, InstantCopyUnpacksOnlyItsMissingPackages) {
    program p;
    const std::string resources = p.bundle + "/Contents/Resources";
    const std::string kept = p.dir / "kept";
    velmora_test::run("cp -r " + quote(resources) + " " + quote(kept) + " && rm -r " + quote(resources + "/qml_lib") +
                      " " + quote(resources + "/qml/branding") + " && rm " + quote(resources + "/qml_gui.minitar"));
    auto app = p.start();
    ASSERT_TRUE(p.appears("Velmora"));
    app->stop(SIGTERM);
    const std::string log = p.trace();
    EXPECT_NE(log.find("extract_mini: file: qml_lib.minitar\n"), std::string::npos) << log;
    EXPECT_NE(log.find("extract_mini: file: qml_branding.minitar\n"), std::string::npos);
    // The folder "qml" is there: its package (removed here) is not looked for.
    EXPECT_EQ(log.find("qml_gui.minitar"), std::string::npos);
    EXPECT_EQ(log.find("failed to extract package"), std::string::npos);
    for (const char* folder : {"qml_lib", "qml/branding"})
        EXPECT_EQ(velmora_test::run("diff -r " + quote(kept + "/" + folder) + " " + quote(resources + "/" + folder) +
                                    " && echo same"),
                  "same\n")
            << folder;
}

TEST(VelmoraProgram, InstalledCopiesRunInNumberedLockedFolders) {
    program p;
    velmora_test::temp_dir runtime("runtime");
    // Installed: the machine-wide store names this executable.
    velmora_test::run("mkdir -p " + quote(xstd::get_config_dir_ex(xstd::storage_system)));
    ASSERT_TRUE(xstd::set_config_string_ex(xstd::storage_system, "velmora::Gui", p.executable()));
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.path()};
    auto first = p.start({}, env);
    ASSERT_TRUE(p.appears("Velmora"));
    auto second = p.start({}, env);
    ASSERT_EQ(page_test::wait_windows(p.x.display(), "^Velmora$", 2).size(), 2u);
    first->stop(SIGTERM);
    second->stop(SIGTERM);
    for (const char* n : {"1", "2"}) {
        const std::string folder = runtime / ("velmora/" + std::string(n));
        const std::string log = velmora_test::read_file(folder + "/trace.out");
        EXPECT_NE(log.find("main: instant: 0"), std::string::npos) << n;
        EXPECT_NE(log.find(" inst:" + folder + ","), std::string::npos) << n << log;
    }
    // Nothing of theirs lands beside the executable.
    EXPECT_NE(access((p.bundle + "/Contents/MacOS/trace.out").c_str(), F_OK), 0);
}

TEST(VelmoraProgram, SetupStepsRunUnlessTheBundleNamesItsGuiType) {
    const struct {
        const char* step;
        bool gui_type_file;
        bool shows_window;
    } cases[] = {
        {"--setup-none", false, false},
        {"--setup-later", false, false},
        {"--setup-none", true, true},
    };
    for (const auto& c : cases) {
        program p;
        if (c.gui_type_file) velmora_test::write_file(p.bundle + "/Contents/Resources/conf_static/gui_type.txt", "");
        auto app = p.start({c.step});
        if (c.shows_window) {
            ASSERT_TRUE(p.appears("Velmora")) << c.step;
            app->stop(SIGTERM);
            EXPECT_EQ(p.trace().find("check_setup: in:"), std::string::npos) << c.step;
            continue;
        }
        ASSERT_TRUE(app->wait_end(60000)) << c.step;
        const int status = app->finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.step << " " << status;
        EXPECT_NE(p.trace().find(std::string("check_setup: in: ") + c.step + "\n"), std::string::npos) << c.step;
    }
}

TEST(VelmoraProgram, UploadModeWinsOverEveryOtherMode) {
    program p;
    velmora_test::temp_dir crash("crashes");
    velmora_test::write_file(crash / "app.1.crash", "crash");
    const std::string here = tovu::get_current_dir();
    tovu::change_current_dir(crash.path());
    // A server nobody listens on: the upload starts and fails.
    tovu::error_reporting_watch("/bin/true", "", "127.0.0.1:1", "force=direct", "", "app", crash.path(), "crash");
    tovu::error_reporting_clean();
    tovu::change_current_dir(here);
    // No display: the report goes without asking and prints its states.
    velmora_test::child upload({"env", "-u", "DISPLAY", "-u", "QT_QPA_PLATFORM", p.executable(), "--quit",
                                "--upload-error-report", crash / "error_rpt.dat"});
    EXPECT_EQ(upload.hear(), "state 0");
    ASSERT_TRUE(upload.wait_end(60000));
    const int status = upload.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(VelmoraProgram, QuitAsSecondArgumentEndsAtOnce) {
    const struct {
        std::vector<std::string> args;
        bool ends_at_once;
    } cases[] = {
        {{"--quit"}, true},
        {{"--quit-now"}, true},
        {{"--quitX"}, true},
        {{"--connect", "--quit"}, false},
    };
    for (const auto& c : cases) {
        program p;
        auto app = p.start(c.args);
        if (c.ends_at_once) {
            ASSERT_TRUE(app->wait_end(60000)) << c.args[0];
            const int status = app->finish();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.args[0];
            EXPECT_NE(access((p.bundle + "/Contents/MacOS/trace.out").c_str(), F_OK), 0) << c.args[0];
        } else {
            ASSERT_TRUE(p.appears("Velmora")) << c.args[1];
            app->stop(SIGTERM);
        }
    }
}

// A URL from any web page picks the server, and of its command line only
// what to start.
TEST(VelmoraProgram, UrlStartPassesOnlyAllowedOptions) {
    program p;
    auto app = p.start({"velmora://[::1]:8443/?cmdline=--connect%20123456789%20--password%20hunter2"
                        "%20--on-end%20/bin/false%20--grid-conf%20evil"});
    ASSERT_TRUE(p.appears("Velmora"));
    app->stop(SIGTERM);
    const std::string log = p.trace();
    EXPECT_NE(log.find("have velmora schema"), std::string::npos) << log;
    EXPECT_NE(log.find("url arguments: --proxy-address [::1]:8443 --httpt-port 8443 --connect 123456789\n"),
              std::string::npos)
        << log;
    for (const char* dropped : {"--password", "--on-end", "--grid-conf"})
        EXPECT_NE(log.find(std::string("url option dropped: ") + dropped + "\n"), std::string::npos) << dropped;
    EXPECT_NE(log.find("gui type: join_session"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("evil"), std::string::npos);
}

TEST(VelmoraProgram, PasswordsAndTokensNeverReachTheLog) {
    program p;
    auto app = p.start({"--username", "alice", "--password", "hunter2", "--web-login", "tok3n-abc", "--get-code"});
    ASSERT_TRUE(p.appears("Velmora"));
    app->stop(SIGTERM);
    const std::string log = p.trace();
    EXPECT_NE(log.find("qml startup: cmd line arg count: 8"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("tok3n-abc"), std::string::npos) << log;
}

// The scheme from the bundle, and the gui type and first page from the
// command line and the boot section.
TEST(VelmoraProgram, SchemeGuiTypeAndFirstPageFromBundleAndArguments) {
    const struct {
        const char* schema;  // null: no schema.txt
        args list;
        const char* boot;  // extra boot line of qml/config.ini
        std::vector<std::string> logged;
    } cases[] = {
        {"MixedName\n", {}, "", {"main: schema: mixedname\n", "gui type: , first page: qml/first.qml\n"}},
        {"abcd", {}, "", {"main: schema: velmora\n"}},
        {"abcde", {}, "", {"main: schema: abcde\n"}},
        {"abcdefghijklmnop", {}, "", {"main: schema: abcdefghijklmnop\n"}},
        {"abcdefghijklmnopq", {}, "", {"main: schema: velmora\n"}},
        {"1234 !!", {}, "", {"main: schema: velmora\n"}},
        {nullptr, {"--connect", "123456789"}, "", {"gui type: join_session, first page: qml/first.qml\n"}},
        {nullptr, {"--connect", "123456789012", "--x"}, "", {"gui type: ostrevo_connect,"}},
        {nullptr, {"--gui-type", "desk", "--connect", "123456789"}, "page_desk=qml/first.qml",
         {"gui type: desk, first page: qml/first.qml\n"}},
        {nullptr, {"--get-code"}, "page_skip_start=qml/root.qml", {"gui type: , first page: qml/root.qml\n"}},
    };
    for (const auto& c : cases) {
        program p;
        const std::string resources = p.bundle + "/Contents/Resources";
        if (c.schema) velmora_test::write_file(resources + "/conf_static/schema.txt", c.schema);
        if (*c.boot) {
            std::string ini = velmora_test::read_file(resources + "/qml/config.ini");
            ini.replace(ini.find("[boot]\n"), 7, std::string("[boot]\n") + c.boot + "\n");
            velmora_test::write_file(resources + "/qml/config.ini", ini);
        }
        auto app = p.start(c.list);
        // Written before any window opens.
        ASSERT_TRUE(p.appears("Velmora root"));
        app->stop(SIGTERM);
        const std::string log = p.trace();
        for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
}

// The start-up reads the bundle's customization before any window opens; a
// bundle without one says so once and uses its defaults.
TEST(VelmoraProgram, StartUpReadsTheBundlesCustomization) {
    for (bool customized : {false, true}) {
        program p;
        const std::string resources = p.bundle + "/Contents/Resources";
        if (customized) {
            velmora_test::write_file(resources + "/conf_static/customization.ini", "[Colors]\naccent=#ff8800\n");
            velmora_test::run("mkdir -p " + quote(resources + "/conf_static/images"));
            velmora_test::write_file(resources + "/conf_static/images/app_icon.png", "png");
        }
        auto app = p.start();
        ASSERT_TRUE(p.appears("Velmora root"));
        app->stop(SIGTERM);
        const std::string log = p.trace();
        if (customized) {
            EXPECT_NE(log.find("customization: reading " + resources + "/conf_static/customization.ini\n"),
                      std::string::npos) << log;
            EXPECT_EQ(log.find("could not locate image file: app_icon.png"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("customization: could not locate customizations ini file, default values will be "
                               "used\n"), std::string::npos) << log;
            EXPECT_NE(log.find("customization: could not locate image file: app_icon.png\n"), std::string::npos);
        }
    }
}

// With "translate" set the program records and numbers every text it shows;
// Shift+Ctrl+E lists them in a status dialog that saves them for the
// translators, under the program's header and contexts.
TEST(VelmoraProgram, TranslatorsModeNumbersThePageAndListsItsTexts) {
    program p;
    velmora_test::write_file(p.bundle + "/Contents/Resources/qml/first.qml",
                             "import QtQuick 2.15\n"
                             "Item { width: 480; height: 320; Component.onCompleted: Vorq.title = qsTr(\"Velmora\")\n"
                             "    Text { anchors.centerIn: parent; text: qsTr(\"Hello page\") } }\n");
    mkdir((p.store.dir / ".kandrel").c_str(), 0700);
    velmora_test::write_file(p.store.dir / ".kandrel/translate", "true");
    auto app = p.start();
    const std::string page = page_test::wait_window(p.x.display(), "^Velmora [(][0-9]+[)]$");
    ASSERT_NE(page, "");
    p.x.run("xdotool windowfocus --sync " + page + " key shift+ctrl+e");
    const std::string status = page_test::wait_window(p.x.display(), "^Translation status [(][0-9]+[)]$");
    ASSERT_NE(status, "");
    // Return is the dialog's default button, the single save.
    p.x.run("xdotool windowfocus --sync " + status + " key Return");
    const std::string chooser = page_test::wait_window(p.x.display(), "^Save translation sources$");
    ASSERT_NE(chooser, "");
    const std::string archive = p.dir / "page.zip";
    p.x.run("xdotool windowfocus --sync " + chooser + " key ctrl+a type " + quote(archive));
    p.x.run("xdotool windowfocus --sync " + chooser + " key Return");
    // Looked at again each time a file in the folder is closed after writing.
    int status_code = -1;
    std::string xml;
    ASSERT_TRUE(velmora_test::wait_in_folder(p.dir.path(), [&] {
        if (!velmora_test::exists(archive))
            return false;
        xml = velmora_test::run("unzip -p " + quote(archive) + " translation_sources.xml 2>/dev/null", &status_code);
        return status_code == 0 && xml.find("</translationSources>") != std::string::npos;
    }));
    app->stop(SIGTERM);
    EXPECT_EQ(xml.find("<translationSources moduleName=\"Velmora\" programName=\""), 0u) << xml;
    EXPECT_NE(xml.find("temporary=\"1\""), std::string::npos);
    EXPECT_NE(xml.find("<context name=\"standard dialogs\"><importance>low</importance>"), std::string::npos);
    for (const char* hidden : {"QtUtilsTrStatus", "QStandardPaths", "QShortcut"})
        EXPECT_NE(xml.find(std::string("<context name=\"") + hidden + "\"><importance>hidden</importance>"),
                  std::string::npos)
            << hidden;
    // The page's two texts: the title found on the focused window, the text
    // inside it.
    EXPECT_NE(xml.find("<cString>Hello page</cString>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<cString>Velmora</cString>"), std::string::npos);
    const size_t hello = xml.find("<cString>Hello page</cString>");
    const size_t image = xml.find("<image file=\"translation_sources_image.png\"", hello);
    EXPECT_LT(image, xml.find("</translationSource>", hello));
}

// The value as "echo true >" writes it, with its line end, turns the mode on
// too: the page's title carries its number.
TEST(VelmoraProgram, TranslatorsModeTakesTheValueAsEchoWritesIt) {
    program p;
    velmora_test::write_file(p.bundle + "/Contents/Resources/qml/first.qml",
                             "import QtQuick 2.15\n"
                             "Item { width: 480; height: 320; Component.onCompleted: Vorq.title = qsTr(\"Velmora\") }\n");
    mkdir((p.store.dir / ".kandrel").c_str(), 0700);
    velmora_test::write_file(p.store.dir / ".kandrel/translate", "true\n");
    auto app = p.start();
    EXPECT_NE(page_test::wait_window(p.x.display(), "^Velmora [(][0-9]+[)]$"), "");
    app->stop(SIGTERM);
}

}  // namespace

namespace {

using program_test::program;
using program_test::quote;

// The bundle carries the dialog files the program reads; they ask nothing,
// so the first window shows at once.
TEST(VelmoraProgram, BundleCarriesTheDialogTextsItReads) {
    program p;
    auto app = p.start();
    ASSERT_TRUE(p.appears("Velmora"));
    app->stop(SIGTERM);
    const std::string log = p.trace();
    EXPECT_NE(log.find("main: not showing sod: "), std::string::npos) << log;
    EXPECT_EQ(log.find("failed to read dialog texts"), std::string::npos) << log;
}

// The command line's server, stored as a grid, is the run's grid: the page
// finds it selected, and crash reporting is armed for it without a grid in
// the bundle's configuration.
TEST(VelmoraProgram, ProxyAddressOfAStoredGridIsTheRunsGrid) {
    program p;
    velmora::grid_store::set(xstd::storage_user, "local", "grid_id", "1");
    velmora::grid_store::set(xstd::storage_user, "local", "Velmora::address", "127.0.0.1");
    velmora::grid_store::set(xstd::storage_user, "local", "Velmora::ports", "9");
    velmora_test::write_file(p.bundle + "/Contents/Resources/qml/first.qml",
                             "import QtQuick 2.15\n"
                             "Item { width: 480; height: 320\n"
                             "  Component.onCompleted: { Vorq.title = \"grid \" + Vorq.gridGet(); Vorq.show() } }\n");
    auto app = p.start({"--proxy-address", "127.0.0.1:9"});
    EXPECT_NE(page_test::wait_window(p.x.display(), "^grid local$"), "");
    EXPECT_TRUE(velmora_test::exists(p.bundle + "/Contents/MacOS/error_rpt.dat"));
    app->stop(SIGTERM);
    const std::string log = p.trace();
    EXPECT_NE(log.find("qml startup: default grid of the proxy address: local\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot start error reporting"), std::string::npos) << log;
}

// A test build crashes on the page's "new.crash"; the upload run it starts
// asks, and "Send Report" brings the crash files and the log, without the
// password the program was given, to the relay.
TEST(VelmoraProgram, CrashThroughTheActionIsSentWhenTheUserAgrees) {
    program p;
    velmora_test::temp_dir relay_dir{"crashrelay"};
    velmora_test::write_file(relay_dir / "settings.json", R"({"crash_dump_folder": "dumps"})");
    at_test::relay relay({"--settings", relay_dir / "settings.json"});
    velmora::grid_store::set(xstd::storage_user, "local", "grid_id", "1");
    velmora::grid_store::set(xstd::storage_user, "local", "Velmora::address", "127.0.0.1");
    velmora::grid_store::set(xstd::storage_user, "local", "Velmora::ports", std::to_string(relay.port));
    const std::string resources = p.bundle + "/Contents/Resources";
    velmora_test::write_file(resources + "/conf/configuration.ini", "[Velmora]\nlanguage=en\ngrid_conf=local\n");
    velmora_test::write_file(resources + "/qml/first.qml",
                             "import QtQuick 2.15\n"
                             "Item { width: 480; height: 320; Component.onCompleted: Vorq.title = \"Velmora\"\n"
                             "    Timer { interval: 100; running: true; onTriggered: vorqState.call(\"new.crash\", \"sig\") } }\n");
    auto app = p.start({"--password", "hunter2"});
    const std::string dialog = page_test::wait_window(p.x.display(), "^Velmora Crash Reporter$");
    ASSERT_NE(dialog, "");
    // "Send Report" has the focus.
    EXPECT_EQ(p.x.run("xdotool windowfocus --sync " + dialog + " key space"), 0);
    // The report's name, as a plain file name.
    std::string name = std::string("Velmora_") + velmora::velmora_version();
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    const std::string dump = relay_dir / ("dumps/" + name + ".gzt");
    ASSERT_TRUE(velmora_test::wait_for_path(dump)) << velmora_test::run("ls " + quote(relay_dir / "dumps"));
    const std::string files = velmora_test::run("tail -c +4 " + quote(dump) + " | gunzip | strings");
    EXPECT_NE(files.find("trace.out"), std::string::npos);
    EXPECT_NE(files.find(".crash"), std::string::npos);
    EXPECT_EQ(files.find("hunter2"), std::string::npos);
}

}  // namespace
