// What the tests of the state tree's QML types share: the framework, Qt
// (offscreen), the plug-in host and the types, started once per process;
// components made from QML text; and waiting on the GUI thread's events.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>

#include "tovu-rpt/clocks.h"
#include "common/plugin_host.h"
#include "common/session.h"
#include "tovu-rpt/init.h"
#include "qml_velmora/gui_executor.h"
#include "qml_velmora/qml_types.h"
#include "tovu-rpt/vorqjson.h"

namespace velmora_test {

// Before QGuiApplication exists.
inline void qml_state_start_framework() {
    static bool once = [] {
        // Qt sets the time zone again on the main thread; set up before
        // any thread, that changes nothing the log writer reads.
        tzset();
        static tovu::init framework(nullptr);
        tovu::init_object();
        velmora::session::startup(nullptr);
        velmora::plugin_host_startup(framework.api(), false);
        return true;
    }();
    (void)once;
}

// Once QGuiApplication exists.
inline void qml_state_start_types() {
    static bool once = [] {
        init_executor();
        VorqState::init();
        return true;
    }();
    (void)once;
}

inline QQmlEngine*& qml_state_engine_slot() {
    static QQmlEngine* engine = nullptr;
    return engine;
}

// The whole start for a gtest program; the engine lives until
// qml_state_end.
inline QQmlEngine* qml_state_engine() {
    static QQmlEngine* engine = qml_state_engine_slot() = [] {
        qml_state_start_framework();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "qml_state_test";
        static char* argv[] = {name, nullptr};
        // Kept for the whole run: the platform's objects stay reachable.
        new QGuiApplication(argc, argv);
        qml_state_start_types();
        return new QQmlEngine();
    }();
    return engine;
}

// The engine goes before the process ends, so its script memory is freed
// rather than reported.
inline void qml_state_end() {
    delete qml_state_engine_slot();
    qml_state_engine_slot() = nullptr;
}

// An object made from QML text (importing Velmora 1.0); throws with the
// component's errors.
inline QObject* qml_make(const std::string& body, QQmlContext* context = nullptr) {
    QQmlEngine* engine = qml_state_engine();
    QQmlComponent component(engine);
    component.setData(QByteArray("import QtQuick 2.0\nimport Velmora 1.0\n") + body.c_str(), QUrl("test.qml"));
    QObject* o = component.create(context ? context : engine->rootContext());
    if (!o)
        throw std::runtime_error(component.errorString().toStdString());
    return o;
}

// Handles the GUI thread's events, deferred deletes included, until done()
// holds or a minute passes.
inline bool qml_run_until(const std::function<bool()>& done) {
    const int64_t end = tovu::relative_time() + 60000;
    while (!done() && tovu::relative_time() < end) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return done();
}

inline vorqjson::element json(const std::string& text) {
    vorqjson::element e;
    vorqjson::element::parse_json(e, text.data(), int(text.size()));
    return e;
}

}  // namespace velmora_test
