// Sample type, channel count and rate transforms. Rates go through Debian's
// speexdsp resampler (quality 3); types and channels are converted here.
#include <speex/speex_resampler.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "plugins/talk/tessik/audio_processor.h"
#include "tovu-rpt/exception.h"

namespace tessik {

i_audio_processor::~i_audio_processor() = default;

namespace {

template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Hands f runs of whole frames of in, in order: runs inside one piece are
// read in place, a frame split between pieces is gathered into carry (one
// frame long) first. The bytes of a trailing incomplete frame are ignored.
template <class F>
void for_each_frame_run(const netbuf& in, size_t frame_bytes, std::vector<char>& carry, F&& f) {
    size_t have = 0;
    for (netbuf::iterator it(in); it.valid(); it.next()) {
        const char* p;
        int n;
        it.get(p, n);
        size_t len = size_t(n);
        if (have) {
            size_t take = std::min(frame_bytes - have, len);
            std::memcpy(carry.data() + have, p, take);
            have += take;
            p += take;
            len -= take;
            if (have < frame_bytes) continue;
            f(carry.data(), size_t(1));
            have = 0;
        }
        size_t whole = len / frame_bytes;
        if (whole) f(p, whole);
        size_t rest = len - whole * frame_bytes;
        if (rest) {
            std::memcpy(carry.data(), p + whole * frame_bytes, rest);
            have = rest;
        }
    }
}

// Types whose samples must come whole: a buffer that ends inside a sample
// is refused before anything is appended.
template <class T>
void check_aligned(const netbuf& in) {
    if (sizeof(T) > 1 && in.size() % int(sizeof(T)) != 0) throw tovu::exception("unaligned_netbuf");
}

char* room_at_back(netbuf& out, uint64_t bytes) {
    if (bytes > uint64_t(INT_MAX - out.size())) throw tovu::exception("invalid_size");
    return out.allocate_back(int(bytes));
}

int16_t limit16(int64_t s) { return int16_t(std::max<int64_t>(-32767, std::min<int64_t>(32767, s))); }

// Float to 16-bit: limited to -1.0 ... 1.0, scaled by 32767 and truncated;
// NaN, which a comparison cannot limit, becomes silence.
int16_t float_to_16(float x) {
    if (!(x == x)) return 0;
    x = std::max(-1.0f, std::min(1.0f, x));
    return int16_t(x * 32767.0f);
}

// What one source sample adds to a frame's sum when channels are mixed.
template <class From>
struct source;
template <>
struct source<signed char> {
    using sum_t = int32_t;
    static sum_t term(signed char x) { return x; }
};
template <>
struct source<unsigned char> {
    using sum_t = int32_t;
    static sum_t term(unsigned char x) { return int32_t(x) - 128; }
};
template <>
struct source<int16_t> {
    using sum_t = int32_t;
    static sum_t term(int16_t x) { return x; }
};
template <>
struct source<int32_t> {
    using sum_t = int64_t;
    static sum_t term(int32_t x) { return x; }
};
template <>
struct source<float> {
    using sum_t = float;
    static sum_t term(float x) { return x; }
};

// one: a sample at equal channel counts; mixed: a frame's sum S.
template <class From, class To>
struct rule;
template <>
struct rule<signed char, float> {
    static float one(signed char x) { return float(x) * 0.0078125f; }
    static float mixed(int32_t s) { return s > 128 ? 1.0f : s < -127 ? -0.9921875f : float(s) * 0.0078125f; }
};
template <>
struct rule<signed char, int16_t> {
    static int16_t one(signed char x) { return int16_t(x * 256); }
    static int16_t mixed(int32_t s) { return limit16(int64_t(s) * 256); }
};
template <>
struct rule<unsigned char, float> {
    static float one(unsigned char x) { return float(int(x) - 128) * 0.0078125f; }
    static float mixed(int32_t s) { return s > 128 ? 1.0f : s < -128 ? -1.0f : float(s) * 0.0078125f; }
};
template <>
struct rule<unsigned char, int16_t> {
    static int16_t one(unsigned char x) { return int16_t((int(x) - 128) * 256); }
    static int16_t mixed(int32_t s) { return limit16(int64_t(s) * 256); }
};
template <>
struct rule<int32_t, int16_t> {
    static int16_t one(int32_t x) { return int16_t(x / 65536); }
    static int16_t mixed(int64_t s) {
        return int16_t(std::max<int64_t>(-2147483647, std::min<int64_t>(2147483647, s)) / 65536);
    }
};
template <>
struct rule<int16_t, float> {
    static float one(int16_t x) { return float(x) / 32767.0f; }
    static float mixed(int32_t s) { return float(limit16(s)) / 32767.0f; }
};
template <>
struct rule<int16_t, int16_t> {
    static int16_t one(int16_t x) { return x; }
    static int16_t mixed(int32_t s) { return limit16(s); }
};
template <>
struct rule<float, int16_t> {
    static int16_t one(float x) { return float_to_16(x); }
    static int16_t mixed(float s) { return float_to_16(s); }
};

template <class From, class To>
class sample_format_transform : public i_audio_transform {
public:
    sample_format_transform(uint32_t source_channels, uint32_t destination_channels)
        : m_source_channels(source_channels),
          m_destination_channels(destination_channels),
          m_carry(size_t(source_channels) * sizeof(From)) {}

    uint32_t process(const netbuf& in, netbuf& out) override {
        check_aligned<From>(in);
        const size_t frame_bytes = size_t(m_source_channels) * sizeof(From);
        const uint64_t frames = uint64_t(in.size()) / frame_bytes;
        if (!frames) return 0;
        const uint64_t bytes = frames * m_destination_channels * sizeof(To);
        char* dst = room_at_back(out, bytes);
        for_each_frame_run(in, frame_bytes, m_carry, [&](const char* src, size_t count) {
            if (m_source_channels == m_destination_channels) {
                for (size_t i = 0, n = count * m_source_channels; i < n; ++i)
                    store(dst + i * sizeof(To), rule<From, To>::one(load<From>(src + i * sizeof(From))));
                dst += count * m_source_channels * sizeof(To);
                return;
            }
            for (size_t f = 0; f < count; ++f) {
                typename source<From>::sum_t s = 0;
                for (uint32_t c = 0; c < m_source_channels; ++c, src += sizeof(From))
                    s += source<From>::term(load<From>(src));
                const To v = rule<From, To>::mixed(s);
                for (uint32_t c = 0; c < m_destination_channels; ++c, dst += sizeof(To))
                    store(dst, v);
            }
        });
        return uint32_t(bytes);
    }

private:
    uint32_t m_source_channels;
    uint32_t m_destination_channels;
    std::vector<char> m_carry;
};

int resample(SpeexResamplerState* st, const float* in, spx_uint32_t* in_len, float* out, spx_uint32_t* out_len) {
    return speex_resampler_process_interleaved_float(st, in, in_len, out, out_len);
}
int resample(SpeexResamplerState* st, const int16_t* in, spx_uint32_t* in_len, int16_t* out,
             spx_uint32_t* out_len) {
    return speex_resampler_process_interleaved_int(st, in, in_len, out, out_len);
}

template <class T>
class sample_rate_transform : public i_audio_transform {
public:
    sample_rate_transform(uint32_t channels, uint32_t source_rate, uint32_t destination_rate)
        : m_state(speex_resampler_init(channels, source_rate, destination_rate, 3, nullptr)),
          m_ratio(float(destination_rate) / float(source_rate)),
          m_channels(channels),
          m_carry(size_t(channels) * sizeof(T)) {
        if (!m_state) throw tovu::exception("unsupported_transform");
    }
    ~sample_rate_transform() override { speex_resampler_destroy(m_state); }
    sample_rate_transform(const sample_rate_transform&) = delete;
    sample_rate_transform& operator=(const sample_rate_transform&) = delete;

    uint32_t process(const netbuf& in, netbuf& out) override {
        check_aligned<T>(in);
        const int before = out.size();
        for_each_frame_run(in, size_t(m_channels) * sizeof(T), m_carry,
                           [&](const char* src, size_t count) { run(src, count, out); });
        return uint32_t(out.size() - before);
    }

private:
    // Slices bound the room asked for at once whatever the ratio.
    static constexpr size_t slice_frames = 4096;

    void run(const char* src, size_t count, netbuf& out) {
        const size_t frame_bytes = size_t(m_channels) * sizeof(T);
        // The library reads whole samples: pieces of a buffer carry no
        // alignment promise.
        if (reinterpret_cast<uintptr_t>(src) % alignof(T)) {
            m_aligned_in.resize(count * m_channels);
            std::memcpy(m_aligned_in.data(), src, count * frame_bytes);
            src = reinterpret_cast<const char*>(m_aligned_in.data());
        }
        const T* in = reinterpret_cast<const T*>(src);
        while (count) {
            spx_uint32_t in_len = spx_uint32_t(std::min(count, slice_frames));
            const float expected = float(in_len) * m_ratio;
            // Rates far apart could ask more room than a buffer holds.
            if (!(expected < float(INT_MAX / 64))) throw tovu::exception("invalid_size");
            const spx_uint32_t capacity = spx_uint32_t(expected) + 32;
            char* room = room_at_back(out, uint64_t(capacity) * frame_bytes);
            T* dst = reinterpret_cast<T*>(room);
            const bool direct = reinterpret_cast<uintptr_t>(room) % alignof(T) == 0;
            if (!direct) {
                m_aligned_out.resize(size_t(capacity) * m_channels);
                dst = m_aligned_out.data();
            }
            spx_uint32_t out_len = capacity;
            resample(m_state, in, &in_len, dst, &out_len);
            if (!direct) std::memcpy(room, dst, size_t(out_len) * frame_bytes);
            if (out_len < capacity) out.erase_back(int((capacity - out_len) * frame_bytes));
            // Input the resampler left (its output room ran out) goes in
            // with the next slice rather than being lost.
            if (!in_len && !out_len) break;
            in += size_t(in_len) * m_channels;
            count -= in_len;
        }
    }

    SpeexResamplerState* m_state;
    float m_ratio;
    uint32_t m_channels;
    std::vector<char> m_carry;
    std::vector<T> m_aligned_in;
    std::vector<T> m_aligned_out;
};

template <class From, class To>
class sample_format_rate_transform : public i_audio_transform {
public:
    sample_format_rate_transform(const audio_format& from, const audio_format& to)
        : m_format(new sample_format_transform<From, To>(from.channels, to.channels)),
          m_rate(new sample_rate_transform<To>(to.channels, from.sample_rate, to.sample_rate)) {}
    ~sample_format_rate_transform() override {
        m_rate.reset();
        m_format.reset();
    }

    uint32_t process(const netbuf& in, netbuf& out) override {
        netbuf converted;
        m_format->process(in, converted);
        return m_rate->process(converted, out);
    }

private:
    std::unique_ptr<sample_format_transform<From, To>> m_format;
    std::unique_ptr<sample_rate_transform<To>> m_rate;
};

template <class From, class To>
i_audio_transform* make(const audio_format& from, const audio_format& to) {
    if (from.sample_rate == to.sample_rate) return new sample_format_transform<From, To>(from.channels, to.channels);
    return new sample_format_rate_transform<From, To>(from, to);
}

}  // namespace

tovu::refc_obj<i_audio_transform> create_audio_transform(const audio_format& from, const audio_format& to) {
    const bool same_channels = from.channels == to.channels;
    const bool same_rate = from.sample_rate == to.sample_rate;
    const bool same_type = from.sample_type == to.sample_type;
    if (same_channels && same_rate && same_type) throw tovu::exception("no_transform");
    // A zero count would divide by zero or build a resampler that cannot run.
    if (!from.channels || !to.channels || !from.sample_rate || !to.sample_rate)
        throw tovu::exception("unsupported_transform");
    if (same_channels && same_type) {
        if (from.sample_type == sample_float)
            return tovu::refc_obj<i_audio_transform>(
                new sample_rate_transform<float>(from.channels, from.sample_rate, to.sample_rate));
        if (from.sample_type == sample_s16)
            return tovu::refc_obj<i_audio_transform>(
                new sample_rate_transform<int16_t>(from.channels, from.sample_rate, to.sample_rate));
        throw tovu::exception("unsupported_transform");
    }
    if (from.sample_type > sample_float || to.sample_type > sample_float)
        throw tovu::exception("unsupported_transform");
    i_audio_transform* t = nullptr;
    switch (from.sample_type * 8 + to.sample_type) {
    case sample_s8 * 8 + sample_float: t = make<signed char, float>(from, to); break;
    case sample_s8 * 8 + sample_s16: t = make<signed char, int16_t>(from, to); break;
    case sample_u8 * 8 + sample_float: t = make<unsigned char, float>(from, to); break;
    case sample_u8 * 8 + sample_s16: t = make<unsigned char, int16_t>(from, to); break;
    case sample_s16 * 8 + sample_float: t = make<int16_t, float>(from, to); break;
    case sample_s16 * 8 + sample_s16: t = make<int16_t, int16_t>(from, to); break;
    case sample_s32 * 8 + sample_s16: t = make<int32_t, int16_t>(from, to); break;
    case sample_float * 8 + sample_s16: t = make<float, int16_t>(from, to); break;
    default: throw tovu::exception("unsupported_transform");
    }
    return tovu::refc_obj<i_audio_transform>(t);
}

}  // namespace tessik
