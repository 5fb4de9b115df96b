// Translatable-text markup: the rule table, the streaming filters that turn
// a source string into the forms translators and the user interface need,
// the check of a translator's text and its conversion back into source
// markup.
//
// Every filter is an xml_sax_events receiver built for one parse: it is fed
// the whole string by xml_sax_parser::parse_memory and writes its result
// through an xml_write_string into a string of its own. Filters report
// failure only through a false result (a validity flag, a failed parse or a
// failed check); the caller then keeps its input. All state lives in the
// filter objects, so conversions run on any thread without locks once the
// rule table exists.
//
// Markup of a source string: a fragment (no single root) of text, comments
// (ignored by every filter), the formatting elements of the rule table and
// argument elements. An element carrying "_T" is a value argument (its
// content is fixed and never shown to translators), one carrying "_TC" a
// content argument (its element is fixed, the text inside it translated);
// the attribute value is the argument name, "_arg" the neutral carrier that
// renders no tag of its own.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovu-rpt/xml.h"

namespace tovu {

// The three forms of one source string; distinct types so that one form is
// never passed where another is expected.
struct tr_cstring {
    std::string text;  // source markup
    tr_cstring() = default;
    explicit tr_cstring(std::string t) : text(std::move(t)) {}
};
struct tr_for_translator {
    std::string text;  // "_T" arguments as <value name/>, "_TC" as <content name>
    tr_for_translator() = default;
    explicit tr_for_translator(std::string t) : text(std::move(t)) {}
};
struct tr_simplified {
    std::string text;  // translator form without formatting
    tr_simplified() = default;
    explicit tr_simplified(std::string t) : text(std::move(t)) {}
};

typedef std::vector<std::pair<std::string, std::string>> xml_attribute_list;

// The markup allowed in translatable texts. "value", "content" and "_arg" are
// not in it: the filters know them by name.
struct translate_rules {
    std::set<std::string> tags;
    std::set<std::string> empty_tags;  // tags that may not have content
    std::map<std::string, std::set<std::string>> tag_attributes;
    std::map<std::string, std::string> tag_texts;  // what stands for a tag in plain text
};

// Builds the process-wide rule table. Safe to call any number of times and
// from any thread; the lookups below build it themselves when start-up has
// not run yet.
void init_translate();
// Whether the table exists yet (start-up's order test).
bool translate_rules_ready();
const translate_rules& get_translate_rules();

bool valid_translate_tag(const std::string& tag);
// False for a tag without attribute entry.
bool valid_translate_attr(const std::string& tag, const std::string& attribute);
// True for tags not in the table.
bool valid_translate_children(const std::string& tag);
std::string strip_to_text(const std::string& tag);

// Records every argument element's complete markup and checks that no
// argument sits inside a value argument and that all uses of one argument
// name are byte-equal. Every event inside some argument is written once, to
// one journal; a recording is the range of the journal its element spans,
// so nested arguments cost memory linear in the input.
class cstring_check_layout_sax : public xml_sax_events {
public:
    class recorder {
    public:
        explicit recorder(int kind) : kind(kind) {}
        recorder(const recorder&) = delete;
        recorder& operator=(const recorder&) = delete;

        int kind;
        size_t begin = 0;                 // journal offset of the start tag
        size_t end = std::string::npos;   // after the end tag; npos while open
    };

    cstring_check_layout_sax() = default;
    cstring_check_layout_sax(const cstring_check_layout_sax&) = delete;
    cstring_check_layout_sax& operator=(const cstring_check_layout_sax&) = delete;

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;

    void start_recording();
    void end_recording(const std::string& name);
    bool check() const;
    // The recorded markup of r (up to the journal's end while r is open).
    std::string_view markup(const recorder& r) const;

    std::map<std::string, std::vector<recorder*>> by_name;
    bool ok = true;
    std::vector<recorder*> open;  // null for an element that is no argument
    std::vector<std::unique_ptr<recorder>> owned;
    std::string element;
    xml_attribute_list attributes;
    int kind = 0;  // 0 plain, 1 value argument, 2 content argument
    std::string journal;
    xml_write_string writer{&journal};
    size_t recording = 0;    // open recorders
    size_t open_values = 0;  // open value arguments
};

// Writes the translator form: "_T" elements become empty <value name="..">
// elements (content dropped), "_TC" elements <content name=".."> around their
// content; formatting elements are copied and checked against the rules.
class cstring_to_tsource_sax : public xml_sax_events {
public:
    struct level {
        std::string name;  // element name, replaced by the argument name
        xml_attribute_list attributes;
        bool is_value = false;
        bool is_content = false;
    };

    explicit cstring_to_tsource_sax(std::string* out) : writer(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;
    virtual void element_start(bool with_children);
    void element_end();

    xml_write_string writer;
    bool ok = true;
    int skip_depth = -1;  // -1 while not inside a value argument
    std::vector<level> stack;
};

// The simplified form: keeps "value" and "content" elements, replaces every
// other element by its rule text and starts the result with "_s_ " when the
// text holds a shortcut marker.
class strip_tsource_sax : public xml_sax_events {
public:
    explicit strip_tsource_sax(std::string* out) : out(out), writer(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;

    std::string* out;
    xml_write_string writer;
    std::vector<bool> keep;
    bool shortcut_seen = false;
};

// Collapses white-space in text runs: CR, LF and tab become spaces, runs of
// spaces one space; leading white-space goes before the first element,
// trailing white-space at the final flush(true) the caller makes.
class clean_ws_tsource_sax : public xml_sax_events {
public:
    explicit clean_ws_tsource_sax(std::string* out) : writer(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;
    void flush(bool last);

    xml_write_string writer;
    std::string pending;
    bool at_start = true;
};

// The markup again without its "s" elements.
class strip_shortcuts_sax : public xml_sax_events {
public:
    explicit strip_shortcuts_sax(std::string* out) : writer(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;

    xml_write_string writer;
    bool in_shortcut = false;
};

// Plain GUI text: "&" before the shortcut character, "&&" for a literal
// ampersand, a line feed for "br", every other tag dropped.
class emit_gui_sax : public xml_sax_events {
public:
    explicit emit_gui_sax(std::string* out) : out(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;

    std::string* out;
};

// Renders markup for the output kind "gui" or "html" into out; any other
// kind (or null), or markup that does not parse, leaves out as it was.
void emit_translation_output(std::string& out, const tr_cstring& source, const char* output);
// Removes every "s" element; false (text unchanged) when it does not parse.
bool strip_shortcuts(tr_cstring& source);

// The names of the "value" and "content" elements of a translator form.
class extract_ttags_from_tsource_sax : public xml_sax_events {
public:
    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;

    std::set<std::string> values;
    std::set<std::string> contents;
    bool in_value = false;
    bool in_content = false;
};

// Checks a translator's text element by element and collects the argument
// names it uses.
class verify_tdestination_sax : public xml_sax_events {
public:
    explicit verify_tdestination_sax(std::vector<std::string>* errors) : errors(errors) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;

    void check_valid_ttags(const std::set<std::string>& source_values,
                           const std::set<std::string>& source_contents);
    void record_element();
    void push_error(const std::string& message);
    bool is_current_tag_ttag() const;
    void push_serr();

    bool ok = true;
    bool shortcut_pending = false;  // an "s" opened, no visible character since
    std::vector<std::string>* errors;
    std::set<std::string> values;
    std::set<std::string> contents;
    std::string element;
    std::string name;
};

// Collects a source string's arguments: the recorded markup of each value
// argument and the element and attributes of each content argument. A
// repeated argument name is recorded once.
class cstring_data_sax : public xml_sax_events {
public:
    struct data {
        virtual ~data() = default;
        std::string tag;   // element name in the source ("_arg", "b", ...)
        std::string name;  // argument name
    };
    struct value : data {
        value() : writer(&markup) {}
        value(const value&) = delete;
        value& operator=(const value&) = delete;
        std::string markup;  // escaped markup inside the argument
        xml_write_string writer;
    };
    struct content : data {
        xml_attribute_list attributes;  // without "_TC"
    };

    cstring_data_sax() = default;
    cstring_data_sax(const cstring_data_sax&) = delete;
    cstring_data_sax& operator=(const cstring_data_sax&) = delete;

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;

    void start();
    void stop(const std::string& tag);

    std::map<std::string, std::unique_ptr<content>> contents;
    std::map<std::string, std::unique_ptr<value>> values;
    std::vector<value*> open;
    std::string element;
    xml_attribute_list attributes;
    int kind = 0;
    std::string arg_name;
};

// Writes a translator's text back as source markup, putting each value
// argument's recorded markup and each content argument's element in place.
class translate_cstring_sax : public xml_sax_events {
public:
    struct level {
        std::string tag;
        std::string name;  // "name" of a value or content element
        xml_attribute_list attributes;
        bool wrote_start = false;  // a content element wrote its source tag
    };

    translate_cstring_sax(std::string* out, const cstring_data_sax* data)
        : out(out), writer(out), data(data) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;

    void start_element();
    void stop_element();

    std::string* out;
    xml_write_string writer;
    const cstring_data_sax* data;
    std::vector<level> stack;
};

// Source markup to translator form (optionally stripped to the simplified
// form and white-space cleaned). False on failure; after the conversion
// step text already holds the translator form.
bool cstring_to_tsource_(std::string& text, bool strip, bool clean_ws);
// False, text unchanged, when text does not parse.
bool strip_tstring_(std::string& text);
bool clean_ws_tstring_(std::string& text);
bool cstring_to_for_translator(tr_for_translator& out, const tr_cstring& source);
bool cstring_to_simplified(tr_simplified& out, const tr_cstring& source);

// True when destination may stand for source (both translator forms); every
// problem found is appended to errors when given.
bool verify_tdestination(const tr_for_translator& source, const tr_for_translator& destination,
                         std::vector<std::string>* errors);
// Checks translation against source and, when it passes, replaces source's
// markup with the translation in source markup.
bool translate_cstring(tr_cstring& source, const tr_for_translator& translation,
                       std::vector<std::string>* errors);

}  // namespace tovu
