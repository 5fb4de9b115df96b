// Text encodings and byte-to-text codings.
//
// Byte strings hold UTF-8 or raw bytes; wide strings hold one Unicode code
// point per 32-bit element. Unicode conversions are always lenient: malformed
// input is dropped or replaced, never fatal, and no byte order mark is
// written or expected. Base64 uses a 65-character alphabet (64 digits and the
// pad character) and writes no line breaks; hexadecimal text is lower case.
// Everything here is stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class netbuf;

static_assert(sizeof(wchar_t) == 4, "wide strings hold 32-bit code points");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte-order adapters assume a little-endian host");

// ---------------------------------------------------------------------------
// Low-level converters (C linkage). Each converts from *source_start up to
// source_end into *target_start up to target_end, moves both positions past
// what it converted (never past a sequence it did not finish) and reports why
// it stopped.

typedef unsigned char UTF8;
typedef uint16_t UTF16;
typedef uint32_t UTF32;

typedef enum {
    utf_conversion_ok = 0,     // the source is used up
    utf_source_exhausted = 1,  // the source ends inside a sequence
    utf_target_exhausted = 2,  // the target is full
    utf_source_illegal = 3,    // the source holds an illegal sequence
} ConversionResult;

typedef enum {
    utf_strict_conversion = 0,
    utf_lenient_conversion = 1,
} ConversionFlags;

extern "C" {
__attribute__((visibility("default"))) ConversionResult ConvertUTF8toUTF16(
    const UTF8** source_start, const UTF8* source_end, UTF16** target_start,
    UTF16* target_end, ConversionFlags flags);
__attribute__((visibility("default"))) ConversionResult ConvertUTF8toUTF32(
    const UTF8** source_start, const UTF8* source_end, UTF32** target_start,
    UTF32* target_end, ConversionFlags flags);
__attribute__((visibility("default"))) ConversionResult ConvertUTF16toUTF32(
    const UTF16** source_start, const UTF16* source_end, UTF32** target_start,
    UTF32* target_end, ConversionFlags flags);
__attribute__((visibility("default"))) ConversionResult ConvertUTF32toUTF16(
    const UTF32** source_start, const UTF32* source_end, UTF16** target_start,
    UTF16* target_end, ConversionFlags flags);
__attribute__((visibility("default"))) ConversionResult ConvertUTF32toUTF8(
    const UTF32** source_start, const UTF32* source_end, UTF8** target_start,
    UTF8* target_end, ConversionFlags flags);

// "0123456789abcdef": the digits of every hexadecimal writer.
extern __attribute__((visibility("default"))) const char tovu_hex_[17];
}

// Code page selector of to_wide / from_wide.
enum XSTD_CP_ {
    XSTD_CP_UTF8 = 0,
    XSTD_CP_UTF16LE = 1,
    XSTD_CP_UTF16BE = 2,
    XSTD_CP_UTF16 = 3,  // little-endian
    XSTD_CP_UTF32LE = 4,
    XSTD_CP_UTF32BE = 5,
    XSTD_CP_UTF32 = 6,  // little-endian
};

namespace xstd {

using ::XSTD_CP_;
using ::XSTD_CP_UTF8;
using ::XSTD_CP_UTF16LE;
using ::XSTD_CP_UTF16BE;
using ::XSTD_CP_UTF16;
using ::XSTD_CP_UTF32LE;
using ::XSTD_CP_UTF32BE;
using ::XSTD_CP_UTF32;

// ---------------------------------------------------------------------------
// Unicode conversions. Each appends to the output it is given; the order flag
// is true for little-endian bytes.

void llvm_convert_utf8_to_w(const std::string& utf8, std::wstring& wide);
void llvm_convert_utf16_to_w(const std::string& bytes, bool little_endian, std::wstring& wide);
// Copied unchanged and unchecked; a trailing partial unit is ignored.
void llvm_convert_utf32_to_w(const std::string& bytes, bool little_endian, std::wstring& wide);
void llvm_convert_w_to_utf8(const std::wstring& wide, std::string& utf8);
void llvm_convert_w_to_utf16(const std::wstring& wide, std::string& bytes, bool little_endian);
// Copied unchanged and unchecked.
void llvm_convert_w_to_utf32(const std::wstring& wide, std::string& bytes, bool little_endian);
void llvm_convert_utf8_to_utf16(const std::string& utf8, std::string& bytes, bool little_endian);

// Conversions that hand their output over in runs: callback(context, units,
// count), as often as needed.
typedef void (*utf32_run_callback)(void* context, const UTF32* units, size_t count);
typedef void (*utf8_run_callback)(void* context, const char* bytes, size_t count);
void llvm_convert_utf8_to_native_utf32(const char* data, size_t length,
                                       utf32_run_callback callback, void* context);
void llvm_convert_native_utf32_to_utf8(const UTF32* units, size_t count,
                                       utf8_run_callback callback, void* context);

// Appends the UTF-8 form of one code point up to 0x10FFFF as it stands (a
// surrogate gets its three bytes).
inline void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xc0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xe0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(char(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(char(0xf0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(char(0x80 | (cp & 0x3f)));
    }
}

// UTF-8 to UTF-16 little-endian bytes.
std::string to_utf16le(const std::string& utf8);
// A code page outside XSTD_CP_ throws "from_wide".
std::string from_wide(int cp, const std::wstring& wide);
// A code page outside XSTD_CP_ gives an empty string.
std::wstring to_wide(int cp, const std::string& bytes);

// ---------------------------------------------------------------------------
// Base64

// The standard alphabet: "A"-"Z", "a"-"z", "0"-"9", "+", "/", then "=".
extern const char base64_encoding[66];

// 4 x ceil(length / 3) characters, padded, no line breaks.
netbuf encode_base64(const void* data, int length, const char* alphabet = base64_encoding);
netbuf encode_base64(const netbuf& buffer, const char* alphabet = base64_encoding);
// Decodes in place. Fewer than 4 characters left at the end are ignored;
// a non-digit where a digit is needed, or padding before the end, throws
// "/xstd/base64/decode:Decode error" (the string then holds the bytes decoded
// so far followed by the undecoded rest). White space is an error.
void decode_base64(std::string& text, const char* alphabet = base64_encoding);

// ---------------------------------------------------------------------------
// Hexadecimal

// Appends the two lower-case digits of byte, high half first.
inline void push_hexchar(std::string& out, unsigned char byte) {
    out.push_back(tovu_hex_[byte >> 4]);
    out.push_back(tovu_hex_[byte & 15]);
}

// "0"-"9", "a"-"f", "A"-"F" give their value; anything else gives 0.
inline int dehex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

inline unsigned char pop_hexchar(char high, char low) {
    return static_cast<unsigned char>(dehex(high) * 16 + dehex(low));
}

std::string hexcode(const void* data, size_t length);
std::string hexcode(const std::string& text);

// The bytes of a plain value in memory order (a pointer gives 16 digits, low
// byte first on this platform).
template <class T>
std::string pod_hexcode(const T& value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    return hexcode(bytes, sizeof(T));
}

// Decodes in place; an odd length throws "dehexcode" and leaves the text.
void dehexcode(std::string& text);

}  // namespace xstd
