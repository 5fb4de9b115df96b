#include "tovu-rpt/zstream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "tovu-rpt/exception.h"

namespace tovu {

// One definition for the whole process: the network library tunes it too.
int network_chunk = 65535;

namespace {

const int window_zlib = 15;
const int window_gzip = 31;
// zlib counts input in 32 bits; longer pieces go in slices.
const size_t max_slice = size_t(1) << 30;

// Room to ask for with n input bytes still unconsumed: small inputs need
// little (deflate's worst case is about 5% plus a few bytes), large ones and
// finishing get one network piece at a time.
int room_for(uInt n) {
    const uint64_t small = uint64_t(n) * 105 / 100 + 12;
    return n != 0 && small < uint64_t(network_chunk) ? int(small) : network_chunk;
}

// Inflating usually grows the data: room for four times the input (within
// one network piece) saves calls and pieces of output.
int inflate_room_for(uInt n) {
    const uint64_t grown = uint64_t(n) * 4;
    return std::max(room_for(n), grown < uint64_t(network_chunk) ? int(grown) : network_chunk);
}

// Writable room at the back of out; keeps the buffer's size inside its
// signed 32-bit range (the buffer may hand out a whole free chunk tail, at
// most a megabyte).
void room(netbuf& out, int wish, char*& data, int& length, const char* operation) {
    if (out.size() > INT_MAX - (4 << 20))
        throw exception::function(operation);
    out.wish_allocate_back(wish, data, length);
}

}  // namespace

zlib_compress::zlib_compress(bool gzip) : m_stream(new z_stream()) {
    if (deflateInit2(m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? window_gzip : window_zlib,
                     8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete m_stream;
        throw exception::function("zlib_compress");
    }
}

zlib_compress::~zlib_compress() {
    deflateEnd(m_stream);
    delete m_stream;
}

void zlib_compress::push(netbuf& out, const char* data, size_t len) {
    // An empty piece has nothing to add; deflate would call a repeated empty
    // call "no progress" and fail.
    while (len) {
        const size_t slice = std::min(len, max_slice);
        m_stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        m_stream->avail_in = uInt(slice);
        m_stream->avail_out = 0;
        do {
            char* p;
            int got;
            room(out, room_for(m_stream->avail_in), p, got, "push");
            m_stream->next_out = reinterpret_cast<Bytef*>(p);
            m_stream->avail_out = uInt(got);
            const int ret = deflate(m_stream, Z_NO_FLUSH);
            out.erase_back(int(m_stream->avail_out));
            if (ret != Z_OK)
                throw exception::function("push");
        } while (m_stream->avail_out == 0);
        data += slice;
        len -= slice;
    }
}

void zlib_compress::push(netbuf& out, const netbuf& in) {
    for (netbuf::iterator it(in); it.valid(); it.next()) {
        const char* p;
        int n;
        it.get(p, n);
        push(out, p, size_t(n));
    }
}

void zlib_compress::run(netbuf& out, int flush, const char* operation) {
    m_stream->next_in = nullptr;
    m_stream->avail_in = 0;
    do {
        char* p;
        int got;
        room(out, room_for(0), p, got, operation);
        m_stream->next_out = reinterpret_cast<Bytef*>(p);
        m_stream->avail_out = uInt(got);
        const int ret = deflate(m_stream, flush);
        out.erase_back(int(m_stream->avail_out));
        // A flush with nothing new to write reports no progress; a finish
        // reports the end.
        if (ret != Z_OK && ret != (flush == Z_FINISH ? Z_STREAM_END : Z_BUF_ERROR))
            throw exception::function(operation);
    } while (m_stream->avail_out == 0);
}

void zlib_compress::flush(netbuf& out) { run(out, Z_SYNC_FLUSH, "flush"); }

void zlib_compress::finish(netbuf& out) { run(out, Z_FINISH, "finish"); }

void zlib_compress::set_level(netbuf& out, int level) {
    if (level == m_level)
        return;
    // deflateParams compresses what is pending into the output it is
    // given: a block boundary first leaves it nothing to write.
    run(out, Z_BLOCK, "set_level");
    char* p;
    int got;
    room(out, room_for(0), p, got, "set_level");
    m_stream->next_out = reinterpret_cast<Bytef*>(p);
    m_stream->avail_out = uInt(got);
    const int ret = deflateParams(m_stream, level, Z_DEFAULT_STRATEGY);
    out.erase_back(int(m_stream->avail_out));
    if (ret != Z_OK)
        throw exception::function("set_level");
    m_level = level;
}

zlib_decompress::zlib_decompress(bool gzip, size_t limit) : zlib_decompress(gzip, limit, true) {}

zlib_decompress::zlib_decompress(bool gzip, size_t limit, bool verify) : m_stream(new z_stream()), m_limit(limit) {
    if (inflateInit2(m_stream, gzip ? window_gzip : window_zlib) != Z_OK ||
        (!verify && inflateValidate(m_stream, 0) != Z_OK)) {
        inflateEnd(m_stream);
        delete m_stream;
        throw exception::function("zlib_decompress");
    }
}

zlib_decompress::~zlib_decompress() {
    inflateEnd(m_stream);
    delete m_stream;
}

bool zlib_decompress::push(netbuf& out, const char* data, size_t len) {
    if (m_ended)
        return false;
    do {
        const size_t slice = std::min(len, max_slice);
        m_stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        m_stream->avail_in = uInt(slice);
        data += slice;
        len -= slice;
        for (;;) {
            char* p;
            int got;
            room(out, inflate_room_for(m_stream->avail_in), p, got, "push");
            // One byte past the cap is offered so that output beyond it shows.
            const size_t allowance = m_limit - m_total;
            const uInt offered = allowance < size_t(got) ? uInt(allowance + 1) : uInt(got);
            m_stream->next_out = reinterpret_cast<Bytef*>(p);
            m_stream->avail_out = offered;
            const int ret = inflate(m_stream, Z_NO_FLUSH);
            const uInt produced = offered - m_stream->avail_out;
            out.erase_back(got - int(produced));
            m_total += produced;
            // The cap first: corrupt data right after it must not leave
            // the extra byte behind.
            if (m_total > m_limit) {
                out.erase_back(int(m_total - m_limit));
                m_total = m_limit;
                throw exception::function("push");
            }
            if (ret == Z_STREAM_END)
                m_ended = true;
            if (ret != Z_STREAM_END && ret != Z_OK && ret != Z_BUF_ERROR)
                throw exception::function("push");
            if (m_stream->avail_out != 0)
                break;
        }
    } while (len && !m_ended);
    return true;
}

bool zlib_decompress::push(netbuf& out, const netbuf& in) {
    if (m_ended)
        return false;
    for (netbuf::iterator it(in); it.valid(); it.next()) {
        const char* p;
        int n;
        it.get(p, n);
        push(out, p, size_t(n));
    }
    return true;
}

}  // namespace tovu
