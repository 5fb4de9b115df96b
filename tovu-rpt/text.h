// Text and parsing helpers over byte strings (UTF-8 or raw bytes).
//
// Number formatting for logs and the user interface, line and key=value
// parsing (the layer beneath the signed key=value files and the configuration
// readers), splitting, joining and replacing, and the two escapers that make
// text safe inside HTML and inside JavaScript/JSON string literals. Nothing
// here keeps state between calls. Names outside namespace tovu are global on
// purpose: they are the framework's everyday vocabulary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <ios>
#include <map>
#include <sstream>
#include <string>
#include <vector>

class netbuf;

namespace tovu {

// A borrowed run of bytes: a pointer and a length. It owns nothing.
struct string_ref {
    const char* ptr = nullptr;
    size_t len = 0;

    string_ref() = default;
    string_ref(const char* p, size_t n) : ptr(p), len(n) {}
    string_ref(const std::string& s) : ptr(s.data()), len(s.size()) {}

    const char* begin() const { return ptr; }
    const char* end() const { return ptr + len; }
    size_t size() const { return len; }
    bool empty() const { return len == 0; }
    std::string str() const { return std::string(ptr, len); }
};

}  // namespace tovu

// Builds a text from bytes that arrive one at a time: the first N stay in
// inline storage; byte N+1 moves them to a heap string, which then takes
// every further byte. At most one heap string per builder.
template <size_t N>
class mini_char {
public:
    mini_char() = default;
    mini_char(const mini_char&) = delete;
    mini_char& operator=(const mini_char&) = delete;
    ~mini_char() { delete m_heap; }

    void append(char c) {
        if (m_heap) {
            m_heap->push_back(c);
        } else if (m_end < N) {
            m_inline[m_end++] = c;
        } else {
            m_heap = new std::string(m_inline, N);
            m_heap->push_back(c);
        }
    }
    void clear() {
        delete m_heap;
        m_heap = nullptr;
        m_end = 0;
    }
    size_t size() const { return m_heap ? m_heap->size() : m_end; }
    bool empty() const { return size() == 0; }
    // Whether the inline storage overflowed into a heap string.
    bool on_heap() const { return m_heap != nullptr; }

    std::string str() const { return m_heap ? *m_heap : std::string(m_inline, m_end); }
    operator std::string() const { return str(); }

private:
    char m_inline[N];
    size_t m_end = 0;
    std::string* m_heap = nullptr;
};

// The UTF-8 byte order mark EF BB BF and its length.
extern __attribute__((visibility("default"))) const char g_tovu_bom_utf8[3];
extern __attribute__((visibility("default"))) const size_t g_tovu_bom_utf8_sizeof;

namespace tovu {

// value as a stream writes it in base 8, 10 or 16 (lower-case digits, no
// prefix; any other base writes decimal), padded in front (in front of a
// minus sign too) with fill up to width. A negative int in base 8 or 16 is its
// 32-bit two's complement. An unsigned char is written as a number.
template <typename T>
std::string fnum(T value, int base = 10, char fill = ' ', unsigned width = 0) {
    std::ostringstream s;
    if (base == 8)
        s << std::oct;
    else if (base == 16)
        s << std::hex;
    if (width) {
        s.fill(fill);
        s.width(width);
    }
    s << +value;
    return s.str();
}

// fnum of an int without padding.
std::string itoa(int value, int base = 10);
// The decimal int at the start of text (blanks skipped); 0 when none, the
// nearest int limit when out of range.
int atoi(const std::string& text);
// An IPv4 address whose first octet is the high byte, as "a.b.c.d".
std::string addr_as_string(uint32_t address);
// A count for display in tenths, cut not rounded: 1536 -> "1.5 K<unit>".
std::string nice_unit(uint64_t value, const std::string& unit, uint64_t base);
// nice_unit with "B" (or "B/s" for a rate) and the base 1024.
std::string nice_bytes(uint64_t value, bool rate = false);

// text as a JavaScript (and JSON) string literal: printable ASCII except
// " & ' < > and backslash stays; every other UTF-16 unit of the text is
// written as \uXXXX (lower-case hex), characters above U+FFFF as their
// surrogate pair. Malformed UTF-8 bytes are dropped. When the conversion
// fails, no_throw gives "?" between quotes instead of propagating.
std::string js_string(const std::string& text, bool no_throw, bool double_quote);
// The same literal appended to out, written straight into reserved room.
void js_string_append(netbuf& out, const std::string& text, bool no_throw, bool double_quote);

}  // namespace tovu

// The first LF or CR at or after pos (or end). pos moves to the start of the
// next line: past LF, past CR and one LF right after it, or to end.
template <typename It>
It find_eol(It& pos, It end) {
    for (It i = pos; i != end; ++i) {
        if (*i == '\n') {
            pos = i;
            ++pos;
            return i;
        }
        if (*i == '\r') {
            pos = i;
            ++pos;
            if (pos != end && *pos == '\n')
                ++pos;
            return i;
        }
    }
    pos = end;
    return end;
}

// Appends every line of text (without its LF, CR or CRLF) to lines, after a
// leading byte order mark. A final line end adds no empty last line.
void get_lines(const std::string& text, std::vector<std::string>& lines);
// In place: strips leading and trailing tab, LF, CR and space.
void trim(std::string& text);

typedef std::map<std::string, std::string> kv_map;
typedef std::map<std::string, kv_map> kv_sections;
typedef std::map<std::string, std::vector<std::string>> section_lines;

// One key=value line into map, split at eq (or the first "=" when eq is
// npos); key and value trimmed. An empty line does nothing; a line without
// "=" or with an empty key throws "parse_map_line".
void parse_map_line(kv_map& map, const std::string& line, size_t eq = std::string::npos);
// Every line of text up to its first NUL byte through parse_map_line; empty
// lines are skipped, any other bad line throws and keeps what was stored.
void parse_map(kv_map& map, const std::string& text);
// Lines grouped under "[name]" headers (leading blanks allowed, text after
// "]" ignored); lines before the first header go to the section "".
void parse_sections(section_lines& sections, const std::vector<std::string>& lines);
// Sectioned key=value lines, section by section in name order; lines without
// "=" are skipped, one with "=" but an empty key throws "parse_map_line".
// Returns true otherwise.
bool parse_map_2(kv_sections& sectioned, const std::vector<std::string>& lines);
// key=value\n for every entry in key order: the bytes signatures cover.
std::string join_map(const kv_map& map);

// Takes the next token off the front of text: copies of sep at the front are
// skipped, the token ends at the next sep (which is removed too). Throws
// "strtok" when nothing but separators was left.
std::string strtok(std::string& text, const std::string& sep);
// {before, after} the first sep; {text} when sep does not occur.
std::vector<std::string> split_string(const std::string& text, const std::string& sep);
// Appends the pieces between separators, empty ones included (always at
// least one piece).
void tokenize(std::vector<std::string>& out, const std::string& text, char sep);
// Every character of seps is a separator; empty seps gives text whole.
void tokenize(std::vector<std::string>& out, const std::string& text, const std::string& seps);
// As tokenize, but empty pieces are dropped.
void get_tokens(std::vector<std::string>& out, const std::string& text, char sep);
void get_tokens(std::vector<std::string>& out, const std::string& text, const std::string& seps);
// items[first .. first+count) (clipped to the end) joined with sep.
std::string join_ntokens(const std::string& sep, const std::vector<std::string>& items,
                         size_t first = 0, size_t count = std::string::npos);
std::string join_tokens(const std::string& sep, const std::vector<std::string>& items);
// Replaces every occurrence of from, left to right; replaced text is not
// searched again. True when anything was replaced. An empty from replaces
// nothing.
bool replace_all(std::string& text, const std::string& from, const std::string& to);
bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& suffix);
// ASCII letters compared without case.
bool starts_with_ignores_case(const std::string& text, const std::string& prefix);

// & < > " ' as &amp; &lt; &gt; &quot; &#39;; every other byte unchanged.
std::string escape_html(const std::string& text);
void escape_html(std::string& out, const std::string& text);
// Appends ' name="<escaped value>"' to tag; the name is not escaped.
void add_attribute_html(std::string& tag, const std::string& name, const std::string& value);
