#include "tovu-rpt/xstd.h"

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/url.h"

namespace xstd {

namespace {
tovu::rec_mutex* g_util_mutex = nullptr;
}

const char* const g_std_days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const g_std_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

init::init() { util_init(); }

void util_init() { static_new(g_util_mutex); }

void format::init(const std::string& text) {
    m_text = text;
    m_next = 1;
    m_args.clear();
}

void format::push_back(const std::string& argument) { m_args[m_next++] = argument; }

std::string format::get(bool) const {
    std::string out;
    out.reserve(m_text.size());
    const size_t n = m_text.size();
    for (size_t i = 0; i < n;) {
        const char c = m_text[i];
        if (c != '$') {
            out += c;
            ++i;
            continue;
        }
        const size_t close = m_text.find('$', i + 1);
        if (close == std::string::npos) {
            ++i;  // a lone "$" is dropped, the rest copied
            continue;
        }
        if (close == i + 1) {
            out += '$';
        } else {
            const int number = tovu::destringify<int>(m_text.substr(i + 1, close - i - 1));
            auto it = m_args.find(number);
            if (it != m_args.end())
                out += it->second;
        }
        i = close + 1;
    }
    return out;
}

void exception_wrap::thr(const std::string& context, const std::string& message) const {
    throw tovu::exception(context + ":" + format(message).get(true));
}

void lang_pactx::skip_ws() {
    while (pos < text.size()) {
        const char c = text[pos];
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ')
            break;
        ++pos;
    }
}

bool lang_pactx::peek(const std::string& token) const {
    if (pos > text.size() || text.size() - pos < token.size())
        return false;
    return text.compare(pos, token.size(), token) == 0;
}

bool lang_pactx::maybe(const std::string& token) {
    if (!peek(token))
        return false;
    pos += token.size();
    return true;
}

void lang_pactx::accept(const std::string& token) {
    if (!maybe(token))
        exception_wrap("xstd-lang", 34, "accept")
            .thr("/xstd/lang_pactx", "Parse error, [$1$] expected", token);
}

void lang_pop(lang_pactx& ctx, std::string& out) {
    ctx.skip_ws();
    out.clear();
    const std::string& text = ctx.text;
    const size_t n = text.size();
    uint64_t& pos = ctx.pos;
    if (pos >= n)
        return;
    if (text[pos] != '"') {
        const size_t start = pos;
        while (pos < n) {
            const char c = text[pos];
            if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
                break;
            ++pos;
        }
        out.assign(text, start, pos - start);
        return;
    }
    ++pos;
    while (pos < n) {
        const char c = text[pos++];
        if (c == '"')
            return;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= n)
            return;
        const char e = text[pos++];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r':
            out += '\r';
            break;
        case 't': out += '\t'; break;
        case 'a': out += '\x07'; break;
        case 'b': out += '\x08'; break;
        case 'f': out += '\x0C'; break;
        case 'v': out += '\x0B'; break;
        case '0': out += '\0'; break;
        case 'x':
            // A text cut inside the escape ends the string there.
            if (n - pos < 2) {
                pos = n;
                return;
            }
            out += static_cast<char>(pop_hexchar(text[pos], text[pos + 1]));
            pos += 2;
            break;
        case '\n':
            break;  // line continuation
        case '\r':
            if (pos < n && text[pos] == '\n')
                ++pos;
            break;
        default:
            out += e;  // the quote, the backslash and any other byte stand for themselves
            break;
        }
    }
}

void lang_pop_list(lang_pactx& ctx, std::set<std::string>& out) {
    out.clear();
    ctx.skip_ws();
    ctx.accept("{");
    const std::string& text = ctx.text;
    for (;;) {
        ctx.skip_ws();
        if (ctx.maybe("}"))
            return;
        // An unterminated list is as malformed as a missing "{".
        if (ctx.pos >= text.size())
            ctx.accept("}");
        std::string item;
        if (text[ctx.pos] == '"') {
            lang_pop(ctx, item);
        } else {
            const size_t start = ctx.pos;
            static const std::string ends("\t\n\r }");
            while (ctx.pos < text.size() && ends.find(text[ctx.pos]) == std::string::npos)
                ++ctx.pos;
            item.assign(text, start, ctx.pos - start);
        }
        out.insert(item);
    }
}

void chomp(std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    text.erase(end);
}

std::vector<std::string> split(const std::string& separators, const std::string& text) {
    std::vector<std::string> out;
    get_tokens(out, text, separators);
    return out;
}

std::string join(const std::string& separator, const std::vector<std::string>& strings) {
    return join_tokens(separator, strings);
}

std::string trim(const std::string& characters, const std::string& text) {
    const size_t first = text.find_first_not_of(characters);
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

std::string lc(const std::string& text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string urldecode(const std::string& text) { return ::urldecode(text, true); }

std::string as_string(unix_time time, time_zone zone, time_format format, const int32_t* offset) {
    struct tm tm {};
    long long offset_minutes = 0;
    if (zone == time_zone_shifted) {
        const long long shift = offset ? *offset : 0;
        const time_t t = static_cast<time_t>(time + shift * 60);
        gmtime_r(&t, &tm);
        offset_minutes = shift;
    } else {
        const time_t t = static_cast<time_t>(time);
        if (zone == time_zone_local)
            localtime_r(&t, &tm);
        else
            gmtime_r(&t, &tm);
        offset_minutes = tm.tm_gmtoff / 60;
    }

    char buf[256];
    size_t len = 0;
    switch (format) {
    case time_format_iso:
        len = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        break;
    case time_format_rfc1123: {
        len = strftime(buf, sizeof buf, "###, %d ### %Y %H:%M:%S", &tm);
        std::string s(buf, len);
        const size_t day = s.find("###");
        const size_t month = day == std::string::npos ? day : s.find("###", day + 3);
        if (day != std::string::npos && tm.tm_wday >= 0 && tm.tm_wday < 7)
            s.replace(day, 3, g_std_days[tm.tm_wday]);
        if (month != std::string::npos && tm.tm_mon >= 0 && tm.tm_mon < 12)
            s.replace(month, 3, g_std_months[tm.tm_mon]);
        len = s.copy(buf, sizeof buf - 1);
        break;
    }
    case time_format_compact:
        len = strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
        break;
    default:
        break;
    }
    std::string out(buf, len);
    if (format == time_format_compact && zone != time_zone_local)
        out += 'Z';

    if (zone != time_zone_utc_plain && format != time_format_compact) {
        out += offset_minutes < 0 ? " -" : " +";
        const unsigned long long a =
            static_cast<unsigned long long>(offset_minutes < 0 ? -offset_minutes : offset_minutes);
        char off[32];
        snprintf(off, sizeof off, format == time_format_iso ? "%02llu:%02llu" : "%02llu%02llu",
                 (a / 60) % 100, a % 60);
        out += off;
    }
    return out;
}

uint64_t get_ms_time() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        throw tovu::exception::function("get_ms_time");
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

void get_hostname(std::string& host, std::string& domain) {
    char buf[512];
    if (gethostname(buf, sizeof buf) != 0)
        throw tovu::exception::function("get_hostname");
    buf[sizeof buf - 1] = '\0';
    const std::string name(buf);
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
        host = name;
        domain.clear();
    } else {
        host = name.substr(0, dot);
        domain = name.substr(dot + 1);
    }
}

auto_lib::auto_lib(const std::string& path, bool change_dir) {
    (void)change_dir;
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!m_handle) {
        const char* err = dlerror();
        tovu::fmt_dbg("dlopen").fmt_verbose("error loading %1%: %2%", path,
                                            std::string(err ? err : ""));
        throw tovu::exception::function("auto_lib");
    }
}

auto_lib::~auto_lib() {
    if (m_handle)
        dlclose(m_handle);
}

std::string obscure_buf(const char* bytes, size_t length, unsigned char seed) {
    std::string out(bytes, length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^
                                   static_cast<unsigned char>(seed + i));
    return out;
}

std::string obscure_buf(const std::string& text, unsigned char seed) {
    return obscure_buf(text.data(), text.size(), seed);
}

}  // namespace xstd
