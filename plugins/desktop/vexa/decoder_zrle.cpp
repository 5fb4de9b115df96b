// ZRLE rectangles: one zlib block of 64x64 tiles, each raw, packed palette,
// plain RLE or palette RLE.
#include "decoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "exception.h"

namespace vexa {

void decoder::decode_zrle(stream_in& in, const tovu_abi::Rect& r) {
    const int bpp = m_pf.bpp;
    const PixelFormat& pf = m_pf;
    int cpixel = bpp / 8;
    bool high_three = false;
    if (bpp == 32) {
        bool low = (pf.red_max << pf.red_shift) < (1u << 24) && (pf.green_max << pf.green_shift) < (1u << 24) &&
                   (pf.blue_max << pf.blue_shift) < (1u << 24);
        bool high = pf.red_shift >= 8 && pf.green_shift >= 8 && pf.blue_shift >= 8;
        if (low || high) {
            cpixel = 3;
            high_three = !low;
        }
    }
    const int64_t tiles = int64_t((r.width + 63) / 64) * ((r.height + 63) / 64);
    // What the rectangle's tiles can need at the most.
    const size_t cap = size_t(int64_t(r.width) * r.height * 4 + tiles * (1 + 127 * 4) + 4096);
    stream_in_zip zip(in, m_inflate, cap);
    zip.inflate_all(0);
    if (bpp != 8 && bpp != 16 && bpp != 32)
        return;
    tovu_abi::image_frame_ifc* f = m_frames[m_current];
    // A CPIXEL as the bytes of a full pixel in the format's order.
    auto read_cpixel = [&](uint8_t* full) {
        const uint8_t* p = zip.peek(size_t(cpixel));
        if (cpixel == 3) {
            memset(full, 0, 4);
            bool be = pf.big_endian;
            // The three bytes that carry the colours, in stream order.
            if (high_three != be)
                memcpy(full + 1, p, 3);
            else
                memcpy(full, p, 3);
        } else {
            memcpy(full, p, size_t(cpixel));
        }
        zip.pos += cpixel;
    };
    auto pixel = [&]() {
        uint8_t full[4];
        read_cpixel(full);
        uint32_t out;
        convert(full, 1, &out);
        return out;
    };
    std::vector<uint32_t> tile(64 * 64);
    try {
        for (int ty = 0; ty < r.height; ty += 64) {
            const int th = std::min(64, r.height - ty);
            for (int tx = 0; tx < r.width; tx += 64) {
                const int tw = std::min(64, r.width - tx);
                const tovu_abi::Rect tr{r.x + tx, r.y + ty, tw, th};
                const int n = tw * th;
                const uint8_t s = zip.read_u8();
                const int palette_size = s & 0x7F;
                const bool rle = (s & 0x80) != 0;
                uint32_t palette[128];
                for (int i = 0; i < palette_size; ++i)
                    palette[i] = pixel();
                auto index = [&](int i) {
                    // Indices at or past the palette's size are the peer's error.
                    if (i >= palette_size)
                        throw tovu::exception("invalid palette index");
                    return palette[i];
                };
                auto run_length = [&]() {
                    int len = 1;
                    uint8_t b;
                    do {
                        b = zip.read_u8();
                        len += b;
                        if (len > n)
                            throw tovu::exception("ZRLE run past its tile");
                    } while (b == 255);
                    return len;
                };
                if (palette_size == 1) {
                    if (f)
                        f->fill_rect(tr, palette[0]);
                    continue;
                }
                if (!rle && palette_size == 0) {
                    for (int i = 0; i < n; ++i)
                        tile[size_t(i)] = pixel();
                } else if (!rle) {
                    const int bits = palette_size == 2 ? 1 : palette_size <= 4 ? 2 : palette_size <= 16 ? 4 : 8;
                    const int row_bytes = (tw * bits + 7) / 8;
                    for (int y = 0; y < th; ++y) {
                        const uint8_t* row = zip.peek(size_t(row_bytes));
                        for (int x = 0; x < tw; ++x) {
                            int bit = x * bits;
                            int v = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
                            tile[size_t(y * tw + x)] = index(v);
                        }
                        zip.pos += row_bytes;
                    }
                } else if (palette_size == 0) {
                    for (int i = 0; i < n;) {
                        uint32_t v = pixel();
                        int len = run_length();
                        if (i + len > n)
                            throw tovu::exception("ZRLE run past its tile");
                        std::fill(tile.begin() + i, tile.begin() + i + len, v);
                        i += len;
                    }
                } else {
                    for (int i = 0; i < n;) {
                        uint8_t b = zip.read_u8();
                        uint32_t v = index(b & 0x7F);
                        int len = b < 128 ? 1 : run_length();
                        if (i + len > n)
                            throw tovu::exception("ZRLE run past its tile");
                        std::fill(tile.begin() + i, tile.begin() + i + len, v);
                        i += len;
                    }
                }
                if (f)
                    f->image_rect(tr, tile.data(), tw * 4);
            }
        }
    } catch (const incomplete&) {
        // The block was inflated whole: running out here is the peer's error.
        throw tovu::exception("ZRLE data ends early");
    }
}

}  // namespace vexa
