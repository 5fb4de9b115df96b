/*
 * Answers a Qt translation request by building a translation_call, which maps the context, and
 * asking the engine copy in the current language, with a fallback when the engine throws.
 * useEngine and setLanguage both run clean_lang, which settles the language and the layout
 * direction, and only then emit the retranslate signals, so slots that fetch their texts again see
 * the new state. mapContext must run before the requests it should affect, since the alias is
 * looked up when a call is built.
 */
#include "QtUtils/tr_engine_translator.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <map>
#include <vector>

namespace QtUtils {

const char* g_translations_default_output = "gui";
bool g_translations_enable_rtl_layout = false;

namespace {
std::map<std::string, std::string>& context_aliases() {
    static std::map<std::string, std::string> aliases;
    return aliases;
}
}  // namespace

void mapContext(const char* context, const char* alias) { context_aliases()[context] = alias; }

QString forceDirection(bool rtl, const QString& text) {
    if (text.isEmpty()) return text;
    return QChar(rtl ? 0x202B : 0x202A) + text;
}

translation_call::translation_call(const char* c, const char* s, const char* d, const char* m)
    : context(c ? c : ""), source(s ? s : ""), disambiguation(d ? d : ""), comment(m ? m : "") {
    // One step only: with A mapped to B and B to C, a request in A is looked up under B.
    const auto alias = context_aliases().find(context);
    if (alias != context_aliases().end()) context = alias->second;
}

QString translation_call::tr_engine_translation(const tovu::tr_engine& engine, const std::string& language) const {
    try {
        return QString::fromUtf8(
            engine.translate(source, context.c_str(), g_translations_default_output, language, true).c_str());
    } catch (...) {
        // An exception from the lookup must not pass into Qt, so the source itself is rendered and
        // given the engine's substitutions.
        std::string text = source;
        tovu::null_translation(text, g_translations_default_output, false);
        return QString::fromUtf8(engine.substitute(text).c_str());
    }
}

TrEngineTranslator::TrEngineTranslator() : QTranslator(nullptr) {}

TrEngineTranslator* TrEngineTranslator::get() {
    static TrEngineTranslator* instance = new TrEngineTranslator();
    return instance;
}

void TrEngineTranslator::useEngine(const tovu::tr_engine& e, bool flag) {
    // The caller may pass this very member back, and then there is nothing to copy.
    if (&e != &engine) engine = e;
    if (!installed) {
        installed = true;
        QCoreApplication::installTranslator(this);
    }
    bool changed = false;
    clean_lang(flag, changed);
    emit retranslateUi();
    if (changed) emit retranslateFlipUi();
}

void TrEngineTranslator::setLanguage(const std::string& code) {
    requested_language = code;
    // Until useEngine has installed the translator the code is only kept; useEngine applies it
    // then.
    if (!installed) return;
    bool changed = false;
    clean_lang(false, changed);
    emit retranslateUi();
    if (changed) emit retranslateFlipUi();
}

void TrEngineTranslator::clean_lang(bool flag, bool& changed) {
    std::string code;
    if (!requested_language.empty() &&
        engine.get_language(requested_language, &code, nullptr, nullptr, nullptr, nullptr)) {
        current_language = code;
    } else {
        // Reached with no request or with one the engine does not know; "en" is the value
        // match_system starts from.
        std::string matched = "en";
        tovu::match_system(matched, engine, true, flag);
        current_language = matched;
    }
    bool language_rtl = false;
    rtl = g_translations_enable_rtl_layout &&
          engine.get_language(current_language, nullptr, nullptr, nullptr, nullptr, &language_rtl) && language_rtl;
    const Qt::LayoutDirection wanted = rtl ? Qt::RightToLeft : Qt::LeftToRight;
    // Measured against the application's present direction: from one left-to-right language to
    // another changed stays false and no flip signal follows.
    changed = QGuiApplication::layoutDirection() != wanted;
    if (changed) QGuiApplication::setLayoutDirection(wanted);
}

QString TrEngineTranslator::translate(const char* context, const char* sourceText, const char* disambiguation,
                                      int) const {
    return translate(context, sourceText, disambiguation);
}

QString TrEngineTranslator::translate(const char* context, const char* sourceText,
                                      const char* disambiguation) const {
    return translation_call(context, sourceText, disambiguation, nullptr)
        .tr_engine_translation(engine, current_language);
}

void TrEngineTranslator::languages(vorqjson::element& out) const {
    std::vector<std::string> nice;
    engine.get_languages_nice(nice, 100);
    vorqjson::element values;
    vorqjson::array_type* list = values.make_array();
    for (const std::string& entry : nice) {
        // These entries and those the engine cannot resolve get no item, so values can be shorter
        // than nice.
        if (entry == "-") continue;
        std::string code, name, native;
        bool language_rtl = false;
        if (!engine.get_language(entry, &code, &name, &native, nullptr, &language_rtl)) continue;
        vorqjson::element item;
        vorqjson::object_type* o = item.make_object();
        *(*o)["text"].make_string() = chooserEntry(language_rtl, native, name).toUtf8().toStdString();
        *(*o)["id"].make_string() = code;
        list->push_back(item);
    }
    vorqjson::object_type* o = out.make_object();  // other members stay
    (*o)["values"] = values;
    *(*o)["default"].make_string() = current_language;
}

QString TrEngineTranslator::chooserEntry(bool rtl, const std::string& first, const std::string& second) {
    // With rtl true, first "A" and second "B" the result is U+202B, "A", a space, U+202A, "(B)":
    // the inner mark keeps the bracketed name left to right inside a right-to-left entry.
    return forceDirection(rtl, QString::fromUtf8(first.c_str()) + " " +
                                   forceDirection(false, "(" + QString::fromUtf8(second.c_str()) + ")"));
}

void useTrEngine(const tovu::tr_engine& engine, bool flag) { TrEngineTranslator::get()->useEngine(engine, flag); }

}  // namespace QtUtils
