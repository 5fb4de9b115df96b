// Clipboard text from a peer in every wire form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/exception.h"
#include "plugins/desktop/vexa/helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // Bit 0 of form selects UTF-8 over Latin-1 and bit 1 selects compression, so form 3 is
    // compressed UTF-8. An exception ends only the form that raised it.
    for (int form = 0; form < 4; ++form) {
        try {
            std::string text = vexa::clipboard_driver::from_wire(bytes, form & 1, form & 2, 1 << 20);
            vexa::clipboard_driver::to_wire(text, form & 1, false);
        } catch (const tovu::exception&) {
        }
    }
    return 0;
}
