// Text encodings of outside bytes: every code page to wide text and back,
// UTF-8 in runs, base64 and hexadecimal decoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"

namespace {

void count_units(void* context, const UTF32*, size_t count) { *static_cast<size_t*>(context) += count; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (int cp = xstd::XSTD_CP_UTF8; cp <= xstd::XSTD_CP_UTF32 + 1; ++cp) {
        const std::wstring wide = xstd::to_wide(cp, bytes);
        try {
            xstd::from_wide(cp, wide);
        } catch (const tovu::exception&) {
            // Only for the code page past the table.
        }
    }
    std::string utf16;
    xstd::llvm_convert_utf8_to_utf16(bytes, utf16, true);
    xstd::to_utf16le(bytes);
    size_t units = 0;
    xstd::llvm_convert_utf8_to_native_utf32(bytes.data(), bytes.size(), count_units, &units);

    std::string b64 = bytes;
    try {
        xstd::decode_base64(b64);
    } catch (const tovu::exception&) {
    }
    std::string round = xstd::encode_base64(bytes.data(), int(bytes.size())).to_string();
    xstd::decode_base64(round);
    if (round != bytes)
        __builtin_trap();

    std::string hex = bytes;
    try {
        xstd::dehexcode(hex);
    } catch (const tovu::exception&) {
    }
    std::string back = xstd::hexcode(bytes);
    xstd::dehexcode(back);
    if (back != bytes)
        __builtin_trap();
    return 0;
}
