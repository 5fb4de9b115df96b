// Scaling, rotation and mirroring. The bilinear scalers of the 8-bit planes
// and of "RGB3" compute in single precision in a fixed order of operations
// (its results are part of what peers see); the 32-bit scaler is 16.16 fixed
// point with 7-bit weights.
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "xvideo/video_ops.h"

namespace XVideo {

namespace {

constexpr uint32_t I420 = fourcc("I420"), YU12 = fourcc("YU12"), RGB3 = fourcc("RGB3"), RGB4 = fourcc("RGB4"),
                   BGR4 = fourcc("BGR4");

bool is_i420(uint32_t code) { return code == I420 || code == YU12; }

// Per target column (or row): the source index, its right (or lower)
// neighbour and the weight of that neighbour.
struct tap {
    uint32_t i0, i1;
    float a;
};

// Per-thread working rows: once they have grown to a picture's size,
// scaling allocates only the result frame.
template <class T>
std::vector<T>& scratch(int slot, size_t n, T fill = T()) {
    thread_local std::vector<T> rows[4];
    std::vector<T>& v = rows[slot];
    v.assign(n, fill);
    return v;
}

void float_taps(std::vector<tap>& taps, uint32_t src, uint32_t dst) {
    taps.resize(dst);
    const float step = float(src - 1) / float(dst);
    for (uint32_t x = 0; x < dst; ++x) {
        const float f = float(x) * step;
        const uint32_t i = uint32_t(f);
        taps[x] = {i, i + 1 < src ? i + 1 : i, f - float(i)};
    }
}

// Scales one plane of `channels` interleaved bytes per pixel.
void bilinear_plane_generic(const uint8_t* s, uint32_t sw, uint32_t sh, uint8_t* d, uint32_t dw, uint32_t dh,
                            int channels) {
    std::vector<tap>& cols = scratch<tap>(0, 0);
    std::vector<tap>& rows = scratch<tap>(1, 0);
    float_taps(cols, sw, dw);
    float_taps(rows, sh, dh);
    const size_t stride = size_t(sw) * channels;
    for (uint32_t y = 0; y < dh; ++y) {
        const tap& ty = rows[y];
        const uint8_t* r0 = s + ty.i0 * stride;
        const uint8_t* r1 = s + ty.i1 * stride;
        const float ay = ty.a;
        for (uint32_t x = 0; x < dw; ++x) {
            const tap& tx = cols[x];
            const float ax = tx.a;
            for (int c = 0; c < channels; ++c) {
                const float p00 = r0[tx.i0 * channels + c], p01 = r0[tx.i1 * channels + c];
                const float p10 = r1[tx.i0 * channels + c], p11 = r1[tx.i1 * channels + c];
                const float v = ax * ay * p11 + (p10 * ay * (1 - ax) + (p01 * ax * (1 - ay) + p00 * (1 - ax) * (1 - ay)));
                *d++ = uint8_t(v);
            }
        }
    }
}

const bool g_avx2 = __builtin_cpu_supports("avx2");

#define XVIDEO_AVX2 __attribute__((target("avx2")))

// 16.16 steps over the source; a target of one column or row takes the first.
uint64_t fixed_step(uint32_t src, uint32_t dst) {
    return dst > 1 ? ((uint64_t(src) << 16) - 65536) / (dst - 1) : 0;
}

// What the AVX2 32-bit scaler precomputes for one size. Columns are blended
// first (the four products add up to the rule's sum exactly): per block of
// four target pixels, the block's first source pixel, the positions of each
// target pixel's two neighbours in the eight source pixels from there, and
// the weights 128 - ax and ax as signed bytes; where ax is 0 (128 does not
// fit) the pixel takes its left neighbour twice at 64 and 64. A base of ~0
// marks a block done one pixel at a time.
struct fixed32_taps {
    struct block {
        alignas(32) int32_t spread[8];
        int8_t w[32];
    };
    uint32_t sw = 0, sh = 0, dw = 0, dh = 0;
    std::vector<uint32_t> base;
    std::vector<block> blocks;
    std::vector<uint32_t> i0, i1, ax;  // per target column, for the blocks done one by one

    void make(uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
        sw = w, sh = h, dw = tw, dh = th;
        const uint64_t stepx = fixed_step(sw, dw);
        i0.resize(dw), i1.resize(dw), ax.resize(dw);
        for (uint32_t x = 0; x < dw; ++x) {
            const uint64_t f = x * stepx;
            i0[x] = uint32_t(f >> 16);
            i1[x] = i0[x] + 1 < sw ? i0[x] + 1 : i0[x];
            ax[x] = uint32_t(f >> 9) & 127;
        }
        const uint32_t n = (dw + 3) / 4;
        base.assign(n, ~0u);
        blocks.resize(n);
        for (uint32_t b = 0; b < n; ++b) {
            const uint32_t first = i0[b * 4];
            bool fits = b * 4 + 4 <= dw && first + 8 <= sw;
            block& k = blocks[b];
            for (uint32_t j = 0; j < 4 && fits; ++j) {
                const uint32_t x = b * 4 + j, a = ax[x];
                const uint32_t l = i0[x] - first, r = a ? i1[x] - first : l;
                fits = l < 8 && r < 8;
                k.spread[j * 2] = int32_t(l);
                k.spread[j * 2 + 1] = int32_t(r);
                for (int c = 0; c < 4; ++c) {
                    k.w[j * 8 + c * 2] = int8_t(a ? 128 - a : 64);
                    k.w[j * 8 + c * 2 + 1] = int8_t(a ? a : 64);
                }
            }
            if (fits)
                base[b] = first;
        }
    }
};

// One target pixel by the rule, for the blocks that do not fit.
inline void fixed_pixel(const uint8_t* r0, const uint8_t* r1, uint32_t i0, uint32_t i1, uint32_t ax, uint32_t ay,
                        uint8_t* d) {
    for (int c = 0; c < 3; ++c) {
        const uint32_t left = r1[i0 * 4 + c] * ay + r0[i0 * 4 + c] * (128 - ay);
        const uint32_t right = r1[i1 * 4 + c] * ay + r0[i1 * 4 + c] * (128 - ay);
        d[c] = uint8_t((right * ax + left * (128 - ax)) >> 14);
    }
    d[3] = 0xff;
}

// Four target pixels of one source row blended across: the eight source
// pixels from the block's first are spread to (left, right) pairs, their
// channels paired up and weighted: 16-bit sums at most 32 640.
XVIDEO_AVX2 inline __m256i fixed_across(const uint8_t* row, uint32_t first, const fixed32_taps::block& k) {
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                           0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + size_t(first) * 4));
    const __m256i lr = _mm256_permutevar8x32_epi32(px, _mm256_load_si256(reinterpret_cast<const __m256i*>(k.spread)));
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(lr, pairs),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k.w)));
}

// Four target pixels: the two rows' column blends weighted down, shifted by
// 14; 32-bit lanes hold pixels 0 and 2 in `even`, 1 and 3 in `odd`.
XVIDEO_AVX2 inline __m256i fixed_down(__m256i top, __m256i bottom, __m256i wy) {
    const __m256i even = _mm256_srli_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(top, bottom), wy), 14);
    const __m256i odd = _mm256_srli_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(top, bottom), wy), 14);
    return _mm256_packs_epi32(even, odd);  // 16-bit, pixels in order
}

const fixed32_taps& fixed_taps_for(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    thread_local fixed32_taps kept;
    if (kept.sw != sw || kept.sh != sh || kept.dw != dw || kept.dh != dh)
        kept.make(sw, sh, dw, dh);
    return kept;
}

XVIDEO_AVX2 void fixed_scale32_avx2(const uint8_t* s, uint32_t sw, uint32_t sh, uint8_t* d, uint32_t dw,
                                    uint32_t dh) {
    const fixed32_taps& taps = fixed_taps_for(sw, sh, dw, dh);
    const uint64_t stepy = fixed_step(sh, dh);
    const size_t stride = size_t(sw) * 4;
    const uint32_t n = (dw + 3) / 4;
    const uint32_t* const base = taps.base.data();
    const fixed32_taps::block* const blocks = taps.blocks.data();
    const __m256i alpha = _mm256_set1_epi32(int(0xff000000u));
    for (uint32_t y = 0; y < dh; ++y) {
        const uint64_t f = y * stepy;
        const uint32_t iy = uint32_t(f >> 16), ay = uint32_t(f >> 9) & 127;
        const uint8_t* r0 = s + iy * stride;
        const uint8_t* r1 = s + (iy + 1 < sh ? iy + 1 : iy) * stride;
        const __m256i wy = _mm256_set1_epi32(int(ay << 16 | (128 - ay)));
        uint8_t* line = d + size_t(y) * dw * 4;
        uint32_t b = 0;
        for (; b + 2 <= n; b += 2) {
            if (base[b] == ~0u || base[b + 1] == ~0u)
                break;
            const __m256i p = fixed_down(fixed_across(r0, base[b], blocks[b]), fixed_across(r1, base[b], blocks[b]), wy);
            const __m256i q = fixed_down(fixed_across(r0, base[b + 1], blocks[b + 1]),
                                         fixed_across(r1, base[b + 1], blocks[b + 1]), wy);
            // Quarters hold pixels 0-1, 4-5, 2-3 and 6-7.
            const __m256i px = _mm256_permute4x64_epi64(_mm256_packus_epi16(p, q), 0xd8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + size_t(b) * 16), _mm256_or_si256(px, alpha));
        }
        for (; b < n; ++b) {
            if (base[b] != ~0u) {
                const __m256i p = fixed_down(fixed_across(r0, base[b], blocks[b]), fixed_across(r1, base[b], blocks[b]), wy);
                const __m128i px = _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(p, p), 0xd8));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(line + size_t(b) * 16), _mm_or_si128(px, _mm256_castsi256_si128(alpha)));
                continue;
            }
            for (uint32_t x = b * 4; x < b * 4 + 4 && x < dw; ++x)
                fixed_pixel(r0, r1, taps.i0[x], taps.i1[x], taps.ax[x], ay, line + size_t(x) * 4);
        }
    }
}

// What the AVX2 8-bit scaler precomputes for one plane size: the float taps,
// the weights as vectors, and per block of eight pixels the first source
// byte and the shuffles giving each pixel's left and right neighbour as a
// 32-bit lane (a base of ~0 marks a block whose bytes do not fit one load,
// gathered one by one).
struct plane8_taps {
    struct shuffle {
        alignas(32) uint8_t b[32];
    };
    uint32_t sw = 0, sh = 0, dw = 0, dh = 0;
    std::vector<tap> cols, rows;
    std::vector<float> ax, omx;
    std::vector<uint32_t> base;
    std::vector<shuffle> spread;

    void make(uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
        sw = w, sh = h, dw = tw, dh = th;
        float_taps(cols, sw, dw);
        float_taps(rows, sh, dh);
        const uint32_t blocks = (dw + 7) / 8;
        ax.assign(size_t(blocks) * 8, 0.f);
        omx.assign(size_t(blocks) * 8, 1.f);
        for (uint32_t x = 0; x < dw; ++x) {
            ax[x] = cols[x].a;
            omx[x] = 1 - cols[x].a;
        }
        base.assign(blocks, 0);
        spread.resize(size_t(blocks) * 2);
        for (uint32_t b = 0; b < blocks; ++b) {
            const uint32_t first = cols[b * 8].i0;
            bool fits = b * 8 + 8 <= dw && first + 16 <= sw;
            shuffle* m = &spread[b * 2];
            memset(m, 0x80, 2 * sizeof(shuffle));
            for (uint32_t k = 0; k < 8 && fits; ++k) {
                const tap& t = cols[b * 8 + k];
                fits = t.i0 - first < 16 && t.i1 - first < 16;
                m[0].b[k * 4] = uint8_t(t.i0 - first);
                m[1].b[k * 4] = uint8_t(t.i1 - first);
            }
            base[b] = fits ? first : ~0u;
        }
    }
};

// The taps of the thread's last two plane sizes (a 4:2:0 picture's luma and
// chroma), so that a stream of same-sized pictures computes them once.
const plane8_taps& taps_for(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    thread_local plane8_taps kept[2];
    thread_local int older = 0;
    for (plane8_taps& k : kept)
        if (k.sw == sw && k.sh == sh && k.dw == dw && k.dh == dh)
            return k;
    plane8_taps& k = kept[older];
    older ^= 1;
    k.make(sw, sh, dw, dh);
    return k;
}

// Plain pointers to a plane8_taps: the vectors' own would be loaded again
// after every store of result bytes, which may alias anything.
struct plane8_view {
    const tap* cols;
    const float *ax, *omx;
    const uint32_t* base;
    const plane8_taps::shuffle* spread;
    uint32_t dw;
};

// Eight target pixels of the AVX2 8-bit scaler, as 32-bit values: the
// generic arithmetic lane by lane (same operations in the same order).
XVIDEO_AVX2 inline __m256i plane8_block(const plane8_view& taps, const uint8_t* r0, const uint8_t* r1, uint32_t b,
                                        __m256 ay, __m256 omy) {
    const uint32_t x = b * 8, first = taps.base[b];
    __m256i q00, q01, q10, q11;
    if (first != ~0u) {
        const __m256i t = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + first)));
        const __m256i u = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + first)));
        const __m256i left = _mm256_load_si256(reinterpret_cast<const __m256i*>(taps.spread[b * 2].b));
        const __m256i right = _mm256_load_si256(reinterpret_cast<const __m256i*>(taps.spread[b * 2 + 1].b));
        q00 = _mm256_shuffle_epi8(t, left);
        q01 = _mm256_shuffle_epi8(t, right);
        q10 = _mm256_shuffle_epi8(u, left);
        q11 = _mm256_shuffle_epi8(u, right);
    } else {
        alignas(32) int32_t g[4][8] = {};
        for (uint32_t k = 0; k < 8 && x + k < taps.dw; ++k) {
            const tap& t = taps.cols[x + k];
            g[0][k] = r0[t.i0], g[1][k] = r0[t.i1], g[2][k] = r1[t.i0], g[3][k] = r1[t.i1];
        }
        q00 = _mm256_load_si256(reinterpret_cast<const __m256i*>(g[0]));
        q01 = _mm256_load_si256(reinterpret_cast<const __m256i*>(g[1]));
        q10 = _mm256_load_si256(reinterpret_cast<const __m256i*>(g[2]));
        q11 = _mm256_load_si256(reinterpret_cast<const __m256i*>(g[3]));
    }
    const __m256 p00 = _mm256_cvtepi32_ps(q00), p01 = _mm256_cvtepi32_ps(q01);
    const __m256 p10 = _mm256_cvtepi32_ps(q10), p11 = _mm256_cvtepi32_ps(q11);
    const __m256 a = _mm256_loadu_ps(taps.ax + x), oma = _mm256_loadu_ps(taps.omx + x);
    const __m256 t1 = _mm256_mul_ps(_mm256_mul_ps(a, ay), p11);
    const __m256 t2 = _mm256_mul_ps(_mm256_mul_ps(p10, ay), oma);
    const __m256 t3 = _mm256_mul_ps(_mm256_mul_ps(p01, a), omy);
    const __m256 t4 = _mm256_mul_ps(_mm256_mul_ps(p00, oma), omy);
    return _mm256_cvttps_epi32(_mm256_add_ps(t1, _mm256_add_ps(t2, _mm256_add_ps(t3, t4))));
}

// One byte per pixel, eight target pixels at a time, for AVX2: a block's
// source bytes come in one 16-byte load per row and are spread to the
// pixels' four neighbours by shuffles fixed per block.
XVIDEO_AVX2 void bilinear_plane8_avx2(const uint8_t* s, uint32_t sw, uint32_t sh, uint8_t* d, uint32_t dw,
                                      uint32_t dh) {
    const plane8_taps& taps = taps_for(sw, sh, dw, dh);
    const plane8_view kept{taps.cols.data(), taps.ax.data(), taps.omx.data(), taps.base.data(), taps.spread.data(), dw};
    const tap* const rows = taps.rows.data();
    const uint32_t full = dw / 8, blocks = (dw + 7) / 8;
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (uint32_t y = 0; y < dh; ++y) {
        const tap ty = rows[y];
        const uint8_t* r0 = s + size_t(ty.i0) * sw;
        const uint8_t* r1 = s + size_t(ty.i1) * sw;
        const __m256 ay = _mm256_set1_ps(ty.a), omy = _mm256_set1_ps(1 - ty.a);
        uint8_t* line = d + size_t(y) * dw;
        uint32_t b = 0;
        // Two blocks per store: packed to bytes, their 32-bit groups in order.
        for (; b + 2 <= full; b += 2) {
            const __m256i v = plane8_block(kept, r0, r1, b, ay, omy), w = plane8_block(kept, r0, r1, b + 1, ay, omy);
            const __m256i v16 = _mm256_packs_epi32(v, w);
            const __m256i v8 = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(v16, v16), order);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(line + size_t(b) * 8), _mm256_castsi256_si128(v8));
        }
        for (; b < blocks; ++b) {
            const __m256i v = plane8_block(kept, r0, r1, b, ay, omy);
            const __m128i v16 = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            alignas(16) uint8_t bytes[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_packus_epi16(v16, v16));
            memcpy(line + size_t(b) * 8, bytes, dw - b * 8 < 8 ? dw - b * 8 : 8);
        }
    }
}

// One byte per pixel, four target pixels at a time: the neighbours are
// gathered as byte pairs, the arithmetic is the generic one lane by lane
// (same operations in the same order, so the same floats).
void bilinear_plane8(const uint8_t* s, uint32_t sw, uint32_t sh, uint8_t* d, uint32_t dw, uint32_t dh) {
    std::vector<tap>& cols = scratch<tap>(0, 0);
    std::vector<tap>& rows = scratch<tap>(1, 0);
    float_taps(cols, sw, dw);
    float_taps(rows, sh, dh);
    const uint32_t padded = (dw + 3) & ~3u;
    std::vector<float>& ax = scratch<float>(0, padded, 0.f);
    std::vector<float>& omx = scratch<float>(1, padded, 1.f);
    for (uint32_t x = 0; x < dw; ++x) {
        ax[x] = cols[x].a;
        omx[x] = 1 - cols[x].a;
    }
    // Up to `pairs`, a column's right neighbour is the next byte, so both
    // come in one 16-bit load (little-endian: the left one low).
    std::vector<uint32_t>& left = scratch<uint32_t>(0, dw);
    uint32_t pairs = 0;
    for (uint32_t x = 0; x < dw; ++x) {
        left[x] = cols[x].i0;
        if (cols[x].i1 == cols[x].i0 + 1)
            pairs = x + 1;
    }
    std::vector<uint16_t>& top = scratch<uint16_t>(0, padded);
    std::vector<uint16_t>& bottom = scratch<uint16_t>(1, padded);
    std::vector<uint8_t>& line = scratch<uint8_t>(0, padded);
    const __m128i low16 = _mm_set1_epi32(0xffff);
    for (uint32_t y = 0; y < dh; ++y) {
        const tap& ty = rows[y];
        const uint8_t* r0 = s + size_t(ty.i0) * sw;
        const uint8_t* r1 = s + size_t(ty.i1) * sw;
        // Plain pointers: the byte copies could otherwise alias the vectors.
        uint16_t* const tp = top.data();
        uint16_t* const bp = bottom.data();
        const uint32_t* const lp = left.data();
        uint32_t x = 0;
        for (; x < pairs; ++x) {
            uint16_t t, b;
            memcpy(&t, r0 + lp[x], 2);
            memcpy(&b, r1 + lp[x], 2);
            tp[x] = t;
            bp[x] = b;
        }
        for (; x < dw; ++x) {
            const uint32_t i0 = cols[x].i0, i1 = cols[x].i1;
            tp[x] = uint16_t(r0[i0] | r0[i1] << 8);
            bp[x] = uint16_t(r1[i0] | r1[i1] << 8);
        }
        uint8_t* const lnp = line.data();
        const float* const axp = ax.data();
        const float* const omxp = omx.data();
        const __m128 ay = _mm_set1_ps(ty.a), omy = _mm_set1_ps(1 - ty.a);
        for (x = 0; x < dw; x += 4) {
            const __m128i t = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(tp + x)), _mm_setzero_si128());
            const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bp + x)), _mm_setzero_si128());
            const __m128 p00 = _mm_cvtepi32_ps(_mm_and_si128(t, low16)), p01 = _mm_cvtepi32_ps(_mm_srli_epi32(t, 16));
            const __m128 p10 = _mm_cvtepi32_ps(_mm_and_si128(b, low16)), p11 = _mm_cvtepi32_ps(_mm_srli_epi32(b, 16));
            const __m128 a = _mm_loadu_ps(axp + x), oma = _mm_loadu_ps(omxp + x);
            const __m128 t1 = _mm_mul_ps(_mm_mul_ps(a, ay), p11);
            const __m128 t2 = _mm_mul_ps(_mm_mul_ps(p10, ay), oma);
            const __m128 t3 = _mm_mul_ps(_mm_mul_ps(p01, a), omy);
            const __m128 t4 = _mm_mul_ps(_mm_mul_ps(p00, oma), omy);
            const __m128i v = _mm_cvttps_epi32(_mm_add_ps(t1, _mm_add_ps(t2, _mm_add_ps(t3, t4))));
            const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
            const int word = _mm_cvtsi128_si32(packed);
            memcpy(lnp + x, &word, 4);
        }
        memcpy(d + size_t(y) * dw, lnp, dw);
    }
}

void bilinear_plane(const uint8_t* s, uint32_t sw, uint32_t sh, uint8_t* d, uint32_t dw, uint32_t dh,
                    int channels) {
    if (!sw || !sh || !dw || !dh)
        return;
    if (channels == 1 && g_avx2)
        bilinear_plane8_avx2(s, sw, sh, d, dw, dh);
    else if (channels == 1)
        bilinear_plane8(s, sw, sh, d, dw, dh);
    else
        bilinear_plane_generic(s, sw, sh, d, dw, dh, channels);
}

// Without AVX2: the rule blends each row pair first (p·ay + q·(128 − ay), at most 32 640)
// and then the two columns with ax, so the row pair is blended once per
// source column and each target pixel takes one multiply-add.
void fixed_scale32(const uint8_t* s, uint32_t sw, uint32_t sh, uint8_t* d, uint32_t dw, uint32_t dh) {
    const uint64_t stepx = fixed_step(sw, dw), stepy = fixed_step(sh, dh);
    struct ftap {
        uint32_t o0, o1;  // offsets of the two columns in the blended row
        __m128i w;        // 128 - ax and ax, for each channel
    };
    std::vector<ftap>& cols = scratch<ftap>(0, dw);
    for (uint32_t x = 0; x < dw; ++x) {
        const uint64_t f = x * stepx;
        const uint32_t i = uint32_t(f >> 16), a = uint32_t(f >> 9) & 127;
        cols[x] = {i * 4, (i + 1 < sw ? i + 1 : i) * 4, _mm_set1_epi32(int(a << 16 | (128 - a)))};
    }
    const size_t stride = size_t(sw) * 4;
    std::vector<uint16_t>& blended = scratch<uint16_t>(2, stride + 8);
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi32(int(0xff000000u));
    for (uint32_t y = 0; y < dh; ++y) {
        const uint64_t f = y * stepy;
        const uint32_t iy = uint32_t(f >> 16);
        const int ay = int(uint32_t(f >> 9) & 127);
        const uint8_t* r0 = s + iy * stride;
        const uint8_t* r1 = s + (iy + 1 < sh ? iy + 1 : iy) * stride;
        const __m128i wy = _mm_set1_epi16(int16_t(ay)), wy0 = _mm_set1_epi16(int16_t(128 - ay));
        size_t c = 0;
        for (; c + 8 <= stride; c += 8) {
            const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0 + c)), zero);
            const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r1 + c)), zero);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&blended[c]),
                             _mm_add_epi16(_mm_mullo_epi16(b, wy), _mm_mullo_epi16(a, wy0)));
        }
        for (; c < stride; ++c)
            blended[c] = uint16_t(r1[c] * ay + r0[c] * (128 - ay));
        const uint16_t* row = blended.data();
        const ftap* taps = cols.data();
        uint32_t x = 0;
        // Two target pixels per pass: two independent multiply-adds.
        for (; x + 2 <= dw; x += 2, d += 8) {
            const ftap& t0 = taps[x];
            const ftap& t1 = taps[x + 1];
            const __m128i l0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + t0.o0));
            const __m128i r0p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + t0.o1));
            const __m128i l1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + t1.o0));
            const __m128i r1p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + t1.o1));
            const __m128i v0 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(l0, r0p), t0.w), 14);
            const __m128i v1 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(l1, r1p), t1.w), 14);
            const __m128i px = _mm_or_si128(_mm_packus_epi16(_mm_packs_epi32(v0, v1), v0), alpha);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d), px);
        }
        for (; x < dw; ++x, d += 4) {
            const ftap& t = taps[x];
            const __m128i left = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + t.o0));
            const __m128i right = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + t.o1));
            const __m128i v = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(left, right), t.w), 14);
            const __m128i px = _mm_or_si128(_mm_packus_epi16(_mm_packs_epi32(v, v), v), alpha);
            const int word = _mm_cvtsi128_si32(px);
            memcpy(d, &word, 4);
        }
    }
}

void rotate_plane(const uint8_t* s, uint8_t* d, uint32_t w, uint32_t h, int angle) {
    const size_t n = size_t(w) * h;
    if (angle == 180) {
        for (size_t i = 0; i < n; ++i)
            d[n - 1 - i] = s[i];
        return;
    }
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = s + size_t(y) * w;
        if (angle == 90) {
            uint8_t* col = d + (h - 1 - y);
            for (uint32_t x = 0; x < w; ++x)
                col[size_t(x) * h] = row[x];
        } else {
            uint8_t* col = d + y;
            for (uint32_t x = 0; x < w; ++x)
                col[size_t(w - 1 - x) * h] = row[x];
        }
    }
}

}  // namespace

VideoFramePtr scaleFrame(const VideoFramePtr& frame, uint32_t width, uint32_t height) {
    if (!frame)
        return frame;
    const VideoFrame& f = *frame;
    const uint32_t code = f.format.fourcc;
    if (f.format.width == width && f.format.height == height)
        return frame;
    const VideoFormat target(width, height, code);
    const int64_t bytes = pictureBytes(target);
    const uint8_t* s = pictureData(f);
    if (!s || bytes <= 0)
        return VideoFramePtr();
    const uint32_t sw = f.format.width, sh = f.format.height;
    VideoFramePtr out = makeFrame(target);
    uint8_t* d = reinterpret_cast<uint8_t*>(out->data.allocate_back(int(bytes)));
    if (is_i420(code)) {
        const size_t sn = size_t(sw) * sh, dn = size_t(width) * height;
        bilinear_plane(s, sw, sh, d, width, height, 1);
        bilinear_plane(s + sn, sw / 2, sh / 2, d + dn, width >> 1, height >> 1, 1);
        bilinear_plane(s + sn + sn / 4, sw / 2, sh / 2, d + dn + dn / 4, width >> 1, height >> 1, 1);
    } else if (code == RGB3) {
        bilinear_plane(s, sw, sh, d, width, height, 3);
    } else if ((code == RGB4 || code == BGR4) && g_avx2) {
        fixed_scale32_avx2(s, sw, sh, d, width, height);
    } else if (code == RGB4 || code == BGR4) {
        fixed_scale32(s, sw, sh, d, width, height);
    } else {
        return VideoFramePtr();
    }
    return out;
}

VideoFramePtr rotateFrame(const VideoFramePtr& frame, int32_t degrees) {
    if (!frame)
        return frame;
    const int angle = degrees % 360;
    if (angle != 90 && angle != 180 && angle != 270)
        return frame;
    const VideoFrame& f = *frame;
    if (!is_i420(f.format.fourcc))
        return VideoFramePtr();
    const uint8_t* s = pictureData(f);
    if (!s)
        return VideoFramePtr();
    const uint32_t w = f.format.width, h = f.format.height;
    const size_t n = size_t(f.data.size());
    const bool turn = angle != 180;
    VideoFramePtr out = makeFrame(VideoFormat(turn ? h : w, turn ? w : h, f.format.fourcc));
    uint8_t* d = reinterpret_cast<uint8_t*>(out->data.allocate_back(int(n)));
    // A buffer longer than its picture leaves gaps between the planes.
    if (int64_t(n) != pictureBytes(f.format))
        memset(d, 0, n);
    rotate_plane(s, d, w, h, angle);
    rotate_plane(s + 2 * n / 3, d + 2 * n / 3, w >> 1, h >> 1, angle);
    rotate_plane(s + 5 * n / 6, d + 5 * n / 6, w >> 1, h >> 1, angle);
    out->format.bitsPerPixel = f.format.bitsPerPixel;
    return out;
}

VideoFramePtr mirrorFrame(const VideoFramePtr& frame) {
    if (!frame)
        return frame;
    VideoFrame& f = *frame;
    const uint32_t b = f.format.bitsPerPixel >> 3;
    const size_t row = size_t(f.format.width) * b;
    if (b == 0 || row == 0 || f.data.empty())
        return frame;
    const char* s = nullptr;
    int length = 0;
    f.data.whole(s, length);
    netbuf mirrored;
    char* d = mirrored.allocate_back(length);
    size_t at = 0;
    for (; at + row <= size_t(length); at += row)
        for (size_t x = 0; x < f.format.width; ++x)
            memcpy(d + at + x * b, s + at + row - (x + 1) * b, b);
    // A last partial row has no right edge to mirror about.
    memcpy(d + at, s + at, size_t(length) - at);
    f.data.swap(mirrored);
    return frame;
}

}  // namespace XVideo
