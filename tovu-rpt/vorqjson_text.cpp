// vorqjson::element outside forms: JSON text, the binary tovu_packet form and
// the two readable dumps.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/vorqjson.h"

namespace vorqjson {

namespace {

// Readers refuse trees nested deeper than this: no path reaches deeper, and
// code that walks a peer's tree recursively must not exhaust its stack.
const int max_depth = 512;

// ---------------------------------------------------------------------------
// Text writer

// Printable ASCII that a literal carries as it is (constant-initialised, so
// usable from other static initialisers).
struct plain_table {
    bool plain[256];
};
constexpr plain_table make_plain_table() {
    plain_table t{};
    for (int c = 0x20; c <= 0x7e; ++c)
        t.plain[c] = c != '"' && c != '&' && c != '\'' && c != '<' && c != '>' && c != '\\';
    return t;
}
constexpr plain_table g_plain = make_plain_table();

// Collects text in a string; with a buffer, hands full pieces over to it so
// that large trees are not held twice.
class text_out {
public:
    explicit text_out(netbuf* nb) : m_nb(nb) {
        if (nb)
            m_text.reserve(piece + 1024);
    }

    std::string& text() { return m_text; }

    void put(char c) { m_text.push_back(c); }
    void put(const char* p, size_t n) { m_text.append(p, n); }
    void put(const std::string& s) { m_text.append(s); }

    void number(long long v) {
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, v);
        m_text.append(digits, r.ptr);
    }

    // The literal of UTF-8 text as the framework's literal writer makes it
    // (tovu::js_string): UTF-16 units, every unit that is not plain ASCII as
    // \uXXXX, malformed UTF-8 dropped as the lenient decoder drops it.
    void literal(const char* p, size_t n) {
        m_text.push_back('"');
        size_t i = 0;
        while (i < n) {
            size_t run = i;
            while (run < n && g_plain.plain[static_cast<unsigned char>(p[run])])
                ++run;
            m_text.append(p + i, run - i);
            i = run;
            if (i >= n)
                break;
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (c < 0x80) {
                unit(c);
                ++i;
                continue;
            }
            size_t len = c <= 0xbf ? 1 : c <= 0xdf ? 2 : c <= 0xef ? 3 : c <= 0xf7 ? 4 : c <= 0xfb ? 5 : 6;
            if (n - i < len)
                break;  // a sequence cut off by the end takes the rest with it
            uint32_t cp = 0;
            if (!well_formed(reinterpret_cast<const unsigned char*>(p + i), len, cp)) {
                ++i;  // only the lead byte is dropped
                continue;
            }
            if (cp >= 0x10000) {
                cp -= 0x10000;
                unit(0xd800 + (cp >> 10));
                unit(0xdc00 + (cp & 0x3ff));
            } else {
                unit(cp);
            }
            i += len;
        }
        m_text.push_back('"');
    }

    static bool well_formed(const unsigned char* s, size_t len, uint32_t& cp) {
        auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xbf; };
        switch (len) {
        case 2:
            if (s[0] < 0xc2 || !cont(s[1]))
                return false;
            cp = uint32_t(s[0] & 0x1f) << 6 | (s[1] & 0x3f);
            return true;
        case 3: {
            unsigned char lo = s[0] == 0xe0 ? 0xa0 : 0x80;
            unsigned char hi = s[0] == 0xed ? 0x9f : 0xbf;
            if (s[1] < lo || s[1] > hi || !cont(s[2]))
                return false;
            cp = uint32_t(s[0] & 0x0f) << 12 | uint32_t(s[1] & 0x3f) << 6 | (s[2] & 0x3f);
            return true;
        }
        case 4: {
            if (s[0] > 0xf4)
                return false;
            unsigned char lo = s[0] == 0xf0 ? 0x90 : 0x80;
            unsigned char hi = s[0] == 0xf4 ? 0x8f : 0xbf;
            if (s[1] < lo || s[1] > hi || !cont(s[2]) || !cont(s[3]))
                return false;
            cp = uint32_t(s[0] & 0x07) << 18 | uint32_t(s[1] & 0x3f) << 12 | uint32_t(s[2] & 0x3f) << 6 |
                 (s[3] & 0x3f);
            return true;
        }
        default:
            return false;  // stray continuation bytes, five- and six-byte forms
        }
    }

    void unit(uint32_t u) {
        static const char hex[] = "0123456789abcdef";
        char esc[6] = {'\\', 'u', hex[(u >> 12) & 15], hex[(u >> 8) & 15], hex[(u >> 4) & 15], hex[u & 15]};
        m_text.append(esc, 6);
    }
    void literal(const std::string& s) { literal(s.data(), s.size()); }

    // Shares the buffer's chunks when writing into a buffer.
    void raw_buffer(const netbuf& b) {
        if (m_nb) {
            flush();
            m_nb->append(b);
        } else {
            m_text.append(b.to_string());
        }
    }

    void maybe_flush() {
        if (m_nb && m_text.size() >= piece)
            flush();
    }
    void flush() {
        if (m_nb && !m_text.empty()) {
            m_nb->append_move(m_text, false);
            m_text.clear();
            m_text.reserve(piece + 1024);
        }
    }

private:
    static const size_t piece = 64 * 1024;
    netbuf* m_nb;
    std::string m_text;
};

// Where a walk stands in one open array or object: the entries not taken
// yet.
struct open_container {
    const element* next;  // array: the next item, up to end
    const element* end;
    object_type::const_iterator entry;  // object: the next entry, up to entries_end
    object_type::const_iterator entries_end;
    bool object;

    explicit open_container(const array_type& a)
        : next(a.data()), end(a.data() + a.size()), object(false) {}
    explicit open_container(const object_type& o)
        : next(nullptr), end(nullptr), entry(o.begin()), entries_end(o.end()), object(true) {}
    bool done() const { return object ? entry == entries_end : next == end; }
};

// The open levels of a walk: the first ones in place, so that small trees
// need no allocation, deeper ones on the heap.
template <class T, size_t N = 32>
class level_stack {
    static_assert(std::is_trivially_destructible<T>::value, "levels are dropped without destruction");

public:
    level_stack() = default;
    level_stack(const level_stack&) = delete;
    level_stack& operator=(const level_stack&) = delete;

    bool empty() const { return m_size == 0; }
    T& back() { return *m_top; }
    template <class... A>
    T& emplace_back(A&&... args) {
        if (m_size < N) {
            m_top = new (m_inline + m_size * sizeof(T)) T(std::forward<A>(args)...);
        } else {
            m_more.emplace_back(std::forward<A>(args)...);
            m_top = &m_more.back();
        }
        ++m_size;
        return *m_top;
    }
    void pop_back() {
        if (--m_size >= N)
            m_more.pop_back();
        m_top = m_size == 0 ? nullptr : m_size <= N ? slot(m_size - 1) : &m_more.back();
    }

private:
    T* slot(size_t i) { return std::launder(reinterpret_cast<T*>(m_inline + i * sizeof(T))); }

    alignas(T) unsigned char m_inline[N * sizeof(T)];
    std::vector<T> m_more;
    size_t m_size = 0;
    T* m_top = nullptr;
};

// Depth first over a tree with a stack of its own, as copying and freeing
// go: a tree built in code may be nested far deeper than a thread's stack
// could recurse. w.enter(e, open) writes e whole, or opens it, pushes its
// level and returns the value to enter next; w.next(level), called each time
// a value inside the level is done, returns the next one or null;
// w.close(level) ends the container before its level is dropped.
template <class Walker>
void walk(const element& root, Walker& w) {
    level_stack<typename Walker::level> open;
    const element* e = &root;
    for (;;) {
        e = w.enter(*e, open);
        while (!e) {
            if (open.empty())
                return;
            typename Walker::level& top = open.back();
            e = w.next(top);
            if (!e) {
                w.close(top);
                open.pop_back();
            }
        }
    }
}

class text_writer {
public:
    typedef open_container level;
    explicit text_writer(text_out& out) : m_out(out) {}

    const element* enter(const element& e, level_stack<level>& open) {
        switch (e.type()) {
        case element::type_null:
            m_out.put("null", 4);
            break;
        case element::type_string:
            m_out.literal(*e.c_string());
            break;
        case element::type_number:
            m_out.number(*e.c_number());
            break;
        case element::type_array: {
            const array_type& a = *e.c_array();
            m_out.put('[');
            if (a.empty()) {
                m_out.put(']');
                break;
            }
            open.emplace_back(a);
            return open.back().next++;
        }
        case element::type_object: {
            const object_type& o = *e.c_object();
            m_out.put('{');
            if (o.empty()) {
                m_out.put('}');
                break;
            }
            open.emplace_back(o);
            return entry(open.back());
        }
        case element::type_raw_javascript:
            m_out.put(*e.c_string());
            break;
        case element::type_binary:
            m_out.literal(e.c_netbuf()->to_string());
            break;
        case element::type_raw_javascript_nb:
            m_out.raw_buffer(*e.c_netbuf());
            break;
        default:
            throw tovu::exception::function("to_javascript");
        }
        m_out.maybe_flush();
        return nullptr;
    }
    const element* next(level& l) {
        if (l.done())
            return nullptr;
        m_out.put(',');
        return l.object ? entry(l) : l.next++;
    }
    void close(level& l) {
        m_out.put(l.object ? '}' : ']');
        m_out.maybe_flush();
    }

private:
    const element* entry(level& l) {
        const auto& entry = *l.entry++;
        m_out.literal(entry.first);
        m_out.put(':');
        return &entry.second;
    }

    text_out& m_out;
};

void write_text(const element& root, text_out& out) {
    text_writer w(out);
    walk(root, w);
}

// ---------------------------------------------------------------------------
// Text reader

[[noreturn]] void reject() {
    throw tovu::exception::function("parse_json");
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexval(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;  // lenient: a non-digit counts as 0
}

// "\u" at p[i] with at least four characters after the "u".
bool u_escape_at(const char* p, size_t i, size_t n) {
    return i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u';
}

uint32_t unit_at(const char* p, size_t i) {
    return uint32_t(hexval(p[i + 2]) << 12 | hexval(p[i + 3]) << 8 | hexval(p[i + 4]) << 4 | hexval(p[i + 5]));
}

// Decodes the escapes of a collected string: "\uXXXX" (surrogate pairs
// joined, a lone surrogate becoming U+FFFD so that the result stays valid
// UTF-8) and the standard JSON escapes. Other backslash sequences, and a
// "\u" with fewer than four characters after it, stay as written.
void decode_escapes(const char* p, size_t n, std::string& out) {
    out.clear();
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const char* bs = static_cast<const char*>(std::memchr(p + i, '\\', n - i));
        if (!bs) {
            out.append(p + i, n - i);
            break;
        }
        size_t at = size_t(bs - p);
        out.append(p + i, at - i);
        i = at;
        if (i + 1 >= n) {
            out.push_back('\\');
            ++i;
            continue;
        }
        char c = p[i + 1];
        if (c == 'u') {
            if (!u_escape_at(p, i, n)) {
                out.append(p + i, n - i);
                break;
            }
            uint32_t unit = unit_at(p, i);
            i += 6;
            if (unit >= 0xd800 && unit < 0xdc00 && u_escape_at(p, i, n)) {
                uint32_t low = unit_at(p, i);
                if (low >= 0xdc00 && low < 0xe000) {
                    xstd::put_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
                    i += 6;
                    continue;
                }
            }
            xstd::put_utf8(out, unit >= 0xd800 && unit < 0xe000 ? 0xfffd : unit);
            continue;
        }
        char decoded;
        switch (c) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case '\'': decoded = '\''; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default:
            out.push_back('\\');
            out.push_back(c);
            i += 2;
            continue;
        }
        out.push_back(decoded);
        i += 2;
    }
}

// The string that opens at text[pos] with its quote character, which also
// closes it; a backslash protects the character after it. Returns the
// position after the closing quote; rejects an unterminated string.
size_t read_string(const char* text, size_t pos, size_t len, std::string& out) {
    char quote = text[pos];
    size_t start = pos + 1;
    // Most strings hold no backslash: find the closing quote directly.
    const char* close = static_cast<const char*>(std::memchr(text + start, quote, len - start));
    if (close && !std::memchr(text + start, '\\', size_t(close - (text + start)))) {
        out.assign(text + start, size_t(close - (text + start)));
        return size_t(close - text) + 1;
    }
    size_t i = start;
    bool escaped = false;
    while (i < len) {
        char c = text[i];
        if (c == quote)
            break;
        if (c == '\\') {
            escaped = true;
            i += 2;
        } else {
            ++i;
        }
    }
    if (i >= len)
        reject();
    if (escaped)
        decode_escapes(text + start, i - start, out);
    else
        out.assign(text + start, i - start);
    return i + 1;
}

struct frame {
    enum kind_t : uint8_t { fresh, array, object, number };
    element* e;
    kind_t kind;
    bool negative;
    bool key_pending;
    uint64_t value;
    std::string key;

    explicit frame(element* e) : e(e), kind(fresh), negative(false), key_pending(false), value(0) {}
};

void finish_number(frame& f) {
    uint64_t v = f.negative ? uint64_t(0) - f.value : f.value;
    *f.e->make_number() = static_cast<long long>(v);
}

}  // namespace

// ---------------------------------------------------------------------------

void element::to_javascript(netbuf& out) const {
    text_out w(&out);
    write_text(*this, w);
    w.flush();
}

std::string element::to_javascript() const {
    text_out w(nullptr);
    write_text(*this, w);
    return std::move(w.text());
}

void element::parse_json(element& out, const char* text, int length) {
    out = element();
    size_t len = length > 0 && text ? size_t(length) : 0;
    std::vector<frame> stack;
    stack.reserve(16);
    stack.emplace_back(&out);
    int depth = 0;
    size_t pos = 0;
    while (pos < len && !stack.empty()) {
        frame& f = stack.back();
        char c = text[pos];
        switch (f.kind) {
        case frame::fresh:
            if (blank(c)) {
                ++pos;
            } else if (c == '"' || c == '\'') {
                std::string* s = f.e->make_string();
                pos = read_string(text, pos, len, *s);
                stack.pop_back();
            } else if (c == '[' || c == '{') {
                if (++depth > max_depth)
                    reject();
                if (c == '[') {
                    f.e->make_array();
                    f.kind = frame::array;
                } else {
                    f.e->make_object();
                    f.kind = frame::object;
                }
                ++pos;
            } else if (c == 'n') {
                if (len - pos < 4 || std::memcmp(text + pos, "null", 4) != 0)
                    reject();
                pos += 4;
                stack.pop_back();
            } else if (c == '-') {
                f.kind = frame::number;
                f.negative = true;
                ++pos;
            } else if (c >= '0' && c <= '9') {
                f.kind = frame::number;
            } else {
                reject();
            }
            break;
        case frame::number: {
            // Digits accumulate modulo 2^64; the first other character ends
            // the number and belongs to the enclosing element.
            uint64_t v = f.value;
            while (pos < len && text[pos] >= '0' && text[pos] <= '9')
                v = v * 10 + uint64_t(text[pos++] - '0');
            // Either a non-digit follows or the input ended on a digit: the
            // number is complete ("-" alone at the end never gets here).
            f.value = v;
            finish_number(f);
            stack.pop_back();
            break;
        }
        case frame::array:
            if (c == ']') {
                --depth;
                stack.pop_back();
                ++pos;
            } else if (blank(c) || c == ',') {
                ++pos;
            } else {
                array_type* a = f.e->make_array();
                a->emplace_back();
                element* child = &a->back();
                stack.emplace_back(child);
            }
            break;
        case frame::object:
            if (f.key_pending) {
                if (c != ':')
                    reject();
                ++pos;
                // Keys usually arrive in ascending order: hint at the end.
                object_type* o = f.e->make_object();
                element& entry = o->try_emplace(o->end(), std::move(f.key))->second;
                entry = element();
                f.key_pending = false;
                f.key.clear();
                stack.emplace_back(&entry);
            } else if (c == '}') {
                --depth;
                stack.pop_back();
                ++pos;
            } else if (blank(c) || c == ',') {
                ++pos;
            } else if (c == '"' || c == '\'') {
                pos = read_string(text, pos, len, f.key);
                f.key_pending = true;
            } else {
                reject();
            }
            break;
        }
    }
    if (!stack.empty())
        reject();
}

// ---------------------------------------------------------------------------
// Binary form

namespace {

enum tag : int { tag_null = 0, tag_bytes = 1, tag_array = 2, tag_object = 3, tag_number = 4 };

// Collects the binary form in a string and hands full pieces to the buffer
// (by adopting the string's memory); byte values go straight to the buffer
// as views.
class packet_out {
public:
    explicit packet_out(netbuf& dst) : m_dst(dst) { m_text.reserve(piece + 64); }
    ~packet_out() = default;

    void tag(int t) { tovu_packet<int>::push(m_text, t); }
    void count(size_t n) { tovu_packet<unsigned long>::push(m_text, static_cast<unsigned long>(n)); }
    void bytes(const std::string& s) { tovu_packet<std::string>::push(m_text, s); }
    void bytes(const netbuf& b) {
        flush();
        tovu_packet<netbuf>::push(m_dst, b);
    }
    void number(long long v) { tovu_packet<long long>::push(m_text, v); }

    void maybe_flush() {
        if (m_text.size() >= piece)
            flush();
    }
    void flush() {
        if (!m_text.empty()) {
            m_dst.append_move(m_text, false);
            m_text.clear();
            m_text.reserve(piece + 64);
        }
    }

private:
    static const size_t piece = 64 * 1024;
    netbuf& m_dst;
    std::string m_text;
};

// Post-order: the items of an array from the last to the first, each entry
// of an object as its value and then its key, then the count and the tag.
class packet_writer {
public:
    struct level {
        const element* next;  // array: the item pushed last, moving to first
        const element* first;
        object_type::const_iterator entry;  // object: the entry whose value is pushed
        object_type::const_iterator entries_end;
        size_t size;
        bool object;
    };
    explicit packet_writer(packet_out& out) : m_out(out) {}

    const element* enter(const element& e, level_stack<level>& open) {
        switch (e.type()) {
        case element::type_null:
            m_out.tag(tag_null);
            break;
        case element::type_string:
            m_out.bytes(*e.c_string());
            m_out.tag(tag_bytes);
            m_out.maybe_flush();
            break;
        case element::type_binary:
            m_out.bytes(*e.c_netbuf());
            m_out.tag(tag_bytes);
            break;
        case element::type_array: {
            const array_type& a = *e.c_array();
            if (a.empty()) {
                close(level{nullptr, nullptr, {}, {}, 0, false});
                break;
            }
            open.emplace_back(level{a.data() + a.size(), a.data(), {}, {}, a.size(), false});
            return --open.back().next;
        }
        case element::type_object: {
            const object_type& o = *e.c_object();
            if (o.empty()) {
                close(level{nullptr, nullptr, {}, {}, 0, true});
                break;
            }
            open.emplace_back(level{nullptr, nullptr, o.begin(), o.end(), o.size(), true});
            return &o.begin()->second;
        }
        case element::type_number:
            m_out.number(*e.c_number());
            m_out.tag(tag_number);
            break;
        case element::type_raw_javascript: {
            const std::string& s = *e.c_string();
            element::parse_json(m_parsed, s.data(), int(s.size()));
            return &m_parsed;
        }
        case element::type_raw_javascript_nb: {
            const char* data = nullptr;
            int length = 0;
            e.c_netbuf()->whole(data, length);
            element::parse_json(m_parsed, data, length);
            return &m_parsed;
        }
        default:
            throw tovu::exception::function("push");
        }
        return nullptr;
    }
    const element* next(level& l) {
        if (l.object) {
            m_out.bytes(l.entry->first);
            return ++l.entry != l.entries_end ? &l.entry->second : nullptr;
        }
        return l.next != l.first ? --l.next : nullptr;
    }
    void close(const level& l) {
        m_out.count(l.size);
        m_out.tag(l.object ? tag_object : tag_array);
        m_out.maybe_flush();
    }

private:
    packet_out& m_out;
    // The tree raw JavaScript parses to. A parsed tree holds no raw text, so
    // one is pushed whole before the next raw value is parsed.
    element m_parsed;
};

void push_value(const element& root, packet_out& out) {
    packet_writer w(out);
    walk(root, w);
}

// Reads the binary form backwards straight from the source's views, with
// the number rules of tovu_packet: a failing number has already lost its
// count byte. Byte values become views of the source or string copies.
class packet_in {
public:
    packet_in(netbuf& src, bool as_binary) : m_src(src), m_as_binary(as_binary) {
        size_t at = 0;
        for (netbuf::iterator it(src); it.valid(); it.next()) {
            const char* d;
            int n;
            it.get(d, n);
            if (n > 0) {
                m_spans.push_back(span{reinterpret_cast<const unsigned char*>(d), at});
                at += size_t(n);
            }
        }
        m_end = m_pos = at;
        m_span = m_spans.empty() ? 0 : m_spans.size() - 1;
    }
    // Takes what was read (also when reading failed) off the source.
    void finish() { m_src.erase_back(int(m_end - m_pos)); }

    int tag() { return int(signed_number(4, INT32_MAX)); }
    long long number() { return signed_number(8, uint64_t(LLONG_MAX)); }
    uint64_t count() {
        bool negative;
        return magnitude(8, false, negative);
    }
    size_t left() const { return m_pos; }

    // A key or, unless as_binary, a byte value: length unsigned.
    void string(std::string& out) {
        const char* p;
        size_t n;
        if (string_in_place(p, n, out))
            out.assign(p, n);
    }
    // The same, as the n bytes at p when one view holds them (true); else
    // gathered into spare (false).
    bool string_in_place(const char*& p, size_t& n, std::string& spare) {
        bool negative;
        const uint64_t length = magnitude(8, false, negative);
        if (length > m_pos)
            tovu_packet_detail::throw_parse();
        n = size_t(length);
        if (const unsigned char* at = run(n)) {
            p = reinterpret_cast<const char*>(at);
            return true;
        }
        spare.resize(n);
        gather(&spare[0], n);
        p = spare.data();
        return false;
    }
    // A byte value as a view: length by the int reader.
    void view(netbuf& out) {
        const int64_t n = signed_number(4, INT32_MAX);
        if (n < 0 || uint64_t(n) > m_pos)
            tovu_packet_detail::throw_parse();
        const size_t to = m_pos;
        back_to(m_pos - size_t(n));
        // Within one view: a sub-range of a buffer holding just that view, so
        // the source's views are not walked for every value.
        size_t k = m_span;
        if (k + 1 < m_spans.size() && m_spans[k + 1].start <= m_pos)
            ++k;
        const size_t k_end = k + 1 < m_spans.size() ? m_spans[k + 1].start : m_end;
        if (n > 0 && to <= k_end) {
            if (m_span_bufs.size() < m_spans.size())
                m_span_bufs.resize(m_spans.size());
            netbuf& whole = m_span_bufs[k];
            if (whole.empty())
                netbuf(m_src, int(m_spans[k].start), int(k_end - m_spans[k].start)).swap(whole);
            netbuf v(whole, int(m_pos - m_spans[k].start), int(n));
            out.swap(v);
            return;
        }
        netbuf v(m_src, int(m_pos), int(n));
        out.swap(v);
    }
    void bytes(element& e) {
        if (m_as_binary)
            view(*e.make_netbuf());
        else
            string(*e.make_string());
    }

private:
    struct span {
        const unsigned char* data;
        size_t start;  // offset of data[0] in the source
    };

    // The n bytes before the read position when one view holds them (the
    // position then moves before them), else null.
    const unsigned char* run(size_t n) {
        if (m_spans.empty() || m_pos - n < m_spans[m_span].start)
            return nullptr;
        const unsigned char* p = m_spans[m_span].data + (m_pos - n - m_spans[m_span].start);
        back_to(m_pos - n);
        return p;
    }
    // Copies the n bytes before the read position (across views) to out and
    // moves before them.
    void gather(char* out, size_t n) {
        size_t to = m_pos;
        back_to(m_pos - n);
        size_t k = m_span;  // holds the byte before the position, maybe not the one at it
        if (k + 1 < m_spans.size() && m_spans[k + 1].start <= m_pos)
            ++k;
        for (size_t at = m_pos; at < to; ++k) {
            const span& sp = m_spans[k];
            const size_t stop = k + 1 < m_spans.size() ? std::min(to, m_spans[k + 1].start) : to;
            std::memcpy(out + (at - m_pos), sp.data + (at - sp.start), stop - at);
            at = stop;
        }
    }
    void back_to(size_t pos) {
        m_pos = pos;
        while (m_span > 0 && m_spans[m_span].start >= m_pos)
            --m_span;
    }
    unsigned char byte_before() {
        const unsigned char* p = run(1);
        return *p;
    }

    uint64_t magnitude(int width, bool is_signed, bool& negative) {
        if (m_pos == 0)
            tovu_packet_detail::throw_parse();
        // Most numbers lie well inside the current view: there the position
        // moves back without the view walk, as the byte before it stays in
        // that view.
        const span& here = m_spans[m_span];
        const bool in_view = m_pos - here.start > 9;
        const unsigned char count_byte = in_view ? here.data[--m_pos - here.start] : byte_before();
        unsigned count = count_byte;
        negative = false;
        if (is_signed) {
            negative = (count_byte & 0x80) != 0;
            count &= 0x7f;
        }
        if (count > m_pos)
            tovu_packet_detail::throw_parse();
        if (count > unsigned(width))
            tovu_packet_detail::throw_too_big();
        unsigned char tmp[8];
        const unsigned char* p;
        if (in_view) {
            m_pos -= count;
            p = here.data + (m_pos - here.start);
        } else {
            p = run(count);
            if (!p && count) {
                gather(reinterpret_cast<char*>(tmp), count);
                p = tmp;
            }
        }
        uint64_t m = 0;
        for (unsigned i = count; i-- > 0;)
            m = m << 8 | p[i];
        return m;
    }
    int64_t signed_number(int width, uint64_t max) {
        bool negative;
        const uint64_t m = magnitude(width, true, negative);
        if (m > max + (negative ? 1 : 0))
            tovu_packet_detail::throw_too_big();
        if (!negative || m == 0)
            return int64_t(m);
        return -int64_t(m - 1) - 1;
    }

    netbuf& m_src;
    bool m_as_binary;
    std::vector<span> m_spans;
    std::vector<netbuf> m_span_bufs;  // one view of the source each, made on first use
    size_t m_span = 0;  // the view holding the byte before m_pos
    size_t m_end = 0;
    size_t m_pos = 0;
};

void pop_value(element& e, packet_in& in, int depth) {
    switch (in.tag()) {
    case tag_null:
        return;
    case tag_bytes:
        in.bytes(e);
        return;
    case tag_array: {
        if (depth >= max_depth)
            throw tovu::exception::function("pop");
        array_type* a = e.make_array();
        const uint64_t n = in.count();
        // Every element takes at least its tag byte: a larger count fails
        // while reading, so it must not size the reservation.
        a->reserve(a->size() + size_t(std::min<uint64_t>(n, in.left())));
        for (uint64_t i = 0; i < n; ++i) {
            a->emplace_back();
            pop_value(a->back(), in, depth + 1);
        }
        return;
    }
    case tag_object: {
        if (depth >= max_depth)
            throw tovu::exception::function("pop");
        object_type* o = e.make_object();
        const uint64_t n = in.count();
        // Keys come from the largest down: each goes in front of the one
        // before, made in its node straight from the source's bytes. A key
        // already there takes the value in place.
        auto hint = o->end();
        std::string spare;
        for (uint64_t i = 0; i < n; ++i) {
            const char* key;
            size_t length;
            in.string_in_place(key, length, spare);
            hint = o->emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(key, length),
                                   std::forward_as_tuple());
            pop_value(hint->second, in, depth + 1);
        }
        return;
    }
    case tag_number:
        *e.make_number() = in.number();
        return;
    default:
        throw tovu::exception::function("pop");
    }
}

}  // namespace

void element::push(netbuf& dst) const {
    packet_out out(dst);
    push_value(*this, out);
    out.flush();
}

void element::pop(netbuf& src, bool as_binary) {
    packet_in in(src, as_binary);
    try {
        pop_value(*this, in, 0);
    } catch (...) {
        in.finish();
        throw;
    }
    in.finish();
}

// ---------------------------------------------------------------------------
// Dumps

namespace {

// Indented text: an item on its own indented line, an entry's value after
// its key on the key's line. Nulls, raw text and binary values print nothing.
class dump_writer {
public:
    struct level : open_container {
        size_t depth;  // the indentation of the container's own lines
        level(const array_type& a, size_t depth) : open_container(a), depth(depth) {}
        level(const object_type& o, size_t depth) : open_container(o), depth(depth) {}
    };
    explicit dump_writer(text_out& out) : m_out(out) {}

    const element* enter(const element& e, level_stack<level>& open) {
        const int32_t t = e.type();
        if (t == element::type_null || t == element::type_raw_javascript || t == element::type_binary ||
            t == element::type_raw_javascript_nb)
            return nullptr;
        if (m_indent)
            m_out.text().append(m_depth, ' ');
        switch (t) {
        case element::type_number:
            m_out.number(*e.c_number());
            break;
        case element::type_string:
            m_out.literal(*e.c_string());
            break;
        case element::type_array: {
            const array_type& a = *e.c_array();
            if (a.empty()) {
                m_out.put("[]", 2);
                break;
            }
            m_out.put('[');
            open.emplace_back(a, m_depth);
            return first(open.back());
        }
        case element::type_object: {
            const object_type& o = *e.c_object();
            if (o.empty()) {
                m_out.put("{ }", 3);
                break;
            }
            m_out.put('{');
            open.emplace_back(o, m_depth);
            return first(open.back());
        }
        default:
            break;
        }
        return nullptr;
    }
    const element* next(level& l) {
        if (l.done())
            return nullptr;
        m_out.put(',');
        return first(l);
    }
    void close(const level& l) {
        m_out.put('\n');
        m_out.text().append(l.depth, ' ');
        m_out.put(l.object ? '}' : ']');
    }

private:
    // The next entry on a line of its own.
    const element* first(level& l) {
        m_out.put('\n');
        m_depth = l.depth + 4;
        m_indent = !l.object;
        if (!l.object)
            return l.next++;
        const auto& entry = *l.entry++;
        m_out.text().append(m_depth, ' ');
        m_out.literal(entry.first);
        m_out.put(" : ", 3);
        return &entry.second;
    }

    text_out& m_out;
    size_t m_depth = 0;     // of the value entered next
    bool m_indent = false;  // whether it starts its own line
};

// Objects as nested lists; an array's items as their indented text.
class html_writer {
public:
    typedef open_container level;
    explicit html_writer(std::string& out) : m_out(out) {}

    const element* enter(const element& e, level_stack<level>& open) {
        switch (e.type()) {
        case element::type_string:
            escape_html(m_out, *e.c_string());
            break;
        case element::type_number:
            m_out += std::to_string(*e.c_number());
            break;
        case element::type_array:
            m_out += "<ul>";
            for (const element& item : *e.c_array()) {
                m_out += "<li>";
                m_out += dump_element(item);
                m_out += "</li>";
            }
            m_out += "</ul>";
            break;
        case element::type_object: {
            const object_type& o = *e.c_object();
            m_out += "<ul>";
            if (o.empty()) {
                m_out += "</ul>";
                break;
            }
            open.emplace_back(o);
            return entry(open.back());
        }
        default:
            break;
        }
        return nullptr;
    }
    const element* next(level& l) {
        m_out += "</li>";
        return l.done() ? nullptr : entry(l);
    }
    void close(const level&) { m_out += "</ul>"; }

private:
    const element* entry(level& l) {
        const auto& entry = *l.entry++;
        m_out += "<li>";
        escape_html(m_out, entry.first);
        m_out += " : ";
        return &entry.second;
    }

    std::string& m_out;
};

}  // namespace

std::string dump_element(const element& e) {
    text_out out(nullptr);
    dump_writer w(out);
    walk(e, w);
    return std::move(out.text());
}

std::string dump_element_html(const element& e) {
    std::string out;
    html_writer w(out);
    walk(e, w);
    return out;
}

}  // namespace vorqjson
