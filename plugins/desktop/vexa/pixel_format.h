// Pixel formats, colour maps and the table-driven translation between them.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "tovu-rpt/tovu_abi.h"

namespace vexa {

class stream_in;
class stream_out;

struct PixelFormat {
    int32_t bpp = 32;
    int32_t depth = 24;
    bool big_endian = false;
    bool true_colour = true;
    uint32_t red_max = 255, red_half = 127, red_shift = 16, red_mask = 255u << 16;
    uint32_t green_max = 255, green_half = 127, green_shift = 8, green_mask = 255u << 8;
    uint32_t blue_max = 255, blue_half = 127, blue_shift = 0, blue_mask = 255;

    // Fills the half and mask fields from the maxima and shifts.
    void derive();
    // bpp 8, 16 or 32, and for true colour every maximum at least 1 with its
    // field inside the pixel: anything else would divide by zero or shift
    // past the pixel's bits in the translation tables.
    bool valid() const;
    int bytes_per_pixel() const { return bpp / 8; }
    bool operator==(const PixelFormat& o) const;
    bool operator!=(const PixelFormat& o) const { return !(*this == o); }
};

// The 16-byte record. The reader refuses a format that is not valid() with
// "invalid pixel format".
void write_pixel_format(stream_out& out, const PixelFormat& pf);
PixelFormat read_pixel_format(stream_in& in);

class ColorMap {
public:
    virtual ~ColorMap();
    // 16-bit components of entry index.
    virtual void lookup(int index, int* r, int* g, int* b) = 0;
};

class ColorCube : public ColorMap {
public:
    // Without a table the cube owns one holding the identity.
    ColorCube(uint32_t n_red, uint32_t n_green, uint32_t n_blue, uint32_t* table = nullptr);
    ~ColorCube() override;
    ColorCube(const ColorCube&) = delete;
    ColorCube& operator=(const ColorCube&) = delete;
    void lookup(int index, int* r, int* g, int* b) override;
    uint32_t size() const { return n_red * n_green * n_blue; }
    uint32_t& cube(uint32_t r, uint32_t g, uint32_t b) { return table[(r * n_green + g) * n_blue + b]; }

    uint32_t n_red, n_green, n_blue;
    uint32_t* table;
    bool owns;
};

// Colour map entries to send: entries first .. first + count - 1.
struct palette_record {
    uint32_t first = 0;
    uint32_t count = 0;
    uint16_t rgb[256][3] = {};
};

class PixelTranslator {
public:
    typedef void (*translate_fn)(const PixelTranslator& t, const void* in, int in_stride,
                                 void* out, int out_stride, int width, int height);

    PixelTranslator();
    ~PixelTranslator();
    PixelTranslator(const PixelTranslator&) = delete;
    PixelTranslator& operator=(const PixelTranslator&) = delete;

    void init(const PixelFormat& in, ColorMap* in_map, const PixelFormat& out, ColorCube* cube);
    void set_colour_map_entries(int first, int count, ColorMap* map);
    // Strides in bytes; the input start is offset by rect's position.
    void translate_rect(const void* in, int in_stride, void* out, int out_stride,
                        const tovu_abi::Rect& rect) const;
    void translate_pixels(const void* in, int count, void* out) const;

    const PixelFormat& in_format() const { return m_in; }
    const PixelFormat& out_format() const { return m_out; }
    // The palette the viewer needs, or null when none was made.
    const palette_record* palette() const { return m_palette.get(); }

    enum kind_t { none, copy, simple, three_tc, three_cube };
    kind_t kind() const { return m_kind; }

    bool small_table = false;

    // Tables, in the output pixel's width (m_table) or as cube index parts.
    std::vector<uint8_t> m_table;
    std::vector<uint32_t> m_parts;

private:
    void build_tables(ColorMap* in_map);

    PixelFormat m_in, m_out;
    ColorCube* m_cube = nullptr;
    kind_t m_kind = none;
    bool m_from_map = false;
    translate_fn m_fn = nullptr;
    std::unique_ptr<palette_record> m_palette;
};

}  // namespace vexa
