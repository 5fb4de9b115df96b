// The Qt application object of the program: it tracks which window's state
// path is the current root, keeps a URL the system opens during start-up
// for main and hands later ones to the installed program, and offers QML a
// few helpers.
#pragma once

#include <QApplication>
#include <QMap>
#include <QString>
#include <QVariant>

#include "QtUtils/throttled_signal.h"

class QSessionManager;

class QMLApplication : public QApplication {
    Q_OBJECT
    Q_PROPERTY(QString base_platform READ base_platform CONSTANT)
    Q_PROPERTY(bool talk_plugin_enabled READ isTalkPluginEnabled CONSTANT)
    Q_PROPERTY(bool platform_phone READ platform_phone CONSTANT)
public:
    QMLApplication(int& argc, char** argv);

    // Set once by main when start-up event processing is over.
    bool startupDone = false;
    // The last URL opened before startupDone.
    QString pendingUrl;
    QString currentRoot;

    // Named values every window sets as context properties of its pages.
    static QMap<QString, QVariant> contextVariables;
    static double fontSizeMultiply;

signals:
    void applicationRootChanged(QString curRoot);
    void applicationReactivated();

public slots:
    void onRootChanged(QString s);

private slots:
    void commitData(QSessionManager& manager);
    void onApplicationStateChanged(Qt::ApplicationState state);
    void emitNewRoot();
    QString base_platform();
    bool isTalkPluginEnabled();
    bool platform_phone();

public:
    Q_INVOKABLE QString resourcePath(QString dir, QString file);
    Q_INVOKABLE void dirOpen(QString filePath);
    Q_INVOKABLE void applyFont(QString f);
    Q_INVOKABLE void setFontSizeMultiply(double pointSize);
    Q_INVOKABLE void setContextVariable(QString name, QVariant var);
    Q_INVOKABLE int pps(double i);
    Q_INVOKABLE QString getVorqOstrevoHWID();
    // text as a person should see it: translated when the engine knows it,
    // its markup (<_arg _T="...">value</_arg>, a leading "[...]") rendered.
    Q_INVOKABLE QString renderText(QString text);

protected:
    bool event(QEvent* e) override;

private:
    // Collapses root-change requests: one announcement 200 ms after the
    // first request of a burst.
    QtUtils::ThrottledSignal rootSignal{200, true, false};
    QString m_last_root;
    bool m_was_inactive = false;
};
