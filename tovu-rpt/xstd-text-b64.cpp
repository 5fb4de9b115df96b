// Unicode conversions, base64 and hexadecimal.
#include "tovu-rpt/encodings.h"

#include <cstring>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/xstd.h"

// ---------------------------------------------------------------------------
// Low-level converters

namespace {

const UTF32 replacement_char = 0xFFFD;
const UTF32 max_code_point = 0x10FFFF;

inline bool is_high_surrogate(UTF32 c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool is_low_surrogate(UTF32 c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline bool is_surrogate(UTF32 c) { return c >= 0xD800 && c <= 0xDFFF; }

// The lead byte alone fixes how many bytes the sequence claims, five- and
// six-byte forms included, so that a cut-off sequence is recognised as such.
inline int utf8_sequence_length(UTF8 lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    return 6;
}

inline bool is_continuation(UTF8 b) { return b >= 0x80 && b <= 0xBF; }

// Well formed as the Unicode standard defines it: no stray continuation
// bytes, overlong forms, encoded surrogates or values above U+10FFFF.
bool utf8_well_formed(const UTF8* s, int n) {
    switch (n) {
        case 1:
            return s[0] < 0x80;
        case 2:
            return s[0] >= 0xC2 && is_continuation(s[1]);
        case 3:
            if (s[0] == 0xE0 && s[1] < 0xA0) return false;
            if (s[0] == 0xED && s[1] > 0x9F) return false;
            return is_continuation(s[1]) && is_continuation(s[2]);
        case 4:
            if (s[0] > 0xF4) return false;
            if (s[0] == 0xF0 && s[1] < 0x90) return false;
            if (s[0] == 0xF4 && s[1] > 0x8F) return false;
            return is_continuation(s[1]) && is_continuation(s[2]) && is_continuation(s[3]);
        default:
            return false;
    }
}

UTF32 utf8_decode(const UTF8* s, int n) {
    switch (n) {
        case 1:
            return s[0];
        case 2:
            return (UTF32(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
        case 3:
            return (UTF32(s[0] & 0x0F) << 12) | (UTF32(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        default:
            return (UTF32(s[0] & 0x07) << 18) | (UTF32(s[1] & 0x3F) << 12) |
                   (UTF32(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    }
}

// Reads one UTF-8 sequence at s; returns its length, 0 when the source ends
// inside it (result source_exhausted) or -1 when it is not well formed.
inline int utf8_read(const UTF8* s, const UTF8* end, UTF32& ch) {
    int n = utf8_sequence_length(*s);
    if (end - s < n) return 0;
    if (!utf8_well_formed(s, n)) return -1;
    ch = utf8_decode(s, n);
    return n;
}

// The target writers: ch as one or more units, false when the target has no
// room for all of them.

// One unit or, above U+FFFF, a surrogate pair.
inline bool utf16_write(UTF32 ch, UTF16*& t, UTF16* target_end) {
    if (ch <= 0xFFFF) {
        if (t >= target_end) return false;
        *t++ = UTF16(ch);
        return true;
    }
    if (target_end - t < 2) return false;
    ch -= 0x10000;
    *t++ = UTF16(0xD800 + (ch >> 10));
    *t++ = UTF16(0xDC00 + (ch & 0x3FF));
    return true;
}

inline bool utf32_write(UTF32 ch, UTF32*& t, UTF32* target_end) {
    if (t >= target_end) return false;
    *t++ = ch;
    return true;
}

inline bool utf8_write(UTF32 ch, UTF8*& t, UTF8* target_end) {
    const int n = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    if (target_end - t < n) return false;
    switch (n) {
        case 1:
            *t++ = UTF8(ch);
            break;
        case 2:
            *t++ = UTF8(0xC0 | (ch >> 6));
            *t++ = UTF8(0x80 | (ch & 0x3F));
            break;
        case 3:
            *t++ = UTF8(0xE0 | (ch >> 12));
            *t++ = UTF8(0x80 | ((ch >> 6) & 0x3F));
            *t++ = UTF8(0x80 | (ch & 0x3F));
            break;
        default:
            *t++ = UTF8(0xF0 | (ch >> 18));
            *t++ = UTF8(0x80 | ((ch >> 12) & 0x3F));
            *t++ = UTF8(0x80 | ((ch >> 6) & 0x3F));
            *t++ = UTF8(0x80 | (ch & 0x3F));
            break;
    }
    return true;
}

// The loop of the UTF-8 readers; flags make no difference to them.
template <class D, bool (*Write)(UTF32, D*&, D*)>
ConversionResult from_utf8(const UTF8** source_start, const UTF8* source_end, D** target_start,
                           D* target_end) {
    ConversionResult result = utf_conversion_ok;
    const UTF8* s = *source_start;
    D* t = *target_start;
    while (s < source_end) {
        UTF32 ch = 0;
        int n = utf8_read(s, source_end, ch);
        if (n == 0) {
            result = utf_source_exhausted;
            break;
        }
        if (n < 0) {
            result = utf_source_illegal;
            break;
        }
        if (!Write(ch, t, target_end)) {
            result = utf_target_exhausted;
            break;
        }
        s += n;
    }
    *source_start = s;
    *target_start = t;
    return result;
}

// The loop of the UTF-32 readers. Strict, a surrogate or a value above
// U+10FFFF is illegal. Lenient, a value above U+10FFFF becomes U+FFFD, and
// so does a surrogate where replace_surrogates (UTF-16 cannot carry one
// alone; UTF-8 writes it as it is).
template <class D, bool (*Write)(UTF32, D*&, D*), bool replace_surrogates>
ConversionResult from_utf32(const UTF32** source_start, const UTF32* source_end, D** target_start,
                            D* target_end, ConversionFlags flags) {
    ConversionResult result = utf_conversion_ok;
    bool replaced_out_of_range = false;
    const UTF32* s = *source_start;
    D* t = *target_start;
    while (s < source_end) {
        UTF32 ch = *s;
        if (is_surrogate(ch) || ch > max_code_point) {
            if (flags == utf_strict_conversion) {
                result = utf_source_illegal;
                break;
            }
            if (ch > max_code_point) {
                replaced_out_of_range = true;
                ch = replacement_char;
            } else if (replace_surrogates) {
                ch = replacement_char;
            }
        }
        if (!Write(ch, t, target_end)) {
            result = utf_target_exhausted;
            break;
        }
        ++s;
    }
    // A replaced value above U+10FFFF is reported once everything else went
    // through; a full target takes precedence so the caller simply goes on.
    if (result == utf_conversion_ok && replaced_out_of_range) result = utf_source_illegal;
    *source_start = s;
    *target_start = t;
    return result;
}

}  // namespace

extern "C" {

const char tovu_hex_[17] = "0123456789abcdef";

ConversionResult ConvertUTF8toUTF16(const UTF8** source_start, const UTF8* source_end,
                                    UTF16** target_start, UTF16* target_end,
                                    ConversionFlags flags) {
    return from_utf8<UTF16, utf16_write>(source_start, source_end, target_start, target_end);
}

ConversionResult ConvertUTF8toUTF32(const UTF8** source_start, const UTF8* source_end,
                                    UTF32** target_start, UTF32* target_end,
                                    ConversionFlags flags) {
    return from_utf8<UTF32, utf32_write>(source_start, source_end, target_start, target_end);
}

ConversionResult ConvertUTF16toUTF32(const UTF16** source_start, const UTF16* source_end,
                                     UTF32** target_start, UTF32* target_end,
                                     ConversionFlags flags) {
    ConversionResult result = utf_conversion_ok;
    const UTF16* s = *source_start;
    UTF32* t = *target_start;
    while (s < source_end) {
        UTF32 ch = *s;
        const UTF16* next = s + 1;
        if (is_high_surrogate(ch)) {
            if (next >= source_end) {
                result = utf_source_exhausted;
                break;
            }
            if (is_low_surrogate(*next)) {
                ch = ((ch - 0xD800) << 10) + (*next - 0xDC00) + 0x10000;
                ++next;
            } else if (flags == utf_strict_conversion) {
                result = utf_source_illegal;
                break;
            }
            // Lenient: an unpaired high surrogate stands for itself.
        } else if (is_low_surrogate(ch) && flags == utf_strict_conversion) {
            result = utf_source_illegal;
            break;
        }
        if (t >= target_end) {
            result = utf_target_exhausted;
            break;
        }
        *t++ = ch;
        s = next;
    }
    *source_start = s;
    *target_start = t;
    return result;
}

ConversionResult ConvertUTF32toUTF16(const UTF32** source_start, const UTF32* source_end,
                                     UTF16** target_start, UTF16* target_end,
                                     ConversionFlags flags) {
    return from_utf32<UTF16, utf16_write, true>(source_start, source_end, target_start, target_end,
                                                flags);
}

ConversionResult ConvertUTF32toUTF8(const UTF32** source_start, const UTF32* source_end,
                                    UTF8** target_start, UTF8* target_end,
                                    ConversionFlags flags) {
    return from_utf32<UTF8, utf8_write, false>(source_start, source_end, target_start, target_end,
                                               flags);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Conversion adapters and the conversion loop

namespace xstd_llvm {

// Units read straight out of string storage.
typedef UTF8 __attribute__((may_alias)) utf8_alias;
typedef UTF16 __attribute__((may_alias)) utf16_alias;
typedef UTF32 __attribute__((may_alias)) utf32_alias;

inline UTF16 swap_unit(UTF16 u) { return __builtin_bswap16(u); }
inline UTF32 swap_unit(UTF32 u) { return __builtin_bswap32(u); }

[[noreturn]] void throw_move() { throw tovu::exception::function("move"); }

// A run of units in memory: a string's own units or a pointer and a count.
template <class U>
class native_raw_input {
public:
    native_raw_input(const U* data, size_t count) : m_data(data), m_count(count) {}
    bool empty() const { return m_pos >= m_count; }
    size_t remaining() const { return m_count - m_pos; }
    const U* window(size_t& n) {
        n = m_count - m_pos;
        return m_data + m_pos;
    }
    void move(size_t n) {
        if (n > remaining()) throw_move();
        m_pos += n;
    }

private:
    const U* m_data;
    size_t m_count;
    size_t m_pos = 0;
};

// A byte string read as 2- or 4-byte units of the given order. Little-endian
// units that are suitably aligned are read where they are; otherwise a
// window of 256 units is copied (and swapped) starting at the current
// position, so a sequence never straddles the window's start. A trailing
// partial unit is ignored.
template <class U>
class convert_input {
public:
    convert_input(const std::string& bytes, bool little_endian)
        : m_bytes(bytes.data()), m_count(bytes.size() / sizeof(U)),
          m_in_place(little_endian &&
                     reinterpret_cast<uintptr_t>(bytes.data()) % alignof(U) == 0),
          m_swap(!little_endian) {}
    bool empty() const { return m_pos >= m_count; }
    size_t remaining() const { return m_count - m_pos; }
    const U* window(size_t& n) {
        if (m_in_place) {
            n = m_count - m_pos;
            typedef U __attribute__((may_alias)) alias;
            return reinterpret_cast<const alias*>(m_bytes) + m_pos;
        }
        if (m_window_pos != m_pos || m_window_n == 0) {
            m_window_n = remaining() < buffer_units ? remaining() : buffer_units;
            std::memcpy(m_buffer, m_bytes + m_pos * sizeof(U), m_window_n * sizeof(U));
            if (m_swap)
                for (size_t i = 0; i < m_window_n; ++i) m_buffer[i] = swap_unit(m_buffer[i]);
            m_window_pos = m_pos;
        }
        n = m_window_n;
        return m_buffer;
    }
    void move(size_t n) {
        if (n > remaining()) throw_move();
        m_pos += n;
    }

private:
    static const size_t buffer_units = 256;
    const char* m_bytes;
    size_t m_count;
    bool m_in_place;
    bool m_swap;
    size_t m_pos = 0;
    size_t m_window_pos = 0;
    size_t m_window_n = 0;
    U m_buffer[buffer_units];
};

// Appends units to a string of the same unit width.
template <class S, class U>
class native_output_ {
public:
    explicit native_output_(S& out) : m_out(out) {}
    void put(const U* units, size_t n) {
        typedef typename S::value_type C;
        static_assert(sizeof(C) == sizeof(U), "unit width");
        typedef C __attribute__((may_alias)) alias;
        m_out.append(reinterpret_cast<const alias*>(units), n);
    }

private:
    S& m_out;
};

// Hands each run to a callback.
template <class U, class C, class F>
class native_callback_output {
public:
    native_callback_output(F callback, void* context) : m_callback(callback), m_context(context) {}
    void put(const U* units, size_t n) {
        if (n > 0) {
            typedef C __attribute__((may_alias)) alias;
            m_callback(m_context, reinterpret_cast<const alias*>(units), n);
        }
    }

private:
    F m_callback;
    void* m_context;
};

// Appends units as bytes of the given order.
template <class U>
class convert_output {
public:
    convert_output(std::string& out, bool little_endian) : m_out(out), m_swap(!little_endian) {}
    void put(const U* units, size_t n) {
        if (!m_swap) {
            m_out.append(reinterpret_cast<const char*>(units), n * sizeof(U));
            return;
        }
        U swapped[256];
        while (n > 0) {
            size_t k = n < 256 ? n : 256;
            for (size_t i = 0; i < k; ++i) swapped[i] = swap_unit(units[i]);
            m_out.append(reinterpret_cast<const char*>(swapped), k * sizeof(U));
            units += k;
            n -= k;
        }
    }

private:
    std::string& m_out;
    bool m_swap;
};

template <class S, class D>
using converter = ConversionResult (*)(const S**, const S*, D**, D*, ConversionFlags);

// Runs a converter leniently over the whole input through a stack buffer.
// An illegal sequence loses its first unit and conversion goes on with the
// next; a sequence cut off by the end of the input is dropped.
template <class S, class D, class In, class Out>
void convert(In& in, Out& out, converter<S, D> conv) {
    const size_t buffer_units = 1024;
    D buffer[buffer_units];
    while (!in.empty()) {
        size_t n = 0;
        const S* start = in.window(n);
        const S* s = start;
        D* t = buffer;
        ConversionResult r = conv(&s, start + n, &t, buffer + buffer_units, utf_lenient_conversion);
        out.put(buffer, size_t(t - buffer));
        size_t used = size_t(s - start);
        switch (r) {
            case utf_target_exhausted:
                if (used == 0) throw tovu::exception::function("convert");
                in.move(used);
                break;
            case utf_source_illegal:
                in.move(used);
                if (!in.empty()) in.move(1);
                break;
            case utf_conversion_ok:
            case utf_source_exhausted:
                in.move(used);
                if (used == 0) in.move(in.remaining());
                break;
            default:
                throw tovu::exception::function("convert");
        }
    }
}

// The unchecked UTF-32 copies.
void transfer_utf32_to_w(const std::string& bytes, bool little_endian, std::wstring& wide) {
    convert_input<UTF32> in(bytes, little_endian);
    wide.reserve(wide.size() + in.remaining());
    native_output_<std::wstring, UTF32> out(wide);
    while (!in.empty()) {
        size_t n = 0;
        const UTF32* units = in.window(n);
        out.put(units, n);
        in.move(n);
    }
}

void transfer_w_to_utf32(const std::wstring& wide, std::string& bytes, bool little_endian) {
    bytes.reserve(bytes.size() + wide.size() * 4);
    convert_output<UTF32> out(bytes, little_endian);
    out.put(reinterpret_cast<const utf32_alias*>(wide.data()), wide.size());
}

}  // namespace xstd_llvm

namespace xstd {

using namespace xstd_llvm;

void llvm_convert_utf8_to_w(const std::string& utf8, std::wstring& wide) {
    native_raw_input<UTF8> in(reinterpret_cast<const utf8_alias*>(utf8.data()), utf8.size());
    native_output_<std::wstring, UTF32> out(wide);
    convert<UTF8, UTF32>(in, out, ConvertUTF8toUTF32);
}

void llvm_convert_utf16_to_w(const std::string& bytes, bool little_endian, std::wstring& wide) {
    convert_input<UTF16> in(bytes, little_endian);
    native_output_<std::wstring, UTF32> out(wide);
    convert<UTF16, UTF32>(in, out, ConvertUTF16toUTF32);
}

void llvm_convert_utf32_to_w(const std::string& bytes, bool little_endian, std::wstring& wide) {
    transfer_utf32_to_w(bytes, little_endian, wide);
}

void llvm_convert_w_to_utf8(const std::wstring& wide, std::string& utf8) {
    native_raw_input<UTF32> in(reinterpret_cast<const utf32_alias*>(wide.data()), wide.size());
    native_output_<std::string, UTF8> out(utf8);
    convert<UTF32, UTF8>(in, out, ConvertUTF32toUTF8);
}

void llvm_convert_w_to_utf16(const std::wstring& wide, std::string& bytes, bool little_endian) {
    native_raw_input<UTF32> in(reinterpret_cast<const utf32_alias*>(wide.data()), wide.size());
    convert_output<UTF16> out(bytes, little_endian);
    convert<UTF32, UTF16>(in, out, ConvertUTF32toUTF16);
}

void llvm_convert_w_to_utf32(const std::wstring& wide, std::string& bytes, bool little_endian) {
    transfer_w_to_utf32(wide, bytes, little_endian);
}

void llvm_convert_utf8_to_utf16(const std::string& utf8, std::string& bytes, bool little_endian) {
    native_raw_input<UTF8> in(reinterpret_cast<const utf8_alias*>(utf8.data()), utf8.size());
    convert_output<UTF16> out(bytes, little_endian);
    convert<UTF8, UTF16>(in, out, ConvertUTF8toUTF16);
}

void llvm_convert_utf8_to_native_utf32(const char* data, size_t length,
                                       utf32_run_callback callback, void* context) {
    native_raw_input<UTF8> in(reinterpret_cast<const utf8_alias*>(data), length);
    native_callback_output<UTF32, UTF32, utf32_run_callback> out(callback, context);
    convert<UTF8, UTF32>(in, out, ConvertUTF8toUTF32);
}

void llvm_convert_native_utf32_to_utf8(const UTF32* units, size_t count,
                                       utf8_run_callback callback, void* context) {
    native_raw_input<UTF32> in(units, count);
    native_callback_output<UTF8, char, utf8_run_callback> out(callback, context);
    convert<UTF32, UTF8>(in, out, ConvertUTF32toUTF8);
}

std::string to_utf16le(const std::string& utf8) {
    std::string out;
    llvm_convert_utf8_to_utf16(utf8, out, true);
    return out;
}

namespace {

// What a code page selects: the unit width in bytes (0 for a code page
// outside XSTD_CP_) and, for UTF-16 and UTF-32, the byte order.
struct code_page {
    int width;
    bool little_endian;
};

code_page code_page_of(int cp) {
    switch (cp) {
        case XSTD_CP_UTF8:
            return {1, true};
        case XSTD_CP_UTF16LE:
        case XSTD_CP_UTF16:
            return {2, true};
        case XSTD_CP_UTF16BE:
            return {2, false};
        case XSTD_CP_UTF32LE:
        case XSTD_CP_UTF32:
            return {4, true};
        case XSTD_CP_UTF32BE:
            return {4, false};
        default:
            return {0, true};
    }
}

}  // namespace

std::string from_wide(int cp, const std::wstring& wide) {
    std::string out;
    const code_page page = code_page_of(cp);
    switch (page.width) {
        case 1:
            llvm_convert_w_to_utf8(wide, out);
            break;
        case 2:
            llvm_convert_w_to_utf16(wide, out, page.little_endian);
            break;
        case 4:
            llvm_convert_w_to_utf32(wide, out, page.little_endian);
            break;
        default:
            throw tovu::exception::function("from_wide");
    }
    return out;
}

std::wstring to_wide(int cp, const std::string& bytes) {
    std::wstring out;
    const code_page page = code_page_of(cp);
    switch (page.width) {
        case 1:
            llvm_convert_utf8_to_w(bytes, out);
            break;
        case 2:
            llvm_convert_utf16_to_w(bytes, page.little_endian, out);
            break;
        case 4:
            llvm_convert_utf32_to_w(bytes, page.little_endian, out);
            break;
        default:
            break;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Base64

const char base64_encoding[66] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

namespace {

// Encodes whole groups of three from in; returns the bytes left over (0-2).
inline size_t encode_groups(const unsigned char* in, size_t n, const char* alphabet,
                            char*& out) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[0] = alphabet[v >> 18];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = alphabet[(v >> 6) & 63];
        out[3] = alphabet[v & 63];
        out += 4;
    }
    return n - i;
}

inline void encode_tail(const unsigned char* in, size_t n, const char* alphabet, char*& out) {
    if (n == 0) return;
    uint32_t v = uint32_t(in[0]) << 16;
    if (n == 2) v |= uint32_t(in[1]) << 8;
    out[0] = alphabet[v >> 18];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = n == 2 ? alphabet[(v >> 6) & 63] : alphabet[64];
    out[3] = alphabet[64];
    out += 4;
}

inline int encoded_length(int length) { return int((int64_t(length) + 2) / 3 * 4); }

}  // namespace

netbuf encode_base64(const void* data, int length, const char* alphabet) {
    netbuf out;
    if (length <= 0) return out;
    char* p = reinterpret_cast<char*>(out.allocate_back(encoded_length(length)));
    const unsigned char* in = static_cast<const unsigned char*>(data);
    size_t rest = encode_groups(in, size_t(length), alphabet, p);
    encode_tail(in + (size_t(length) - rest), rest, alphabet, p);
    return out;
}

netbuf encode_base64(const netbuf& buffer, const char* alphabet) {
    netbuf out;
    int length = buffer.size();
    if (length <= 0) return out;
    char* p = reinterpret_cast<char*>(out.allocate_back(encoded_length(length)));
    // Views need not hold whole groups: up to two bytes carry over.
    unsigned char carry[3];
    size_t carried = 0;
    for (netbuf::iterator it(buffer); it.valid(); it.next()) {
        const char* view = nullptr;
        int n = 0;
        it.get(view, n);
        const unsigned char* in = reinterpret_cast<const unsigned char*>(view);
        size_t left = size_t(n);
        while (carried > 0 && carried < 3 && left > 0) {
            carry[carried++] = *in++;
            --left;
        }
        if (carried == 3) {
            encode_groups(carry, 3, alphabet, p);
            carried = 0;
        }
        if (carried == 0) {
            size_t rest = encode_groups(in, left, alphabet, p);
            std::memcpy(carry, in + (left - rest), rest);
            carried = rest;
        }
    }
    encode_tail(carry, carried, alphabet, p);
    return out;
}

void decode_base64(std::string& text, const char* alphabet) {
    const unsigned char no_digit = 0xFF;
    unsigned char value[256];
    std::memset(value, no_digit, sizeof value);
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = uint8_t(i);
    const char pad = alphabet[64];

    const size_t n = text.size();
    size_t in = 0;
    size_t out = 0;
    // On failure the text keeps the bytes decoded so far followed by the
    // undecoded rest, from the group that failed.
    auto fail = [&](const char* operation) {
        text.erase(out, in - out);
        xstd::exception_wrap("xstd-text-b64", __LINE__, operation)
            .thr("/xstd/base64/decode", "Decode error");
    };
    auto digit = [&](char c) -> uint32_t {
        unsigned char v = value[static_cast<unsigned char>(c)];
        if (v == no_digit) fail("base64_char");
        return v;
    };
    while (n - in >= 4) {
        const char* g = text.data() + in;
        uint32_t v = digit(g[0]) << 18 | digit(g[1]) << 12;
        if (g[2] == pad) {
            if (g[3] != pad || in + 4 != n) fail("decode_base64");
            text[out++] = char(v >> 16);
            in += 4;
            break;
        }
        v |= digit(g[2]) << 6;
        if (g[3] == pad) {
            if (in + 4 != n) fail("decode_base64");
            text[out++] = char(v >> 16);
            text[out++] = char(v >> 8);
            in += 4;
            break;
        }
        v |= digit(g[3]);
        text[out++] = char(v >> 16);
        text[out++] = char(v >> 8);
        text[out++] = char(v);
        in += 4;
    }
    text.resize(out);
}

// ---------------------------------------------------------------------------
// Hexadecimal

std::string hexcode(const void* data, size_t length) {
    std::string out(length * 2, '\0');
    const unsigned char* in = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = tovu_hex_[in[i] >> 4];
        out[2 * i + 1] = tovu_hex_[in[i] & 15];
    }
    return out;
}

std::string hexcode(const std::string& text) { return hexcode(text.data(), text.size()); }

void dehexcode(std::string& text) {
    if (text.size() % 2 != 0) throw tovu::exception::function("dehexcode");
    const size_t n = text.size() / 2;
    for (size_t i = 0; i < n; ++i) text[i] = char(pop_hexchar(text[2 * i], text[2 * i + 1]));
    text.resize(n);
}

}  // namespace xstd
