// The translation status dialog: one snapshot's picture, the recorded
// texts found on it (each with its rectangle) and those that matched no
// request, the export header and the recorder's messages; saved as a ZIP
// archive of the translationSources document and the picture.
//
// The snapshot half (tr_snapshot.cpp) takes the picture, walks the
// window's widgets, actions, models and QML items and records every text
// that holds a recorded key, with the text's rectangle on the picture.
#pragma once

#include <QDialog>
#include <QHash>
#include <QItemSelection>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <memory>
#include <vector>

#include "tovu-rpt/netbuf.h"
#include "QtUtils/tr_recorder.h"
#include "QtUtils/tr_status_ui.h"
#include "tovu-rpt/translation_recorder.h"

class QAbstractItemModel;
class QAbstractItemView;
class QDockWidget;
class QHeaderView;
class QMenu;
class QMenuBar;
class QModelIndex;
class QPainter;
class QQuickItem;
class QTableWidget;
class QTableWidgetItem;

namespace QtUtils {

class TranslationStatus : public QDialog {
    Q_OBJECT
public:
    typedef tovu::translation_recorder::imagepos imagepos;

    explicit TranslationStatus(TranslationRecorder* recorder);

    // The calls a snapshot operation matches against, null after it.
    void set_calls(const TranslationRecorder::call_map* calls);
    void do_qt_snapshot(QWidget* widget, const TranslationRecorder::call_map* calls);
    void do_qt_quick_snapshot(QQuickWindow* window, const TranslationRecorder::call_map* calls);
    void do_dummy_snapshot(const QPixmap& picture, const TranslationRecorder::call_map* calls,
                           const QStringList& texts);
    // The picture of widget, with the band of a window, and the walk over it.
    void take_qt_snapshot(QWidget* widget);
    // Puts the band above a picture taken without one.
    void correctSnapshot();
    void snapshot(const QString& text, const imagepos& position);
    void qt_snapshot(QObject* object, QAbstractItemView* view, const imagepos& position);
    void qt_snapshot(QHeaderView* header);
    void qt_snapshot(QAbstractItemModel* model, const QModelIndex& parent, QAbstractItemView* view,
                     const imagepos& position);
    imagepos image_position(QWidget* widget, const imagepos& base) const;
    imagepos image_position(const imagepos& base, QMenu* menu, QAction* action) const;
    imagepos image_position(const imagepos& base, QMenuBar* bar) const;
    imagepos image_position(QDockWidget* dock) const;
    imagepos image_position(QQuickWindow* window) const;
    imagepos image_position(QQuickItem* item) const;
    imagepos image_position(QAbstractItemView* view, const QModelIndex& index) const;
    static bool is_window(QWidget* widget);

    void update_visual();
    void add_row(QTableWidget* table, const std::string& name, const std::string* value);

    Ui_QtUtilsTrStatus ui;
    netbuf xml_dump;
    QPointer<QWidget> marker;
    QPointer<TranslationRecorder> recorder;
    tovu::translation_recorder recording;
    QPixmap snapshot_image;
    const TranslationRecorder::call_map* current_calls = nullptr;
    QPointer<QWidget> snapshot_root;
    int title_band = 0;
    QStringList not_found;

public slots:
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void itemDoubleClicked(QTableWidgetItem* item);
    void itemChanged(QTableWidgetItem* item);
    void on_saveDump_clicked();
    void on_saveAll_clicked();
    void saveAll(QString folder);
    void saveData(QString fileName);

private:
    // The keys a text can hold, found without trying every key: a key
    // ending in "(...)" with no other ")" there is looked up by that
    // anchor, any other key tried on every text.
    struct key_index {
        std::vector<TranslationRecorder::call_map::const_iterator> keys;  // key order
        QHash<QStringView, std::vector<int>> by_anchor;
        std::vector<int> unanchored;
        std::vector<int> hits;  // one text's, kept for its capacity
    };
    std::unique_ptr<key_index> m_index;
    // Models and headers this snapshot has walked: a view's model is often
    // its child as well, and a table's headers are its children.
    QSet<const QObject*> m_walked;

    enum class written { yes, name_taken, failed };
    // exclusive: a file of that name is never replaced.
    written write_archive(const QString& fileName, bool exclusive);
    // p of widget in the rendered root's coordinates.
    QPoint root_point(QWidget* widget, const QPoint& p) const;
    // The window's title in the band at the painter's top.
    void paint_band(QPainter& painter);
};

}  // namespace QtUtils
