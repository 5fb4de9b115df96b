// Message boxes that pages raise through their window: the bridge that
// prepares a box from the page's options and hands the answer back to it.
#pragma once

#include <QObject>
#include <QVariant>
#include <QVariantMap>

class QMessageBox;
class QWindow;

class MessageBoxHelperToJS : public QObject {
    Q_OBJECT
public:
    explicit MessageBoxHelperToJS(const QVariantMap& options);

    // The box for the options, placed over parent when that is visible.
    QMessageBox* prepare(QWindow* parent);
    QString tag() const;

signals:
    void msgDone(QVariant answer);

public slots:
    void finished(int result);

private:
    QVariantMap m_options;
    QMessageBox* m_box = nullptr;
};

Q_DECLARE_METATYPE(MessageBoxHelperToJS*)

namespace velmora_qml {

// Makes box a window-modal child of parent's window and centres it over
// parent when that is visible.
void place_box(QMessageBox* box, QWindow* parent);

}  // namespace velmora_qml
