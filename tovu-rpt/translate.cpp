// The translation engine, language matching, the source-text functions and
// the language pack: see translate.h.
#include "tovu-rpt/translate.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/fmt.h"
#include "tovu-rpt/log.h"
#include "platform/languages.h"
#include "tovu-rpt/text.h"

namespace tovu {

namespace {

// Returns a pointer into the table, so it holds only while that entry exists. Null means the key
// is missing; a key present with an empty value gives a pointer to an empty string, and callers
// such as get_language treat the two differently.
const std::string* property(const tr_engine::properties& props, const char* key) {
    auto it = props.find(key);
    return it == props.end() ? nullptr : &it->second;
}

// Unlike property, this merges a missing key and an empty value into an empty string, and returns
// a copy.
std::string field(const std::map<std::string, std::string>& fields, const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// A key given twice keeps both values: "[comment=a|comment=b]" ends as "a :: b". An empty earlier
// value is replaced without the separator.
void store_field(std::map<std::string, std::string>& fields, const std::string& key,
                 const std::string& value) {
    std::string& slot = fields[key];
    if (slot.empty())
        slot = value;
    else
        slot += " :: " + value;
}

// A null default leaves the field alone. A field set explicitly to nothing, as in "[ctx=]", still
// takes the default.
void apply_default(std::map<std::string, std::string>& fields, const char* key,
                   const char* value) {
    if (!value)
        return;
    auto it = fields.find(key);
    if (it == fields.end() || it->second.empty())
        fields[key] = value;
}

// A plain interface string: "&" marks the shortcut, "&&" a literal ampersand.
std::string gui_string_to_markup(const std::string& body) {
    std::string out;
    out.reserve(body.size() + 8);
    for (char c : body) {
        if (c == '&')
            out += "<s/>";
        else if (c == '>')
            out += "&gt;";
        else if (c == '<')
            out += "&lt;";
        else
            out.push_back(c);
    }
    // Each "&" has become "<s/>" by now, so a doubled one shows up as two adjacent marks: "A && B"
    // gives "A &amp; B", while "&Save" gives "<s/>Save". A "<s/>" typed in the input can't be
    // confused with these, as its brackets were escaped in the loop.
    replace_all(out, "<s/><s/>", "&amp;");
    return out;
}

// Looks for four markers anywhere in the text. Text whose only tags are others, such as "<u>",
// counts as plain, and its brackets are then escaped by gui_string_to_markup.
bool is_markup(const std::string& body) {
    for (const char* marker : {"<?xml", "<p>", "<b>", "<i>"})
        if (body.find(marker) != std::string::npos)
            return true;
    return false;
}

// Built on first use, so it doesn't depend on the initialization order of other globals.
const fmt_dbg& locale_log() {
    static const fmt_dbg log("system locale (mac)");
    return log;
}

}  // namespace

// --- engine ----------------------------------------------------------------

std::string tr_engine::translate(const std::string& output, const std::string& context,
                                 const tr_cstring& source, const std::string& language,
                                 bool fallback) const {
    // The levels are output, context, source text, then language, each matched exactly. A miss at
    // any of them drops through to the throw at the end.
    auto by_output = translations.find(output);
    if (by_output != translations.end()) {
        auto by_context = by_output->second.find(context);
        if (by_context != by_output->second.end()) {
            auto by_source = by_context->second.find(source.text);
            if (by_source != by_context->second.end()) {
                const by_language& texts = by_source->second;
                auto found = texts.find(language);
                if (found != texts.end())
                    return substitute(found->second);
                // The fallback replaces only the language: the neutral text is stored under the
                // empty code of the same source. An unknown output, context or source still
                // throws, even with fallback set.
                if (fallback) {
                    auto neutral = texts.find(std::string());
                    if (neutral != texts.end())
                        return substitute(neutral->second);
                }
            }
        }
    }
    throw exception::function("translate");
}

// Looks up a raw source text with its optional bracket prefix. The key is the text after
// extraction, so with default_output "gui" a raw "&Open" is searched for as "<s/>Open"; the table
// must hold that form. The comment plays no part in the lookup, hence the null default for it.
std::string tr_engine::translate(const std::string& raw, const char* default_context,
                                 const char* default_output, const std::string& language,
                                 bool fallback) const {
    tr_cstring source;
    std::map<std::string, std::string> fields;
    extract_cstring_from_raw(raw, source, fields, default_context, nullptr, default_output);
    return translate(cstring_output(fields), cstring_context(fields), source, language, fallback);
}

// Works on its own copy, so the stored translation stays unchanged. The pairs run one after
// another over the whole text, so a later pair also replaces what an earlier one inserted.
std::string tr_engine::substitute(std::string text) const {
    for (const auto& pair : substitutions)
        replace_all(text, pair.first, pair.second);
    return text;
}

// Accepts a code, an English name or a native name. A code match wins outright; otherwise the
// first entry in table order whose NAME or NATIVE is exactly equal is taken, case included.
// Callers must compare the result with languages.end() before using it.
tr_engine::language_table::const_iterator tr_engine::find_language_custom(
    const std::string& code) const {
    auto it = languages.find(code);
    if (it != languages.end())
        return it;
    for (it = languages.begin(); it != languages.end(); ++it) {
        const std::string* name = property(it->second, "NAME");
        if (name && *name == code)
            return it;
        const std::string* native = property(it->second, "NATIVE");
        if (native && *native == code)
            return it;
    }
    return languages.end();
}

// pos must point at an entry, not at the end. A missing LAYOUT, or any value but exactly "RTL",
// means left to right.
bool tr_engine_layout_rtl(tr_engine::language_table::const_iterator pos) {
    const std::string* layout = property(pos->second, "LAYOUT");
    return layout && *layout == "RTL";
}

// Any out pointer may be null. When the result is false none of them is written. out_code receives
// the table's key, so a lookup by name also yields the code.
bool tr_engine::get_language(const std::string& code, std::string* out_code,
                             std::string* out_name, std::string* out_native, int* out_priority,
                             bool* out_rtl) const {
    if (code.empty())
        return false;
    auto it = find_language_custom(code);
    if (it == languages.end())
        return false;
    const std::string* p = property(it->second, "NAME");
    // The fallbacks chain: an entry "xx" with neither NAME nor NATIVE reports "xx" for both, and
    // one with only NAME reports that name as its native name too.
    const std::string name = p && !p->empty() ? *p : it->first;
    p = property(it->second, "NATIVE");
    const std::string native = p && !p->empty() ? *p : name;
    p = property(it->second, "PRIORITY");
    const int priority = p ? destringify<int>(*p) : 0;
    if (out_code)
        *out_code = it->first;
    if (out_name)
        *out_name = name;
    if (out_native)
        *out_native = native;
    if (out_priority)
        *out_priority = priority;
    if (out_rtl)
        *out_rtl = tr_engine_layout_rtl(it);
    return true;
}

// Gathers the codes that have at least one text, not the entries of the languages table. The
// neutral empty code is left out, and out is added to, not cleared.
void tr_engine::get_languages(std::set<std::string>& out) const {
    for (const auto& by_output : translations)
        for (const auto& by_context : by_output.second)
            for (const auto& by_source : by_context.second)
                for (const auto& text : by_source.second)
                    if (!text.first.empty())
                        out.insert(text.first);
    // English is listed even when no translation carries its code.
    out.insert("en");
}

// Appends native names for display, grouped by falling priority and sorted by English name within
// a group. "-" is a separator entry, not a language, so callers must handle it.
void tr_engine::get_languages_nice(std::vector<std::string>& out, int threshold) const {
    std::set<std::string> codes;
    get_languages(codes);
    // priority (highest first) -> English name -> native name
    std::map<int, std::map<std::string, std::string>, std::greater<int>> groups;
    for (const auto& code : codes) {
        std::string name, native;
        int priority = 0;
        // A code with texts but no entry in the languages table is dropped here. Within one
        // priority, a second language with the same English name is ignored, as emplace keeps the
        // first.
        if (get_language(code, nullptr, &name, &native, &priority, nullptr))
            groups[priority].emplace(name, native);
    }
    // Set while the last group seen reached the threshold. With threshold 10 and priorities 20,
    // 10, 5 and 0, one "-" goes in front of the 5 group; clearing the flag prevents another before
    // 0. If all groups lie on one side of the threshold, there is no separator.
    bool above = false;
    for (const auto& group : groups) {
        if (group.first >= threshold)
            above = true;
        else if (above) {
            out.push_back("-");
            above = false;
        }
        for (const auto& entry : group.second)
            out.push_back(entry.second);
    }
}

// --- language matching -----------------------------------------------------

void parse_language_match(std::vector<std::string>& out, const std::string& patterns) {
    get_tokens(out, patterns, '|');
}

// Orders codes so that a language follows the one named in its key + "_AFTER" property. Each gets
// a chain from its furthest predecessor down to itself, and the chains are compared element by
// element. With "a" after "m" and a free "b", the chains are {m, a}, {b} and {m}, giving b, m, a.
void fetch_sorted_languages(std::vector<std::string>& out,
                            const tr_engine::language_table& languages, const std::string& key) {
    const std::string after = key + "_AFTER";
    std::vector<std::pair<std::vector<std::string>, std::string>> chains;
    for (const auto& entry : languages) {
        std::vector<std::string> chain{entry.first};
        auto it = languages.find(entry.first);
        // At most 1000 predecessors, so a cycle ends.
        for (int followed = 0; followed < 1000 && it != languages.end(); ++followed) {
            const std::string* pred = property(it->second, after.c_str());
            if (!pred)
                break;
            // Added before the lookup, so a predecessor absent from the table still affects the
            // sorting, though it is never output itself.
            chain.push_back(*pred);
            it = languages.find(*pred);
        }
        // Collected from the language upwards; the furthest predecessor must come first, so that a
        // predecessor's chain is a prefix of its followers' chains and sorts ahead of them.
        std::reverse(chain.begin(), chain.end());
        chains.emplace_back(std::move(chain), entry.first);
    }
    std::sort(chains.begin(), chains.end());
    for (auto& c : chains)
        out.push_back(c.second);
}

bool match_system(std::string& out, const tr_engine& engine, bool use_default, bool) {
    return match_system(out, engine.languages, use_default);
}

// Picks the table's language for the first non-empty system preference; later preferences are not
// tried. With use_default the result is true even without a match, and out is "en" whether or not
// the table has it. Without it, a failure leaves out unchanged.
bool match_system(std::string& out, const tr_engine::language_table& languages,
                  bool use_default) {
    const fmt_dbg& log = locale_log();
    std::string system_language;
    std::vector<std::string> preferred;
    if (platform::preferred_languages(preferred)) {
        log.fmt_verbose("AppleLanguages = [%1%]", join_tokens(", ", preferred));
        for (const auto& id : preferred) {
            if (!id.empty()) {
                system_language = id;
                break;
            }
        }
    }
    if (system_language.empty()) {
        log.fmt_verbose("failed to get locale info from system");
    } else {
        log.fmt_verbose("using first non-empty: '%1%'", system_language);
        std::vector<std::string> sorted;
        fetch_sorted_languages(sorted, languages, "MATCH_MAC");
        log.fmt_verbose("matching language from list: [%1%]", join_tokens(", ", sorted));
        // The first match wins, so order matters when patterns overlap. For the system language
        // "pt-BR", an entry with pattern "pt" also matches; it needs a MATCH_MAC_AFTER naming the
        // "pt-BR" entry to be tried later.
        for (const auto& code : sorted) {
            // sorted holds only keys of this table, so find can't return the end here.
            const std::string* match = property(languages.find(code)->second, "MATCH_MAC");
            if (!match)
                continue;
            std::vector<std::string> patterns;
            parse_language_match(patterns, *match);
            for (const auto& pattern : patterns) {
                // The added "-" keeps matches on whole subtags: "de" accepts "de" and "de-AT", but
                // not "den".
                if (system_language == pattern || starts_with(system_language, pattern + "-")) {
                    out = code;
                    log.fmt_verbose("... ok, match found: %1%", code);
                    return true;
                }
            }
        }
    }
    if (!use_default)
        return false;
    out = "en";
    log.fmt_verbose("... no match, using default: %1%", out);
    return true;
}

// --- source texts ----------------------------------------------------------

void extract_cstring_from_raw(const std::string& raw, tr_cstring& out,
                              std::map<std::string, std::string>& fields,
                              const char* default_context, const char* default_comment,
                              const char* default_output) {
    fields.clear();
    out.text = raw;
    // True only for a text without a bracket prefix whose default output is "gui"; a prefix clears
    // it below.
    bool gui_default = default_output && std::strcmp(default_output, "gui") == 0;
    const size_t close = raw.find(']');
    // "[ctx=menu|output=gui]&Open" gives two fields and the text "&Open". The first "]" ends the
    // prefix, so a value can't contain one. Without any "]", a leading "[" is ordinary text.
    if (!raw.empty() && raw[0] == '[' && close != std::string::npos) {
        const std::string part = raw.substr(1, close - 1);
        out.text.erase(0, close + 1);
        gui_default = false;
        std::string key, value;
        bool in_value = false;
        for (char c : part) {
            if (!in_value) {
                if (c == '=')
                    in_value = true;
                else
                    key.push_back(c);  // a "|" here joins the next key
            } else if (c == '|') {
                store_field(fields, key, value);
                key.clear();
                value.clear();
                in_value = false;
            } else {
                // Only the first "=" separates key from value, so "a=b=c" stores "b=c" under "a".
                value.push_back(c);
            }
        }
        // The last field has no "|" after it and is stored here. A trailing key without "=" is
        // dropped.
        if (in_value)
            store_field(fields, key, value);
    }
    // Defaults come after the prefix, so its non-empty values win, and before the "output" test
    // below, which relies on them.
    apply_default(fields, "ctx", default_context);
    apply_default(fields, "comment", default_comment);
    apply_default(fields, "output", default_output);
    // Plain interface text is converted when it had no prefix, or when the prefix sets
    // fix_gui_string to something non-empty. Other prefixed texts are taken as written, so the
    // "&Open" above stays as it is.
    if (field(fields, "output") == "gui" &&
        (gui_default || !field(fields, "fix_gui_string").empty()) && !is_markup(out.text))
        out.text = gui_string_to_markup(out.text);
}

std::string cstring_context(const std::map<std::string, std::string>& fields) {
    return field(fields, "ctx");
}
std::string cstring_output(const std::map<std::string, std::string>& fields) {
    return field(fields, "output");
}
std::string cstring_comment(const std::map<std::string, std::string>& fields) {
    return field(fields, "comment");
}
// No default is applied to this field or to importance, so after extraction they are empty unless
// the prefix set them.
std::string cstring_alias(const std::map<std::string, std::string>& fields) {
    return field(fields, "alias");
}
std::string cstring_importance(const std::map<std::string, std::string>& fields) {
    return field(fields, "importance");
}

// Produces the output for an untranslated text by using the source's own translator form as its
// translation. The steps work on a copy, and out is touched only once they have all succeeded.
bool null_translation(std::string& out, const tr_cstring& source, const char* output,
                      bool strip_shortcuts) {
    tr_cstring copy = source;
    tr_for_translator own;
    if (!cstring_to_for_translator(own, copy))
        return false;
    if (!translate_cstring(copy, own, nullptr))
        return false;
    // The parameter hides the function of the same name, so the qualification is needed.
    if (strip_shortcuts && !tovu::strip_shortcuts(copy))
        return false;
    out.clear();
    emit_translation_output(out, copy, output);
    return true;
}

// Converts text in place. The source is extracted into its own copy first, so overwriting text is
// harmless; on failure text keeps its original content, bracket prefix included.
bool null_translation(std::string& text, const char* default_output, bool strip_shortcuts) {
    tr_cstring source;
    std::map<std::string, std::string> fields;
    extract_cstring_from_raw(text, source, fields, nullptr, nullptr, default_output);
    const std::string output = cstring_output(fields);
    return null_translation(text, source, output.c_str(), strip_shortcuts);
}

}  // namespace tovu

// --- language pack ---------------------------------------------------------

namespace {

// Extension buffer 2: a buffer, then this table; neither is used.
typedef std::map<std::string, std::map<std::string, std::map<std::string, netbuf>>> dropped_table;

// Writes in the reverse of the order pop_engine reads. The two must change together, as values
// carry no tags. The engine's substitutions are not part of the pack.
template <class Dst>
void push_engine(Dst& dst, const tovu::tr_engine& engine) {
    netbuf ext1;
    tovu_packet<netbuf>::push(ext1, netbuf());  // extension buffer 2, empty
    // Pushed after the inner buffer, so it is popped first. Even an empty table and buffer each
    // leave a count byte, so ext1 is never empty in a pack written here.
    tovu_packet<tovu::tr_engine::language_table>::push(ext1, engine.languages);
    tovu_packet<netbuf>::push(dst, ext1);
    tovu_packet<std::string>::push(dst, engine.seq);
    tovu_packet<tovu::tr_engine::translation_table>::push(dst, engine.translations);
    tovu_packet<std::map<std::string, tovu::tr_engine::alias_map>>::push(dst, engine.aliases);
}

// Everything is read into locals first, so a broken pack changes nothing.
template <class Src>
void pop_engine(Src& src, tovu::tr_engine& engine) {
    std::map<std::string, tovu::tr_engine::alias_map> aliases;
    tovu::tr_engine::translation_table translations;
    std::string seq;
    netbuf ext1;
    tovu_packet<std::map<std::string, tovu::tr_engine::alias_map>>::pop(src, aliases);
    tovu_packet<tovu::tr_engine::translation_table>::pop(src, translations);
    tovu_packet<std::string>::pop(src, seq);
    tovu_packet<netbuf>::pop(src, ext1);
    // Noted before the pops below shorten ext1. A pack with an empty extension is accepted and
    // leaves the engine's present languages in place.
    const bool has_languages = !ext1.empty();
    tovu::tr_engine::language_table languages;
    if (has_languages) {
        tovu_packet<tovu::tr_engine::language_table>::pop(ext1, languages);
        netbuf ext2;
        tovu_packet<netbuf>::pop(ext1, ext2);
        // The content is discarded but still parsed, so a malformed table or buffer here throws
        // and rejects the whole pack.
        if (!ext2.empty()) {
            dropped_table dropped;
            tovu_packet<dropped_table>::pop(ext2, dropped);
            netbuf inner;
            tovu_packet<netbuf>::pop(ext2, inner);
        }
    }
    // Reached only after every pop has succeeded. The engine's former contents go into the locals
    // and are freed on return.
    engine.aliases.swap(aliases);
    engine.translations.swap(translations);
    engine.seq.swap(seq);
    if (has_languages)
        engine.languages.swap(languages);
}

}  // namespace

// Appends to whatever dst already holds; a reader must first pop anything pushed after the engine.
void tovu_packet<tovu::tr_engine>::push(netbuf& dst, const tovu::tr_engine& engine) {
    push_engine(dst, engine);
}
void tovu_packet<tovu::tr_engine>::push(std::string& dst, const tovu::tr_engine& engine) {
    push_engine(dst, engine);
}
// If this throws, engine is unchanged but src may already have lost the values popped before the
// failure, so it can't simply be read again.
void tovu_packet<tovu::tr_engine>::pop(netbuf& src, tovu::tr_engine& engine) {
    pop_engine(src, engine);
}
void tovu_packet<tovu::tr_engine>::pop(std::string& src, tovu::tr_engine& engine) {
    pop_engine(src, engine);
}
