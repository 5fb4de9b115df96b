#include "tovu-rpt/fmt.h"

#include <algorithm>
#include <climits>

namespace tovu {

// Parsed by hand: a log line is formatted on every call, and a stream per
// placeholder number cost more than the rest of the line.
fmt::fmt(const std::string& format) {
    enum { text, percent, number } state = text;
    std::string literal;
    literal.reserve(format.size());
    size_t digits_at = 0;
    long long n = 0;
    const size_t size = format.size();
    for (size_t i = 0; i < size; ++i) {
        const char c = format[i];
        const bool digit = c >= '0' && c <= '9';
        switch (state) {
        case text:
            if (c == '%')
                state = percent;
            else
                literal += c;
            break;
        case percent:
            if (c == '%') {
                literal += '%';
                state = text;
            } else if (digit) {
                digits_at = i;
                n = c - '0';
                state = number;
            } else {
                literal += '%';
                literal += c;
                state = text;
            }
            break;
        case number:
            if (digit) {
                // Too many digits reads as INT_MAX, never filled.
                n = std::min<long long>(n * 10 + (c - '0'), INT_MAX);
            } else if (c == '%') {
                m_pieces.push_back(literal);
                m_slots[int(n)].push_back(static_cast<int>(m_pieces.size()));
                m_pieces.emplace_back();
                literal.clear();
                state = text;
            } else {
                literal += '%';
                literal.append(format, digits_at, i - digits_at);
                literal += c;
                state = text;
            }
            break;
        }
    }
    if (state == percent) {
        literal += '%';
    } else if (state == number) {
        literal += '%';
        literal.append(format, digits_at, size - digits_at);
    }
    m_pieces.push_back(literal);
}

void fmt::add(const std::string& text) {
    ++m_count;
    auto it = m_slots.find(m_count);
    if (it == m_slots.end())
        return;
    for (int index : it->second)
        m_pieces[index] = text;
}

std::string fmt::str() const {
    size_t size = 0;
    for (const std::string& piece : m_pieces)
        size += piece.size();
    std::string out;
    out.reserve(size);
    for (const std::string& piece : m_pieces)
        out += piece;
    return out;
}

}  // namespace tovu
