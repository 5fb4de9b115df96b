/*
 * Records translation requests and later matches them with what a window shows. translate2 builds
 * a call, lets recorder_translation make its key and stores the call under it; the returned text
 * starts with that key, so the number in a displayed text leads back to its request. The event
 * filter remembers the windows last entered or focused, and a hot key queues qt_snapshot, which
 * hands a copy of the calls to a new status dialog. Clipboard texts go through translate as well
 * and end in the same dialog.
 */
#include "QtUtils/tr_recorder.h"

#include <atomic>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDockWidget>
#include <QEvent>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QSettings>
#include <QSplashScreen>
#include <cstdint>

#include "tovu-rpt/files.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/text.h"
#include "QtUtils/throttled_signal.h"
#include "QtUtils/tr_status.h"

namespace QtUtils {

namespace {

// Shared by every recorder and never reset, so a number names one request.
// Texts are translated on any thread.
std::atomic<uint64_t> call_counter{0};

const char* const shortcut_texts[] = {"Ctrl", "Alt", "Shift", "+"};

std::string trim_ascii(const std::string& text) {
    // Bytes 9 to 13 are tab to carriage return, so the return left by a CR LF line end goes too.
    // Bytes of multi-byte UTF-8 characters are not taken for blanks.
    auto blank = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
    size_t from = 0, to = text.size();
    while (from < to && blank(text[from])) ++from;
    while (to > from && blank(text[to - 1])) --to;
    return text.substr(from, to - from);
}

}  // namespace

// For "Open %1" with no comment as the seventh counted request, s becomes "Open _1_ (7)" and
// suffix " (_1_=%1)", before null_translation renders s. The key must not hold a live placeholder:
// when a program fills %1 with QString::arg, only the suffix changes and the key can still be
// found in the shown text.
QString translation_call::recorder_translation(QString& suffix) const {
    std::string s = source;
    std::string list;
    for (int n = 0; n <= 9; ++n) {
        const std::string pattern = "%" + std::to_string(n) + comment;
        const std::string marker = "_" + std::to_string(n) + "_";
        if (replace_all(s, pattern, marker))
            list += " (" + marker + "=" + pattern + ")";
    }
    // A shortcut such as "Ctrl+S" gets no number, which would keep it from being read as a key
    // sequence. Equal shortcuts therefore share one key.
    if (!is_shortcut(s))
        s += " (" + std::to_string(++call_counter) + ")";
    tovu::null_translation(s, g_translations_default_output, true);
    if (!is_shortcut(s) && !list.empty())
        suffix = QString::fromUtf8(list.c_str());
    return QString::fromUtf8(s.c_str());
}

bool translation_call::is_shortcut(const std::string& text) {
    for (const char* s : shortcut_texts)
        if (text == s)
            return true;
    return starts_with(text, "Ctrl") || starts_with(text, "Alt") || starts_with(text, "Shift");
}

void translation_call::record(tovu::translation_recorder& recorder,
                              const tovu::translation_recorder::imagepos* pos) const {
    const char* ctx = context.empty() ? nullptr : context.c_str();
    const char* note = disambiguation.empty() ? nullptr : disambiguation.c_str();
    if (tovu::translation_recorder::verify_xml) {
        // The embedding program's check may answer differently each time.
        recorder.record(source, pos, ctx, note, g_translations_default_output, nullptr);
        return;
    }
    // Filled at the first recording and reused afterwards, which holds as long as the call's
    // strings stay unchanged.
    if (!m_prepared) {
        auto p = std::make_shared<tovu::translation_recorder::prepared>();
        tovu::translation_recorder::prepare(*p, source, ctx, note, g_translations_default_output);
        m_prepared = p;
    }
    recorder.record(m_prepared, pos, nullptr);
}

TranslationRecorder::TranslationRecorder(const tovu::translation_recorder::header& h, const context_table& c)
    : QTranslator(nullptr), header(h), contexts(c) {}

TranslationRecorder::~TranslationRecorder() { qDeleteAll(calls); }

QString TranslationRecorder::translate(const char* context, const char* sourceText, const char* disambiguation,
                                       int) const {
    return translate2(context, sourceText, disambiguation, nullptr);
}

QString TranslationRecorder::translate2(const char* context, const char* source, const char* disambiguation,
                                        const char* comment) const {
    translation_call* call = new translation_call(context, source, disambiguation, comment);
    QString suffix;
    const QString key = call->recorder_translation(suffix);
    // Takes ownership and frees call at once when the key exists, so key and suffix must be made
    // before.
    add_trans(key, call);
    return key + suffix;
}

void TranslationRecorder::add_trans(const QString& key, translation_call* call) const {
    std::lock_guard<std::mutex> l(calls_mutex);
    if (calls.contains(key))
        delete call;
    else
        calls.insert(key, call);
}

bool TranslationRecorder::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress: {
            const QKeyEvent* key = static_cast<const QKeyEvent*>(event);
            // An exact match: with Alt held as well, the press goes on to the window.
            if (key->modifiers() != (Qt::ShiftModifier | Qt::ControlModifier))
                break;
            int kind = -1;
            switch (key->key()) {
                case Qt::Key_W: kind = 0; break;
                case Qt::Key_T: kind = 1; break;
                case Qt::Key_A: kind = 2; break;
                case Qt::Key_E: kind = 3; break;
                default: break;
            }
            if (kind < 0)
                break;
            // Behind the key event: a dialog made inside it would take the
            // keyboard from the window being pictured.
            tovu::pcall_(exe_in_thread(QCoreApplication::instance()->thread()), &TranslationRecorder::snapshot_, this,
                         kind, 0);
            return true;
        }
        case QEvent::FocusIn:
            if (QQuickWindow* window = qobject_cast<QQuickWindow*>(watched))
                focused_quick_window = window;
            break;
        // A key press goes to the focused window, not to the one under the mouse, so the windows
        // entered are noted here. One widget can pass both tests and set both pointers.
        case QEvent::Enter:
            if (watched->isWidgetType()) {
                QWidget* widget = static_cast<QWidget*>(watched);
                if (qobject_cast<QMainWindow*>(widget) || qobject_cast<QDialog*>(widget))
                    entered_window = widget;
                if (qobject_cast<QDockWidget*>(widget) || qobject_cast<QMenu*>(widget) ||
                    qobject_cast<QSplashScreen*>(widget) || (int(widget->windowFlags()) & 0x9) != 0)
                    entered_top_level = widget;
            }
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

void TranslationRecorder::qt_snapshot(int kind) {
    // A QPointer turns null when its widget is destroyed, so a deleted window ends in the message
    // below. Kinds 2 and 3 need no widget.
    QWidget* widget = kind == 0 ? entered_window.data() : kind == 1 ? entered_top_level.data() : nullptr;
    if ((kind == 0 || kind == 1) && !widget) {
        QMessageBox::information(nullptr, "Translation recorder",
                                 "Cannot take snapshot, mouse pointer is probably not over any translatable "
                                 "windows...?",
                                 QMessageBox::Ok);
        return;
    }
    if (calls_now().isEmpty())
        return;
    TranslationStatus* status = new TranslationStatus(this);
    // After the dialog is made: its own texts are recorded too.
    const call_map now = calls_now();
    // The dialog drops the address of now before either call returns, so a local copy is enough.
    if (kind == 3)
        status->do_qt_quick_snapshot(focused_quick_window.data(), &now);
    else
        status->do_qt_snapshot(widget, &now);
}

void TranslationRecorder::snapshot_(TranslationRecorder* recorder, int kind, int) { recorder->qt_snapshot(kind); }

// Puts object in place of the window the mouse entered last and goes on as the hot keys W and T
// would. The replacement outlasts this snapshot.
void TranslationRecorder::takeSnapshot(QObject* object) {
    if (!object || !object->isWidgetType())
        return;
    QWidget* widget = static_cast<QWidget*>(object);
    if (qobject_cast<QMainWindow*>(widget) || qobject_cast<QDialog*>(widget)) {
        entered_window = widget;
        qt_snapshot(0);
    } else if (qobject_cast<QDockWidget*>(widget) || qobject_cast<QMenu*>(widget) ||
               qobject_cast<QSplashScreen*>(widget)) {
        entered_top_level = widget;
        qt_snapshot(1);
    }
}

void TranslationRecorder::createFromClipboard() {
    const QStringList lines = QGuiApplication::clipboard()->text(QClipboard::Clipboard).split("\n");
    QPixmap picture;
    int first = 0;
    // The first line counts as a picture only if more lines follow and it loads as a PNG;
    // otherwise it is a text. "a.png", "Open", "", "Save" with a loadable a.png gives the picture
    // and two texts.
    if (lines.size() >= 2 && !lines[0].isEmpty() && picture.load(lines[0].trimmed(), "PNG"))
        first = 1;
    QStringList texts;
    for (int i = first; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        const std::string line = trim_ascii(lines[i].toUtf8().toStdString());
        // Records the line and returns its numbered form, which do_dummy_snapshot can then find
        // among the calls.
        const QString shown = translate("", line.c_str(), nullptr, -1);
        if (!shown.isEmpty())
            texts << shown;
    }
    if (calls_now().isEmpty())
        return;
    TranslationStatus* status = new TranslationStatus(this);
    // After the dialog is made: its own texts are recorded too.
    const call_map now = calls_now();
    status->do_dummy_snapshot(picture, &now, texts);
}

void TranslationRecorder::emit_save() {
    const std::string last =
        QSettings("Kandrel", "Vorq Translations").value("translations").toString().toUtf8().toStdString();
    std::string folder;
    // With no saved path the desktop is offered, and an empty folder when even that lookup throws.
    if (!last.empty()) {
        folder = tovu::dirname(last);
    } else {
        try {
            folder = tovu::desktop_dir();
        } catch (...) {
            folder.clear();
        }
    }
    emit save(QString::fromUtf8(folder.c_str()));
}

bool enableTranslationRecorder(const tovu::translation_recorder::header& header,
                               const TranslationRecorder::context_table& contexts) {
    TranslationRecorder* recorder = new TranslationRecorder(header, contexts);
    QCoreApplication::instance()->installEventFilter(recorder);
    // Qt asks the translator installed last first, so only requests that no later translator
    // answers reach the recorder.
    return QCoreApplication::installTranslator(recorder);
}

}  // namespace QtUtils
