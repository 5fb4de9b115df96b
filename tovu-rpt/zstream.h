// zlib streams: a sequence of byte pieces into one deflate stream and back,
// written straight into the back of a netbuf.
//
// The constructor's flag picks the wrapper: gzip (header and CRC-32 trailer)
// or zlib (header and Adler-32 trailer). A decompressor accepts only the
// wrapper it was made for. Compression starts at zlib's default level (see
// set_level), with a 32 KiB window and memory level 8.
//
// Failures throw tovu::exception::function with the operation's name; the
// output keeps what was appended before, with no empty room at its back.
#pragma once

#include <cstddef>

#include "tovu-rpt/netbuf.h"

struct z_stream_s;

namespace tovu {

// The size of one network piece. It caps the output room the streams ask
// for at a time.
extern __attribute__((visibility("default"))) int network_chunk;

class zlib_compress {
public:
    // Throws "zlib_compress" when zlib cannot set up the stream.
    explicit zlib_compress(bool gzip);
    ~zlib_compress();
    zlib_compress(const zlib_compress&) = delete;
    zlib_compress& operator=(const zlib_compress&) = delete;

    // Compresses without flushing; appends what zlib releases (often nothing
    // for small pieces). Throws "push", for example after finish.
    void push(netbuf& out, const char* data, size_t len);
    void push(netbuf& out, const netbuf& in);
    // Sync flush: everything pushed so far, ending on a byte boundary, so
    // the receiver can decode it before more arrives. Throws "flush".
    void flush(netbuf& out);
    // Ends the stream: the rest of the data and the trailer. A second finish
    // appends nothing. Throws "finish".
    void finish(netbuf& out);
    // zlib's level (0 stores, 1 to 9, -1 the default) for what is pushed
    // from now on; what was pushed before is compressed at the old level
    // into out. Throws "set_level".
    void set_level(netbuf& out, int level);
    int level() const { return m_level; }

private:
    // One deflate call with room at out's back until zlib leaves room over.
    void run(netbuf& out, int flush, const char* operation);

    z_stream_s* m_stream;
    int m_level = -1;
};

class zlib_decompress {
public:
    // Output cap when the caller gives none.
    static constexpr size_t default_limit = size_t(256) << 20;

    // limit caps the decoded bytes of the whole stream: decoding past it
    // throws "push" with exactly limit bytes appended. Throws
    // "zlib_decompress" when zlib cannot set up the stream.
    explicit zlib_decompress(bool gzip, size_t limit = default_limit);
    // verify false: the trailer's checksum is neither computed nor checked,
    // for a stream whose data carries its own check.
    zlib_decompress(bool gzip, size_t limit, bool verify);
    ~zlib_decompress();
    zlib_decompress(const zlib_decompress&) = delete;
    zlib_decompress& operator=(const zlib_decompress&) = delete;

    // Decodes the piece and appends the result. False, doing nothing, once
    // the end of the stream was decoded by an earlier call; bytes after the
    // end within a piece are dropped. Throws "push" on corrupt data (what was
    // decoded before stays in out). A truncated stream is not reported: it
    // just never ends.
    bool push(netbuf& out, const char* data, size_t len);
    // False at once when the stream had ended before the call; otherwise
    // every view of in is decoded and the result is true.
    bool push(netbuf& out, const netbuf& in);

    // Bytes decoded so far, and a new cap for the stream's total (a stream
    // of many messages caps each one against what it announced).
    size_t total() const { return m_total; }
    void set_limit(size_t limit) { m_limit = limit; }

private:
    z_stream_s* m_stream;
    bool m_ended = false;
    size_t m_limit;
    size_t m_total = 0;
};

}  // namespace tovu
