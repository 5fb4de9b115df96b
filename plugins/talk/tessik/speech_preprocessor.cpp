#include "plugins/talk/tessik/speech_preprocessor.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "tovu-rpt/exception.h"

namespace tessik {

namespace {

constexpr double pi = 3.14159265358979323846;

// std::round's result (halves away from zero) without the library call:
// in double the half is added exactly and the conversion truncates.
int16_t saturate(float v) {
    const double d = v;
    if (d > 32767.0) return 32767;
    if (d < -32768.0) return -32768;
    return int16_t(int(d + (d >= 0 ? 0.5 : -0.5)));
}

}  // namespace

tessik_echo_canceller::tessik_echo_canceller(int frame_size, int filter_length)
    : st_(speex_echo_state_init(frame_size, filter_length)), frame_size_(frame_size) {}

tessik_echo_canceller::~tessik_echo_canceller() { speex_echo_state_destroy(st_); }

int tessik_echo_canceller::ctl(int request, void* ptr) {
    if (request == echo_get_residual_ratio) {
        *static_cast<float*>(ptr) = residual_ratio_;
        return 0;
    }
    return speex_echo_ctl(st_, request, ptr);
}

// The frame sums below are of integer products: in 64-bit integers they are
// exact, as the sums in double were (a frame holds at most 48000 samples),
// and do not wait on one another's rounding.
void tessik_echo_canceller::playback(const int16_t* far) {
    int64_t e = 0;
    for (int i = 0; i < frame_size_; ++i) e += int64_t(far[i]) * far[i];
    far_energy_ = double(e);
    speex_echo_playback(st_, far);
}

void tessik_echo_canceller::capture(const int16_t* near, int16_t* out) {
    speex_echo_capture(st_, near, out);
    // The library keeps its own ratio inside; this one is formed the same way
    // from the frame's figures: error e = out, echo estimate y = near - out,
    // the leak taken as the squared correlation of the two. The sums are
    // taken of 16-bit products (each fits 32 bits, so the loop runs on
    // vectors) and put together exactly:
    // ee = sum o^2, ey = sum n o - ee, yy = sum n^2 - 2 sum n o + ee.
    int64_t nn = 0, no = 0, oo = 0;
    for (int i = 0; i < frame_size_; ++i) {
        const int32_t n = near[i], o = out[i];
        nn += n * n;
        no += n * o;
        oo += o * o;
    }
    const int64_t ee = oo, ey = no - oo, yy = nn - 2 * no + oo;
    const double see = double(ee), syy = double(yy), sey = double(ey);
    const double leak = sey * sey / (1.0 + see * syy);
    double rer = (0.0001 * far_energy_ + 3.0 * leak * syy) / (see + 1.0);
    rer = std::max(rer, leak);
    residual_ratio_ = float(std::min(rer, 0.5));
}

tessik_fft::tessik_fft(int n) : n_(n), twiddles_(size_t(n)), half_(size_t(n)) {
    // n = odd x 2^k: radix-2 transforms of 2^k points on each of the odd
    // interleaved sub-sequences, then one odd-point combining pass.
    odd_ = n;
    while (odd_ % 2 == 0) odd_ /= 2;
    m_ = n / odd_;
    source_.resize(size_t(n));
    int bits = 0;
    while ((1 << bits) < m_) ++bits;
    for (int i = 0; i < m_; ++i) {
        int reversed = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) reversed |= 1 << (bits - 1 - b);
        for (int r = 0; r < odd_; ++r) source_[size_t(r * m_ + reversed)] = i * odd_ + r;
    }
    for (int i = 0; i < n; ++i) {
        twiddles_[size_t(i)] = std::polar(1.0f, float(-2.0 * pi * i / n));
        half_[size_t(i)] = std::polar(1.0f, float(-pi * i / n));
    }
    for (int len = 4; len <= m_; len <<= 1)
        for (int j = 0; j < len / 2; ++j) stage_twiddles_.push_back(twiddles_[size_t(j * (m_ / len) * odd_)]);
    if (odd_ == 5)
        for (int r = 1; r < 5; ++r)
            for (int k = 0; k < m_; ++k) five_twiddles_.push_back(twiddles_[size_t(r * k)]);
    sub_.resize(size_t(n));
    spectrum_.resize(size_t(n));
}

namespace {

// Plain products: std::complex's operator* checks for infinities on every call.
inline std::complex<float> mul(std::complex<float> a, std::complex<float> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// lo[j], hi[j] = lo[j] +- hi[j] w[j] for an even count of butterflies.
// Two at a time where SSE2 is there: the same products and sums as mul,
// so the result does not depend on the path.
inline void butterflies(std::complex<float>* lo, std::complex<float>* hi, const std::complex<float>* w, int count) {
#if defined(__SSE2__)
    const __m128 real_sign = _mm_castsi128_ps(_mm_set_epi32(0, int32_t(0x80000000), 0, int32_t(0x80000000)));
    float* l = reinterpret_cast<float*>(lo);
    float* h = reinterpret_cast<float*>(hi);
    const float* t = reinterpret_cast<const float*>(w);
    for (int j = 0; j < 2 * count; j += 4) {
        const __m128 hv = _mm_loadu_ps(h + j), wv = _mm_loadu_ps(t + j);
        const __m128 wr = _mm_shuffle_ps(wv, wv, _MM_SHUFFLE(2, 2, 0, 0));
        const __m128 wi = _mm_shuffle_ps(wv, wv, _MM_SHUFFLE(3, 3, 1, 1));
        const __m128 swapped = _mm_shuffle_ps(hv, hv, _MM_SHUFFLE(2, 3, 0, 1));
        // re: hr wr - hi wi, im: hi wr + hr wi
        const __m128 p = _mm_add_ps(_mm_mul_ps(hv, wr), _mm_xor_ps(_mm_mul_ps(swapped, wi), real_sign));
        const __m128 lv = _mm_loadu_ps(l + j);
        _mm_storeu_ps(h + j, _mm_sub_ps(lv, p));
        _mm_storeu_ps(l + j, _mm_add_ps(lv, p));
    }
#else
    for (int j = 0; j < count; ++j) {
        const std::complex<float> p = mul(hi[j], w[j]);
        hi[j] = lo[j] - p;
        lo[j] += p;
    }
#endif
}

#if defined(__SSE2__)
inline __m128 swap_halves(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }

// x w for two complex values at a time, as mul forms each.
inline __m128 mul2(__m128 x, __m128 w) {
    const __m128 real_sign = _mm_castsi128_ps(_mm_set_epi32(0, int32_t(0x80000000), 0, int32_t(0x80000000)));
    const __m128 wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 wi = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
    return _mm_add_ps(_mm_mul_ps(x, wr), _mm_xor_ps(_mm_mul_ps(swap_halves(x), wi), real_sign));
}

// (imag, -real) of two complex values: b + that is b - i e.
inline __m128 minus_i(__m128 e) {
    const __m128 imag_sign = _mm_castsi128_ps(_mm_set_epi32(int32_t(0x80000000), 0, int32_t(0x80000000), 0));
    return _mm_xor_ps(swap_halves(e), imag_sign);
}

// The five-point pass for bins k and k + 1 at a time from k = from, with
// the scalar path's products and sums; answers the first k left to it.
int five_point_pairs(const std::complex<float>* sub, const std::complex<float>* w, int m, std::complex<float>* out,
                     float c1, float c2, float s1, float s2, int from) {
    const __m128 vc1 = _mm_set1_ps(c1), vc2 = _mm_set1_ps(c2), vs1 = _mm_set1_ps(s1), vs2 = _mm_set1_ps(s2);
    auto load = [](const std::complex<float>* at) { return _mm_loadu_ps(reinterpret_cast<const float*>(at)); };
    auto store = [](std::complex<float>* at, __m128 v) { _mm_storeu_ps(reinterpret_cast<float*>(at), v); };
    int k = from;
    for (; k + 1 < m; k += 2) {
        const __m128 t0 = load(sub + k);
        const __m128 t1 = mul2(load(sub + m + k), load(w + k));
        const __m128 t2 = mul2(load(sub + 2 * m + k), load(w + m + k));
        const __m128 t3 = mul2(load(sub + 3 * m + k), load(w + 2 * m + k));
        const __m128 t4 = mul2(load(sub + 4 * m + k), load(w + 3 * m + k));
        const __m128 s14 = _mm_add_ps(t1, t4), d14 = _mm_sub_ps(t1, t4);
        const __m128 s23 = _mm_add_ps(t2, t3), d23 = _mm_sub_ps(t2, t3);
        const __m128 b1 = _mm_add_ps(_mm_add_ps(t0, _mm_mul_ps(vc1, s14)), _mm_mul_ps(vc2, s23));
        const __m128 b2 = _mm_add_ps(_mm_add_ps(t0, _mm_mul_ps(vc2, s14)), _mm_mul_ps(vc1, s23));
        const __m128 e1 = minus_i(_mm_add_ps(_mm_mul_ps(vs1, d14), _mm_mul_ps(vs2, d23)));
        const __m128 e2 = minus_i(_mm_sub_ps(_mm_mul_ps(vs2, d14), _mm_mul_ps(vs1, d23)));
        store(out + k, _mm_add_ps(_mm_add_ps(t0, s14), s23));
        store(out + k + m, _mm_add_ps(b1, e1));
        store(out + k + 4 * m, _mm_sub_ps(b1, e1));
        store(out + k + 2 * m, _mm_add_ps(b2, e2));
        store(out + k + 3 * m, _mm_sub_ps(b2, e2));
    }
    return k;
}

// Four complex values per register where the processor has AVX: the same
// products and sums lane by lane, and no fused multiply-add (avx leaves fma
// off), so both paths give the same bits.
const bool g_avx = __builtin_cpu_supports("avx");

#define TESSIK_AVX __attribute__((target("avx")))

TESSIK_AVX inline __m256 swap_halves4(__m256 v) { return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)); }

TESSIK_AVX inline __m256 mul4(__m256 x, __m256 w) {
    const __m256 real_sign = _mm256_castsi256_ps(_mm256_set_epi32(0, int32_t(0x80000000), 0, int32_t(0x80000000), 0,
                                                                  int32_t(0x80000000), 0, int32_t(0x80000000)));
    const __m256 wr = _mm256_permute_ps(w, _MM_SHUFFLE(2, 2, 0, 0));
    const __m256 wi = _mm256_permute_ps(w, _MM_SHUFFLE(3, 3, 1, 1));
    return _mm256_add_ps(_mm256_mul_ps(x, wr), _mm256_xor_ps(_mm256_mul_ps(swap_halves4(x), wi), real_sign));
}

TESSIK_AVX inline __m256 minus_i4(__m256 e) {
    const __m256 imag_sign = _mm256_castsi256_ps(_mm256_set_epi32(int32_t(0x80000000), 0, int32_t(0x80000000), 0,
                                                                  int32_t(0x80000000), 0, int32_t(0x80000000), 0));
    return _mm256_xor_ps(swap_halves4(e), imag_sign);
}

TESSIK_AVX inline __m256 load4(const std::complex<float>* at) {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(at));
}
TESSIK_AVX inline void store4(std::complex<float>* at, __m256 v) { _mm256_storeu_ps(reinterpret_cast<float*>(at), v); }

// The radix-2 stages from first_len points up on each of the p sub-sequences.
TESSIK_AVX void stages_avx(std::complex<float>* sub, int p, int m, const std::complex<float>* twiddles, int first_len) {
    for (int r = 0; r < p; ++r) {
        std::complex<float>* y = sub + r * m;
        const std::complex<float>* w = twiddles;
        for (int len = first_len; len <= m; len <<= 1) {
            const int half = len / 2;
            for (int start = 0; start < m; start += len) {
                std::complex<float>* lo = y + start;
                std::complex<float>* hi = lo + half;
                int j = 0;
                for (; j + 4 <= half; j += 4) {
                    const __m256 q = mul4(load4(hi + j), load4(w + j));
                    const __m256 l = load4(lo + j);
                    store4(hi + j, _mm256_sub_ps(l, q));
                    store4(lo + j, _mm256_add_ps(l, q));
                }
                if (j < half) butterflies(lo + j, hi + j, w + j, half - j);
            }
            w += half;
        }
    }
}

// The gather with the first three radix-2 stages, two blocks of eight
// points at a time (one in each half of a register), as forward's block
// loop forms them; answers the first point left.
TESSIK_AVX int gather16_avx(const std::complex<float>* in, const int* from, int n, const float* w, float* out) {
    const int32_t minus = int32_t(0x80000000);
    const __m256 upper_sign = _mm256_castsi256_ps(_mm256_set_epi32(minus, minus, 0, 0, minus, minus, 0, 0));
    const __m256 w4 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w));
    const __m256 w8a = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w + 4));
    const __m256 w8b = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w + 8));
    auto both = [](const std::complex<float>& c) {
        const __m128 v = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&c));
        return _mm_movelh_ps(v, v);
    };
    int d = 0;
    for (; d + 16 <= n; d += 16) {
        __m256 r[4];
        for (int j = 0; j < 4; ++j) {
            const int e = d + 2 * j;
            const __m256 a = _mm256_insertf128_ps(_mm256_castps128_ps256(both(in[from[e]])), both(in[from[e + 8]]), 1);
            const __m256 b =
                _mm256_insertf128_ps(_mm256_castps128_ps256(both(in[from[e + 1]])), both(in[from[e + 9]]), 1);
            r[j] = _mm256_add_ps(a, _mm256_xor_ps(b, upper_sign));
        }
        const __m256 q0 = mul4(r[1], w4), q1 = mul4(r[3], w4);
        const __m256 s0 = _mm256_add_ps(r[0], q0), s1 = _mm256_sub_ps(r[0], q0);
        const __m256 s2 = _mm256_add_ps(r[2], q1), s3 = _mm256_sub_ps(r[2], q1);
        const __m256 q2 = mul4(s2, w8a), q3 = mul4(s3, w8b);
        const __m256 o0 = _mm256_add_ps(s0, q2), o2 = _mm256_sub_ps(s0, q2);
        const __m256 o1 = _mm256_add_ps(s1, q3), o3 = _mm256_sub_ps(s1, q3);
        // Low halves are the block at d, high halves the block at d + 8.
        _mm256_storeu_ps(out + 2 * d, _mm256_permute2f128_ps(o0, o1, 0x20));
        _mm256_storeu_ps(out + 2 * d + 8, _mm256_permute2f128_ps(o2, o3, 0x20));
        _mm256_storeu_ps(out + 2 * d + 16, _mm256_permute2f128_ps(o0, o1, 0x31));
        _mm256_storeu_ps(out + 2 * d + 24, _mm256_permute2f128_ps(o2, o3, 0x31));
    }
    return d;
}

// five_point_pairs four bins at a time; answers the first k left.
TESSIK_AVX int five_point_quads(const std::complex<float>* sub, const std::complex<float>* w, int m,
                                std::complex<float>* out, float c1, float c2, float s1, float s2) {
    const __m256 vc1 = _mm256_set1_ps(c1), vc2 = _mm256_set1_ps(c2), vs1 = _mm256_set1_ps(s1), vs2 = _mm256_set1_ps(s2);
    int k = 0;
    for (; k + 3 < m; k += 4) {
        const __m256 t0 = load4(sub + k);
        const __m256 t1 = mul4(load4(sub + m + k), load4(w + k));
        const __m256 t2 = mul4(load4(sub + 2 * m + k), load4(w + m + k));
        const __m256 t3 = mul4(load4(sub + 3 * m + k), load4(w + 2 * m + k));
        const __m256 t4 = mul4(load4(sub + 4 * m + k), load4(w + 3 * m + k));
        const __m256 s14 = _mm256_add_ps(t1, t4), d14 = _mm256_sub_ps(t1, t4);
        const __m256 s23 = _mm256_add_ps(t2, t3), d23 = _mm256_sub_ps(t2, t3);
        const __m256 b1 = _mm256_add_ps(_mm256_add_ps(t0, _mm256_mul_ps(vc1, s14)), _mm256_mul_ps(vc2, s23));
        const __m256 b2 = _mm256_add_ps(_mm256_add_ps(t0, _mm256_mul_ps(vc2, s14)), _mm256_mul_ps(vc1, s23));
        const __m256 e1 = minus_i4(_mm256_add_ps(_mm256_mul_ps(vs1, d14), _mm256_mul_ps(vs2, d23)));
        const __m256 e2 = minus_i4(_mm256_sub_ps(_mm256_mul_ps(vs2, d14), _mm256_mul_ps(vs1, d23)));
        store4(out + k, _mm256_add_ps(_mm256_add_ps(t0, s14), s23));
        store4(out + k + m, _mm256_add_ps(b1, e1));
        store4(out + k + 4 * m, _mm256_sub_ps(b1, e1));
        store4(out + k + 2 * m, _mm256_add_ps(b2, e2));
        store4(out + k + 3 * m, _mm256_sub_ps(b2, e2));
    }
    return k;
}

// |X[k]|^2 of the packed transform for bins k to k + 3 (k >= 1, k + 3 < n),
// as real_power's pair loop forms each.
TESSIK_AVX inline __m128 real_quad_avx(const float* s, const float* h, int n, int k) {
    const __m256 imag_sign = _mm256_castsi256_ps(_mm256_set_epi32(int32_t(0x80000000), 0, int32_t(0x80000000), 0,
                                                                  int32_t(0x80000000), 0, int32_t(0x80000000), 0));
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 a = _mm256_loadu_ps(s + 2 * k);
    // Bins n - k - 3 ... n - k, turned to n - k ... n - k - 3.
    const __m256 mirrored = _mm256_loadu_ps(s + 2 * (n - k - 3));
    const __m256 across = _mm256_permute2f128_ps(mirrored, mirrored, 1);
    const __m256 b = _mm256_xor_ps(_mm256_permute_ps(across, _MM_SHUFFLE(1, 0, 3, 2)), imag_sign);
    const __m256 even = _mm256_mul_ps(half, _mm256_add_ps(a, b)), odd = _mm256_mul_ps(half, _mm256_sub_ps(a, b));
    const __m256 x = _mm256_add_ps(even, minus_i4(mul4(odd, _mm256_loadu_ps(h + 2 * k))));
    const __m256 squares = _mm256_mul_ps(x, x);
    const __m256 sums = _mm256_add_ps(squares, swap_halves4(squares));
    const __m256 picked = _mm256_shuffle_ps(sums, sums, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm_movelh_ps(_mm256_castps256_ps128(picked), _mm256_extractf128_ps(picked, 1));
}

// Bins k on (k >= 1) four at a time into power; answers the first bin left.
TESSIK_AVX int real_power_avx(const float* s, const float* h, int n, int k, float* power) {
    for (; k + 3 < n; k += 4) _mm_storeu_ps(power + k, real_quad_avx(s, h, n, k));
    return k;
}

// Adds factor x (|X[k]|^2 x scale) x weights[k] to *sum bin by bin from
// k >= 1 on, four bins at a time; answers the first bin left. The sum stays
// in a register, its chain of additions beside the bins' own work.
TESSIK_AVX int weighted_sum_avx(const float* s, const float* h, int n, int k, float scale, float factor,
                                const float* weights, float* sum) {
    const __m128 vs = _mm_set1_ps(scale), vf = _mm_set1_ps(factor);
    float acc = *sum;
    for (; k + 3 < n; k += 4) {
        const __m128 p = real_quad_avx(s, h, n, k);
        const __m128 t = _mm_mul_ps(_mm_mul_ps(vf, _mm_mul_ps(p, vs)), _mm_loadu_ps(weights + k));
        acc += _mm_cvtss_f32(t);
        acc += _mm_cvtss_f32(_mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1)));
        acc += _mm_cvtss_f32(_mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 2, 2)));
        acc += _mm_cvtss_f32(_mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 3, 3)));
    }
    *sum = acc;
    return k;
}

// |X[k]|^2 of bins k and k + 1 (k >= 1) in the low two lanes, with the
// products and sums of real_bin.
inline __m128 real_pair(const float* s, const float* h, int n, int k) {
    const __m128 imag_sign = _mm_castsi128_ps(_mm_set_epi32(int32_t(0x80000000), 0, int32_t(0x80000000), 0));
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 a = _mm_loadu_ps(s + 2 * k);
    const __m128 mirrored = _mm_loadu_ps(s + 2 * (n - k - 1));
    const __m128 b = _mm_xor_ps(_mm_shuffle_ps(mirrored, mirrored, _MM_SHUFFLE(1, 0, 3, 2)), imag_sign);
    const __m128 even = _mm_mul_ps(half, _mm_add_ps(a, b)), odd = _mm_mul_ps(half, _mm_sub_ps(a, b));
    const __m128 x = _mm_add_ps(even, minus_i(mul2(odd, _mm_loadu_ps(h + 2 * k))));
    const __m128 squares = _mm_mul_ps(x, x);
    const __m128 sums = _mm_add_ps(squares, swap_halves(squares));
    return _mm_shuffle_ps(sums, sums, _MM_SHUFFLE(2, 0, 2, 0));
}
#endif

}  // namespace

void tessik_fft::forward(const std::complex<float>* in, std::complex<float>* out) {
    const int m = m_, p = odd_;
    // The gather in written order, with the first radix-2 stage (twiddle 1)
    // on the way; m is even or 1.
    const int* from = source_.data();
    std::complex<float>* to = sub_.data();
    int first_len = 4;  // the first stage left to the passes below
    if (m == 1) {
        for (int d = 0; d < n_; ++d) to[d] = in[from[d]];
#if defined(__SSE2__)
    } else if (m >= 8) {
        // Eight points at a time in registers: the first stage and the 4-
        // and 8-point stages, with the products and sums of the passes.
        first_len = 16;
        const __m128 upper_sign = _mm_castsi128_ps(_mm_set_epi32(int32_t(0x80000000), int32_t(0x80000000), 0, 0));
        const float* w = reinterpret_cast<const float*>(stage_twiddles_.data());
        const __m128 w4 = _mm_loadu_ps(w), w8a = _mm_loadu_ps(w + 4), w8b = _mm_loadu_ps(w + 8);
        auto both = [](const std::complex<float>& c) {
            const __m128 v = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&c));
            return _mm_movelh_ps(v, v);
        };
        // [a + b, a - b]
        auto pair = [&](int d) {
            return _mm_add_ps(both(in[from[d]]), _mm_xor_ps(both(in[from[d + 1]]), upper_sign));
        };
        auto butterfly = [](__m128& lo, __m128& hi, __m128 w) {
            const __m128 q = mul2(hi, w);
            hi = _mm_sub_ps(lo, q);
            lo = _mm_add_ps(lo, q);
        };
        float* out8 = reinterpret_cast<float*>(to);
        int d = g_avx ? gather16_avx(in, from, n_, w, out8) : 0;
        for (; d < n_; d += 8) {
            __m128 r0 = pair(d), r1 = pair(d + 2), r2 = pair(d + 4), r3 = pair(d + 6);
            butterfly(r0, r1, w4);
            butterfly(r2, r3, w4);
            butterfly(r0, r2, w8a);
            butterfly(r1, r3, w8b);
            _mm_storeu_ps(out8 + 2 * d, r0);
            _mm_storeu_ps(out8 + 2 * d + 4, r1);
            _mm_storeu_ps(out8 + 2 * d + 8, r2);
            _mm_storeu_ps(out8 + 2 * d + 12, r3);
        }
#endif
    } else {
        for (int d = 0; d < n_; d += 2) {
            const std::complex<float> a = in[from[d]], b = in[from[d + 1]];
            to[d] = a + b;
            to[d + 1] = a - b;
        }
    }
    // Each stage's twiddles follow the last's: 2 for 4 points, 4 for 8, ...
    const int skipped = first_len / 2 - 2;
#if defined(__SSE2__)
    if (g_avx) {
        stages_avx(sub_.data(), p, m, stage_twiddles_.data() + skipped, first_len);
    } else
#endif
    for (int r = 0; r < p; ++r) {
        std::complex<float>* y = sub_.data() + r * m;
        const std::complex<float>* w = stage_twiddles_.data() + skipped;
        for (int len = first_len; len <= m; len <<= 1) {
            const int half = len / 2;
            for (int start = 0; start < m; start += len) butterflies(y + start, y + start + half, w, half);
            w += half;
        }
    }
    if (p == 1) {
        std::copy(sub_.begin(), sub_.end(), out);
        return;
    }
    if (p == 5) {
        const float c1 = float(std::cos(2 * pi / 5)), c2 = float(std::cos(4 * pi / 5));
        const float s1 = float(std::sin(2 * pi / 5)), s2 = float(std::sin(4 * pi / 5));
        int k = 0;
#if defined(__SSE2__)
        if (g_avx) k = five_point_quads(sub_.data(), five_twiddles_.data(), m, out, c1, c2, s1, s2);
        k = five_point_pairs(sub_.data(), five_twiddles_.data(), m, out, c1, c2, s1, s2, k);
#endif
        for (; k < m; ++k) {
            std::complex<float> t[5];
            t[0] = sub_[size_t(k)];
            for (int r = 1; r < 5; ++r) t[r] = mul(sub_[size_t(r * m + k)], five_twiddles_[size_t((r - 1) * m + k)]);
            const std::complex<float> s14 = t[1] + t[4], d14 = t[1] - t[4], s23 = t[2] + t[3], d23 = t[2] - t[3];
            const std::complex<float> b1 = t[0] + c1 * s14 + c2 * s23, b2 = t[0] + c2 * s14 + c1 * s23;
            const std::complex<float> e1 = s1 * d14 + s2 * d23, e2 = s2 * d14 - s1 * d23;
            // b - i e and b + i e
            out[k] = t[0] + s14 + s23;
            out[k + m] = {b1.real() + e1.imag(), b1.imag() - e1.real()};
            out[k + 4 * m] = {b1.real() - e1.imag(), b1.imag() + e1.real()};
            out[k + 2 * m] = {b2.real() + e2.imag(), b2.imag() - e2.real()};
            out[k + 3 * m] = {b2.real() - e2.imag(), b2.imag() + e2.real()};
        }
        return;
    }
    for (int s = 0; s < p; ++s) {
        for (int k = 0; k < m; ++k) {
            const int bin = k + s * m;
            std::complex<float> x = sub_[size_t(k)];
            int e = 0;
            for (int r = 1; r < p; ++r) {
                e += bin;
                if (e >= n_) e -= n_;
                x += mul(sub_[size_t(r * m + k)], twiddles_[size_t(e)]);
            }
            out[bin] = x;
        }
    }
}

void tessik_fft::real_power(const float* in, float* power) {
    const int n = n_;
    // Pairs of reals are laid out as complex values are.
    forward(reinterpret_cast<const std::complex<float>*>(in), spectrum_.data());
    if (n > 0) power[0] = real_bin(0);
    int k = 1;
#if defined(__SSE2__)
    const float* s = reinterpret_cast<const float*>(spectrum_.data());
    const float* h = reinterpret_cast<const float*>(half_.data());
    if (g_avx) k = real_power_avx(s, h, n, k, power);
    for (; k + 1 < n; k += 2) _mm_storel_pi(reinterpret_cast<__m64*>(power + k), real_pair(s, h, n, k));
#endif
    for (; k < n; ++k) power[k] = real_bin(k);
}

float tessik_fft::real_weighted_sum(const float* in, float scale, float factor, const float* weights, int from) {
    const int n = n_;
    forward(reinterpret_cast<const std::complex<float>*>(in), spectrum_.data());
    float sum = 0;
    if (from <= 0 && n > 0) sum += factor * (real_bin(0) * scale) * weights[0];
    int k = std::max(from, 1);
#if defined(__SSE2__)
    const float* s = reinterpret_cast<const float*>(spectrum_.data());
    const float* h = reinterpret_cast<const float*>(half_.data());
    if (g_avx) k = weighted_sum_avx(s, h, n, k, scale, factor, weights, &sum);
    const __m128 vs = _mm_set1_ps(scale), vf = _mm_set1_ps(factor);
    for (; k + 1 < n; k += 2) {
        const __m128 w = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(weights + k));
        const __m128 t = _mm_mul_ps(_mm_mul_ps(vf, _mm_mul_ps(real_pair(s, h, n, k), vs)), w);
        sum += _mm_cvtss_f32(t);
        sum += _mm_cvtss_f32(_mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1)));
    }
#endif
    for (; k < n; ++k) sum += factor * (real_bin(k) * scale) * weights[k];
    return sum;
}

float tessik_fft::real_bin(int k) const {
    const std::complex<float> a = spectrum_[size_t(k)], b = std::conj(spectrum_[size_t(k ? n_ - k : 0)]);
    const std::complex<float> even = 0.5f * (a + b), odd = 0.5f * (a - b);
    const std::complex<float> rotated = mul(odd, half_[size_t(k)]);
    const std::complex<float> x = {even.real() + rotated.imag(), even.imag() - rotated.real()};
    return x.real() * x.real() + x.imag() * x.imag();
}

tessik_gain_control::tessik_gain_control(int spectrum_size, int rate)
    : weights(size_t(spectrum_size)), spectrum_size_(spectrum_size), rate_(rate) {
    set_increment_db(40);
    set_decrement_db(-40);
    for (int i = 0; i < spectrum_size; ++i) {
        const float f = float(i) * 0.5f * float(rate) / float(spectrum_size);
        float w = 0.35f - 0.35f * f / 16000.0f + 0.73f * std::exp(-0.5f * (f - 3800.0f) * (f - 3800.0f) / 900000.0f);
        if (w < 0.01f) w = 0.01f;
        weights[size_t(i)] = w * w;
    }
}

float tessik_gain_control::loudness(const float* power) const {
    float sum = 0;
    const float two_n = 2.0f * float(spectrum_size_);
    for (int i = 2; i < spectrum_size_; ++i) sum += two_n * power[i] * weights[size_t(i)];
    return loudness_of_sum(sum);
}

float tessik_gain_control::loudness(tessik_fft& fft, const float* windowed, float scale) const {
    return loudness_of_sum(fft.real_weighted_sum(windowed, scale, 2.0f * float(spectrum_size_), weights.data(), 2));
}

float tessik_gain_control::loudness_of_sum(float sum) { return std::min(std::sqrt(1.0f + sum), 32768.0f); }

void tessik_gain_control::set_level(float v) { level = std::min(std::max(v, 1.0f), 32768.0f); }
void tessik_gain_control::set_max_gain_db(int32_t d) { max_gain = std::exp(0.11513f * float(d)); }
void tessik_gain_control::set_increment_db(int32_t d) {
    increase_step = std::exp(0.11513f * float(d) * float(spectrum_size_) / float(rate_));
}
void tessik_gain_control::set_decrement_db(int32_t d) {
    decrease_step = std::exp(0.11513f * float(d) * float(spectrum_size_) / float(rate_));
}

int32_t tessik_gain_control::gain_db() const { return int32_t(std::lround(std::log(gain) * 8.6858f)); }

void tessik_gain_control::push_history(float g) {
    if (history_count == history_size) {
        history_start_ = (history_start_ + 1) % history_size;
        --history_count;
    }
    history[(history_start_ + history_count) % history_size] = g;
    ++history_count;
}

void tessik_gain_control::update(float p, float smoothed, float sum, int frame_count) {
    const float q = smoothed / (sum + 0.0001f);
    const float target = float(double(0.001f * level) * std::pow(double(q), -0.3333333432674408));
    if (!(p > 0.5f && frame_count >= 21) && !(gain > target)) return;
    float t = std::min(increase_step * gain, target);
    if (gain * decrease_step > t && 10.0f * previous_loudness > smoothed) t = gain * decrease_step;
    gain = std::min(start_limit, std::max(0.001f, std::min(max_gain, t)));
}

void tessik_gain_control::run(float x, const speech_flags& flags, float pframe, float echo_ratio, int frame_count) {
    if (!enabled) return;
    const float g0 = gain;
    if (flags.result_active) {
        if (pframe > 0.99f && !flags.unsteady) {
            const double r = 0.03 * double(pframe) * double(pframe);
            smoothed_loudness = float((1.0 - r) * double(smoothed_loudness) + r * std::pow(0.001 * double(x), 3.0));
            const float rf = float(r);
            weight_sum = (1.0f - rf) * weight_sum + rf;
            if (max_gain > start_limit && frame_count >= 21) start_limit *= 1.0f + 0.1f * pframe * pframe;
        }
        if (smoothed_loudness > 10.0f * x) smoothed_loudness = 10.0f * x;
        if (!(echo_ratio >= 0.2f)) update(pframe, smoothed_loudness, weight_sum, frame_count);
    }
    if (flags.unsteady) {
        hold = 1;
        unwinding = 0;
    }
    if (hold) {
        if (g0 > gain && !unwinding) {
            push_history(gain);
        } else {
            unwinding = 1;
            if (history_count > 0) {
                --history_count;
                gain = history[(history_start_ + history_count) % history_size];
                if (history_count == 0) {
                    hold = 0;
                    update(pframe, x, weight_sum, frame_count);
                }
            }
        }
    }
    previous_loudness = x;
}

tessik_preprocessor::tessik_preprocessor(int frame_size, int rate)
    : agc(frame_size, rate),
      st_(speex_preprocess_state_init(frame_size, rate)),
      frame_size_(frame_size),
      fft_(frame_size),
      window_(size_t(2 * frame_size)),
      previous_(size_t(frame_size)),
      delayed_(size_t(frame_size)),
      in_(size_t(2 * frame_size)),
      samples_(size_t(frame_size)) {
    // The library's own detector and gain control start off and stay off
    // (ctl answers those requests): ours replace them.
    for (int i = 0; i < 2 * frame_size; ++i) window_[size_t(i)] = float(std::sin(pi * (i + 0.5) / (2.0 * frame_size)));
}

tessik_preprocessor::~tessik_preprocessor() { speex_preprocess_state_destroy(st_); }

void tessik_preprocessor::set_echo(tessik_echo_canceller* echo) {
    echo_ = echo;
    speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo ? echo->state() : nullptr);
}

int tessik_preprocessor::ctl(int request, void* ptr) {
    int32_t* value = static_cast<int32_t*>(ptr);
    switch (request) {
    case preprocess_get_detector: *static_cast<tessik_speech_detector**>(ptr) = &detector; return 0;
    case SPEEX_PREPROCESS_SET_ECHO_STATE: set_echo(static_cast<tessik_echo_canceller*>(ptr)); return 0;
    case SPEEX_PREPROCESS_GET_ECHO_STATE: *static_cast<tessik_echo_canceller**>(ptr) = echo_; return 0;
    case SPEEX_PREPROCESS_SET_DENOISE:
        denoise_ = *value ? 1 : 0;
        return speex_preprocess_ctl(st_, request, ptr);
    case SPEEX_PREPROCESS_SET_DEREVERB:
        dereverb_ = *value ? 1 : 0;
        return speex_preprocess_ctl(st_, request, ptr);
    case SPEEX_PREPROCESS_SET_VAD: vad_ = *value ? 1 : 0; return 0;
    case SPEEX_PREPROCESS_GET_VAD: *value = vad_; return 0;
    case SPEEX_PREPROCESS_SET_AGC: agc.enabled = *value ? 1 : 0; return 0;
    case SPEEX_PREPROCESS_GET_AGC: *value = agc.enabled; return 0;
    case SPEEX_PREPROCESS_SET_AGC_LEVEL: agc.set_level(*static_cast<float*>(ptr)); return 0;
    case SPEEX_PREPROCESS_GET_AGC_LEVEL: *static_cast<float*>(ptr) = agc.level; return 0;
    case SPEEX_PREPROCESS_SET_AGC_TARGET: agc.set_level(float(*value)); return 0;
    case SPEEX_PREPROCESS_GET_AGC_TARGET: *value = int32_t(agc.level); return 0;
    case SPEEX_PREPROCESS_SET_AGC_MAX_GAIN: agc.set_max_gain_db(*value); return 0;
    case SPEEX_PREPROCESS_SET_AGC_INCREMENT: agc.set_increment_db(*value); return 0;
    case SPEEX_PREPROCESS_SET_AGC_DECREMENT: agc.set_decrement_db(*value); return 0;
    case SPEEX_PREPROCESS_GET_AGC_GAIN: *value = agc.gain_db(); return 0;
    case SPEEX_PREPROCESS_GET_AGC_LOUDNESS: *value = int32_t(last_loudness); return 0;
    default: return speex_preprocess_ctl(st_, request, ptr);
    }
}

int tessik_preprocessor::run(int16_t* frame) {
    frame_count_ = std::min(frame_count_ + 1, 20000);
    if (denoise_ || dereverb_ || echo_ || agc.enabled) {
        speex_preprocess_run(st_, frame);
    } else {
        // With nothing to suppress, the library's output is its input one
        // frame late, bit for bit; a state run only for its activity flags
        // (the far end's) is spared the analysis.
        for (int i = 0; i < frame_size_; ++i) std::swap(frame[i], delayed_[size_t(i)]);
    }

    // The loudness is taken from the suppressed output, over a window of the
    // last two output frames, scaled as the library scales its spectra.
    const int n = frame_size_;
    // Distinct buffers: said so, the loop runs on vectors.
    float* __restrict windowed = in_.data();
    float* __restrict previous = previous_.data();
    const float* __restrict window = window_.data();
    for (int i = 0; i < n; ++i) {
        windowed[i] = previous[i] * window[i];
        windowed[n + i] = float(frame[i]) * window[n + i];
        previous[i] = float(frame[i]);
    }
    const float x = agc.loudness(fft_, in_.data(), 1.0f / (4.0f * float(n) * float(n)));
    last_loudness = x;

    speech_flags flags;
    const bool detected = x != 1.0f;
    if (detected) flags = detector.process(x);

    if (agc.enabled) {
        int32_t percent = 0;
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_GET_PROB, &percent);
        // The library reports whole percent, truncated: 99 stands for 0.99 ... 0.999.
        const float pframe = std::min(std::max((float(percent) + 0.5f) / 100.0f, 0.1f), 0.999f);
        agc.run(x, flags, pframe, echo_ ? echo_->residual_ratio() : -1.0f, frame_count_);
        float* __restrict scaled = samples_.data();
        const float gain = agc.gain;
        for (int i = 0; i < n; ++i) scaled[i] = float(frame[i]) * gain;
        float peak = 0;
        int i = 0;
#if defined(__SSE2__)
        // Four at a time; the largest is the same in any order.
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        __m128 most = _mm_setzero_ps();
        for (; i + 4 <= n; i += 4) most = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(scaled + i), magnitude), most);
        most = _mm_max_ps(most, _mm_movehl_ps(most, most));
        most = _mm_max_ss(most, _mm_shuffle_ps(most, most, _MM_SHUFFLE(1, 1, 1, 1)));
        peak = _mm_cvtss_f32(most);
#endif
        for (; i < n; ++i) peak = std::max(peak, std::fabs(scaled[i]));
        const float limit = peak > 28000.0f ? 28000.0f / peak : 1.0f;
        i = 0;
#if defined(__SSE2__)
        // saturate's rounding four at a time: limited to the 16-bit range
        // first, then the half away from zero added in double and truncated.
        const __m128 vl = _mm_set1_ps(limit);
        const __m128d top = _mm_set1_pd(32767.0), bottom = _mm_set1_pd(-32768.0);
        const __m128d half = _mm_set1_pd(0.5), sign = _mm_set1_pd(-0.0);
        auto round2 = [&](__m128d d) {
            d = _mm_min_pd(_mm_max_pd(d, bottom), top);
            return _mm_cvttpd_epi32(_mm_add_pd(d, _mm_or_pd(half, _mm_and_pd(d, sign))));
        };
        for (; i + 4 <= n; i += 4) {
            const __m128 v = _mm_mul_ps(_mm_loadu_ps(scaled + i), vl);
            const __m128i both = _mm_unpacklo_epi64(round2(_mm_cvtps_pd(v)), round2(_mm_cvtps_pd(_mm_movehl_ps(v, v))));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(frame + i), _mm_packs_epi32(both, both));
        }
#endif
        for (; i < n; ++i) frame[i] = saturate(scaled[i] * limit);
    }
    if (!vad_) return 3;
    if (!detected) return 0;
    return (flags.result_active ? 2 : 0) + (flags.activity ? 1 : 0);
}

}  // namespace tessik
