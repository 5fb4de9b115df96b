// WAV files from anywhere, handed over whole and in pieces: both must agree.
#include <cstddef>
#include <cstdint>

#include "plugins/talk/tessik/codecs.h"
#include "tovu-rpt/tests/test_support.h"

namespace {
const velmora_test::netbuf_start g_start;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    // The first byte chooses the piece size of the second run.
    const size_t cut = size_t(data[0] % 17) + 1;
    ++data;
    --size;
    auto whole = tessik::create_wav_decoder();
    netbuf a;
    whole->process(netbuf::from_buffer(data, int(size)), a);
    auto pieces = tessik::create_wav_decoder();
    netbuf b;
    for (size_t at = 0; at < size; at += cut)
        pieces->process(netbuf::from_buffer(data + at, int(size - at < cut ? size - at : cut)), b);
    if (whole->has_format() != pieces->has_format()) __builtin_trap();
    if (whole->get_format() != pieces->get_format()) __builtin_trap();
    if (a.to_string() != b.to_string()) __builtin_trap();
    return 0;
}
