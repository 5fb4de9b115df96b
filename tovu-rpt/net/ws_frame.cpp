#include "tovu-rpt/net/ws_frame.h"

#include <cstring>

#include "tovu-rpt/exception.h"

namespace tovu {

int websocket_frame_header_13::size_in_bytes() const {
    int n = length < 126 ? 2 : length < 65536 ? 4 : 10;
    return has_masking_key ? n + 4 : n;
}

void websocket_frame_header_13::dump(char*& p) const {
    *p++ = char((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (rsv2 ? 0x20 : 0) | (rsv3 ? 0x10 : 0) | (opcode & 0x0f));
    const char mask = has_masking_key ? char(0x80) : 0;
    if (length < 126) {
        *p++ = char(mask | char(length));
    } else if (length < 65536) {
        *p++ = char(mask | 126);
        raw_endian<uint16_t, false> v(static_cast<uint16_t>(length));
        std::memcpy(p, v.bytes, 2);
        p += 2;
    } else {
        *p++ = char(mask | 127);
        raw_endian<uint64_t, false> v(length);
        std::memcpy(p, v.bytes, 8);
        p += 8;
    }
    if (has_masking_key) {
        std::memcpy(p, &masking_key, 4);
        p += 4;
    }
}

void websocket_frame_header_13::apply_masking_key(netbuf& out, const netbuf& in, uint32_t key) {
    const int n = in.size();
    if (n <= 0)
        return;
    unsigned char k[4];
    std::memcpy(k, &key, 4);
    char* dst = out.allocate_back(n);
    size_t index = 0;
    for (netbuf::iterator it(in); it.valid(); it.next()) {
        const char* data;
        int length;
        it.get(data, length);
        int i = 0;
        // Sixteen bytes at a time with the key turned to this view's phase.
        typedef unsigned char block __attribute__((vector_size(16)));
        block wide;
        for (int j = 0; j < 16; ++j)
            wide[j] = k[(index + size_t(j)) & 3];
        for (; i + 64 <= length; i += 64) {
            block v[4];
            std::memcpy(v, data + i, 64);
            for (block& b : v)
                b ^= wide;
            std::memcpy(dst + index + size_t(i), v, 64);
        }
        for (; i + 16 <= length; i += 16) {
            block v;
            std::memcpy(&v, data + i, 16);
            v ^= wide;
            std::memcpy(dst + index + size_t(i), &v, 16);
        }
        for (; i < length; ++i)
            dst[index + size_t(i)] = char(data[i] ^ k[(index + size_t(i)) & 3]);
        index += size_t(length);
    }
}

namespace {

[[noreturn]] void frame_error() { throw exception::function("parse_websocket_frame"); }

// Reads bytes across the buffer's views without consuming.
class byte_reader {
public:
    explicit byte_reader(const netbuf& b) : m_it(b) { load(); }
    bool next(unsigned char& c) {
        while (m_it.valid() && m_at >= m_length) {
            m_it.next();
            load();
        }
        if (!m_it.valid())
            return false;
        c = static_cast<unsigned char>(m_data[m_at++]);
        return true;
    }

private:
    void load() {
        m_at = 0;
        m_length = 0;
        if (m_it.valid())
            m_it.get(m_data, m_length);
    }
    netbuf::iterator m_it;
    const char* m_data = nullptr;
    int m_length = 0;
    int m_at = 0;
};

}  // namespace

bool parse_websocket_frame(websocket_frame_header_13& header, netbuf& payload, netbuf& input, uint64_t max_length) {
    byte_reader r(input);
    unsigned char b0, b1;
    if (!r.next(b0))
        return false;
    websocket_frame_header_13 h = header;
    h.fin = b0 & 0x80;
    h.rsv1 = b0 & 0x40;
    h.rsv2 = b0 & 0x20;
    h.rsv3 = b0 & 0x10;
    h.opcode = b0 & 0x0f;
    if ((h.opcode >= 3 && h.opcode <= 7) || h.opcode >= 11)
        frame_error();
    const bool control = h.opcode >= 8;
    if (control && !h.fin)
        frame_error();
    if (!r.next(b1))
        return false;
    const int code = b1 & 0x7f;
    const bool masked = b1 & 0x80;
    if (control && code >= 126)
        frame_error();
    const int extended = code == 127 ? 8 : code == 126 ? 2 : 0;
    const int64_t header_size = 2 + extended + (masked ? 4 : 0);
    if (input.size() < header_size)
        return false;
    h.length = extended ? 0 : uint64_t(code);
    for (int i = 0; i < extended; ++i) {
        unsigned char c = 0;
        r.next(c);
        h.length = (h.length << 8) | c;
    }
    uint32_t key = 0;
    if (masked) {
        unsigned char k[4] = {0, 0, 0, 0};
        for (unsigned char& c : k)
            r.next(c);
        std::memcpy(&key, k, 4);
        h.set_masking_key(key);
    }
    if (h.length > max_length || h.length > uint64_t(INT32_MAX) - uint64_t(header_size))
        frame_error();
    const int64_t total = header_size + int64_t(h.length);
    if (input.size() < total)
        return false;
    header = h;
    input.erase_front(int(header_size));
    const int n = int(h.length);
    if (masked) {
        netbuf body(input, 0, n);
        websocket_frame_header_13::apply_masking_key(payload, body, key);
        input.erase_front(n);
    } else if (input.size() == n) {
        if (payload.empty())
            payload.swap(input);
        else
            payload.append_move(input);
    } else {
        payload.append(netbuf(input, 0, n));
        input.erase_front(n);
    }
    return true;
}

}  // namespace tovu
