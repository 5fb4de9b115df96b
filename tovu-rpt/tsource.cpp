// Translatable-text markup filters, the translator check and the conversion
// back into source markup: see tsource.h.
#include "tovu-rpt/tsource.h"

#include <algorithm>
#include <mutex>

namespace tovu {

namespace {

// Null until build_rules has filled the table. Afterwards the table is neither changed nor freed,
// so references from get_translate_rules stay good.
translate_rules* g_rules = nullptr;
std::once_flag g_rules_once;

void build_rules() {
    auto* rules = new translate_rules;
    for (const char* tag : {"s", "b", "i", "strong", "em", "br", "font"})
        rules->tags.insert(tag);
    // A tag listed here may not have content. font takes color and no other attribute, and br is
    // the one tag that leaves text behind, a space, when markup is stripped.
    rules->empty_tags = {"s", "br"};
    rules->tag_attributes["font"] = {"color"};
    rules->tag_texts["br"] = " ";
    // Published last and with release order, so that a thread that sees the pointer through
    // translate_rules_ready also sees a filled table.
    __atomic_store_n(&g_rules, rules, __ATOMIC_RELEASE);
}

// Leaves the element open: the caller must write the end tag.
void write_start_tag(xml_write_string& writer, const std::string& tag,
                     const xml_attribute_list& attributes) {
    writer.xml_sax_element_begin(tag);
    for (const auto& a : attributes)
        writer.xml_sax_element_attribute(a.first, a.second);
    writer.xml_sax_element_children();
}

// Bytes of at most 32 (space and control bytes) at the front or back.
size_t leading_blanks(const std::string& s) {
    // The cast matters: with a signed char, UTF-8 bytes from 128 up would be negative and count as
    // blanks. An all-blank text of 3 bytes gives 3 from both functions.
    size_t n = 0;
    while (n < s.size() && static_cast<unsigned char>(s[n]) <= 32)
        ++n;
    return n;
}
size_t trailing_blanks(const std::string& s) {
    size_t n = 0;
    while (n < s.size() && static_cast<unsigned char>(s[s.size() - 1 - n]) <= 32)
        ++n;
    return n;
}

}  // namespace

void init_translate() {
    // Concurrent first calls wait here until one of them has built the table.
    std::call_once(g_rules_once, build_rules);
}

// Tells whether the table exists without building it.
bool translate_rules_ready() { return __atomic_load_n(&g_rules, __ATOMIC_ACQUIRE) != nullptr; }

const translate_rules& get_translate_rules() {
    // Once call_once has returned, the table is visible to this thread, so a plain read of the
    // pointer will do.
    init_translate();
    return *g_rules;
}

bool valid_translate_tag(const std::string& tag) {
    return get_translate_rules().tags.count(tag) != 0;
}

bool valid_translate_attr(const std::string& tag, const std::string& attribute) {
    const auto& attrs = get_translate_rules().tag_attributes;
    auto it = attrs.find(tag);
    // A tag without an entry takes no attributes.
    return it != attrs.end() && it->second.count(attribute) != 0;
}

bool valid_translate_children(const std::string& tag) {
    // An unknown tag gives true as well, so callers also have to test valid_translate_tag.
    return get_translate_rules().empty_tags.count(tag) == 0;
}

std::string strip_to_text(const std::string& tag) {
    const auto& texts = get_translate_rules().tag_texts;
    auto it = texts.find(tag);
    return it == texts.end() ? std::string() : it->second;
}

// --- cstring_check_layout_sax ----------------------------------------------

void cstring_check_layout_sax::xml_sax_element_begin(const std::string& name) {
    // The class checks two rules in one pass: no argument lies inside a _T argument, and arguments
    // of one name have identical markup. Markup inside arguments goes into a single journal, and
    // each argument remembers the stretch that is its own.
    element = name;
    attributes.clear();
    // 0 is a plain element, 1 a _T argument, 2 a _TC argument.
    kind = 0;
}

void cstring_check_layout_sax::xml_sax_element_attribute(const std::string& name,
                                                         const std::string& value) {
    if (name == "_T")
        kind = 1;
    else if (name == "_TC")
        kind = 2;
    attributes.emplace_back(name, value);
}

// Where the content starts all attributes are known, so kind is final.
void cstring_check_layout_sax::xml_sax_element_children() { start_recording(); }

void cstring_check_layout_sax::xml_sax_element_end(const std::string& name) { end_recording(name); }

void cstring_check_layout_sax::xml_sax_element_end_empty() {
    // Recorded as a start and an end, so an empty element compares equal to the same element
    // written as a pair.
    start_recording();
    end_recording(element);
}

void cstring_check_layout_sax::xml_sax_text(const std::string& text) {
    if (recording && ok)
        writer.xml_sax_text(text);
}

void cstring_check_layout_sax::xml_sax_comment(const std::string&) {}

void cstring_check_layout_sax::start_recording() {
    recorder* entry = nullptr;
    if (kind != 0) {
        // An argument inside a _T argument fails, one inside a _TC argument is allowed. The test
        // must come before open_values is raised, or a _T argument would reject itself.
        if (open_values)
            ok = false;
        // Held through a pointer, so the addresses kept in open and by_name survive the growth of
        // owned.
        owned.emplace_back(new recorder(kind));
        entry = owned.back().get();
        // Taken before the start tag is written, so the argument's own tag and attributes are part
        // of the compared markup.
        entry->begin = journal.size();
        ++recording;
        open_values += kind == 1;
        for (const auto& a : attributes)
            if (a.first == "_T" || a.first == "_TC")
                by_name[a.second].push_back(entry);
    }
    // Plain elements push null, so that end tags pop in step.
    open.push_back(entry);
    // Once failed, the result is known: nothing more is recorded.
    if (recording && ok)
        write_start_tag(writer, element, attributes);
}

void cstring_check_layout_sax::end_recording(const std::string& name) {
    // An end tag without an open element: the parser does not match tags.
    if (open.empty())
        return;
    // Written before end is taken and before recording is lowered, so the argument's stretch
    // includes its own end tag.
    if (recording && ok)
        writer.xml_sax_element_end(name);
    if (recorder* r = open.back()) {
        r->end = journal.size();
        --recording;
        open_values -= r->kind == 1;
    }
    open.pop_back();
}

std::string_view cstring_check_layout_sax::markup(const recorder& r) const {
    // The clamp keeps the view within the journal. A growing journal would invalidate the view, so
    // it is for use after the parse.
    const size_t end = std::min(r.end, journal.size());
    return std::string_view(journal).substr(r.begin, end - r.begin);
}

bool cstring_check_layout_sax::check() const {
    if (!ok)
        return false;
    for (const auto& entry : by_name) {
        const auto& uses = entry.second;
        // Comparing neighbours is enough: if the first use equals the second and the second the
        // third, all three are equal.
        for (size_t i = 1; i < uses.size(); ++i)
            if (markup(*uses[i]) != markup(*uses[i - 1]))
                return false;
    }
    return true;
}

// --- cstring_to_tsource_sax ------------------------------------------------

void cstring_to_tsource_sax::xml_sax_element_begin(const std::string& name) {
    // skip_depth is -1 while output is written and otherwise counts the elements open inside a _T
    // argument. A b element with _T around an i element takes it through 0, 1, 0 and -1, and the
    // step to -1 closes the value.
    if (skip_depth == -1) {
        stack.emplace_back();
        stack.back().name = name;
    } else {
        ++skip_depth;
    }
}

void cstring_to_tsource_sax::xml_sax_element_attribute(const std::string& name,
                                                       const std::string& value) {
    if (skip_depth != -1)
        return;
    if (stack.empty()) {
        ok = false;
        return;
    }
    level& top = stack.back();
    // The argument's name takes the place of the tag. Other attributes are still collected, but
    // element_start writes just the name; cstring_data_sax is what brings the real ones back.
    if (name == "_T") {
        top.name = value;
        top.is_value = true;
    } else if (name == "_TC") {
        top.name = value;
        top.is_content = true;
    } else {
        top.attributes.emplace_back(name, value);
    }
}

void cstring_to_tsource_sax::xml_sax_element_children() { element_start(true); }

void cstring_to_tsource_sax::xml_sax_element_end(const std::string&) { element_end(); }

void cstring_to_tsource_sax::xml_sax_element_end_empty() {
    element_start(false);
    element_end();
}

void cstring_to_tsource_sax::xml_sax_text(const std::string& text) {
    // Text inside a _T argument is left out: the translator sees a value element without content.
    if (skip_depth == -1)
        writer.xml_sax_text(text);
}

void cstring_to_tsource_sax::xml_sax_comment(const std::string&) {}

void cstring_to_tsource_sax::element_start(bool with_children) {
    if (skip_depth != -1)
        return;
    if (stack.empty()) {
        ok = false;
        return;
    }
    const level& top = stack.back();
    // An element cannot be both kinds of argument, and _arg is refused without _T or _TC.
    if ((top.is_value && top.is_content) ||
        (!top.is_value && !top.is_content && top.name == "_arg")) {
        ok = false;
        return;
    }
    if (top.is_value || top.is_content) {
        if (top.name.empty()) {
            ok = false;
            return;
        }
        writer.xml_sax_element_begin(top.is_value ? "value" : "content");
        writer.xml_sax_element_attribute("name", top.name);
        writer.xml_sax_element_children();
        // Set after the value's own start tag, so that its own end finds 0. A content element does
        // not skip, as its inner text is to be translated.
        if (top.is_value)
            skip_depth = 0;
        return;
    }
    // A failure does not stop the output; the caller discards it when ok is false. with_children
    // tells an empty br from one with a separate end tag, which is refused.
    if (!valid_translate_tag(top.name) || (with_children && !valid_translate_children(top.name)))
        ok = false;
    writer.xml_sax_element_begin(top.name);
    for (const auto& a : top.attributes) {
        if (!valid_translate_attr(top.name, a.first))
            ok = false;
        writer.xml_sax_element_attribute(a.first, a.second);
    }
    writer.xml_sax_element_children();
}

void cstring_to_tsource_sax::element_end() {
    if (skip_depth != -1) {
        // Above 0 an inner element ends and nothing is written. At 0 it is the value itself, and
        // the code goes on to close it.
        const int was = skip_depth--;
        if (was > 0)
            return;
    }
    if (stack.empty()) {
        ok = false;
        return;
    }
    const level& top = stack.back();
    // Taken from the stack, since the tag the parser reports is the source's and not value or
    // content.
    writer.xml_sax_element_end(top.is_value ? "value" : top.is_content ? "content" : top.name);
    stack.pop_back();
}

// --- strip_tsource_sax -----------------------------------------------------

void strip_tsource_sax::xml_sax_element_begin(const std::string& name) {
    // Value and content elements are kept; other tags go but their text stays. keep holds one flag
    // per open element, because an end must be treated like its start.
    const bool kept = name == "value" || name == "content";
    keep.push_back(kept);
    if (kept) {
        writer.xml_sax_element_begin(name);
        return;
    }
    // The first shortcut puts a mark at the very front of the result, not where it stands: Op,
    // shortcut, en becomes "_s_ Open". Further shortcuts add nothing.
    if (name == "s" && !shortcut_seen) {
        shortcut_seen = true;
        out->insert(0, "_s_ ");
    }
    const std::string text = strip_to_text(name);
    if (!text.empty())
        writer.xml_sax_text(text);
}

void strip_tsource_sax::xml_sax_element_attribute(const std::string& name,
                                                  const std::string& value) {
    if (!keep.empty() && keep.back())
        writer.xml_sax_element_attribute(name, value);
}

void strip_tsource_sax::xml_sax_element_children() {
    if (!keep.empty() && keep.back())
        writer.xml_sax_element_children();
}

void strip_tsource_sax::xml_sax_element_end(const std::string& name) {
    // An end tag with nothing open is ignored, as keep.back() needs an element.
    if (keep.empty())
        return;
    if (keep.back())
        writer.xml_sax_element_end(name);
    keep.pop_back();
}

void strip_tsource_sax::xml_sax_element_end_empty() {
    if (keep.empty())
        return;
    if (keep.back())
        writer.xml_sax_element_end_empty();
    keep.pop_back();
}

void strip_tsource_sax::xml_sax_text(const std::string& text) { writer.xml_sax_text(text); }

void strip_tsource_sax::xml_sax_comment(const std::string&) {}

// --- clean_ws_tsource_sax --------------------------------------------------

void clean_ws_tsource_sax::xml_sax_element_begin(const std::string& name) {
    // Text is held back until the next tag and so must be written before it. at_start ends here
    // too, so a space after a leading tag stays.
    flush(false);
    at_start = false;
    writer.xml_sax_element_begin(name);
}

void clean_ws_tsource_sax::xml_sax_element_attribute(const std::string& name,
                                                     const std::string& value) {
    writer.xml_sax_element_attribute(name, value);
}

void clean_ws_tsource_sax::xml_sax_element_children() { writer.xml_sax_element_children(); }

void clean_ws_tsource_sax::xml_sax_element_end(const std::string& name) {
    flush(false);
    writer.xml_sax_element_end(name);
}

void clean_ws_tsource_sax::xml_sax_element_end_empty() {
    flush(false);
    writer.xml_sax_element_end_empty();
}

// Held, not written, because a comment can split a text: blanks on both sides of it still shrink
// to one space.
void clean_ws_tsource_sax::xml_sax_text(const std::string& text) { pending += text; }

void clean_ws_tsource_sax::xml_sax_comment(const std::string&) {}

// Cleans the held text and writes it; last marks the end of the whole text. The input space, a,
// two spaces, b element, space comes out as a, one space, b element: blanks at the outer ends go,
// those beside a tag keep one space.
void clean_ws_tsource_sax::flush(bool last) {
    // One pass: CR, LF and tab become spaces and a run of spaces keeps one.
    std::string cleaned;
    cleaned.reserve(pending.size());
    for (char c : pending) {
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
        if (c == ' ' && !cleaned.empty() && cleaned.back() == ' ')
            continue;
        cleaned.push_back(c);
    }
    pending.clear();
    if (at_start && !cleaned.empty() && cleaned.front() == ' ')
        cleaned.erase(0, 1);
    if (last && !cleaned.empty() && cleaned.back() == ' ')
        cleaned.pop_back();
    if (!cleaned.empty())
        writer.xml_sax_text(cleaned);
}

// --- strip_shortcuts_sax ---------------------------------------------------

void strip_shortcuts_sax::xml_sax_element_begin(const std::string& name) {
    // One flag is enough while an s element holds no other element, as the rules demand; its end
    // clears the flag.
    in_shortcut = name == "s";
    if (!in_shortcut)
        writer.xml_sax_element_begin(name);
}

void strip_shortcuts_sax::xml_sax_element_attribute(const std::string& name,
                                                    const std::string& value) {
    if (!in_shortcut)
        writer.xml_sax_element_attribute(name, value);
}

void strip_shortcuts_sax::xml_sax_element_children() {
    if (!in_shortcut)
        writer.xml_sax_element_children();
}

void strip_shortcuts_sax::xml_sax_element_end(const std::string& name) {
    if (!in_shortcut)
        writer.xml_sax_element_end(name);
    else
        in_shortcut = false;
}

void strip_shortcuts_sax::xml_sax_element_end_empty() {
    if (!in_shortcut)
        writer.xml_sax_element_end_empty();
    else
        in_shortcut = false;
}

void strip_shortcuts_sax::xml_sax_text(const std::string& text) { writer.xml_sax_text(text); }

void strip_shortcuts_sax::xml_sax_comment(const std::string&) {}

// --- emit_gui_sax ----------------------------------------------------------

void emit_gui_sax::xml_sax_element_begin(const std::string& name) {
    // The mark goes where the shortcut stands and so precedes the letter that follows. Tags other
    // than s and br leave no trace in the plain text.
    if (name == "s")
        out->push_back('&');
    else if (name == "br")
        out->push_back('\n');
}

void emit_gui_sax::xml_sax_element_attribute(const std::string&, const std::string&) {}
void emit_gui_sax::xml_sax_element_children() {}
void emit_gui_sax::xml_sax_element_end(const std::string&) {}
void emit_gui_sax::xml_sax_element_end_empty() {}

void emit_gui_sax::xml_sax_text(const std::string& text) {
    for (char c : text) {
        out->push_back(c);
        // A literal ampersand is doubled so that it is not taken for a shortcut mark: "R & D"
        // becomes "R && D".
        if (c == '&')
            out->push_back('&');
    }
}

void emit_gui_sax::xml_sax_comment(const std::string&) {}

void emit_translation_output(std::string& out, const tr_cstring& source, const char* output) {
    if (!output)
        return;
    const std::string kind(output);
    // Built aside, so a parse that fails halfway does not show in out. A null or unknown output
    // kind leaves out as it was, too.
    std::string result;
    bool parsed;
    if (kind == "gui") {
        emit_gui_sax gui(&result);
        parsed = xml_sax_parser::parse_memory(&gui, source.text);
    } else if (kind == "html") {
        strip_shortcuts_sax html(&result);
        parsed = xml_sax_parser::parse_memory(&html, source.text);
    } else {
        return;
    }
    if (parsed)
        out.swap(result);
}

bool strip_shortcuts(tr_cstring& source) {
    std::string result;
    strip_shortcuts_sax filter(&result);
    // source is replaced only when the whole text has parsed.
    if (!xml_sax_parser::parse_memory(&filter, source.text))
        return false;
    source.text.swap(result);
    return true;
}

// --- extract_ttags_from_tsource_sax ----------------------------------------

void extract_ttags_from_tsource_sax::xml_sax_element_begin(const std::string& name) {
    // Attributes come right after their element's begin, so two flags set anew by each element are
    // enough. The sets fold repeated names into one.
    in_value = name == "value";
    in_content = name == "content";
}

void extract_ttags_from_tsource_sax::xml_sax_element_attribute(const std::string& name,
                                                               const std::string& value) {
    if (name != "name")
        return;
    if (in_value)
        values.insert(value);
    if (in_content)
        contents.insert(value);
}

void extract_ttags_from_tsource_sax::xml_sax_element_children() {}
void extract_ttags_from_tsource_sax::xml_sax_element_end(const std::string&) {}
void extract_ttags_from_tsource_sax::xml_sax_element_end_empty() {}
void extract_ttags_from_tsource_sax::xml_sax_text(const std::string&) {}
void extract_ttags_from_tsource_sax::xml_sax_comment(const std::string&) {}

// --- verify_tdestination_sax -----------------------------------------------

void verify_tdestination_sax::xml_sax_element_begin(const std::string& tag) {
    // A shortcut still waiting for its letter when the next element begins is an error, so this
    // runs before the new element is looked at. Two shortcuts in a row are caught this way.
    push_serr();
    if (tag == "s")
        shortcut_pending = true;
    element = tag;
    // A value or content element without a name is recorded under the empty name, which
    // check_valid_ttags reports unless the source has it too.
    name.clear();
    if (!is_current_tag_ttag() && !valid_translate_tag(tag))
        push_error("Invalid element <" + tag + ">");
}

void verify_tdestination_sax::xml_sax_element_attribute(const std::string& attr,
                                                        const std::string& value) {
    if (is_current_tag_ttag()) {
        if (attr == "name")
            name = value;
        else
            push_error("Element <" + element + "> can only have attribute 'name'");
    } else if (!valid_translate_attr(element, attr)) {
        push_error("Invalid attribute '" + attr + "' in <" + element + " " + attr + "=\"" + value +
                   "\">");
    }
}

void verify_tdestination_sax::xml_sax_element_children() {
    // The element is recorded even after this error, so it is not reported as missing on top of
    // it.
    if (element != "content" && (element == "value" || !valid_translate_children(element)))
        push_error("Element <" + element + "> cannot have content");
    record_element();
}

void verify_tdestination_sax::xml_sax_element_end(const std::string&) {}

void verify_tdestination_sax::xml_sax_element_end_empty() { record_element(); }

void verify_tdestination_sax::xml_sax_text(const std::string& text) {
    // Just the first byte counts, and anything above 32 will do, so a digit or a UTF-8 byte
    // passes. A shortcut followed by a space stays pending.
    if (!text.empty() && static_cast<unsigned char>(text[0]) > 32)
        shortcut_pending = false;
}

void verify_tdestination_sax::xml_sax_comment(const std::string&) {}

void verify_tdestination_sax::record_element() {
    if (element == "value")
        values.insert(name);
    else if (element == "content")
        contents.insert(name);
}

void verify_tdestination_sax::push_error(const std::string& message) {
    // Set even without an error list, so a caller that passes null still gets the verdict.
    ok = false;
    if (errors)
        errors->push_back(message);
}

bool verify_tdestination_sax::is_current_tag_ttag() const {
    return element == "value" || element == "content";
}

void verify_tdestination_sax::push_serr() {
    if (!shortcut_pending)
        return;
    // Cleared so that one shortcut is reported once.
    shortcut_pending = false;
    push_error(
        "Shortcut '<s/>' must be in front of a letter (note: shortcuts are recommended but not "
        "obligatory)");
}

void verify_tdestination_sax::check_valid_ttags(const std::set<std::string>& source_values,
                                                const std::set<std::string>& source_contents) {
    // Compared both ways: source n against translation m gives two errors, m unknown and n
    // missing. Repeating n is accepted, because the sets hold names and not counts.
    for (const auto& n : values)
        if (!source_values.count(n))
            push_error("Unknown value element '" + n + "'");
    for (const auto& n : source_values)
        if (!values.count(n))
            push_error("Value element '" + n + "' is missing");
    for (const auto& n : contents)
        if (!source_contents.count(n))
            push_error("Unknown content element '" + n + "'");
    for (const auto& n : source_contents)
        if (!contents.count(n))
            push_error("Content element '" + n + "' is missing");
}

bool verify_tdestination(const tr_for_translator& source, const tr_for_translator& destination,
                         std::vector<std::string>* errors) {
    bool result = true;
    // Counts are compared, not the bytes, so a tab matches a space. A mismatch does not end the
    // check, so further errors are still gathered; a text that does not parse does end it.
    if (leading_blanks(source.text) != leading_blanks(destination.text)) {
        if (errors)
            errors->push_back("White-space does not match on the left side");
        result = false;
    }
    if (trailing_blanks(source.text) != trailing_blanks(destination.text)) {
        if (errors)
            errors->push_back("White-space does not match on the right side");
        result = false;
    }
    extract_ttags_from_tsource_sax names;
    if (!xml_sax_parser::parse_memory(&names, source.text)) {
        if (errors)
            errors->push_back("Cannot parse src");
        return false;
    }
    verify_tdestination_sax check(errors);
    if (!xml_sax_parser::parse_memory(&check, destination.text)) {
        if (errors)
            errors->push_back("Cannot parse dest");
        return false;
    }
    // Catches a shortcut at the end of the text, after which no element follows to report it.
    check.push_serr();
    check.check_valid_ttags(names.values, names.contents);
    return result && check.ok;
}

// --- cstring_data_sax ------------------------------------------------------

void cstring_data_sax::xml_sax_element_begin(const std::string& tag) {
    // The class collects what the translator does not see: for a _T argument its finished markup,
    // for a _TC argument its tag and attributes. translate_cstring_sax puts them back by name.
    element = tag;
    attributes.clear();
    kind = 0;
}

void cstring_data_sax::xml_sax_element_attribute(const std::string& attr,
                                                 const std::string& value) {
    if (attr == "_T") {
        arg_name = value;
        kind = 1;
    } else if (attr == "_TC") {
        arg_name = value;
        kind = 2;
    } else {
        // _T and _TC are kept out of this list, so the restored tags are free of them.
        attributes.emplace_back(attr, value);
    }
}

void cstring_data_sax::xml_sax_element_children() { start(); }

void cstring_data_sax::xml_sax_element_end(const std::string& tag) { stop(tag); }

void cstring_data_sax::xml_sax_element_end_empty() {
    start();
    stop(element);
}

void cstring_data_sax::xml_sax_text(const std::string& text) {
    // Text belongs to each value open around it; null entries are elements that did not open one.
    for (value* v : open)
        if (v)
            v->writer.xml_sax_text(text);
}

void cstring_data_sax::xml_sax_comment(const std::string&) {}

void cstring_data_sax::start() {
    value* opened = nullptr;
    // The first use of a name wins. A later one has the same markup once cstring_check_layout_sax
    // has passed the text, which translate_cstring sees to by converting the source first.
    if (kind != 0 && (contents.count(arg_name) || values.count(arg_name))) {
        open.push_back(nullptr);
    } else if (kind == 1) {
        std::unique_ptr<value> v(new value);
        v->tag = element;
        v->name = arg_name;
        // The raw pointer must be taken before the move into the map. It stays valid, since the
        // object itself does not move.
        opened = v.get();
        open.push_back(opened);
        values[arg_name] = std::move(v);
    } else if (kind == 2) {
        open.push_back(nullptr);
        std::unique_ptr<content> c(new content);
        c->tag = element;
        c->name = arg_name;
        c->attributes = attributes;
        contents[arg_name] = std::move(c);
    } else {
        open.push_back(nullptr);
    }
    // The start tag goes to each enclosing value and to the new one itself, except that an _arg is
    // a mere wrapper: a b element around 5 is stored with its tag, an _arg around 5 as plain 5.
    for (value* v : open)
        if (v && !(v == opened && v->tag == "_arg"))
            write_start_tag(v->writer, element, attributes);
}

void cstring_data_sax::stop(const std::string& tag) {
    if (open.empty())
        return;
    for (size_t i = 0; i < open.size(); ++i) {
        value* v = open[i];
        if (!v)
            continue;
        // Mirrors start: the last entry is the element that ends, and an _arg got no start tag.
        // Elements inside an _arg do get their end tag, as its entry is then not the last.
        if (i + 1 == open.size() && v->tag == "_arg")
            continue;
        v->writer.xml_sax_element_end(tag);
    }
    open.pop_back();
}

// --- translate_cstring_sax -------------------------------------------------

void translate_cstring_sax::xml_sax_element_begin(const std::string& tag) {
    // The class runs over the translation, not the source: value and content elements are
    // exchanged for the collected arguments, other elements and text are written through.
    stack.emplace_back();
    stack.back().tag = tag;
}

void translate_cstring_sax::xml_sax_element_attribute(const std::string& attr,
                                                      const std::string& value) {
    if (stack.empty())
        return;
    level& top = stack.back();
    if (top.tag == "value" || top.tag == "content") {
        if (attr == "name")
            top.name = value;
    } else {
        top.attributes.emplace_back(attr, value);
    }
}

void translate_cstring_sax::xml_sax_element_children() { start_element(); }

void translate_cstring_sax::xml_sax_element_end(const std::string&) { stop_element(); }

void translate_cstring_sax::xml_sax_element_end_empty() {
    start_element();
    stop_element();
}

void translate_cstring_sax::xml_sax_text(const std::string& text) { writer.xml_sax_text(text); }

void translate_cstring_sax::xml_sax_comment(const std::string&) {}

void translate_cstring_sax::start_element() {
    // Called once the attributes are in, because the name of a value or content element decides
    // what is written.
    if (stack.empty())
        return;
    level& top = stack.back();
    if (top.tag == "value") {
        auto it = data->values.find(top.name);
        if (it != data->values.end())
            out->append(it->second->markup);  // already escaped markup
    } else if (top.tag == "content") {
        auto it = data->contents.find(top.name);
        // The source's own tag and attributes replace the content element around the translated
        // text. For an _arg the inner text stands without a tag, and wrote_start tells
        // stop_element whether an end tag is due.
        if (it != data->contents.end() && it->second->tag != "_arg") {
            write_start_tag(writer, it->second->tag, it->second->attributes);
            top.wrote_start = true;
        }
    } else {
        write_start_tag(writer, top.tag, top.attributes);
    }
}

void translate_cstring_sax::stop_element() {
    if (stack.empty())
        return;
    const level& top = stack.back();
    if (top.tag == "content") {
        // The lookup cannot miss: wrote_start is set after the same name was found, and the
        // arguments do not change meanwhile.
        if (top.wrote_start)
            writer.xml_sax_element_end(data->contents.find(top.name)->second->tag);
    } else if (top.tag != "value") {
        writer.xml_sax_element_end(top.tag);
    }
    stack.pop_back();
}

// --- conversions --------------------------------------------------------

bool strip_tstring_(std::string& text) {
    // Filtered into a second string and swapped at the end, so a text that does not parse is left
    // unchanged.
    std::string result;
    strip_tsource_sax filter(&result);
    if (!xml_sax_parser::parse_memory(&filter, text))
        return false;
    text.swap(result);
    return true;
}

bool clean_ws_tstring_(std::string& text) {
    std::string result;
    clean_ws_tsource_sax filter(&result);
    if (!xml_sax_parser::parse_memory(&filter, text))
        return false;
    // Text after the last tag is still held back; without this call a text free of tags would come
    // out empty.
    filter.flush(true);
    text.swap(result);
    return true;
}

bool cstring_to_tsource_(std::string& text, bool strip, bool clean_ws) {
    {
        // Runs on the source as given, since the next step loses the content of _T arguments and
        // with it the chance to compare them.
        cstring_check_layout_sax layout;
        if (!xml_sax_parser::parse_memory(&layout, text) || !layout.check())
            return false;
    }
    std::string converted;
    cstring_to_tsource_sax convert(&converted);
    // Markup can parse and still break a tag or argument rule, so both results count.
    if (!xml_sax_parser::parse_memory(&convert, text) || !convert.ok)
        return false;
    text.swap(converted);
    // Stripping goes before cleaning because it can bring spaces together: a, space, br, space, b
    // strips to three spaces in a row, and cleaning leaves one. From here on a failure leaves text
    // in a half-converted form.
    if (strip && !strip_tstring_(text))
        return false;
    if (clean_ws && !clean_ws_tstring_(text))
        return false;
    return xml_normalize(text);
}

bool cstring_to_for_translator(tr_for_translator& out, const tr_cstring& source) {
    // Converted in place, so after false the text in out is not to be used.
    out.text = source.text;
    return cstring_to_tsource_(out.text, false, true);
}

bool cstring_to_simplified(tr_simplified& out, const tr_cstring& source) {
    // Differs from the translator form by the strip step: formatting tags go, value and content
    // elements stay.
    out.text = source.text;
    return cstring_to_tsource_(out.text, true, true);
}

// Puts the source's arguments into the translation and replaces source by the result. With Hi and
// a b element named n by _T around 5 as source, a translation made of value n and the word hallo
// gives the b element around 5, then hallo.
bool translate_cstring(tr_cstring& source, const tr_for_translator& translation,
                       std::vector<std::string>* errors) {
    tr_for_translator own;
    if (!cstring_to_for_translator(own, source)) {
        if (errors)
            errors->push_back("Invalid translation source: " + source.text);
        return false;
    }
    if (!verify_tdestination(own, translation, errors))
        return false;
    cstring_data_sax arguments;
    if (!xml_sax_parser::parse_memory(&arguments, source.text))
        return false;
    // The arguments were collected above, so the source can be emptied and refilled. The failures
    // before this point leave source as it was; a later one does not.
    source.text.clear();
    translate_cstring_sax writer(&source.text, &arguments);
    if (!xml_sax_parser::parse_memory(&writer, translation.text))
        return false;
    return xml_normalize(source.text);
}

}  // namespace tovu
