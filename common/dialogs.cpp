/*
 * Looks up dialog texts in per-language files, parses dialog descriptions into JSON elements, and
 * prepares texts and numbers for QML. The lookup falls back from the requested language to "en"
 * and turns a file it cannot read into an empty string, whereas the parser and the number check
 * throw. Parsing is a recursive descent over one shared cursor: tag reads a start tag with its
 * attributes, content reads the text and calls tag for the children, and a nested tag that meets
 * an end tag leaves it to the content that called it.
 */
#include "common/dialogs.h"

#include <cstring>
#include <utility>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/kvfile.h"
#include "tovu-rpt/log.h"

namespace velmora {

namespace {

const tovu::errlog g_language_log("language");

// Descriptions are a few levels deep; the bound keeps a hostile one from
// exhausting the stack.
const int max_depth = 64;

bool whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Each entity is decoded once, left to right, and what it decodes to is not
// looked at again: "&amp;lt;" is the text "&lt;", never "<".
void decode_entities(std::string& text) {
    // An entity missing from this table, such as "&nbsp;", stays in the text as written.
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'},
    };
    if (text.find('&') == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&')
            for (const auto& e : entities) {
                const size_t n = std::strlen(e.first);
                // compare stops at the end of the text, so a cut-off "&am" fails to match and is
                // copied character by character.
                if (text.compare(i, n, e.first) == 0) {
                    out.push_back(e.second);
                    i += n;
                    replaced = true;
                    break;
                }
            }
        if (!replaced)
            out.push_back(text[i++]);
    }
    text.swap(out);
}

// Holds only pointers into the caller's string, which must outlive the reader and stay unchanged.
// A NUL byte counts as the end of the text.
class dialog_reader {
public:
    explicit dialog_reader(const std::string& text) : m_begin(text.c_str()), m_p(m_begin) {}

    void read_root(vorqjson::element& root) {
        // The result can be ignored: for a text that starts with an end tag, tag returns false
        // with the cursor still on "<", and the check below rejects it.
        tag(root, 0);
        skip_whitespace();
        if (*m_p)
            fail("load", "text after the root tag");
    }

private:
    [[noreturn]] void fail(const char* step, const char* why) const {
        tovu::exception e = tovu::exception::function(step);
        e.stream() << " " << why << " at byte " << (m_p - m_begin);
        throw e;
    }

    void skip_whitespace() {
        while (whitespace(*m_p))
            ++m_p;
    }

    // Moves past one character, or past an escaped pair (a backslash
    // before the end of the text escapes nothing).
    void step_escaped() { m_p += (*m_p == '\\' && m_p[1]) ? 2 : 1; }

    // Backslashes are removed first and entities decoded last, so a backslash does not shield an
    // entity: "\&lt;" becomes "&lt;" and then "<".
    static std::string decode(const char* begin, const char* end) {
        std::string out;
        out.reserve(size_t(end - begin));
        for (const char* p = begin; p < end; ++p) {
            if (*p == '\\') {
                if (p + 1 == end)
                    break;
                ++p;
            }
            out.push_back(*p);
        }
        trim(out);
        decode_entities(out);
        return out;
    }

    // The search for "<" runs over the raw text, before decoding, so both "\<" and "&lt;" put a
    // "<" into the value without ending it.
    std::string text_value() {
        const char* start = m_p;
        while (*m_p && *m_p != '<')
            step_escaped();
        return decode(start, m_p);
    }

    // Fills tag with one tag and everything inside it; false (tag untouched)
    // at an end tag, which belongs to the caller.
    bool tag(vorqjson::element& tag, int depth) {
        // The root has depth 0. This test comes before the one for an end tag, so at depth 64 a
        // self-closing tag still passes, while one with content fails as soon as content calls tag
        // with 65.
        if (depth > max_depth)
            fail("parse_tag", "tags nested too deeply");
        skip_whitespace();
        if (*m_p != '<')
            fail("parse_tag", *m_p ? "no tag" : "end of text instead of a tag");
        if (m_p[1] == '/')
            return false;
        const char* start = ++m_p;
        while (*m_p && *m_p != ' ' && *m_p != '/' && *m_p != '>')
            ++m_p;
        if (!*m_p)
            fail("parse_tag", "end of text in a tag name");
        const std::string name(start, m_p);
        vorqjson::object_type& members = *tag.make_object();
        // Creates the member even for a tag without attributes. "value" is set only for tags that
        // are not self-closing, and "children" only once a child has been read.
        members["attributes"];
        while (*m_p) {
            skip_whitespace();
            if (*m_p == '/' || *m_p == '>') {
                *members["name"].make_string() = name;
                // Steps past the "/" or ">" either way; after a ">" the cursor is at the first
                // byte of the content.
                if (*m_p++ == '/') {
                    if (*m_p != '>')
                        fail("parse_tag", "\"/\" without \">\"");
                    ++m_p;
                    return true;
                }
                content(members, name, depth);
                return true;
            }
            attribute(members["attributes"]);
        }
        fail("parse_attributes", "end of text in a start tag");
    }

    void attribute(vorqjson::element& attributes) {
        const char* start = m_p;
        while (*m_p && *m_p != ' ' && *m_p != '=')
            ++m_p;
        if (!*m_p)
            fail("parse_attributes", "end of text in an attribute name");
        const std::string name(start, m_p);
        skip_whitespace();
        // In "<a selected x='1'>" the name "selected" ends at the space and the next character is
        // "x", so the cursor already stands on the next attribute.
        if (*m_p != '=')
            return;  // an attribute without a value is dropped
        ++m_p;
        skip_whitespace();
        std::string value;
        if (*m_p == '"' || *m_p == '\'') {
            const char quote = *m_p++;
            start = m_p;
            while (*m_p && *m_p != quote)
                step_escaped();
            if (!*m_p)
                fail("parse_attributes", "unclosed quote");
            // The closing quote is left out of the value but stepped over. A name given twice
            // keeps its last value.
            value = decode(start, m_p++);
        } else {
            start = m_p;
            while (*m_p && *m_p != ' ' && *m_p != '>')
                step_escaped();
            value = decode(start, m_p);
        }
        (*attributes.make_object())[name].make_string()->swap(value);
    }

    // The value is the first non-blank text directly inside the tag, before or after a child:
    // "<a><b/>x</a>" gives "x". Text on both sides of a child, as in "<a>x<b/>y</a>", fails with
    // "no tag", because the second text is not read and tag meets the "y".
    void content(vorqjson::object_type& members, const std::string& name, int depth) {
        std::string value = text_value();
        while (*m_p) {
            vorqjson::element child;
            // False means the cursor is on an end tag; the child is then dropped and the next test
            // handles the end of this tag.
            if (tag(child, depth + 1) && child.c_get("name"))
                members["children"].make_array()->push_back(std::move(child));
            if (m_p[0] == '<' && m_p[1] == '/') {
                m_p += 2;
                skip_whitespace();
                const char* start = m_p;
                while (*m_p && *m_p != ' ' && *m_p != '>')
                    ++m_p;
                if (!*m_p)
                    fail("parse_tag", "end of text in an end tag");
                const std::string end_name(start, m_p++);
                if (end_name != name)
                    fail("parse_tag", "end tag does not match the open tag");
                break;
            }
            if (value.empty() && *m_p != '<')
                value = text_value();
        }
        *members["value"].make_string() = value;
    }

    const char* m_begin;
    // Never moves beyond the terminating NUL: each advance follows a test that the current
    // character is not NUL, which also makes reading m_p[1] valid there.
    const char* m_p;
};

}  // namespace

namespace language {

std::string get_ini_string(const kv_sections& sections, const std::string& section,
                           const std::string& key) {
    auto s = sections.find(section);
    if (s == sections.end())
        return std::string();
    auto v = s->second.find(key);
    return v == s->second.end() ? std::string() : v->second;
}

std::string get_dialog_ini_(const std::string& language, const std::string& path, const char* name,
                            std::map<std::string, std::string>* options) {
    try {
        kv_sections sections;
        tovu::kvs_load_file(path, sections);
        // Never searched for texts, whether or not the caller wants it.
        kv_map found_options;
        auto o = sections.find("options");
        if (o != sections.end()) {
            found_options.swap(o->second);
            sections.erase(o);
        }
        const std::string key = name ? name : "";
        std::string text = get_ini_string(sections, language, key);
        // An entry that is present but empty counts as missing and also falls back to "en".
        if (text.empty())
            text = get_ini_string(sections, "en", key);
        if (!text.empty()) {
            replace_all(text, "<br>", "\r\n");
            replace_all(text, "<br/>", "\r\n");
        }
        // Done last, so an exception above leaves the caller's map alone. A file without an
        // "options" section empties that map, and a missing text does not hold the options back.
        if (options)
            options->swap(found_options);
        return text;
    } catch (const tovu::exception& e) {
        g_language_log.fmt_verbose("failed to read dialog texts %1%: %2%", path, e.description());
    } catch (const std::exception& e) {
        g_language_log.fmt_verbose("failed to read dialog texts %1%: %2%", path, e.what());
    }
    return std::string();
}

}  // namespace language

vorqjson::element xml_dialog_read(const std::string& text) {
    vorqjson::element root;
    dialog_reader(text).read_root(root);
    return root;
}

std::string dialog_qml_literal(const std::string& text) { return tovu::js_string(text, true, false); }

std::string dialog_qml_number(const std::string& text) {
    // Starts behind an optional sign, so a sign anywhere else is rejected by the loop.
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    bool digits = false, point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            digits = true;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            // Clearing digits marks the whole text as bad: "1.2.3" fails at its second point and
            // "1e5" at the "e". "-.5" and "5." pass and are returned unchanged; "", "-" and "."
            // fail for want of a digit.
            digits = false;
            break;
        }
    }
    if (!digits) {
        tovu::exception e = tovu::exception::function("qml_number");
        e.stream() << " not a number: " << tovu::js_string(text, true, true);
        throw e;
    }
    return text;
}

}  // namespace velmora
