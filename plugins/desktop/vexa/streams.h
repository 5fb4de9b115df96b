// The codec's byte streams: restartable readers over received bytes, writers
// into large reserved netbuf windows, and one zlib state per connection and
// direction that compressed blocks of the whole connection continue.
//
// A reader that runs out of bytes throws vexa::incomplete before touching
// them; the caller waits for more and parses the message again from its first
// byte, because the window still begins there until consume().
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/tovu_abi.h"

struct z_stream_s;

namespace vexa {

// Thrown when a message is not wholly there yet; never an error by itself.
struct incomplete {
    uint32_t code = 0;
};

class stream_in {
public:
    virtual ~stream_in();
    // Unread bytes in the window; throws incomplete when fewer than n.
    virtual uint64_t check(uint64_t n, bool wait = true) = 0;
    virtual bool consume() = 0;

    uint8_t read_u8();
    // Compact-aware: a compact integer (low 16 bits kept) when compact is set.
    uint16_t read_u16();
    uint32_t read_u32();
    uint32_t read_u32_plain();
    uint32_t read_compact_u32();
    // Copies what is there, then throws incomplete if the run is not whole.
    void read_bytes(void* buffer, size_t count);
    void skip(size_t count);
    // A plain U32 length, then the bytes; a length above max is refused.
    std::string read_string(uint32_t max);
    tovu_abi::Rect read_rect();
    tovu_abi::Point read_point();
    void read_rect_header(tovu_abi::Rect& rect, int32_t& encoding);
    void read_version(int& major, int& minor);
    // The bytes at the read position, check(n) done.
    const uint8_t* peek(uint64_t n) {
        check(n);
        return pos;
    }

    const uint8_t* pos = nullptr;
    uint8_t compact = 0;
};

class stream_in_mem : public stream_in {
public:
    stream_in_mem() = default;
    stream_in_mem(const void* data, uint64_t length) { set_window(data, length); }
    void set_window(const void* data, uint64_t length);
    uint64_t check(uint64_t n, bool wait = true) override;
    bool consume() override { return true; }
    uint64_t remaining() const { return uint64_t(end - pos); }
    // After an incomplete: how many bytes from the window's start the failed
    // read needed, so a caller can wait until that many are there.
    uint64_t wanted() const { return m_wanted; }

    uint64_t length = 0;
    const uint8_t* end = nullptr;

private:
    const uint8_t* m_begin = nullptr;
    uint64_t m_wanted = 0;
};

class stream_in_nb : public stream_in_mem {
public:
    // The whole content of source, made contiguous; null or empty: no window.
    void set_source(netbuf* source);
    // Drops the bytes read since the window was set from the source.
    bool consume() override;

    netbuf* source = nullptr;

private:
    const uint8_t* m_start = nullptr;
};

class zlib_stream : public tovu::refc_obj_class {
public:
    enum type_t { none = 0, inflate = 1, deflate = 2 };
    zlib_stream();
    ~zlib_stream() override;
    zlib_stream(const zlib_stream&) = delete;
    zlib_stream& operator=(const zlib_stream&) = delete;

    void init(int type);
    void end();
    void compress(netbuf& out, const void* data, size_t length);
    void compress_flush(netbuf& out, int flush);
    // limit caps the bytes this call may append; more throws "decompress".
    void decompress(netbuf& out, const void* data, size_t length, int flush,
                    size_t limit = SIZE_MAX);
    // The same into one contiguous buffer from its start, kept by the caller
    // so that its room is reused: it only grows. Returns the bytes made.
    size_t decompress(std::vector<uint8_t>& out, const void* data, size_t length, int flush, size_t limit);
    void reset();
    void copy_from(const zlib_stream* other);
    int type() const { return m_type; }

private:
    z_stream_s* m_z;
    int m_type = none;
};

using zlib_handle = tovu::refc_obj<zlib_stream>;

// One compressed block of a connection's stream: a compact-aware U32 length,
// then that many deflate bytes, inflated in one go by inflate_all().
class stream_in_zip : public stream_in_nb {
public:
    // max_inflated caps what one block may inflate to.
    stream_in_zip(stream_in& source, zlib_handle& zlib, size_t max_inflated = SIZE_MAX);
    uint64_t check(uint64_t n, bool wait = true) override;
    virtual uint64_t inflate_all(uint64_t n, bool wait = true);

private:
    zlib_handle m_zlib;
    netbuf m_inflated;
    stream_in* m_source;
    uint32_t m_pending;
    size_t m_max;
};

class stream_out {
public:
    virtual ~stream_out();
    // Room for at least n bytes; returns the free bytes of the window.
    virtual uint64_t ensure(uint64_t n) = 0;
    virtual void finish() = 0;

    void write_u8(uint8_t v);
    void write_u16(uint16_t v);
    void write_u32(uint32_t v);
    void write_u32_plain(uint32_t v);
    void write_compact_u32(uint32_t v);
    void write_bytes(const void* data, size_t count);
    void write_netbuf(const netbuf& data);
    void write_string(const std::string& s);
    void write_rect(const tovu_abi::Rect& r);
    void write_point(const tovu_abi::Point& p);
    void write_rect_header(const tovu_abi::Rect& r, int32_t encoding);
    void write_version(int major, int minor);

    uint64_t total = 0;
    uint8_t* pos = nullptr;
    uint8_t compact = 0;
};

class stream_out_mem : public stream_out {
public:
    uint64_t free_bytes = 0;
    uint8_t* mark = nullptr;
};

class stream_out_nb : public stream_out_mem {
public:
    static constexpr uint64_t window = 131072;
    uint64_t ensure(uint64_t n) override;
    void finish() override;
    // The bytes written so far; call finish() first.
    netbuf& buffer() { return m_out; }

private:
    void account();
    netbuf m_out;
};

// Deflates netbufs into one connection stream.
class zip_out {
public:
    explicit zip_out(zlib_handle& zlib);
    // Compresses in's chunks in order into out; in is left empty.
    void write(netbuf& in);
    void flush();

    netbuf out;

private:
    zlib_handle m_zlib;
};

// Shortest-form compact integer into buffer (at least 5 bytes); its length.
int encode_compact(uint32_t v, uint8_t* buffer);

}  // namespace vexa
