/*
 * Runs the crash-report dialog on the GUI thread while the uploader, on a pool thread, drives it
 * through a callback record. sendErrorReport makes the dialog first and then posts the upload; the
 * record's set_state and set_progress find the dialog through g_instance and hand work to its
 * thread. The question is polled: requestingLocal starts a countdown on its first call and returns
 * false until a button or the timer settles m_answered. A refusal or a timeout also sets
 * m_cancelled, which the uploader's side reads directly.
 */
#include "qml_velmora/error_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTimerEvent>
#include <QWidget>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/log.h"
#include "QtUtils/throttled_signal.h"
#include "qml_velmora/application.h"
#include "qml_velmora/gui_executor.h"
#include "qml_velmora/translations.h"
#include "tovu-rpt/timer.h"

namespace {

QErrorReportDialog* g_instance = nullptr;
const int k_countdown_seconds = 30;

// The context string is part of the lookup key, so it has to match the translation catalogue. The
// countdown line in show_countdown is looked up under a different one, QErrorReportDialog.
QString tr_form(const char* text) { return QCoreApplication::translate("ErrorReportDialog", text); }

}  // namespace

// Builds both pages, then fills in the texts, since retranslateUi touches widgets of either page
// and needs them all to exist. The pages are made without a parent; adding them to the stack gives
// them one, so they are deleted with the dialog.
void Ui_ErrorReportDialog::setupUi(QDialog* dialog) {
    dialog->setObjectName("ErrorReportDialog");
    dialog->resize(338, 217);
    gridLayout_3 = new QGridLayout(dialog);
    gridLayout_3->setObjectName("gridLayout_3");
    label_title = new QLabel(dialog);
    label_title->setObjectName("label_title");
    QFont bold;
    bold.setBold(true);
    bold.setWeight(75);
    label_title->setFont(bold);
    gridLayout_3->addWidget(label_title, 0, 0);
    stackedWidget = new QStackedWidget(dialog);
    stackedWidget->setObjectName("stackedWidget");
    stackedWidget->setMinimumSize(320, 180);

    report_page = new QWidget();
    report_page->setObjectName("report_page");
    gridLayout = new QGridLayout(report_page);
    gridLayout->setObjectName("gridLayout");
    report_description = new QLabel(report_page);
    report_description->setObjectName("report_description");
    report_description->setWordWrap(true);
    gridLayout->addWidget(report_description, 0, 0, 1, 3);
    report_question = new QLabel(report_page);
    report_question->setObjectName("report_question");
    gridLayout->addWidget(report_question, 1, 0, 1, 3);
    report_autocancel = new QLabel(report_page);
    report_autocancel->setObjectName("report_autocancel");
    report_autocancel->setAlignment(Qt::AlignCenter);
    gridLayout->addWidget(report_autocancel, 2, 0, 1, 3);
    gridLayout->addItem(new QSpacerItem(137, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 4, 0);
    report_yes = new QPushButton(report_page);
    report_yes->setObjectName("report_yes");
    gridLayout->addWidget(report_yes, 4, 1);
    report_no = new QPushButton(report_page);
    report_no->setObjectName("report_no");
    gridLayout->addWidget(report_no, 4, 2);
    report_check = new QCheckBox(report_page);
    report_check->setObjectName("report_check");
    gridLayout->addWidget(report_check, 6, 0, 1, 3);
    stackedWidget->addWidget(report_page);

    upload_page = new QWidget();
    upload_page->setObjectName("upload_page");
    gridLayout_2 = new QGridLayout(upload_page);
    gridLayout_2->setObjectName("gridLayout_2");
    upload_label = new QLabel(upload_page);
    upload_label->setObjectName("upload_label");
    gridLayout_2->addWidget(upload_label, 0, 0, 1, 3);
    upload_progress = new QProgressBar(upload_page);
    upload_progress->setObjectName("upload_progress");
    // Progress counts in thousandths: a value of 250 shows a quarter of the bar.
    upload_progress->setRange(0, 1000);
    upload_progress->setValue(0);
    gridLayout_2->addWidget(upload_progress, 1, 0, 1, 3);
    gridLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 0);
    gridLayout_2->addItem(new QSpacerItem(192, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 3, 1);
    upload_cancel = new QPushButton(upload_page);
    upload_cancel->setObjectName("upload_cancel");
    gridLayout_2->addWidget(upload_cancel, 3, 2);
    stackedWidget->addWidget(upload_page);

    gridLayout_3->addWidget(stackedWidget, 1, 0);
    retranslateUi(dialog);
    stackedWidget->setCurrentIndex(0);
}

void Ui_ErrorReportDialog::retranslateUi(QDialog* dialog) {
    dialog->setWindowTitle(tr_form("Velmora Crash Reporter"));
    label_title->setText(tr_form("Velmora quit unexpectedly"));
    report_description->setText(
        tr_form("In order to help improve Velmora, please consider sending a crash report to the developers. The "
                "crash report consists of application log and minidump files."));
    report_question->setText(tr_form("Would you like to send the crash report?"));
    // Not seen in this form: the constructor hides the label, and requestingLocal rewrites it
    // through show_countdown in the same call that shows it.
    report_autocancel->setText(tr_form("Will automatically cancel in 10s"));
    report_yes->setText(tr_form("Send Report"));
    report_no->setText(tr_form("Don't Send"));
    report_check->setText(tr_form("Never send crash reports"));
    upload_label->setText(tr_form("Uploading crash report"));
    upload_cancel->setText(tr_form("Cancel"));
}

QErrorReportDialog::QErrorReportDialog(QWidget* parent) : QDialog(parent) {
    g_instance = this;
    // Closing the window merely hides it. The uploader's side keeps using the pointer, so the
    // object has to outlive a close.
    setAttribute(Qt::WA_DeleteOnClose, false);
    ui.setupUi(this);
    connect(ui.report_yes, &QPushButton::clicked, this, &QErrorReportDialog::onClickedRequestYes);
    connect(ui.report_no, &QPushButton::clicked, this, &QErrorReportDialog::onClickedRequestNo);
    // Cancelling the upload takes the same path as declining: it sets m_cancelled, which the next
    // set_progress call picks up.
    connect(ui.upload_cancel, &QPushButton::clicked, this, &QErrorReportDialog::onClickedRequestNo);
    connect(ui.report_check, &QCheckBox::stateChanged, this, &QErrorReportDialog::onClickedReportNever);
    ui.report_autocancel->hide();
}

void QErrorReportDialog::fit_contents() {
    // The form's size leaves no room for the countdown line: the dialog grows
    // so that the wrapped explanation shows whole above it.
    QLayout* l = layout();
    if (!l) return;
    // Showing the countdown label has just changed the layout; without activating it the heights
    // below could be the old ones.
    l->activate();
    // Word wrap makes the needed height depend on the width. If 338 wide needs 240 and the dialog
    // is 217 high, it grows to 338 by 240; a dialog already high enough is left as it is.
    const int need = l->hasHeightForWidth() ? l->totalHeightForWidth(width()) : l->totalSizeHint().height();
    if (height() < need) resize(width(), need);
}

QErrorReportDialog::~QErrorReportDialog() {
    // Clears the pointer if it still names this dialog, so an older dialog's end does not forget a
    // newer one.
    if (g_instance == this) g_instance = nullptr;
}

QErrorReportDialog* QErrorReportDialog::instance() { return g_instance; }

// Polled by the uploader through set_state, on the dialog's thread. A dialog the user has closed
// is shown again by the next poll, so closing the window does not count as an answer.
bool QErrorReportDialog::requestingLocal() {
    if (isHidden()) show();
    // m_timer doubles as the countdown's state: -1 means not started yet, -2 finished, and another
    // value is the running timer's id. Later polls therefore do not restart the countdown.
    if (m_timer == -1 && !m_answered) {
        ui.report_autocancel->show();
        fit_contents();
        m_countdown = k_countdown_seconds;
        // One second of the framework's clock, which tests may run faster.
        m_timer = startTimer(int(tovu::relative_to_real_ms(1000)), Qt::CoarseTimer);
        show_countdown();
    }
    return m_answered;
}

void QErrorReportDialog::show_countdown() {
    ui.report_autocancel->setText(
        QCoreApplication::translate("QErrorReportDialog", "[]Cancel in <_arg _T=\"seconds\">%1</_arg>s")
            .arg(m_countdown));
}

void QErrorReportDialog::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_timer) {
        QDialog::timerEvent(event);
        return;
    }
    // Starting from 30, the thirtieth tick brings this to 0 and onAutoCancelTimeChange then
    // declines on the user's behalf.
    --m_countdown;
    onAutoCancelTimeChange();
}

// Common end of a tick and of a click. With time left and no answer it just refreshes the text;
// otherwise it stops the countdown. A click has already set m_answered and returns early, so
// reaching the last lines means the time ran out, which counts as a refusal.
void QErrorReportDialog::onAutoCancelTimeChange() {
    show_countdown();
    if (m_countdown > 0 && !m_answered) return;
    ui.report_autocancel->hide();
    if (m_timer != -1) killTimer(m_timer);
    // Stays started: the question is asked once.
    m_timer = -2;
    if (m_answered) return;
    m_answered = true;
    ui.report_yes->setEnabled(false);
    ui.report_no->setEnabled(false);
    m_cancelled = true;
}

void QErrorReportDialog::onRequestDone() {
    m_answered = true;
    ui.report_yes->setEnabled(false);
    ui.report_no->setEnabled(false);
    onAutoCancelTimeChange();
}

void QErrorReportDialog::onClickedRequestYes() { onRequestDone(); }

// m_cancelled is set after m_answered, yet the uploader cannot see the gap: it learns of the
// answer through requestingLocal, which runs on this same thread after the slot has returned.
void QErrorReportDialog::onClickedRequestNo() {
    onRequestDone();
    m_cancelled = true;
}

// Ticking the box stores "false" and disables sending; clearing it stores an empty string and
// enables the button again unless the question is already settled. It does not answer the
// question, so the countdown goes on.
void QErrorReportDialog::onClickedReportNever() {
    const bool never = ui.report_check->isChecked();
    ui.report_yes->setEnabled(!never && !m_answered);
    xstd::set_config_string_ex(xstd::storage_user, "report_errors", never ? "false" : "");
}

void QErrorReportDialog::setState(State st) { setStateInt(int(st)); }

void QErrorReportDialog::setStateInt(int st) {
    if (isHidden()) show();
    // Running is the one state that changes the page; the others just make sure the dialog is
    // visible.
    if (st == Running) ui.stackedWidget->setCurrentWidget(ui.upload_page);
}

void QErrorReportDialog::setProgress(int prog) {
    if (isHidden()) show();
    // Also switches the page itself, so progress shows even if it arrives without a Running state
    // before it.
    if (ui.stackedWidget->currentWidget() != ui.upload_page) ui.stackedWidget->setCurrentWidget(ui.upload_page);
    ui.upload_progress->setValue(prog);
}

qt_error_reporting_dialog::qt_error_reporting_dialog() {
    value = 0;
    running = 1;
    // The uploader calls plain function pointers, so static functions are stored here and cast the
    // record back to this type. The cast holds because the constructor installs them on its own
    // record.
    tovu::error_reporting_cb::set_state = &_set_state;
    tovu::error_reporting_cb::set_progress = &_set_progress;
}

bool qt_error_reporting_dialog::_set_state(tovu::error_reporting_cb* record, int32_t state) {
    return static_cast<qt_error_reporting_dialog*>(record)->set_state(state);
}

void qt_error_reporting_dialog::_set_progress(tovu::error_reporting_cb* record, int32_t value) {
    static_cast<qt_error_reporting_dialog*>(record)->set_progress(value);
}

namespace {

// The dialog is made before the upload starts and lives until the process
// ends, so the uploader's thread reads it without a lock.
QErrorReportDialog* dialog() { return g_instance; }

// Work for the dialog, run on its thread. The upload mode has no GUI
// executor of its own; this one marks its hand-off for the thread
// sanitizer, and an answer comes back through the future's lock (a
// blocking queued call waits on a semaphore inside Qt that it cannot see).
tovu::executor dialog_thread(QObject* d) { return QtUtils::exe_in_thread(d->thread()); }

}  // namespace

// Called on the uploader's thread. The result means "answered" for RequestingLocal and "go on" for
// CheckingLocal, and is true for the rest and when there is no dialog.
bool qt_error_reporting_dialog::set_state(int32_t state) {
    QErrorReportDialog* d = dialog();
    if (!d) return true;
    switch (state) {
    case QErrorReportDialog::RequestingLocal:
        // Waits for the result, because the poll needs the answer as it stands on the dialog's
        // thread.
        return tovu::pcall_(dialog_thread(d), [d] { return d->requestingLocal(); }).sync(-1, false);
    case QErrorReportDialog::CheckingLocal:
        return !d->cancelled();
    case QErrorReportDialog::Connecting:
    case QErrorReportDialog::RequestingRemote:
        return true;
    default: {
        // States beyond the known range are shown as Failed: 9 becomes 6, while 5 stays 5.
        const int shown = state > QErrorReportDialog::Cleanup ? int(QErrorReportDialog::Failed) : state;
        // Posted without waiting. The lambda captures the dialog and the number but not this
        // record, which may be deleted on the next line.
        tovu::pcall_(dialog_thread(d), [d, shown] { d->setState(QErrorReportDialog::State(shown)); });
        // Matches the new in get_error_reporting_dialog: after Cleanup the caller must not touch
        // the record again.
        if (state == QErrorReportDialog::Cleanup) delete this;
        return true;
    }
    }
}

void qt_error_reporting_dialog::set_progress(int32_t value) {
    QErrorReportDialog* d = dialog();
    if (!d) return;
    // Once cancelled, the record's running flag is cleared for the uploader and no more progress
    // is posted.
    if (d->cancelled()) {
        running = 0;
        return;
    }
    tovu::pcall_(dialog_thread(d), [d, value] { d->setProgress(value); });
}

tovu::error_reporting_cb* get_error_reporting_dialog() { return new qt_error_reporting_dialog(); }

namespace Velmora {

QApplication* createErrorReportApplication(int& argc, char** argv) {
    qInstallMessageHandler(&qt_message_handler);
    // Qt requires this setting before the application object is constructed.
    QGuiApplication::setDesktopSettingsAware(true);
    QMLApplication* app = new QMLApplication(argc, argv);
    init_executor();
    init_translations();
    return app;
}

void sendErrorReport(const std::vector<std::string>& arguments) {
    QErrorReportDialog* d = new QErrorReportDialog();
    // The arguments are copied into the task, since the caller's vector may be gone when the pool
    // gets to it.
    tovu::pcall_(tovu::scheduler_pool(), [arguments, d] {
        try {
            tovu::error_reporting_check(&get_error_reporting_dialog, arguments);
        } catch (...) {
            // Nothing was sent; the reason is in the log.
        }
        // Placed after the catch-all, so a failed upload ends the application too. It is posted
        // because quitting belongs on the dialog's thread.
        tovu::pcall_(dialog_thread(d), [] { QCoreApplication::quit(); });
    });
}

}  // namespace Velmora
