// Photo-like test pictures, PPM files and an in-memory frame for the JPEG
// tile tests and benchmarks.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugins/desktop/vexa/jpeg_tile.h"

namespace vexa_test {

// BGRX pixels: smooth colour fields, a mid-frequency texture and noise.
inline std::vector<uint8_t> photo(int w, int h, uint32_t seed = 1) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    // The noise comes from seed alone by wrapping unsigned arithmetic, so the same size and seed
    // give the same picture on each run.
    uint32_t s = seed * 2654435761u;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            s = s * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so noise runs from -8 to 7. All three colours of a
            // pixel share it.
            int noise = int(s >> 28) - 8;
            double fx = double(x) / w, fy = double(y) / h;
            int r = int(120 + 100 * fx + 20 * std::sin(x * 0.21) + noise);
            int g = int(80 + 120 * fy + 20 * std::cos(y * 0.17 + x * 0.05) + noise);
            int b = int(60 + 90 * (1 - fx) * fy + 25 * std::sin((x + y) * 0.13) + noise);
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            // The sums stay in range as they are (red lies between 92 and 247); the clamp keeps a
            // changed amplitude from wrapping round in a byte.
            p[0] = uint8_t(std::min(255, std::max(0, b)));
            p[1] = uint8_t(std::min(255, std::max(0, g)));
            p[2] = uint8_t(std::min(255, std::max(0, r)));
            p[3] = 0;
        }
    return px;
}

inline void write_ppm(const std::string& path, const std::vector<uint8_t>& bgrx, int w, int h) {
    std::ofstream f(path, std::ios::binary);
    f << "P6\n" << w << " " << h << "\n255\n";
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        // PPM wants red first and has no fourth byte, so the order is turned round and byte 3
        // dropped.
        char rgb[3] = {char(bgrx[i * 4 + 2]), char(bgrx[i * 4 + 1]), char(bgrx[i * 4])};
        f.write(rgb, 3);
    }
}

// A P6 file's pixels as BGRX.
inline std::vector<uint8_t> read_ppm(const std::string& path, int& w, int& h) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int max;
    f >> magic >> w >> h >> max;
    // Eats the single whitespace after 255. Left in, it would be read as the first red byte and
    // shift all the colours.
    f.get();
    if (magic != "P6" || max != 255)
        throw std::runtime_error("not a P6 file: " + path);
    std::vector<uint8_t> out(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        char rgb[3];
        f.read(rgb, 3);
        out[i * 4] = uint8_t(rgb[2]);
        out[i * 4 + 1] = uint8_t(rgb[1]);
        out[i * 4 + 2] = uint8_t(rgb[0]);
        // Zero as in photo, so a picture from there comes back from write_ppm and read_ppm byte
        // for byte equal.
        out[i * 4 + 3] = 0;
    }
    return out;
}

// Over the colour bytes of two BGRX images.
inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Byte 3 is padding; counting it would make the result look better than the colours are.
        if (i % 4 == 3)
            continue;
        double d = double(a[i]) - double(b[i]);
        se += d * d;
        ++n;
    }
    // Equal images would divide by zero below, so they get 99. If each colour byte is off by 1,
    // the mean error is 1 and the result about 48.1 dB.
    if (se == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// A frame of BGRX pixels that records the strips it is given.
struct memory_frame : vexa::rect_sink {
    memory_frame(int w, int h) : width(w), height(h), px(size_t(w) * h * 4, 0) {}
    // stride is in bytes and r must lie inside the frame, as nothing is clipped here. Byte 3 of
    // each pixel keeps its initial 0.
    void image_rect(const tovu_abi::Rect& r, const uint8_t* pixels, int stride) override {
        strips.push_back(r);
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x)
                for (int k = 0; k < 3; ++k)
                    px[(size_t(r.y + y) * width + r.x + x) * 4 + k] = pixels[size_t(y) * stride + x * 4 + k];
    }
    int width, height;
    std::vector<uint8_t> px;
    // In order of arrival, so a test can check how a picture was cut up.
    std::vector<tovu_abi::Rect> strips;
};

}  // namespace vexa_test
