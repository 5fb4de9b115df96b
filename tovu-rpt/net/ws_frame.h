// The base framing of RFC 6455 (version 13): the frame header, its writer,
// the masking function and the incremental frame reader. No extensions, no
// UTF-8 checks, no reassembly: those belong to the tunnel.
#pragma once

#include <cstdint>

#include "tovu-rpt/netbuf.h"

namespace tovu {

// A T held in big-endian (network) order when little_endian is false.
template <class T, bool little_endian>
struct raw_endian {
    unsigned char bytes[sizeof(T)];
    raw_endian() : raw_endian(T(0)) {}
    explicit raw_endian(T value) {
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t shift = 8 * (little_endian ? i : sizeof(T) - 1 - i);
            bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> shift);
        }
    }
    T get() const {
        uint64_t v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t shift = 8 * (little_endian ? i : sizeof(T) - 1 - i);
            v |= static_cast<uint64_t>(bytes[i]) << shift;
        }
        return static_cast<T>(v);
    }
};

struct websocket_frame_header_13 {
    bool fin = true;
    bool rsv1 = false;
    bool rsv2 = false;
    bool rsv3 = false;
    int32_t opcode = 1;
    uint64_t length = 0;
    // The 4 key bytes in wire order.
    uint32_t masking_key = 0;
    bool has_masking_key = false;

    void set_masking_key(uint32_t key) {
        masking_key = key;
        has_masking_key = true;
    }

    // 2, 4 or 10 bytes by length, 4 more with a key.
    int size_in_bytes() const;
    // Writes size_in_bytes() bytes at p and moves p past them.
    void dump(char*& p) const;
    // Appends in XOR key byte (index mod 4) to out; masking and unmasking
    // are the same.
    static void apply_masking_key(netbuf& out, const netbuf& in, uint32_t key);
};

// Takes one whole frame off the front of input: the header into header, the
// payload (unmasked) appended to payload. False when input holds no whole
// frame yet (nothing consumed). Throws "parse_websocket_frame" for a
// reserved opcode, a fragmented or long control frame and a payload above
// max_length (as soon as the header shows it); input is then unchanged.
bool parse_websocket_frame(websocket_frame_header_13& header, netbuf& payload, netbuf& input,
                           uint64_t max_length);

}  // namespace tovu
