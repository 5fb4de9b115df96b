// XML escaping, the two writers and the push parser.
#include "tovu-rpt/xml.h"

#include <map>
#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/netbuf.h"

namespace tovu {

// ---------------------------------------------------------------------------
// Events

xml_sax_events::~xml_sax_events() = default;
void xml_sax_events::xml_sax_element_begin(const std::string&) {}
void xml_sax_events::xml_sax_element_attribute(const std::string&, const std::string&) {}
void xml_sax_events::xml_sax_element_children() {}
void xml_sax_events::xml_sax_element_end(const std::string&) {}
void xml_sax_events::xml_sax_element_end_empty() {}
void xml_sax_events::xml_sax_text(const std::string&) {}
void xml_sax_events::xml_sax_comment(const std::string&) {}
// The parser passes each attribute value through here just before xml_sax_element_attribute, so
// what this step leaves in value is what the handler gets.
void xml_sax_events::xml_sax_prepare(std::string& value) {
    prepare_attribute(value);
}

// Each line break or tab becomes exactly one space and runs are not collapsed: "a\r\nb" gives "a
// b", while "a\n\nb" gives two spaces. The result is never longer than the input, so the one
// reserve is enough.
void xml_sax_events::prepare_attribute(std::string& value) {
    // "\r\n" first, so that the pair becomes one space.
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
            out.push_back(' ');
            ++i;
        } else if (c == '\r' || c == '\n' || c == '\t') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    value.swap(out);
}

// Turns CR LF and a lone CR into LF, so "a\r\nb\rc" becomes "a\nb\nc". Text without a CR returns
// at once, uncopied.
void xml_sax_events::prepare_text(std::string& text) {
    if (text.find('\r') == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out.push_back('\n');
            // The LF of a pair is skipped because the CR has already produced one.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(c);
        }
    }
    text.swap(out);
}

// ---------------------------------------------------------------------------
// Escaping

namespace {

// These two overloads let the templates below serve both output types. The netbuf one narrows the
// length to int, so a single piece must fit in an int.
void append_out(netbuf& out, const char* p, size_t n) { out.append(p, int(n)); }
void append_out(std::string& out, const char* p, size_t n) { out.append(p, n); }

// Decides which code points survive escaping; the escaper drops the others without a replacement.
// Left out are most control characters, the surrogates 0xd800 to 0xdfff, 0xfdd0 to 0xfddf, and the
// last two code points of each plane.
bool allowed(uint32_t cp) {
    if (cp == 0x09 || cp == 0x0a || cp == 0x0d || cp == 0x85)
        return true;
    if (cp >= 0x20 && cp <= 0x7e)
        return true;
    if (cp >= 0xa0 && cp <= 0xd7ff)
        return true;
    if (cp >= 0xe000 && cp <= 0xfdcf)
        return true;
    if (cp >= 0xfde0 && cp <= 0xfffd)
        return true;
    // The mask ignores the lowest bit and the plane number, so 0x1fffe and 0x1ffff both reduce to
    // 0xfffe and are refused.
    if (cp >= 0x10000 && cp <= 0x10ffff)
        return (cp & 0xfffe) != 0xfffe;
    return false;
}

// A null result means that the character has no entity here and is written as it is, if allowed()
// accepts it. The double quote needs one only in attributes, because write_attribute delimits
// values with it; the apostrophe can stay for the same reason.
const char* entity_for(uint32_t cp, xml_escape_mode mode) {
    switch (cp) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return mode == xml_escape_attribute ? "&quot;" : nullptr;
    default: return nullptr;
    }
}

// One escaper over the output type and the mode: code points arrive in runs
// from the UTF-8 decoder; kept runs go back to UTF-8 in one piece each, and
// an entity takes its character's place.
template <class Out, xml_escape_mode Mode>
struct xml_escaper {
    Out& out;
    // Code points accepted but not yet written. They must go out before any entity is appended, or
    // the output would be out of order.
    std::vector<UTF32> kept;

    // The converter takes a plain function, so the escaper itself travels as the context pointer.
    static void utf8_run(void* context, const char* bytes, size_t count) {
        append_out(static_cast<xml_escaper*>(context)->out, bytes, count);
    }

    void flush_kept() {
        if (!kept.empty()) {
            xstd::llvm_convert_native_utf32_to_utf8(kept.data(), kept.size(), &utf8_run, this);
            kept.clear();
        }
    }

    // Refused code points are skipped without a flush, so their neighbours still join into one
    // run. An entity forces a flush first: for "é<b" the é is written, then "&lt;", and b waits
    // for the flush after the loop.
    static void code_points(void* context, const UTF32* units, size_t count) {
        xml_escaper* self = static_cast<xml_escaper*>(context);
        for (size_t i = 0; i < count; ++i) {
            uint32_t cp = units[i];
            if (!allowed(cp))
                continue;
            if (const char* entity = entity_for(cp, Mode)) {
                self->flush_kept();
                append_out(self->out, entity, std::char_traits<char>::length(entity));
            } else {
                self->kept.push_back(cp);
            }
        }
        self->flush_kept();
    }

    // ASCII needs no decoding: the same rules byte by byte, runs of kept
    // bytes appended whole.
    static bool ascii(Out& out, const char* p, size_t n) {
        // The whole input is checked before anything is written, so a false result leaves out
        // untouched and run() can start again with the decoder without doubling any output.
        for (size_t i = 0; i < n; ++i)
            if (static_cast<unsigned char>(p[i]) >= 0x80)
                return false;
        // Start of the bytes not yet written. For "a<b" the loop stops at index 1, writes "a",
        // moves run to 2 and writes "&lt;"; the append after the loop adds "b".
        size_t run = 0;
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            const char* entity = entity_for(c, Mode);
            if (!entity && allowed(c))
                continue;
            // Both an escaped and a dropped byte end the run; the dropped one simply has nothing
            // written in its place.
            append_out(out, p + run, i - run);
            run = i + 1;
            if (entity)
                append_out(out, entity, std::char_traits<char>::length(entity));
        }
        append_out(out, p + run, n - run);
        return true;
    }

    // Tries the byte-wise path first and decodes only when some byte is 0x80 or above. Empty input
    // writes nothing.
    static void run(Out& out, const char* utf8, size_t len) {
        if (!len || ascii(out, utf8, len))
            return;
        xml_escaper self{out, {}};
        xstd::llvm_convert_utf8_to_native_utf32(utf8, len, &code_points, &self);
        self.flush_kept();
    }
};

}  // namespace

void escape_xml_text(netbuf& out, const char* utf8, size_t len) {
    xml_escaper<netbuf, xml_escape_text>::run(out, utf8, len);
}
void escape_xml_text(std::string& out, const char* utf8, size_t len) {
    xml_escaper<std::string, xml_escape_text>::run(out, utf8, len);
}
void escape_xml_attribute(netbuf& out, const char* utf8, size_t len) {
    xml_escaper<netbuf, xml_escape_attribute>::run(out, utf8, len);
}
void escape_xml_attribute(std::string& out, const char* utf8, size_t len) {
    xml_escaper<std::string, xml_escape_attribute>::run(out, utf8, len);
}

// ---------------------------------------------------------------------------
// Writers

namespace {

// Leaves the tag open so that attributes can follow. The element_children event closes it with ">"
// and the element_end_empty event with "/>". The name is written unescaped.
template <class Out>
void write_begin(Out& out, const std::string& name) {
    append_out(out, "<", 1);
    append_out(out, name.data(), name.size());
}

// The leading space separates the attribute from the name or attribute before it. Only the value
// is escaped, so name a with value x"y comes out as a="x&quot;y"; an empty value still gets its
// pair of quotes.
template <class Out>
void write_attribute(Out& out, const std::string& name, const std::string& value) {
    append_out(out, " ", 1);
    append_out(out, name.data(), name.size());
    append_out(out, "=\"", 2);
    if (value.size())
        escape_xml_attribute(out, value.data(), value.size());
    append_out(out, "\"", 1);
}

template <class Out>
void write_end(Out& out, const std::string& name) {
    append_out(out, "</", 2);
    append_out(out, name.data(), name.size());
    append_out(out, ">", 1);
}

// The text goes out unescaped, so it must not contain the closing sequence itself. Text from the
// parser cannot, since states 51 to 53 end a comment at the first double hyphen.
template <class Out>
void write_comment(Out& out, const std::string& text) {
    append_out(out, "<!--", 4);
    append_out(out, text.data(), text.size());
    append_out(out, "-->", 3);
}

}  // namespace

void xml_write_buffer::xml_sax_element_begin(const std::string& name) { write_begin(*m_out, name); }
void xml_write_buffer::xml_sax_element_attribute(const std::string& name, const std::string& value) {
    write_attribute(*m_out, name, value);
}
// Completes the tag that write_begin left open. Calling it before the last attribute would push
// the remaining attributes into the content.
void xml_write_buffer::xml_sax_element_children() { m_out->append('>'); }
void xml_write_buffer::xml_sax_element_end(const std::string& name) { write_end(*m_out, name); }
void xml_write_buffer::xml_sax_element_end_empty() { m_out->append("/>", 2); }
void xml_write_buffer::xml_sax_text(const std::string& text) {
    escape_xml_text(*m_out, text.data(), text.size());
}
void xml_write_buffer::xml_sax_comment(const std::string& text) { write_comment(*m_out, text); }

// The same event-to-text mapping as the netbuf writer, sharing its templates; xml_normalize uses
// this one.
void xml_write_string::xml_sax_element_begin(const std::string& name) { write_begin(*m_out, name); }
void xml_write_string::xml_sax_element_attribute(const std::string& name, const std::string& value) {
    write_attribute(*m_out, name, value);
}
void xml_write_string::xml_sax_element_children() { m_out->push_back('>'); }
void xml_write_string::xml_sax_element_end(const std::string& name) { write_end(*m_out, name); }
void xml_write_string::xml_sax_element_end_empty() { m_out->append("/>", 2); }
void xml_write_string::xml_sax_text(const std::string& text) {
    escape_xml_text(*m_out, text.data(), text.size());
}
void xml_write_string::xml_sax_comment(const std::string& text) { write_comment(*m_out, text); }

// ---------------------------------------------------------------------------
// Parser

namespace {

// Longest element or attribute name in bytes. Going over this limit, value_limit or entity_limit
// makes push return false.
const size_t name_limit = 8192;
// Applies to attribute values and to comments, 524288 bytes each.
const size_t value_limit = 0x80000;
// Counts the bytes between "&" and ";", so an ampersand with no semicolon soon after it ends the
// parse.
const size_t entity_limit = 30;
// Not a limit but a delivery size: longer character data reaches the handler as several text
// events.
const size_t text_piece = 1024;

// Built by init_xml_sax at start-up; built on first use when a parse comes
// first, so that no parse ever sees an empty table.
const std::map<std::string, std::string>& entity_table() {
    static const std::map<std::string, std::string> table = {
        {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"},
    };
    return table;
}

// The variable-length UTF-8 form of up to 6 bytes.
void utf8_long_form(uint32_t v, std::string& out) {
    if (v < 0x80) {
        out.push_back(char(v));
        return;
    }
    // n is the total byte count and lead holds the marker bits of the first byte.
    int n;
    unsigned char lead;
    if (v < 0x800) {
        n = 2;
        lead = 0xc0;
    } else if (v < 0x10000) {
        n = 3;
        lead = 0xe0;
    } else if (v <= 0x1fffff) {
        n = 4;
        lead = 0xf0;
    } else if (v <= 0x3ffffff) {
        n = 5;
        lead = 0xf8;
    } else {
        n = 6;
        lead = 0xfc;
    }
    char bytes[6];
    // Fills from the last byte backwards, six bits at a time. For 0x20ac, n is 3: the last byte is
    // 0xac, the middle one 0x82, and the remaining 2 joins the lead 0xe0 to give 0xe2.
    for (int i = n - 1; i > 0; --i) {
        bytes[i] = char(0x80 | (v & 0x3f));
        v >>= 6;
    }
    // The mask keeps the payload bits that fit beside the marker: five when n is 2, one when n is
    // 6.
    bytes[0] = char(lead | (v & (0x7f >> n)));
    out.append(bytes, size_t(n));
}

}  // namespace

void init_xml_sax() {
    entity_table();
}

// Empties the buffers but leaves m_state alone, so states can call it in the middle of a document.
void xml_sax_parser::clear() {
    m_text.clear();
    m_entity.clear();
    m_attribute_name.clear();
}

// All or nothing: when the limit would be passed the buffer stays as it was. Reaching the limit
// exactly is accepted.
bool xml_sax_parser::append(std::string& buffer, const char* bytes, size_t n, size_t limit) {
    if (buffer.size() + n > limit)
        return false;
    buffer.append(bytes, n);
    return true;
}

// The entity name in m_entity, decoded onto the text buffer (attribute
// values are limited, character data is not).
bool xml_sax_parser::decode_entity() {
    std::string decoded;
    const std::string& name = m_entity;
    if (name.empty())
        return true;
    if (name[0] != '#') {
        // A name that is not in the table leaves decoded empty, so the reference adds nothing to
        // the text.
        auto it = entity_table().find(name);
        if (it != entity_table().end())
            decoded = it->second;
    } else {
        bool hex = name.size() > 1 && name[1] == 'x';
        // Index of the first digit, after "#" or "#x". For "#x41" the loop computes 4 * 16 + 1 =
        // 65, which is appended as "A".
        size_t first = hex ? 2 : 1;
        if (first >= name.size()) {
            decoded.push_back('\0');
        } else {
            uint32_t v = 0;
            for (size_t i = first; i < name.size(); ++i)
                v = hex ? v * 16 + uint32_t(xstd::dehex(name[i]))
                        : v * 10 + uint32_t(static_cast<unsigned char>(name[i]) - '0');
            utf8_long_form(v, decoded);
        }
    }
    // State 145 means the reference stands in an attribute value, 211 in character data. The
    // caller must therefore change m_state only after this returns.
    size_t limit = m_state == 145 ? value_limit : SIZE_MAX;
    return append(m_text, decoded.data(), decoded.size(), limit);
}

// Hands over the collected text in mid-run. With "ab\r" waiting, "ab" is sent and the CR opens the
// next piece, where an LF that follows can still be paired with it.
void xml_sax_parser::deliver_text(xml_sax_events* events) {
    // A CR at the end stays, so that a CR LF pair is never split.
    std::string held;
    if (!m_text.empty() && m_text.back() == '\r') {
        held = "\r";
        m_text.pop_back();
    }
    std::string piece;
    piece.swap(m_text);
    m_text.swap(held);
    xml_sax_events::prepare_text(piece);
    events->xml_sax_text(piece);
}

// A state machine over bytes. State and buffers live in the object, so a document may be split at
// any byte between calls. A branch that does not advance i leaves the same byte for the next
// state. On false the rest of data is unread, but events already sent stay sent.
bool xml_sax_parser::push(xml_sax_events* ev, const char* data, size_t len) {
    size_t i = 0;
    while (i < len) {
        char c = data[i];
        switch (m_state) {
        // Processing instructions and declarations return here, so whitespace after them is
        // dropped. Elements and comments return to state 10 instead, where whitespace counts as
        // text.
        case 0:
            if (xml_whitespace(c)) {
                ++i;
            } else {
                m_state = 10;
            }
            break;
        case 10:
            clear();
            m_state = 11;
            break;
        case 11:
            if (c == '<') {
                m_state = 100;
                ++i;
            } else {
                m_state = 200;
            }
            break;
        // Reached after the ">" of a start tag. The children event waits for one or two more
        // bytes, because an end tag right behind makes the element empty and is reported just like
        // the "/>" form.
        case 20:
            if (c == '<') {
                m_state = 21;
                ++i;
            } else {
                m_state = 200;
                ev->xml_sax_element_children();
            }
            break;
        case 21:
            if (c == '/') {
                m_state = 22;
                ++i;
                ev->xml_sax_element_end_empty();
            } else {
                // The byte is not consumed: it is the first one after "<", and state 100 has to
                // examine it.
                m_state = 100;
                ev->xml_sax_element_children();
            }
            break;
        // Skips the rest of the end tag; end_empty has already reported the element's end.
        case 22:
            if (c == '>')
                m_state = 10;
            ++i;
            break;
        case 30:
            if (c == '?')
                m_state = 31;
            ++i;
            break;
        case 31:
            if (c == '>')
                m_state = 0;
            else if (c != '?')
                m_state = 30;
            ++i;
            break;
        // Follows "<!". A hyphen starts a comment; anything else is skipped in state 41 without an
        // event.
        case 40:
            if (c == '-') {
                m_state = 50;
                ++i;
            } else {
                m_state = 41;
            }
            break;
        case 41:
            if (c == '>')
                m_state = 0;
            ++i;
            break;
        case 50:
            m_state = 51;
            ++i;
            break;
        case 51:
            if (c == '-') {
                m_state = 52;
            } else if (!append(m_text, &c, 1, value_limit)) {
                return false;
            }
            ++i;
            break;
        // One hyphen has been seen but not stored, since it may begin the end of the comment. For
        // "a-b" it is put back together with the b.
        case 52:
            if (c == '-') {
                m_state = 53;
            } else {
                const char pair[2] = {'-', c};
                if (!append(m_text, pair, 2, value_limit))
                    return false;
                m_state = 51;
            }
            ++i;
            break;
        case 53: {
            ++i;
            m_state = 10;
            std::string text;
            text.swap(m_text);
            xml_sax_events::prepare_text(text);
            ev->xml_sax_comment(text);
            break;
        }
        case 100:
            clear();
            if (c == '!') {
                m_state = 40;
                ++i;
            } else if (c == '?') {
                m_state = 30;
                ++i;
            } else {
                m_state = 110;
            }
            break;
        // The first byte tells an end tag from a start tag. The byte that ends a start tag's name
        // is left unread, so that state 130 can see a ">" or "/" there.
        case 110:
            if (m_text.empty()) {
                if (c == '/')
                    m_state = 111;
                else
                    m_text.push_back(c);
                ++i;
            } else if (xml_whitespace(c) || c == '/' || c == '>') {
                m_state = 120;
                // The handler gets m_text itself, which state 120 clears on the next pass; a
                // handler that needs the name later has to copy it.
                ev->xml_sax_element_begin(m_text);
            } else {
                if (!append(m_text, &c, 1, name_limit))
                    return false;
                ++i;
            }
            break;
        case 111:
            clear();
            m_state = 112;
            break;
        case 112:
            if (c == '>') {
                ++i;
                m_state = 10;
                ev->xml_sax_element_end(m_text);
            } else {
                // Whitespace inside an end tag is dropped, so a space before the ">" does not
                // become part of the name.
                if (!xml_whitespace(c) && !append(m_text, &c, 1, name_limit))
                    return false;
                ++i;
            }
            break;
        case 113:
            ++i;
            m_state = 10;
            ev->xml_sax_element_end_empty();
            break;
        // Entered after the element name and again after each attribute value, so every attribute
        // starts with empty buffers.
        case 120:
            clear();
            m_state = 130;
            break;
        // With no name begun, the byte either ends the tag, is skipped as whitespace or starts a
        // name. The byte that ends a name stays unread because state 140 must find the "=".
        case 130:
            if (m_attribute_name.empty()) {
                if (c == '>')
                    m_state = 20;
                else if (c == '/')
                    m_state = 113;
                else if (!xml_whitespace(c))
                    m_attribute_name.push_back(c);
                ++i;
            } else if (xml_whitespace(c) || c == '=') {
                m_state = 140;
            } else {
                if (!append(m_attribute_name, &c, 1, name_limit))
                    return false;
                ++i;
            }
            break;
        // Everything up to "=" and then up to the opening quote is skipped, which allows spaces on
        // both sides of the "=".
        case 140:
            if (c == '=')
                m_state = 141;
            ++i;
            break;
        case 141:
            if (c == '"')
                m_state = 142;
            ++i;
            break;
        // clear() would not do here: it would also erase m_attribute_name, which is needed when
        // the value ends.
        case 142:
            m_text.clear();
            m_entity.clear();
            m_state = 143;
            break;
        case 143:
            if (c == '&') {
                m_state = 144;
                ++i;
            } else if (c == '"') {
                ++i;
                // The state is set and the value moved out before the handler is called, so the
                // parser is already consistent during the two events.
                m_state = 120;
                std::string value;
                value.swap(m_text);
                ev->xml_sax_prepare(value);
                ev->xml_sax_element_attribute(m_attribute_name, value);
            } else {
                if (!append(m_text, &c, 1, value_limit))
                    return false;
                ++i;
            }
            break;
        case 144:
            m_entity.clear();
            m_state = 145;
            break;
        // Shared by references in attribute values (145) and in character data (211); they differ
        // in the limit applied and in the state they return to.
        case 145:
        case 211:
            if (c == ';') {
                if (!decode_entity())
                    return false;
                m_state = m_state == 145 ? 143 : 201;
            } else if (!append(m_entity, &c, 1, entity_limit)) {
                return false;
            }
            ++i;
            break;
        // Clearing is kept apart from state 201 because references return to 201 and must find the
        // text collected before them.
        case 200:
            clear();
            m_state = 201;
            break;
        case 201:
            if (c == '<') {
                ++i;
                m_state = 100;
                // The "<" shows that no LF can follow a trailing CR, so the whole remainder can be
                // normalised now. Empty text produces no event.
                xml_sax_events::prepare_text(m_text);
                if (!m_text.empty()) {
                    std::string text;
                    text.swap(m_text);
                    ev->xml_sax_text(text);
                }
            } else {
                if (m_text.size() >= text_piece)
                    deliver_text(ev);
                if (c == '&') {
                    m_state = 210;
                    ++i;
                } else {
                    // Plain character data runs to the next special byte.
                    size_t end = i + 1;
                    // Bytes left until the piece is full: with 1000 collected, at most 24 more are
                    // taken, and the next byte triggers deliver_text.
                    size_t room = text_piece > m_text.size() ? text_piece - m_text.size() : 1;
                    // Comparing the remaining length first keeps stop within data.
                    size_t stop = len - i > room ? i + room : len;
                    while (end < stop && data[end] != '<' && data[end] != '&')
                        ++end;
                    m_text.append(data + i, end - i);
                    i = end;
                }
            }
            break;
        case 210:
            m_entity.clear();
            m_state = 211;
            break;
        // Consuming the byte guarantees that the loop ends even in a state with no case of its
        // own.
        default:
            ++i;
            break;
        }
    }
    return true;
}

// Call after the last push: text at the very end has no "<" behind it to trigger its event. Markup
// cut off in the middle is discarded, and the result is true regardless, so it does not show that
// the document was complete.
bool xml_sax_parser::finish(xml_sax_events* events) {
    if (m_state == 201 && !m_text.empty()) {
        std::string text;
        text.swap(m_text);
        events->xml_sax_text(text);
    }
    clear();
    return true;
}

// Uses a fresh parser for each call. After a failure finish is skipped, but the handler has
// already received the events up to that point.
bool xml_sax_parser::parse_memory(xml_sax_events* events, const char* data, size_t len) {
    xml_sax_parser parser;
    bool ok = parser.push(events, data, len);
    if (ok)
        parser.finish(events);
    return ok;
}

bool xml_sax_parser::parse_memory(xml_sax_events* events, const std::string& data) {
    return parse_memory(events, data.data(), data.size());
}

// Rewrites the document through the parser and the string writer. Processing instructions and
// declarations vanish because they raise no events, and spacing inside tags becomes uniform. The
// result is built in a separate string, so xml is unchanged when parsing fails.
bool xml_normalize(std::string& xml) {
    std::string out;
    xml_write_string writer(&out);
    if (!xml_sax_parser::parse_memory(&writer, xml))
        return false;
    xml.swap(out);
    return true;
}

}  // namespace tovu
