// The one translator the program installs into Qt's chain: it answers Qt's
// and QML's translation requests from a copy of the framework's translation
// engine, picks the interface language, flips the layout for right-to-left
// languages and lists the languages for the language setting.
#pragma once

#include <QString>
#include <QTranslator>
#include <memory>
#include <string>

#include "tovu-rpt/translate.h"
#include "tovu-rpt/translation_recorder.h"
#include "tovu-rpt/vorqjson.h"

namespace QtUtils {

// The output named in every engine lookup ("gui").
extern const char* g_translations_default_output;
// Whether a right-to-left language may switch the layout direction.
extern bool g_translations_enable_rtl_layout;

// A request in context is looked up under alias.
void mapContext(const char* context, const char* alias);
// text behind a right-to-left (rtl) or left-to-right embedding mark; "" stays "".
QString forceDirection(bool rtl, const QString& text);

// One translation request, its context already mapped to its alias.
struct translation_call {
    translation_call(const char* context, const char* source, const char* disambiguation, const char* comment);
    // The engine's text, else the rendered source with the substitutions.
    QString tr_engine_translation(const tovu::tr_engine& engine, const std::string& language) const;
    // The numbered, rendered text a recorder shows for this request;
    // suffix gets the list of placeholders made visible.
    QString recorder_translation(QString& suffix) const;
    // "Ctrl", "Alt", "Shift", "+" and texts that begin with the first three.
    static bool is_shortcut(const std::string& text);
    // Records this request's source into recorder, at pos when given.
    void record(tovu::translation_recorder& recorder, const tovu::translation_recorder::imagepos* pos) const;

    std::string context;
    std::string source;
    std::string disambiguation;
    std::string comment;

private:
    // What record made of the source the first time; every snapshot
    // records the same request again.
    mutable std::shared_ptr<const tovu::translation_recorder::prepared> m_prepared;
};

class TrEngineTranslator : public QTranslator {
    Q_OBJECT
public:
    TrEngineTranslator();
    // The process-wide instance, created empty and uninstalled; never freed.
    static TrEngineTranslator* get();

    // Copies the engine, installs the translator once and applies the
    // requested language.
    void useEngine(const tovu::tr_engine& engine, bool flag);
    void setLanguage(const std::string& code);
    void clean_lang(bool flag, bool& changed);
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override;
    virtual QString translate(const char* context, const char* sourceText, const char* disambiguation) const;
    // out gets "values" (objects of "text" and "id") and "default".
    void languages(vorqjson::element& out) const;
    static QString chooserEntry(bool rtl, const std::string& first, const std::string& second);

    std::string requested_language;
    std::string current_language;
    bool installed = false;
    bool rtl = false;
    tovu::tr_engine engine;

signals:
    void retranslateUi();
    void retranslateFlipUi();
};

// useEngine on the instance.
void useTrEngine(const tovu::tr_engine& engine, bool flag);

}  // namespace QtUtils
