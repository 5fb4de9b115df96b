// Where the pointer is and what the cursor looks like.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tovu-rpt/tovu_abi.h"

namespace platform {

struct cursor_shape {
    int32_t width = 0, height = 0, hot_x = 0, hot_y = 0;
    // Changes with every new cursor image.
    uint64_t serial = 0;
    // Premultiplied B, G, R, A, rows top first.
    std::vector<uint8_t> bgra;
};

class cursor_source {
public:
    virtual ~cursor_source() = default;
    // Desktop coordinates.
    virtual bool pointer(tovu_abi::Point* p) = 0;
    virtual bool cursor(cursor_shape& out) = 0;
};

std::unique_ptr<cursor_source> make_x11_cursor_source(const std::string& display);

}  // namespace platform
