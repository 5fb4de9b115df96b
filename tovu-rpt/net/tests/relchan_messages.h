// The messages of the reliable-channel tests: deterministic bodies of 0 to
// 8 KiB, so both sides can check every byte.
#pragma once

#include <cstdint>
#include <string>

#include "tovu-rpt/tests/test_support.h"

namespace relchan {

inline std::string message_body(int direction, int channel, int index) {
    const size_t size = size_t((uint32_t(index) * 2654435761u + unsigned(channel) * 97u) % 8193u);
    std::string s = std::to_string(direction) + ":" + std::to_string(channel) + ":" + std::to_string(index) + ":";
    s += velmora_test::random_bytes(size, uint32_t(index * 8 + channel + direction * 100000));
    return s;
}

}  // namespace relchan
