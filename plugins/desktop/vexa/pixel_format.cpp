/*
 * Converts pixels from one format to another, and reads and writes the 16-byte form of a format.
 * PixelTranslator::init compares the two formats, picks a strategy (plain copy, one table, three
 * tables, or three tables and a colour cube) and stores a matching function in m_fn;
 * translate_rect and translate_pixels then just call it. Byte order, scaling and rounding are
 * settled while the tables are built, so the loops only look up and add. For 32-bit input with
 * 8-bit fields, init may choose a computed path instead, which uses SSE2 or AVX2 and has to give
 * the same results as the tables. Formats that go through a colour map can be updated later with
 * set_colour_map_entries, without another init.
 */
#include "plugins/desktop/vexa/pixel_format.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
// The AVX2 functions carry a target attribute, so the rest of the file is built for the plain
// processor and they are entered only after a check at run time.
#define VEXA_AVX2 1
#endif

#include "tovu-rpt/exception.h"
#include "plugins/desktop/vexa/streams.h"

namespace vexa {

namespace {

int bit_length(uint32_t v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Tells whether a colour field lies wholly inside the pixel. A maximum of 31 at shift 11 needs 5 +
// 11 = 16 bits and fits 16 bpp; 63 at the same shift needs 17 and does not. Requiring max >= 1
// also matters to scale, which divides by it.
bool field_fits(uint32_t max, uint32_t shift, int bpp) {
    return max >= 1 && shift < 32 && uint32_t(bit_length(max)) + shift <= uint32_t(bpp);
}

constexpr bool native_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Reverses the bytes of 2- and 4-byte values; a single byte has no order and comes back unchanged.
template <class T>
T swap_if(T v, bool swap) {
    if (!swap)
        return v;
    if (sizeof(T) == 2)
        return T(__builtin_bswap16(uint16_t(v)));
    if (sizeof(T) == 4)
        return T(__builtin_bswap32(uint32_t(v)));
    return v;
}

template <class OutT>
OutT* table_of(const PixelTranslator& t) {
    return reinterpret_cast<OutT*>(const_cast<uint8_t*>(t.m_table.data()));
}

// --- translate functions; strides in pixels -------------------------------

template <class InT, class OutT>
void translate_simple(const PixelTranslator& t, const void* in, int in_stride, void* out,
                      int out_stride, int width, int height) {
    // The whole input pixel is the index, so the table needs an entry for every value InT can
    // hold: 256 or 65536.
    const OutT* table = table_of<OutT>(t);
    auto* ip = static_cast<const InT*>(in);
    auto* op = static_cast<OutT*>(out);
    for (int y = 0; y < height; ++y, ip += in_stride, op += out_stride)
        for (int x = 0; x < width; ++x)
            op[x] = table[ip[x]];
}

// Three lookups per pixel, one per colour field of the input; the sum goes
// through final (the cube's table, or nothing for true colour).
template <class InT, class OutT, class Part, class Final>
void translate_three(const PixelTranslator& t, const Part* red, const void* in, int in_stride,
                     void* out, int out_stride, int width, int height, Final final) {
    const PixelFormat& pf = t.in_format();
    // The three tables lie one after another, each with max + 1 entries. With maxima of 255, green
    // starts at entry 256 and blue at 512. build_tables has to write them in this same order.
    const Part* green = red + pf.red_max + 1;
    const Part* blue = green + pf.green_max + 1;
    const uint32_t rs = pf.red_shift, gs = pf.green_shift, bs = pf.blue_shift;
    const uint32_t rm = pf.red_max, gm = pf.green_max, bm = pf.blue_max;
    auto* ip = static_cast<const InT*>(in);
    auto* op = static_cast<OutT*>(out);
    for (int y = 0; y < height; ++y, ip += in_stride, op += out_stride)
        for (int x = 0; x < width; ++x) {
            uint32_t p = ip[x];
            // Masking with a field's maximum cannot give an index above it, so each lookup stays
            // in its own table. The sum serves both callers: cube parts add up to an index, and
            // true-colour parts add like an or as long as the output fields share no bits.
            op[x] = final(red[(p >> rs) & rm] + green[(p >> gs) & gm] + blue[(p >> bs) & bm]);
        }
}

template <class InT, class OutT>
void translate_three_tc(const PixelTranslator& t, const void* in, int in_stride, void* out,
                        int out_stride, int width, int height) {
    translate_three<InT, OutT>(t, table_of<OutT>(t), in, in_stride, out, out_stride, width, height,
                               [](uint32_t v) { return OutT(v); });
}

template <class InT, class OutT>
void translate_three_cube(const PixelTranslator& t, const void* in, int in_stride, void* out,
                          int out_stride, int width, int height) {
    // The parts in m_parts sum to a position in the cube, and m_table turns that position into the
    // finished output pixel.
    const OutT* cube = table_of<OutT>(t);
    translate_three<InT, OutT>(t, t.m_parts.data(), in, in_stride, out, out_stride, width, height,
                               [cube](uint32_t index) { return cube[index]; });
}

// x / 255 for x up to 65152 (the largest v * max_out + 127 below), with no
// division, so that the loop below vectorises.
inline uint32_t div255(uint32_t x) { return (x + 1 + (x >> 8)) >> 8; }

#if defined(VEXA_AVX2)
// Asked once at start-up; the functions marked with the avx2 target may run only when this is
// true.
const bool g_avx2 = __builtin_cpu_supports("avx2");

// Whole-byte fields on both sides: each output pixel's bytes are a choice of
// its input's, one shuffle for eight pixels.
__attribute__((target("avx2"))) void move_bytes_avx2(const uint32_t* ip, uint32_t* op, int width, int& x,
                                                      const uint8_t* control) {
    // The shuffle works within each 128-bit half, so the control bytes index 0 to 15 and the
    // pattern for four pixels appears twice.
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(control));
    // x is shared with the caller: each loop stops at the last full step and leaves x at the first
    // pixel not done. For a width of 21, this loop does 16 pixels, the SSE2 loop 4 and the scalar
    // loop 1.
    for (; x + 8 <= width; x += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ip + x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(op + x), _mm256_shuffle_epi8(a, c));
    }
}

// The 16-lane form of fields_8_lanes::field and its 16-bit put below: sixteen
// pixels a step.
__attribute__((target("avx2"))) inline __m256i field_avx2(__m256i a, __m256i b, __m128i shift, __m256i max) {
    const __m256i low = _mm256_set1_epi32(255);
    // Packing works within 128-bit halves: pixels 0-3, 8-11, 4-7, 12-15.
    const __m256i f = _mm256_packs_epi32(_mm256_and_si256(_mm256_srl_epi32(a, shift), low),
                                         _mm256_and_si256(_mm256_srl_epi32(b, shift), low));
    // The 16-bit lanes are used as unsigned. The largest sum is 255 * 255 + 127 = 65152, and
    // div255 adds at most 1 + 254 to it, giving 65407, so nothing wraps. The shift that follows is
    // a logical one, which keeps values above 32767 positive.
    const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(f, max), _mm256_set1_epi16(127));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(1)), _mm256_srli_epi16(v, 8)), 8);
}

// Turns 32-bit pixels into 16-bit ones. shifts holds the input shifts for red, green and blue,
// then the output shifts; maxes holds the output maxima in the same order.
__attribute__((target("avx2"))) void scale_16_avx2(const uint32_t* ip, uint16_t* op, int width, int& x,
                                                    const __m128i* shifts, const uint16_t* maxes) {
    const __m256i rm = _mm256_set1_epi16(short(maxes[0])), gm = _mm256_set1_epi16(short(maxes[1])),
                  bm = _mm256_set1_epi16(short(maxes[2]));
    for (; x + 16 <= width; x += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ip + x));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ip + x + 8));
        const __m256i v = _mm256_or_si256(
            _mm256_or_si256(_mm256_sll_epi16(field_avx2(a, b, shifts[0], rm), shifts[3]),
                            _mm256_sll_epi16(field_avx2(a, b, shifts[1], gm), shifts[4])),
            _mm256_sll_epi16(field_avx2(a, b, shifts[2], bm), shifts[5]));
        // Packing left the four-pixel groups in the order 0, 2, 1, 3. 0xD8 swaps the middle two
        // back, once for all three fields because they were combined in that same order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(op + x), _mm256_permute4x64_epi64(v, 0xD8));
    }
}
#endif

#if defined(__SSE2__)
// Eight pixels (two vectors of four) at a time: each field as 16-bit lanes,
// where v * max + 127 and div255 still fit (v and max at most 255).
struct fields_8_lanes {
    // True when every output field is 8 bits wide. Scaling from 255 to 255 gives back the same
    // value, so the fields then need only be moved.
    bool all_8;
    __m128i rs, gs, bs, ors, ogs, obs, rm, gm, bm;
    fields_8_lanes(const PixelFormat& pi, const PixelFormat& po)
        : all_8(po.red_max == 255 && po.green_max == 255 && po.blue_max == 255),
          rs(_mm_cvtsi32_si128(int(pi.red_shift))), gs(_mm_cvtsi32_si128(int(pi.green_shift))),
          bs(_mm_cvtsi32_si128(int(pi.blue_shift))), ors(_mm_cvtsi32_si128(int(po.red_shift))),
          ogs(_mm_cvtsi32_si128(int(po.green_shift))), obs(_mm_cvtsi32_si128(int(po.blue_shift))),
          rm(_mm_set1_epi16(short(po.red_max))), gm(_mm_set1_epi16(short(po.green_max))),
          bm(_mm_set1_epi16(short(po.blue_max))) {
#if defined(VEXA_AVX2)
        const uint32_t from[3] = {pi.red_shift, pi.green_shift, pi.blue_shift};
        const uint32_t to[3] = {po.red_shift, po.green_shift, po.blue_shift};
        // A shuffle puts one input byte in each output byte. It can therefore stand in for the
        // shifts only if no two output fields share a byte, where shifting would or them together,
        // and only if every field starts on a byte boundary.
        bytes = all_8 && g_avx2 && to[0] != to[1] && to[0] != to[2] && to[1] != to[2];
        for (int f = 0; f < 3; ++f)
            bytes = bytes && from[f] % 8 == 0 && to[f] % 8 == 0;
        memset(control, 0x80, sizeof control);  // a byte no field lands on stays 0
        if (bytes)
            for (int px = 0; px < 8; ++px)
                for (int f = 0; f < 3; ++f)
                    control[px * 4 + to[f] / 8] = uint8_t((px % 4) * 4 + from[f] / 8);
        // The same values again as arrays, the form in which scale_16_avx2 takes them.
        shifts[0] = rs, shifts[1] = gs, shifts[2] = bs, shifts[3] = ors, shifts[4] = ogs, shifts[5] = obs;
        maxes[0] = uint16_t(po.red_max), maxes[1] = uint16_t(po.green_max), maxes[2] = uint16_t(po.blue_max);
#endif
    }
#if defined(VEXA_AVX2)
    bool bytes = false;
    uint8_t control[32];
    __m128i shifts[6];
    uint16_t maxes[3];
#endif

    // Gives one colour field of eight pixels, scaled to the output maximum, in 16-bit lanes: shift
    // and mask, pack, multiply, then div255 lane by lane. The signed pack does not clip, since the
    // values are at most 255.
    static __m128i field(__m128i a, __m128i b, __m128i shift, __m128i max) {
        const __m128i low = _mm_set1_epi32(255);
        const __m128i f = _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(a, shift), low),
                                          _mm_and_si128(_mm_srl_epi32(b, shift), low));
        const __m128i x = _mm_add_epi16(_mm_mullo_epi16(f, max), _mm_set1_epi16(127));
        return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
    }
    // 16-bit output: the fields are already in lanes of the output's size and can be shifted into
    // place directly.
    static void put(uint16_t* o, __m128i r, __m128i g, __m128i b, const fields_8_lanes& l) {
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_sll_epi16(r, l.ors), _mm_sll_epi16(g, l.ogs)),
                                       _mm_sll_epi16(b, l.obs));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    }
    // 32-bit output: lanes are widened with zeros before the shift, because a shift of 16 or 24
    // would push the field out of a 16-bit lane. The low halves hold pixels 0 to 3 and the high
    // halves 4 to 7.
    static void put(uint32_t* o, __m128i r, __m128i g, __m128i b, const fields_8_lanes& l) {
        const __m128i zero = _mm_setzero_si128();
        auto half = [&](__m128i (*unpack)(__m128i, __m128i)) {
            return _mm_or_si128(
                _mm_or_si128(_mm_sll_epi32(unpack(r, zero), l.ors), _mm_sll_epi32(unpack(g, zero), l.ogs)),
                _mm_sll_epi32(unpack(b, zero), l.obs));
        };
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), half(&_mm_unpacklo_epi16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4), half(&_mm_unpackhi_epi16));
    }
    // Fields of 8 bits in and out only move.
    void move(const uint32_t* ip, uint32_t* op, int width, int& x) const {
        const __m128i low = _mm_set1_epi32(255);
        auto one = [&](__m128i a, __m128i s, __m128i o) {
            return _mm_sll_epi32(_mm_and_si128(_mm_srl_epi32(a, s), low), o);
        };
        for (; x + 4 <= width; x += 4) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ip + x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(op + x),
                             _mm_or_si128(_mm_or_si128(one(a, rs, ors), one(a, gs, ogs)), one(a, bs, obs)));
        }
    }
    // Goes from the widest step to the narrowest, each continuing at the x the one before left.
    void run(const uint32_t* ip, uint32_t* op, int width, int& x) const {
#if defined(VEXA_AVX2)
        if (bytes)
            move_bytes_avx2(ip, op, width, x, control);
#endif
        if (all_8)
            move(ip, op, width, x);
        else
            scale(ip, op, width, x);
    }
    void run(const uint32_t* ip, uint16_t* op, int width, int& x) const {
#if defined(VEXA_AVX2)
        // Handles 16 pixels at a time where the processor can; scale then takes a remaining group
        // of 8, and the caller's scalar loop the last few.
        if (g_avx2)
            scale_16_avx2(ip, op, width, x, shifts, maxes);
#endif
        scale(ip, op, width, x);
    }
    template <class OutT>
    void scale(const uint32_t* ip, OutT* op, int width, int& x) const {
        for (; x + 8 <= width; x += 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ip + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ip + x + 4));
            put(op + x, field(a, b, rs, rm), field(a, b, gs, gm), field(a, b, bs, bm), *this);
        }
    }
    // 8-bit output has no vector form. Leaving x at 0 makes the scalar loop do the whole row,
    // while translate_fields_8 can still be instantiated for uint8_t.
    void run(const uint32_t*, uint8_t*, int, int&) const {}
};
#endif

// What the three tables give for 32-bit input with 8-bit colour fields and a
// native-endian output with fields of at most 8 bits: each field scaled as the tables scale it, computed
// instead of looked up.
template <class OutT>
void translate_fields_8(const PixelTranslator& t, const void* in, int in_stride, void* out, int out_stride,
                        int width, int height) {
    // Neither the input nor the result is byte-swapped here, so init selects this path just for
    // native order or single-byte output.
    const PixelFormat& pi = t.in_format();
    const PixelFormat& po = t.out_format();
    const uint32_t rs = pi.red_shift, gs = pi.green_shift, bs = pi.blue_shift;
    const uint32_t rm = po.red_max, gm = po.green_max, bm = po.blue_max;
    const uint32_t ors = po.red_shift, ogs = po.green_shift, obs = po.blue_shift;
#if defined(__SSE2__)
    const fields_8_lanes lanes(pi, po);
#endif
    auto* ip = static_cast<const uint32_t*>(in);
    auto* op = static_cast<OutT*>(out);
    for (int y = 0; y < height; ++y, ip += in_stride, op += out_stride) {
        int x = 0;
#if defined(__SSE2__)
        lanes.run(ip, op, width, x);
#endif
        // Finishes what the vector loops left, or the whole row where there are none. The 127 is
        // half of 255 and rounds to nearest exactly as scale does: for v = 128 and a maximum of
        // 31, (128 * 31 + 127) / 255 gives 16.
        for (; x < width; ++x) {
            const uint32_t p = ip[x];
            op[x] = OutT(div255(((p >> rs) & 255) * rm + 127) << ors | div255(((p >> gs) & 255) * gm + 127) << ogs |
                         div255(((p >> bs) & 255) * bm + 127) << obs);
        }
    }
}

template <int Bytes>
void translate_copy(const PixelTranslator&, const void* in, int in_stride, void* out,
                    int out_stride, int width, int height) {
    auto* ip = static_cast<const uint8_t*>(in);
    auto* op = static_cast<uint8_t*>(out);
    // Whole frames are one block: one copy lets memcpy pick its large-copy path.
    if (in_stride == width && out_stride == width) {
        memcpy(op, ip, size_t(width) * size_t(height) * Bytes);
        return;
    }
    for (int y = 0; y < height; ++y, ip += in_stride * Bytes, op += out_stride * Bytes)
        memcpy(op, ip, size_t(width) * Bytes);
}

// Chooses the instance of F for the two pixel sizes. The sizes have been checked to be 8, 16 or 32
// by then, so default stands for 32. The value passed to by_out only carries its type.
template <template <class, class> class F>
PixelTranslator::translate_fn pick(int in_bpp, int out_bpp) {
    auto by_out = [&](auto in_tag) -> PixelTranslator::translate_fn {
        using InT = decltype(in_tag);
        switch (out_bpp) {
        case 8: return &F<InT, uint8_t>::run;
        case 16: return &F<InT, uint16_t>::run;
        default: return &F<InT, uint32_t>::run;
        }
    };
    switch (in_bpp) {
    case 8: return by_out(uint8_t());
    case 16: return by_out(uint16_t());
    default: return by_out(uint32_t());
    }
}

// A function template cannot be passed as a template argument, so this struct and the two after it
// wrap the translate functions in a form that pick accepts.
template <class I, class O>
struct simple_f {
    static void run(const PixelTranslator& t, const void* a, int b, void* c, int d, int w, int h) {
        translate_simple<I, O>(t, a, b, c, d, w, h);
    }
};
template <class I, class O>
struct three_tc_f {
    static void run(const PixelTranslator& t, const void* a, int b, void* c, int d, int w, int h) {
        translate_three_tc<I, O>(t, a, b, c, d, w, h);
    }
};
template <class I, class O>
struct three_cube_f {
    static void run(const PixelTranslator& t, const void* a, int b, void* c, int d, int w, int h) {
        translate_three_cube<I, O>(t, a, b, c, d, w, h);
    }
};

// --- table builders --------------------------------------------------------

template <class OutT>
void put(std::vector<uint8_t>& table, size_t index, uint32_t value, const PixelFormat& out) {
    // The swap for a foreign byte order is done here, once per table entry, so the pixel loops can
    // store entries as they are.
    OutT v = swap_if(OutT(value), out.bpp > 8 && out.big_endian != native_big_endian);
    memcpy(table.data() + index * sizeof(OutT), &v, sizeof v);
}

// index counts output pixels, not bytes; put multiplies it by the entry size.
void put_any(std::vector<uint8_t>& table, size_t index, uint32_t value, const PixelFormat& out) {
    switch (out.bpp) {
    case 8: put<uint8_t>(table, index, value, out); break;
    case 16: put<uint16_t>(table, index, value, out); break;
    default: put<uint32_t>(table, index, value, out); break;
    }
}

// Maps 0..max_in onto 0..max_out and rounds to nearest, half_in being max_in / 2. For example, 16
// of 31 becomes (16 * 255 + 15) / 31 = 132 of 255. The product is 64-bit because two 16-bit maxima
// plus the rounding term should not depend on 32 bits being enough.
uint32_t scale(uint32_t v, uint32_t max_in, uint32_t half_in, uint32_t max_out) {
    return uint32_t((uint64_t(v) * max_out + half_in) / max_in);
}

// The loops read input pixels as native integers and never swap them, so foreign order has to be
// refused. Pixels of 8 bits have no byte order and pass.
void check_native(const PixelFormat& in) {
    if (in.bpp > 8 && in.big_endian != native_big_endian)
        throw tovu::exception("inPF is not native endian");
}

}  // namespace

// ---------------------------------------------------------------------------

void PixelFormat::derive() {
    // The halves are the rounding terms that scale takes, so this has to be called again whenever
    // a maximum or shift changes.
    red_half = red_max / 2;
    green_half = green_max / 2;
    blue_half = blue_max / 2;
    // Shifting a 32-bit value by 32 or more is undefined, and read_pixel_format calls this before
    // valid, when a shift may be anything up to 255. Such a field gets an empty mask.
    red_mask = red_shift < 32 ? red_max << red_shift : 0;
    green_mask = green_shift < 32 ? green_max << green_shift : 0;
    blue_mask = blue_shift < 32 ? blue_max << blue_shift : 0;
}

bool PixelFormat::valid() const {
    if (bpp != 8 && bpp != 16 && bpp != 32)
        return false;
    // A colour-mapped pixel is an index with no colour fields, so the maxima and shifts do not
    // matter.
    if (!true_colour)
        return true;
    return field_fits(red_max, red_shift, bpp) && field_fits(green_max, green_shift, bpp) &&
           field_fits(blue_max, blue_shift, bpp);
}

bool PixelFormat::operator==(const PixelFormat& o) const {
    // The halves and masks are left out because they follow from the other members. Depth does
    // count: two formats that differ only there are translated, not copied.
    return bpp == o.bpp && depth == o.depth && big_endian == o.big_endian &&
           true_colour == o.true_colour && red_max == o.red_max && green_max == o.green_max &&
           blue_max == o.blue_max && red_shift == o.red_shift && green_shift == o.green_shift &&
           blue_shift == o.blue_shift;
}

void write_pixel_format(stream_out& out, const PixelFormat& pf) {
    // The maxima are written as two bytes, high byte first, whatever the machine's order, and
    // three zero bytes fill the 16. A maximum of 255 becomes 0, 255.
    uint8_t b[16] = {uint8_t(pf.bpp), uint8_t(pf.depth), uint8_t(pf.big_endian ? 1 : 0),
                     uint8_t(pf.true_colour ? 1 : 0), uint8_t(pf.red_max >> 8), uint8_t(pf.red_max),
                     uint8_t(pf.green_max >> 8), uint8_t(pf.green_max), uint8_t(pf.blue_max >> 8),
                     uint8_t(pf.blue_max), uint8_t(pf.red_shift), uint8_t(pf.green_shift),
                     uint8_t(pf.blue_shift), 0, 0, 0};
    out.write_bytes(b, 16);
}

PixelFormat read_pixel_format(stream_in& in) {
    const uint8_t* b = in.peek(16);
    PixelFormat pf;
    pf.bpp = b[0];
    pf.depth = b[1];
    pf.big_endian = b[2] != 0;
    pf.true_colour = b[3] != 0;
    pf.red_max = uint32_t(b[4] << 8 | b[5]);
    pf.green_max = uint32_t(b[6] << 8 | b[7]);
    pf.blue_max = uint32_t(b[8] << 8 | b[9]);
    pf.red_shift = b[10];
    pf.green_shift = b[11];
    pf.blue_shift = b[12];
    pf.derive();
    // The bytes are consumed before the check, so an invalid format has been taken off the stream
    // when the exception is thrown.
    in.pos += 16;
    if (!pf.valid())
        throw tovu::exception("invalid pixel format");
    return pf;
}

ColorMap::~ColorMap() = default;

// Without a table from the caller, the cube makes its own in which each position is its own pixel
// value. A caller's table is neither copied nor freed, so it needs size() entries and has to
// outlive the cube.
ColorCube::ColorCube(uint32_t r, uint32_t g, uint32_t b, uint32_t* t)
    : n_red(r), n_green(g), n_blue(b), table(t), owns(!t) {
    if (owns) {
        table = new uint32_t[size()];
        for (uint32_t i = 0; i < size(); ++i)
            table[i] = i;
    }
}

ColorCube::~ColorCube() {
    if (owns)
        delete[] table;
}

void ColorCube::lookup(int index, int* r, int* g, int* b) {
    // An index outside the cube leaves r, g and b as the caller set them, which is why callers in
    // this file start them at 0.
    if (index < 0 || uint32_t(index) >= size())
        return;
    // Blue varies fastest, then green, then red. In a 6x6x6 cube, index 37 is 1 * 36 + 0 * 6 + 1,
    // so red and blue are at level 1 and green at level 0.
    uint32_t i = uint32_t(index);
    auto s = [](uint32_t c, uint32_t n) {
        // Spreads n levels evenly over 0 to 65535 with rounding: level 1 of 6 is (65535 + 2) / 5 =
        // 13107. A single level gives 0, which avoids dividing by n - 1 = 0.
        return n > 1 ? int((c * 65535 + (n - 1) / 2) / (n - 1)) : 0;
    };
    *b = s(i % n_blue, n_blue);
    *g = s((i / n_blue) % n_green, n_green);
    *r = s(i / n_blue / n_green, n_red);
}

PixelTranslator::PixelTranslator() = default;
PixelTranslator::~PixelTranslator() = default;

void PixelTranslator::init(const PixelFormat& in, ColorMap* in_map, const PixelFormat& out,
                           ColorCube* cube) {
    // Clears everything the previous set-up left before any check. The format errors below are
    // thrown before m_fn is set again, so after one of them the translate calls do nothing.
    m_in = in;
    m_out = out;
    m_cube = cube;
    m_palette.reset();
    m_kind = none;
    m_fn = nullptr;
    m_from_map = false;
    m_table.clear();
    m_parts.clear();
    if (in.bpp != 8 && in.bpp != 16 && in.bpp != 32)
        throw tovu::exception("bpp in not 8, 16 or 32");
    if (out.bpp != 8 && out.bpp != 16 && out.bpp != 32)
        throw tovu::exception("bpp out not 8, 16 or 32");
    if (!in.valid() || !out.valid())
        throw tovu::exception("invalid pixel format");
    // One table indexed by the whole pixel is impractical for 32-bit input, which would need 2^32
    // entries. For 16-bit input it has 65536 entries, while separate 5-6-5 tables need 32 + 64 +
    // 32 = 128; small_table chooses those and is read here, so it must be set before init.
    const bool wide_in = in.bpp > 16 || (in.bpp == 16 && small_table);

    if (!out.true_colour) {
        if (out.bpp != 8)
            throw tovu::exception("outPF has color map but not 8bpp");
        if (!in.true_colour) {
            if (in.bpp != 8)
                throw tovu::exception("inPF has colorMap but not 8bpp");
            if (cube) {
                m_kind = simple;
                m_from_map = true;
                m_table.assign(256, 0);
                m_fn = pick<simple_f>(8, 8);
                // With a null in_map this does nothing and the table stays all zeros until
                // set_colour_map_entries is called with a map.
                set_colour_map_entries(0, 256, in_map);
            } else {
                // Both sides use a map and there is no cube to fit colours to, so pixels pass
                // through unchanged and the input's colours are recorded in m_palette instead.
                m_kind = copy;
                m_fn = &translate_copy<1>;
                set_colour_map_entries(0, 256, in_map);
            }
            return;
        }
        std::unique_ptr<ColorCube> temp;
        // True colour has to be reduced to a map that the caller did not supply, so a 6x6x6 cube
        // is used and its 216 colours are recorded in m_palette for pixel values 0 to 215.
        if (!cube) {
            temp.reset(new ColorCube(6, 6, 6));
            m_cube = temp.get();
        }
        check_native(in);
        m_kind = wide_in ? three_cube : simple;
        m_fn = wide_in ? pick<three_cube_f>(in.bpp, 8) : pick<simple_f>(in.bpp, 8);
        // Reads m_cube, so it has to run while the temporary cube is still alive.
        build_tables(nullptr);
        if (temp) {
            m_palette.reset(new palette_record);
            m_palette->first = 0;
            m_palette->count = 216;
            for (int i = 0; i < 216; ++i) {
                int r = 0, g = 0, b = 0;
                temp->lookup(i, &r, &g, &b);
                m_palette->rgb[i][0] = uint16_t(r);
                m_palette->rgb[i][1] = uint16_t(g);
                m_palette->rgb[i][2] = uint16_t(b);
            }
            // temp is destroyed when this branch ends. The tables hold all that translation needs,
            // and m_cube must not go on pointing at it.
            m_cube = nullptr;
        }
        return;
    }

    // Comes before check_native on purpose of order: equal formats are copied byte for byte, so
    // foreign byte order is no obstacle here.
    if (in == out) {
        m_kind = copy;
        m_fn = in.bpp == 8 ? &translate_copy<1> : in.bpp == 16 ? &translate_copy<2> : &translate_copy<4>;
        return;
    }
    if (!in.true_colour) {
        if (in.bpp != 8)
            throw tovu::exception("inPF has colorMap but not 8bpp");
        m_kind = simple;
        m_from_map = true;
        // One entry for each of the 256 map indices, in output pixels of 1, 2 or 4 bytes. The
        // entries come from in_map now and can be replaced later, since m_from_map is set.
        m_table.assign(256 * size_t(out.bpp / 8), 0);
        m_fn = pick<simple_f>(8, out.bpp);
        set_colour_map_entries(0, 256, in_map);
        return;
    }
    check_native(in);
    m_kind = wide_in ? three_tc : simple;
    m_fn = wide_in ? pick<three_tc_f>(in.bpp, out.bpp) : pick<simple_f>(in.bpp, out.bpp);
    build_tables(nullptr);
    // The computed path's division holds only for output fields of at most 8 bits.
    const bool fields_8 = in.bpp == 32 && in.red_max == 255 && in.green_max == 255 && in.blue_max == 255 &&
                          out.red_max <= 255 && out.green_max <= 255 && out.blue_max <= 255;
    // translate_fields_8 does not swap, so output in foreign order stays with the tables, whose
    // entries are already swapped; single bytes need no swap.
    if (m_kind == three_tc && fields_8 && (out.bpp == 8 || out.big_endian == native_big_endian))
        m_fn = out.bpp == 8 ? &translate_fields_8<uint8_t> : out.bpp == 16 ? &translate_fields_8<uint16_t>
                                                                            : &translate_fields_8<uint32_t>;
}

void PixelTranslator::build_tables(ColorMap*) {
    const PixelFormat& in = m_in;
    const PixelFormat& out = m_out;
    const size_t ob = size_t(out.bpp / 8);
    if (m_kind == simple) {
        // Goes through every possible input pixel, 256 or 65536 of them, takes out its fields and
        // stores the finished output. For 5-6-5 input with red at shift 11, pixel 0xF800 has r =
        // 31 and g = b = 0, so an 8-bit output red becomes 255.
        size_t n = size_t(1) << in.bpp;
        m_table.assign(n * ob, 0);
        for (size_t p = 0; p < n; ++p) {
            uint32_t r = (uint32_t(p) >> in.red_shift) & in.red_max;
            uint32_t g = (uint32_t(p) >> in.green_shift) & in.green_max;
            uint32_t b = (uint32_t(p) >> in.blue_shift) & in.blue_max;
            uint32_t v;
            // With a cube, each field is scaled to a level, 0 to n - 1, and the cube supplies the
            // pixel; without one, the fields are scaled to the output's maxima and shifted into
            // place.
            if (m_cube) {
                ColorCube& c = *m_cube;
                v = c.cube(scale(r, in.red_max, in.red_half, c.n_red - 1),
                           scale(g, in.green_max, in.green_half, c.n_green - 1),
                           scale(b, in.blue_max, in.blue_half, c.n_blue - 1));
            } else {
                v = scale(r, in.red_max, in.red_half, out.red_max) << out.red_shift |
                    scale(g, in.green_max, in.green_half, out.green_max) << out.green_shift |
                    scale(b, in.blue_max, in.blue_half, out.blue_max) << out.blue_shift;
            }
            put_any(m_table, p, v, out);
        }
    } else if (m_kind == three_tc) {
        // The 3 is one extra entry per field, since values run from 0 to the maximum inclusive:
        // maxima of 255 give 768 entries.
        m_table.assign((size_t(in.red_max) + in.green_max + in.blue_max + 3) * ob, 0);
        size_t i = 0;
        for (uint32_t v = 0; v <= in.red_max; ++v)
            put_any(m_table, i++, scale(v, in.red_max, in.red_half, out.red_max) << out.red_shift, out);
        for (uint32_t v = 0; v <= in.green_max; ++v)
            put_any(m_table, i++, scale(v, in.green_max, in.green_half, out.green_max) << out.green_shift, out);
        for (uint32_t v = 0; v <= in.blue_max; ++v)
            put_any(m_table, i++, scale(v, in.blue_max, in.blue_half, out.blue_max) << out.blue_shift, out);
    } else if (m_kind == three_cube) {
        ColorCube& c = *m_cube;
        // The parts are already multiplied by their weight, so that adding three of them gives the
        // cube index. In a 6x6x6 cube with 8-bit input, red 255 gives 5 * 36 = 180, green 128
        // gives 3 * 6 = 18 and blue 0 gives 0: index 198. The largest sum is 180 + 30 + 5 = 215,
        // the last entry.
        m_parts.assign(size_t(in.red_max) + in.green_max + in.blue_max + 3, 0);
        size_t i = 0;
        for (uint32_t v = 0; v <= in.red_max; ++v)
            m_parts[i++] = scale(v, in.red_max, in.red_half, c.n_red - 1) * c.n_green * c.n_blue;
        for (uint32_t v = 0; v <= in.green_max; ++v)
            m_parts[i++] = scale(v, in.green_max, in.green_half, c.n_green - 1) * c.n_blue;
        for (uint32_t v = 0; v <= in.blue_max; ++v)
            m_parts[i++] = scale(v, in.blue_max, in.blue_half, c.n_blue - 1);
        m_table.assign(c.size() * ob, 0);
        // Stores the cube's pixels in output form, so translation does not read the cube itself
        // any more.
        for (uint32_t k = 0; k < c.size(); ++k)
            put_any(m_table, k, c.table[k], out);
    }
}

// Takes a changed range of the input's colour map, either into the recorded palette or into the
// lookup table. init uses it for the first fill, after setting m_kind, m_from_map and the table's
// size, all of which it relies on.
void PixelTranslator::set_colour_map_entries(int first, int count, ColorMap* map) {
    if (!map || first < 0 || count <= 0 || first >= 256)
        return;
    // The map has 256 entries, so a range of 10 from 250 is cut to 250 to 255.
    int last = first + count > 256 ? 256 : first + count;
    if (m_kind == copy && !m_in.true_colour) {
        if (!m_palette)
            m_palette.reset(new palette_record);
        // first and count describe the latest range only, not the union with earlier ones; colours
        // recorded outside it stay in rgb.
        m_palette->first = uint32_t(first);
        m_palette->count = uint32_t(last - first);
        for (int i = first; i < last; ++i) {
            int r = 0, g = 0, b = 0;
            map->lookup(i, &r, &g, &b);
            m_palette->rgb[i][0] = uint16_t(r);
            m_palette->rgb[i][1] = uint16_t(g);
            m_palette->rgb[i][2] = uint16_t(b);
        }
        return;
    }
    // Tables built from true-colour input do not depend on a map, so a change to one is ignored.
    if (!m_from_map)
        return;
    for (int i = first; i < last; ++i) {
        int r = 0, g = 0, b = 0;
        map->lookup(i, &r, &g, &b);
        uint32_t v;
        if (m_cube) {
            ColorCube& c = *m_cube;
            // The reverse of the spread in ColorCube::lookup: it rounds a 16-bit component to the
            // nearest of n levels. For n = 6, 13107 gives (5 * 13107 + 32767) / 65535 = 1.
            auto s = [](int comp, uint32_t n) { return uint32_t(((n - 1) * uint64_t(comp) + 32767) / 65535); };
            v = c.cube(s(r, c.n_red), s(g, c.n_green), s(b, c.n_blue));
        } else {
            // Scales a 16-bit component to the output field with rounding: for a maximum of 255,
            // 32768 becomes 128 and 65535 becomes 255.
            auto s = [](int comp, uint32_t max) { return uint32_t((uint64_t(max) * comp + 32767) / 65535); };
            v = s(r, m_out.red_max) << m_out.red_shift | s(g, m_out.green_max) << m_out.green_shift |
                s(b, m_out.blue_max) << m_out.blue_shift;
        }
        put_any(m_table, size_t(i), v, m_out);
    }
}

// r selects the part of the input only; the result is written from the start of out. Both strides
// arrive in bytes and are turned into pixels for m_fn, so they should be whole multiples of the
// pixel size.
void PixelTranslator::translate_rect(const void* in, int in_stride, void* out, int out_stride,
                                     const tovu_abi::Rect& r) const {
    if (!m_fn || r.width <= 0 || r.height <= 0)
        return;
    const int ib = m_in.bytes_per_pixel();
    const int ob = m_out.bytes_per_pixel();
    int in_px = in_stride / ib;
    // Uses 64-bit arithmetic for the row offset. With 32-bit pixels, a stride of 4096 bytes is
    // 1024 pixels, and a rectangle at x = 10, y = 2 starts at (2 * 1024 + 10) * 4 = 8232 bytes.
    const uint8_t* start = static_cast<const uint8_t*>(in) + (int64_t(r.y) * in_px + r.x) * ib;
    m_fn(*this, start, in_px, out, out_stride / ob, r.width, r.height);
}

void PixelTranslator::translate_pixels(const void* in, int count, void* out) const {
    // Treats the run as a single row of count pixels. The strides equal the width, so a copy takes
    // the one-block path.
    if (m_fn && count > 0)
        m_fn(*this, in, count, out, count, count, 1);
}

}  // namespace vexa
