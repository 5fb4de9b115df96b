// A language pack as downloaded: read into an engine, which a failed read
// must leave as it was; a pack that reads is used for lookups and written
// back.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/translate.h"

// Reads the input as a language pack into an engine that already holds one language, then checks
// one of two outcomes. A refused pack must leave the engine with that single language and nothing
// else. An accepted one goes through the language lists, a translate call for each stored entry
// and a final write.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tovu::tr_engine engine;
    // This entry is the baseline for the check after a failed read: one language, no translations.
    engine.languages["en"]["NAME"] = "English";
    std::string pack(reinterpret_cast<const char*>(data), size);
    try {
        tovu_packet<tovu::tr_engine>::pop(pack, engine);
    } catch (const tovu::exception&) {
        if (engine.languages.size() != 1 || !engine.translations.empty() || !engine.seq.empty())
            __builtin_trap();
        return 0;
    }
    std::set<std::string> codes;
    engine.get_languages(codes);
    std::vector<std::string> nice;
    engine.get_languages_nice(nice, 0);
    std::vector<std::string> sorted;
    tovu::fetch_sorted_languages(sorted, engine.languages, "MATCH_MAC");
    std::string system;
    tovu::match_system(system, engine, true);
    for (const auto& output : engine.translations)
        for (const auto& context : output.second)
            for (const auto& source : context.second)
                for (const auto& language : source.second) {
                    // Caught per entry, so one refused translation does not end the walk over the
                    // others.
                    try {
                        engine.translate(output.first, context.first, tovu::tr_cstring(source.first),
                                         language.first, true);
                    } catch (const tovu::exception&) {
                    }
                    engine.get_language(language.first, nullptr, nullptr, nullptr, nullptr, nullptr);
                }
    std::string written;
    tovu_packet<tovu::tr_engine>::push(written, engine);
    return 0;
}
