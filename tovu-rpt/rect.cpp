#include "tovu-rpt/rect.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace tovu_abi {

// Sums in 64 bits: edges of rectangles near the 32-bit limits must not wrap.
bool Rect::intersect(const Rect& other) const {
    if (int64_t(x) > int64_t(other.x) + other.width) return false;
    if (int64_t(x) + width < other.x) return false;
    if (int64_t(y) > int64_t(other.y) + other.height) return false;
    return int64_t(y) + height >= other.y;
}

bool Rect::clip(const Rect& bounds) {
    if (!intersect(bounds)) {
        *this = Rect{0, 0, -1, -1};
        return false;
    }
    if (x < bounds.x) {
        width = int32_t(int64_t(width) - (int64_t(bounds.x) - x));
        x = bounds.x;
    }
    if (y < bounds.y) {
        height = int32_t(int64_t(height) - (int64_t(bounds.y) - y));
        y = bounds.y;
    }
    if (int64_t(x) + width > int64_t(bounds.x) + bounds.width)
        width = int32_t(int64_t(bounds.x) + bounds.width - x);
    if (int64_t(y) + height > int64_t(bounds.y) + bounds.height)
        height = int32_t(int64_t(bounds.y) + bounds.height - y);
    return true;
}

void Rect::merge(const Rect& other) {
    if (width < 0 || height < 0) {
        *this = other;
        return;
    }
    if (other.width < 0 || other.height < 0) return;
    int64_t left = x < other.x ? x : other.x;
    int64_t top = y < other.y ? y : other.y;
    int64_t right = int64_t(x) + width;
    int64_t bottom = int64_t(y) + height;
    if (int64_t(other.x) + other.width > right) right = int64_t(other.x) + other.width;
    if (int64_t(other.y) + other.height > bottom) bottom = int64_t(other.y) + other.height;
    x = int32_t(left);
    y = int32_t(top);
    width = int32_t(right - left);
    height = int32_t(bottom - top);
}

}  // namespace tovu_abi

namespace tovu {
namespace graph {

namespace {

inline unsigned char* row_at(unsigned char* image, int stride, int32_t y, int32_t x) {
    return image + ptrdiff_t(y) * stride + ptrdiff_t(x) * 4;
}

inline const unsigned char* row_at(const unsigned char* image, int stride, int32_t y, int32_t x) {
    return image + ptrdiff_t(y) * stride + ptrdiff_t(x) * 4;
}

inline size_t row_bytes(const tovu_abi::Rect& rect) {
    return rect.width > 0 ? size_t(rect.width) * 4 : 0;
}

}  // namespace

void fill_rect_4(unsigned char* image, int stride, tovu_abi::Rect rect, unsigned int pixel) {
    if (rect.height <= 0 || rect.width <= 0) return;
    const uint32_t value = pixel;
    unsigned char* first = row_at(image, stride, rect.y, rect.x);
    // wchar_t is 32 bits here: glibc's wmemset stores vector-wide pixel
    // patterns at memset's pace. It needs aligned pixels.
    static_assert(sizeof(wchar_t) == 4, "wmemset fills 32-bit units");
    const bool one_byte = (value & 0xff) * 0x01010101u == value;  // black, white, ...
    if (one_byte && int64_t(stride) == int64_t(rect.width) * 4) {
        std::memset(first, int(value & 0xff), size_t(rect.width) * 4 * size_t(rect.height));
        return;
    }
    if (reinterpret_cast<uintptr_t>(first) % alignof(wchar_t) == 0 && stride % 4 == 0) {
        const wchar_t w = static_cast<wchar_t>(value);
        if (int64_t(stride) == int64_t(rect.width) * 4) {
            std::wmemset(reinterpret_cast<wchar_t*>(first), w, size_t(rect.width) * size_t(rect.height));
            return;
        }
        for (int32_t r = 0; r < rect.height; ++r)
            std::wmemset(reinterpret_cast<wchar_t*>(first + ptrdiff_t(r) * stride), w, size_t(rect.width));
        return;
    }
    for (int32_t r = 0; r < rect.height; ++r) {
        unsigned char* row = first + ptrdiff_t(r) * stride;
        for (int32_t i = 0; i < rect.width; ++i) std::memcpy(row + size_t(i) * 4, &value, 4);
    }
}

void image_rect_4(unsigned char* image, int stride, tovu_abi::Rect rect,
                  const unsigned char* block, int block_stride) {
    if (rect.height <= 0) return;
    const size_t n = row_bytes(rect);
    if (n == 0) return;
    for (int32_t r = 0; r < rect.height; ++r)
        std::memcpy(row_at(image, stride, rect.y + r, rect.x), block + ptrdiff_t(r) * block_stride,
                    n);
}

void copy_rect_4(unsigned char* dst, int dst_stride, const unsigned char* src, int src_stride,
                 tovu_abi::Rect rect, tovu_abi::Point from) {
    if (rect.height <= 0) return;
    const size_t n = row_bytes(rect);
    if (n == 0) return;
    if (dst != src) {
        for (int32_t r = 0; r < rect.height; ++r)
            std::memcpy(row_at(dst, dst_stride, rect.y + r, rect.x),
                        row_at(src, src_stride, from.y + r, from.x), n);
        return;
    }
    // One image: a block moving down is copied from its bottom row up, so no
    // source row is overwritten before it was read; memmove covers overlap
    // within a row.
    if (from.y < rect.y) {
        for (int32_t r = rect.height - 1; r >= 0; --r)
            std::memmove(row_at(dst, dst_stride, rect.y + r, rect.x),
                         row_at(src, src_stride, from.y + r, from.x), n);
    } else {
        for (int32_t r = 0; r < rect.height; ++r)
            std::memmove(row_at(dst, dst_stride, rect.y + r, rect.x),
                         row_at(src, src_stride, from.y + r, from.x), n);
    }
}

}  // namespace graph
}  // namespace tovu
