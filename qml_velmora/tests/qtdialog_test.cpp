// The "qtdialog" mode: the arguments as a table, the box they make, and the
// real program answering a key on an Xvfb of its own.
#include "qml_velmora/qtdialog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

#include "plugins/desktop/tests/xvfb_support.h"
#include "plugins/desktop/tests/x_watch.h"
#include "qml_velmora/tests/qt_leaks.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

// The statics are set up once, in order, on the first call: the platform variable has to be in
// place before QApplication's constructor reads it. Later calls return the same object, as a
// process may have just one.
QApplication* app() {
    static velmora_test::scoped_env platform("QT_QPA_PLATFORM", "offscreen");
    // QApplication takes argc by reference and keeps using argc and argv, so both must live as
    // long as it does.
    static int argc = 1;
    static char name[] = "qtdialog_test";
    static char* argv[] = {name, nullptr};
    // Kept: Qt's offscreen platform frees its screens only with the process.
    static QApplication* a = new QApplication(argc, argv);
    return a;
}

// Sorted by enum value, because the box's own order need not be the order the buttons were asked
// for. Expected lists in the table must therefore ascend: "buttons=Retry,Abort" is compared as
// Abort, Retry.
std::vector<QMessageBox::StandardButton> buttons_of(const QMessageBox& box) {
    std::vector<QMessageBox::StandardButton> out;
    for (QAbstractButton* b : box.buttons()) out.push_back(box.standardButton(b));
    std::sort(out.begin(), out.end());
    return out;
}

// Each row goes through parse and make_box. The rows fix the rules for odd input: without a
// buttons argument the box gets Ok, but "buttons=yes,no" gives none, since names are
// case-sensitive. A later "buttons" replaces an earlier one, while "type=bogus" leaves the earlier
// question in force. Values split at the first separator, so "title=T=1" gives "T=1".
TEST(QtDialog, ArgumentsMakeTheBox) {
    app();
    typedef QMessageBox M;
    const struct {
        QStringList args;
        QString text, rich, title;
        M::Icon icon;
        std::vector<M::StandardButton> buttons;
        M::StandardButton default_button;
        std::map<M::StandardButton, QString> labels;
    } cases[] = {
        {{}, "", "", "", M::Information, {M::Ok}, M::NoButton, {}},
        {{"text=Hi", "buttons=Yes,No", "defaultButton=No"}, "Hi", "", "", M::Information, {M::Yes, M::No}, M::No, {}},
        {{"buttons=Ok,,Cancel"}, "", "", "", M::Information, {M::Ok, M::Cancel}, M::NoButton, {}},
        {{"buttons=yes,no"}, "", "", "", M::Information, {}, M::NoButton, {}},
        {{"buttons=Yes", "buttons=Retry,Abort"}, "", "", "", M::Information, {M::Abort, M::Retry}, M::NoButton, {}},
        {{"buttonText=Ok:Go: now"}, "", "", "", M::Information, {M::Ok}, M::NoButton, {{M::Ok, "Go: now"}}},
        {{"type=error"}, "", "", "", M::Information, {M::Ok}, M::NoButton, {}},
        {{"type=question", "type=bogus"}, "", "", "", M::Question, {M::Ok}, M::NoButton, {}},
        {{"type=critical", "title=T=1", "--verbose", "defaultButton=Maybe"}, "", "", "T=1", M::Critical, {M::Ok},
         M::NoButton, {}},
        {{"text=plain", "textHtml=<b>rich</b>"}, "plain", "<b>rich</b>", "", M::Information, {M::Ok}, M::NoButton, {}},
        {{"text=two\nlines", "type=warning"}, "two\nlines", "", "", M::Warning, {M::Ok}, M::NoButton, {}},
    };
    for (const auto& c : cases) {
        const QString shown = c.args.join(' ');
        const vorq_qtdialog::request r = vorq_qtdialog::parse(c.args, false);
        EXPECT_EQ(r.text, c.text) << shown.toStdString();
        EXPECT_EQ(r.rich_text, c.rich) << shown.toStdString();
        EXPECT_EQ(r.title, c.title) << shown.toStdString();
        // make_box hands back a bare pointer; the box has no other owner here, so it is deleted at
        // the end of each row.
        std::unique_ptr<QMessageBox> box(vorq_qtdialog::make_box(r));
        EXPECT_EQ(box->icon(), c.icon) << shown.toStdString();
        EXPECT_EQ(buttons_of(*box), c.buttons) << shown.toStdString();
        // Rich text wins in the box when both are given, though the request still holds the plain
        // text too.
        EXPECT_EQ(box->text(), c.rich.isEmpty() ? c.text : c.rich) << shown.toStdString();
        EXPECT_EQ(box->textFormat(), c.rich.isEmpty() ? Qt::PlainText : Qt::RichText) << shown.toStdString();
        QPushButton* def = box->defaultButton();
        // A null default covers both no defaultButton argument and an unknown name such as
        // "Maybe".
        EXPECT_EQ(def ? box->standardButton(def) : M::NoButton, c.default_button) << shown.toStdString();
        // button() returns null for a button the box lacks, so a row may list labels only for
        // buttons it also expects.
        for (const auto& l : c.labels) EXPECT_EQ(box->button(l.first)->text(), l.second) << shown.toStdString();
    }
    EXPECT_EQ(vorq_qtdialog::button_name(QMessageBox::Cancel), "Cancel");
    EXPECT_EQ(vorq_qtdialog::button_name(QMessageBox::NoToAll), "NoToAll");
    // 1 is not the value of a standard button, so it takes the fallback name.
    EXPECT_EQ(vorq_qtdialog::button_name(1), "NoButton");
}

TEST(QtDialog, ProgramPrintsThePressedButton) {
    at_test::private_store store;
    desktop_test::xvfb x("1024x768x24");
    ASSERT_TRUE(x.up());
    // The title must stay the last argument: the loop takes it from there by dropping the six
    // characters of "title=", so "title=Ask1" gives "Ask1". In the second row Escape must give
    // Cancel although Ok is the default.
    const struct {
        std::vector<std::string> args;
        const char* key;
        const char* printed;
    } cases[] = {
        {{"text=Hi", "buttons=Yes,No", "defaultButton=No", "title=Ask1"}, "Return", "No"},
        {{"buttons=Ok,,Cancel", "defaultButton=Ok", "title=Ask2"}, "Escape", "Cancel"},
    };
    for (const auto& c : cases) {
        // Own titles: a server reuses a finished client's window ids.
        const std::string title = c.args.back().substr(6);
        desktop_test::x_watch watch(x);
        std::vector<std::string> argv{std::string(VELMORA_APP_BUNDLE) + "/Contents/MacOS/velmora", "qtdialog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env = x.env();
        // With the offscreen platform that app() uses, the box would have no X window for xdotool
        // to find.
        env.push_back("QT_QPA_PLATFORM=xcb");
        // The mode returns from main: the leak check would report the X
        // libraries' caches.
        env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
        velmora_test::child program(argv, velmora_test::child::options{false, false, env});
        std::string id;
        ASSERT_TRUE(watch.wait([&] {
            // xdotool reads the name as a regular expression, so the anchors demand the whole
            // title. It prints one id a line, and the key goes to the first.
            id = x.output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
            return !id.empty();
        }, 60000));
        // A real key press on the focused box, as a user's would come.
        ASSERT_EQ(x.run("xdotool windowfocus --sync " + id.substr(0, id.find('\n')) + " key " + c.key), 0);
        EXPECT_EQ(program.hear(), c.printed);
        ASSERT_TRUE(program.wait_end(60000));
        // This is a wait status, not an exit code: a program ended by a signal fails WIFEXITED
        // before its code is looked at.
        const int status = program.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace
