// Message boxes of a page window: one at a time per window over its real X
// window, the answer the page gets, the close request queued behind them,
// and the window layer's boxes with their default button.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>

#include "qml_velmora/message_boxes.h"
#include "qml_velmora/tests/page_fixture.h"
// Last: Xlib's macros clash with the names above.
#include "qml_velmora/tests/x_close.h"

namespace {

using page_test::env;
using page_test::run_until;

struct box_page {
    QPointer<VorqQuickView> view;
    box_page() {
        env();
        view = openQMLFile("qml/page.qml", false, "");
        run_until([&] { return view && view->isExposed(); });
    }
    ~box_page() { delete view; }
};

// The box now shown with that title, or null.
QMessageBox* shown_box(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (QMessageBox* b = qobject_cast<QMessageBox*>(w))
            if (b->isVisible() && b->windowTitle() == title) return b;
    return nullptr;
}

std::string x_id(const QString& title) {
    std::string id = page_test::xdotool_search(title.toStdString());
    return id.substr(0, id.find('\n'));
}

// Records the answers of a bridge.
struct answers {
    std::vector<QVariantMap> got;
    void watch(const QVariant& bridge) {
        QObject::connect(qobject_cast<MessageBoxHelperToJS*>(bridge.value<QObject*>()), &MessageBoxHelperToJS::msgDone,
                         [this](const QVariant& a) { got.push_back(a.toMap()); });
    }
};

// Counts the close requests a window hears.
struct close_counter : QObject {
    int closes = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        closes += e->type() == QEvent::Close;
        return false;
    }
};

void press(QMessageBox* box, QMessageBox::StandardButton which) {
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->button(which), nullptr);
    env().x.run("xdotool key --window " + x_id(box->windowTitle()) + " Return");
    (void)which;
}

TEST(PageMessageBoxes, OneBoxAtATimeOverItsWindowAndTheCloseWaits) {
    box_page p;
    answers first, second;
    QVariantMap one{{"title", "First"},
                    {"text", "one"},
                    {"buttons", "yes|no"},
                    {"actionsForButtons", QVariantMap{{"yes", "go ahead"}}},
                    {"tag", "t1"}};
    QVariantMap two{{"title", "Second"}, {"buttons", "ok|cancel"}, {"checkbox", "Remember"}, {"checkbox_value", true}};
    first.watch(p.view->showMessageBox(one));
    second.watch(p.view->showMessageBox(two));
    ASSERT_TRUE(run_until([] { return shown_box("First") != nullptr; }));
    QMessageBox* box = shown_box("First");
    ASSERT_NE(x_id("First"), "");
    EXPECT_EQ(x_id("Second"), "");
    // Transient for the page's own X window.
    const std::string transient = env().x.output("xprop -id " + x_id("First") + " WM_TRANSIENT_FOR");
    char page_id[32];
    snprintf(page_id, sizeof page_id, "0x%llx", static_cast<unsigned long long>(p.view->winId()));
    EXPECT_NE(transient.find(std::string("window id # ") + page_id), std::string::npos) << transient << page_id;

    // The window stays while a box waits for it. A window of no box, told
    // to close next, marks when the page's request has been handled.
    QWindow probe;
    probe.show();
    ASSERT_TRUE(run_until([&] { return probe.isExposed(); }));
    close_counter closes;
    probe.installEventFilter(&closes);
    ASSERT_TRUE(page_test::send_close(env().x.display(), p.view->winId()));
    ASSERT_TRUE(page_test::send_close(env().x.display(), probe.winId()));
    ASSERT_TRUE(run_until([&] { return closes.closes > 0; }));
    EXPECT_TRUE(p.view->isVisible());

    box->setDefaultButton(QMessageBox::Yes);
    press(box, QMessageBox::Yes);
    ASSERT_TRUE(run_until([&] { return !first.got.empty(); }));
    EXPECT_EQ(first.got[0], (QVariantMap{{"action", "go ahead"}}));
    ASSERT_TRUE(run_until([] { return shown_box("Second") != nullptr; }));
    QMessageBox* next = shown_box("Second");
    ASSERT_NE(next->checkBox(), nullptr);
    next->checkBox()->setChecked(false);
    next->setDefaultButton(QMessageBox::Ok);
    press(next, QMessageBox::Ok);
    ASSERT_TRUE(run_until([&] { return !second.got.empty(); }));
    EXPECT_EQ(second.got[0], (QVariantMap{{"action", "ok"}, {"checkbox", "false"}}));
    EXPECT_EQ(first.got.size(), 1u);
    ASSERT_TRUE(run_until([] { return shown_box("Second") == nullptr; }));
    ASSERT_TRUE(page_test::send_close(env().x.display(), p.view->winId()));
    // A page window that is no longer shown goes with its window.
    ASSERT_TRUE(run_until([&] { return p.view.isNull(); }));
}

TEST(PageMessageBoxes, CloseAtEndClosesTheWindowAfterTheLastBox) {
    box_page p;
    QSignalSpy closing(p.view, &VorqQuickView::startClose);
    p.view->showMessageBox(QVariantMap{{"title", "A"}});
    p.view->showMessageBox(QVariantMap{{"title", "B"}});
    p.view->closeAtEnd();
    for (const char* title : {"A", "B"}) {
        ASSERT_TRUE(run_until([&] { return shown_box(title) != nullptr; })) << title;
        EXPECT_EQ(closing.count(), 0);
        press(shown_box(title), QMessageBox::Ok);
        ASSERT_TRUE(run_until([&] { return shown_box(title) == nullptr; })) << title;
    }
    ASSERT_TRUE(run_until([&] { return closing.count() == 1; }));
}

TEST(PageMessageBoxes, PageRaisesABoxAndHearsItsAnswer) {
    env();
    QPointer<VorqQuickView> view = openQMLFile("qml/boxes.qml", false, "");
    ASSERT_NE(view, nullptr);
    // The page loads from the event loop.
    ASSERT_TRUE(run_until([&] { return view->rootObject() != nullptr; }));
    EXPECT_EQ(view->rootObject()->property("kind").toString(), "Grid User");
    ASSERT_TRUE(run_until([] { return shown_box("From page") != nullptr; }));
    env().x.run("xdotool key --window " + x_id("From page") + " Escape");
    ASSERT_TRUE(run_until([&] { return view->rootObject()->property("answer").toString() == "stop"; }));
    delete view;
}

// What a page's options make of a box and of its answer.
TEST(PageMessageBoxes, OptionsGiveTheBoxAndTheAnswer) {
    box_page p;
    EXPECT_FALSE(p.view->showMessageBox(5).isValid());
    const struct {
        QVariantMap options;
        std::vector<QMessageBox::StandardButton> buttons;
        const char* title;
    } boxes[] = {
        {{}, {QMessageBox::Ok}, "Velmora"},
        {{{"buttons", "ok||cancel"}, {"title", "T"}}, {QMessageBox::Ok, QMessageBox::Cancel}, "T"},
        {{{"buttons", "ok| cancel"}}, {QMessageBox::Ok}, "Velmora"},
        {{{"buttons", "Yes|nall|saveall|bogus"}}, {QMessageBox::SaveAll, QMessageBox::NoToAll}, "Velmora"},
        {{{"buttons", "OK"}}, {}, "Velmora"},
    };
    for (const auto& b : boxes) {
        MessageBoxHelperToJS bridge(b.options);
        std::unique_ptr<QMessageBox> box(bridge.prepare(nullptr));
        std::vector<QMessageBox::StandardButton> got;
        for (QAbstractButton* button : box->buttons()) got.push_back(box->standardButton(button));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, b.buttons) << b.options.value("buttons").toString().toStdString();
        EXPECT_EQ(box->windowTitle().toStdString(), b.title);
    }

    const QVariantMap options{{"buttons", "yes|no|retry"},
                              {"titlesForButtons", QVariantMap{{"yes", "Sure"}, {"close", "Gone"}}},
                              {"actionsForButtons", QVariantMap{{"yes", "do_it"}}},
                              {"checkbox", ""},
                              {"tag", "tagged"}};
    const struct {
        int result;
        QVariantMap answer;
    } results[] = {
        {QMessageBox::Yes, {{"action", "do_it"}, {"checkbox", "false"}}},
        {QMessageBox::No, {{"action", "no"}, {"checkbox", "false"}}},
        {QMessageBox::Retry, {{"action", "retry"}, {"checkbox", "false"}}},
        {0, {}},
    };
    for (const auto& r : results) {
        MessageBoxHelperToJS* bridge = new MessageBoxHelperToJS(options);
        QMessageBox* box = bridge->prepare(nullptr);
        EXPECT_EQ(bridge->tag(), "tagged");
        EXPECT_EQ(box->button(QMessageBox::Yes)->text(), "Sure");
        ASSERT_NE(box->checkBox(), nullptr);
        EXPECT_EQ(box->checkBox()->text(), "");
        QSignalSpy done(bridge, &MessageBoxHelperToJS::msgDone);
        bridge->finished(r.result);
        // Told once only.
        bridge->finished(r.result);
        ASSERT_EQ(done.count(), 1) << r.result;
        EXPECT_EQ(done.at(0).at(0).toMap(), r.answer) << r.result;
        delete box;
    }
    MessageBoxHelperToJS ticked(QVariantMap{{"checkbox", "Keep"}, {"checkbox_value", "true"}});
    std::unique_ptr<QMessageBox> box(ticked.prepare(nullptr));
    EXPECT_TRUE(box->checkBox()->isChecked());
}

TEST(PageMessageBoxes, WindowLayerBoxGetsTheAcceptRoleDefault) {
    box_page p;
    const struct {
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton given;
        QMessageBox::StandardButton expected;  // NoButton: none
    } cases[] = {
        {QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::NoButton, QMessageBox::Retry},
        {QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton, QMessageBox::NoButton},
        {QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::No},
        {QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::NoButton, QMessageBox::Ok},
    };
    for (const auto& c : cases) {
        p.view->raiseMessageBox(QMessageBox::Warning, "", "text", c.buttons, c.given);
        ASSERT_TRUE(run_until([] { return shown_box("Velmora") != nullptr; }));
        QMessageBox* box = shown_box("Velmora");
        QPushButton* def = box->defaultButton();
        EXPECT_EQ(def ? box->standardButton(def) : QMessageBox::NoButton, c.expected) << int(c.buttons);
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->windowHandle()->transientParent(), p.view);
        box->done(QMessageBox::Cancel);
        ASSERT_TRUE(run_until([] { return shown_box("Velmora") == nullptr; }));
    }
}

}  // namespace
