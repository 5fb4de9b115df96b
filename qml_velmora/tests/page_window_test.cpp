// A page window as other pages and the keyboard reach it: the proxy that
// getOpenPage hands out follows its window and goes quiet once the window
// has gone, F5 reloads a page only where the configuration allows it, and
// the font multiplier scales what pages set in points.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QKeyEvent>
#include <QPointer>

#include "qml_velmora/tests/page_fixture.h"
#include "qml_velmora/view_proxy.h"

namespace {

using page_test::env;
using page_test::run_until;

VorqQuickView* shown_page(const std::string& state) {
    VorqQuickView* view = openQMLFile("qml/page.qml", false, state);
    EXPECT_TRUE(view);
    if (view) EXPECT_TRUE(run_until([&] { return view->window() && view->window()->isExposed(); }));
    return view;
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
    view->window()->showMaximized();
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
    QCoreApplication::sendEvent(view->window(), &release);
    QCoreApplication::sendPostedEvents();
    return view->root();
}

TEST(PageWindow, F5ReloadsThePageWhenTheConfigurationAllowsIt) {
    env();
    velmora::configuration_simple("config.qml.debug")->set("allow_refresh", "true");
    VorqQuickView* view = shown_page("");
    ASSERT_TRUE(view);
    QPointer<QObject> before = view->root();
    // Marked, since a new root can be made where the old one was freed.
    before->setProperty("velmora_test_before", true);
    QObject* after = root_after_f5(view);
    EXPECT_TRUE(before.isNull());
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->property("velmora_test_before").isValid());
    EXPECT_TRUE(run_until([&] { return view->window() && view->window()->isExposed(); }));

    // The real key, pressed on the X window.
    before = view->root();
    std::string window = page_test::xdotool_search("Velmora page");
    window = window.substr(0, window.find('\n'));
    ASSERT_EQ(env().x.run("xdotool key --window " + window + " F5"), 0);
    EXPECT_TRUE(run_until([&] { return before.isNull() && view->window() && view->window()->isVisible(); }));
    delete view;
}

TEST(PageWindow, F5ReachesOnlyThePageOtherwise) {
    env();
    velmora::configuration_simple("config.qml.debug")->set("allow_refresh", "1");
    VorqQuickView* view = shown_page("");
    ASSERT_TRUE(view);
    QObject* before = view->root();
    EXPECT_EQ(root_after_f5(view), before);
    delete view;
}

TEST(PageWindow, FontMultiplierScalesPointSizesAndPagesReadWhatTheySet) {
    env().app->setFontSizeMultiply(1.5);
    VorqQuickView* view = openQMLFile("qml/fonts.qml", false, "");
    ASSERT_TRUE(view);
    ASSERT_TRUE(run_until([&] { return view->window() && view->window()->isExposed(); }));
    const QFont points = view->root()->findChild<QObject*>("byPoints")->property("font").value<QFont>();
    EXPECT_DOUBLE_EQ(points.pointSizeF(), 15);
    EXPECT_NEAR(QFontInfo(points).pointSizeF(), 15, 0.5);
    const QFont pixels = view->root()->findChild<QObject*>("byPixels")->property("font").value<QFont>();
    EXPECT_EQ(pixels.pixelSize(), 20);
    QVariant read;
    QMetaObject::invokeMethod(view->root(), "pointSize", Q_RETURN_ARG(QVariant, read));
    EXPECT_DOUBLE_EQ(read.toDouble(), 10);
    QMetaObject::invokeMethod(view->root(), "pixelSize", Q_RETURN_ARG(QVariant, read));
    EXPECT_EQ(read.toInt(), 20);
    delete view;
    env().app->setFontSizeMultiply(1.0);
}

}  // namespace
