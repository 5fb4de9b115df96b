// The translators' mode: a Qt translator that translates nothing but notes
// every request and shows its rendered source with a running number and
// visible placeholders, and an application-wide event filter whose
// Shift+Ctrl+W, T, A and E take a snapshot into a translation status dialog.
#pragma once

#include <QMap>
#include <mutex>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QTranslator>
#include <QWidget>
#include <map>
#include <string>

#include "QtUtils/tr_engine_translator.h"
#include "tovu-rpt/translation_recorder.h"

namespace QtUtils {

class TranslationRecorder : public QTranslator {
    Q_OBJECT
public:
    typedef std::map<std::string, tovu::translation_recorder::ctx_data> context_table;
    typedef QMap<QString, translation_call*> call_map;

    TranslationRecorder(const tovu::translation_recorder::header& header, const context_table& contexts);
    ~TranslationRecorder() override;

    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override;
    QString translate2(const char* context, const char* source, const char* disambiguation,
                       const char* comment) const;
    // The first call recorded under a key stays; a later one is freed.
    void add_trans(const QString& key, translation_call* call) const;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // 0 the window entered last, 1 the top level entered last, 2 everything
    // recorded, 3 the QML window focused last.
    void qt_snapshot(int kind);
    static void snapshot_(TranslationRecorder* recorder, int kind, int);
    // Every status dialog saves into the folder of the last single save.
    void emit_save();

    // Owned; never removed. Written from const translate, as Qt's
    // translator interface wants, on any thread: under calls_mutex.
    mutable call_map calls;
    mutable std::mutex calls_mutex;
    // A copy to walk (the calls stay valid: none is ever freed while the
    // recorder lives).
    call_map calls_now() const {
        std::lock_guard<std::mutex> l(calls_mutex);
        return calls;
    }
    tovu::translation_recorder::header header;
    context_table contexts;
    QPointer<QWidget> entered_window;
    QPointer<QWidget> entered_top_level;
    QPointer<QQuickWindow> focused_quick_window;

signals:
    void save(QString folder);

public slots:
    void createFromClipboard();
    void takeSnapshot(QObject* object);
};

// Installs one recorder, never freed, as event filter and translator.
bool enableTranslationRecorder(const tovu::translation_recorder::header& header,
                               const TranslationRecorder::context_table& contexts);

}  // namespace QtUtils
