// QML pages for code outside QML: the bundle's resources, the page windows
// that the session core opens on a branch of the state tree, and the
// generated dialog pages stored in the instance folder.
//
// A page is an Item shown in its own window with the context properties
// "Vorq" (the window), "VorqApp" (the application) and "vorqState", the
// page's node of the state tree (read, write, invoke and serve handlers from
// QML). A window lives until it is closed.
#pragma once

#include <QFont>
#include <QJSValue>
#include <QPoint>
#include <QStringList>
#include <QUrl>
#include <QList>
#include <QMap>
#include <QMessageBox>
#include <QObject>
#include <QPoint>
#include <QQmlAbstractUrlInterceptor>
#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <string>
#include <vector>

#include "services/app_shell.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "tovu-rpt/fut.h"
#include "qml_velmora/page_settings.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/vorqjson.h"

namespace velmora_qml {

// Where the pages' log() lines go (default: the log, context "qml").
void set_page_log(std::function<void(const std::string&)> sink);

// The program's end, from a terminate signal or a session (auto-close):
// logged, the event loop told to quit, and the process killed 500 ms later
// unless the event loop has ended by then. Any thread.
void qml_on_terminate();

// Called once the event loop has returned: the orderly end that follows is
// bounded and ends the process itself, so a pending kill from
// qml_on_terminate no longer cuts it short.
void qml_orderly_end();

}  // namespace velmora_qml

namespace velmora_qml {
// Live page windows.
extern int32_t g_qml_view_count;
}  // namespace velmora_qml

class VorqPageState;
class QQmlContext;
class QQmlEngine;
class QWindow;
class State;

namespace tovu {
namespace webapi2 {
class i_client;
}
}  // namespace tovu

// A window with a QML engine of its own that shows one page (an Item) bound
// to a node of the state tree. QML sees it as "Vorq": pages and state,
// settings and storage, the grid and its web API, session and program
// services, and message boxes that queue per window. The order of the
// declarations below is the order of the meta-object pages rely on: keep it.
class VorqQuickView : public QQuickView {
    Q_OBJECT
public:
    enum SettingsOrigin { VELMORA_SETTINGS_ORIGINS };
    Q_ENUM(SettingsOrigin)

    explicit VorqQuickView(QWindow* parent = nullptr);
    ~VorqQuickView() override;
    // Once per process, before the first window.
    static void init();
    // The absolute folder of a QML folder of the bundle.
    static std::string getQmlFolder(const std::string& name);

    void raiseMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                         QMessageBox::StandardButtons buttons,
                         QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    // A null box asks the window to close when its turn comes.
    bool queueMessageBox(QMessageBox* box);

    // The client to call a web API method of grid on.
    static tovu::refc_obj<tovu::webapi2::i_client> getClient(const std::string& grid, const std::string& method);
    static tovu::fut<vorqjson::element> trySession(const std::string& grid, const std::string& websid);
    // The language the web API is told; the next call of every grid's
    // clients carries it.
    static void update_webapi_lng(const std::string& language);
    // The window registered under a page key, or null.
    static VorqQuickView* openPage(const QString& key);
    // A state path as page keys and bindings take it: ending in "." unless
    // empty.
    static QString normalisedStatePath(const QString& path);

    const std::string& statePath() const { return m_state_path; }
    const std::string& defaultGrid() const { return m_default_grid; }

signals:
    void startClose();
    void screenGeometryChanged();

protected slots:
    void peekMessageBox(int msg_box_return_value);
    void putInFront_();

public slots:
    bool pageHelper(QString pagePath, QString statePath);
    bool pageOpen(QString pagePath, QString statePath = QString(), bool queued = false);
    bool pageWindowOpen(QString pagePath, QString statePath, bool modal = false, bool queued = false);
    void requestReload();

protected slots:
    void handleStatusChanged(QQuickView::Status status);
    void reload_(bool clear_cache = false);
    void visiblityChanged(bool de);
    void onBeforeRendering();

public:
    Q_INVOKABLE void qml_SetQObjectParent(QObject* s, QObject* parent);
    Q_INVOKABLE QString pageKey();
    Q_INVOKABLE void runClientInstance();
    Q_INVOKABLE void exitProgram();
    Q_INVOKABLE QVariant getOpenPage(QString pagePath, QString statePath);
    Q_INVOKABLE void reload(bool queued = true);
    Q_INVOKABLE QVariant state(QString path);
    Q_INVOKABLE QVariant stateFromRoot(QString path);
    Q_INVOKABLE qlonglong stateSize(QString path);
    Q_INVOKABLE void stateSet(QString path, QVariant str);
    Q_INVOKABLE void stateDel(QString path);
    Q_INVOKABLE void qml_assert(bool val = true, QString def = QString());
    Q_INVOKABLE QString osPlatform();
    Q_INVOKABLE QString getFullUser();
    Q_INVOKABLE QString escapeHTML(QString input);
    Q_INVOKABLE QString stripTags(QString input);
    Q_INVOKABLE void storageSetSecure(QString key, QString value);
    Q_INVOKABLE QVariant storageGetSecure(QString key);
    Q_INVOKABLE void storageSet(QString key, QString value);
    Q_INVOKABLE QVariant storageGet(QString key);
    Q_INVOKABLE QVariant settingsGet(QString key, SettingsOrigin org = DefaultValue, bool ret_loc = false);
    Q_INVOKABLE void settingsSet(QString key, QVariant var, SettingsOrigin org = DefaultValue);
    Q_INVOKABLE void settingsErase(QString key, SettingsOrigin org = DefaultValue);
    Q_INVOKABLE QString settingsType(SettingsOrigin org = DefaultValue);
    Q_INVOKABLE bool runtimeCheckQtVersionIfGreaterOrEqual(int major, int minor, int patch);
    Q_INVOKABLE QString urlencode(QString str);
    Q_INVOKABLE bool gridSelect(QString gri);
    Q_INVOKABLE QString gridGet(bool type_urlenc = false);
    Q_INVOKABLE int getLengthOfString(QFont font, QString str);
    Q_INVOKABLE bool performURLAction(QString url);
    Q_INVOKABLE QString rootPathGet();
    Q_INVOKABLE void openFile(QString filePath);
    Q_INVOKABLE QString formatSessionTime(qlonglong tim);
    Q_INVOKABLE QString convertBytesToString(qlonglong bytes);
    Q_INVOKABLE void getFileContents(QString path, QJSValue cb);
    Q_INVOKABLE QVariant currentWindowState();
    Q_INVOKABLE QString platform();
    Q_INVOKABLE void saveToClipboard(QString data);
    Q_INVOKABLE QString getOstrevoConnectAuthResponse(QString auth, QString pwd, bool pwd_md5 = false);
    Q_INVOKABLE QVariant screenGeometryFromPoint(QPoint pt);
    Q_INVOKABLE QVariant availableScreenGeometry();
    Q_INVOKABLE bool adjustWindowSize(bool increase);
    Q_INVOKABLE bool fitWindowToRemoteDesktopSize(int width, int height);
    Q_INVOKABLE void setWindowGeometry(int x, int y, int width, int height);
    Q_INVOKABLE void setWindowGeometryIncludingFrame(int x, int y, int width, int height);
    Q_INVOKABLE void screenToClipboard(QString img);
    Q_INVOKABLE void toggleFullScreenMode();
    Q_INVOKABLE void sendEmail(QString subject, QString body, QString recipient);
    Q_INVOKABLE void sendLog(QString subject, QString body);
    Q_INVOKABLE void showTopic(QString topic);
    Q_INVOKABLE void postNotification(QVariant object);
    Q_INVOKABLE qulonglong getSessionRelativeTime(qulonglong diffTime);
    Q_INVOKABLE void onLog();
    Q_INVOKABLE void markSessionsDirty();
    Q_INVOKABLE void stateSyncVelmoraSessions(QString dbid = QString());
    Q_INVOKABLE void sessionShutdownProcedure();
    Q_INVOKABLE QVariant activeSessionsCount();
    Q_INVOKABLE QVariant showMessageBox(QVariant options, QVariant parentWnd = QVariant());
    Q_INVOKABLE QString baseFileName(QString fullPath);
    Q_INVOKABLE QUrl fromLocalFile(QString fn);
    Q_INVOKABLE QString toLocalFile(QUrl fn);
    Q_INVOKABLE QStringList toLocalFiles(QList<QUrl> fns);
    Q_INVOKABLE void stack(QString str = QString());
    Q_INVOKABLE void updateCursor(Qt::CursorShape shape);
    Q_INVOKABLE void callJSFunction(QString, QVariant data = QVariant());
    Q_INVOKABLE QString getJoinPageURL(QString, QString);
    Q_INVOKABLE QString parseSubstringText(QString original, QString beginStr, QString endStr);
    Q_INVOKABLE void putInFront();
    Q_INVOKABLE void closeAllDialogs(QString tag = QString());
    // The queued boxes are shown first; then the window closes.
    Q_INVOKABLE void closeAtEnd();

protected:
    bool event(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Whether F5 reloads pages: "allow_refresh" "true" under
    // "config.qml.debug" when the first window was made.
    static bool allow_refresh();
    void settings_attach();
    void language_hook(const QString& key);
    std::string storage_path(const QString& key) const;
    // Moves the window's page key in the registry.
    void unregister_page();
    void register_page();
    bool open_page(const QString& pagePath, const QString& statePath);
    // A window nobody placed opens centred on its screen.
    void place_once();

    // The bound node's path: the state path without its final dot.
    std::string m_state_path;
    QString m_page_path;
    QUrl m_page_url;
    QString m_page_key;
    VorqPageState* m_state = nullptr;
    QQmlContext* m_context;
    bool m_closing = false;
    bool m_close_at_end = false;
    bool m_settings_dirty = false;
    bool m_first_open = true;
    bool m_placed = false;
    int m_open_depth = 0;
    QMetaObject::Connection m_screen_connection;
    tovu::object_counter<&velmora_qml::g_qml_view_count> m_counter;
    std::string m_default_grid;
    QList<QMessageBox*> m_box_queue;
    QMessageBox* m_current_box = nullptr;
    QMap<QMessageBox*, QString> m_box_tags;
};

// The page's node of the state tree as QML sees it.
class VorqPageState : public QObject {
    Q_OBJECT
public:
    VorqPageState(const std::string& path, QQmlEngine* engine, QObject* parent);
    ~VorqPageState() override;

    Q_INVOKABLE QVariant get(const QString& name) const;
    Q_INVOKABLE void set(const QString& name, const QVariant& value);
    // Invokes a handler of the node; the answer is not awaited.
    Q_INVOKABLE void call(const QString& name, const QVariant& argument);
    // Serves name on the node with fn(argument) on the GUI thread; the
    // registration ends with the page.
    Q_INVOKABLE bool handle(const QString& name, const QJSValue& fn);
    // The URL of a page path ("qml/...", "qml_lib/...", "qml_runtime/..."),
    // "" for any other path or a file that is not there.
    Q_INVOKABLE QString pageUrl(const QString& path) const;
    Q_INVOKABLE void log(const QString& text) const;
    Q_INVOKABLE double pps(double value) const { return value; }

    const plugin::state& state() const { return m_state; }

private:
    plugin::state m_state;
    State* m_item;
};

// Maps URLs of the scheme "runtime" (host qml, qml_lib or qml_runtime) to
// the page files they name; every other URL stays as it is.
class VorqQuickViewInterceptor : public QQmlAbstractUrlInterceptor {
public:
    QUrl intercept(const QUrl& url, DataType type) override;
};

// The page file at path (a page path as pageUrl takes it) opened on
// state_path, not shown; null when the file is missing or does not load.
// GUI thread only.
VorqQuickView* openQMLFile(const std::string& path, bool helper, const std::string& state_path);

// Stores generated QML as "qml_runtime/dlgN.qml" in the instance folder and
// returns that page path; "" (logged) when it cannot be written. Any thread.
std::string saveQMLDialogData(const std::string& qml);

// A page path's file: "qml/" and "qml_lib/" under the resources,
// "qml_runtime/" under the instance folder; "" for anything else or a path
// with "..".
std::string page_expand(const std::string& path);
