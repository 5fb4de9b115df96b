// The application's start for tests of page windows in this process: a
// private store, an Xvfb of its own, the framework and GUI start-up over the
// test bundle, and the local relay with a stored grid "local" for it. Every
// test program runs one test per process, so each test starts afresh.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QWindow>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qml_velmora/application.h"
#include "services/app_shell.h"
#include "common/config_init.h"
#include "common/configuration.h"
#include "tovu-rpt/net/connection_def.h"
#include "qml_velmora/gui_executor.h"
#include "plugins/desktop/tests/xvfb_support.h"
#include "qml_velmora/tests/qt_leaks.h"
#include "qml_velmora/page_settings.h"
#include "qml_velmora/qml_files.h"
#include "qml_velmora/startup.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "tovu-rpt/tests/test_support.h"
#include "qml_velmora/translations.h"

namespace page_test {

struct environment {
    at_test::private_store store;
    at_test::no_system_proxies proxies;
    desktop_test::xvfb x{"1024x768x24"};
    velmora_test::scoped_env display{"DISPLAY", x.display().c_str()};
    velmora_test::scoped_env platform{"QT_QPA_PLATFORM", "xcb"};
    // Real X windows; their pictures are not what these tests look at.
    velmora_test::scoped_env quick{"QT_QUICK_BACKEND", "software"};
    velmora_test::scoped_env glx{"QT_XCB_GL_INTEGRATION", "none"};
    velmora_test::temp_dir relay_dir{"pagerelay"};
    std::unique_ptr<at_test::relay> relay;
    QMLApplication* app = nullptr;

    environment() {
        // The private home's secrets in its own plaintext folder, as its
        // user setting chooses: the start-up would put them in a desktop
        // keyring.
        std::filesystem::create_directories(store.dir / ".kandrel/Velmora");
        velmora_test::write_file(store.dir / ".kandrel/Velmora/keychain", "plaintext");
        velmora_test::write_file(relay_dir / "settings.json", R"({"users": {"alice": "correct horse"}})");
        relay.reset(new at_test::relay({"--settings", relay_dir / "settings.json"}));
        store_grid("local");
        velmora::startup();
        velmora_qml::set_resource_folder(std::string(VELMORA_TEST_DIR) + "/bundle");
        tovu::instant_app = true;
        static int argc = 1;
        static char name[] = "velmora";
        static char* argv[] = {name, nullptr};
        app = new QMLApplication(argc, argv);
        init_executor();
        init_translations();
        velmora_qml::startup({"velmora"});
        velmora_qml::register_settings_types();
        VorqQuickView::init();
    }

    // A grid of the current user whose every product is the local relay.
    void store_grid(const std::string& grid) const {
        tovu::connection_def def(xstd::storage_user);
        def.grid_conf = grid;
        def.set_grid_setting("Velmora::address", relay->address());
    }
};

inline environment*& made() {
    static environment* e = nullptr;
    return e;
}

// Made on first use; it ends after the test, with the application object
// (and so every page and the QML engine), the relay and the display.
inline environment& env() {
    if (!made()) made() = new environment();
    return *made();
}

class environment_end : public ::testing::Environment {
public:
    void TearDown() override {
        environment* e = made();
        if (!e) return;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Page windows are top-level windows, which the application leaves
        // alone: each goes with its engine first.
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (VorqQuickView* view = qobject_cast<VorqQuickView*>(w)) delete view;
        delete e->app;
        delete e;
        made() = nullptr;
    }
};
[[maybe_unused]] inline ::testing::Environment* const g_environment_end =
    ::testing::AddGlobalTestEnvironment(new environment_end);

// Handles GUI-thread work until done() holds; false after a minute (of
// real time: tests may scale the framework's clock).
inline bool run_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return done();
}

// The shown top-level window of that title, or null.
inline QWindow* shown_window(const QString& title) {
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->isVisible() && w->title() == title) return w;
    return nullptr;
}

// The X windows xdotool finds shown under that exact name.
inline std::string xdotool_search(const std::string& name) {
    return env().x.output("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null");
}

// Runs f on the GUI thread once its future has settled; the answer's text
// or "failed: " and the error.
template <class T>
std::string settle(const tovu::fut<T>& f) {
    std::string out;
    bool done = false;
    tovu::pcall_(qt_gui_executor(false),
                 [&](tovu::pcatch_t<T>& o) {
                     out = o.is2() ? "failed: " + o.get2().description() : o.get1().to_javascript();
                     done = true;
                 },
                 tovu::pcatch(tovu::executor::immediate, f));
    run_until([&] { return done; });
    return out;
}

}  // namespace page_test
