/*
 * Support code for the screen protocol: a raw byte buffer, detection of deliberate mouse movement,
 * cursor image preparation and clipboard text conversion. Cursor pixels live in the byte buffer,
 * four bytes each with alpha last; thresholding clears faint pixels, crops the image and then
 * derives a one-bit mask from the result. Clipboard text is UTF-8 inside the program and becomes
 * UTF-8 or Latin-1 on the wire, compressed if asked. The clipboard driver here is a base that does
 * nothing unless a factory supplies another.
 */
#include "plugins/desktop/vexa/helpers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tovu-rpt/clocks.h"
#include "plugins/desktop/vexa/codec_thread.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/zstream.h"

namespace vexa {

mem_buf::~mem_buf() { release(); }

void mem_buf::resize(size_t n) {
    // Shrinking keeps the block and its leading bytes and only lowers m_size. A later growth
    // beyond that smaller size allocates again, even if the old block was large enough.
    if (n > m_size) {
        // Growth does not keep the contents.
        free(m_data);
        m_data = static_cast<uint8_t*>(malloc(n));
        if (!m_data) {
            // The old block is already freed and m_data is null, so the size must be zero before
            // the throw to leave a valid empty buffer.
            m_size = 0;
            throw std::bad_alloc();
        }
    }
    m_size = n;
}

void mem_buf::assign(const mem_buf& other) {
    if (&other == this)
        return;
    resize(other.m_size);
    if (other.m_size)
        memcpy(m_data, other.m_data, other.m_size);
}

void mem_buf::swap(mem_buf& o) noexcept {
    std::swap(m_size, o.m_size);
    std::swap(m_data, o.m_data);
}

void mem_buf::release() {
    free(m_data);
    m_data = nullptr;
    m_size = 0;
}

// ---------------------------------------------------------------------------

add_mouse::add_mouse() : clock(&tovu::relative_time) {}

void add_mouse::add(const tovu_abi::Point& p, uint32_t time) {
    static const tovu::fmt_dbg log("add_mouse");
    if (debug_on(debug_encoder_user_active))
        log.fmt_verbose("move: %1%,%2%", p.x, p.y);
    m_samples.push_back(sample{time, p});
    ++m_sequence;
    // Keeps a sliding window of samples no more than 250 clock units old. The unsigned difference
    // stays right when the 32-bit time wraps.
    while (!m_samples.empty() && uint32_t(time - m_samples.front().time) >= 251)
        m_samples.pop_front();
    if (m_samples.empty())
        return;
    int32_t min_x = m_samples.front().p.x, max_x = min_x;
    int32_t min_y = m_samples.front().p.y, max_y = min_y;
    for (const sample& s : m_samples) {
        min_x = std::min(min_x, s.p.x);
        max_x = std::max(max_x, s.p.x);
        min_y = std::min(min_y, s.p.y);
        max_y = std::max(max_y, s.p.y);
    }
    uint32_t dx = uint32_t(max_x) - uint32_t(min_x);
    uint32_t dy = uint32_t(max_y) - uint32_t(min_y);
    // This is the squared diagonal of the box around the samples, which avoids a square root.
    // Movement counts above 50 pixels: spans of 30 and 40 give 2500 and are ignored, while 31 and
    // 40 give 2561 and count.
    uint32_t spread = dx * dx + dy * dy;
    if (spread < 2501)
        return;
    last_active = time;
    m_seen = true;
    if (debug_on(debug_encoder_user_active))
        log.fmt_verbose("tick: %1%", spread);
}

// m_seen keeps the initial last_active from passing for real movement. The subtraction survives
// wrapping: from 0xFFFFFF00 to 0x100 is 512 units, still active.
bool add_mouse::recently_active() const { return m_seen && uint32_t(uint32_t(clock()) - last_active) < 3000; }

// ---------------------------------------------------------------------------

namespace {

const char* const default_arrow[19] = {
    "##..........", "###.........", "#o##........", "#oo##.......", "#ooo##......",
    "#oooo##.....", "#ooooo##....", "#oooooo##...", "#ooooooo##..", "#oooooooo##.",
    "#ooooooooo##", "#oooooooooo#", "#oooooo#####", "#ooo#oo##...", "#oo###oo#...",
    "#o##.#oo##..", "###..##oo#..", "......#oo#..", ".......##...",
};

void set_default_cursor(cursor_image& c) {
    c.hotspot = {0, 0};
    c.width = 12;
    c.height = 19;
    c.pixels.resize(12 * 19 * 4);
    uint8_t* p = c.pixels.data();
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 12; ++x, p += 4) {
            // '#' is the dark outline, 'o' the light fill and '.' a transparent pixel with all
            // four bytes zero, which build_mask relies on.
            char k = default_arrow[y][x];
            uint8_t v = k == '#' ? 0x10 : 0xF4;
            p[0] = p[1] = p[2] = k == '.' ? 0 : v;
            p[3] = k == '.' ? 0 : 0xFF;
        }
}

void build_mask(cursor_image& c) {
    // Mask rows are padded to whole bytes with the leftmost pixel in the highest bit: a width of
    // 12 takes 2 bytes, and x = 9 is bit 0x40 of the second.
    size_t row = size_t(c.width + 7) / 8;
    c.mask.resize(row * size_t(c.height));
    if (c.mask.size())
        memset(c.mask.data(), 0, c.mask.size());
    const uint8_t* p = c.pixels.data();
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x, p += 4)
            if (p[0] | p[1] | p[2] | p[3])
                c.mask.data()[size_t(y) * row + size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
}

}  // namespace

void cursor_alpha_threshold(cursor_image& c, bool premultiply) {
    c.all_transparent = 1;
    // An image with no area or too few pixel bytes is never read; it stays marked transparent and
    // gets the default arrow.
    const bool usable = c.width > 0 && c.height > 0 &&
                        uint64_t(c.width) * uint64_t(c.height) * 4 <= c.pixels.size();
    // The box starts at the hot spot, clipped to the image so that cropping
    // never reads outside it.
    int64_t bx1 = std::min<int64_t>(std::max<int64_t>(c.hotspot.x, 0), std::max(c.width - 1, 0));
    int64_t by1 = std::min<int64_t>(std::max<int64_t>(c.hotspot.y, 0), std::max(c.height - 1, 0));
    int64_t bx2 = bx1 + 1, by2 = by1 + 1;
    if (usable) {
        uint8_t* p = c.pixels.data();
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x, p += 4) {
                // Pixels with alpha under 51, a fifth of full, are cleared entirely, colour
                // included, since build_mask would count a leftover colour as visible.
                if (p[3] < 51) {
                    p[0] = p[1] = p[2] = p[3] = 0;
                    continue;
                }
                c.all_transparent = 0;
                bx1 = std::min<int64_t>(bx1, x);
                by1 = std::min<int64_t>(by1, y);
                bx2 = std::max<int64_t>(bx2, x + 1);
                by2 = std::max<int64_t>(by2, y + 1);
                // Colours must be scaled before alpha is overwritten with 255. A value of 200 at
                // alpha 128 becomes 100.
                if (premultiply)
                    for (int k = 0; k < 3; ++k)
                        p[k] = uint8_t(p[k] * p[3] / 256);
                p[3] = 255;
            }
    }
    if (c.all_transparent) {
        set_default_cursor(c);
    } else if (bx1 != 0 || by1 != 0 || bx2 != c.width || by2 != c.height) {
        int nw = int(bx2 - bx1), nh = int(by2 - by1);
        mem_buf cropped;
        cropped.resize(size_t(nw) * size_t(nh) * 4);
        for (int y = 0; y < nh; ++y)
            memcpy(cropped.data() + size_t(y) * nw * 4,
                   c.pixels.data() + ((size_t(by1) + y) * size_t(c.width) + size_t(bx1)) * 4,
                   size_t(nw) * 4);
        c.pixels.swap(cropped);
        // The hot spot moves with the crop origin so that it still points at the same pixel.
        c.hotspot.x -= int32_t(bx1);
        c.hotspot.y -= int32_t(by1);
        c.width = nw;
        c.height = nh;
    }
    build_mask(c);
}

void apply_cursor_mask(int width, int height, mem_buf& pixels, const mem_buf& mask) {
    if (width <= 0 || height <= 0)
        return;
    size_t row = size_t(width + 7) / 8;
    // Both sizes are checked before any access, so a short buffer throws with the pixels
    // untouched.
    if (pixels.size() < size_t(width) * size_t(height) * 4 || mask.size() < row * size_t(height))
        throw tovu::exception("apply_cursor_mask");
    uint8_t* p = pixels.data();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x, p += 4)
            if (!(mask.data()[size_t(y) * row + size_t(x) / 8] & (0x80 >> (x % 8))))
                p[3] = 0;
}

// ---------------------------------------------------------------------------

namespace {

// Code points of UTF-8 text; malformed bytes count as their own value.
template <class F>
void each_code_point(const std::string& s, F f) {
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = uint8_t(s[i]);
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (c >= 0x80 && c < 0xC0)
            extra = 0;
        // The shift leaves just the payload bits of the lead byte: C3 gives 3, and a following A9
        // then makes 3 << 6 | 0x29 = E9.
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        bool ok = i + size_t(extra) < s.size();
        for (int k = 1; ok && k <= extra; ++k) {
            uint8_t n = uint8_t(s[i + size_t(k)]);
            if ((n & 0xC0) != 0x80)
                ok = false;
            else
                cp = cp << 6 | (n & 0x3F);
        }
        // A truncated or broken sequence yields only its first byte, and scanning resumes at the
        // very next one, so no input byte is skipped.
        if (!ok) {
            cp = c;
            extra = 0;
        }
        f(cp);
        i += size_t(extra) + 1;
    }
}

}  // namespace

namespace {
std::atomic<clipboard_driver_factory> g_clipboard_factory{nullptr};
}  // namespace

tovu::refc_obj<clipboard_driver> create_clipboard_driver() {
    // The pointer is loaded once, so the one tested is the one called even if another thread
    // replaces the factory.
    if (clipboard_driver_factory f = g_clipboard_factory.load())
        return f();
    return tovu::refc_obj<clipboard_driver>(new clipboard_driver);
}

void set_clipboard_driver_factory(clipboard_driver_factory f) { g_clipboard_factory.store(f); }

bool clipboard_driver::get_changed_text(std::string&) { return false; }
void clipboard_driver::set_text(const std::string&) {}
void clipboard_driver::watch(std::function<void()>) {}

void clipboard_driver::cut(std::string& text, size_t limit) {
    if (text.size() <= limit)
        return;
    // Here text[n] is the first byte to be dropped. With bytes 61 C3 A9 and limit 2 it is A9, a
    // continuation, so n falls to 1 and the split character goes entirely.
    size_t n = limit;
    // Back over continuation bytes to the start of the character cut in two.
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80)
        --n;
    text.resize(n);
}

std::string clipboard_driver::to_wire(const std::string& text, bool utf8, bool zip) {
    std::string bytes;
    if (utf8) {
        bytes = text;
    } else {
        bytes.reserve(text.size());
        // Latin-1 has one byte per character, so only the low eight bits of each code point are
        // kept: U+00E9 becomes E9.
        each_code_point(text, [&](uint32_t cp) { bytes.push_back(char(cp & 0xFF)); });
    }
    if (!zip)
        return bytes;
    tovu::zlib_compress z(false);
    netbuf out;
    z.push(out, bytes.data(), bytes.size());
    z.finish(out);
    return out.to_string();
}

std::string clipboard_driver::from_wire(const std::string& wire, bool utf8, bool zip, size_t limit) {
    std::string bytes;
    if (zip) {
        // The limit goes to the decompressor because a small compressed body can expand to a very
        // large text.
        tovu::zlib_decompress z(false, limit);
        netbuf out;
        z.push(out, wire.data(), wire.size());
        bytes = out.to_string();
    } else {
        bytes = wire;
    }
    if (utf8)
        return bytes;
    if (debug_on(debug_encoder)) {
        static const tovu::fmt_dbg log("clipboard_driver");
        static const char hexd[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : bytes) {
            hex.push_back(hexd[c >> 4]);
            hex.push_back(hexd[c & 15]);
        }
        log.fmt_verbose("converting from latin1:%1%", hex);
    }
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            // Each Latin-1 byte from 80 up becomes two UTF-8 bytes, E9 turning into C3 A9; hence
            // the reserve of twice the input size.
            out.push_back(char(0xC0 | c >> 6));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace vexa
