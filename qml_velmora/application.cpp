#include "qml_velmora/application.h"

#include <QFileInfo>
#include <QFileOpenEvent>
#include <QFont>
#include <QJSValue>
#include <QQmlEngine>
#include <QStyle>
#include <QStyleFactory>
#include <QWindow>

#include "services/app_shell.h"
#include "QtUtils/tr_engine_translator.h"
#include "qml_velmora/session_cb.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/translate.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/process.h"

QMap<QString, QVariant> QMLApplication::contextVariables;
double QMLApplication::fontSizeMultiply = 1.0;

namespace {
const tovu::errlog g_view_log("qml_view");
double g_pps_factor = 1.0;
bool g_pps_read = false;

QString without_query(const QString& url) {
    const int q = url.indexOf('?');
    return q < 0 ? url : url.left(q);
}
}  // namespace

QMLApplication::QMLApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // One look for pages, message boxes and dialogs alike: Qt Quick Controls 2
    // and the widgets both in Fusion, unless the user chose a style.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE")) qputenv("QT_QUICK_CONTROLS_STYLE", "Fusion");
    if (qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE")) setStyle(QStyleFactory::create("Fusion"));
    connect(this, &QGuiApplication::commitDataRequest, this, &QMLApplication::commitData);
    connect(this, &QGuiApplication::applicationStateChanged, this, &QMLApplication::onApplicationStateChanged);
    connect(&rootSignal, &QtUtils::ThrottledSignal::signal, this, &QMLApplication::emitNewRoot);
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

void QMLApplication::onRootChanged(QString s) {
    currentRoot = s;
    rootSignal.emitSignal();
}

void QMLApplication::commitData(QSessionManager&) {
    g_view_log.fmt_verbose("got commitData");
    contextVariables["shutdown"] = true;
    velmora::shutdown(false);
}

void QMLApplication::onApplicationStateChanged(Qt::ApplicationState state) {
    g_view_log.fmt_verbose("app state: %1%", int(state));
    if (state != Qt::ApplicationActive) m_was_inactive = true;
}

void QMLApplication::emitNewRoot() {
    const bool was_inactive = m_was_inactive;
    m_was_inactive = false;
    if (currentRoot == m_last_root) {
        if (was_inactive) emit applicationReactivated();
        return;
    }
    m_last_root = currentRoot;
    emit applicationRootChanged(currentRoot);
}

QString QMLApplication::base_platform() { return "mac"; }
bool QMLApplication::isTalkPluginEnabled() { return true; }
bool QMLApplication::platform_phone() { return false; }

QString QMLApplication::resourcePath(QString dir, QString file) {
    if (file.contains("..") || dir.contains("..")) return QString();
    std::string path = velmora_qml::get_resource_path(dir.toStdString(), file.toStdString());
    for (char& c : path)
        if (c == '\\') c = '/';
    return QString::fromStdString(path);
}

void QMLApplication::dirOpen(QString filePath) {
    const std::string folder = tovu::dirname(filePath.toStdString());
    tovu::pcall_(tovu::scheduler_pool(), [folder] {
        tovu::generic_open(folder);
        return 0;
    });
}

void QMLApplication::applyFont(QString f) { QApplication::setFont(QFont(f)); }

void QMLApplication::setFontSizeMultiply(double pointSize) { fontSizeMultiply = pointSize; }

void QMLApplication::setContextVariable(QString name, QVariant var) {
    if (var.canConvert<QJSValue>() && var.userType() == qMetaTypeId<QJSValue>()) var = var.value<QJSValue>().toVariant();
    contextVariables[name] = var;
}

int QMLApplication::pps(double i) {
    if (!g_pps_read && contextVariables.contains("pps")) {
        g_pps_factor = contextVariables.value("pps").toDouble();
        g_pps_read = true;
    }
    return int(i * g_pps_factor + 0.5);
}

QString QMLApplication::getVorqOstrevoHWID() {
    return QString::fromStdString(xstd::get_config_string_ex(xstd::storage_system, "Vorq Ostrevo\\uid"));
}

bool QMLApplication::event(QEvent* e) {
    if (e->type() == QEvent::Close) {
        tovu::errlog("osx").fmt_verbose("got app close");
        velmora::shutdown_logoff();
        bool asked = false;
        for (QWindow* w : topLevelWindows()) {
            if (!w->isVisible()) continue;
            QMetaObject::invokeMethod(w, "close", Qt::QueuedConnection);
            asked = true;
        }
        if (asked) {
            e->ignore();
            return false;
        }
        return QApplication::event(e);
    }
    if (e->type() == QEvent::FileOpen) {
        QFileOpenEvent* open = static_cast<QFileOpenEvent*>(e);
        g_view_log.fmt_verbose("url handler");
        const QString url = open->url().toString();
        if (url.isEmpty()) {
            e->accept();
            return true;
        }
        g_view_log.fmt_verbose("url scheme received: %1%", without_query(url).toStdString());
        if (!startupDone) {
            pendingUrl = url;
            e->accept();
            return true;
        }
        const std::string installed =
            xstd::get_config_string_ex(xstd::storage_system, velmora_qml::get_velmora_schema("::Gui"));
        if (!installed.empty() && QFileInfo::exists(QString::fromStdString(installed))) {
            if (!tovu::process::start_detached(installed, {url.toStdString()}))
                g_view_log.fmt_verbose("failed to load velmora instance");
        } else {
            g_view_log.fmt_verbose("no installed version of velmora found on system");
        }
        e->accept();
        return true;
    }
    return QApplication::event(e);
}

QString QMLApplication::renderText(QString text) {
    const std::string raw = text.toUtf8().toStdString();
    const QString shown = QCoreApplication::translate("VorqApp", raw.c_str());
    if (shown != text) return shown;
    // Markup as pages and plug-ins hand it over, also without its attribute
    // part (then only a text with an end tag is taken as markup, so that
    // "a < b" stays); what does not read as markup stays as it is.
    std::string rendered = raw;
    if (raw.empty() || raw[0] != '[') {
        if (raw.find("</") == std::string::npos) return text;
        rendered = "[]" + raw;
    }
    if (!tovu::null_translation(rendered, "gui", false)) return text;
    return QString::fromStdString(QtUtils::TrEngineTranslator::get()->engine.substitute(rendered));
}
