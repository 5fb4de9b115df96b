// "configuration.ini" and the branch file, read from a real file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/config_init.h"
#include "common/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora_fuzz::private_environment();
    // Built on the first input only, and after private_environment, so that the path lies in the
    // private HOME.
    static const std::string path = std::string(getenv("HOME")) + "/configuration.ini";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes; the readers below open the file by its path.
    fclose(f);
    velmora::configuration_ptr view = velmora::configuration_simple("fuzzconf");
    view->erase("");
    velmora::configuration_init start(view);
    // Both readers get the same bytes.
    start.read_conf(path);
    start.read_branch(path);
    start.grid_read();
    return 0;
}
