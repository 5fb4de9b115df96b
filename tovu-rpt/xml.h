// XML: escaping, event writers and a tolerant push parser.
//
// One event receiver, xml_sax_events, is both what the parser drives and what
// the writers implement, so markup can be parsed and written again (or
// filtered on the way) by chaining the two.
//
// The parser is byte-driven and tolerant rather than conforming: it knows
// elements, attributes with double-quoted values, text, comments, character
// references and the five predefined entities; it skips the XML declaration,
// processing instructions and declarations such as DOCTYPE; it does not match
// end-tag names and has no CDATA sections, namespaces or DTD processing.
// Malformed markup is not reported, only absorbed by its transitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class netbuf;

namespace tovu {

// Receives parse events. Event order for one element: begin, its
// attributes in document order, then either children, the content's events
// and end(name), or end_empty. Handlers a receiver does not need do nothing.
class xml_sax_events {
public:
    virtual ~xml_sax_events();
    virtual void xml_sax_element_begin(const std::string& name);
    virtual void xml_sax_element_attribute(const std::string& name, const std::string& value);
    // The start tag ended with ">" and content follows.
    virtual void xml_sax_element_children();
    virtual void xml_sax_element_end(const std::string& name);
    // The current element has no content ("/>" or an end tag right after
    // the start tag).
    virtual void xml_sax_element_end_empty();
    // Character data, entities decoded; long runs arrive in ~1 KiB pieces.
    virtual void xml_sax_text(const std::string& text);
    virtual void xml_sax_comment(const std::string& text);
    // Adjusts an attribute value before the attribute event; the default
    // applies prepare_attribute.
    virtual void xml_sax_prepare(std::string& value);

    // CR LF, then CR, LF and tab each become one space.
    static void prepare_attribute(std::string& value);
    // CR LF, then a lone CR, become LF.
    static void prepare_text(std::string& text);

protected:
    xml_sax_events() = default;
    xml_sax_events(const xml_sax_events&) = default;
    xml_sax_events& operator=(const xml_sax_events&) = default;
};

enum xml_escape_mode : int32_t {
    xml_escape_text = 1,
    xml_escape_attribute = 2,
};

// Appends UTF-8 text escaped for XML: "&", "<", ">" (and in attribute mode
// the double quote) become entities; code points XML does not allow are
// dropped. The apostrophe, tab, LF and CR pass unchanged.
void escape_xml_text(netbuf& out, const char* utf8, size_t len);
void escape_xml_text(std::string& out, const char* utf8, size_t len);
void escape_xml_attribute(netbuf& out, const char* utf8, size_t len);
void escape_xml_attribute(std::string& out, const char* utf8, size_t len);

// Writes events as markup into a buffer the caller keeps alive. Names and
// comment text are written as they are; no declaration, indentation or line
// breaks are added.
class xml_write_buffer : public xml_sax_events {
public:
    explicit xml_write_buffer(netbuf* out) : m_out(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;

private:
    netbuf* m_out;
};

// The same into a string.
class xml_write_string : public xml_sax_events {
public:
    explicit xml_write_string(std::string* out) : m_out(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;

private:
    std::string* m_out;
};

// A push parser for one document. Size limits: element, end-tag and
// attribute names 8192 bytes, attribute values and comments 524,288, entity
// names 30; character data has none.
class xml_sax_parser {
public:
    xml_sax_parser() = default;

    // Feeds bytes, delivering events as they complete. False when a size
    // limit stopped it (that byte is not consumed and the state is kept).
    bool push(xml_sax_events* events, const char* data, size_t len);
    // Delivers pending character data as it is and empties the buffers; the
    // state stays, so a parser is not reused for a second document.
    bool finish(xml_sax_events* events);
    void clear();

    // A new parser over the whole input; the result of push.
    static bool parse_memory(xml_sax_events* events, const char* data, size_t len);
    static bool parse_memory(xml_sax_events* events, const std::string& data);

private:
    bool append(std::string& buffer, const char* bytes, size_t n, size_t limit);
    void deliver_text(xml_sax_events* events);
    bool decode_entity();

    int32_t m_state = 10;
    std::string m_text;
    std::string m_entity;
    std::string m_attribute_name;
};

// Parses xml and writes it back through xml_write_string: single spaces
// between attributes, empty elements as "<name/>", line ends normalised,
// entities decoded and escaped again, declarations and processing
// instructions removed. False (xml unchanged) when a size limit is hit.
bool xml_normalize(std::string& xml);

// Tab, LF, CR and space only.
inline bool xml_whitespace(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Builds the entity table (framework start-up).
void init_xml_sax();

}  // namespace tovu
