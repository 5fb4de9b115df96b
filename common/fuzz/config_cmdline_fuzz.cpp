// Argument files and command lines: splitting, "--cmd", "--on-" option sets
// and the option table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/config_init.h"
#include "common/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora_fuzz::private_environment();
    static int round = 0;
    velmora::configuration_ptr view =
        velmora::configuration_simple("fuzz" + std::to_string(++round % 4));
    view->erase("");
    velmora::configuration_init start(view);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    start.read_cmdline(text, false, &args);
    start.check_cmdline(nullptr);
    velmora::redacted_args(args);
    return 0;
}
