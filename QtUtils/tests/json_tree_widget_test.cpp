// The JSON tree view's in-place updates: rows whose path stays are the same
// items, others go, new ones come last, and each kind of value shows as its
// row's type and value.
#include "QtUtils/json_tree_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTreeWidget>
#include <cstdlib>

#include "tovu-rpt/netbuf.h"
#include "qml_velmora/tests/qt_leaks.h"

namespace {

vorqjson::element parsed(const std::string& text) {
    vorqjson::element e;
    vorqjson::element::parse_json(e, text.data(), int(text.size()));
    return e;
}

struct view_fixture : ::testing::Test {
    static QApplication* app() {
        static int argc = 1;
        static char name[] = "json_tree_widget_test";
        static char* argv[] = {name, nullptr};
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static QApplication* made = new QApplication(argc, argv);
        return made;
    }
    QApplication* made = app();
    QtUtils::TestJsonTreeWidget view;
    QTreeWidgetItem* top() { return view.tree()->topLevelItem(0); }
    // "path=type:value" of each child of item, in order.
    std::string rows(QTreeWidgetItem* item) {
        std::string out;
        for (int i = 0; i < item->childCount(); ++i)
            out += (i ? " " : "") + item->child(i)->text(0).toStdString() + "=" +
                   item->child(i)->text(1).toStdString() + ":" + item->child(i)->text(2).toStdString();
        return out;
    }
};

TEST_F(view_fixture, FormAndTheFirstRow) {
    EXPECT_EQ(view.windowTitle().toStdString(), "JSON View");
    EXPECT_EQ(view.objectName().toStdString(), "TestJsonTreeWidget");
    EXPECT_EQ(view.tree()->headerItem()->text(0).toStdString(), "Path");
    EXPECT_EQ(view.tree()->headerItem()->text(2).toStdString(), "Value");
    view.jsonUpdateElement(parsed(R"({"a": "x", "n": 5})"));
    ASSERT_EQ(view.tree()->topLevelItemCount(), 1);
    EXPECT_EQ(top()->text(0).toStdString(), "");
    EXPECT_EQ(top()->text(1).toStdString(), "object");
    EXPECT_EQ(rows(top()), "a=string:x n=number:5");
}

TEST_F(view_fixture, ObjectMembersAndArrayItemsAreReconciledInPlace) {
    view.jsonUpdateElement(parsed(R"({"a": {"k": 1}, "b": 2, "c": [1, 2, 3]})"));
    QTreeWidgetItem* a = top()->child(0);
    QTreeWidgetItem* c = top()->child(2);
    QTreeWidgetItem* c0 = c->child(0);
    a->setExpanded(true);
    view.jsonUpdateElement(parsed(R"({"a": {"k": 1}, "c": [7], "d": "new"})"));
    EXPECT_EQ(rows(top()), "a=object: c=array: d=string:new");
    EXPECT_EQ(top()->child(0), a);
    EXPECT_TRUE(a->isExpanded());
    EXPECT_EQ(top()->child(1), c);
    EXPECT_EQ(rows(c), "0=number:7");
    EXPECT_EQ(c->child(0), c0);
    view.jsonUpdateElement(parsed(R"({"a": {"k": 1}, "c": [7, 8, 9], "d": "new"})"));
    EXPECT_EQ(rows(c), "0=number:7 1=number:8 2=number:9");
    EXPECT_EQ(c->child(0), c0);
}

TEST_F(view_fixture, KindChangesNullAndBinaryValues) {
    view.jsonUpdateElement(parsed(R"({"v": {"x": 1}, "s": "text"})"));
    // An object that becomes a string loses its rows; a string that becomes
    // an object keeps its old value text.
    view.jsonUpdateElement(parsed(R"({"v": "flat", "s": {"y": 2}})"));
    EXPECT_EQ(rows(top()), "s=object:text v=string:flat");
    EXPECT_EQ(top()->child(1)->childCount(), 0);
    // A null leaves its row as it was.
    view.jsonUpdateElement(parsed(R"({"v": null, "s": {"y": 2}})"));
    EXPECT_EQ(rows(top()), "s=object:text v=string:flat");
    vorqjson::element bytes;
    bytes.make_object();
    netbuf nb;
    nb.append(std::string(16, 'x'));
    *bytes.get("b").make_netbuf() = nb;
    view.jsonUpdateElement(bytes);
    EXPECT_EQ(rows(top()), "b=netbuf:nb(16)");
}

}  // namespace
