// The crash-report dialog over a real upload to the local relay, on an Xvfb
// of its own: unanswered it counts down and sends nothing, "Send Report"
// pressed with xdotool sends the crash files whole, and "Never send" is
// stored. One test per process: each makes its own application.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <thread>

#include "tovu-rpt/config_store.h"
#include "tovu-rpt/files.h"
#include "qml_velmora/error_dialog.h"
#include "plugins/desktop/tests/xvfb_support.h"
#include "qml_velmora/tests/qt_leaks.h"
#include "services/tests/web_support.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "tovu-rpt/tests/test_support.h"
#include "qml_velmora/tests/x_window_wait.h"

namespace {

velmora_test::netbuf_start g_netbuf;
using velmora_test::quote;

const char* const k_crash_text = "crash report of the test";

struct upload_run {
    at_test::private_store store;
    at_test::no_system_proxies proxies;
    desktop_test::xvfb x{"1024x768x24"};
    velmora_test::scoped_env display{"DISPLAY", x.display().c_str()};
    velmora_test::scoped_env platform{"QT_QPA_PLATFORM", "xcb"};
    velmora_test::scoped_env glx{"QT_XCB_GL_INTEGRATION", "none"};
    velmora_test::temp_dir dir{"crashdialog"};
    std::unique_ptr<at_test::relay> relay;
    std::string here = tovu::get_current_dir();
    int argc = 1;
    char name[8] = "velmora";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    std::vector<std::thread> clickers;

    upload_run() {
        velmora_test::write_file(dir / "settings.json", R"({"crash_dump_folder": "dumps"})");
        relay.reset(new at_test::relay({"--settings", dir / "settings.json"}));
        tovu::change_current_dir(dir.path());
        velmora_test::write_file(dir / "app.1.crash", k_crash_text);
        // As the upload mode makes it, with the program's translator.
        app.reset(Velmora::createErrorReportApplication(argc, argv));
    }
    ~upload_run() {
        for (std::thread& t : clickers) t.join();
        delete QErrorReportDialog::instance();
        app.reset();
        tovu::change_current_dir(here);
    }
    // Arms for the relay and runs the upload mode until the application
    // quits; ready runs once the dialog exists.
    void run(const std::function<void(QErrorReportDialog*)>& ready = nullptr) {
        tovu::error_reporting_watch("/bin/true", "", relay->address(), "force=direct", "", "app", dir.path(),
                                    "crash");
        tovu::error_reporting_clean();
        Velmora::sendErrorReport({"velmora", "--upload-error-report", dir / "error_rpt.dat"});
        if (ready) ready(QErrorReportDialog::instance());
        app->exec();
    }
    // Clicks the widget with the real pointer, from a thread of its own.
    void click(QWidget* w) {
        const QPoint at = w->mapTo(w->window(), w->rect().center());
        const std::string where = std::to_string(at.x()) + " " + std::to_string(at.y());
        clickers.emplace_back([this, where] {
            const std::string w = page_test::wait_window(x.display(), "^Velmora Crash Reporter$");
            ASSERT_NE(w, "");
            const std::string command = "xdotool mousemove --window " + w + " " + where + " click 1";
            EXPECT_EQ(x.run(command), 0) << command;
        });
    }
    // The same once the dialog shows.
    void click_when_shown(QErrorReportDialog* d, QWidget* w) { when_shown(d, [this, w] { click(w); }, false); }
    // f runs once when shown first shows: at once, or with later after the
    // event loop's next turn, once the layout has placed it.
    static void when_shown(QWidget* shown, std::function<void()> f, bool later) {
        struct on_show : QObject {
            std::function<void()> f;
            bool later = false;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Show && f) {
                    std::function<void()> once;
                    once.swap(f);
                    if (later)
                        QTimer::singleShot(0, once);
                    else
                        once();
                }
                return false;
            }
        };
        on_show* filter = new on_show;
        filter->setParent(shown);
        filter->f = std::move(f);
        filter->later = later;
        shown->installEventFilter(filter);
    }
    std::set<std::string> dumps() const { return velmora_test::folder_entries(dir / "dumps"); }
};

TEST(CrashReportDialog, UnansweredItCountsDownAndSendsNothing) {
    upload_run r;
    // Ten times as fast: the uploader's own silence limit must still outlast a busy relay.
    velmora_test::scoped_time_scale faster(10);
    velmora_test::log_capture log;
    r.run();
    QErrorReportDialog* d = QErrorReportDialog::instance();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->cancelled());
    EXPECT_FALSE(d->ui.report_yes->isEnabled());
    EXPECT_FALSE(d->ui.report_no->isEnabled());
    EXPECT_TRUE(d->ui.report_autocancel->isHidden());
    // The engine's markup rendered, never shown as it stands.
    EXPECT_EQ(d->ui.report_autocancel->text().toStdString(), "Cancel in 0s");
    EXPECT_EQ(d->ui.stackedWidget->currentWidget(), d->ui.report_page);
    EXPECT_TRUE(r.dumps().empty());
    EXPECT_FALSE(log.has("sending next file"));
}

TEST(CrashReportDialog, SendReportBringsTheCrashFilesWholeToTheRelay) {
    upload_run r;
    r.run([&](QErrorReportDialog* d) { r.click_when_shown(d, d->ui.report_yes); });
    QErrorReportDialog* d = QErrorReportDialog::instance();
    EXPECT_FALSE(d->cancelled());
    EXPECT_EQ(d->ui.stackedWidget->currentWidget(), d->ui.upload_page);
    const std::set<std::string> dumps = r.dumps();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(*dumps.begin(), "app.gzt");
    const std::string sent = velmora_test::run("tail -c +4 " + quote(r.dir / ("dumps/" + *dumps.begin())) +
                                               " | gunzip | python3 -c " + quote(web_test::k_parse_crash_archive));
    const std::string want = velmora_test::run("printf %s " + quote(k_crash_text) +
                                               " | python3 -c 'import sys,hashlib; d=sys.stdin.buffer.read(); "
                                               "print(\"app.1.crash %d %s\" % (len(d), hashlib.sha256(d).hexdigest()))'");
    EXPECT_EQ(sent, want);
}

TEST(CrashReportDialog, NeverSendIsStoredAndSendsNothing) {
    upload_run r;
    r.run([&](QErrorReportDialog* d) {
        r.click_when_shown(d, d->ui.report_check);
        // Once ticked, the user declines.
        QObject::connect(d->ui.report_check, &QCheckBox::toggled, d, [&r, d] { r.click(d->ui.report_no); });
    });
    QErrorReportDialog* d = QErrorReportDialog::instance();
    EXPECT_TRUE(d->ui.report_check->isChecked());
    EXPECT_TRUE(d->cancelled());
    EXPECT_FALSE(d->ui.report_yes->isEnabled());
    EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, "report_errors"), "false");
    EXPECT_TRUE(r.dumps().empty());
}

// The labels of the asking page that are cut short, by object name.
std::string clipped_labels(QErrorReportDialog* d) {
    std::string out;
    for (QLabel* label : d->ui.report_page->findChildren<QLabel*>()) {
        if (!label->isVisible()) continue;
        const int need = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        if (label->height() < need || (!label->wordWrap() && label->width() < label->sizeHint().width()))
            out += label->objectName().toStdString() + " ";
    }
    return out;
}

// Once the countdown line shows, the whole explanation still shows above it.
TEST(CrashReportDialog, ItsWholeExplanationShowsBesideTheCountdown) {
    upload_run r;
    velmora_test::scoped_time_scale faster(10);
    std::string clipped = "not checked", countdown;
    r.run([&](QErrorReportDialog* d) {
        upload_run::when_shown(d->ui.report_autocancel, [&, d] {
            clipped = clipped_labels(d);
            countdown = d->ui.report_autocancel->text().toStdString();
            r.click(d->ui.report_no);
        }, true);
    });
    EXPECT_EQ(clipped, "");
    EXPECT_EQ(countdown.rfind("Cancel in ", 0), 0u) << countdown;
    EXPECT_EQ(countdown.find('<'), std::string::npos) << countdown;
}

}  // namespace
