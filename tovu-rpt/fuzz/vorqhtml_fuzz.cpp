// The rich-text markup of peer messages: the tag scanner and both
// renderings. Every piece the scanner returns must move it forward.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/vorqhtml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::wstring wide;
    xstd::llvm_convert_utf8_to_w(text, wide);

    size_t pos = 0, pieces = 0;
    while (pos != std::wstring::npos) {
        const size_t before = pos;
        std::wstring out;
        tovu::vorqhtml_attributes attrs;
        tovu::vorqhtml_next_tag(wide, pos, out, attrs);
        if (pos != std::wstring::npos && pos <= before)
            __builtin_trap();
        if (++pieces > wide.size() + 1)
            __builtin_trap();
    }
    tovu::vorqhtml_as_guitext(wide);
    tovu::vorqhtml_2_html(text);
    return 0;
}
