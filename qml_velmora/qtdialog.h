// The "qtdialog" mode: one message box for scripts, described by the command
// line; the pressed button's name goes to standard output.
#pragma once

#include <QMap>
#include <QMessageBox>
#include <QString>
#include <QStringList>

namespace vorq_qtdialog {

struct request {
    QString title;
    QString text;
    QString rich_text;
    QMessageBox::Icon icon = QMessageBox::Information;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QMap<QMessageBox::StandardButton, QString> labels;
    // The file of the application's window icon ("" : none given).
    QString window_icon;
};

// Applies the arguments after the switch in order; texts go through the
// translation context "qtdialog" when translate is set.
request parse(const QStringList& arguments, bool translate);
// The box of a request, not shown.
QMessageBox* make_box(const request& r);
// The name of a box's result, "NoButton" for none of the table's.
QString button_name(int result);

// False when the second argument is not switch_text; otherwise runs the
// mode, sets exit_code to 0 and returns true.
bool run(int& exit_code, int argc, char** argv, const char* switch_text, bool use_running_app);

}  // namespace vorq_qtdialog

int vorq_qtdialog_main(int argc, char** argv);
