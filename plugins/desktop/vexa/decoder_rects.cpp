// The rectangle encodings of a framebuffer update: the dispatch by encoding,
// pixel conversion, Raw, CopyRect, BackBuffer and the pseudo-encodings.
#include "plugins/desktop/vexa/decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tovu-rpt/clocks.h"
#include "plugins/desktop/vexa/codec_thread.h"
#include "plugins/desktop/vexa/encoding_ids.h"
#include "tovu-rpt/exception.h"
#include "plugins/desktop/vexa/input_proxy.h"
#include "tovu-rpt/log.h"

namespace vexa {

namespace {

const tovu::fmt_dbg g_log("decoder");

// A word read from little-endian bytes, on either host.
inline uint32_t le32(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}

#if defined(__x86_64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Servers send 0 in the byte the frame keeps as alpha, so even pixels in the
// frame's own layout need one pass; done 8 at a time it runs near the speed
// of the copy that follows it.
const bool g_avx2 = __builtin_cpu_supports("avx2");

__attribute__((target("avx2"))) void opaque_words_avx2(const uint8_t* in, int count, uint32_t* out) {
    const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * size_t(i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_or_si256(v, alpha));
    }
    for (; i < count; ++i) {
        uint32_t v;
        memcpy(&v, in + 4 * size_t(i), 4);
        out[i] = 0xFF000000u | v;
    }
}
#endif

// Decoded rows (B, G, R, 0xFF: frame pixels already) handed to a frame.
struct frame_sink : rect_sink {
    explicit frame_sink(tovu_abi::image_frame_ifc* f) : frame(f) {}
    void image_rect(const tovu_abi::Rect& r, const uint8_t* pixels, int stride) override {
        if (frame)
            frame->image_rect(r, pixels, stride);
    }
    tovu_abi::image_frame_ifc* frame;
};

}  // namespace

void decoder::read_rectangle(stream_in& in) {
    if (m_raw.active) {
        continue_raw(in);
        return;
    }
    in.compact = m_update_compact ? 1 : 0;
    tovu_abi::Rect r;
    int32_t enc;
    in.read_rect_header(r, enc);
    if (debug_on(debug_decoder))
        g_log.fmt_verbose("rect %1% enc %2% comp %3% %4%,%5%,%6%,%7%", m_rects_left, encoding_name(enc),
                          m_update_compact ? 1 : 0, r.x, r.y, r.width, r.height);
    const int64_t t0 = tovu::relative_time();
    tovu_abi::image_frame_ifc* frame = m_frames[m_current];
    bool ends_update = false;
    bool same_cursor = false;
    auto signed16 = [&](int32_t v) {
        // VS16: zig-zag in compact mode, two's complement otherwise.
        if (in.compact)
            return (v & 1) ? (1 - v) / 2 : v / 2;
        return int32_t(int16_t(uint16_t(v)));
    };
    switch (enc) {
    case enc_raw:
        validate(r);
        hide_cursor_under(r);
        if (r.width > 0 && r.height > 0) {
            // The header is read: the rows follow in later steps.
            m_raw.active = true;
            m_raw.rect = r;
            m_raw.done = 0;
            m_raw.slice = std::max(1, std::min(r.height, 16384 / r.width));
            m_raw.filled = 0;
            m_clock_mark = tovu::relative_time();
            m_raw.spent = m_clock_mark - t0;
            return;
        }
        break;
    case enc_copy_rect: {
        tovu_abi::Point src = in.read_point();
        validate(r);
        // The source must lie inside the frame as well.
        if (int64_t(src.x) + r.width > m_width || int64_t(src.y) + r.height > m_height)
            throw tovu::exception("invalid update sizes");
        if (debug_on(debug_decoder))
            g_log.fmt_verbose("copy rect update: [%1%,%2%]", src.x, src.y);
        hide_cursor_under(r);
        hide_cursor_under(tovu_abi::Rect{src.x, src.y, r.width, r.height});
        if (frame && r.width > 0 && r.height > 0)
            frame->copy_rect(r, src);
        break;
    }
    case enc_hextile: validate(r); throw tovu::exception("TODO");
    case enc_zrle:
        validate(r);
        hide_cursor_under(r);
        decode_zrle(in, r);
        add_stat(decoder_stats::zrle_pix, int64_t(r.width) * r.height);
        break;
    case enc_jpg: {
        validate(r);
        if (r.width <= 0 || r.height <= 0)
            throw tovu::exception("invalid update sizes");
        hide_cursor_under(r);
        frame_sink sink(frame);
        decode_jpeg(m_jpeg, sink, r, in);
        add_stat(decoder_stats::jpeg_pix, int64_t(r.width) * r.height);
        break;
    }
    case enc_back_buffer: decode_backbuffer(in, r, ends_update); break;
    case enc_cursor: {
        const bool before = m_cursor_known;
        const int32_t w = m_cursor.width, h = m_cursor.height;
        r.x = signed16(r.x);
        r.y = signed16(r.y);
        cursor_hide();
        decode_cursor(in, r);
        same_cursor = before && m_cursor_known && w == m_cursor.width && h == m_cursor.height &&
                      m_update_only_same_cursor;
        break;
    }
    case enc_cursor_pos:
        if (debug_on(debug_decoder))
            g_log.fmt_verbose("Reading cursorPos: %1%.%2%", signed16(r.x), signed16(r.y));
        break;
    case enc_desktop_size: {
        g_log.fmt_verbose("desktop changed size: %1%.%2%", r.width, r.height);
        if (r.width == m_width && r.height == m_height) {
            g_log.fmt_verbose("sizes same - ignoring");
            break;
        }
        if (r.width > max_framebuffer || r.height > max_framebuffer)
            throw tovu::exception("invalid framebuffer size");
        cursor_hide();
        m_width = r.width;
        m_height = r.height;
        m_transport->desktop_size(tovu_abi::Size{m_width, m_height});
        release_frames();
        report_visible_area();
        alloc_desktop_frame();
        break;
    }
    case enc_focus_rect: {
        tovu_abi::Rect f{signed16(r.x), signed16(r.y), r.width, r.height};
        if (f.x == 0 && ((f.width == 0 && f.height == 0) || (f.width == 1 && f.height == 1)))
            f = tovu_abi::Rect{0, 0, -1, -1};
        m_focus = f;
        report_visible_area();
        break;
    }
    case enc_pixel_format: {
        m_pf = read_pixel_format(in);
        m_pf_announced = true;
        g_log.fmt_verbose("pixel format change received:");
        g_log.fmt_verbose("        BPP         : %1%", m_pf.bpp);
        g_log.fmt_verbose("        Color Depth : %1%", m_pf.depth);
        break;
    }
    case enc_unicode_keys:
    case -191: {
        m_server_unicode_keys = r.x & 1;
        m_server_utf8 = r.y & 1;
        g_log.fmt_verbose("unicode keys: %1%", m_server_unicode_keys ? "enabled" : "disabled");
        g_log.fmt_verbose("unicode clipboard: %1%", m_server_utf8 ? "enabled" : "disabled");
        m_unicode_active = m_unicode_keyboard && m_server_unicode_keys;
        if (r.width != 0 && m_input_proxy) {
            char hex[16];
            snprintf(hex, sizeof hex, "%x", uint32_t(r.width));
            g_log.fmt_verbose("encoder flags: %1%", hex);
            m_input_proxy->set_options(uint32_t(r.width));
        }
        m_transport->unicode_caps(m_unicode_keyboard, m_server_unicode_keys, m_server_utf8);
        break;
    }
    case enc_update_options: {
        char hex[16];
        snprintf(hex, sizeof hex, "%x", uint32_t(r.x));
        g_log.fmt_verbose("update options: %1%", hex);
        // The sharing side starts a fresh compression state here: what
        // follows is a new zlib stream, so inflation starts afresh too.
        if ((r.x & 2) && m_inflate)
            m_inflate->init(zlib_stream::inflate);
        int v = (r.x >> 2) & 3;
        if (v) {
            m_black_screen = v != 2;
            g_log.fmt_verbose("black screen: %1%", m_black_screen ? 1 : 0);
            m_transport->black_screen(m_black_screen);
        }
        if (r.x & 0x10) {
            g_log.fmt_verbose("new driver: %1%", r.height);
            if (r.height >= 1 && r.height <= 7)
                m_transport->desktop_driver(uint32_t(r.height));
        }
        if (r.x & 0x20) {
            g_log.fmt_verbose("zip clipboard enabled");
            m_zip_clipboard = true;
        }
        break;
    }
    case enc_accept_encodings: {
        uint32_t m = in.read_u16();
        std::vector<int32_t> list;
        for (uint32_t i = 0; i < m; ++i)
            list.push_back(int32_t(in.read_u32()));
        g_log.fmt_verbose("streamer encodings:");
        for (int32_t e : list)
            g_log.fmt_verbose("   %1%", encoding_name(e));
        break;
    }
    default: throw tovu::exception("unsupported encoding type");
    }
    finish_rectangle(enc, tovu::relative_time() - t0, same_cursor, ends_update);
}

void decoder::continue_raw(stream_in& in) {
    const int64_t t0 = m_clock_mark;
    const tovu_abi::Rect& r = m_raw.rect;
    const int bpp = bytes_per_pixel();
    // Every whole pixel there is, wherever the piece ends: a piece that ends
    // on a pixel is converted where it lies instead of joining the held-back
    // input first, and the frame still gets whole slices.
    uint64_t there = in.check(uint64_t(bpp)) / uint64_t(bpp);
    const size_t slice_pixels = size_t(r.width) * size_t(m_raw.slice);
    if (m_raw_pixels.size() < slice_pixels)
        m_raw_pixels.resize(slice_pixels);
    tovu_abi::image_frame_ifc* frame = m_frames[m_current];
    while (there > 0) {
        const int rows = std::min(m_raw.slice, r.height - m_raw.done);
        const int64_t wanted = int64_t(r.width) * rows - m_raw.filled;
        const int64_t n = int64_t(std::min<uint64_t>(there, uint64_t(wanted)));
        convert(in.pos, int(n), m_raw_pixels.data() + m_raw.filled);
        in.pos += uint64_t(n) * uint64_t(bpp);
        there -= uint64_t(n);
        m_raw.filled += n;
        if (m_raw.filled < int64_t(r.width) * rows)
            break;
        if (frame)
            frame->image_rect(tovu_abi::Rect{r.x, r.y + m_raw.done, r.width, rows}, m_raw_pixels.data(), r.width * 4);
        m_raw.done += rows;
        m_raw.filled = 0;
        if (m_raw.done == r.height)
            break;
    }
    m_clock_mark = tovu::relative_time();
    m_raw.spent += m_clock_mark - t0;
    if (m_raw.done < r.height)
        return;
    m_raw.active = false;
    finish_rectangle(enc_raw, m_raw.spent, false, false);
}

void decoder::finish_rectangle(int32_t enc, int64_t spent, bool same_cursor, bool ends_update) {
    add_stat(decoder_stats::rect_times, spent);
    ++m_rects_seen;
    if (enc != enc_cursor || !same_cursor)
        m_update_only_same_cursor = false;
    if (--m_rects_left <= 0 || ends_update) {
        set_state(st_message);
        add_stat(decoder_stats::update_times, tovu::relative_time() - m_update_start);
        m_last_update_time = tovu::relative_time();
        if (debug_on(debug_decoder))
            g_log.fmt_verbose("done");
        end_update(m_rects_seen == 1 && same_cursor);
    }
}

void decoder::convert(const uint8_t* in, int count, uint32_t* out) const {
    const PixelFormat& pf = m_pf;
    switch (pf.bpp) {
    case 8:
        if (pf.true_colour) {
            for (int i = 0; i < count; ++i) {
                uint32_t p = in[i];
                uint32_t r = ((pf.red_max >> 1) + ((p >> pf.red_shift) & pf.red_max) * 255) / pf.red_max;
                uint32_t g = ((pf.green_max >> 1) + ((p >> pf.green_shift) & pf.green_max) * 255) / pf.green_max;
                uint32_t b = ((pf.blue_max >> 1) + ((p >> pf.blue_shift) & pf.blue_max) * 255) / pf.blue_max;
                out[i] = 0xFF000000u | r << 16 | g << 8 | b;
            }
        } else {
            for (int i = 0; i < count; ++i) {
                const uint8_t* e = m_colour_map[in[i]];
                out[i] = 0xFF000000u | uint32_t(e[0]) << 16 | uint32_t(e[1]) << 8 | e[2];
            }
        }
        break;
    case 16:
        for (int i = 0; i < count; ++i) {
            uint32_t v = pf.big_endian ? uint32_t(in[2 * i] << 8 | in[2 * i + 1]) : uint32_t(in[2 * i + 1] << 8 | in[2 * i]);
            uint32_t r = v >> 11 & 31, g = v >> 5 & 63, b = v & 31;
            out[i] = 0xFF000000u | (r * 8 + r / 4) << 16 | (g * 4 + g / 16) << 8 | (b * 8 + b / 4);
        }
        break;
    case 32:
        if (pf.big_endian) {
            for (int i = 0; i < count; ++i) {
                const uint8_t* p = in + 4 * i;
                out[i] = 0xFF000000u | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            }
        } else {
#if defined(__x86_64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            if (g_avx2) {
                opaque_words_avx2(in, count, out);
                break;
            }
#endif
            // Whole little-endian words, so that the loop vectorises.
            for (int i = 0; i < count; ++i) {
                uint32_t v;
                memcpy(&v, in + 4 * i, 4);
                out[i] = 0xFF000000u | le32(v);
            }
        }
        break;
    }
}

void decoder::decode_raw(stream_in& in, const tovu_abi::Rect& r, tovu_abi::image_frame_ifc* f) {
    if (r.width <= 0 || r.height <= 0)
        return;
    const int bpp = bytes_per_pixel();
    const uint64_t row_bytes = uint64_t(r.width) * bpp;
    in.check(row_bytes * uint64_t(r.height));
    const int slice = std::max(1, 16384 / r.width);
    std::vector<uint32_t> px(size_t(r.width) * size_t(std::min(slice, r.height)));
    for (int y = 0; y < r.height; y += slice) {
        int rows = std::min(slice, r.height - y);
        // Rows lie back to back on both sides: one run for the slice.
        convert(in.pos, r.width * rows, px.data());
        in.pos += row_bytes * rows;
        if (f)
            f->image_rect(tovu_abi::Rect{r.x, r.y + y, r.width, rows}, px.data(), r.width * 4);
    }
}

void decoder::decode_backbuffer(stream_in& in, const tovu_abi::Rect& r, bool& ends_update) {
    if ((r.x != 0 && r.x != 1) || (r.y != 0 && r.y != 1)) {
        g_log.fmt_verbose("unsupported backbuffer idx: %1%", r.x != 0 && r.x != 1 ? r.x : r.y);
        throw tovu::exception("unsupported backbuffer idx");
    }
    // Items first, so that a rectangle not wholly there changes nothing.
    std::vector<tovu_abi::Rect> items;
    for (int i = 0; i < r.width; ++i)
        items.push_back(in.read_rect());
    m_current = r.x;
    if (!m_frames[r.x])
        alloc_frame(r.x);
    if (debug_on(debug_decoder))
        g_log.fmt_verbose("backbuffer items %1%", r.width);
    for (const tovu_abi::Rect& item : items) {
        if (r.x != r.y && m_frames[r.y] && m_frames[r.x]) {
            validate(item);
            hide_cursor_under(item);
            m_frames[r.x]->copy_from(item, m_frames[r.y]);
        }
    }
    ends_update = r.height == 0;
}

}  // namespace vexa
