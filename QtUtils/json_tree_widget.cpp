#include "QtUtils/json_tree_widget.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QTreeWidget>

#include "tovu-rpt/netbuf.h"
#include "QtUtils/qtutils_util.h"

void Ui_TestJsonTreeWidget::setupUi(QWidget* widget) {
    if (widget->objectName().isEmpty()) widget->setObjectName("TestJsonTreeWidget");
    widget->resize(400, 300);
    gridLayout = new QGridLayout(widget);
    gridLayout->setObjectName("gridLayout");
    jsonTreeWidget = new QTreeWidget(widget);
    jsonTreeWidget->setObjectName("jsonTreeWidget");
    jsonTreeWidget->setColumnCount(3);
    jsonTreeWidget->setAnimated(true);
    jsonTreeWidget->header()->setStretchLastSection(false);
    gridLayout->addWidget(jsonTreeWidget, 0, 0, 1, 1);
    retranslateUi(widget);
    QMetaObject::connectSlotsByName(widget);
}

void Ui_TestJsonTreeWidget::retranslateUi(QWidget* widget) {
    widget->setWindowTitle(QCoreApplication::translate("TestJsonTreeWidget", "JSON View"));
    QTreeWidgetItem* header = jsonTreeWidget->headerItem();
    header->setText(0, QCoreApplication::translate("TestJsonTreeWidget", "Path"));
    header->setText(1, QCoreApplication::translate("TestJsonTreeWidget", "Type"));
    header->setText(2, QCoreApplication::translate("TestJsonTreeWidget", "Value"));
}

namespace QtUtils {

TestJsonTreeWidget::TestJsonTreeWidget(QWidget* parent) : QWidget(parent) {
    ui.setupUi(this);
    QHeaderView* header = ui.jsonTreeWidget->header();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header->resizeSection(1, 75);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
}

TestJsonTreeWidget::~TestJsonTreeWidget() = default;

void TestJsonTreeWidget::onJsonUpdate() {}

void TestJsonTreeWidget::jsonUpdate() { onJsonUpdate(); }

void TestJsonTreeWidget::jsonUpdateElement(const vorqjson::element& value) {
    buildSubtree(getItem(ui.jsonTreeWidget->invisibleRootItem(), std::string()), value);
}

QTreeWidgetItem* TestJsonTreeWidget::getItem(QTreeWidgetItem* parent, const std::string& name) {
    return getItem(parent, name, 0);
}

QTreeWidgetItem* TestJsonTreeWidget::getItem(QTreeWidgetItem* parent, const std::string& name, int hint) {
    const QString path = fromUtf8(name);
    // Paths are unique among siblings, so the row where the walk expects it
    // is the first of that path when it has it.
    if (hint < parent->childCount() && parent->child(hint)->text(0) == path) return parent->child(hint);
    for (int i = 0; i < parent->childCount(); ++i)
        if (parent->child(i)->text(0) == path) return parent->child(i);
    QTreeWidgetItem* made = new QTreeWidgetItem();
    made->setText(0, path);
    parent->addChild(made);
    return made;
}

namespace {

void drop_children(QTreeWidgetItem* item, int from) {
    while (item->childCount() > from) delete item->takeChild(item->childCount() - 1);
}

void set_kind(QTreeWidgetItem* item, const char* kind) {
    if (item->text(1) != QLatin1String(kind)) item->setText(1, QString::fromLatin1(kind));
}

void leaf(QTreeWidgetItem* item, const char* kind, const QString& value) {
    drop_children(item, 0);
    set_kind(item, kind);
    // Unchanged texts are not set again: the view repaints only what changed.
    if (item->text(2) != value) item->setText(2, value);
}

}  // namespace

void TestJsonTreeWidget::buildSubtree(QTreeWidgetItem* item, const vorqjson::element& value) {
    switch (value.type()) {
    case vorqjson::element::type_string:
        leaf(item, "string", fromUtf8(*value.c_string()));
        return;
    case vorqjson::element::type_number:
        leaf(item, "number", QString::number(*value.c_number()));
        return;
    case vorqjson::element::type_binary:
        leaf(item, "netbuf", QString("nb(%1)").arg(qulonglong(value.c_netbuf()->size())));
        return;
    case vorqjson::element::type_array: {
        const vorqjson::array_type& items = *value.c_array();
        const int n = int(items.size());
        set_kind(item, "array");
        drop_children(item, n);
        for (int i = 0; i < item->childCount();) {
            bool ok = false;
            if (item->child(i)->text(0).toInt(&ok, 10) == i && ok)
                ++i;
            else
                delete item->takeChild(i);
        }
        for (int i = 0; i < n; ++i) buildSubtree(getItem(item, std::to_string(i), i), items[size_t(i)]);
        return;
    }
    case vorqjson::element::type_object: {
        const vorqjson::object_type& members = *value.c_object();
        set_kind(item, "object");
        for (int i = 0; i < item->childCount();) {
            if (members.count(toUtf8(item->child(i)->text(0))))
                ++i;
            else
                delete item->takeChild(i);
        }
        int at = 0;
        for (const auto& m : members) buildSubtree(getItem(item, m.first, at++), m.second);
        return;
    }
    default:
        return;
    }
}

}  // namespace QtUtils
