// The restore file reader: bytes a hand-edited, truncated or foreign file
// may hold, parsed and checked as a restore would before applying them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/saved_state.h"
#include "tovu-rpt/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const vorqjson::element e =
            velmora::restore_file_parse(std::string(reinterpret_cast<const char*>(data), size));
        // What a restore reads of an accepted file.
        (void)e.c_get_value_auto("session_params.sid_string", nullptr, std::string());
    } catch (const tovu::exception&) {
    }
    return 0;
}
