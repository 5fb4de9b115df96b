// The window's services that reach into the running program: live sessions
// and their shut-down, the grid's session list, notifications for the root
// handler page, a second instance to join a session, the mail program and
// the program's log.
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QJSValue>

#include "services/app_shell.h"
#include "tovu-rpt/clocks.h"
#include "common/config_init.h"
#include "common/configuration.h"
#include "common/session.h"
#include "qml_velmora/session_cb.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "platform/desktop_open.h"
#include "tovu-rpt/process.h"
#include "qml_velmora/qml_files.h"
#include "services/sessions_updater.h"
#include "tovu-rpt/url.h"
#include "qml_velmora/webapi_grids.h"

namespace {

const tovu::errlog g_view_log("VorqQuickView");

// The context and the "main" note are part of the lookup, so a text is translated only if the
// catalogue has it under the same pair.
QString translated_main(const char* text) { return QCoreApplication::translate("QApplication", text, "main"); }

// Through the framework's spawn, which allocates nothing between fork and
// exec: the thread sanitizer's allocator can be left locked in a forked child.
bool start_detached(const QString& program, const QStringList& args) {
    // Holds the arguments alone; the program is passed to the spawn separately.
    std::vector<std::string> words;
    for (const QString& a : args)
        words.push_back(a.toStdString());
    return tovu::process::start_detached(program.toStdString(), words);
}

// Both values go through one arg() call, which replaces the markers in a single pass. A "%2"
// inside the program's name therefore stays as it is, where two chained calls would replace it.
QString failed_start_text(const QString& program, const QStringList& args) {
    QString joined;
    for (const QString& a : args) joined += a + ' ';
    return translated_main("[output=gui]Failed to start process: <_arg _T=\"process\">%1</_arg> with error: "
                           "<_arg _T=\"args\">%2</_arg>")
        .arg(program + ' ', joined);
}

}  // namespace

QVariant VorqQuickView::activeSessionsCount() { return QVariant(velmora::sessions_count()); }

void VorqQuickView::sessionShutdownProcedure() {
    tovu::errlog("qml_view").fmt_verbose("start shutdown procedure for active sessions");
    velmora::shutdown(true);
}

namespace {

// A window made before the run's grid was known (the command line's server,
// recorded once the server answered) selects it when a service needs one.
void select_run_grid(VorqQuickView& view) {
    // A grid that is already selected is kept; the user's stored default is read only when there
    // is none.
    if (view.defaultGrid().empty())
        view.gridSelect(QString::fromStdString(xstd::get_config_string_ex(xstd::storage_user, "Velmora\\default_grid")));
}

}  // namespace

void VorqQuickView::markSessionsDirty() {
    // Has to come first: the updater is looked up by m_default_grid, which may still be empty in
    // an early window.
    select_run_grid(*this);
    velmora::get_sessions_updater(m_default_grid)->mark_all_dirty();
}

void VorqQuickView::stateSyncVelmoraSessions(QString dbid) {
    select_run_grid(*this);
    tovu::refc_obj<velmora::i_sessions_updater> updater = velmora::get_sessions_updater(m_default_grid);
    // A given session is marked before the update starts, so that this same update can take the
    // mark into account. An empty id marks nothing and only asks for the update.
    if (!dbid.isEmpty()) updater->mark_dirty(dbid.toUtf8().toStdString());
    updater->update(velmora_qml::webapi2_obj::get_client(m_default_grid, "Velmora"));
}

// Gives the time passed since diffTime, which must be in the unit of absolute_system_time(). The
// subtraction is unsigned, so diffTime must not lie after the present.
qulonglong VorqQuickView::getSessionRelativeTime(qulonglong diffTime) {
    return qulonglong(tovu::absolute_system_time()) - diffTime;
}

// Completes a page's notification and hands it to the root handler page. Anything that is not an
// object becomes an empty map, so the handler still gets an origin and a time.
void VorqQuickView::postNotification(QVariant object) {
    if (object.canConvert<QJSValue>()) object = object.value<QJSValue>().toVariant();
    QVariantMap map = object.userType() == QMetaType::QVariantMap ? object.toMap() : QVariantMap();
    // Only missing entries are filled in; an origin or timestamp set by the page stays.
    if (!map.contains("origin")) map["origin"] = normalisedStatePath(QString::fromStdString(m_state_path));
    if (!map.contains("timestamp")) map["timestamp"] = qlonglong(tovu::absolute_system_time() / 1000);
    VorqQuickView* handler = openPage(QStringLiteral("qml/singletons/root_handler.qml#"));
    // Without a loaded root object there is nobody to call, and the notification is dropped
    // without a message.
    if (!handler || !handler->rootObject()) return;
    // Functions written in QML take their arguments as QVariant, so the map is wrapped in one to
    // match the signature.
    QMetaObject::invokeMethod(handler->rootObject(), "postNotification", Q_ARG(QVariant, QVariant(map)));
}

void VorqQuickView::runClientInstance() {
    const QString program = QString::fromStdString(velmora::get_loc_executable());
    QStringList args{"--gui-type", "join_session"};
    velmora::configuration_init start(velmora::configuration_simple("config"));
    // Connection settings the program was started with are passed on to the new instance. They
    // travel as one argument in the form of an encoded query string; without any, the option is
    // left out.
    const std::map<std::string, std::string> options = start.view()->get_map("app_on.load.connect");
    if (!options.empty())
        args << "--conn-options" << QString::fromStdString(cgi_get_param(options, urlencode_strict));
    // The return value covers the start alone. The new instance runs detached and nothing here
    // waits for it.
    if (!start_detached(program, args))
        raiseMessageBox(QMessageBox::Critical, translated_main("Error"), failed_start_text(program, args),
                        QMessageBox::Close);
}

void VorqQuickView::exitProgram() { tovu::silent_terminate(false); }

void VorqQuickView::sendEmail(QString subject, QString body, QString recipient) {
    try {
        tovu::send_email(recipient.toUtf8().toStdString(), subject.toUtf8().toStdString(),
                         body.toUtf8().toStdString(), std::string());
    } catch (const tovu::exception& e) {
        g_view_log.fmt_verbose("failed to send qml dialog data: %1%", e.description());
    }
}

void VorqQuickView::sendLog(QString, QString) {}

void VorqQuickView::onLog() {
    velmora::plugins::dump_counters();
    const QString log = QString::fromStdString(tovu::errlog::get_log_file());
    // Covers both a program without a log file and one whose file is not on disk; either way the
    // user sees a box and no viewer is started.
    if (log.isEmpty() || !QFileInfo::exists(log)) {
        raiseMessageBox(QMessageBox::Warning, translated_main("Error"),
                        translated_main("Unable to open program log file."), QMessageBox::Close);
        return;
    }
    // The desktop's viewer for the file stands in for the text editor.
    const QString program = QStringLiteral("/usr/bin/env");
    // env finds the opener through PATH, so the command needs no full path. The log's path is made
    // absolute so that it holds whatever the child's working directory is.
    const QStringList args{QString::fromUtf8(platform::open_command()), QFileInfo(log).absoluteFilePath()};
    if (!start_detached(program, args))
        raiseMessageBox(QMessageBox::Warning, translated_main("Error"), failed_start_text(program, args),
                        QMessageBox::Close);
}
