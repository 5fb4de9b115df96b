// Text formatting: numbered placeholders ("%1%", "%2%", ...), joining values
// into one string, and reading numbers that never fail.
//
// Everything goes through default-configured string streams: decimal
// numbers, no locale grouping, bools as "1"/"0".
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tovu {

// Fills "%N%" placeholders with arguments in the order they are added: the
// first add() fills every "%1%", the second every "%2%", and so on. "%%" is
// one literal "%"; anything else starting with "%" stays as written; missing
// arguments leave their places empty and extra ones are ignored. Built once
// per message.
class fmt {
public:
    explicit fmt(const std::string& format);

    void add(const std::string& text);

    // Writes value through a fresh stream; a non-zero fill or width sets the
    // stream's fill character or field width (padding goes in front).
    template <typename T>
    void _add_arg(const T& value, char fill, unsigned char width) {
        std::ostringstream s;
        if (fill)
            s.fill(fill);
        if (width)
            s.width(width);
        write(s, value);
        add(s.str());
    }

    std::string str() const;

private:
    template <typename T>
    static void write(std::ostringstream& s, const T& value) { s << value; }
    static void write(std::ostringstream& s, char* value) { write_cstr(s, value); }
    static void write(std::ostringstream& s, const char* value) { write_cstr(s, value); }
    // A null C string would put the stream in a failed state; show it instead.
    static void write_cstr(std::ostringstream& s, const char* value) {
        s << (value ? value : "(null)");
    }

    std::vector<std::string> m_pieces;          // literal, slot, literal, ..., literal
    std::map<int, std::vector<int>> m_slots;    // placeholder number -> slot indices
    int m_count = 0;
};

// Every argument written to one default stream, with no separator.
template <typename... Args>
std::string stringify(const Args&... args) {
    std::ostringstream s;
    (void)(s << ... << args);
    return s.str();
}

// One formatted extraction of T from text: leading blanks skipped, reading
// stops at the first character that cannot continue the number, and a text
// that holds no number gives 0. Out-of-range values give what the stream
// stores. Never throws for bad input.
template <typename T>
T destringify(const std::string& text) {
    std::istringstream s(text);
    T result = 0;
    s >> result;
    return result;
}

}  // namespace tovu
