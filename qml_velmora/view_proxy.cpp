/*
 * Passes calls from a QML page on to a window that may be destroyed while the page still holds the
 * proxy. Every method tests the guarded pointer before using it.
 */
#include "qml_velmora/view_proxy.h"

#include <QWindow>

namespace velmora_qml {

int32_t g_qml_view_proxy_count = 0;

}  // namespace velmora_qml

// Made without a parent, which is what lets the QML collector take ownership.
VorqQuickViewProxy::VorqQuickViewProxy(VorqQuickView* view) : QObject(nullptr), m_view(view) {}

void VorqQuickViewProxy::raise() {
    if (m_view) m_view->raise();
}

void VorqQuickViewProxy::requestActivate() {
    if (m_view) m_view->requestActivate();
}

void VorqQuickViewProxy::show() {
    if (m_view) m_view->show();
}

void VorqQuickViewProxy::close() {
    if (m_view) m_view->close();
}

void VorqQuickViewProxy::closeAtEnd() {
    if (m_view) m_view->closeAtEnd();
}

void VorqQuickViewProxy::hide() {
    if (m_view) m_view->hide();
}

void VorqQuickViewProxy::settingsSet(QString k, QVariant v) {
    // The origin is fixed to DefaultValue; a page going through the proxy cannot choose another.
    if (m_view) m_view->settingsSet(k, v, VorqQuickView::DefaultValue);
}

Qt::WindowState VorqQuickViewProxy::windowState() {
    // WindowNoState is also what a normal window reports, so it does not prove that the window is
    // gone.
    return m_view ? m_view->windowState() : Qt::WindowNoState;
}

void VorqQuickViewProxy::stateDel(QString k) {
    if (m_view) m_view->stateDel(k);
}

void VorqQuickViewProxy::callJSFunction(QString meth, QVariant data) {
    if (m_view) m_view->callJSFunction(meth, data);
}

QVariant VorqQuickViewProxy::showMessageBox(QVariant options, QVariant parentWnd) {
    return m_view ? m_view->showMessageBox(options, parentWnd) : QVariant();
}

bool VorqQuickViewProxy::pageWindowOpen(QString pagePath, QString statePath, bool modal, bool queued) {
    // False can mean a missing window or a refusal by the window itself.
    return m_view && m_view->pageWindowOpen(pagePath, statePath, modal, queued);
}

bool VorqQuickViewProxy::pageOpen(QString pagePath, QString statePath, bool queued) {
    return m_view && m_view->pageOpen(pagePath, statePath, queued);
}
