// Settings schema from an information packet's JSON, then reads and writes
// of every declared key at every origin.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/settings.h"
#include "common/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora_fuzz::private_environment();
    // The static initializer runs startup once per process, on the first input.
    static const bool started = [] {
        velmora::settings::startup(velmora::configuration_simple(""));
        return true;
    }();
    (void)started;
    vorqjson::element info;
    try {
        vorqjson::element::parse_json(info, reinterpret_cast<const char*>(data),
                                      static_cast<int>(size));
    } catch (...) {
        return 0;
    }
    static int round = 0;
    // A fresh name for each input keeps its keys apart from those of earlier schemas: "width" is
    // "f1.width" in the first accepted input and "f2.width" in the next.
    const std::string name = "f" + std::to_string(++round);
    velmora::settings::schema_add(name, info);
    velmora::settings s("");
    s.paths_load();
    for (const char* cls : {"settings", "features", "connect_options"}) {
        // The JSON may lack a class or hold something other than an object there; such a class is
        // skipped.
        const vorqjson::element* items = info.c_get(cls);
        if (!items || !items->c_object())
            continue;
        for (const auto& item : *items->c_object()) {
            const std::string key = name + "." + item.first;
            // Reads use all eleven values from -1 to 9, writes skip 4 and 5. set casts o anew
            // instead of using the variable passed to get.
            for (int o = -1; o <= 9; ++o) {
                std::string text;
                plugin_abi::settings_origin origin = static_cast<plugin_abi::settings_origin>(o);
                s.get(key, text, origin);
                if (o != 4 && o != 5)
                    s.set(key, "1", static_cast<plugin_abi::settings_origin>(o));
            }
        }
    }
    return 0;
}
