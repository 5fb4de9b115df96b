// Command lines and wildcard patterns from outside text. The input's first
// NUL byte, if any, separates the text from the pattern.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tovu-rpt/cmdline.h"
#include "tovu-rpt/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    for (bool program : {false, true}) {
        std::vector<std::string> args{"kept"};
        const uint32_t n = tovu::parse_cmdline(line, args, program);
        if (n != args.size() && n != 0)
            __builtin_trap();
    }

    const size_t nul = line.find('\0');
    const std::string text = line.substr(0, nul);
    const std::string pattern = nul == std::string::npos ? line : line.substr(nul + 1);
    try {
        tovu::match_wildcard(text, pattern, 10000);
    } catch (const tovu::exception&) {
        // The work bound ran out.
    }
    return 0;
}
