// A window that shows a JSON value as a tree of path step, kind and value,
// updated in place: rows whose path is still there stay (with their
// expansion and selection), others go, new ones are appended.
#pragma once

#include <QWidget>
#include <string>

#include "tovu-rpt/vorqjson.h"

class QGridLayout;
class QTreeWidget;
class QTreeWidgetItem;

class Ui_TestJsonTreeWidget {
public:
    QGridLayout* gridLayout;
    QTreeWidget* jsonTreeWidget;

    void setupUi(QWidget* widget);
    void retranslateUi(QWidget* widget);
};

namespace QtUtils {

class TestJsonTreeWidget : public QWidget {
    Q_OBJECT
public:
    explicit TestJsonTreeWidget(QWidget* parent = nullptr);
    ~TestJsonTreeWidget() override;

    // Supplies the value to show; nothing here.
    virtual void onJsonUpdate();
    void jsonUpdateElement(const vorqjson::element& value);

    QTreeWidget* tree() const { return ui.jsonTreeWidget; }

protected:
    QTreeWidgetItem* getItem(QTreeWidgetItem* parent, const std::string& name);
    // The same, looking first at the child at hint.
    QTreeWidgetItem* getItem(QTreeWidgetItem* parent, const std::string& name, int hint);
    void buildSubtree(QTreeWidgetItem* item, const vorqjson::element& value);

    Ui_TestJsonTreeWidget ui;

private:
    // The entry of other threads, queued by name.
    Q_INVOKABLE void jsonUpdate();
};

}  // namespace QtUtils
