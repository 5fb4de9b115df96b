// What getOpenPage hands a page for another open window: a guarded handle
// that QML's collector owns. Once the window is gone every call does
// nothing and answers false, 0, an invalid value or no state.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "qml_velmora/qml_files.h"
#include "tovu-rpt/refc.h"

namespace velmora_qml {
extern int32_t g_qml_view_proxy_count;
}

class VorqQuickViewProxy : public QObject {
    Q_OBJECT
public:
    explicit VorqQuickViewProxy(VorqQuickView* view);

    // The order of the meta-object pages rely on: keep it.
    Q_INVOKABLE void raise();
    Q_INVOKABLE void requestActivate();
    Q_INVOKABLE void show();
    Q_INVOKABLE void close();
    Q_INVOKABLE void closeAtEnd();
    Q_INVOKABLE void hide();
    Q_INVOKABLE void settingsSet(QString k, QVariant v);
    Q_INVOKABLE Qt::WindowState windowState();
    Q_INVOKABLE void stateDel(QString k);
    Q_INVOKABLE void callJSFunction(QString meth, QVariant data = QVariant());
    Q_INVOKABLE QVariant showMessageBox(QVariant options, QVariant parentWnd = QVariant());
    Q_INVOKABLE bool pageWindowOpen(QString pagePath, QString statePath, bool modal = false,
                                    bool queued = false);
    Q_INVOKABLE bool pageOpen(QString pagePath, QString statePath = QString(), bool queued = false);

private:
    QPointer<VorqQuickView> m_view;
    tovu::object_counter<&velmora_qml::g_qml_view_proxy_count> m_counter;
};
