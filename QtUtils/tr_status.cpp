/*
 * Shows a recording in the status dialog, marks the selected text on the picture and packs
 * document and picture into a ZIP archive. update_visual() hands xml_dump, a message list and a
 * source list to recording.finish() and turns the lists into rows. write_archive() later reads
 * xml_dump and snapshot_image, so the document has to be finished before a save. A source row's
 * first cell carries a rectangle and a style under user roles, and selectionChanged() places the
 * marker from those alone. Saving to a chosen file and saving on the recorder's signal both end in
 * write_archive(), which closes the dialog on success.
 */
#include "QtUtils/tr_status.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <QBuffer>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <cerrno>
#include <ctime>
#include <vector>

#include "tovu-rpt/files.h"
#include "tovu-rpt/text.h"

namespace QtUtils {

namespace {

// These two names select the QSettings store and the key selects the entry in it; changing one
// loses the remembered save path.
const char* const settings_organisation = "Kandrel";
const char* const settings_application = "Vorq Translations";
const char* const settings_key = "translations";
const char* const error_title = "Save translation sources error";

// The length is passed explicitly, so a text with an embedded zero byte is not cut short.
QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), int(text.size())); }

// One entry dated now, the archive's own time (an all-zero date would be
// month 0, no date at all), with no extra field and no comment.
bool add_entry(zipFile zip, const char* name, int method, const char* data, size_t size) {
    zip_fileinfo info = {};
    const time_t now = time(nullptr);
    struct tm local = {};
    if (localtime_r(&now, &local)) {
        info.tmz_date.tm_sec = unsigned(local.tm_sec);
        info.tmz_date.tm_min = unsigned(local.tm_min);
        info.tmz_date.tm_hour = unsigned(local.tm_hour);
        info.tmz_date.tm_mday = unsigned(local.tm_mday);
        // Both structures count months from 0, so the month needs no shift; the year does, as
        // struct tm counts from 1900: 124 becomes 2024.
        info.tmz_date.tm_mon = unsigned(local.tm_mon);
        info.tmz_date.tm_year = unsigned(local.tm_year + 1900);
    }
    if (zipOpenNewFileInZip(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, method, Z_DEFAULT_COMPRESSION) != 0)
        return false;
    // The result is kept rather than returned at once, because the entry has to be closed even
    // when the write failed.
    const bool wrote = zipWriteInFileInZip(zip, data, unsigned(size)) == 0;
    return zipCloseFileInZip(zip) == 0 && wrote;
}

}  // namespace

// The dialog has no parent and deletes itself on close, so it must be created with new. A null
// recorder is accepted: the header and contexts are then not copied and the recorder's connections
// are not made.
TranslationStatus::TranslationStatus(TranslationRecorder* r) : QDialog(nullptr), recording(true) {
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    setAttribute(Qt::WA_DeleteOnClose);
    ui.setupUi(this);
    // As a child of the picture label, the marker takes its geometry in the label's coordinates,
    // which are those of the picture.
    marker = new QWidget(ui.image);
    marker->hide();
    recorder = r;
    if (r) {
        // The cast limits the assignment to the header part; the contexts are copied separately,
        // and the rest of the recording keeps its own state.
        static_cast<tovu::translation_recorder::header&>(recording) = r->header;
        recording.contexts = r->contexts;
    }
    connect(ui.trList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TranslationStatus::selectionChanged);
    connect(ui.trList, &QTableWidget::itemDoubleClicked, this, &TranslationStatus::itemDoubleClicked);
    connect(ui.trGeneric, &QTableWidget::itemChanged, this, &TranslationStatus::itemChanged);
    if (r) {
        connect(r, &TranslationRecorder::save, this, &TranslationStatus::saveAll);
        connect(ui.newTranslation, &QPushButton::clicked, r, &TranslationRecorder::createFromClipboard);
    }
}

void TranslationStatus::update_visual() {
    std::vector<std::string> messages;
    std::vector<tovu::translation_recorder::source> sources;
    recording.finish(xml_dump, &messages, &sources);
    QStringList lines;
    for (const std::string& m : messages) lines << utf8(m);
    ui.status->setPlainText(lines.join("\n"));

    QTableWidget* list = ui.trList;
    // Sources come first, unmatched texts after them: 3 sources and 2 unmatched texts make 5 rows,
    // with the unmatched ones at 3 and 4.
    list->setRowCount(int(sources.size()) + not_found.size());
    int row = 0;
    for (const auto& s : sources) {
        const bool found = !s.image.file.empty();
        // Indexed by table column. The null at 1 is the status column, whose text is worked out
        // from whether the source has an image.
        const std::string* columns[] = {&s.cstring, nullptr, &s.output, &s.context, &s.for_translator, &s.comment,
                                        &s.alias};
        // Filled before it joins the table, so no change is signalled.
        QTableWidgetItem* first = new QTableWidgetItem(utf8(s.cstring));
        // A source without an image gets the rectangle of the whole picture and the red style, so
        // selecting it marks everything instead of one spot.
        first->setData(Qt::UserRole, found ? QRect(s.image.x, s.image.y, s.image.w, s.image.h) : snapshot_image.rect());
        first->setData(Qt::UserRole + 1, found ? "background: rgb(0,255,0,64);" : "background: rgb(255,0,0,64);");
        list->setItem(row, 0, first);
        for (int c = 1; c < 7; ++c)
            list->setItem(row, c, new QTableWidgetItem(columns[c] ? utf8(*columns[c]) : found ? "Ok" : "No image"));
        ++row;
    }
    // These rows carry no rectangle or style, so selecting one leaves the marker hidden.
    for (const QString& text : not_found) {
        list->setItem(row, 0, new QTableWidgetItem(text));
        list->setItem(row++, 1, new QTableWidgetItem("Not translatable"));
    }
    // The QPointer turns null once the recorder is destroyed; the copy taken in the constructor
    // then supplies the values.
    const tovu::translation_recorder::header& h = recorder ? recorder->header : recording;
    add_row(ui.trGeneric, "module_name", &h.module_name);
    add_row(ui.trGeneric, "program_name", &h.program_name);
    add_row(ui.trGeneric, "plugin_name", &h.plugin_name);
    add_row(ui.trGeneric, "version", &h.version);
    add_row(ui.trGeneric, "platform", &h.platform);
    add_row(ui.trGeneric, "translation_version", &h.translation_version);
    ui.image->setPixmap(snapshot_image);
    showMaximized();
}

void TranslationStatus::add_row(QTableWidget* table, const std::string& name, const std::string* value) {
    const int row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, 0, new QTableWidgetItem(utf8(name)));
    table->setItem(row, 1, new QTableWidgetItem(value ? utf8(*value) : QString()));
}

void TranslationStatus::selectionChanged(const QItemSelection& selected, const QItemSelection&) {
    // Hidden first, so that each early return below leaves no mark from the previous row.
    marker->hide();
    const QModelIndexList indexes = selected.indexes();
    if (indexes.isEmpty())
        return;
    // The table selects whole rows, one at a time, so any selected index gives the row; the data
    // sits in column 0 only.
    QTableWidgetItem* first = ui.trList->item(indexes.first().row(), 0);
    if (!first)
        return;
    const QVariant rect = first->data(Qt::UserRole);
    const QVariant style = first->data(Qt::UserRole + 1);
    if (!rect.isValid() || !style.isValid())
        return;
    marker->setGeometry(rect.toRect());
    marker->setStyleSheet(style.toString());
    marker->show();
}

void TranslationStatus::itemDoubleClicked(QTableWidgetItem*) {
    // Offered, not acted on: a row and the picture stay as the snapshot made them.
    QMenu* menu = new QMenu(tr("Delete"));
    menu->addAction(tr("&Delete Item"));
    menu->addAction(tr("&Image from clipboard"));
    menu->exec();
    delete menu;
}

void TranslationStatus::itemChanged(QTableWidgetItem* item) {
    // Only a cell that links to a header text carries it under the user
    // role; the header rows link to none, so their edits reach nothing saved.
    const QVariant link = item->data(Qt::UserRole);
    if (!link.canConvert<void*>())
        return;
    std::string* text = static_cast<std::string*>(link.value<void*>());
    const std::string edited = item->text().toUtf8().toStdString();
    if (text && *text != edited)
        *text = edited;
}

// Connected by its name through connectSlotsByName() in setupUi(), so renaming this slot or the
// button's object name breaks the link without a build error.
void TranslationStatus::on_saveDump_clicked() {
    if (recording.empty()) {
        deleteLater();
        return;
    }
    QSettings settings(settings_organisation, settings_application);
    QString path = settings.value(settings_key).toString();
    if (path.isEmpty()) {
        std::string desktop;
        try {
            desktop = tovu::desktop_dir();
        } catch (...) {
            // Only the proposed folder depends on this lookup, so a failure does not stop the
            // save.
            desktop.clear();
        }
        path = utf8(desktop) + "/" + "translation_sources.zip";
    }
    const QString file = QFileDialog::getSaveFileName(this, "Save translation sources", path, "ZIP files (*.zip)");
    if (file.isEmpty())
        return;
    // Stored before the write, so the choice is remembered even if the save fails.
    settings.setValue(settings_key, file);
    saveData(file);
}

// Asks the recorder instead of writing here; saveAll() is the slot tied to the recorder's save
// signal.
void TranslationStatus::on_saveAll_clicked() {
    if (recorder)
        recorder->emit_save();
}

void TranslationStatus::saveAll(QString folder) {
    if (recording.empty()) {
        deleteLater();
        return;
    }
    // The low 32 bits of the dialog's address tell files in one folder apart: 0x7f0012345678 gives
    // 0x12345678, or 305419896. The value is signed, so it can be negative.
    const int32_t n = int32_t(uint32_t(reinterpret_cast<uintptr_t>(this)));
    const QString stem = folder + "/" + "translation_src_" + utf8(tovu::itoa(n, 10));
    // A later dialog can sit at a freed dialog's address: its archive gets
    // the next free number instead of replacing the earlier one.
    QString file = stem + ".zip";
    // Tries stem.zip, then stem_1.zip, stem_2.zip and so on. Only name_taken repeats the loop; a
    // failure ends it after one message.
    for (int next = 1; write_archive(file, true) == written::name_taken; ++next)
        file = stem + "_" + QString::number(next) + ".zip";
}

void TranslationStatus::saveData(QString fileName) { write_archive(fileName, false); }

TranslationStatus::written TranslationStatus::write_archive(const QString& fileName, bool exclusive) {
    std::string name = fileName.toUtf8().toStdString();
    tovu::fix_separators(name);
    const char* xml = nullptr;
    int xml_size = 0;
    xml_dump.whole(xml, xml_size);
    QByteArray png;
    // The picture is encoded before the file is touched, so an encoding error leaves no file
    // behind. With no picture, png stays empty and the archive holds only the document.
    if (!snapshot_image.isNull()) {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!snapshot_image.save(&buffer, "PNG", -1) || png.isEmpty()) {
            QMessageBox::critical(this, error_title, "Error generating PNG image", QMessageBox::Ok);
            return written::failed;
        }
    }
    if (exclusive) {
        // O_EXCL makes the check and the creation one step, so two writers cannot both claim a
        // name. Errors other than an existing name fall through to zipOpen().
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            return written::name_taken;
        if (fd >= 0)
            ::close(fd);  // the name is ours now; minizip writes it afresh
    }
    bool ok = false;
    if (zipFile zip = zipOpen(name.c_str(), APPEND_STATUS_CREATE)) {
        ok = add_entry(zip, "translation_sources.xml", Z_DEFLATED, xml, size_t(xml_size));
        // Method 0 stores the bytes as they are; PNG data is already compressed.
        if (ok && !png.isEmpty())
            ok = add_entry(zip, "translation_sources_image.png", 0, png.constData(), size_t(png.size()));
        // zipClose() comes first in the expression so that it runs, and frees the handle, even
        // after a failed entry.
        ok = zipClose(zip, nullptr) == 0 && ok;
    }
    if (!ok) {
        QMessageBox::critical(this, error_title, "Error saving ZIP file", QMessageBox::Ok);
        return written::failed;
    }
    // Closing also schedules the dialog's deletion, through WA_DeleteOnClose. After a failure the
    // dialog stays open for another try.
    reject();
    return written::yes;
}

}  // namespace QtUtils
