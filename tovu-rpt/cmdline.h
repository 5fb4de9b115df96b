// Command lines split into arguments, and wildcard matching with a bounded
// amount of work. Both are stateless and safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovu {

// Appends the arguments of line to args and returns how many elements args
// then holds. With first_is_program the first argument is read without
// escapes; an unclosed quote there gives 0 and appends nothing. Later
// arguments may be quoted, with \" standing for a quote inside them.
uint32_t parse_cmdline(const std::string& line, std::vector<std::string>& args,
                       bool first_is_program);

}  // namespace tovu

// "*" matches any run of bytes, "?" one byte, anything else itself (case
// sensitive, no escapes). budget bounds the star attempts of one call; when
// it runs out the call throws tovu::exception "match_wildcard". Iterative: a
// deep pattern costs heap, not stack.
bool match_wildcard(const char* text_begin, const char* text_end, const char* pattern_begin,
                    const char* pattern_end, int32_t budget);
bool match_wildcard(const std::string& text, const std::string& pattern, int32_t budget);

namespace tovu {
using ::match_wildcard;
}  // namespace tovu
