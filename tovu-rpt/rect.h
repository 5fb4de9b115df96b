// Row-by-row operations on images of 32-bit pixels.
//
// An image is a pointer to the first byte of its top row and a stride, the
// signed distance in bytes from one row to the next. Pixels are copied as
// they are. Nothing checks that a rectangle lies inside an image: callers
// clip first. A height of 0 or less does nothing; a negative width counts
// as 0.
#pragma once

#include "tovu-rpt/tovu_abi.h"

namespace tovu {
namespace graph {

// Writes pixel into every pixel of rect.
void fill_rect_4(unsigned char* image, int stride, tovu_abi::Rect rect, unsigned int pixel);
// Copies a compact block, top-left pixel at block, to rect's position.
void image_rect_4(unsigned char* image, int stride, tovu_abi::Rect rect,
                  const unsigned char* block, int block_stride);
// Copies the rect-sized block whose top-left pixel is at from in src to
// rect's position in dst. dst may be src: overlapping blocks arrive intact.
void copy_rect_4(unsigned char* dst, int dst_stride, const unsigned char* src, int src_stride,
                 tovu_abi::Rect rect, tovu_abi::Point from);

}  // namespace graph
}  // namespace tovu
