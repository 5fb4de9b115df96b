#include "plugins/desktop/vexa/rect_encoders.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "plugins/desktop/vexa/encoding_ids.h"
#include "tovu-rpt/exception.h"

namespace vexa {

namespace {

constexpr bool native_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

const jpeg_level g_levels[8] = {{95, 1, 1}, {60, 2, 2}, {15, 2, 2}, {15, 2, 2},
                                {5, 2, 2},  {1, 2, 2},  {1, 2, 2},  {1, 2, 2}};

uint64_t written_of(const stream_out& o) {
    const auto& m = static_cast<const stream_out_mem&>(o);
    return o.total + uint64_t(o.pos - m.mark);
}

// Compressed pixels go straight into the strip, which has room for the
// tile's worst case.
inline uint8_t* put_cpixel(uint8_t* o, uint32_t v, int p, int off) {
    if (p == 3 && off == 0) {
        o[0] = uint8_t(v);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v >> 16);
        return o + 3;
    }
    for (int i = 0; i < p; ++i)
        o[i] = uint8_t(v >> (8 * (off + i)));
    return o + p;
}

inline uint8_t* put_run_length(uint8_t* o, size_t len) {
    size_t n = len - 1;
    if (n >= 255) {
        const size_t full = n / 255;
        memset(o, 255, full);
        o += full;
        n -= full * 255;
    }
    *o++ = uint8_t(n);
    return o;
}

}  // namespace

jpeg_level jpeg_level_of(uint32_t level, int client_bpp) {
    jpeg_level l = g_levels[level & 7];
    if (client_bpp == 16)
        l.quality -= l.quality / 2;
    return l;
}

int rect_encoders::cpixel_size(const PixelFormat& pf, int* offset) {
    if (offset)
        *offset = 0;
    switch (pf.bpp) {
    case 32: {
        bool low = (uint64_t(pf.red_max) << pf.red_shift) < (1u << 24) &&
                   (uint64_t(pf.green_max) << pf.green_shift) < (1u << 24) &&
                   (uint64_t(pf.blue_max) << pf.blue_shift) < (1u << 24);
        bool high = pf.red_shift >= 8 && pf.green_shift >= 8 && pf.blue_shift >= 8;
        if (!low && !high)
            return 4;
        // Memory order of the client's pixel: little-endian keeps the low
        // bytes first.
        if (offset)
            *offset = (low != pf.big_endian) ? 0 : 1;
        return 3;
    }
    case 16:
        return 2;
    case 8:
        return 1;
    default:
        return 0;
    }
}

void rect_encoders::reset_compression() {
    if (zlib)
        zlib->reset();
}

size_t rect_encoders::tile_bound(size_t n, int p) { return 1 + 128 * size_t(p) + n * size_t(p + 2); }

namespace {

// Bit x of row word y is set where pixel (x, y) starts a run: it differs
// from the pixel before it in row order (the last of the row above for
// x = 0). Four compares at a time, no branch per pixel.
void find_run_starts(uint64_t* starts, const uint32_t* v, size_t stride, int w, int h) {
    const uint64_t row_bits = w >= 64 ? ~uint64_t(0) : (uint64_t(1) << w) - 1;
    uint32_t before = ~v[0];
    for (int y = 0; y < h; ++y) {
        const uint32_t* row = v + size_t(y) * stride;
        uint64_t same = row[0] == before ? 1 : 0;
        int x = 1;
#if defined(__SSE2__)
        for (; x + 4 <= w; x += 4) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - 1));
            same |= uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b)))) << x;
        }
#endif
        for (; x < w; ++x)
            same |= uint64_t(row[x] == row[x - 1]) << x;
        starts[y] = ~same & row_bits;
        before = row[w - 1];
    }
}

// Set bits of a word without a library call on processors that lack the
// instruction.
inline size_t bit_count(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return size_t((x * 0x0101010101010101ull) >> 56);
}

// Calls f(colour, length, run number) for each run in row order.
template <class F>
void for_each_run(const uint64_t* starts, const uint32_t* v, size_t stride, int w, int h, F&& f) {
    size_t at = 0, r = 0;
    uint32_t colour = v[0];
    for (int y = 0; y < h; ++y) {
        const uint32_t* row = v + size_t(y) * stride;
        uint64_t bits = starts[y];
        if (y == 0)
            bits &= bits - 1;
        while (bits) {
            const int x = __builtin_ctzll(bits);
            bits &= bits - 1;
            const size_t pos = size_t(y) * size_t(w) + size_t(x);
            f(colour, pos - at, r++);
            at = pos;
            colour = row[x];
        }
    }
    f(colour, size_t(w) * size_t(h) - at, r);
}

}  // namespace

uint8_t* rect_encoders::encode_tile(uint8_t* o, const uint32_t* v, size_t stride, int w, int h, int p, int off) {
    const size_t n = size_t(w) * h;
    uint64_t starts[64];
    find_run_starts(starts, v, stride, w, h);

    // A run of one pixel is a single: the next pixel starts a run too (or
    // the tile ends there).
    size_t count = 0, singles = 0;
    for (int y = 0; y < h; ++y) {
        const uint64_t next_row_start = y + 1 < h ? starts[y + 1] & 1 : 1;
        const uint64_t next = starts[y] >> 1 | next_row_start << (w - 1);
        count += bit_count(starts[y]);
        singles += bit_count(starts[y] & next);
    }
    const size_t runs = count - singles;
    if (count == 1) {
        *o++ = 1;
        return put_cpixel(o, v[0], p, off);
    }

    // The palette in order of first appearance, and each run's index in
    // it, while there are at most 127 colours.
    if (++m_generation == 0) {
        memset(m_stamp, 0, sizeof m_stamp);
        m_generation = 1;
    }
    m_run_index.resize(count);
    uint8_t* run_index = m_run_index.data();
    uint32_t palette[128];
    int colours = 0;
    size_t r = 0;
    for (int y = 0; y < h && colours < 128; ++y) {
        const uint32_t* row = v + size_t(y) * stride;
        uint64_t bits = starts[y];
        while (bits) {
            const uint32_t c = row[__builtin_ctzll(bits)];
            bits &= bits - 1;
            uint32_t slot = (c ^ (c >> 17)) & 4095;
            while (m_stamp[slot] == m_generation && m_keys[slot] != c)
                slot = (slot + 1) & 4095;
            if (m_stamp[slot] == m_generation) {
                run_index[r++] = m_slot_index[slot];
                continue;
            }
            if (colours == 127) {
                colours = 128;
                break;
            }
            m_stamp[slot] = m_generation;
            m_keys[slot] = c;
            m_slot_index[slot] = uint8_t(colours);
            palette[colours] = c;
            run_index[r++] = uint8_t(colours++);
        }
    }

    enum { raw, plain_rle, palette_rle, packed } mode = raw;
    size_t best = n * size_t(p);
    size_t plain = (runs + singles) * size_t(p + 1);
    if (plain < best) {
        mode = plain_rle;
        best = plain;
    }
    if (colours < 128) {
        size_t prle = size_t(colours) * p + 2 * runs + singles;
        if (prle < best) {
            mode = palette_rle;
            best = prle;
        }
    }
    int bits = 0;
    if (colours <= 16) {
        bits = colours == 2 ? 1 : colours <= 4 ? 2 : 4;
        size_t pk = n * size_t(bits) / 8 + size_t(colours) * p;
        if (pk < best)
            mode = packed;
    }

    switch (mode) {
    case raw:
        *o++ = 0;
        for (int y = 0; y < h; ++y) {
            const uint32_t* row = v + size_t(y) * stride;
            if (p == 4 && !native_big_endian) {
                memcpy(o, row, size_t(w) * 4);
                o += size_t(w) * 4;
            } else if (p == 3 && off == 0) {
                for (int x = 0; x < w; ++x, o += 3) {
                    const uint32_t c = row[x];
                    o[0] = uint8_t(c);
                    o[1] = uint8_t(c >> 8);
                    o[2] = uint8_t(c >> 16);
                }
            } else {
                for (int x = 0; x < w; ++x)
                    o = put_cpixel(o, row[x], p, off);
            }
        }
        break;
    case packed: {
        *o++ = uint8_t(colours);
        for (int c = 0; c < colours; ++c)
            o = put_cpixel(o, palette[c], p, off);
        m_index.resize(n);
        uint8_t* idx = m_index.data();
        for_each_run(starts, v, stride, w, h, [&](uint32_t, size_t len, size_t k) {
            memset(idx, run_index[k], len);
            idx += len;
        });
        idx = m_index.data();
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = idx + size_t(y) * w;
            uint32_t acc = 0;
            int filled = 0;
            for (int x = 0; x < w; ++x) {
                acc = acc << bits | row[x];
                filled += bits;
                if (filled == 8) {
                    *o++ = uint8_t(acc);
                    acc = 0;
                    filled = 0;
                }
            }
            if (filled)
                *o++ = uint8_t(acc << (8 - filled));
        }
        break;
    }
    case plain_rle:
        *o++ = 128;
        for_each_run(starts, v, stride, w, h, [&](uint32_t c, size_t len, size_t) {
            o = put_cpixel(o, c, p, off);
            o = put_run_length(o, len);
        });
        break;
    case palette_rle:
        *o++ = uint8_t(128 + colours);
        for (int c = 0; c < colours; ++c)
            o = put_cpixel(o, palette[c], p, off);
        for_each_run(starts, v, stride, w, h, [&](uint32_t, size_t len, size_t k) {
            const uint8_t i = run_index[k];
            if (len == 1) {
                *o++ = i;
            } else if (len == 2) {
                o[0] = o[1] = i;
                o += 2;
            } else {
                *o++ = uint8_t(i | 0x80);
                o = put_run_length(o, len);
            }
        });
        break;
    }
    return o;
}

netbuf rect_encoders::encode_zrle_data(tovu_abi::Rect& r, const update_context& c, uint64_t written,
                                       uint64_t give_up_above) {
    netbuf result;
    uint64_t limit = max_output;
    if (c.byte_budget) {
        uint64_t used = written - c.update_start;
        limit = c.byte_budget > used ? c.byte_budget - used : 1;
        limit = std::min<uint64_t>(std::max<uint64_t>(limit, 1), max_output);
    }
    const PixelFormat& pf = c.translator->out_format();
    int off = 0;
    const int p = cpixel_size(pf, &off);
    if (!p || r.width <= 0 || r.height <= 0)
        return result;
    const uint64_t raw = uint64_t(r.width) * 64 * p + 1 + uint64_t(r.width) / 64;
    const uint64_t strip_bound = raw + 11 + 5 * (raw / 32768);
    if (strip_bound > max_output)
        throw tovu::exception("ZRLE: not enough space for first line?");
    if (!zlib) {
        zlib = zlib_handle(new zlib_stream);
        zlib->init(zlib_stream::deflate);
    }
    const int ob = pf.bytes_per_pixel();
    // Pixels already in the client's format are encoded where they lie.
    const bool in_place = c.translator->kind() == PixelTranslator::copy && ob == 4 && c.stride % 4 == 0 &&
                          reinterpret_cast<uintptr_t>(c.pixels) % 4 == 0;
    uint64_t uncompressed = 0;
    int32_t rows = 0;
    for (int32_t y = 0; y < r.height; y += 64) {
        if (y > 0 && (uncompressed / 2 > limit || uint64_t(uint32_t(result.size())) + strip_bound > limit))
            break;
        const int32_t th = std::min<int32_t>(64, r.height - y);
        // The strip's buffer only grows; strip_used bytes of it hold tiles.
        size_t strip_used = 0;
        for (int32_t x = 0; x < r.width; x += 64) {
            const int32_t tw = std::min<int32_t>(64, r.width - x);
            const size_t n = size_t(tw) * th;
            const uint32_t* v;
            size_t stride = size_t(tw);
            if (in_place) {
                stride = size_t(c.stride) / 4;
                v = reinterpret_cast<const uint32_t*>(c.pixels) + int64_t(r.y + y + c.origin.y) * int64_t(stride) +
                    (r.x + x + c.origin.x);
            } else {
                m_values.resize(n);
                uint32_t* t = m_values.data();
                v = t;
                // 32-bit client pixels are translated into the tile's values
                // themselves; narrower ones are widened after.
                uint8_t* dst = reinterpret_cast<uint8_t*>(t);
                if (ob != 4) {
                    m_tile.resize(n * ob);
                    dst = m_tile.data();
                }
                c.translator->translate_rect(c.pixels, c.stride, dst, tw * ob,
                                             tovu_abi::Rect{r.x + x + c.origin.x, r.y + y + c.origin.y, tw, th});
                if (ob == 2) {
                    for (size_t i = 0; i < n; ++i) {
                        uint16_t s;
                        memcpy(&s, dst + 2 * i, 2);
                        t[i] = s;
                    }
                } else if (ob == 1) {
                    for (size_t i = 0; i < n; ++i)
                        t[i] = dst[i];
                }
            }
            if (m_strip.size() < strip_used + tile_bound(n, p))
                m_strip.resize(std::max(2 * m_strip.size(), strip_used + tile_bound(n, p)));
            strip_used = size_t(encode_tile(m_strip.data() + strip_used, v, stride, tw, th, p, off) - m_strip.data());
            if (give_up_above) {
                // Deflate output does not depend on how its input is cut.
                zlib->compress(result, m_strip.data(), strip_used);
                uncompressed += strip_used;
                strip_used = 0;
                if (uint64_t(uint32_t(result.size())) > give_up_above) {
                    r.height = 0;
                    return netbuf();
                }
            }
        }
        uncompressed += strip_used;
        zlib->compress(result, m_strip.data(), strip_used);
        rows = y + th;
    }
    zlib->compress_flush(result, Z_SYNC_FLUSH);
    r.height = rows;
    return result;
}

bool rect_encoders::write_zrle(stream_out& out, const tovu_abi::Rect& in, update_context& c,
                               const tovu_abi::Rect* header) {
    tovu_abi::Rect r = in;
    netbuf data = encode_zrle_data(r, c, written_of(out));
    if (data.empty()) {
        out.write_rect_header(tovu_abi::Rect{0, 0, 0, 0}, enc_raw);
        return false;
    }
    const tovu_abi::Rect h = header ? *header : r;
    out.write_rect_header(h, enc_zrle);
    out.write_u32(data.size());
    out.write_netbuf(data);
    c.sent_lossless.add_rect(h);
    return r.height == in.height;
}

bool rect_encoders::write_raw(stream_out& out, const tovu_abi::Rect& r, update_context& c) {
    const PixelFormat& pf = c.translator->out_format();
    const int ob = pf.bytes_per_pixel();
    if (!ob || r.width <= 0 || r.height <= 0) {
        out.write_rect_header(tovu_abi::Rect{0, 0, 0, 0}, enc_raw);
        return false;
    }
    out.write_rect_header(r, enc_raw);
    m_tile.resize(size_t(r.width) * ob);
    for (int32_t y = 0; y < r.height; ++y) {
        c.translator->translate_rect(c.pixels, c.stride, m_tile.data(), r.width * ob,
                                     tovu_abi::Rect{r.x + c.origin.x, r.y + y + c.origin.y, r.width, 1});
        out.write_bytes(m_tile.data(), m_tile.size());
    }
    c.sent_lossless.add_rect(r);
    return true;
}

bool rect_encoders::write_jpg(stream_out& out, const tovu_abi::Rect& r, update_context& c) {
    const PixelFormat& client = c.translator->out_format();
    const PixelFormat& source = c.translator->in_format();
    if (c.quality_level == 0 || source.bpp < 16 || client.bpp < 16)
        return write_zrle(out, r, c);
    if (!jpeg)
        jpeg.reset(new jpeg_compressor);
    const bool large = r.width >= 0 && r.height >= 0 && int64_t(r.width) * r.height > 640;
    const jpeg_level l = jpeg_level_of(c.quality_level, client.bpp);
    encode_jpeg(*jpeg, c.pixels, c.stride, tovu_abi::Rect{r.x + c.origin.x, r.y + c.origin.y, r.width, r.height},
                 l.quality, l.h_sampling, l.v_sampling, large, source);

    const int32_t key = jpeg_settings_key(l.quality, l.h_sampling, l.v_sampling);
    const jpeg_offsets& o = jpeg->offsets;
    uint64_t parts = uint64_t(jpeg->data().size()) - o.scan_offset;
    if (key != jpeg->last_key)
        parts += o.tables_offset;
    if (large || !jpeg->tables_sent)
        parts += o.scan_offset - o.tables_offset;

    // The ZRLE trial runs on the live stream; the copy puts it back when
    // JPEG wins.
    const uint64_t budget = 2 * parts;
    if (!zlib) {
        zlib = zlib_handle(new zlib_stream);
        zlib->init(zlib_stream::deflate);
    }
    zlib_handle saved(new zlib_stream);
    saved->copy_from(zlib.get());
    tovu_abi::Rect z = r;
    update_context trial_context;
    trial_context.translator = c.translator;
    trial_context.pixels = c.pixels;
    trial_context.stride = c.stride;
    trial_context.origin = c.origin;
    trial_context.byte_budget = c.byte_budget;
    trial_context.update_start = c.update_start;
    netbuf data = encode_zrle_data(z, trial_context, written_of(out), budget);
    if (budget == 0 || (!data.empty() && z.height == r.height && uint64_t(uint32_t(data.size())) <= budget)) {
        out.write_rect_header(z, enc_zrle);
        out.write_u32(data.size());
        out.write_netbuf(data);
        c.sent_lossless.add_rect(z);
        ++zrle_trials_won;
        return true;
    }
    zlib = saved;
    ++jpg_rects;

    out.write_rect_header(r, enc_jpg);
    jpeg->write_payload(out, l.quality, l.h_sampling, l.v_sampling, large);
    if (c.keep_lossy)
        c.sent_lossless.add_rect(r);
    else
        c.sent_lossy.add_rect(r);
    return true;
}

bool rect_encoders::write_cursor(stream_out& out, const uint8_t* buffer, const tovu_abi::Rect& cursor,
                                 update_context& c) {
    update_context cc;
    cc.translator = c.translator;
    cc.pixels = buffer;
    cc.stride = cursor.width * 4;
    cc.origin = tovu_abi::Point{-cursor.x, -cursor.y};
    cc.update_start = c.update_start;
    write_zrle(out, cursor, cc, &cursor);
    c.sent_lossless.assign_union(cc.sent_lossless);
    return true;
}

bool rect_encoders::encode_rect(stream_out& out, const tovu_abi::Rect& r, update_context& c, int32_t preferred) {
    if (preferred == enc_jpg)
        return write_jpg(out, r, c);
    if (preferred == enc_raw)
        return write_raw(out, r, c);
    return write_zrle(out, r, c);
}

}  // namespace vexa
