// Speex records as a peer sends them: any lengths, cut anywhere.
#include <cstddef>
#include <cstdint>

#include "plugins/talk/tessik/codecs.h"
#include "tovu-rpt/tests/test_support.h"

namespace {
const velmora_test::netbuf_start g_start;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoder = tessik::create_speex_decoder();
    netbuf out;
    const uint32_t n = decoder->process(netbuf::from_buffer(data, int(size)), out);
    // Input bytes of whole records only, and 640 bytes of PCM per record.
    if (n > size && size) __builtin_trap();
    if (out.size() % 640 != 0) __builtin_trap();
    return 0;
}
