// Pixel-code conversion. Every routine makes one pass into one output buffer
// sized up front; the colour arithmetic is integer throughout.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "xvideo/video_codec.h"
#include "xvideo/video_ops.h"

namespace XVideo {

namespace {

// "I420" and "YU12" name the same plane order here, U before V, and are treated as one code
// throughout; "YV12" has V first.
constexpr uint32_t I420 = fourcc("I420"), YU12 = fourcc("YU12"), YV12 = fourcc("YV12"), RGB3 = fourcc("RGB3"),
                   BGR3 = fourcc("BGR3"), RGB4 = fourcc("RGB4"), BGR4 = fourcc("BGR4"), NV21 = fourcc("NV21"),
                   JPEG = fourcc("JPEG"), MJPG = fourcc("MJPG");

bool is_i420(uint32_t code) { return code == I420 || code == YU12; }
bool is_yuv420_target(uint32_t code) { return is_i420(code) || code == YV12; }

inline uint8_t clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Where R, G and B sit in a pixel of an RGB code.
struct rgb_layout {
    int r, g, b, bytes;
};

// Any code but the first three gets the BGR4 layout, so callers must have established that the
// code is an RGB one.
rgb_layout layout_of(uint32_t code) {
    if (code == RGB3) return {0, 1, 2, 3};
    if (code == BGR3) return {2, 1, 0, 3};
    if (code == RGB4) return {0, 1, 2, 4};
    return {2, 1, 0, 4};  // BGR4
}

// A new frame of the target code over a fresh buffer of n bytes.
struct output {
    // The pointer aims into the frame's own data, so it is good only while the frame lives. It
    // stays null when n is zero or negative.
    VideoFramePtr frame;
    uint8_t* p = nullptr;
    output(uint32_t w, uint32_t h, uint32_t code, int64_t n) : frame(makeFrame(VideoFormat(w, h, code))) {
        if (n > 0)
            p = reinterpret_cast<uint8_t*>(frame->data.allocate_back(int(n)));
    }
};

// Chroma plane pointers of a 4:2:0 buffer of w x h: U and V, swapped for YV12.
void chroma_planes(uint8_t* base, uint32_t w, uint32_t h, uint32_t code, uint8_t*& u, uint8_t*& v) {
    // Luma takes n bytes and each chroma plane a quarter of that. For 4 x 2, n is 8, so the first
    // chroma plane starts at byte 8 and the second at byte 10.
    const size_t n = size_t(w) * h;
    uint8_t* first = base + n;
    uint8_t* second = base + n + n / 4;
    u = code == YV12 ? second : first;
    v = code == YV12 ? first : second;
}

// (a) RGB to planar 4:2:0. 32-bit sources take four pixels at a time with
// 16-bit multiply-adds; the sums are those of the scalar formulas exactly.
inline __m128i pair_sums(__m128i a, __m128i b) {
    // [a0 a1 a2 a3], [b0 b1 b2 b3] -> [a0 + a1, a2 + a3, b0 + b1, b2 + b3]
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    // A multiply-add leaves two partial sums per pixel, and this adds them into one. The float
    // casts change no bits; they only give access to a shuffle that picks lanes from two
    // registers.
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Weights for the B, G, R, fourth-byte lanes of a pixel, as laid out in memory.
inline __m128i pixel_weights(const rgb_layout& l, int wr, int wg, int wb) {
    // The fourth lane keeps weight 0, so the fourth byte of a pixel adds nothing to the sums. The
    // four weights are repeated because a register holds two widened pixels.
    int16_t w[4] = {0, 0, 0, 0};
    w[l.r] = int16_t(wr);
    w[l.g] = int16_t(wg);
    w[l.b] = int16_t(wb);
    return _mm_setr_epi16(w[0], w[1], w[2], w[3], w[0], w[1], w[2], w[3]);
}

// Four 32-bit pixels to their four luma values, one per 32-bit lane.
inline __m128i luma4(const uint8_t* p, __m128i wy) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes are widened to 16 bits first, pixels 0 and 1 in the low half and 2 and 3 in the high
    // half, so the sums come out in pixel order.
    const __m128i sums = pair_sums(_mm_madd_epi16(_mm_unpacklo_epi8(px, zero), wy),
                                   _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), wy));
    // 524288 is 16 * 32768, so black gives 16. For white the weights add up to 28270; 28270 * 255
    // + 524288 = 7733138, which shifted right by 15 is 235. Luma thus stays within 16 to 235.
    return _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(524288)), 15);
}

// Two 2 x 2 blocks (four columns of rows a and b) to their truncated means.
inline __m128i block_means2(const uint8_t* a, const uint8_t* b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    // Adding the two rows, and below the neighbouring pixel, gives at most 4 * 255 = 1020 per
    // channel, which fits a 16-bit lane easily.
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(pa, zero), _mm_unpacklo_epi8(pb, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(pa, zero), _mm_unpackhi_epi8(pb, zero));
    // The byte shift by 8 moves the second pixel onto the first, so the low half then holds the
    // sum of a whole 2 x 2 block. The high half is left over and dropped by the unpack below.
    const __m128i s0 = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
    const __m128i s1 = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
    return _mm_srli_epi16(_mm_unpacklo_epi64(s0, s1), 2);
}

// Turns four block means into four chroma values. 4210688 is 128 * 32768 plus half of 32768 for
// rounding. Both sets of RGB chroma weights add up to 0, so any grey gives exactly 128, and the
// extremes are 16 and 240.
inline __m128i chroma4(__m128i m01, __m128i m23, __m128i w) {
    const __m128i sums = pair_sums(_mm_madd_epi16(m01, w), _mm_madd_epi16(m23, w));
    return _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(4210688)), 15);
}

// Narrows 32-bit lanes to bytes and writes exactly four of them. The packs saturate, but luma and
// chroma sums already lie within a byte. The copy through memcpy puts no alignment demand on d.
inline void store4(uint8_t* d, __m128i v32) {
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(v32, v32), _mm_setzero_si128());
    const int word = _mm_cvtsi128_si32(b);
    memcpy(d, &word, 4);
}

// The same sums eight pixels at a time where the processor has AVX2.
const bool g_avx2 = __builtin_cpu_supports("avx2");

// Enables AVX2 for the marked functions alone, so the rest stays usable on processors without it.
// Marked functions must be reached only behind a g_avx2 test.
#define XVIDEO_AVX2 __attribute__((target("avx2")))

// The shuffles work within each 128-bit half, so the order of the results depends on how the
// caller split its pixels over a and b.
XVIDEO_AVX2 inline __m256i pair_sums8(__m256i a, __m256i b) {
    const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
    return _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                            _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Unpacking gives pixels 0 1 | 4 5 and 2 3 | 6 7, which pair_sums8() joins to 0 1 2 3 | 4 5 6 7.
// Luma therefore needs no reordering at this stage; that comes after the packs.
XVIDEO_AVX2 inline __m256i luma8(const uint8_t* p, __m256i wy) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i sums = pair_sums8(_mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), wy),
                                    _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), wy));
    return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(524288)), 15);
}

// Luma of the first pixels of a row, 32 at a time; how many were done.
XVIDEO_AVX2 uint32_t luma_row_avx2(const uint8_t* row, uint8_t* out, uint32_t w, __m128i wy128) {
    const __m256i wy = _mm256_broadcastsi128_si256(wy128);
    // The packs interleave the two halves, leaving groups of four pixels starting at 0, 8, 16, 24
    // | 4, 12, 20, 28. Picking groups 0, 4, 1, 5 and so on restores the row order; without it the
    // output would be scrambled.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    uint32_t x = 0;
    // Stops before a partial group, so nothing is read or written past the row. A width of 100
    // returns 96, and the caller finishes the other four pixels.
    for (; x + 32 <= w; x += 32) {
        const uint8_t* p = row + 4 * x;
        const __m256i a = _mm256_packs_epi32(luma8(p, wy), luma8(p + 32, wy));
        const __m256i b = _mm256_packs_epi32(luma8(p + 64, wy), luma8(p + 96, wy));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                            _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order));
    }
    return x;
}

// Means of four 2 x 2 blocks: [0, 1 | 2, 3] in the two halves.
XVIDEO_AVX2 inline __m256i block_means4(const uint8_t* a, const uint8_t* b) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i pa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i pb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(pa, zero), _mm256_unpacklo_epi8(pb, zero));
    const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(pa, zero), _mm256_unpackhi_epi8(pb, zero));
    const __m256i s0 = _mm256_add_epi16(lo, _mm256_srli_si256(lo, 8));
    const __m256i s1 = _mm256_add_epi16(hi, _mm256_srli_si256(hi, 8));
    // s0 carries blocks 0 and 2 and s1 blocks 1 and 3, one in the low part of each half. Joining
    // those low parts gives the order store_chroma8() counts on; the shift truncates like the
    // scalar code.
    return _mm256_srli_epi16(_mm256_unpacklo_epi64(s0, s1), 2);
}

XVIDEO_AVX2 inline void store_chroma8(uint8_t* d, __m256i m0, __m256i m1, __m256i w) {
    __m256i sums = pair_sums8(_mm256_madd_epi16(m0, w), _mm256_madd_epi16(m1, w));  // [0 1 4 5 | 2 3 6 7]
    sums = _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(4210688)), 15);
    // Brings the blocks to 0 1 2 3 | 4 5 6 7 before packing. Each half then packs to four bytes in
    // its lowest 32 bits, which are written separately below.
    sums = _mm256_permutevar8x32_epi32(sums, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(sums, sums), _mm256_setzero_si256());
    const int lo = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
    const int hi = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
    memcpy(d, &lo, 4);
    memcpy(d + 4, &hi, 4);
}

// Chroma of the first blocks of a row pair, eight at a time; how many.
XVIDEO_AVX2 uint32_t chroma_row_avx2(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, uint32_t cw,
                                     __m128i wu128, __m128i wv128) {
    const __m256i wu = _mm256_broadcastsi128_si256(wu128), wv = _mm256_broadcastsi128_si256(wv128);
    uint32_t i = 0;
    // Eight blocks cover 16 pixels, or 64 source bytes in each of the two rows. The pointers moved
    // here are local copies, so the caller has to advance its own by the returned count.
    for (; i + 8 <= cw; i += 8, a += 64, b += 64) {
        const __m256i m0 = block_means4(a, b), m1 = block_means4(a + 32, b + 32);
        store_chroma8(u + i, m0, m1, wu);
        store_chroma8(v + i, m0, m1, wv);
    }
    return i;
}

// Writes all luma first, then one U and V per 2 x 2 block. Each faster loop takes as many pixels
// as fit and the next one starts where it stopped. With AVX2 and 32-bit pixels, a width of 54 is
// done as 32, 16, 4 and 2. All stages use the same integer formulas, so a pixel's value does not
// depend on which loop made it.
VideoFramePtr rgb_to_yuv(const uint8_t* s, uint32_t w, uint32_t h, uint32_t from, uint32_t to) {
    const rgb_layout l = layout_of(from);
    output o(w, h, to, int64_t(w) * h * 3 / 2);
    uint8_t *u, *v;
    chroma_planes(o.p, w, h, to, u, v);
    const size_t stride = size_t(w) * l.bytes;
    // Three-byte pixels do not line up with the vector lanes, so they go through the scalar loops
    // alone.
    const bool wide = l.bytes == 4;
    const __m128i wy = pixel_weights(l, 8453, 16594, 3223);
    const __m128i wu = pixel_weights(l, -4878, -9578, 14456);
    const __m128i wv = pixel_weights(l, 14456, -12105, -2351);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = s + y * stride;
        uint8_t* out = o.p + size_t(y) * w;
        uint32_t x = 0;
        if (wide) {
            if (g_avx2)
                x = luma_row_avx2(row, out, w, wy);
            for (; x + 16 <= w; x += 16) {
                const __m128i a = _mm_packs_epi32(luma4(row + 4 * x, wy), luma4(row + 4 * x + 16, wy));
                const __m128i b = _mm_packs_epi32(luma4(row + 4 * x + 32, wy), luma4(row + 4 * x + 48, wy));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(a, b));
            }
            for (; x + 4 <= w; x += 4)
                store4(out + x, luma4(row + 4 * x, wy));
        }
        // Moves the row pointer past the pixels already done. For three-byte sources x is still 0
        // here, so this loop does the whole row.
        for (row += size_t(x) * l.bytes; x < w; ++x, row += l.bytes)
            out[x] = uint8_t((8453 * row[l.r] + 16594 * row[l.g] + 3223 * row[l.b] + 524288) >> 15);
    }
    const uint32_t cw = w / 2;
    for (uint32_t j = 0; j < h / 2; ++j) {
        const uint8_t* a = s + 2 * j * stride;
        const uint8_t* b = a + stride;
        uint8_t* ur = u + j * cw;
        uint8_t* vr = v + j * cw;
        uint32_t i = 0;
        if (wide && g_avx2) {
            i = chroma_row_avx2(a, b, ur, vr, cw, wu, wv);
            // One chroma block spans two 4-byte pixels, hence 8 source bytes per block done.
            a += size_t(i) * 8;
            b += size_t(i) * 8;
        }
        if (wide)
            for (; i + 4 <= cw; i += 4, a += 32, b += 32) {
                const __m128i m01 = block_means2(a, b), m23 = block_means2(a + 16, b + 16);
                store4(ur + i, chroma4(m01, m23, wu));
                store4(vr + i, chroma4(m01, m23, wv));
            }
        for (; i < cw; ++i, a += 2 * l.bytes, b += 2 * l.bytes) {
            // The mean is truncated before the weights are applied, just as in the vector code.
            // Samples 10, 11, 11 and 11 add up to 43 and give 10. Rounding here would make the
            // row's tail differ from its start.
            const int r = (a[l.r] + a[l.bytes + l.r] + b[l.r] + b[l.bytes + l.r]) >> 2;
            const int g = (a[l.g] + a[l.bytes + l.g] + b[l.g] + b[l.bytes + l.g]) >> 2;
            const int bb = (a[l.b] + a[l.bytes + l.b] + b[l.b] + b[l.bytes + l.b]) >> 2;
            ur[i] = uint8_t((-4878 * r - 9578 * g + 14456 * bb + 4210688) >> 15);
            vr[i] = uint8_t((14456 * r - 12105 * g - 2351 * bb + 4210688) >> 15);
        }
    }
    return o.frame;
}

// Stores one pixel of a YUV to RGB target.
inline void put_rgb(uint8_t*& out, uint32_t to, int y, int r, int g, int b) {
    // The green term is subtracted while the other two are added, so callers pass it with the
    // opposite sign. The output pointer is taken by reference and moves on by the size of one
    // pixel.
    const uint8_t R = clamp255(y + r), G = clamp255(y - g), B = clamp255(y + b);
    if (to == RGB3) {
        out[0] = R, out[1] = G, out[2] = B;
        out += 3;
    } else {
        out[0] = B, out[1] = G, out[2] = R;
        if (to == BGR4) {
            out[3] = 255;
            out += 4;
        } else {
            out += 3;
        }
    }
}

// RGB4 is not a target of the routines that size their buffers with this; every target but BGR4
// counts as three bytes.
int rgb_bytes(uint32_t to) { return to == BGR4 ? 4 : 3; }

// Eight pixels of one row to "BGR4": the shift formulas in 16-bit lanes,
// the clamps by saturating packs.
inline void bgr4_8(const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i c128 = _mm_set1_epi16(128);
    // Eight pixels share four U and four V samples. Exactly four bytes of each are read, so the
    // last group of a row does not read beyond its chroma.
    int uw, vw;
    memcpy(&uw, ur, 4);
    memcpy(&vw, vr, 4);
    const __m128i y16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(yr)), zero);
    const __m128i u = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(uw), zero), c128);
    const __m128i v = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(vw), zero), c128);
    const __m128i r = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(v, v), v), 1);
    const __m128i v3 = _mm_add_epi16(_mm_add_epi16(v, v), v);
    const __m128i u3 = _mm_add_epi16(_mm_add_epi16(u, u), u);
    const __m128i g = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(v3, v3), u3), 3);
    // 129 * u is built as 128 * u + u. With u between -128 and 127 it lies between -16512 and
    // 16383, so it fits a signed 16-bit lane.
    const __m128i b = _mm_srai_epi16(_mm_add_epi16(_mm_slli_epi16(u, 7), u), 6);
    // Unpacking a register with itself doubles each chroma term, one copy for each of the two
    // pixels that share it.
    const __m128i R = _mm_add_epi16(y16, _mm_unpacklo_epi16(r, r));
    const __m128i G = _mm_sub_epi16(y16, _mm_unpacklo_epi16(g, g));
    const __m128i B = _mm_add_epi16(y16, _mm_unpacklo_epi16(b, b));
    // The unsigned packs clamp to 0 to 255 as clamp255() does. The two interleaving steps then
    // give B, G, R, 255 for each pixel.
    const __m128i bg = _mm_unpacklo_epi8(_mm_packus_epi16(B, B), _mm_packus_epi16(G, G));
    const __m128i ra = _mm_unpacklo_epi8(_mm_packus_epi16(R, R), _mm_set1_epi8(char(0xff)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(bg, ra));
}

// (b) planar 4:2:0 to RGB.
VideoFramePtr yuv420_to_rgb(const uint8_t* s, uint32_t w, uint32_t h, uint32_t from, uint32_t to) {
    output o(w, h, to, int64_t(w) * h * rgb_bytes(to));
    const uint8_t *u, *v;
    {
        uint8_t *mu, *mv;
        // The cast only lets the source share the plane arithmetic; it is read through the const
        // pointers and not written.
        chroma_planes(const_cast<uint8_t*>(s), w, h, from, mu, mv);
        u = mu, v = mv;
    }
    uint8_t* out = o.p;
    const uint32_t cw = w / 2;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* yr = s + size_t(y) * w;
        // Halving y makes two picture rows read the same chroma row, as halving x does for two
        // columns.
        const uint8_t* ur = u + (y / 2) * cw;
        const uint8_t* vr = v + (y / 2) * cw;
        uint32_t x = 0;
        if (to == BGR4)
            for (; x + 8 <= w; x += 8, out += 32)
                bgr4_8(yr + x, ur + x / 2, vr + x / 2, out);
        for (; x < w; ++x) {
            // Luma is used as stored, so U = V = 128 gives R = G = B = Y. With Y 100, U 138 and V
            // 148 the terms are 30, 18 and 20, giving R 130, G 82 and B 120. The shifts round
            // negative terms down, as the vector shifts do.
            const int uu = ur[x / 2] - 128, vv = vr[x / 2] - 128;
            put_rgb(out, to, yr[x], (3 * vv) >> 1, (6 * vv + 3 * uu) >> 3, (129 * uu) >> 6);
        }
    }
    return o.frame;
}

// Byte positions of Y0, U, Y1, V in a 4-byte group of a packed 4:2:2 code.
struct packed_layout {
    int y0, u, y1, v;
};

// Any code not named here is read as Y0 U Y1 V, so the caller must have checked that the code is a
// packed 4:2:2 one.
packed_layout packed_of(uint32_t code) {
    if (code == fourcc("YVYU")) return {0, 3, 2, 1};
    if (code == fourcc("UYVY")) return {1, 0, 3, 2};
    return {0, 1, 2, 3};  // YUYV, YUY2
}

// (b) packed 4:2:2 to RGB.
VideoFramePtr packed_to_rgb(const uint8_t* s, uint32_t w, uint32_t h, uint32_t from, uint32_t to) {
    const packed_layout l = packed_of(from);
    output o(w, h, to, int64_t(w) * h * rgb_bytes(to));
    uint8_t* out = o.p;
    // The picture is walked as one run of 4-byte groups, two pixels each, without padding between
    // rows. Two pixels share one U and V, so the colour terms are worked out once per group.
    const size_t groups = size_t(w) * h / 2;
    for (size_t i = 0; i < groups; ++i, s += 4) {
        const int uu = s[l.u] - 128, vv = s[l.v] - 128;
        const int r = (3 * vv) >> 1, g = (6 * vv + 3 * uu) >> 3, b = (129 * uu) >> 6;
        put_rgb(out, to, s[l.y0], r, g, b);
        put_rgb(out, to, s[l.y1], r, g, b);
    }
    return o.frame;
}

// (c) "I420"/"YU12" <-> "YV12": the chroma planes change places.
VideoFramePtr chroma_swap(const VideoFrame& f, const uint8_t* s, uint32_t to) {
    const uint32_t w = f.format.width, h = f.format.height;
    const size_t n = size_t(w) * h, q = n / 4;
    output o(w, h, to, f.data.size());
    memcpy(o.p, s, n);
    // The planes are exchanged by position, so the same code serves both directions. For 4 x 2,
    // bytes 10 and 11 go to 8 and 9, and 8 and 9 to 10 and 11.
    memcpy(o.p + n, s + n + q, q);
    memcpy(o.p + n + q, s + n, q);
    // Bytes past the picture (a longer buffer) come along unchanged.
    const size_t tail = size_t(f.data.size()) - (n + 2 * q);
    memcpy(o.p + n + 2 * q, s + n + 2 * q, tail);
    return o.frame;
}

// (d) RGB3 <-> BGR3, and widening to 4 bytes with 255.
VideoFramePtr reorder(const VideoFrame& f, const uint8_t* s, uint32_t from, uint32_t to) {
    const uint32_t w = f.format.width, h = f.format.height;
    const size_t pixels = size_t(w) * h;
    if (to == RGB3 || to == BGR3) {
        // With equal pixel sizes the whole buffer is copied, including bytes past the picture, and
        // then the outer two bytes of each pixel change places.
        output o(w, h, to, f.data.size());
        memcpy(o.p, s, f.data.size());
        for (size_t i = 0; i < pixels; ++i)
            std::swap(o.p[3 * i], o.p[3 * i + 2]);
        return o.frame;
    }
    output o(w, h, to, int64_t(pixels) * 4);
    // The outer bytes trade places only if source and target differ in order: RGB3 to BGR4 swaps,
    // while RGB3 to RGB4 and BGR3 to BGR4 do not.
    const bool swap = (from == RGB3) != (to == RGB4);
    for (size_t i = 0; i < pixels; ++i, s += 3) {
        uint8_t* d = o.p + 4 * i;
        d[0] = swap ? s[2] : s[0];
        d[1] = s[1];
        d[2] = swap ? s[0] : s[2];
        d[3] = 255;
    }
    return o.frame;
}

// (e) packed 4:2:2 to planar 4:2:0.
VideoFramePtr packed_to_planar(const uint8_t* s, uint32_t w, uint32_t h, uint32_t from, uint32_t to) {
    const packed_layout l = packed_of(from);
    output o(w, h, to, int64_t(w) * h * 3 / 2);
    uint8_t *u, *v;
    chroma_planes(o.p, w, h, to, u, v);
    const size_t stride = size_t(w) * 2;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* g = s + y * stride;
        uint8_t* out = o.p + size_t(y) * w;
        // Luma is only moved, not computed: each group gives two neighbouring output pixels.
        for (uint32_t i = 0; i < w / 2; ++i, g += 4) {
            out[2 * i] = g[l.y0];
            out[2 * i + 1] = g[l.y1];
        }
    }
    const uint32_t cw = w / 2;
    for (uint32_t j = 0; j < h / 2; ++j) {
        const uint8_t* a = s + 2 * j * stride;
        const uint8_t* b = a + stride;
        for (uint32_t i = 0; i < cw; ++i, a += 4, b += 4) {
            // Chroma is already halved across the row, so only the two rows are averaged. The mean
            // is truncated: 101 and 102 give 101.
            u[j * cw + i] = uint8_t((a[l.u] + b[l.u]) >> 1);
            v[j * cw + i] = uint8_t((a[l.v] + b[l.v]) >> 1);
        }
    }
    return o.frame;
}

// Bayer mosaics: the colour of each site by row and column parity.
enum colour { R = 0, G = 1, B = 2 };

struct mosaic {
    colour at[2][2];  // [row & 1][column & 1]
};

// Gives the top-left 2 x 2 tile, which repeats over the whole picture. A code not named here is
// read as RGGB, so callers check for a Bayer code first.
mosaic mosaic_of(uint32_t code) {
    if (code == fourcc("BA81")) return {{{B, G}, {G, R}}};
    if (code == fourcc("GBRG")) return {{{G, B}, {R, G}}};
    if (code == fourcc("GRBG")) return {{{G, R}, {B, G}}};
    return {{{R, G}, {G, B}}};  // RGGB
}

// For one site: per colour the sum of the samples that stand for it and how
// many they are (its own sample, or the neighbours inside the picture).
struct site_sums {
    int sum[3];
    int count[3];
};

// Reads samples from a buffer it does not own, which must outlive it. The colour of a site follows
// from parity alone, so at() also works for a column just past the edge, while sample() needs a
// position inside the picture.
class bayer_reader {
public:
    bayer_reader(const uint8_t* s, uint32_t w, uint32_t h, uint32_t code)
        : m_s(s), m_w(int(w)), m_h(int(h)), m_m(mosaic_of(code)) {}

    colour at(int x, int y) const { return m_m.at[y & 1][x & 1]; }

    // A green site takes up to two samples of each other colour. A red or blue site takes up to
    // four greens from its sides and up to four of the opposite colour from its corners. Counts
    // drop at the borders: a red corner site has two greens and one blue.
    site_sums sums(int x, int y) const {
        site_sums r{{0, 0, 0}, {0, 0, 0}};
        const colour own = at(x, y);
        r.sum[own] = sample(x, y);
        r.count[own] = 1;
        if (own == G) {
            // One of red and blue shares the row, the other the column.
            const colour in_row = at(x + 1, y);
            const colour in_column = in_row == R ? B : R;
            add(r, in_row, x - 1, y);
            add(r, in_row, x + 1, y);
            add(r, in_column, x, y - 1);
            add(r, in_column, x, y + 1);
        } else {
            const colour other = own == R ? B : R;
            add(r, G, x - 1, y);
            add(r, G, x + 1, y);
            add(r, G, x, y - 1);
            add(r, G, x, y + 1);
            add(r, other, x - 1, y - 1);
            add(r, other, x + 1, y - 1);
            add(r, other, x - 1, y + 1);
            add(r, other, x + 1, y + 1);
        }
        return r;
    }

    int sample(int x, int y) const { return m_s[size_t(y) * m_w + x]; }

private:
    void add(site_sums& r, colour c, int x, int y) const {
        // Neighbours outside the picture are left out rather than mirrored, which is why the
        // counts vary and the averages depend on them.
        if (x < 0 || y < 0 || x >= m_w || y >= m_h)
            return;
        r.sum[c] += sample(x, y);
        ++r.count[c];
    }

    const uint8_t* m_s;
    int m_w, m_h;
    mosaic m_m;
};

// Rounds to the nearest value, halves upward: 10 and 11 give 11, three samples adding up to 31
// give 10, and four adding up to 42 give 11. A count of 0 must not come in; convertFrame() rules
// it out by refusing Bayer pictures under 2 x 2.
inline int bayer_average(int sum, int count) {
    switch (count) {
        case 1: return sum;
        case 2: return (sum + 1) >> 1;
        case 3: return (sum + 1) / 3;
        default: return (sum + 2) >> 2;
    }
}

// (f) Bayer to RGB.
VideoFramePtr bayer_to_rgb(const uint8_t* s, uint32_t w, uint32_t h, uint32_t from, uint32_t to) {
    const bayer_reader m(s, w, h, from);
    output o(w, h, to, int64_t(w) * h * rgb_bytes(to));
    uint8_t* out = o.p;
    for (int y = 0; y < int(h); ++y)
        for (int x = 0; x < int(w); ++x) {
            // Every colour of the site has at least one sample here. The site's own colour has a
            // count of 1, so it passes through unchanged.
            const site_sums t = m.sums(x, y);
            const uint8_t r = uint8_t(bayer_average(t.sum[R], t.count[R]));
            const uint8_t g = uint8_t(bayer_average(t.sum[G], t.count[G]));
            const uint8_t b = uint8_t(bayer_average(t.sum[B], t.count[B]));
            if (to == RGB3) {
                out[0] = r, out[1] = g, out[2] = b;
            } else {
                out[0] = b, out[1] = g, out[2] = r;
            }
            if (to == BGR4) {
                out[3] = 255;
                out += 4;
            } else {
                out += 3;
            }
        }
    return o.frame;
}

// Luma weights of a colour by how many samples were summed for it.
int luma_weight(colour c, int count, bool edge_pixel) {
    // Each entry is the colour's full weight divided by the count, so a sum can be weighted
    // without averaging first: 16594 / 4 gives 4148 for four greens. Red and blue have no entry
    // for three samples because sums() cannot give them that count.
    static const int weights[3][5] = {
        {0, 8453, 4226, 0, 2113},
        {0, 16594, 8297, 5531, 4148},
        {0, 3223, 1611, 0, 806},
    };
    // Two weights differ from the table in the first and last columns, apart from the corner rows.
    // Changing them changes the output bytes of those columns.
    if (edge_pixel && c == G && count == 3) return 5516;
    if (edge_pixel && c == B && count == 2) return 1661;
    return weights[c][count];
}

// (g) Bayer to planar 4:2:0.
VideoFramePtr bayer_to_yuv(const uint8_t* s, uint32_t w, uint32_t h, uint32_t from, uint32_t to) {
    const bayer_reader m(s, w, h, from);
    const size_t n = size_t(w) * h;
    output o(w, h, to, int64_t(n + 2 * (n / 4)));
    uint8_t *u, *v;
    chroma_planes(o.p, w, h, to, u, v);
    for (int y = 0; y < int(h); ++y) {
        const bool inner_row = y > 0 && y < int(h) - 1;
        for (int x = 0; x < int(w); ++x) {
            const site_sums t = m.sums(x, y);
            // The top and bottom rows, corners included, use the plain table even where their
            // counts are the same.
            const bool edge = inner_row && (x == 0 || x == int(w) - 1);
            int acc = 524288;
            for (colour c : {R, G, B})
                acc += luma_weight(c, t.count[c], edge) * t.sum[c];
            o.p[size_t(y) * w + x] = uint8_t(acc >> 15);
        }
    }
    const uint32_t cw = w / 2;
    for (uint32_t j = 0; j < h / 2; ++j)
        for (uint32_t i = 0; i < cw; ++i) {
            // Chroma comes from the raw samples of one tile, without interpolation. Whatever the
            // mosaic, a tile holds one red, one blue and two greens, so red and blue are set once
            // and the greens are summed.
            int red = 0, blue = 0, greens = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const int x = int(2 * i) + dx, y = int(2 * j) + dy;
                    const int sample = m.sample(x, y);
                    switch (m.at(x, y)) {
                        case R: red = sample; break;
                        case B: blue = sample; break;
                        default: greens += sample;
                    }
                }
            // The green weights are about half of those in rgb_to_yuv() because they meet a sum of
            // two samples: 2 * 4789 = 9578. The constant again adds 128 and rounds.
            u[j * cw + i] = uint8_t((14456 * blue - 4789 * greens - 4878 * red + 4210688) >> 15);
            v[j * cw + i] = uint8_t((-2351 * blue - 6052 * greens + 14456 * red + 4210688) >> 15);
        }
    return o.frame;
}

// (i) NV21 to planar 4:2:0. The plane split follows the buffer's length.
VideoFramePtr nv21_to_i420(const VideoFrame& f, const uint8_t* s, uint32_t to) {
    const size_t n = size_t(f.data.size());
    output o(f.format.width, f.format.height, to, int64_t(n));
    // Two thirds of the buffer are luma and each chroma plane gets a sixth. With 12 bytes, U
    // starts at 8 and V at 10.
    const size_t luma = 2 * n / 3;
    memcpy(o.p, s, luma);
    uint8_t* u = o.p + luma;
    uint8_t* v = o.p + 5 * n / 6;
    const uint8_t* end = o.p + n;
    // Source pairs hold V first, then U. The loop needs a complete pair and room left in the V
    // plane, so it stops at the end of the buffer.
    for (size_t k = luma; k + 1 < n && v < end; k += 2) {
        *v++ = s[k];
        *u++ = s[k + 1];
    }
    return o.frame;
}

// (j) A compressed picture through a JPEG decoder made for the target.
VideoFramePtr decode_jpeg(const VideoFramePtr& frame, uint32_t to) {
    // Every failure, whether no decoder, an exception or an empty result, ends as an empty
    // pointer, so callers have one case to test.
    try {
        tovu::refc_obj<VideoDecoder> decoder = createVideoDecoder(
            "jpeg", frame->format, VideoFormat(frame->format.width, frame->format.height, to), false);
        if (!decoder)
            return VideoFramePtr();
        VideoFramePtr out(new VideoFrame);
        decoder->decode(frame, out);
        return out->data.empty() ? VideoFramePtr() : out;
    } catch (...) {
        return VideoFramePtr();
    }
}

}  // namespace

// Picks the routine for a pair of codes. An empty frame comes back as it is, and so does a frame
// already in the target layout: the caller then shares the source object, and an "I420" frame
// asked for as "YU12" keeps its own code. A pair without a routine gives an empty pointer.
VideoFramePtr convertFrame(const VideoFramePtr& frame, uint32_t to) {
    if (!frame)
        return frame;
    const VideoFrame& f = *frame;
    const uint32_t from = f.format.fourcc;
    if (from == to || (is_i420(from) && is_i420(to)))
        return frame;
    const uint32_t w = f.format.width, h = f.format.height;
    // Handled before the size checks below, since the length of compressed data says nothing about
    // the picture's dimensions.
    if (from == JPEG || from == MJPG) {
        const bool supported = is_yuv420_target(to) || to == RGB3 || to == BGR3 || to == RGB4 || to == BGR4;
        return supported && !f.data.empty() ? decode_jpeg(frame, to) : VideoFramePtr();
    }
    // Checks that the source holds its whole picture, and that a 4:2:0
    // target has a layout for this size.
    if (is_yuv420_target(to) && pictureBytes(VideoFormat(w, h, YU12)) < 0)
        return VideoFramePtr();
    const uint8_t* s = pictureData(f);
    if (!s)
        return VideoFramePtr();
    // RGB4 is left out: besides JPEG sources, only RGB3 can be turned into it, through reorder().
    const bool rgb_target = to == RGB3 || to == BGR3 || to == BGR4;
    if (is_i420(from) || from == YV12) {
        if (is_yuv420_target(to))
            return chroma_swap(f, s, to);
        if (rgb_target)
            return yuv420_to_rgb(s, w, h, from, to);
    } else if (from == RGB3 || from == BGR3 || from == RGB4 || from == BGR4) {
        if (is_yuv420_target(to))
            return rgb_to_yuv(s, w, h, from, to);
        if (from == RGB3 && (to == BGR3 || to == RGB4 || to == BGR4))
            return reorder(f, s, from, to);
        // BGR3 to RGB4 has no routine and falls through to the empty result at the end.
        if (from == BGR3 && (to == RGB3 || to == BGR4))
            return reorder(f, s, from, to);
        if (from == BGR4 && to == RGB3) {
            // Through a 4:2:0 picture, so the result matches what the
            // encoders see of a 32-bit camera picture.
            VideoFramePtr planar = rgb_to_yuv(s, w, h, from, I420);
            // The size check above covers only 4:2:0 targets, and here the target is RGB3. The
            // planar picture in between is therefore checked on its own before it is read.
            const uint8_t* p = pictureData(*planar);
            return p ? yuv420_to_rgb(p, w, h, I420, RGB3) : VideoFramePtr();
        }
    } else if (isPacked422(from)) {
        if (is_yuv420_target(to))
            return packed_to_planar(s, w, h, from, to);
        if (rgb_target)
            return packed_to_rgb(s, w, h, from, to);
    } else if (isBayer(from)) {
        // From 2 x 2 up, each site finds at least one sample of every colour. A smaller picture
        // would leave a colour with a count of 0.
        if (w < 2 || h < 2)
            return VideoFramePtr();
        if (is_yuv420_target(to))
            return bayer_to_yuv(s, w, h, from, to);
        if (rgb_target)
            return bayer_to_rgb(s, w, h, from, to);
    } else if (from == NV21 && is_i420(to)) {
        return nv21_to_i420(f, s, to);
    }
    return VideoFramePtr();
}

}  // namespace XVideo
