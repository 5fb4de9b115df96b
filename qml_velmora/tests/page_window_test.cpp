// A page window as other pages and the keyboard reach it: a view with an
// engine of its own per window, its names, import folders and context
// properties, its "runtime" URLs, its close with what a page and the
// shut-down say, focus naming the current root, where it opens, the proxy
// that getOpenPage hands out following its window and going quiet once the
// window has gone, F5 reloading a page only where the configuration allows
// it, Alt+Shift+F for full screen, and the font multiplier scaling what pages
// set in points.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QKeyEvent>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>

#include "common/plugin_host.h"
#include "qml_velmora/tests/page_fixture.h"
#include "qml_velmora/view_proxy.h"
// Last: its macros clash with the names above.
#include "qml_velmora/tests/x_close.h"
#undef KeyPress
#undef KeyRelease

namespace {

using page_test::env;
using page_test::run_until;

VorqQuickView* shown_page(const std::string& state) {
    VorqQuickView* view = openQMLFile("qml/page.qml", false, state);
    EXPECT_TRUE(view);
    if (view) {
        EXPECT_TRUE(run_until([&] { return view->isExposed(); }));
    }
    return view;
}

// Handles GUI work until the window has been deleted.
bool gone(const QPointer<VorqQuickView>& view) {
    return run_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return view.isNull();
    });
}

// The object of that name in the window's page once it has loaded, or null.
QObject* loaded_child(VorqQuickView* view, const char* name) {
    if (!view || !run_until([&] { return view->rootObject() != nullptr; })) return nullptr;
    return view->rootObject()->findChild<QObject*>(name);
}

// Where X has the window: its client area's left, top, width and height.
QRect x_geometry(const QWindow* w) {
    const std::string out = env().x.output("xdotool getwindowgeometry " + std::to_string(w->winId()));
    int x = 0, y = 0, width = 0, height = 0;
    const size_t at = out.find("Position: "), size = out.find("Geometry: ");
    if (at == std::string::npos || size == std::string::npos) return QRect();
    sscanf(out.c_str() + at, "Position: %d,%d", &x, &y);
    sscanf(out.c_str() + size, "Geometry: %dx%d", &width, &height);
    return QRect(x, y, width, height);
}

TEST(PageWindow, EachWindowIsAViewWithAnEngineOfItsOwn) {
    env();
    VorqQuickView* a = shown_page("a");
    VorqQuickView* b = shown_page("b");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->engine(), b->engine());
    EXPECT_TRUE(qobject_cast<QQuickItem*>(a->rootObject()));
    EXPECT_EQ(tovu::counter_value(&velmora_qml::g_qml_view_count), 2);
    const QString id = QString::number(reinterpret_cast<quintptr>(a));
    EXPECT_EQ(a->objectName(), "VorqQuickView:" + id);
    EXPECT_EQ(a->engine()->objectName(), "VorqQuickViewEngine:" + id);
    // The bundle's two folders come first, in this order.
    const QStringList imports = a->engine()->importPathList();
    ASSERT_GE(imports.size(), 2);
    EXPECT_EQ(imports[0].toStdString(), std::string(VELMORA_TEST_DIR) + "/bundle/qml_lib");
    EXPECT_EQ(imports[1].toStdString(), std::string(VELMORA_TEST_DIR) + "/bundle/qml/dialogs");
    for (const QString& path : imports.mid(2))
        EXPECT_FALSE(path.startsWith(QString(VELMORA_TEST_DIR))) << path.toStdString();
    QQmlContext* context = a->rootContext();
    EXPECT_EQ(context->contextProperty("Vorq").value<QObject*>(), a);
    EXPECT_EQ(context->contextProperty("VorqApp").value<QObject*>(), env().app);
    EXPECT_EQ(context->contextProperty("rootPath").toString(), "a");
    // Both counters are the plug-in host's, listed with the others.
    const vorqjson::element counters = velmora::plugin_host()->counters_snapshot();
    for (const char* name : {"qml_view_count", "qml_view_proxy_count"})
        EXPECT_TRUE(counters.c_get(name)) << name << " in " << counters.to_javascript();
    // A page finds the modules of both folders.
    VorqQuickView* c = openQMLFile("qml/imports.qml", false, "");
    QObject* label = loaded_child(c, "label");
    QObject* frame = loaded_child(c, "frame");
    ASSERT_TRUE(label && frame);
    EXPECT_EQ(label->property("text").toString(), "library");
    EXPECT_EQ(frame->property("kind").toString(), "dialogs");
    delete c;
    delete b;
    EXPECT_EQ(tovu::counter_value(&velmora_qml::g_qml_view_count), 1);
    delete a;
    EXPECT_EQ(tovu::counter_value(&velmora_qml::g_qml_view_count), 0);
}

TEST(PageWindow, RuntimeUrlsNameBundleFilesAndGeneratedDialogs) {
    env();
    velmora_test::log_capture log;
    VorqQuickViewInterceptor interceptor;
    const std::string bundle = std::string(VELMORA_TEST_DIR) + "/bundle";
    const struct {
        const char* url;
        std::string file;  // "" for an empty URL
    } cases[] = {
        // The host, "/" and the path: the path's own slash stays.
        {"runtime://qml/page.qml", bundle + "/qml//page.qml"},
        {"runtime://qml_lib/Parts/qmldir", bundle + "/qml_lib//Parts/qmldir"},
        {"runtime://qml_runtime/dlg1.qml", velmora::get_loc_instance() + "/qml_runtime//dlg1.qml"},
        {"runtime://qml/a%20b.qml", bundle + "/qml//a b.qml"},
        {"runtime://other/part.qml", ""},
        {"runtime://qml/../conf/configuration.ini", ""},
    };
    for (const auto& c : cases) {
        const QUrl got = interceptor.intercept(QUrl(c.url), QQmlAbstractUrlInterceptor::QmlFile);
        EXPECT_EQ(got.isEmpty() ? std::string() : got.toLocalFile().toStdString(), c.file) << c.url;
    }
    EXPECT_EQ(interceptor.intercept(QUrl("file:///x/y.qml"), QQmlAbstractUrlInterceptor::QmlFile),
              QUrl("file:///x/y.qml"));
    EXPECT_EQ(interceptor.intercept(QUrl("qrc:/y.js"), QQmlAbstractUrlInterceptor::JavaScriptFile), QUrl("qrc:/y.js"));
    EXPECT_TRUE(log.has("load: runtime://qml/page.qml type: 0 scheme: runtime")) << log.text();
    EXPECT_FALSE(log.has("load: file:"));

    // A page's own loads go through it.
    VorqQuickView* view = openQMLFile("qml/runtime.qml", false, "");
    QObject* found = loaded_child(view, "found");
    QObject* missing = loaded_child(view, "missing");
    ASSERT_TRUE(found && missing);
    // Loader.Ready (1) for the part that was found.
    EXPECT_TRUE(run_until([&] { return found->property("status").toInt() == 1; }));
    QObject* part = found->property("item").value<QObject*>();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->objectName(), "part");
    // Not Loader.Loading (2) for long, and never Ready.
    EXPECT_TRUE(run_until([&] { return missing->property("status").toInt() != 2; }));
    EXPECT_NE(missing->property("status").toInt(), 1);
    EXPECT_FALSE(missing->property("item").value<QObject*>());
    EXPECT_TRUE(log.has("load: runtime://other/part.qml type: 0 scheme: runtime"));
    delete view;
}

TEST(PageWindow, AnAcceptedCloseIsLoggedAndEndsTheWindow) {
    env();
    velmora_test::log_capture log;
    QPointer<VorqQuickView> view = shown_page("win1");
    ASSERT_TRUE(view);
    bool started = false;
    QObject::connect(view, &VorqQuickView::startClose, [&] { started = true; });
    EXPECT_EQ(VorqQuickView::openPage("qml/page.qml#win1."), view);
    // As the window manager asks when the user closes it.
    ASSERT_TRUE(page_test::send_close(env().x.display(), view->winId()));
    ASSERT_TRUE(gone(view));
    EXPECT_TRUE(started);
    EXPECT_EQ(VorqQuickView::openPage("qml/page.qml#win1."), nullptr);
    const std::string file = QUrl::fromLocalFile(QString(VELMORA_TEST_DIR "/bundle/qml/page.qml")).toString().toStdString();
    EXPECT_TRUE(log.has("close event gui:win1., root:" + file + " page:qml/page.qml shutdown:")) << log.text();
}

TEST(PageWindow, APageMayRefuseItsCloseExceptAtShutdown) {
    env();
    QPointer<VorqQuickView> view = openQMLFile("qml/refusing.qml", false, "");
    ASSERT_TRUE(view);
    ASSERT_TRUE(run_until([&] { return view->isExposed(); }));
    view->close();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(view->rootObject()->property("refused").toInt(), 1);
    EXPECT_TRUE(view->isVisible());
    // A session manager's commit: the page is asked, and the window goes.
    QMLApplication::contextVariables["shutdown"] = true;
    view->close();
    QMLApplication::contextVariables.remove("shutdown");
    EXPECT_TRUE(gone(view));
}

TEST(PageWindow, FocusMakesTheWindowsNodeTheCurrentRoot) {
    env();
    VorqQuickView* one = shown_page("one");
    VorqQuickView* two = shown_page("two");
    ASSERT_TRUE(one && two);
    QStringList announced;
    QObject::connect(env().app, &QMLApplication::applicationRootChanged, [&](QString root) { announced << root; });
    one->requestActivate();
    EXPECT_TRUE(run_until([&] { return announced.contains("one."); }));
    two->requestActivate();
    EXPECT_TRUE(run_until([&] { return announced.contains("two."); }));
    EXPECT_EQ(env().app->currentRoot, "two.");
    delete one;
    delete two;
}

TEST(PageWindow, AWindowOpensCentredAndOneOpenedFromItTwentyPixelsOn) {
    env();
    VorqQuickView* first = shown_page("");
    ASSERT_TRUE(first);
    // page.qml is 400 x 300; the screen 1024 x 768.
    EXPECT_EQ(first->screen()->availableGeometry(), QRect(0, 0, 1024, 768));
    EXPECT_EQ(x_geometry(first), QRect(312, 234, 400, 300));
    ASSERT_TRUE(first->pageWindowOpen("qml/page.qml", "second"));
    VorqQuickView* second = VorqQuickView::openPage("qml/page.qml#second.");
    ASSERT_TRUE(second);
    ASSERT_TRUE(run_until([&] { return second->isExposed(); }));
    EXPECT_EQ(x_geometry(second), QRect(332, 254, 400, 300));
    // Queued, it keeps its own place: centred.
    ASSERT_TRUE(first->pageWindowOpen("qml/fonts.qml", "third", false, true));
    VorqQuickView* third = VorqQuickView::openPage("qml/fonts.qml#third.");
    ASSERT_TRUE(third);
    ASSERT_TRUE(run_until([&] { return third->isExposed(); }));
    EXPECT_EQ(x_geometry(third), QRect(412, 334, 200, 100));
    delete third;
    delete second;
    delete first;
}

TEST(PageWindow, AltShiftFTogglesFullScreenAndBack) {
    env();
    VorqQuickView* view = shown_page("full");
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->flags() & Qt::WindowFullscreenButtonHint);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_F, Qt::AltModifier | Qt::ShiftModifier);
    QCoreApplication::sendEvent(view, &press);
    EXPECT_EQ(view->windowState(), Qt::WindowFullScreen);
    EXPECT_EQ(view->state("desktop.window.saved_state").toInt(), int(Qt::WindowNoState));
    QKeyEvent again(QEvent::KeyPress, Qt::Key_F, Qt::AltModifier | Qt::ShiftModifier);
    QCoreApplication::sendEvent(view, &again);
    EXPECT_EQ(view->windowState(), Qt::WindowNoState);
    // Without both modifiers the key is the page's only.
    QKeyEvent alt(QEvent::KeyPress, Qt::Key_F, Qt::AltModifier);
    QCoreApplication::sendEvent(view, &alt);
    EXPECT_EQ(view->windowState(), Qt::WindowNoState);
    delete view;
}

TEST(PageWindow, OpenPageProxyActsOnItsWindowUntilTheWindowGoes) {
    env();
    QPointer<VorqQuickView> view = shown_page("win1");
    ASSERT_TRUE(view);
    // The key is taken as given: the state path needs its final dot.
    EXPECT_EQ(view->getOpenPage("qml/page.qml", "win1").value<QObject*>(), nullptr);
    const QVariant found = view->getOpenPage("qml/page.qml", "win1.");
    VorqQuickViewProxy* proxy = qobject_cast<VorqQuickViewProxy*>(found.value<QObject*>());
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->parent(), nullptr);
    EXPECT_EQ(tovu::counter_value(&velmora_qml::g_qml_view_proxy_count), 1);

    view->stateSet("figure", 7);
    proxy->stateDel("figure");
    EXPECT_EQ(view->state("figure").toString(), "");
    EXPECT_EQ(proxy->windowState(), Qt::WindowNoState);
    view->showMaximized();
    EXPECT_TRUE(run_until([&] { return proxy->windowState() == Qt::WindowMaximized; }));

    // Through the proxy the window goes as it goes itself.
    proxy->close();
    EXPECT_TRUE(run_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return view.isNull();
    }));
    EXPECT_EQ(proxy->windowState(), Qt::WindowNoState);
    EXPECT_FALSE(proxy->pageOpen("qml/page.qml"));
    EXPECT_FALSE(proxy->pageWindowOpen("qml/page.qml", "win2"));
    EXPECT_FALSE(proxy->showMessageBox(QVariantMap{{"text", "hi"}}).isValid());
    proxy->show();
    proxy->callJSFunction("anything");
    delete proxy;
    EXPECT_EQ(tovu::counter_value(&velmora_qml::g_qml_view_proxy_count), 0);
}

// The page's root object after a release of F5 and the queued work it left.
QObject* root_after_f5(VorqQuickView* view) {
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_F5, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &release);
    QCoreApplication::sendPostedEvents();
    return view->rootObject();
}

TEST(PageWindow, F5ReloadsThePageWhenTheConfigurationAllowsIt) {
    env();
    velmora::configuration_simple("config.qml.debug")->set("allow_refresh", "true");
    VorqQuickView* view = shown_page("");
    ASSERT_TRUE(view);
    QPointer<QObject> before = view->rootObject();
    // Marked, since a new root can be made where the old one was freed.
    before->setProperty("velmora_test_before", true);
    QObject* after = root_after_f5(view);
    EXPECT_TRUE(before.isNull());
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->property("velmora_test_before").isValid());
    EXPECT_TRUE(run_until([&] { return view->isExposed(); }));

    // The real key, pressed on the X window.
    before = view->rootObject();
    std::string window = page_test::xdotool_search("Velmora page");
    window = window.substr(0, window.find('\n'));
    ASSERT_EQ(env().x.run("xdotool key --window " + window + " F5"), 0);
    EXPECT_TRUE(run_until([&] { return before.isNull() && view->isVisible(); }));
    delete view;
}

TEST(PageWindow, F5ReachesOnlyThePageOtherwise) {
    env();
    velmora::configuration_simple("config.qml.debug")->set("allow_refresh", "1");
    VorqQuickView* view = shown_page("");
    ASSERT_TRUE(view);
    QObject* before = view->rootObject();
    EXPECT_EQ(root_after_f5(view), before);
    delete view;
}

TEST(PageWindow, FontMultiplierScalesPointSizesAndPagesReadWhatTheySet) {
    env().app->setFontSizeMultiply(1.5);
    VorqQuickView* view = openQMLFile("qml/fonts.qml", false, "");
    ASSERT_TRUE(view);
    ASSERT_TRUE(run_until([&] { return view->isExposed(); }));
    const QFont points = view->rootObject()->findChild<QObject*>("byPoints")->property("font").value<QFont>();
    EXPECT_DOUBLE_EQ(points.pointSizeF(), 15);
    EXPECT_NEAR(QFontInfo(points).pointSizeF(), 15, 0.5);
    const QFont pixels = view->rootObject()->findChild<QObject*>("byPixels")->property("font").value<QFont>();
    EXPECT_EQ(pixels.pixelSize(), 20);
    QVariant read;
    QMetaObject::invokeMethod(view->rootObject(), "pointSize", Q_RETURN_ARG(QVariant, read));
    EXPECT_DOUBLE_EQ(read.toDouble(), 10);
    QMetaObject::invokeMethod(view->rootObject(), "pixelSize", Q_RETURN_ARG(QVariant, read));
    EXPECT_EQ(read.toInt(), 20);
    delete view;
    env().app->setFontSizeMultiply(1.0);
}

}  // namespace
