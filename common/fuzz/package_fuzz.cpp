// Plug-in package definitions: the key=value block before the signature
// check, the derived names and the signature check itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/plugin_def.h"
#include "common/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora_fuzz::private_environment();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        velmora::plugin_def def(bytes, false);
        def.get_full_name();
        velmora::plugin_def::channels(def.properties);
        def.get_binary_file({"/x/lib.so", "/x/a.dylib"});
        def.auto_start();
        def.verify_sig();
        velmora::plugin_def listed(def.properties);
        listed.update_def(def);
    } catch (...) {
    }
    std::string error;
    velmora::plugin_def::prepare_plugin_load(bytes, false, "expected", error);
    return 0;
}
