// The state view behind Shift+Control+J, pressed with xdotool on a page
// window: its window shows, its rows follow the tree in place, secrets show
// as "***", and a burst of changes is read once.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <QImage>
#include <QTabWidget>
#include <atomic>
#include <cmath>
#include <thread>

#include "qml_velmora/debug_console.h"
#include "qml_velmora/debug_panel.h"
#include "tovu-rpt/tovu_packet.h"
#include "qml_velmora/tests/page_fixture.h"
#include "qml_velmora/qml_types.h"

namespace {

using page_test::env;
using page_test::run_until;

// The row at a dotted path below the top row, or null.
QTreeWidgetItem* row(QTreeWidget* tree, const std::string& path) {
    // A tree without exactly one top row gives null, so callers can poll with this while the view
    // is still filling.
    if (tree->topLevelItemCount() != 1) return nullptr;
    QTreeWidgetItem* at = tree->topLevelItem(0);
    size_t from = 0;
    // For "dbg.leaf" the first pass looks up "dbg" (dot at 3) and moves from to 4; the second
    // finds no dot, looks up "leaf" and stops. The bound includes path.size(), so a trailing dot
    // still asks for a child with an empty name.
    while (at && from <= path.size()) {
        const size_t dot = path.find('.', from);
        const QString step = QString::fromStdString(path.substr(from, dot == std::string::npos ? dot : dot - from));
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < at->childCount() && !next; ++i)
            if (at->child(i)->text(0) == step) next = at->child(i);
        // A step without a matching child leaves at null, which ends the loop and becomes the
        // answer.
        at = next;
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    return at;
}

// Real key presses go to the page's X window, and the result is read from the Qt tree. The leaf's
// item pointer is kept through the test, so updates in place can be told from a rebuilt tree.
TEST(PageDebugView, ShortcutShowsTheLiveStateTreeWithSecretsHidden) {
    env();
    open_debug_console* console = velmora_qml::install_debug_shortcuts();
    ASSERT_TRUE(console);
    QPointer<VorqQuickView> page = openQMLFile("qml/page.qml", false, "");
    ASSERT_TRUE(page);
    ASSERT_TRUE(run_until([&] { return page->isExposed(); }));
    const plugin::state root(velmora::gui_root_state()->sub(xapi_in<std::string>("")));
    // Set before the view opens, so its first filling has to pick up values that are already
    // there, not just later changes.
    root.state_set("dbg.leaf", "first");
    root.state_set("dbg.auth.password", "hunter2");

    std::string window = page_test::xdotool_search("Velmora page");
    // xdotool prints one window id per line, and the first is enough. With no match the string
    // stays empty and the assertion below stops the test.
    window = window.substr(0, window.find('\n'));
    ASSERT_NE(window, "");
    // Other modifiers are the page's.
    ASSERT_EQ(env().x.run("xdotool key --window " + window + " ctrl+shift+alt+j"), 0);
    ASSERT_EQ(env().x.run("xdotool key --window " + window + " ctrl+shift+j"), 0);
    ASSERT_TRUE(run_until([&] { return console->view() && console->view()->isVisible(); }));
    // Qt calls a window visible before the X server need have mapped it, so the X side is waited
    // for separately.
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
    // This loop runs on the GUI thread and handles no events, so the changes pile up until
    // run_until lets the view read once and find "value 99".
    for (int i = 0; i < 100; ++i) root.state_set("dbg.leaf", "value " + std::to_string(i));
    // Reads through the pointer taken earlier, which is valid only as long as the view keeps the
    // item. An update that recreated rows would leave it dangling.
    ASSERT_TRUE(run_until([&] { return leaf->text(2) == "value 99"; }));
    EXPECT_EQ(view->reads(), reads + 1);
    EXPECT_EQ(row(tree, "dbg.leaf"), leaf);
    // Removing a branch must take its row away without disturbing the sibling "leaf".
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

// A decoder's figures, as the named callback of its entry carries them.
void publish(const std::string& name, const std::map<std::string, int32_t>& figures) {
    // The figures are serialised to a packet first, because the callback is found by name and
    // takes a plain buffer.
    netbuf nb;
    tovu_packet<std::map<std::string, int32_t>>::push(nb, figures);
    plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>(name), xapi_in<netbuf>(nb));
}

int newest(CDebugGraphWidget* graph, const std::string& figure) {
    // No graph, an unknown figure and a figure without values all give -1, so a test can poll
    // before the first packet arrives. The tests publish no negative figures, so -1 can't be
    // mistaken for one.
    if (!graph) return -1;
    for (const auto& s : graph->series())
        if (s.name == figure && !s.values.empty()) return s.values.back();
    return -1;
}

// WCAG's contrast of a colour against white.
double contrast_with_white(const QColor& c) {
    auto linear = [](int v) {
        const double x = v / 255.0;
        // Undoes the sRGB curve. A channel of 10 (0.0392) still takes the straight part; 11
        // (0.0431) takes the power.
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    const double l = 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue());
    // White has luminance 1, hence 1.05 on top. White itself gives 1 and black gives 1.05 / 0.05 =
    // 21.
    return 1.05 / (l + 0.05);
}

// Every legend line, whatever colour its figure drew, reads on the graph's
// white: its darkest pixel on screen stands 4.5:1 against it.
TEST(PageDebugView, DebugPanelLegendsReadOnTheGraph) {
    env();
    CDebugPanelVexaDecode panel(nullptr);
    panel.add_vexa("dec1", "codec : zrle\n");
    std::map<std::string, int32_t> figures;
    // Names run from "figure10" to "figure33": starting at 10 keeps them equally long and their
    // map order the numeric one.
    for (int i = 0; i < 24; ++i) figures["figure" + std::to_string(10 + i)] = i;
    netbuf nb;
    tovu_packet<std::map<std::string, int32_t>>::push(nb, figures);
    panel.add_values("dec1", nb);
    CDebugGraphWidget* graph = panel.graph("dec1");
    graph->resize(400, 24 * 20);
    const QImage shown = graph->grab().toImage();
    // Taken after the grab, so the colours and legend rectangles are the ones that go with the
    // picture.
    const auto series = graph->series();
    ASSERT_EQ(series.size(), 24u);
    for (const auto& s : series) {
        EXPECT_GE(contrast_with_white(s.colour), 4.5) << s.name << " " << s.colour.name().toStdString();
        ASSERT_FALSE(s.legend.isEmpty()) << s.name;
        // 1 is the lowest contrast there is, that of white on white, so a legend that drew nothing
        // fails.
        double best = 1;
        // QRect's bottom() and right() lie inside the rectangle, hence <=. The best pixel counts,
        // since smoothed glyph edges are lighter than the text colour.
        for (int y = s.legend.top(); y <= s.legend.bottom(); ++y)
            for (int x = s.legend.left(); x <= s.legend.right(); ++x)
                best = std::max(best, contrast_with_white(shown.pixelColor(x, y)));
        EXPECT_GE(best, 4.5) << s.name;
    }
}

// Tabs and tooltips come from the state tree, while the plotted values arrive through callbacks
// named after the decoder. The test feeds both, then closes the panel under a busy sender and
// opens it again.
TEST(PageDebugView, DebugPanelPlotsEachDecoderAndClosesWhileOneSends) {
    env();
    ASSERT_TRUE(velmora_qml::install_debug_shortcuts());
    QPointer<VorqQuickView> page = openQMLFile("qml/page.qml", false, "");
    ASSERT_TRUE(page);
    ASSERT_TRUE(run_until([&] { return page->isExposed(); }));
    const plugin::state root(velmora::gui_root_state()->sub(xapi_in<std::string>("")));
    root.state_set("debug.performance.vexa.dec1.codec", "zrle");
    root.state_set("debug.performance.vexa.dec1.size", "640x480");
    std::string window = page_test::xdotool_search("Velmora page");
    window = window.substr(0, window.find('\n'));
    ASSERT_EQ(env().x.run("xdotool key --window " + window + " ctrl+shift+d"), 0);
    ASSERT_TRUE(run_until([] { return CDebugPanelDialog::instance() && CDebugPanelDialog::instance()->isVisible(); }));
    ASSERT_TRUE(run_until([&] { return page_test::xdotool_search("Debug Panel") != ""; }));
    EXPECT_EQ(env().x.run("xwininfo -name 'Debug Panel' > /dev/null"), 0);
    CDebugPanelVexaDecode* vexa = CDebugPanelDialog::instance()->vexa();
    ASSERT_TRUE(run_until([&] { return vexa->tabs()->count() == 1; }));
    EXPECT_EQ(vexa->tabs()->tabText(0).toStdString(), "dec1");
    // The tooltip lists the decoder's state entries as "key : value" lines, here the two set
    // before the panel opened.
    EXPECT_EQ(vexa->graph("dec1")->toolTip().toStdString(), "codec : zrle\nsize : 640x480\n");

    publish("dec1", {{"fps", 30}, {"kbps", 900}});
    publish("dec9", {{"fps", 1}});
    // Both figures travel in one packet, so once "kbps" has arrived "fps" can be checked without
    // waiting.
    ASSERT_TRUE(run_until([&] { return newest(vexa->graph("dec1"), "kbps") == 900; }));
    EXPECT_EQ(newest(vexa->graph("dec1"), "fps"), 30);
    EXPECT_EQ(vexa->graph("dec1")->series().size(), 2u);
    root.state_set("debug.performance.vexa.dec2.codec", "jpg");
    ASSERT_TRUE(run_until([&] { return vexa->tabs()->count() == 2; }));

    // A decoder that keeps sending while the panel closes.
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread worker([&] {
        // Sends from outside the GUI thread by both routes, callback and state change, with fps
        // cycling through 0 to 59.
        while (!stop) {
            publish("dec1", {{"fps", sent++ % 60}});
            root.state_set("debug.performance.vexa.dec1.frames", std::to_string(sent.load()));
        }
    });
    // Index 0 is there because the figures published earlier already made two series. More than 20
    // values show that the worker's packets reach the graph before the close.
    ASSERT_TRUE(run_until([&] { return vexa->graph("dec1")->series()[0].values.size() > 20; }));
    CDebugPanelDialog::instance()->close();
    // The panel deletes itself once closed; outside an event loop that waits
    // for the deferred deletes to be sent.
    EXPECT_TRUE(run_until([] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return CDebugPanelDialog::instance() == nullptr;
    }));
    const int at_close = sent.load();
    // A hundred more sends after the panel is gone show that the worker neither hangs nor stops
    // with it.
    EXPECT_TRUE(run_until([&] { return sent.load() > at_close + 100; }));
    stop = true;
    // Joined before the panel is reopened, so no late packet can put a series into the new graph,
    // which is expected to be empty.
    worker.join();

    // Opened again: a new panel that fills itself from the tree.
    ASSERT_EQ(env().x.run("xdotool key --window " + window + " ctrl+shift+d"), 0);
    ASSERT_TRUE(run_until([] { return CDebugPanelDialog::instance() && CDebugPanelDialog::instance()->isVisible(); }));
    ASSERT_TRUE(run_until([] { return CDebugPanelDialog::instance()->vexa()->tabs()->count() == 2; }));
    // The tabs are rebuilt from the state tree, but figures sent to the old panel are not kept.
    EXPECT_EQ(CDebugPanelDialog::instance()->vexa()->graph("dec1")->series().size(), 0u);
    delete CDebugPanelDialog::instance();
    delete page;
}

}  // namespace
