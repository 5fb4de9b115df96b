// The translation engine and the source-text functions.
//
// A raw source text is an optional attribute part in square brackets
// ("[ctx=main|output=html]") followed by the body: markup, or for "gui"
// output a plain interface string with "&" before the shortcut letter.
// tr_engine holds a language pack: translations per output kind, context,
// source markup and language, the description of every language, and
// substitutions applied to every result. When translate finds nothing the
// caller renders the source itself with null_translation (then substitute).
//
// The engine is filled once and then only read: any number of threads may
// translate at once. The conversions keep no state between calls.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/tsource.h"

namespace tovu {

class tr_engine {
public:
    // Carried in the pack; no engine operation consults it.
    struct alias_map {
        std::string first;
        std::string second;
        std::string third;
    };
    typedef std::map<std::string, std::string> properties;
    typedef std::map<std::string, properties> language_table;
    // language code -> text; "" holds the text for a missing language
    typedef std::map<std::string, std::string> by_language;
    typedef std::map<std::string, std::map<std::string, std::map<std::string, by_language>>>
        translation_table;  // output kind -> context -> source markup -> ...

    std::string seq;  // version text of the pack
    translation_table translations;
    std::map<std::string, alias_map> aliases;
    // Properties "NAME", "NATIVE", "PRIORITY", "LAYOUT" ("RTL"), "MATCH_MAC"
    // (system language patterns separated by "|") and "MATCH_MAC_AFTER".
    language_table languages;
    // Not part of the pack; filled by the application.
    std::map<std::string, std::string> substitutions;

    // The translated, substituted text; throws "translate" when there is
    // none. With fallback, a missing language uses the "" entry.
    std::string translate(const std::string& output, const std::string& context,
                          const tr_cstring& source, const std::string& language,
                          bool fallback) const;
    // Splits raw (these defaults, no default comment) and translates it.
    std::string translate(const std::string& raw, const char* default_context,
                          const char* default_output, const std::string& language,
                          bool fallback) const;
    // Every substitution in key order; later pairs see earlier results.
    std::string substitute(std::string text) const;

    // A code, English name or native name identifies a language. Outputs may
    // be null. The name defaults to the code, the native name to the name.
    bool get_language(const std::string& code, std::string* out_code, std::string* out_name,
                      std::string* out_native, int* out_priority, bool* out_rtl) const;
    // Codes with at least one translation, plus "en".
    void get_languages(std::set<std::string>& out) const;
    // Native names, highest priority first, "-" where the priority falls
    // below threshold.
    void get_languages_nice(std::vector<std::string>& out, int threshold) const;
    language_table::const_iterator find_language_custom(const std::string& code) const;
};

// pos must not be the table's end.
bool tr_engine_layout_rtl(tr_engine::language_table::const_iterator pos);

// The first of the system's preferred languages matched against the
// languages' "MATCH_MAC" patterns; without a match (or without a preference)
// "en" when use_default, else false with out unchanged. The engine form
// takes an extra flag that some callers pass; the match does not use it.
bool match_system(std::string& out, const tr_engine& engine, bool use_default,
                  bool unused_flag = false);
bool match_system(std::string& out, const tr_engine::language_table& languages,
                  bool use_default);
// All codes of the table, each after the code its key + "_AFTER" names.
void fetch_sorted_languages(std::vector<std::string>& out,
                            const tr_engine::language_table& languages, const std::string& key);
// Appends the "|"-separated patterns, empty pieces dropped.
void parse_language_match(std::vector<std::string>& out, const std::string& patterns);

// Splits raw into its attribute fields and its source markup; null defaults
// are not applied. fields is emptied first.
void extract_cstring_from_raw(const std::string& raw, tr_cstring& out,
                              std::map<std::string, std::string>& fields,
                              const char* default_context, const char* default_comment,
                              const char* default_output);
std::string cstring_context(const std::map<std::string, std::string>& fields);
std::string cstring_output(const std::map<std::string, std::string>& fields);
std::string cstring_comment(const std::map<std::string, std::string>& fields);
std::string cstring_alias(const std::map<std::string, std::string>& fields);
std::string cstring_importance(const std::map<std::string, std::string>& fields);

// Renders a source that has no translation for output "gui" (plain text with
// "&" shortcut markers) or "html" (markup without them); any other output
// leaves out empty. False, out untouched, when the source does not convert.
bool null_translation(std::string& out, const tr_cstring& source, const char* output,
                      bool strip_shortcuts);
// The same over a raw text, replaced by its rendering; unchanged on failure.
bool null_translation(std::string& text, const char* default_output, bool strip_shortcuts);

}  // namespace tovu

template <>
class tovu_packet<tovu::tr_engine::alias_map> {
public:
    template <class Dst>
    static void push(Dst& dst, const tovu::tr_engine::alias_map& value) {
        tovu_packet<std::string>::push(dst, value.first);
        tovu_packet<std::string>::push(dst, value.second);
        tovu_packet<std::string>::push(dst, value.third);
    }
    template <class Src>
    static void pop(Src& src, tovu::tr_engine::alias_map& value) {
        tovu_packet<std::string>::pop(src, value.third);
        tovu_packet<std::string>::pop(src, value.second);
        tovu_packet<std::string>::pop(src, value.first);
    }
};

// The language pack. Written: extension buffer 1 (extension buffer 2, then
// the languages), seq, translations, aliases. Read back in the opposite
// order; an empty extension buffer 1 leaves the languages as they were, a
// non-empty extension buffer 2 holds buffer 3 and a table the reader drops.
// The substitutions are never read or written. A pack that fails to read
// throws "error parsing packet" and leaves the engine unchanged.
template <>
class tovu_packet<tovu::tr_engine> {
public:
    static void push(netbuf& dst, const tovu::tr_engine& engine);
    static void push(std::string& dst, const tovu::tr_engine& engine);
    static void pop(netbuf& src, tovu::tr_engine& engine);
    static void pop(std::string& src, tovu::tr_engine& engine);
};
