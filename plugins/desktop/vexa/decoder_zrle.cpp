// ZRLE rectangles: one zlib block of 64x64 tiles, each raw, packed palette,
// plain RLE or palette RLE.
#include "plugins/desktop/vexa/decoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "tovu-rpt/exception.h"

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
    if (!m_inflate) {
        m_inflate = zlib_handle(new zlib_stream);
        m_inflate->init(zlib_stream::inflate);
    }
    // The whole block first (the rectangle is parsed again from its header
    // until it is there), inflated into the one buffer every rectangle uses.
    const uint32_t length = in.read_compact_u32();
    in.check(length);
    const size_t made = m_inflate->decompress(m_zrle, in.pos, length, Z_SYNC_FLUSH, cap);
    in.pos += length;
    if (bpp != 8 && bpp != 16 && bpp != 32)
        return;
    tovu_abi::image_frame_ifc* f = m_frames[m_current];
    // The tiles are read straight from the inflated bytes, and running out
    // is the peer's error.
    const uint8_t* p = m_zrle.data();
    const uint8_t* const end = p + made;
    auto need = [&](size_t n) {
        if (size_t(end - p) < n)
            throw tovu::exception("ZRLE data ends early");
    };
    auto read_u8 = [&]() {
        need(1);
        return *p++;
    };
    const bool be = pf.big_endian;
    // Three-byte CPIXELs of a little-endian format whose colours sit in the
    // low bytes are frame pixels but for byte 3: the common case, inlined.
    const bool low_le = cpixel == 3 && !be && !high_three;
    // CPIXELs to frame pixels, whole runs at a time.
    auto cpixels = [&](int n, uint32_t* out) {
        need(size_t(n) * size_t(cpixel));
        if (low_le) {
            for (int i = 0; i < n; ++i, p += 3)
                out[i] = 0xFF000000u | uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
            return;
        }
        if (cpixel != 3) {
            convert(p, n, out);
            p += size_t(n) * size_t(cpixel);
            return;
        }
        // The three bytes that carry the colours, in stream order, placed
        // in a full pixel of the format's order.
        const int at = high_three != be ? 1 : 0;
        uint8_t full[4 * 64];
        for (int done = 0; done < n;) {
            const int k = std::min(64, n - done);
            memset(full, 0, size_t(k) * 4);
            for (int i = 0; i < k; ++i, p += 3)
                memcpy(full + 4 * i + at, p, 3);
            convert(full, k, out + done);
            done += k;
        }
    };
    auto pixel = [&]() {
        uint32_t out;
        if (low_le) {
            need(3);
            out = 0xFF000000u | uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
            p += 3;
        } else {
            cpixels(1, &out);
        }
        return out;
    };
    uint32_t tile[64 * 64];
    for (int ty = 0; ty < r.height; ty += 64) {
        const int th = std::min(64, r.height - ty);
        for (int tx = 0; tx < r.width; tx += 64) {
            const int tw = std::min(64, r.width - tx);
            const tovu_abi::Rect tr{r.x + tx, r.y + ty, tw, th};
            const int n = tw * th;
            const uint8_t s = read_u8();
            const int palette_size = s & 0x7F;
            const bool rle = (s & 0x80) != 0;
            uint32_t palette[128];
            cpixels(palette_size, palette);
            auto run_length = [&]() {
                int len = 1;
                uint8_t b;
                do {
                    b = read_u8();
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
                cpixels(n, tile);
            } else if (!rle) {
                const int bits = palette_size == 2 ? 1 : palette_size <= 4 ? 2 : palette_size <= 16 ? 4 : 8;
                const int row_bytes = (tw * bits + 7) / 8;
                const int mask = (1 << bits) - 1;
                uint32_t* out = tile;
                for (int y = 0; y < th; ++y, p += row_bytes) {
                    need(size_t(row_bytes));
                    for (int x = 0; x < tw; ++x) {
                        const int bit = x * bits;
                        const int v = (p[bit / 8] >> (8 - bits - bit % 8)) & mask;
                        // Indices at or past the palette's size are the peer's error.
                        if (v >= palette_size)
                            throw tovu::exception("invalid palette index");
                        *out++ = palette[v];
                    }
                }
            } else if (palette_size == 0) {
                for (int i = 0; i < n;) {
                    const uint32_t v = pixel();
                    const int len = run_length();
                    if (i + len > n)
                        throw tovu::exception("ZRLE run past its tile");
                    std::fill(tile + i, tile + i + len, v);
                    i += len;
                }
            } else {
                for (int i = 0; i < n;) {
                    const uint8_t b = read_u8();
                    if ((b & 0x7F) >= palette_size)
                        throw tovu::exception("invalid palette index");
                    const uint32_t v = palette[b & 0x7F];
                    const int len = b < 128 ? 1 : run_length();
                    if (i + len > n)
                        throw tovu::exception("ZRLE run past its tile");
                    std::fill(tile + i, tile + i + len, v);
                    i += len;
                }
            }
            if (f)
                f->image_rect(tr, tile, tw * 4);
        }
    }
}

}  // namespace vexa
