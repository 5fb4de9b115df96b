// xstd: the framework's small portable helpers.
//
// The exception raiser exception_wrap with its "$N$" message format, the
// token reader of the option language (quoted strings and words), byte-wise
// string helpers, map lookups that never change the map, time texts and the
// millisecond wall clock, the host name, the dynamic-library holder, the byte
// scrambler and the layer's start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/fmt.h"

namespace xstd {

// Start-up: creates the layer's mutex once (util_init).
struct init {
    init();
};
void util_init();

// Sets a null p to a new default-constructed T; start-up only, not
// thread-safe.
template <typename T>
void static_new(T*& p) {
    if (!p)
        p = new T();
}

// "$1$", "$2$" ... placeholders: "$$" is one "$", a lone "$" without a
// closing one is dropped, and an unknown number inserts nothing.
class format {
public:
    explicit format(const std::string& text) { init(text); }

    void init(const std::string& text);
    void push_back(const std::string& argument);
    template <typename T>
    format& operator<<(const T& value) {
        push_back(tovu::stringify(value));
        return *this;
    }
    // The expanded text; the flag has no effect.
    std::string get(bool flag = true) const;

private:
    std::string m_text;
    int m_next = 1;
    std::map<int, std::string> m_args;
};

// Throws tovu::exception with the text context ":" expanded-message. The
// source, line and operation identify the raising place for readers of the
// code only; they never enter the text.
class exception_wrap {
public:
    exception_wrap(const char* source, int line, const char* operation)
        : m_source(source), m_line(line), m_operation(operation) {}

    [[noreturn]] void thr(const std::string& context, const std::string& message) const;
    template <typename A>
    [[noreturn]] void thr(const std::string& context, const std::string& message,
                          const A& argument) const {
        format f(message);
        f << argument;
        throw tovu::exception(context + ":" + f.get(true));
    }

    const std::string& source() const { return m_source; }
    int line() const { return m_line; }
    const std::string& operation() const { return m_operation; }

private:
    std::string m_source;
    int m_line;
    std::string m_operation;
};

// Reads tokens of the option language from a text the caller owns.
class lang_pactx {
public:
    explicit lang_pactx(const std::string& text, uint64_t pos = 0) : text(text), pos(pos) {}

    // Past tab, LF, CR and space.
    void skip_ws();
    // Whether the unread text begins with token; nothing moves.
    bool peek(const std::string& token) const;
    // peek, and when true moves past the token.
    bool maybe(const std::string& token);
    // maybe, or throws "/xstd/lang_pactx:Parse error, [<token>] expected".
    void accept(const std::string& token);

    const std::string& text;
    uint64_t pos;
};

// The next token into out: a double-quoted string with C-like escapes, or a
// word up to the next blank. At the end of the text out is empty and nothing
// moves. An unterminated string gives what was read, without error.
void lang_pop(lang_pactx& ctx, std::string& out);
// "{", then words or double-quoted strings separated by white space, up to
// "}"; out is cleared first. Throws as accept when the "{" is missing.
void lang_pop_list(lang_pactx& ctx, std::set<std::string>& out);

// In place: removes every CR and LF at the end.
void chomp(std::string& text);
// The pieces between bytes of separators; empty pieces dropped.
std::vector<std::string> split(const std::string& separators, const std::string& text);
std::string join(const std::string& separator, const std::vector<std::string>& strings);
// text without its leading and trailing bytes that belong to characters.
std::string trim(const std::string& characters, const std::string& text);
// ASCII A-Z to a-z; all other bytes stay.
std::string lc(const std::string& text);
// "+" as a space, "%hh" as a byte.
std::string urldecode(const std::string& text);

// A copy of the value under key, or a default V when absent.
template <typename M, typename Q>
typename M::mapped_type take(const M& map, const Q& key) {
    auto it = map.find(typename M::key_type(key));
    if (it == map.end())
        return typename M::mapped_type();
    return it->second;
}
// A pointer to the stored value, or null when absent.
template <typename M, typename Q>
const typename M::mapped_type* take_r(const M& map, const Q& key) {
    auto it = map.find(typename M::key_type(key));
    return it == map.end() ? nullptr : &it->second;
}

// Seconds since 1970-01-01 00:00 UTC.
typedef int64_t unix_time;

enum time_zone : int32_t {
    time_zone_utc = 0,          // UTC, offset suffix +00:00
    time_zone_local = 1,        // local time, the local offset
    time_zone_utc_plain = 2,    // UTC, no suffix
    time_zone_shifted = 3,      // UTC shifted by given minutes, that offset
};

enum time_format : int32_t {
    time_format_iso = 0,        // 2009-02-13 23:31:30 +00:00
    time_format_rfc1123 = 1,    // Fri, 13 Feb 2009 23:31:30 +0000
    time_format_compact = 2,    // 20090213T233130Z
};

extern const char* const g_std_days[7];
extern const char* const g_std_months[12];

// The time as text; offset (minutes) is read for time_zone_shifted only.
std::string as_string(unix_time time, time_zone zone, time_format format,
                      const int32_t* offset = nullptr);
// Wall-clock milliseconds since 1970; not monotonic.
uint64_t get_ms_time();
// host is the system name up to its first ".", domain the rest (or empty).
void get_hostname(std::string& host, std::string& domain);

// Holds one dynamic library loaded with RTLD_NOW | RTLD_GLOBAL. The current
// directory is never changed for a load: libraries find their neighbours
// through their $ORIGIN run path, so change_dir is accepted for callers'
// sake and has no effect. A failed load logs "error loading %1%: %2%" in the
// context "dlopen" and throws "auto_lib".
class auto_lib {
public:
    explicit auto_lib(const std::string& path, bool change_dir = false);
    ~auto_lib();
    auto_lib(const auto_lib&) = delete;
    auto_lib& operator=(const auto_lib&) = delete;

    void* handle() const { return m_handle; }

private:
    void* m_handle = nullptr;
};

// Byte i xor ((seed + i) mod 256); applying it twice gives the input back.
std::string obscure_buf(const char* bytes, size_t length, unsigned char seed);
std::string obscure_buf(const std::string& text, unsigned char seed);

}  // namespace xstd
