// The state view behind Shift+Control+J, pressed with xdotool on a page
// window: its window shows, its rows follow the tree in place, secrets show
// as "***", and a burst of changes is read once.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <QTreeWidgetItem>

#include "debug_console.h"
#include "page_fixture.h"
#include "qml_types.h"

namespace {

using page_test::env;
using page_test::run_until;

// The row at a dotted path below the top row, or null.
QTreeWidgetItem* row(QTreeWidget* tree, const std::string& path) {
    if (tree->topLevelItemCount() != 1) return nullptr;
    QTreeWidgetItem* at = tree->topLevelItem(0);
    size_t from = 0;
    while (at && from <= path.size()) {
        const size_t dot = path.find('.', from);
        const QString step = QString::fromStdString(path.substr(from, dot == std::string::npos ? dot : dot - from));
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < at->childCount() && !next; ++i)
            if (at->child(i)->text(0) == step) next = at->child(i);
        at = next;
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    return at;
}

TEST(PageDebugView, ShortcutShowsTheLiveStateTreeWithSecretsHidden) {
    env();
    open_debug_console* console = velmora_qml::install_debug_shortcuts();
    ASSERT_TRUE(console);
    QPointer<VorqQuickView> page = openQMLFile("qml/page.qml", false, "");
    ASSERT_TRUE(page);
    ASSERT_TRUE(run_until([&] { return page->window()->isExposed(); }));
    const plugin::state root(velmora::gui_root_state()->sub(xapi_in<std::string>("")));
    root.state_set("dbg.leaf", "first");
    root.state_set("dbg.auth.password", "hunter2");

    std::string window = page_test::xdotool_search("Velmora page");
    window = window.substr(0, window.find('\n'));
    ASSERT_NE(window, "");
    // Other modifiers are the page's.
    ASSERT_EQ(env().x.run("xdotool key --window " + window + " ctrl+shift+alt+j"), 0);
    ASSERT_EQ(env().x.run("xdotool key --window " + window + " ctrl+shift+j"), 0);
    ASSERT_TRUE(run_until([&] { return console->view() && console->view()->isVisible(); }));
    ASSERT_TRUE(run_until([&] { return page_test::xdotool_search("JSON View") != ""; }));
    EXPECT_EQ(env().x.run("xwininfo -name 'JSON View' > /dev/null"), 0);
    debug_json_state* view = console->view();
    QTreeWidget* tree = view->tree();
    ASSERT_TRUE(run_until([&] { return row(tree, "dbg.leaf") != nullptr; }));
    QTreeWidgetItem* leaf = row(tree, "dbg.leaf");
    EXPECT_EQ(leaf->text(1).toStdString(), "string");
    EXPECT_EQ(leaf->text(2).toStdString(), "first");
    ASSERT_TRUE(row(tree, "dbg.auth.password"));
    EXPECT_EQ(row(tree, "dbg.auth.password")->text(2).toStdString(), "***");

    // A hundred changes before the GUI thread runs: one reading, the same row.
    const int reads = view->reads();
    for (int i = 0; i < 100; ++i) root.state_set("dbg.leaf", "value " + std::to_string(i));
    ASSERT_TRUE(run_until([&] { return leaf->text(2) == "value 99"; }));
    EXPECT_EQ(view->reads(), reads + 1);
    EXPECT_EQ(row(tree, "dbg.leaf"), leaf);
    root.state_del("dbg.auth");
    ASSERT_TRUE(run_until([&] { return row(tree, "dbg.auth") == nullptr; }));
    EXPECT_EQ(row(tree, "dbg.leaf"), leaf);

    // Closing hides it; the shortcut shows the same window again.
    view->close();
    EXPECT_FALSE(view->isVisible());
    ASSERT_EQ(env().x.run("xdotool key --window " + window + " ctrl+shift+j"), 0);
    ASSERT_TRUE(run_until([&] { return view->isVisible(); }));
    EXPECT_EQ(console->view(), view);
    EXPECT_EQ(row(tree, "dbg.leaf"), leaf);
    delete page;
}

}  // namespace
