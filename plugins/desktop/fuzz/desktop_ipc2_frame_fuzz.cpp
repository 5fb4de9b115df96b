// The ipc v2 frame reader over any byte stream, cut at places the input
// chooses: messages come out whole, never longer than announced or than the
// bound, and the same bytes give the same messages however they are cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/desktop/plugin/ipc2.h"
#include "tovu-rpt/tests/test_support.h"

namespace {
velmora_test::netbuf_start g_netbuf;

std::vector<std::string> read_all(const uint8_t* data, size_t size, size_t cut, bool& good) {
    // A small bound, so that long frames are both accepted and refused.
    tovu::ipc2::frame_reader reader(4096);
    std::vector<std::string> out;
    good = true;
    size_t at = 0;
    auto take = [&](const netbuf& m) {
        if (m.size() <= 0 || m.size() > 4096)
            abort();
        out.push_back(m.to_string());
    };
    while (at < size && good) {
        const size_t n = cut ? std::min(cut, size - at) : size - at;
        size_t room_length = 0;
        const size_t wanted = reader.wanted();
        char* room = cut ? reader.room(room_length) : nullptr;
        if (room && room_length > 0) {
            // In place, as the reading task does with large payloads.
            if (room_length > wanted)
                abort();
            const size_t used = std::min(n, room_length);
            memcpy(room, data + at, used);
            reader.filled(room_length, used, take);
            at += used;
            continue;
        }
        if (cut % 2 && reader.between_frames())
            // A buffer of its own, as the reading task reads after a large frame.
            good = reader.feed(netbuf::from_buffer(data + at, int(n)), take);
        else
            good = reader.feed(reinterpret_cast<const char*>(data) + at, n, take);
        at += n;
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t cut = data[0] % 17;
    bool good_a, good_b;
    const auto a = read_all(data + 1, size - 1, 0, good_a);
    const auto b = read_all(data + 1, size - 1, cut, good_b);
    if (good_a != good_b || a != b)
        abort();
    // What came out is the stream's prefix, frame by frame.
    size_t at = 1;
    for (const std::string& m : a) {
        uint64_t length = 0;
        for (int i = 0; i < 8; ++i)
            length |= uint64_t(data[at + i]) << (8 * i);
        if (length != m.size() || m.compare(0, m.size(), reinterpret_cast<const char*>(data) + at + 8, m.size()) != 0)
            abort();
        at += 8 + m.size();
    }
    return 0;
}
