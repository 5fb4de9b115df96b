// Pixel-code conversion. Every routine makes one pass into one output buffer
// sized up front; the colour arithmetic is integer throughout.
#include <algorithm>
#include <cstring>

#include "video_codec.h"
#include "video_ops.h"

namespace XVideo {

namespace {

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

rgb_layout layout_of(uint32_t code) {
    if (code == RGB3) return {0, 1, 2, 3};
    if (code == BGR3) return {2, 1, 0, 3};
    if (code == RGB4) return {0, 1, 2, 4};
    return {2, 1, 0, 4};  // BGR4
}

// A new frame of the target code over a fresh buffer of n bytes.
struct output {
    VideoFramePtr frame;
    uint8_t* p = nullptr;
    output(uint32_t w, uint32_t h, uint32_t code, int64_t n) : frame(makeFrame(VideoFormat(w, h, code))) {
        if (n > 0)
            p = reinterpret_cast<uint8_t*>(frame->data.allocate_back(int(n)));
    }
};

// Chroma plane pointers of a 4:2:0 buffer of w x h: U and V, swapped for YV12.
void chroma_planes(uint8_t* base, uint32_t w, uint32_t h, uint32_t code, uint8_t*& u, uint8_t*& v) {
    const size_t n = size_t(w) * h;
    uint8_t* first = base + n;
    uint8_t* second = base + n + n / 4;
    u = code == YV12 ? second : first;
    v = code == YV12 ? first : second;
}

// (a) RGB to planar 4:2:0.
VideoFramePtr rgb_to_yuv(const uint8_t* s, uint32_t w, uint32_t h, uint32_t from, uint32_t to) {
    const rgb_layout l = layout_of(from);
    output o(w, h, to, int64_t(w) * h * 3 / 2);
    uint8_t *u, *v;
    chroma_planes(o.p, w, h, to, u, v);
    const size_t stride = size_t(w) * l.bytes;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = s + y * stride;
        uint8_t* out = o.p + size_t(y) * w;
        for (uint32_t x = 0; x < w; ++x, row += l.bytes)
            out[x] = uint8_t((8453 * row[l.r] + 16594 * row[l.g] + 3223 * row[l.b] + 524288) >> 15);
    }
    const uint32_t cw = w / 2;
    for (uint32_t j = 0; j < h / 2; ++j) {
        const uint8_t* a = s + 2 * j * stride;
        const uint8_t* b = a + stride;
        for (uint32_t i = 0; i < cw; ++i, a += 2 * l.bytes, b += 2 * l.bytes) {
            const int r = (a[l.r] + a[l.bytes + l.r] + b[l.r] + b[l.bytes + l.r]) >> 2;
            const int g = (a[l.g] + a[l.bytes + l.g] + b[l.g] + b[l.bytes + l.g]) >> 2;
            const int bb = (a[l.b] + a[l.bytes + l.b] + b[l.b] + b[l.bytes + l.b]) >> 2;
            u[j * cw + i] = uint8_t((-4878 * r - 9578 * g + 14456 * bb + 4210688) >> 15);
            v[j * cw + i] = uint8_t((14456 * r - 12105 * g - 2351 * bb + 4210688) >> 15);
        }
    }
    return o.frame;
}

// Stores one pixel of a YUV to RGB target.
inline void put_rgb(uint8_t*& out, uint32_t to, int y, int r, int g, int b) {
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

int rgb_bytes(uint32_t to) { return to == BGR4 ? 4 : 3; }

// (b) planar 4:2:0 to RGB.
VideoFramePtr yuv420_to_rgb(const uint8_t* s, uint32_t w, uint32_t h, uint32_t from, uint32_t to) {
    output o(w, h, to, int64_t(w) * h * rgb_bytes(to));
    const uint8_t *u, *v;
    {
        uint8_t *mu, *mv;
        chroma_planes(const_cast<uint8_t*>(s), w, h, from, mu, mv);
        u = mu, v = mv;
    }
    uint8_t* out = o.p;
    const uint32_t cw = w / 2;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* yr = s + size_t(y) * w;
        const uint8_t* ur = u + (y / 2) * cw;
        const uint8_t* vr = v + (y / 2) * cw;
        for (uint32_t x = 0; x < w; ++x) {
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
        output o(w, h, to, f.data.size());
        memcpy(o.p, s, f.data.size());
        for (size_t i = 0; i < pixels; ++i)
            std::swap(o.p[3 * i], o.p[3 * i + 2]);
        return o.frame;
    }
    output o(w, h, to, int64_t(pixels) * 4);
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

class bayer_reader {
public:
    bayer_reader(const uint8_t* s, uint32_t w, uint32_t h, uint32_t code)
        : m_s(s), m_w(int(w)), m_h(int(h)), m_m(mosaic_of(code)) {}

    colour at(int x, int y) const { return m_m.at[y & 1][x & 1]; }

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
        if (x < 0 || y < 0 || x >= m_w || y >= m_h)
            return;
        r.sum[c] += sample(x, y);
        ++r.count[c];
    }

    const uint8_t* m_s;
    int m_w, m_h;
    mosaic m_m;
};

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
    static const int weights[3][5] = {
        {0, 8453, 4226, 0, 2113},
        {0, 16594, 8297, 5531, 4148},
        {0, 3223, 1611, 0, 806},
    };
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
            u[j * cw + i] = uint8_t((14456 * blue - 4789 * greens - 4878 * red + 4210688) >> 15);
            v[j * cw + i] = uint8_t((-2351 * blue - 6052 * greens + 14456 * red + 4210688) >> 15);
        }
    return o.frame;
}

// (i) NV21 to planar 4:2:0. The plane split follows the buffer's length.
VideoFramePtr nv21_to_i420(const VideoFrame& f, const uint8_t* s, uint32_t to) {
    const size_t n = size_t(f.data.size());
    output o(f.format.width, f.format.height, to, int64_t(n));
    const size_t luma = 2 * n / 3;
    memcpy(o.p, s, luma);
    uint8_t* u = o.p + luma;
    uint8_t* v = o.p + 5 * n / 6;
    const uint8_t* end = o.p + n;
    for (size_t k = luma; k + 1 < n && v < end; k += 2) {
        *v++ = s[k];
        *u++ = s[k + 1];
    }
    return o.frame;
}

// (j) A compressed picture through a JPEG decoder made for the target.
VideoFramePtr decode_jpeg(const VideoFramePtr& frame, uint32_t to) {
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

VideoFramePtr convertFrame(const VideoFramePtr& frame, uint32_t to) {
    if (!frame)
        return frame;
    const VideoFrame& f = *frame;
    const uint32_t from = f.format.fourcc;
    if (from == to || (is_i420(from) && is_i420(to)))
        return frame;
    const uint32_t w = f.format.width, h = f.format.height;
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
        if (from == BGR3 && (to == RGB3 || to == BGR4))
            return reorder(f, s, from, to);
        if (from == BGR4 && to == RGB3) {
            // Through a 4:2:0 picture, so the result matches what the
            // encoders see of a 32-bit camera picture.
            VideoFramePtr planar = rgb_to_yuv(s, w, h, from, I420);
            const uint8_t* p = pictureData(*planar);
            return p ? yuv420_to_rgb(p, w, h, I420, RGB3) : VideoFramePtr();
        }
    } else if (isPacked422(from)) {
        if (is_yuv420_target(to))
            return packed_to_planar(s, w, h, from, to);
        if (rgb_target)
            return packed_to_rgb(s, w, h, from, to);
    } else if (isBayer(from)) {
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
