// The snapshot half of the translation status dialog: the picture, the
// title band, the walk over everything the window shows and the rectangle
// of each text on the picture.
#include <QAbstractItemModel>
#include <QAbstractButton>
#include <QComboBox>
#include <QDebug>
#include <QDockWidget>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QQuickItem>
#include <QQuickView>
#include <QStatusBar>
#include <QTabBar>
#include <QTableView>
#include <QTextEdit>
#include <QToolBar>
#include <QVarLengthArray>
#include <QTreeView>

#include <algorithm>

#include "QtUtils/tr_status.h"

namespace QtUtils {

namespace {

// The picture's entry name in the export.
const char* const image_file = "translation_sources_image.png";

// A non-empty file is what marks a place as known; a default imagepos stands for no place.
TranslationStatus::imagepos rectangle(int x, int y, int w, int h) {
    TranslationStatus::imagepos p;
    p.file = image_file;
    p.x = x;
    p.y = y;
    p.w = w;
    p.h = h;
    return p;
}

}  // namespace

bool TranslationStatus::is_window(QWidget* widget) {
    return qobject_cast<QMainWindow*>(widget) || qobject_cast<QDialog*>(widget);
}

// Opens a round with calls and closes it with nullptr. snapshot uses m_index without a check, so
// it may run only in between, and calls must stay alive and unchanged, as the index holds
// iterators into it.
void TranslationStatus::set_calls(const TranslationRecorder::call_map* calls) {
    current_calls = calls;
    m_index.reset();
    m_walked.clear();
    if (!calls)
        return;
    m_index.reset(new key_index);
    for (auto it = calls->constBegin(); it != calls->constEnd(); ++it) {
        const int open = it.key().lastIndexOf('(');
        if (open < 0)
            continue;  // shortcut keys are never searched for
        const int i = int(m_index->keys.size());
        m_index->keys.push_back(it);
        // A view of the key: the map outlives the index.
        const QStringView anchor = QStringView(it.key()).mid(open);
        // snapshot cuts from a '(' to the next ')', so a key can be found that way only if its
        // tail has a single ')' at the very end: "Open _1_ (7)" is filed under "(7)". Other keys
        // are tried against every text.
        if (anchor.endsWith(QLatin1Char(')')) && std::count(anchor.begin(), anchor.end(), QLatin1Char(')')) == 1)
            m_index->by_anchor[anchor].push_back(i);
        else
            m_index->unanchored.push_back(i);
    }
}

// A widget is pictured and walked. Without one, every key is passed as a text with no place and
// the picture already held is kept; calls must then not be null.
void TranslationStatus::do_qt_snapshot(QWidget* widget, const TranslationRecorder::call_map* calls) {
    set_calls(calls);
    if (widget) {
        take_qt_snapshot(widget);
    } else {
        correctSnapshot();
        recording.temporary = true;
        for (auto it = calls->constBegin(); it != calls->constEnd(); ++it) snapshot(it.key(), imagepos());
    }
    set_calls(nullptr);
    update_visual();
}

void TranslationStatus::do_qt_quick_snapshot(QQuickWindow* window, const TranslationRecorder::call_map* calls) {
    set_calls(calls);
    // Grabbed before the walk, because snapshot drops places outside snapshot_image. With no
    // window the walk returns at once and only the keys are gone through.
    if (window)
        snapshot_image = QPixmap::fromImage(window->grabWindow());
    qt_snapshot(window, nullptr, imagepos());
    recording.temporary = true;
    for (auto it = calls->constBegin(); it != calls->constEnd(); ++it) snapshot(it.key(), imagepos());
    set_calls(nullptr);
    update_visual();
}

void TranslationStatus::do_dummy_snapshot(const QPixmap& picture, const TranslationRecorder::call_map* calls,
                                          const QStringList& texts) {
    // One pixel inside the picture's edge: a 200 by 100 picture gives 1, 1, 198, 98. All texts
    // share this place.
    const imagepos position =
        picture.isNull() ? imagepos() : rectangle(1, 1, picture.width() - 2, picture.height() - 2);
    snapshot_image = picture;
    set_calls(calls);
    for (const QString& text : texts) snapshot(text, position);
    set_calls(nullptr);
    update_visual();
}

// Root, band and picture must be set before the walk: root_point maps to the root, the rectangles
// add the band and snapshot tests them against the picture. A 400 by 300 window gives a picture of
// 400 by 325.
void TranslationStatus::take_qt_snapshot(QWidget* widget) {
    snapshot_root = widget;
    // A window's picture is rendered below its band at once, not copied
    // there afterwards.
    title_band = is_window(widget) ? 25 : 0;
    snapshot_image = QPixmap(widget->width(), widget->height() + title_band);
    widget->render(&snapshot_image, QPoint(0, title_band), QRegion(),
                   QWidget::DrawWindowBackground | QWidget::DrawChildren);
    if (title_band) {
        QPainter painter(&snapshot_image);
        paint_band(painter);
    }
    qt_snapshot(widget, nullptr, imagepos());
}

// Adds the band to the picture already held, moving its contents down by 25. Without a window as
// root the picture stays as it is.
void TranslationStatus::correctSnapshot() {
    title_band = 0;
    if (!snapshot_root || !is_window(snapshot_root))
        return;
    title_band = 25;
    QPixmap picture(snapshot_image.width(), snapshot_image.height() + title_band);
    QPainter painter(&picture);
    painter.drawPixmap(0, title_band, snapshot_image);
    paint_band(painter);
    painter.end();
    snapshot_image = picture;
}

// Needs a live snapshot_root, which both callers make sure of. The text's baseline at 20 lies
// inside the 25 pixel band.
void TranslationStatus::paint_band(QPainter& painter) {
    painter.fillRect(QRect(0, 0, painter.device()->width(), title_band), QColor(51, 102, 153));
    QFont font;
    font.setPixelSize(18);
    font.setWeight(75);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(10, 20, snapshot_root->windowTitle());
}

// Records the calls whose keys the text contains. "Open (3), Save (4)" gives the anchors "(3)" and
// "(4)" and so can lead to two calls. The anchor only narrows the search: the whole key must be in
// the text.
void TranslationStatus::snapshot(const QString& text, const imagepos& position) {
    if (text.isEmpty())
        return;
    // For a rectangle wholly outside the picture the call is still recorded, but without a place.
    const bool placed = !position.file.empty() &&
                        QRect(position.x, position.y, position.w, position.h).intersects(snapshot_image.rect());
    // Every key the text contains, recorded in key order.
    std::vector<int>& hits = m_index->hits;
    hits.clear();
    for (int open = text.indexOf('('); open >= 0; open = text.indexOf('(', open + 1)) {
        const int close = text.indexOf(')', open);
        // With no ')' after this '(' there is none after a later one either.
        if (close < 0)
            break;
        // Looked up in place: the anchor is not copied out of the text.
        const QStringView anchor(text.constData() + open, close - open + 1);
        const auto found = m_index->by_anchor.constFind(anchor);
        if (found == m_index->by_anchor.constEnd())
            continue;
        for (int i : *found)
            if (text.contains(m_index->keys[size_t(i)].key()))
                hits.push_back(i);
    }
    for (int i : m_index->unanchored)
        if (text.contains(m_index->keys[size_t(i)].key()))
            hits.push_back(i);
    // Indexes follow the map's key order. An anchor that stands twice in the text yields its key
    // twice, hence the unique.
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    for (int i : hits) m_index->keys[size_t(i)].value()->record(recording, placed ? &position : nullptr);
    if (hits.empty())
        not_found << text;
}

// Walks object and what lies below it and gives the texts it finds to snapshot. A widget works out
// its own place and ignores given, which counts for objects without one, such as the model of a
// combo box. view is the view whose cells place a model's items. The casts are tried one after
// another, as an object can match several.
void TranslationStatus::qt_snapshot(QObject* object, QAbstractItemView* view, const imagepos& given) {
    if (!object)
        return;
    // A model met again without a view or a place of its own gives nothing
    // its first walk did not.
    if (qobject_cast<QAbstractItemModel*>(object)) {
        if (!view && given.file.empty() && m_walked.contains(object))
            return;
        m_walked.insert(object);
    }
    imagepos position = given;
    if (object->isWidgetType()) {
        QWidget* widget = static_cast<QWidget*>(object);
        // A hidden widget ends the walk here, so its children are not visited from it either.
        if (!widget->isVisible())
            return;
        position = image_position(widget, imagepos());
        if (is_window(widget))
            snapshot(widget->windowTitle(), position);
        snapshot(widget->toolTip(), position);
        snapshot(widget->whatsThis(), position);
        snapshot(widget->statusTip(), position);
        QToolBar* tool_bar = qobject_cast<QToolBar*>(widget);
        for (QAction* action : widget->actions()) {
            // The tool bar's widget for an action has a rectangle of its own, so it is walked in
            // place of the action.
            if (QWidget* shown = tool_bar ? tool_bar->widgetForAction(action) : nullptr) {
                qt_snapshot(shown, nullptr, imagepos());
                continue;
            }
            // A menu gives the action's own row and a menu bar the whole bar; in any other widget
            // the action's texts have no place.
            const imagepos at = image_position(image_position(imagepos(), qobject_cast<QMenu*>(widget), action),
                                               qobject_cast<QMenuBar*>(widget));
            snapshot(action->text(), at);
            snapshot(action->toolTip(), at);
            snapshot(action->whatsThis(), at);
            snapshot(action->statusTip(), at);
            snapshot(action->shortcut().toString(QKeySequence::PortableText), at);
        }
    }
    if (QStatusBar* bar = qobject_cast<QStatusBar*>(object))
        snapshot(bar->currentMessage(), image_position(bar, imagepos()));
    if (QLabel* label = qobject_cast<QLabel*>(object))
        snapshot(label->text(), position);
    if (QLineEdit* edit = qobject_cast<QLineEdit*>(object)) {
        snapshot(edit->text(), position);
        snapshot(edit->placeholderText(), position);
    }
    if (QAbstractButton* button = qobject_cast<QAbstractButton*>(object))
        snapshot(button->text(), position);
    if (QGroupBox* box = qobject_cast<QGroupBox*>(object)) {
        imagepos title = position;
        if (title.h > 20)
            title.h = 20;  // the title strip at the box's top
        snapshot(box->title(), title);
    }
    if (QDockWidget* dock = qobject_cast<QDockWidget*>(object)) {
        if (QWidget* title = dock->titleBarWidget())
            qt_snapshot(title, nullptr, imagepos());
        else
            snapshot(dock->windowTitle(), image_position(dock));
    }
    // A header view is an item view too, so it must be tested first, or its model's cells would be
    // walked as its items.
    if (QHeaderView* header = qobject_cast<QHeaderView*>(object))
        qt_snapshot(header);
    else if (QAbstractItemView* items = qobject_cast<QAbstractItemView*>(object))
        qt_snapshot(items->model(), items, imagepos());
    // Asked for directly because the walk over children skips a hidden header; the header overload
    // keeps one from being read twice.
    if (QTableView* table = qobject_cast<QTableView*>(object)) {
        qt_snapshot(table->horizontalHeader());
        qt_snapshot(table->verticalHeader());
    }
    if (QTreeView* tree = qobject_cast<QTreeView*>(object))
        qt_snapshot(tree->header());
    // With no view, each entry falls back to the combo box's rectangle.
    if (QComboBox* combo = qobject_cast<QComboBox*>(object))
        qt_snapshot(combo->model(), nullptr, position);
    if (QAbstractItemModel* model = qobject_cast<QAbstractItemModel*>(object))
        qt_snapshot(model, QModelIndex(), view, position);
    if (QTabBar* tabs = qobject_cast<QTabBar*>(object))
        for (int i = 0; i < tabs->count(); ++i) snapshot(tabs->tabText(i), position);
    if (QTextEdit* text = qobject_cast<QTextEdit*>(object))
        snapshot(text->toPlainText(), position);
    // A QQuickView is a window but no QWidget, so the visibility test above did not cover it.
    if (QQuickView* quick = qobject_cast<QQuickView*>(object)) {
        if (!quick->isVisible())
            return;
        snapshot(quick->title(), image_position(static_cast<QQuickWindow*>(quick)));
        qt_snapshot(quick->contentItem(), nullptr, imagepos());
    }
    if (QQuickItem* item = qobject_cast<QQuickItem*>(object)) {
        // QML types are told apart by their properties: text first, then placeholderText, and
        // contentItem only if neither exists. Unlike a hidden widget, an invisible item still has
        // its text recorded, without a place, and its children walked.
        const QMetaObject* meta = item->metaObject();
        if (meta->indexOfProperty("text") >= 0) {
            snapshot(item->property("text").toString(), image_position(item));
        } else if (meta->indexOfProperty("placeholderText") >= 0) {
            snapshot(item->property("placeholderText").toString(), image_position(item));
        } else {
            const QVariant content = item->property("contentItem");
            QQuickItem* inner = content.isValid() ? qobject_cast<QQuickItem*>(content.value<QObject*>()) : nullptr;
            if (inner) {
                qDebug() << (QString("Extracting content item ") + inner->metaObject()->className() + " from " +
                             meta->className());
                qt_snapshot(inner, nullptr, imagepos());
            }
        }
        for (QQuickItem* child : item->childItems()) qt_snapshot(child, nullptr, imagepos());
        return;
    }
    // Looked up first: Qt warns about every failed invocation, and almost
    // no object has the hooks.
    const QMetaObject* meta = object->metaObject();
    QStringList texts;
    // The direct call means the hook has filled the list on this stack when it returns.
    // indexOfMethod needs the normalized signature, so the spelling here matters.
    if (meta->indexOfMethod("customTranslate(QStringList*)") >= 0 &&
        QMetaObject::invokeMethod(object, "customTranslate", Qt::DirectConnection, Q_ARG(QStringList*, &texts)))
        for (const QString& s : texts) snapshot(s, position);
    // The hook gets this map as void* and has to cast it back to exactly this type. A null widget
    // puts the text at the object's own place.
    QMap<QString, QWidget*> shown;
    if (meta->indexOfMethod("customTranslateWidgetImage(void*)") >= 0 &&
        QMetaObject::invokeMethod(object, "customTranslateWidgetImage", Qt::DirectConnection,
                                  Q_ARG(void*, static_cast<void*>(&shown))))
        for (auto it = shown.constBegin(); it != shown.constEnd(); ++it)
            snapshot(it.key(), it.value() ? image_position(it.value(), position) : position);
    for (QObject* child : object->children()) qt_snapshot(child, nullptr, imagepos());
}

// All labels and hints take the rectangle of the whole header, or no place while it is hidden.
void TranslationStatus::qt_snapshot(QHeaderView* header) {
    QAbstractItemModel* model = header ? header->model() : nullptr;
    // Its texts sit at the header's own place however it is reached.
    if (!model || m_walked.contains(header))
        return;
    m_walked.insert(header);
    const imagepos position = image_position(header, imagepos());
    for (Qt::Orientation orientation : {Qt::Horizontal, Qt::Vertical})
        for (int j = 0; j < header->count(); ++j)
            for (int role : {Qt::DisplayRole, Qt::ToolTipRole, Qt::StatusTipRole, Qt::WhatsThisRole})
                snapshot(model->headerData(j, orientation, role).toString(), position);
}

// Calls itself with each cell as the parent, so a tree is followed down until an index has no
// rows. Cells that are collapsed or scrolled away are read as well.
void TranslationStatus::qt_snapshot(QAbstractItemModel* model, const QModelIndex& parent, QAbstractItemView* view,
                                    const imagepos& position) {
    if (!model)
        return;
    const QHash<int, QByteArray> roles = model->roleNames();
    for (int r = 0; r < model->rowCount(parent); ++r) {
        for (int c = 0; c < model->columnCount(parent); ++c) {
            const QModelIndex index = model->index(r, c, parent);
            imagepos cell = image_position(view, index);
            // Without a cell in sight a combo box entry takes the box's rectangle, and a child
            // item takes the place its parent was given.
            if (cell.file.empty())
                cell = position;
            // A cell shows one text under several roles (display and edit
            // mostly): the same text at the same place is one sighting.
            QVarLengthArray<QString, 8> texts;
            for (auto role = roles.constBegin(); role != roles.constEnd(); ++role) {
                const QString text = model->data(index, role.key()).toString();
                if (text.isEmpty() || std::find(texts.begin(), texts.end(), text) != texts.end())
                    continue;
                texts.append(text);
                snapshot(text, cell);
            }
            qt_snapshot(model, index, view, cell);
        }
    }
}

// mapTo needs a parent of the widget as its target, and a widget is not its own ancestor, hence
// both tests. For a widget outside the root p comes back unchanged.
QPoint TranslationStatus::root_point(QWidget* widget, const QPoint& p) const {
    QWidget* root = snapshot_root.data();
    return root && (widget == root || root->isAncestorOf(widget)) ? widget->mapTo(root, p) : p;
}

TranslationStatus::imagepos TranslationStatus::image_position(QWidget* widget, const imagepos& base) const {
    if (!widget->isVisible())
        return base;
    // A window's own texts belong to the band: a picture 400 wide gives 0, 0, 400, 25.
    if (is_window(widget))
        return rectangle(0, 0, snapshot_image.width(), title_band);
    const QPoint p = root_point(widget, QPoint(0, 0));
    // Moved down by the band: a button at 10, 40 in a window lies at 10, 65 in the picture.
    return rectangle(p.x(), p.y() + title_band, widget->width(), widget->height());
}

TranslationStatus::imagepos TranslationStatus::image_position(const imagepos& base, QMenu* menu,
                                                              QAction* action) const {
    if (!menu)
        return base;
    if (!menu->isVisible())
        return imagepos();
    const QRect r = menu->actionGeometry(action);
    const QPoint p = root_point(menu, r.topLeft());
    return rectangle(p.x(), p.y() + title_band, r.width(), r.height());
}

TranslationStatus::imagepos TranslationStatus::image_position(const imagepos& base, QMenuBar* bar) const {
    return bar ? image_position(bar, imagepos()) : base;
}

TranslationStatus::imagepos TranslationStatus::image_position(QDockWidget* dock) const {
    if (!dock->isVisible())
        return imagepos();
    const QPoint p = root_point(dock, QPoint(0, 0));
    imagepos position = rectangle(p.x(), p.y() + title_band, dock->width(), dock->height());
    // The title ends where the content begins: content at y 22 in a 200 by 300 dock leaves 200 by
    // 22. Without content the whole dock counts.
    if (QWidget* content = dock->widget())
        position.h = content->mapTo(dock, QPoint(0, 0)).y();  // the title area
    return position;
}

TranslationStatus::imagepos TranslationStatus::image_position(QQuickWindow* window) const {
    if (!window->isVisible())
        return imagepos();
    // The grabbed picture holds just the window's contents, so no band is added.
    return rectangle(0, 0, window->geometry().width(), window->geometry().height());
}

TranslationStatus::imagepos TranslationStatus::image_position(QQuickItem* item) const {
    if (!item->isVisible())
        return imagepos();
    // An item's x and y count from its parent item, so the offsets are summed up the chain: 5 in a
    // parent at 20 in a root at 0 gives 25. Each sum is cut to whole pixels.
    int x = int(item->x()), y = int(item->y());
    for (QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
        x = int(x + up->x());
        y = int(y + up->y());
    }
    return rectangle(x, y, int(item->width()), int(item->height()));
}

TranslationStatus::imagepos TranslationStatus::image_position(QAbstractItemView* view,
                                                              const QModelIndex& index) const {
    if (!view || !view->isVisible() || !index.isValid())
        return imagepos();
    // visualRect is in the viewport's coordinates: mapping from there takes
    // the headers and the frame into account for every kind of view.
    QWidget* viewport = view->viewport();
    const QRect r = view->visualRect(index);
    // A cell scrolled out of the viewport has no place; one partly in view keeps its full
    // rectangle.
    if (!r.intersects(QRect(0, 0, viewport->width(), viewport->height())))
        return imagepos();
    const QPoint p = root_point(viewport, r.topLeft());
    return rectangle(p.x(), p.y() + title_band, r.width(), r.height());
}

}  // namespace QtUtils
