// zlib and gzip streams from a peer, decoded under an output cap that must
// hold on every path; and the data itself through both wrappers and back.
//
// The first byte picks the wrapper (bit 0), the cap (bits 1-3) and the
// piece size (bits 4-7).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/zstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const bool gzip = data[0] & 1;
    const size_t limit = size_t(1) << (4 + 2 * ((data[0] >> 1) & 7));
    const size_t piece = 1 + (size_t(data[0] >> 4) << 4);
    const char* in = reinterpret_cast<const char*>(data) + 1;
    const size_t n = size - 1;

    tovu::zlib_decompress z(gzip, limit);
    netbuf out;
    try {
        for (size_t at = 0; at < n; at += piece)
            z.push(out, in + at, std::min(piece, n - at));
    } catch (const tovu::exception&) {
        // Corrupt, or past the cap.
    }
    if (size_t(out.size()) > limit)
        __builtin_trap();

    tovu::zlib_compress c(gzip);
    netbuf packed;
    c.push(packed, in, n);
    c.finish(packed);
    tovu::zlib_decompress d(gzip);
    netbuf back;
    d.push(back, packed);
    if (back.to_string() != std::string(in, n))
        __builtin_trap();
    return 0;
}
