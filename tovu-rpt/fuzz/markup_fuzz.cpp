// Translatable markup: a raw source text and a translator's text (split at
// the input's first NUL byte) through the source forms, the translator
// check, the conversion back and both renderings.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tovu-rpt/translate.h"
#include "tovu-rpt/tsource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string raw = input.substr(0, nul);
    const std::string translation = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    tovu::tr_cstring source;
    std::map<std::string, std::string> fields;
    tovu::extract_cstring_from_raw(raw, source, fields, "ctx", "", "html");

    tovu::tr_for_translator own;
    tovu::tr_simplified simple;
    tovu::cstring_to_for_translator(own, source);
    tovu::cstring_to_simplified(simple, source);
    for (const char* output : {"gui", "html"}) {
        std::string out;
        tovu::null_translation(out, source, output, true);
        std::string text = raw;
        tovu::null_translation(text, output, false);
        tovu::emit_translation_output(out, tovu::tr_cstring(translation), output);
    }
    std::vector<std::string> errors;
    tovu::verify_tdestination(own, tovu::tr_for_translator(translation), &errors);
    tovu::tr_cstring target = source;
    tovu::translate_cstring(target, tovu::tr_for_translator(translation), &errors);
    tovu::tr_cstring stripped = source;
    tovu::strip_shortcuts(stripped);
    return 0;
}
