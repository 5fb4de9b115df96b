#include "plugins/desktop/vexa/streams.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tovu-rpt/exception.h"

namespace vexa {

// ---------------------------------------------------------------------------
// Readers

stream_in::~stream_in() = default;

uint8_t stream_in::read_u8() {
    check(1);
    return *pos++;
}

uint32_t stream_in::read_u32_plain() {
    check(4);
    uint32_t v = uint32_t(pos[0]) << 24 | uint32_t(pos[1]) << 16 | uint32_t(pos[2]) << 8 | pos[3];
    pos += 4;
    return v;
}

uint32_t stream_in::read_compact_u32() {
    if (!compact)
        return read_u32_plain();
    check(1);
    uint8_t b0 = pos[0];
    uint32_t v;
    if (b0 < 0x80) {
        v = b0;
        pos += 1;
    } else if (b0 < 0xC0) {
        check(2);
        v = uint32_t(b0 & 0x3F) << 8 | pos[1];
        pos += 2;
    } else if (b0 < 0xE0) {
        check(3);
        v = uint32_t(b0 & 0x1F) << 16 | uint32_t(pos[1]) << 8 | pos[2];
        pos += 3;
    } else {
        check(5);
        v = uint32_t(pos[1]) << 24 | uint32_t(pos[2]) << 16 | uint32_t(pos[3]) << 8 | pos[4];
        pos += 5;
    }
    return v;
}

uint16_t stream_in::read_u16() {
    if (compact)
        return uint16_t(read_compact_u32());
    check(2);
    uint16_t v = uint16_t(pos[0] << 8 | pos[1]);
    pos += 2;
    return v;
}

uint32_t stream_in::read_u32() { return read_compact_u32(); }

void stream_in::read_bytes(void* buffer, size_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (count) {
        size_t n = size_t(std::min<uint64_t>(check(1), count));
        memcpy(out, pos, n);
        pos += n;
        out += n;
        count -= n;
    }
}

void stream_in::skip(size_t count) {
    check(count);
    pos += count;
}

std::string stream_in::read_string(uint32_t max) {
    uint32_t n = read_u32_plain();
    if (n > max)
        throw tovu::exception("string too long");
    check(n);
    std::string s(reinterpret_cast<const char*>(pos), n);
    pos += n;
    return s;
}

tovu_abi::Rect stream_in::read_rect() {
    tovu_abi::Rect r;
    r.x = read_u16();
    r.y = read_u16();
    r.width = read_u16();
    r.height = read_u16();
    return r;
}

tovu_abi::Point stream_in::read_point() {
    tovu_abi::Point p;
    p.x = read_u16();
    p.y = read_u16();
    return p;
}

void stream_in::read_rect_header(tovu_abi::Rect& rect, int32_t& encoding) {
    rect = read_rect();
    encoding = int32_t(read_compact_u32());
}

void stream_in::read_version(int& major, int& minor) {
    check(12);
    const uint8_t* p = pos;
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    if (memcmp(p, "RFB ", 4) != 0 || p[7] != '.' || p[11] != '\n')
        throw tovu::exception("invalid version");
    for (int i : {4, 5, 6, 8, 9, 10})
        if (!digit(p[i]))
            throw tovu::exception("invalid version");
    major = (p[4] - '0') * 100 + (p[5] - '0') * 10 + (p[6] - '0');
    minor = (p[8] - '0') * 100 + (p[9] - '0') * 10 + (p[10] - '0');
    pos += 12;
}

void stream_in_mem::set_window(const void* data, uint64_t len) {
    pos = m_begin = static_cast<const uint8_t*>(data);
    m_wanted = 0;
    end = pos ? pos + len : nullptr;
    length = pos ? len : 0;
}

uint64_t stream_in_mem::check(uint64_t n, bool) {
    uint64_t left = uint64_t(end - pos);
    if (left < n) {
        m_wanted = uint64_t(pos - m_begin) + n;
        throw incomplete();
    }
    return left;
}

void stream_in_nb::set_source(netbuf* src) {
    source = src;
    if (!src || src->empty()) {
        set_window(nullptr, 0);
    } else {
        const char* data;
        int len;
        src->whole(data, len);
        set_window(data, uint64_t(len));
    }
    m_start = pos;
}

bool stream_in_nb::consume() {
    uint64_t used = uint64_t(pos - m_start);
    if (source && used)
        source->erase_front(int(used));
    length -= used;
    m_start = pos;
    return pos != end;
}

// ---------------------------------------------------------------------------
// zlib

namespace {
// Output room before each library call, as the stream's growth rule says.
int out_window(size_t remaining_in) {
    if (remaining_in == 0)
        return 65536;
    uint64_t w = uint64_t(remaining_in) * 105 / 100 + 1024;
    return w >= 65536 ? 65536 : int(w);
}
}  // namespace

zlib_stream::zlib_stream() : m_z(new z_stream) { memset(m_z, 0, sizeof(z_stream)); }

zlib_stream::~zlib_stream() {
    end();
    delete m_z;
}

void zlib_stream::init(int t) {
    end();
    memset(m_z, 0, sizeof(z_stream));
    if (t == deflate) {
        if (deflateInit(m_z, Z_DEFAULT_COMPRESSION) != Z_OK)
            throw tovu::exception("zlib_stream: deflateInit failed");
    } else if (t == inflate) {
        if (inflateInit(m_z) != Z_OK)
            throw tovu::exception("zlib_stream: inflateInit failed");
    } else {
        throw tovu::exception("zlib_stream: unknown type");
    }
    m_type = t;
}

void zlib_stream::end() {
    if (m_type == deflate)
        deflateEnd(m_z);
    else if (m_type == inflate)
        inflateEnd(m_z);
    m_type = none;
}

void zlib_stream::compress(netbuf& out, const void* data, size_t length) {
    m_z->next_in = static_cast<Bytef*>(const_cast<void*>(data));
    m_z->avail_in = uInt(length);
    for (;;) {
        int room = out_window(m_z->avail_in);
        char* p = out.allocate_back(room);
        m_z->next_out = reinterpret_cast<Bytef*>(p);
        m_z->avail_out = uInt(room);
        int r = ::deflate(m_z, Z_NO_FLUSH);
        int left = int(m_z->avail_out);
        out.erase_back(left);
        if (r != Z_OK && !(r == Z_BUF_ERROR && m_z->avail_in == 0))
            throw tovu::exception::function("compress");
        if (left > 0 && m_z->avail_in == 0)
            break;
    }
}

void zlib_stream::compress_flush(netbuf& out, int flush) {
    m_z->next_in = nullptr;
    m_z->avail_in = 0;
    for (;;) {
        char* p = out.allocate_back(65536);
        m_z->next_out = reinterpret_cast<Bytef*>(p);
        m_z->avail_out = 65536;
        int r = ::deflate(m_z, flush);
        int left = int(m_z->avail_out);
        out.erase_back(left);
        if (r != Z_OK && r != Z_BUF_ERROR)
            throw tovu::exception::function("compress_flush");
        if (left > 0)
            break;
    }
}

void zlib_stream::decompress(netbuf& out, const void* data, size_t length, int flush,
                             size_t limit) {
    m_z->next_in = static_cast<Bytef*>(const_cast<void*>(data));
    m_z->avail_in = uInt(length);
    size_t produced = 0;
    for (;;) {
        int room = out_window(m_z->avail_in);
        char* p = out.allocate_back(room);
        m_z->next_out = reinterpret_cast<Bytef*>(p);
        m_z->avail_out = uInt(room);
        int r = ::inflate(m_z, flush);
        int left = int(m_z->avail_out);
        out.erase_back(left);
        produced += size_t(room - left);
        if (r != Z_OK && r != Z_BUF_ERROR)
            throw tovu::exception::function("decompress");
        // A peer's block may not inflate to more than its receiver can use.
        if (produced > limit)
            throw tovu::exception::function("decompress");
        if (left > 0)
            break;
    }
}

size_t zlib_stream::decompress(std::vector<uint8_t>& out, const void* data, size_t length, int flush,
                               size_t limit) {
    m_z->next_in = static_cast<Bytef*>(const_cast<void*>(data));
    m_z->avail_in = uInt(length);
    size_t produced = 0;
    for (;;) {
        if (out.size() - produced < 65536) {
            size_t grown = std::max(out.size() * 2, produced + 65536);
            if (limit < SIZE_MAX - 65536)
                grown = std::min(grown, limit + 65536);
            out.resize(grown);
        }
        const size_t room = std::min<size_t>(out.size() - produced, 1u << 30);
        m_z->next_out = out.data() + produced;
        m_z->avail_out = uInt(room);
        int r = ::inflate(m_z, flush);
        const size_t left = m_z->avail_out;
        produced += room - left;
        if (r != Z_OK && r != Z_BUF_ERROR)
            throw tovu::exception::function("decompress");
        // A peer's block may not inflate to more than its receiver can use.
        if (produced > limit)
            throw tovu::exception::function("decompress");
        if (left > 0)
            return produced;
    }
}

void zlib_stream::reset() {
    if (m_type == deflate) {
        netbuf scratch;
        compress_flush(scratch, Z_FULL_FLUSH);
        if (deflateReset(m_z) != Z_OK)
            throw tovu::exception("zlib_stream: deflateReset failed");
    } else if (m_type == inflate) {
        netbuf scratch;
        decompress(scratch, nullptr, 0, Z_SYNC_FLUSH);
    }
}

void zlib_stream::copy_from(const zlib_stream* other) {
    if (!other)
        return;
    end();
    memset(m_z, 0, sizeof(z_stream));
    if (other->m_type == deflate) {
        if (deflateCopy(m_z, other->m_z) != Z_OK)
            throw tovu::exception("zlib_stream: deflateInit failed");
    } else if (other->m_type == inflate) {
        if (inflateCopy(m_z, other->m_z) != Z_OK)
            throw tovu::exception("zlib_stream: inflateInit failed");
    }
    m_type = other->m_type;
}

stream_in_zip::stream_in_zip(stream_in& source, zlib_handle& zlib, size_t max_inflated)
    : m_source(&source), m_max(max_inflated) {
    compact = 0;
    if (!zlib) {
        zlib = zlib_handle(new zlib_stream);
        zlib->init(zlib_stream::inflate);
    }
    m_zlib = zlib;
    m_pending = source.read_compact_u32();
}

uint64_t stream_in_zip::inflate_all(uint64_t n, bool wait) {
    if (m_pending) {
        m_source->check(m_pending);
        m_inflated.clear();
        m_zlib->decompress(m_inflated, m_source->pos, m_pending, Z_SYNC_FLUSH, m_max);
        m_source->pos += m_pending;
        m_pending = 0;
        set_source(&m_inflated);
    }
    return stream_in_mem::check(n, wait);
}

uint64_t stream_in_zip::check(uint64_t n, bool wait) {
    if (m_pending)
        return inflate_all(n, wait);
    return stream_in_mem::check(n, wait);
}

// ---------------------------------------------------------------------------
// Writers

stream_out::~stream_out() = default;

void stream_out::write_u8(uint8_t v) {
    ensure(1);
    *pos++ = v;
}

void stream_out::write_u32_plain(uint32_t v) {
    ensure(4);
    pos[0] = uint8_t(v >> 24);
    pos[1] = uint8_t(v >> 16);
    pos[2] = uint8_t(v >> 8);
    pos[3] = uint8_t(v);
    pos += 4;
}

int encode_compact(uint32_t v, uint8_t* b) {
    if (v < 0x80) {
        b[0] = uint8_t(v);
        return 1;
    }
    if (v < 0x4000) {
        b[0] = uint8_t(v >> 8 | 0x80);
        b[1] = uint8_t(v);
        return 2;
    }
    if (v < 0x200000) {
        b[0] = uint8_t(v >> 16 | 0xC0);
        b[1] = uint8_t(v >> 8);
        b[2] = uint8_t(v);
        return 3;
    }
    b[0] = 0xE0;
    b[1] = uint8_t(v >> 24);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 8);
    b[4] = uint8_t(v);
    return 5;
}

void stream_out::write_compact_u32(uint32_t v) {
    if (!compact) {
        write_u32_plain(v);
        return;
    }
    ensure(5);
    pos += encode_compact(v, pos);
}

void stream_out::write_u16(uint16_t v) {
    if (compact) {
        write_compact_u32(v);
        return;
    }
    ensure(2);
    pos[0] = uint8_t(v >> 8);
    pos[1] = uint8_t(v);
    pos += 2;
}

void stream_out::write_u32(uint32_t v) { write_compact_u32(v); }

void stream_out::write_bytes(const void* data, size_t count) {
    auto* p = static_cast<const uint8_t*>(data);
    while (count) {
        size_t n = size_t(std::min<uint64_t>(ensure(1), count));
        memcpy(pos, p, n);
        pos += n;
        p += n;
        count -= n;
    }
}

void stream_out::write_netbuf(const netbuf& data) {
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        const char* p;
        int n;
        it.get(p, n);
        write_bytes(p, size_t(n));
    }
}

void stream_out::write_string(const std::string& s) {
    write_u32_plain(uint32_t(s.size()));
    write_bytes(s.data(), s.size());
}

void stream_out::write_rect(const tovu_abi::Rect& r) {
    write_u16(uint16_t(r.x));
    write_u16(uint16_t(r.y));
    write_u16(uint16_t(r.width));
    write_u16(uint16_t(r.height));
}

void stream_out::write_point(const tovu_abi::Point& p) {
    write_u16(uint16_t(p.x));
    write_u16(uint16_t(p.y));
}

void stream_out::write_rect_header(const tovu_abi::Rect& r, int32_t encoding) {
    write_rect(r);
    write_compact_u32(uint32_t(encoding));
}

void stream_out::write_version(int major, int minor) {
    char line[16];
    snprintf(line, sizeof line, "RFB %03d.%03d\n", major % 1000, minor % 1000);
    write_bytes(line, 12);
}

void stream_out_nb::account() {
    uint64_t written = uint64_t(pos - mark);
    free_bytes -= written;
    total += written;
    mark = pos;
}

uint64_t stream_out_nb::ensure(uint64_t n) {
    account();
    if (free_bytes < n) {
        if (free_bytes)
            m_out.erase_back(int(free_bytes));
        uint64_t size = (n + window + 1) / window * window;
        pos = mark = reinterpret_cast<uint8_t*>(m_out.allocate_back(int(size)));
        free_bytes = size;
    }
    return free_bytes;
}

void stream_out_nb::finish() {
    account();
    if (free_bytes)
        m_out.erase_back(int(free_bytes));
    pos = mark = nullptr;
    free_bytes = 0;
}

zip_out::zip_out(zlib_handle& zlib) {
    if (!zlib) {
        zlib = zlib_handle(new zlib_stream);
        zlib->init(zlib_stream::deflate);
    }
    m_zlib = zlib;
}

void zip_out::write(netbuf& in) {
    for (netbuf::iterator it(in); it.valid(); it.next()) {
        const char* p;
        int n;
        it.get(p, n);
        m_zlib->compress(out, p, size_t(n));
    }
    in.clear();
}

void zip_out::flush() { m_zlib->compress_flush(out, Z_SYNC_FLUSH); }

}  // namespace vexa
