#include "fmt.h"

namespace tovu {

fmt::fmt(const std::string& format) {
    enum { text, percent, number } state = text;
    std::string literal;
    std::string digits;
    for (char c : format) {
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
                digits += c;
                state = number;
            } else {
                literal += '%';
                literal += c;
                state = text;
            }
            break;
        case number:
            if (digit) {
                digits += c;
            } else if (c == '%') {
                m_pieces.push_back(literal);
                std::istringstream s(digits);
                int n = 0;
                s >> n;  // too many digits reads as INT_MAX, never filled
                m_slots[n].push_back(static_cast<int>(m_pieces.size()));
                m_pieces.emplace_back();
                literal.clear();
                digits.clear();
                state = text;
            } else {
                literal += '%';
                literal += digits;
                literal += c;
                digits.clear();
                state = text;
            }
            break;
        }
    }
    if (state == percent) {
        literal += '%';
    } else if (state == number) {
        literal += '%';
        literal += digits;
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
    std::string out;
    for (const std::string& piece : m_pieces)
        out += piece;
    return out;
}

}  // namespace tovu
