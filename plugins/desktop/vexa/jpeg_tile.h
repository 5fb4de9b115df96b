// JPEG tiles: libjpeg-turbo compresses and decompresses, this code splits a
// compressed tile into part A (image start, quantisation tables, frame
// header), part B (Huffman tables) and the scan, so that a viewer keeps A and
// B and each tile costs only its scan.
#pragma once
#include <cstdint>
#include <memory>

#include "plugins/desktop/vexa/helpers.h"
#include "tovu-rpt/netbuf.h"
#include "plugins/desktop/vexa/pixel_format.h"
#include "tovu-rpt/tovu_abi.h"

namespace vexa {

class stream_in;
class stream_out;

// Where a decoded tile goes, in strips of at most 16 rows of 32-bit pixels
// with blue in the lowest byte and an opaque fourth byte.
class rect_sink {
public:
    virtual ~rect_sink();
    virtual void image_rect(const tovu_abi::Rect& rect, const uint8_t* pixels, int stride) = 0;
};

struct jpeg_offsets {
    uint32_t sof_size_offset = 0;  // the frame header's height field
    uint32_t tables_offset = 0;    // first Huffman table: the length of part A
    uint32_t scan_offset = 0;      // start of scan: where A and B end
};

// Finds the three offsets in a JPEG file; parse errors stop the scan and
// keep what was found.
jpeg_offsets scan_jpeg_offsets(const uint8_t* data, size_t length);

inline int32_t jpeg_settings_key(int quality, int h_sampling, int v_sampling) {
    return v_sampling << 16 | h_sampling << 8 | quality;
}

class jpeg_compressor {
public:
    jpeg_compressor();
    ~jpeg_compressor();
    jpeg_compressor(const jpeg_compressor&) = delete;
    jpeg_compressor& operator=(const jpeg_compressor&) = delete;

    // The JPG payload of the last encoded tile, with the cached-part modes
    // the viewer's state calls for.
    void write_payload(stream_out& out, int quality, int h_sampling, int v_sampling, bool optimize);
    const netbuf& data() const { return m_data; }

    jpeg_offsets offsets;
    int32_t last_key = -1;
    uint8_t tables_sent = 0;

    struct impl;

private:
    friend void encode_jpeg(jpeg_compressor&, const uint8_t*, int, const tovu_abi::Rect&, int, int, int, bool,
                            const PixelFormat&);
    std::unique_ptr<impl> m_impl;
    netbuf m_data;
};

class jpeg_decompressor {
public:
    jpeg_decompressor();
    ~jpeg_decompressor();
    jpeg_decompressor(const jpeg_decompressor&) = delete;
    jpeg_decompressor& operator=(const jpeg_decompressor&) = delete;

    mem_buf cached_a, cached_b, once_a, once_b;
    uint32_t cached_a_len = 0, cached_b_len = 0;
    uint32_t header_offset = 0;

    struct impl;

private:
    friend void decode_jpeg(jpeg_decompressor&, rect_sink&, const tovu_abi::Rect&, stream_in&);
    std::unique_ptr<impl> m_impl;
    mem_buf m_rows;
};

// Compresses rect of the frame into c.data() and finds its offsets; failures
// throw "JPEG encode failure".
void encode_jpeg(jpeg_compressor& c, const uint8_t* pixels, int stride, const tovu_abi::Rect& rect, int quality,
                 int h_sampling, int v_sampling, bool optimize, const PixelFormat& pf);
// Reads one JPG payload and draws it into frame. Throws incomplete before
// anything changes when the payload is not wholly there (cached parts may
// already be replaced: the retry reads them again).
void decode_jpeg(jpeg_decompressor& d, rect_sink& frame, const tovu_abi::Rect& rect, stream_in& in);

}  // namespace vexa
