#include "tovu-rpt/tovu_packet.h"

namespace tovu {

const char* const packet_parse_e = "error parsing packet";
const char* const packet_number_too_big_e = "number too big to be stored in native variable";

}  // namespace tovu

namespace tovu_packet_detail {

namespace {

// Magnitude bytes plus the count byte: at most 9.
int encode(uint64_t magnitude, bool negative, unsigned char* out) {
    int n = 0;
    while (magnitude) {
        out[n++] = static_cast<unsigned char>(magnitude);
        magnitude >>= 8;
    }
    out[n] = static_cast<unsigned char>(n | (negative ? 0x80 : 0));
    return n + 1;
}

uint64_t magnitude_of(const unsigned char* bytes, unsigned count) {
    uint64_t m = 0;
    for (unsigned i = 0; i < count; ++i)
        m |= uint64_t(bytes[i]) << (8 * i);
    return m;
}

uint64_t magnitude_of(int64_t value) {
    // Unsigned negation also covers the most negative value.
    return value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
}

// The magnitude of a negative value may be one above max: the most negative
// value of each width travels too.
bool sign_fits(uint64_t m, bool negative, uint64_t max) { return m <= max + (negative ? 1 : 0); }

int64_t apply_sign(uint64_t m, bool negative, uint64_t max) {
    if (!sign_fits(m, negative, max))
        throw_too_big();
    if (!negative || m == 0)
        return int64_t(m);
    return -int64_t(m - 1) - 1;
}

enum class count_fault { none, parse, too_big };

// The number of magnitude bytes the count byte announces (with the sign
// bit apart for signed values), checked against the bytes left before it
// and the width of the target.
count_fault read_count(unsigned char count_byte, size_t left, int width, bool is_signed, unsigned& count,
                       bool& negative) {
    count = count_byte;
    negative = false;
    if (is_signed) {
        negative = (count_byte & 0x80) != 0;
        count = count_byte & 0x7f;
    }
    if (left < count)
        return count_fault::parse;
    if (count > unsigned(width))
        return count_fault::too_big;
    return count_fault::none;
}

unsigned checked_count(unsigned char count_byte, size_t left, int width, bool is_signed,
                       bool& negative) {
    unsigned count = 0;
    switch (read_count(count_byte, left, width, is_signed, count, negative)) {
        case count_fault::parse:
            throw_parse();
        case count_fault::too_big:
            throw_too_big();
        case count_fault::none:
            break;
    }
    return count;
}

// The netbuf readers remove the count byte before anything is checked. The
// tail is read with one copy: numbers are popped per frame on hot paths.
uint64_t pop_magnitude(netbuf& src, int width, bool is_signed, bool& negative) {
    const int size = src.size();
    if (size == 0)
        throw_parse();
    unsigned char tail[9];
    const int have = size < 9 ? size : 9;
    src.copy_back(tail, have);
    unsigned count;
    try {
        count = checked_count(tail[have - 1], size_t(size - 1), width, is_signed, negative);
    } catch (...) {
        src.erase_back(1);
        throw;
    }
    src.erase_back(int(count) + 1);
    return count == 0 ? 0 : magnitude_of(tail + have - 1 - count, count);
}

// The string readers look in place; the caller removes `used` bytes only
// once the value is accepted.
uint64_t peek_magnitude(const std::string& src, int width, bool is_signed, bool& negative,
                        size_t& used) {
    if (src.empty())
        throw_parse();
    const unsigned count = checked_count(static_cast<unsigned char>(src.back()), src.size() - 1, width,
                                         is_signed, negative);
    used = count + 1;
    return magnitude_of(reinterpret_cast<const unsigned char*>(src.data()) + src.size() - used,
                        count);
}

}  // namespace

void throw_parse() { throw tovu::exception(tovu::packet_parse_e); }
void throw_too_big() { throw tovu::exception(tovu::packet_number_too_big_e); }

namespace {

void append_encoded(netbuf& dst, uint64_t magnitude, bool negative) {
    unsigned char b[9];
    dst.append(b, encode(magnitude, negative, b));
}

void append_encoded(std::string& dst, uint64_t magnitude, bool negative) {
    unsigned char b[9];
    dst.append(reinterpret_cast<const char*>(b), size_t(encode(magnitude, negative, b)));
}

}  // namespace

void push_unsigned(netbuf& dst, uint64_t value) { append_encoded(dst, value, false); }
void push_unsigned(std::string& dst, uint64_t value) { append_encoded(dst, value, false); }
void push_signed(netbuf& dst, int64_t value) { append_encoded(dst, magnitude_of(value), value < 0); }
void push_signed(std::string& dst, int64_t value) { append_encoded(dst, magnitude_of(value), value < 0); }

uint64_t pop_unsigned(netbuf& src, int width) {
    bool negative;
    return pop_magnitude(src, width, false, negative);
}

uint64_t pop_unsigned(std::string& src, int width) {
    bool negative;
    size_t used;
    uint64_t m = peek_magnitude(src, width, false, negative, used);
    src.resize(src.size() - used);
    return m;
}

int64_t pop_signed(netbuf& src, int width, uint64_t max) {
    bool negative;
    uint64_t m = pop_magnitude(src, width, true, negative);
    return apply_sign(m, negative, max);
}

int64_t pop_signed(std::string& src, int width, uint64_t max) {
    bool negative;
    size_t used;
    uint64_t m = peek_magnitude(src, width, true, negative, used);
    int64_t v = apply_sign(m, negative, max);
    src.resize(src.size() - used);
    return v;
}

bool peek_signed_back(const unsigned char* data, size_t size, int width, uint64_t max, int64_t& value,
                      size_t& used) {
    unsigned count = 0;
    bool negative = false;
    if (size == 0 || read_count(data[size - 1], size - 1, width, true, count, negative) != count_fault::none)
        return false;
    const uint64_t m = magnitude_of(data + size - 1 - count, count);
    if (!sign_fits(m, negative, max))
        return false;
    value = apply_sign(m, negative, max);
    used = count + 1;
    return true;
}

void append_bytes(std::string& dst, const netbuf& value) {
    dst.reserve(dst.size() + size_t(value.size()));
    for (netbuf::iterator it(value); it.valid(); it.next()) {
        const char* d;
        int n;
        it.get(d, n);
        dst.append(d, size_t(n));
    }
}

}  // namespace tovu_packet_detail

using namespace tovu_packet_detail;

namespace {

bool bool_of(char c) {
    if (c != 'T' && c != 'F')
        throw_parse();
    return c == 'T';
}

}  // namespace

// As with numbers, the netbuf reader removes the byte before it is checked.
void tovu_packet<bool>::pop(netbuf& src, bool& value) {
    if (src.empty())
        throw_parse();
    char c;
    src.take_back(&c, 1);
    value = bool_of(c);
}

void tovu_packet<bool>::pop(std::string& src, bool& value) {
    if (src.empty())
        throw_parse();
    value = bool_of(src.back());
    src.pop_back();
}

void tovu_packet<std::string>::push(netbuf& dst, const std::string& value) {
    dst.append(value);
    push_unsigned(dst, value.size());
}

void tovu_packet<std::string>::push(std::string& dst, const std::string& value) {
    uint64_t n = value.size();  // read first: value may be dst
    dst.append(value);
    push_unsigned(dst, n);
}

void tovu_packet<std::string>::pop(netbuf& src, std::string& value) {
    uint64_t n = pop_unsigned(src, 8);
    if (n > uint64_t(src.size()))
        throw_parse();
    value.resize(size_t(n));
    src.take_back(&value[0], int(n));
}

void tovu_packet<std::string>::pop(std::string& src, std::string& value) {
    uint64_t n = pop_unsigned(src, 8);
    if (n > src.size())
        throw_parse();
    size_t at = src.size() - size_t(n);
    if (&src == &value) {
        value.erase(0, at);
        return;
    }
    value.assign(src, at, size_t(n));
    src.resize(at);
}

void tovu_packet<const char*>::push(netbuf& dst, const char* value) {
    int n = int(std::strlen(value));
    dst.append(value, n);
    push_signed(dst, n);
}

void tovu_packet<const char*>::push(std::string& dst, const char* value) {
    int n = int(std::strlen(value));
    dst.append(value, size_t(n));
    push_signed(dst, n);
}

void tovu_packet<netbuf>::push(netbuf& dst, const netbuf& value) {
    int n = value.size();  // read first: value may be dst
    dst.append(value);
    push_signed(dst, n);
}

void tovu_packet<netbuf>::push(std::string& dst, const netbuf& value) {
    append_bytes(dst, value);
    push_signed(dst, value.size());
}

void tovu_packet<netbuf>::pop(netbuf& src, netbuf& value) {
    int64_t n = pop_signed(src, 4, INT32_MAX);
    if (n < 0 || n > src.size())
        throw_parse();
    int at = src.size() - int(n);
    netbuf view(src, at, int(n));
    src.erase_back(int(n));
    value.swap(view);
}

void tovu_packet<netbuf>::pop(std::string& src, netbuf& value) {
    int64_t n = pop_signed(src, 4, INT32_MAX);
    if (n < 0 || uint64_t(n) > src.size())
        throw_parse();
    size_t at = src.size() - size_t(n);
    netbuf copy = netbuf::from_buffer(src.data() + at, int(n));
    src.resize(at);
    value.swap(copy);
}

namespace tovu {

void vint_push(netbuf& dst, unsigned long long value, bool at_back) {
    unsigned char b[10];
    int n = 0;
    do {
        unsigned char group = value & 0x7f;
        value >>= 7;
        if (value)
            group |= 0x80;
        b[n++] = group;
    } while (value);
    if (at_back)
        dst.append(b, n);
    else
        dst.prepend(b, n);
}

bool vint_read_front(const netbuf& src, unsigned long long& value, int& length) {
    value = 0;
    length = 0;
    for (netbuf::iterator it(src); it.valid(); it.next()) {
        const char* d;
        int n;
        it.get(d, n);
        for (int i = 0; i < n; ++i) {
            unsigned char b = static_cast<unsigned char>(d[i]);
            // Group bits beyond bit 63 (of the tenth byte) are dropped.
            value |= (unsigned long long)(b & 0x7f) << (7 * length);
            ++length;
            if (!(b & 0x80))
                return true;
            if (7 * length >= 64)
                throw exception::function("vint_read_front");
        }
    }
    return false;
}

bool vint_pop_front(netbuf& src, unsigned long long& value) {
    int length;
    if (!vint_read_front(src, value, length))
        return false;
    src.erase_front(length);
    return true;
}

netbuf packetize(const netbuf& msg) {
    netbuf framed(msg);
    uint32_t n = uint32_t(msg.size());
    unsigned char* h = reinterpret_cast<unsigned char*>(framed.allocate_front(4));
    h[0] = static_cast<unsigned char>(n >> 24);
    h[1] = static_cast<unsigned char>(n >> 16);
    h[2] = static_cast<unsigned char>(n >> 8);
    h[3] = static_cast<unsigned char>(n);
    return framed;
}

bool depacketize(netbuf* stream, netbuf& msg) {
    if (!stream || stream->size() < 4)
        return false;
    unsigned char h[4];
    stream->copy_front(h, 4);
    // 64-bit: a length near 2^32 must not wrap the comparison.
    uint64_t n = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
    if (uint64_t(stream->size()) < 4 + n)
        return false;
    netbuf body(*stream, 4, int(n));
    stream->erase_front(4 + int(n));
    msg.swap(body);
    return true;
}

}  // namespace tovu
