// The page window's interface as pages see it: every signal, slot and
// invokable in its fixed order, with the shorter forms of default arguments
// and the settings origins.
#include <gtest/gtest.h>

#include <QMetaEnum>
#include <QMetaMethod>
#include <string>
#include <vector>

#include "qml_velmora/qml_files.h"
#include "qml_velmora/view_proxy.h"

namespace {

// Compares the meta-objects that Qt's moc generates for two classes with tables written out by
// hand, so a method that is added, dropped, renamed, moved or given another default argument fails
// a test. An entry holds what one method's meta-data should say, and its place in a table is the
// method's place among those its class declares itself. The tests look up the method at the same
// relative index and compare field by field, using joined_names for the parameter names. No object
// of either class is made: everything is read from staticMetaObject. A last test fixes the names
// and values of the one enum in the same way.
struct entry {
    // Moc lists signals first, then slots, then invokables, whatever their order in the class
    // body, so the rows of a table have to be grouped in that way too.
    QMetaMethod::MethodType type;
    QMetaMethod::Access access;
    // True for the shorter forms moc adds for default arguments. They come right after the full
    // form, each with one more trailing parameter dropped: pageOpen with three parameters is
    // followed by clones with two and with one.
    bool cloned;
    // The return type as text, spelled as the meta-object gives it; a method without a result has
    // "void" here, not an empty string.
    const char* result;
    // In Qt's normalized form: no spaces, and a const reference parameter written as the plain
    // type. A change from QString to const QString& in a declaration therefore does not show here,
    // while a changed type or parameter count does.
    const char* signature;
    const char* names;  // parameter names joined by ","
};

// Short names keep each row on one line. QMetaMethod::Method is the type Qt reports for a
// Q_INVOKABLE function that is neither signal nor slot.
const QMetaMethod::MethodType sig = QMetaMethod::Signal, slot = QMetaMethod::Slot, inv = QMetaMethod::Method;
// Signals are declared public since Qt 5, so they carry pub; the protected rows are all slots.
const QMetaMethod::Access pub = QMetaMethod::Public, pro = QMetaMethod::Protected;

// Built on the first call and kept until the program ends, so references to its rows stay valid.
// Rows 0 and 1 are signals, 2 to 16 slots, and the invokables start at 17; a new method's row goes
// where moc will number it, not at the end.
const std::vector<entry>& table() {
    static const std::vector<entry> t = {
        {sig, pub, false, "void", "startClose()", ""},
        {sig, pub, false, "void", "screenGeometryChanged()", ""},
        {slot, pro, false, "void", "peekMessageBox(int)", "msg_box_return_value"},
        {slot, pro, false, "void", "putInFront_()", ""},
        {slot, pub, false, "bool", "pageHelper(QString,QString)", "pagePath,statePath"},
        {slot, pub, false, "bool", "pageOpen(QString,QString,bool)", "pagePath,statePath,queued"},
        {slot, pub, true, "bool", "pageOpen(QString,QString)", "pagePath,statePath"},
        {slot, pub, true, "bool", "pageOpen(QString)", "pagePath"},
        {slot, pub, false, "bool", "pageWindowOpen(QString,QString,bool,bool)", "pagePath,statePath,modal,queued"},
        {slot, pub, true, "bool", "pageWindowOpen(QString,QString,bool)", "pagePath,statePath,modal"},
        {slot, pub, true, "bool", "pageWindowOpen(QString,QString)", "pagePath,statePath"},
        {slot, pub, false, "void", "requestReload()", ""},
        {slot, pro, false, "void", "handleStatusChanged(QQuickView::Status)", "status"},
        {slot, pro, false, "void", "reload_(bool)", "clear_cache"},
        {slot, pro, true, "void", "reload_()", ""},
        {slot, pro, false, "void", "visiblityChanged(bool)", "de"},
        {slot, pro, false, "void", "onBeforeRendering()", ""},
        {inv, pub, false, "void", "qml_SetQObjectParent(QObject*,QObject*)", "s,parent"},
        {inv, pub, false, "QString", "pageKey()", ""},
        {inv, pub, false, "void", "runClientInstance()", ""},
        {inv, pub, false, "void", "exitProgram()", ""},
        {inv, pub, false, "QVariant", "getOpenPage(QString,QString)", "pagePath,statePath"},
        {inv, pub, false, "void", "reload(bool)", "queued"},
        {inv, pub, true, "void", "reload()", ""},
        {inv, pub, false, "QVariant", "state(QString)", "path"},
        {inv, pub, false, "QVariant", "stateFromRoot(QString)", "path"},
        {inv, pub, false, "qlonglong", "stateSize(QString)", "path"},
        {inv, pub, false, "void", "stateSet(QString,QVariant)", "path,str"},
        {inv, pub, false, "void", "stateDel(QString)", "path"},
        {inv, pub, false, "void", "qml_assert(bool,QString)", "val,def"},
        {inv, pub, true, "void", "qml_assert(bool)", "val"},
        {inv, pub, true, "void", "qml_assert()", ""},
        {inv, pub, false, "QString", "osPlatform()", ""},
        {inv, pub, false, "QString", "getFullUser()", ""},
        {inv, pub, false, "QString", "escapeHTML(QString)", "input"},
        {inv, pub, false, "QString", "stripTags(QString)", "input"},
        {inv, pub, false, "void", "storageSetSecure(QString,QString)", "key,value"},
        {inv, pub, false, "QVariant", "storageGetSecure(QString)", "key"},
        {inv, pub, false, "void", "storageSet(QString,QString)", "key,value"},
        {inv, pub, false, "QVariant", "storageGet(QString)", "key"},
        {inv, pub, false, "QVariant", "settingsGet(QString,SettingsOrigin,bool)", "key,org,ret_loc"},
        {inv, pub, true, "QVariant", "settingsGet(QString,SettingsOrigin)", "key,org"},
        {inv, pub, true, "QVariant", "settingsGet(QString)", "key"},
        {inv, pub, false, "void", "settingsSet(QString,QVariant,SettingsOrigin)", "key,var,org"},
        {inv, pub, true, "void", "settingsSet(QString,QVariant)", "key,var"},
        {inv, pub, false, "void", "settingsErase(QString,SettingsOrigin)", "key,org"},
        {inv, pub, true, "void", "settingsErase(QString)", "key"},
        {inv, pub, false, "QString", "settingsType(SettingsOrigin)", "org"},
        {inv, pub, true, "QString", "settingsType()", ""},
        {inv, pub, false, "bool", "runtimeCheckQtVersionIfGreaterOrEqual(int,int,int)", "major,minor,patch"},
        {inv, pub, false, "QString", "urlencode(QString)", "str"},
        {inv, pub, false, "bool", "gridSelect(QString)", "gri"},
        {inv, pub, false, "QString", "gridGet(bool)", "type_urlenc"},
        {inv, pub, true, "QString", "gridGet()", ""},
        {inv, pub, false, "int", "getLengthOfString(QFont,QString)", "font,str"},
        {inv, pub, false, "bool", "performURLAction(QString)", "url"},
        {inv, pub, false, "QString", "rootPathGet()", ""},
        {inv, pub, false, "void", "openFile(QString)", "filePath"},
        {inv, pub, false, "QString", "formatSessionTime(qlonglong)", "tim"},
        {inv, pub, false, "QString", "convertBytesToString(qlonglong)", "bytes"},
        {inv, pub, false, "void", "getFileContents(QString,QJSValue)", "path,cb"},
        {inv, pub, false, "QVariant", "currentWindowState()", ""},
        {inv, pub, false, "QString", "platform()", ""},
        {inv, pub, false, "void", "saveToClipboard(QString)", "data"},
        {inv, pub, false, "QString", "getOstrevoConnectAuthResponse(QString,QString,bool)", "auth,pwd,pwd_md5"},
        {inv, pub, true, "QString", "getOstrevoConnectAuthResponse(QString,QString)", "auth,pwd"},
        {inv, pub, false, "QVariant", "screenGeometryFromPoint(QPoint)", "pt"},
        {inv, pub, false, "QVariant", "availableScreenGeometry()", ""},
        {inv, pub, false, "bool", "adjustWindowSize(bool)", "increase"},
        {inv, pub, false, "bool", "fitWindowToRemoteDesktopSize(int,int)", "width,height"},
        {inv, pub, false, "void", "setWindowGeometry(int,int,int,int)", "x,y,width,height"},
        {inv, pub, false, "void", "setWindowGeometryIncludingFrame(int,int,int,int)", "x,y,width,height"},
        {inv, pub, false, "void", "screenToClipboard(QString)", "img"},
        {inv, pub, false, "void", "toggleFullScreenMode()", ""},
        {inv, pub, false, "void", "sendEmail(QString,QString,QString)", "subject,body,recipient"},
        {inv, pub, false, "void", "sendLog(QString,QString)", "subject,body"},
        {inv, pub, false, "void", "showTopic(QString)", "topic"},
        {inv, pub, false, "void", "postNotification(QVariant)", "object"},
        {inv, pub, false, "qulonglong", "getSessionRelativeTime(qulonglong)", "diffTime"},
        {inv, pub, false, "void", "onLog()", ""},
        {inv, pub, false, "void", "markSessionsDirty()", ""},
        {inv, pub, false, "void", "stateSyncVelmoraSessions(QString)", "dbid"},
        {inv, pub, true, "void", "stateSyncVelmoraSessions()", ""},
        {inv, pub, false, "void", "sessionShutdownProcedure()", ""},
        {inv, pub, false, "QVariant", "activeSessionsCount()", ""},
        {inv, pub, false, "QVariant", "showMessageBox(QVariant,QVariant)", "options,parentWnd"},
        {inv, pub, true, "QVariant", "showMessageBox(QVariant)", "options"},
        {inv, pub, false, "QString", "baseFileName(QString)", "fullPath"},
        {inv, pub, false, "QUrl", "fromLocalFile(QString)", "fn"},
        {inv, pub, false, "QString", "toLocalFile(QUrl)", "fn"},
        {inv, pub, false, "QStringList", "toLocalFiles(QList<QUrl>)", "fns"},
        {inv, pub, false, "void", "stack(QString)", "str"},
        {inv, pub, true, "void", "stack()", ""},
        {inv, pub, false, "void", "updateCursor(Qt::CursorShape)", "shape"},
        {inv, pub, false, "void", "callJSFunction(QString,QVariant)", ",data"},
        {inv, pub, true, "void", "callJSFunction(QString)", ""},
        {inv, pub, false, "QString", "getJoinPageURL(QString,QString)", ","},
        {inv, pub, false, "QString", "parseSubstringText(QString,QString,QString)", "original,beginStr,endStr"},
        {inv, pub, false, "void", "putInFront()", ""},
        {inv, pub, false, "void", "closeAllDialogs(QString)", "tag"},
        {inv, pub, true, "void", "closeAllDialogs()", ""},
        {inv, pub, false, "void", "closeAtEnd()", ""},
    };
    return t;
}

// An unnamed parameter gives an empty name but keeps its comma: two unnamed ones give ",", and an
// unnamed one before data gives ",data". A single unnamed parameter gives "", the same as no
// parameters at all; the signature tells those two apart.
std::string joined_names(const QMetaMethod& m) {
    std::string out;
    const QList<QByteArray> names = m.parameterNames();
    for (int i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i].toStdString();
    return out;
}

TEST(view_interface, methods_in_order_with_their_shorter_forms) {
    // The static meta-object describes the class without an instance, so this needs no window and
    // no running application.
    const QMetaObject& mo = VorqQuickView::staticMetaObject;
    // methodCount() includes the inherited methods and methodOffset() is how many of those there
    // are, so the difference is what the class itself declares. An ASSERT, because the loop below
    // pairs rows with methods by index.
    ASSERT_EQ(size_t(mo.methodCount() - mo.methodOffset()), table().size());
    // A fixed number beside the comparison above: removing a method together with its row would
    // leave the two sizes equal, but not this one.
    ASSERT_EQ(table().size(), 102u);
    for (size_t i = 0; i < table().size(); ++i) {
        const entry& want = table()[i];
        // method() takes an index that counts the inherited methods as well, so row 0 is found at
        // methodOffset().
        const QMetaMethod m = mo.method(mo.methodOffset() + int(i));
        // Added to each failure in this round. The checks below do not stop the loop, so one
        // inserted method makes many later rows fail too; the lowest index reported is where the
        // order first differs.
        SCOPED_TRACE("index " + std::to_string(i) + " " + want.signature);
        EXPECT_EQ(m.methodSignature().toStdString(), want.signature);
        EXPECT_EQ(m.methodType(), want.type);
        EXPECT_EQ(m.access(), want.access);
        // The masked flag is an int whose set bit is not 1, so it has to become a bool before it
        // can equal true.
        EXPECT_EQ(bool(m.attributes() & QMetaMethod::Cloned), want.cloned);
        // As a std::string the text is compared; two char pointers would be compared by address.
        EXPECT_EQ(std::string(m.typeName()), want.result);
        EXPECT_EQ(joined_names(m), want.names);
    }
    // No properties of its own; show and close come from the window it is.
    EXPECT_EQ(mo.propertyCount(), mo.propertyOffset());
    // indexOfMethod also searches the base classes and gives -1 when nothing matches, so these
    // pass for inherited methods that are absent from the table.
    EXPECT_GE(mo.indexOfMethod("show()"), 0);
    EXPECT_GE(mo.indexOfMethod("close()"), 0);
}

// The proxy has its own list, not a subset of the window's rows. Its settingsSet with two
// parameters is a full form, where the window's is a clone of one with three, and names differ as
// well: k for path in stateDel, meth for the unnamed first parameter of callJSFunction.
TEST(view_interface, proxy_methods_in_order) {
    const entry want[] = {
        {inv, pub, false, "void", "raise()", ""},
        {inv, pub, false, "void", "requestActivate()", ""},
        {inv, pub, false, "void", "show()", ""},
        {inv, pub, false, "void", "close()", ""},
        {inv, pub, false, "void", "closeAtEnd()", ""},
        {inv, pub, false, "void", "hide()", ""},
        {inv, pub, false, "void", "settingsSet(QString,QVariant)", "k,v"},
        {inv, pub, false, "Qt::WindowState", "windowState()", ""},
        {inv, pub, false, "void", "stateDel(QString)", "k"},
        {inv, pub, false, "void", "callJSFunction(QString,QVariant)", "meth,data"},
        {inv, pub, true, "void", "callJSFunction(QString)", "meth"},
        {inv, pub, false, "QVariant", "showMessageBox(QVariant,QVariant)", "options,parentWnd"},
        {inv, pub, true, "QVariant", "showMessageBox(QVariant)", "options"},
        {inv, pub, false, "bool", "pageWindowOpen(QString,QString,bool,bool)", "pagePath,statePath,modal,queued"},
        {inv, pub, true, "bool", "pageWindowOpen(QString,QString,bool)", "pagePath,statePath,modal"},
        {inv, pub, true, "bool", "pageWindowOpen(QString,QString)", "pagePath,statePath"},
        {inv, pub, false, "bool", "pageOpen(QString,QString,bool)", "pagePath,statePath,queued"},
        {inv, pub, true, "bool", "pageOpen(QString,QString)", "pagePath,statePath"},
        {inv, pub, true, "bool", "pageOpen(QString)", "pagePath"},
    };
    const QMetaObject& mo = VorqQuickViewProxy::staticMetaObject;
    // Guards the loop: with fewer methods than rows, method() would return invalid entries for the
    // last ones.
    ASSERT_EQ(mo.methodCount() - mo.methodOffset(), int(std::size(want)));
    for (size_t i = 0; i < std::size(want); ++i) {
        const QMetaMethod m = mo.method(mo.methodOffset() + int(i));
        SCOPED_TRACE("index " + std::to_string(i) + " " + want[i].signature);
        EXPECT_EQ(m.methodSignature().toStdString(), want[i].signature);
        EXPECT_EQ(m.methodType(), want[i].type);
        EXPECT_EQ(bool(m.attributes() & QMetaMethod::Cloned), want[i].cloned);
        EXPECT_EQ(std::string(m.typeName()), want[i].result);
        EXPECT_EQ(joined_names(m), want[i].names);
    }
    // Equal count and offset mean that the class adds no property to those it inherits.
    EXPECT_EQ(mo.propertyCount(), mo.propertyOffset());
}

TEST(view_interface, settings_origins) {
    const QMetaObject& mo = VorqQuickView::staticMetaObject;
    // Counted without inherited enums, as the methods are; exactly one makes the enumerator at the
    // offset the one meant below.
    ASSERT_EQ(mo.enumeratorCount() - mo.enumeratorOffset(), 1);
    const QMetaEnum e = mo.enumerator(mo.enumeratorOffset());
    EXPECT_STREQ(e.name(), "SettingsOrigin");
    // In declaration order, which is the order in which QMetaEnum numbers its keys.
    const char* const names[] = {"DefaultValue", "Binary", "ConfigurationIni", "GridUser", "GridSession",
                                 "RegistryLocalMachine", "RegistryCurrentUser", "CommandLine", "RunningSession",
                                 "FeaturesSession"};
    // Must hold before the loop, since key() returns null for an index out of range.
    ASSERT_EQ(e.keyCount(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_STREQ(e.key(i), names[i]);
        // The values start at -1: DefaultValue is -1, Binary 0 and FeaturesSession, at index 9, is
        // 8. A key inserted in the middle would shift the numbers of those after it, which this
        // catches even where the names alone look right.
        EXPECT_EQ(e.value(i), i - 1);
    }
}

}  // namespace
