// The crash-report dialog of the upload run: it asks whether to send the
// report, counts down to "Don't Send", offers "Never send crash reports" and
// shows the upload's progress, driven from the uploader's thread through
// the uploader's record.
#pragma once

#include <QDialog>
#include <atomic>
#include <string>
#include <vector>

#include "services/error_reporting.h"

class QApplication;
class QCheckBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QWidget;

class Ui_ErrorReportDialog {
public:
    QGridLayout* gridLayout_3;
    QLabel* label_title;
    QStackedWidget* stackedWidget;
    QWidget* report_page;
    QGridLayout* gridLayout;
    QLabel* report_description;
    QLabel* report_question;
    QLabel* report_autocancel;
    QPushButton* report_yes;
    QPushButton* report_no;
    QCheckBox* report_check;
    QWidget* upload_page;
    QGridLayout* gridLayout_2;
    QLabel* upload_label;
    QProgressBar* upload_progress;
    QPushButton* upload_cancel;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

class QErrorReportDialog : public QDialog {
    Q_OBJECT
public:
    enum State {
        Connecting = 0,
        RequestingRemote = 1,
        RequestingLocal = 2,
        CheckingLocal = 3,
        Running = 4,
        Done = 5,
        Failed = 6,
        Cleanup = 7,
    };
    Q_ENUM(State)

    explicit QErrorReportDialog(QWidget* parent = nullptr);
    ~QErrorReportDialog() override;
    // The one dialog, null when there is none; GUI thread only.
    static QErrorReportDialog* instance();
    // Read from the uploader's thread.
    bool cancelled() const { return m_cancelled; }

    Ui_ErrorReportDialog ui;

public slots:
    bool requestingLocal();
    void setProgress(int prog);
    void setState(State st);
    void onClickedRequestNo();
    void onClickedRequestYes();
    void onClickedReportNever();

private slots:
    void setStateInt(int st);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void onRequestDone();
    void onAutoCancelTimeChange();
    void show_countdown();
    void fit_contents();

    std::atomic<bool> m_cancelled{false};
    bool m_answered = false;
    int m_timer = -1;
    int m_countdown = 0;
};

// The uploader's record that drives the dialog; one per upload, freed at
// the state Cleanup.
struct qt_error_reporting_dialog : tovu::error_reporting_cb {
    qt_error_reporting_dialog();
    static bool _set_state(tovu::error_reporting_cb* record, int32_t state);
    static void _set_progress(tovu::error_reporting_cb* record, int32_t value);
    bool set_state(int32_t state);
    void set_progress(int32_t value);
};

tovu::error_reporting_cb* get_error_reporting_dialog();

namespace Velmora {

// The upload mode's application: Qt's messages into the log, the program's
// application object, its GUI executor and its translator, so the dialog's
// texts are rendered as in every other mode.
QApplication* createErrorReportApplication(int& argc, char** argv);

// The upload mode's start: the dialog, hidden, and the upload posted to the
// scheduler pool; the application quits when the upload is over.
void sendErrorReport(const std::vector<std::string>& arguments);

}  // namespace Velmora
