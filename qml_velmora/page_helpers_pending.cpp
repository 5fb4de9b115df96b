// The window's text, file, clipboard, help and geometry helpers for pages.
// Not served yet: each answers empty (false, an invalid value) and does
// nothing, so that pages calling them still load.
#include <QFileInfo>

#include "qml_files.h"

QString VorqQuickView::osPlatform() { return QString(); }
QString VorqQuickView::escapeHTML(QString) { return QString(); }
QString VorqQuickView::stripTags(QString) { return QString(); }
bool VorqQuickView::runtimeCheckQtVersionIfGreaterOrEqual(int, int, int) { return false; }
QString VorqQuickView::urlencode(QString) { return QString(); }
int VorqQuickView::getLengthOfString(QFont, QString) { return 0; }
bool VorqQuickView::performURLAction(QString) { return false; }
QString VorqQuickView::rootPathGet() { return QString(); }
void VorqQuickView::openFile(QString) {}
QString VorqQuickView::formatSessionTime(qlonglong) { return QString(); }
QString VorqQuickView::convertBytesToString(qlonglong) { return QString(); }
void VorqQuickView::getFileContents(QString, QJSValue) {}
void VorqQuickView::saveToClipboard(QString) {}
QVariant VorqQuickView::screenGeometryFromPoint(QPoint) { return QVariant(); }
QVariant VorqQuickView::availableScreenGeometry() { return QVariant(); }
bool VorqQuickView::adjustWindowSize(bool) { return false; }
bool VorqQuickView::fitWindowToRemoteDesktopSize(int, int) { return false; }
void VorqQuickView::setWindowGeometry(int, int, int, int) {}
void VorqQuickView::setWindowGeometryIncludingFrame(int, int, int, int) {}
void VorqQuickView::screenToClipboard(QString) {}
void VorqQuickView::showTopic(QString) {}
QString VorqQuickView::baseFileName(QString) { return QString(); }
QUrl VorqQuickView::fromLocalFile(QString fn) { return QUrl::fromLocalFile(fn); }
QString VorqQuickView::toLocalFile(QUrl fn) { return fn.toLocalFile(); }
QStringList VorqQuickView::toLocalFiles(QList<QUrl> fns) {
    QStringList files;
    for (const QUrl& u : fns) files << u.toLocalFile();
    return files;
}
QString VorqQuickView::getJoinPageURL(QString, QString) { return QString(); }
QString VorqQuickView::parseSubstringText(QString, QString, QString) { return QString(); }
