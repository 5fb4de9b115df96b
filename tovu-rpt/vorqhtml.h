// vorqhtml: the small markup of user-interface texts (dialog titles and
// messages): plain text with tags in angle brackets for line breaks, bold,
// italic, underline, coloured text and links.
//
// One scanner, vorqhtml_next_tag, cuts a wide text into text pieces and tags;
// two converters render it into HTML for the QML interface and into plain
// GUI text. Nothing fails on malformed markup: a "<" without ">" is text,
// unknown tags vanish, stray closing tags write nothing and open tags are
// closed at the end. Attribute values that reach HTML are escaped, so a
// value from a peer or a downloaded dialog cannot leave its attribute, and
// so is the "<" of a text piece, which could otherwise start a tag; other
// text passes unchanged, entities included.
// Stateless; any thread.
#pragma once

#include <map>
#include <string>

#include "tovu-rpt/xml.h"

namespace tovu {

typedef std::map<std::wstring, std::wstring> vorqhtml_attributes;

// Reads the piece of text that starts at pos. True for a tag: out is its
// name (with a trailing "/" when the tag's content ends with one) and its
// attributes are added to attrs. False for text: out is the text. pos moves
// to the next piece, or to std::wstring::npos when the text is used up.
bool vorqhtml_next_tag(const std::wstring& text, size_t& pos, std::wstring& out,
                       vorqhtml_attributes& attrs);

// Text pieces unchanged, a line feed for "br" and "br/", other tags dropped.
std::wstring vorqhtml_as_guitext(const std::wstring& text);

// UTF-8 markup to UTF-8 HTML: "br", "b", "i", "u", "font" (color) and "a"
// (href, numbered "_TC" href_0, href_1, ...); "cl" closes every open tag.
std::string vorqhtml_2_html(const std::string& text);

}  // namespace tovu

// Collects the character data of well-formed markup (run it through
// xml_sax_parser::parse_memory); element and comment events do nothing. When
// the parser returns false the caller keeps its input.
class strip_tags_helper : public tovu::xml_sax_events {
public:
    void xml_sax_element_begin(const std::string&) override {}
    void xml_sax_element_attribute(const std::string&, const std::string&) override {}
    void xml_sax_element_children() override {}
    void xml_sax_element_end(const std::string&) override {}
    void xml_sax_element_end_empty() override {}
    void xml_sax_text(const std::string& text) override { m_text += text; }
    void xml_sax_comment(const std::string&) override {}

    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};
