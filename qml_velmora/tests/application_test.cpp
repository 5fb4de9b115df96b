// The application object: its meta-object as QML sees it, its helpers, the
// throttled root announcements and the URLs opened during start-up.
#include "qml_velmora/application.h"

#include <gtest/gtest.h>

#include <QFileOpenEvent>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QUrl>

#include <QStyle>

#include "QtUtils/tr_engine_translator.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

int g_argc = 1;
char g_name[] = "application_test";
char* g_argv[] = {g_name, nullptr};

QMLApplication* app() {
    static velmora_test::scoped_env platform("QT_QPA_PLATFORM", "offscreen");
    // Kept: Qt's offscreen platform frees its screens only with the process.
    static QMLApplication* a = new QMLApplication(g_argc, g_argv);
    return a;
}

TEST(QMLApplication, MetaObjectMatchesItsTable) {
    const QMetaObject& m = QMLApplication::staticMetaObject;
    const char* const table[][2] = {
        {"applicationRootChanged(QString)", "curRoot"},
        {"applicationReactivated()", ""},
        {"onRootChanged(QString)", "s"},
        {"commitData(QSessionManager&)", "manager"},
        {"onApplicationStateChanged(Qt::ApplicationState)", "state"},
        {"emitNewRoot()", ""},
        {"base_platform()", ""},
        {"isTalkPluginEnabled()", ""},
        {"platform_phone()", ""},
        {"resourcePath(QString,QString)", "dir,file"},
        {"dirOpen(QString)", "filePath"},
        {"applyFont(QString)", "f"},
        {"setFontSizeMultiply(double)", "pointSize"},
        {"setContextVariable(QString,QVariant)", "name,var"},
        {"pps(double)", "i"},
        {"getVorqOstrevoHWID()", ""},
        {"renderText(QString)", "text"},
    };
    ASSERT_EQ(m.methodCount() - m.methodOffset(), int(std::size(table)));
    for (int i = 0; i < int(std::size(table)); ++i) {
        const QMetaMethod method = m.method(m.methodOffset() + i);
        EXPECT_EQ(method.methodSignature().toStdString(), table[i][0]) << i;
        EXPECT_EQ(method.parameterNames().join(',').toStdString(), table[i][1]) << i;
    }
    EXPECT_EQ(m.propertyCount() - m.propertyOffset(), 3);
    for (const char* name : {"base_platform", "talk_plugin_enabled", "platform_phone"})
        EXPECT_TRUE(m.property(m.indexOfProperty(name)).isConstant()) << name;
}

TEST(QMLApplication, HelpersRootAnnouncementsAndEarlyUrls) {
    QMLApplication* a = app();
    EXPECT_EQ(a->pps(10), 10);
    EXPECT_EQ(a->pps(-1.2), 0);
    a->setContextVariable("pps", 2);
    EXPECT_EQ(a->pps(10), 20);
    a->setContextVariable("pps", 3);
    EXPECT_EQ(a->pps(10), 20);
    EXPECT_EQ(a->resourcePath("qml", "../x.qml"), "");
    EXPECT_EQ(a->resourcePath("..", "x"), "");

    // Two roots within 200 ms: one announcement, of the second.
    QSignalSpy roots(a, &QMLApplication::applicationRootChanged);
    a->onRootChanged("one");
    a->onRootChanged("two");
    ASSERT_TRUE(roots.wait(5000));
    ASSERT_EQ(roots.count(), 1);
    EXPECT_EQ(roots.at(0).at(0).toString(), "two");

    // Before start-up is over only the last URL is kept.
    QFileOpenEvent first(QUrl("velmora://a/?cmdline=x"));
    QFileOpenEvent second(QUrl("velmora://b/"));
    QCoreApplication::sendEvent(a, &first);
    QCoreApplication::sendEvent(a, &second);
    EXPECT_EQ(a->pendingUrl, "velmora://b/");
}

// What reaches a person has no engine markup left, whether or not a
// translator sits in Qt's chain; a text the markup cannot read stays as it is.
TEST(QMLApplication, RenderTextShowsMarkupAsAPersonReadsIt) {
    QMLApplication* a = app();
    const struct {
        const char* given;
        const char* shown;
    } cases[] = {
        {"[]Cancel in <_arg _T=\"seconds\">25</_arg>s", "Cancel in 25s"},
        {"Recording to <_arg _T=\"file_name\">/tmp/a b.mp4</_arg>", "Recording to /tmp/a b.mp4"},
        {"[ctx=main]Plain words", "Plain words"},
        {"no markup at all", "no markup at all"},
        {"a < b", "a < b"},
    };
    for (const auto& c : cases) EXPECT_EQ(a->renderText(c.given).toStdString(), c.shown) << c.given;
    QtUtils::useTrEngine(tovu::tr_engine(), false);
    for (const auto& c : cases) EXPECT_EQ(a->renderText(c.given).toStdString(), c.shown) << c.given;
}

// Pages and widgets share one style.
TEST(QMLApplication, PagesAndWidgetsShareTheFusionStyle) {
    app();
    EXPECT_EQ(qgetenv("QT_QUICK_CONTROLS_STYLE").toStdString(), "Fusion");
    EXPECT_EQ(QApplication::style()->objectName().toStdString(), "fusion");
}

}  // namespace
