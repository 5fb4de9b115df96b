#include "tovu-rpt/text.h"

#include <cstdio>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/fmt.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/xstd.h"

const char g_tovu_bom_utf8[3] = {'\xEF', '\xBB', '\xBF'};
const size_t g_tovu_bom_utf8_sizeof = 3;

namespace {

const char* const k_blanks = "\t\n\r ";

bool js_plain(unsigned unit) {
    if (unit < 0x20 || unit > 0x7E)
        return false;
    switch (unit) {
    case '"': case '&': case '\'': case '<': case '>': case '\\':
        return false;
    default:
        return true;
    }
}

// Writes one UTF-16 unit as its byte or as \uXXXX; returns the bytes written
// (1 or 6). out must have room for 6.
size_t js_unit(char* out, unsigned unit) {
    if (js_plain(unit)) {
        *out = static_cast<char>(unit);
        return 1;
    }
    static const char hex[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'u';
    out[2] = hex[(unit >> 12) & 0xF];
    out[3] = hex[(unit >> 8) & 0xF];
    out[4] = hex[(unit >> 4) & 0xF];
    out[5] = hex[unit & 0xF];
    return 6;
}

unsigned unit_at(const std::string& u16, size_t i) {
    return static_cast<unsigned char>(u16[2 * i]) |
           (static_cast<unsigned>(static_cast<unsigned char>(u16[2 * i + 1])) << 8);
}

// The UTF-16LE form of text, or false when the conversion failed and the
// caller asked for the replacement.
bool js_units(const std::string& text, bool no_throw, std::string& u16) {
    if (!no_throw) {
        u16 = xstd::to_utf16le(text);
        return true;
    }
    try {
        u16 = xstd::to_utf16le(text);
        return true;
    } catch (const tovu::exception&) {
        return false;
    }
}

template <typename Set>
void split_pieces(std::vector<std::string>& out, const std::string& text, Set is_sep,
                  bool keep_empty) {
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_sep(text[i])) {
            if (keep_empty || i > start)
                out.emplace_back(text, start, i - start);
            start = i + 1;
        }
    }
}

void pieces(std::vector<std::string>& out, const std::string& text, const std::string& seps,
            bool keep_empty) {
    if (seps.empty()) {
        if (keep_empty || !text.empty())
            out.push_back(text);
        return;
    }
    if (seps.size() == 1) {
        const char sep = seps[0];
        split_pieces(out, text, [sep](char c) { return c == sep; }, keep_empty);
        return;
    }
    split_pieces(out, text, [&seps](char c) { return seps.find(c) != std::string::npos; },
                 keep_empty);
}

}  // namespace

namespace tovu {

std::string itoa(int value, int base) { return fnum<int>(value, base); }

int atoi(const std::string& text) { return destringify<int>(text); }

std::string addr_as_string(uint32_t address) {
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
             (address >> 8) & 0xFFu, address & 0xFFu);
    return buf;
}

std::string nice_unit(uint64_t value, const std::string& unit, uint64_t base) {
    static const char* const prefixes[] = {"", "K", "M", "G", "T"};
    // Tenths of counts near 2^64 do not fit 64 bits; 128 keeps them exact.
    unsigned __int128 t = static_cast<unsigned __int128>(value) * 10;
    const unsigned __int128 step = static_cast<unsigned __int128>(base) * 10;
    size_t prefix = 0;
    while (base > 1 && t >= step && prefix + 1 < sizeof prefixes / sizeof *prefixes) {
        t /= base;
        ++prefix;
    }
    const unsigned __int128 whole = t / 10;
    std::string digits;
    unsigned __int128 w = whole;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(w % 10)));
        w /= 10;
    } while (w);
    return digits + "." + static_cast<char>('0' + static_cast<int>(t % 10)) + " " +
           prefixes[prefix] + unit;
}

std::string nice_bytes(uint64_t value, bool rate) {
    return nice_unit(value, rate ? "B/s" : "B", 1024);
}

std::string js_string(const std::string& text, bool no_throw, bool double_quote) {
    const char quote = double_quote ? '"' : '\'';
    std::string u16;
    if (!js_units(text, no_throw, u16))
        return double_quote ? "\"?\"" : "'?'";
    const size_t units = u16.size() / 2;
    std::string out;
    out.reserve(units + units / 2 + 2);
    out.push_back(quote);
    char buf[6];
    for (size_t i = 0; i < units; ++i)
        out.append(buf, js_unit(buf, unit_at(u16, i)));
    out.push_back(quote);
    return out;
}

void js_string_append(netbuf& out, const std::string& text, bool no_throw, bool double_quote) {
    const char quote = double_quote ? '"' : '\'';
    std::string u16;
    if (!js_units(text, no_throw, u16)) {
        out.append(double_quote ? std::string("\"?\"") : std::string("'?'"));
        return;
    }
    const size_t units = u16.size() / 2;
    // Reserve about three quarters of the UTF-16 bytes still to come (plain
    // text needs half of them) and top up whenever a unit might not fit.
    size_t left = u16.size() * 3 / 4 + 8;
    char* p = static_cast<char*>(out.allocate_back(static_cast<int>(left)));
    *p++ = quote;
    --left;
    for (size_t i = 0; i < units; ++i) {
        if (left <= 7) {
            out.erase_back(static_cast<int>(left));
            left = (units - i) * 2 * 3 / 4 + 8;
            p = static_cast<char*>(out.allocate_back(static_cast<int>(left)));
        }
        const size_t n = js_unit(p, unit_at(u16, i));
        p += n;
        left -= n;
    }
    *p = quote;
    --left;
    if (left)
        out.erase_back(static_cast<int>(left));
}

}  // namespace tovu

void get_lines(const std::string& text, std::vector<std::string>& lines) {
    auto pos = text.begin();
    const auto end = text.end();
    if (text.size() >= g_tovu_bom_utf8_sizeof &&
        text.compare(0, g_tovu_bom_utf8_sizeof, g_tovu_bom_utf8, g_tovu_bom_utf8_sizeof) == 0)
        pos += g_tovu_bom_utf8_sizeof;
    while (pos != end) {
        const auto start = pos;
        const auto eol = find_eol(pos, end);
        lines.emplace_back(start, eol);
    }
}

void trim(std::string& text) {
    const size_t first = text.find_first_not_of(k_blanks);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    const size_t last = text.find_last_not_of(k_blanks);
    text.erase(last + 1);
    text.erase(0, first);
}

void parse_map_line(kv_map& map, const std::string& line, size_t eq) {
    if (line.empty())
        return;
    if (eq == std::string::npos) {
        eq = line.find('=');
        if (eq == std::string::npos)
            throw tovu::exception::function("parse_map_line");
    }
    std::string key = line.substr(0, eq);
    trim(key);
    if (key.empty())
        throw tovu::exception::function("parse_map_line");
    std::string value = line.substr(eq + 1);
    trim(value);
    map[key] = value;
}

void parse_map(kv_map& map, const std::string& text) {
    const size_t nul = text.find('\0');
    const auto end = nul == std::string::npos ? text.end() : text.begin() + nul;
    auto pos = text.begin();
    while (pos != end) {
        const auto start = pos;
        const auto eol = find_eol(pos, end);
        parse_map_line(map, std::string(start, eol));
    }
}

void parse_sections(section_lines& sections, const std::vector<std::string>& lines) {
    std::string current;
    for (const std::string& line : lines) {
        const size_t open = line.find_first_not_of("\t ");
        if (open != std::string::npos && line[open] == '[') {
            const size_t close = line.find(']', open + 1);
            if (close != std::string::npos) {
                current = line.substr(open + 1, close - open - 1);
                continue;
            }
        }
        sections[current].push_back(line);
    }
}

bool parse_map_2(kv_sections& sectioned, const std::vector<std::string>& lines) {
    section_lines sections;
    parse_sections(sections, lines);
    for (const auto& section : sections) {
        for (const std::string& line : section.second) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            parse_map_line(sectioned[section.first], line, eq);
        }
    }
    return true;
}

std::string join_map(const kv_map& map) {
    std::string out;
    for (const auto& entry : map) {
        out += entry.first;
        out += '=';
        out += entry.second;
        out += '\n';
    }
    return out;
}

std::string strtok(std::string& text, const std::string& sep) {
    if (!sep.empty()) {
        size_t skip = 0;
        while (text.compare(skip, sep.size(), sep) == 0)
            skip += sep.size();
        text.erase(0, skip);
    }
    if (text.empty())
        throw tovu::exception::function("strtok");
    const size_t at = sep.empty() ? std::string::npos : text.find(sep);
    std::string token;
    if (at == std::string::npos) {
        token.swap(text);
    } else {
        token = text.substr(0, at);
        text.erase(0, at + sep.size());
    }
    return token;
}

std::vector<std::string> split_string(const std::string& text, const std::string& sep) {
    const size_t at = text.find(sep);
    if (at == std::string::npos)
        return {text};
    return {text.substr(0, at), text.substr(at + sep.size())};
}

void tokenize(std::vector<std::string>& out, const std::string& text, char sep) {
    split_pieces(out, text, [sep](char c) { return c == sep; }, true);
}

void tokenize(std::vector<std::string>& out, const std::string& text, const std::string& seps) {
    pieces(out, text, seps, true);
}

void get_tokens(std::vector<std::string>& out, const std::string& text, char sep) {
    split_pieces(out, text, [sep](char c) { return c == sep; }, false);
}

void get_tokens(std::vector<std::string>& out, const std::string& text, const std::string& seps) {
    pieces(out, text, seps, false);
}

std::string join_ntokens(const std::string& sep, const std::vector<std::string>& items,
                         size_t first, size_t count) {
    size_t end = items.size();
    if (count != std::string::npos && first < end && count < end - first)
        end = first + count;
    std::string out;
    for (size_t i = first; i < end; ++i) {
        if (i > first)
            out += sep;
        out += items[i];
    }
    return out;
}

std::string join_tokens(const std::string& sep, const std::vector<std::string>& items) {
    return join_ntokens(sep, items, 0);
}

bool replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty())
        return false;
    size_t at = text.find(from);
    if (at == std::string::npos)
        return false;
    std::string out;
    out.reserve(text.size());
    size_t p = 0;
    while (at != std::string::npos) {
        out.append(text, p, at - p);
        out += to;
        p = at + from.size();
        at = text.find(from, p);
    }
    out.append(text, p, std::string::npos);
    text.swap(out);
    return true;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with_ignores_case(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size())
        return false;
    return xstd::lc(text.substr(0, prefix.size())) == xstd::lc(prefix);
}

void escape_html(std::string& out, const std::string& text) {
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity;
        switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
        }
        out.append(text, run, i - run);
        out += entity;
        run = i + 1;
    }
    out.append(text, run, std::string::npos);
}

std::string escape_html(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    escape_html(out, text);
    return out;
}

void add_attribute_html(std::string& tag, const std::string& name, const std::string& value) {
    tag += ' ';
    tag += name;
    tag += "=\"";
    escape_html(tag, value);
    tag += '"';
}
