#include "QtUtils/file_select.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>

namespace QtUtils {

namespace {

QString tr_dialog(const char* text) { return QCoreApplication::translate("File dialog", text); }

}  // namespace

uint32_t file_select_mode(const std::string& type, bool save) {
    if (type == "folder") return 1;
    if (type == "file_single") return 2;
    if (type == "file_multi") return 3;
    if (save && type == "file_save") return 4;
    return 0;
}

bool file_select_opts::run() {
    if (options.value("title").isEmpty()) options["title"] = options.value("text");
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setDirectory(options.value("path"));
    QCheckBox* box = nullptr;
    if (mode == 4) {
        if (options.value("title").isEmpty()) options["title"] = tr_dialog("Save");
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(mode == 1 ? QFileDialog::Directory : mode == 3 ? QFileDialog::ExistingFiles
                                                                          : QFileDialog::ExistingFile);
        if (mode == 1) dialog.setOption(QFileDialog::ShowDirsOnly, true);
        const QString label = options.value("checkbox_text");
        if (!label.isEmpty()) {
            // The dialog's own layout takes an extra row below its buttons.
            box = new QCheckBox(QObject::tr(label.toUtf8().constData()), &dialog);
            if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
                grid->addWidget(box, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    QString title = options.value("title");
    if (title.isEmpty())
        title = tr_dialog(mode == 3 ? "Select File(s)" : mode == 2 ? "Select File" : "Select Folder");
    dialog.setWindowTitle(title);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    const QStringList chosen = accepted ? dialog.selectedFiles() : QStringList();
    if (chosen.isEmpty()) return false;
    selection += chosen;
    if (box && box->isChecked()) ticked = true;
    return true;
}

std::map<std::string, std::string> file_select_reply(const file_select_opts& opts) {
    std::map<std::string, std::string> reply;
    reply["checkbox"] = opts.ticked ? "true" : "false";
    for (int i = 0; i < opts.selection.size(); ++i)
        reply["_" + std::to_string(i)] = opts.selection[i].toUtf8().toStdString();
    if (opts.selection.size() == 1) reply["single"] = opts.selection[0].toUtf8().toStdString();
    return reply;
}

}  // namespace QtUtils
