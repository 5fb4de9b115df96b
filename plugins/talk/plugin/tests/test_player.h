// A 320 x 240 player for the handler's pictures outside a host: it keeps
// the rows drawn into it and does nothing else. A rectangle outside the
// player traps, so a fuzzer or benchmark stops at the first read past the
// decoded picture. Counting is the user's: plugin_abi::counted, or fixed
// for a static one.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/frame_abi.h"

namespace talk_test {

struct test_player : tovu_abi::image_frame_ifc {
    static constexpr int width = 320, height = 240;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(size_t(width) * height * 4);

    int32_t version() override { return 4; }
    void close() override {}
    void fill_rect(const tovu_abi::Rect&, uint32_t) override {}
    void image_rect(const tovu_abi::Rect& r, const void* px, int32_t stride) override {
        if (r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0 || r.x + r.width > width || r.y + r.height > height)
            __builtin_trap();
        for (int y = 0; y < r.height; ++y)
            std::memcpy(&pixels[(size_t(r.y + y) * width + size_t(r.x)) * 4],
                        static_cast<const uint8_t*>(px) + size_t(y) * size_t(stride), size_t(r.width) * 4);
    }
    void copy_rect(const tovu_abi::Rect&, const tovu_abi::Point&) override {}
    void copy_from(const tovu_abi::Rect&, tovu_abi::image_frame_ifc*) override {}
    void present_plain() override {}
    tovu_abi::Size size() override { return tovu_abi::Size{width, height}; }
    void read_rect(const tovu_abi::Rect&, void*, int32_t) override {}
    void set_local_pointer(bool) override {}
    void set_cursor(const tovu_abi::Size&, const tovu_abi::Point&, const void*) override {}
    void present(tovu_abi::image_frame_presented*) override {}
    void destroy() override {}

protected:
    ~test_player() = default;
};

}  // namespace talk_test
