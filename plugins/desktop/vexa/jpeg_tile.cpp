/*
 * Encodes rectangles of a frame as JPEG and decodes them again, with each compressed tile cut into
 * three parts so that the first two can be reused. On the way out, encode_jpeg fills the
 * compressor's buffer and scan_jpeg_offsets finds the cut points; write_payload then decides from
 * last_key and tables_sent which parts to send, so it has to follow a successful encode. On the
 * way in, decode_jpeg picks new or cached parts, patches the tile's size into the first and feeds
 * all three to libjpeg as one stream. Library errors leave the C code by longjmp and become
 * exceptions only once the frames with setjmp have returned.
 */
#include "plugins/desktop/vexa/jpeg_tile.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/desktop/vexa/streams.h"

namespace vexa {

namespace {

struct error_mgr {
    // Must stay the first member: error_exit gets a jpeg_error_mgr pointer and casts it back to
    // the whole struct to reach jump.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. Jumping to
// the setjmp in compress or decompress turns the error into a return value there.
void error_exit(j_common_ptr c) { longjmp(reinterpret_cast<error_mgr*>(c->err)->jump, 1); }
// Replaces the default, which prints to stderr; callers learn of a failure from the exception
// alone.
void output_message(j_common_ptr) {}

// jpeg_std_error fills in the whole table, so the two replacements have to be stored after it.
void setup_errors(error_mgr& e) {
    jpeg_std_error(&e.pub);
    e.pub.error_exit = &error_exit;
    e.pub.output_message = &output_message;
}

// The gaps in 0xC0 to 0xCF are markers that are not frame headers: 0xC4 defines Huffman tables,
// 0xC8 is reserved and 0xCC sets arithmetic coding conditions.
bool is_sof(uint8_t m) {
    return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
           (m >= 0xCD && m <= 0xCF);
}

}  // namespace

rect_sink::~rect_sink() = default;

// Walks the marker segments from the start of image up to the start of scan, jumping over each by
// its length field. An offset of 0 means not found, which is unambiguous because the
// start-of-image marker occupies the first two bytes. scan_offset is set only when the walk
// reaches the scan, so it also tells a complete walk from one cut short.
jpeg_offsets scan_jpeg_offsets(const uint8_t* d, size_t n) {
    static const tovu::fmt_dbg dbg("jpeg_dbg");
    jpeg_offsets o;
    if (n < 2 || d[0] != 0xFF || d[1] != 0xD8)
        return o;
    size_t p = 2;
    for (;;) {
        size_t skipped = 0;
        // Anything before the next 0xFF is stray data: it is stepped over and reported, not
        // treated as an error.
        while (p < n && d[p] != 0xFF) {
            ++p;
            ++skipped;
        }
        // A marker may be preceded by any number of 0xFF fill bytes. The loop stops on the last of
        // them, so d[p + 1] is the marker code.
        while (p + 1 < n && d[p + 1] == 0xFF)
            ++p;
        if (p + 1 >= n)
            return o;
        if (skipped)
            dbg.fmt_verbose("Warning: garbage data found in JPEG file");
        size_t marker_pos = p;
        uint8_t m = d[p + 1];
        p += 2;
        if (m == 0xDA) {
            o.scan_offset = uint32_t(marker_pos);
            return o;
        }
        if (m == 0xD9)
            return o;
        // 0x01 and the restart markers 0xD0 to 0xD7 have no length field; reading one would take
        // the following bytes for a length and lose the position.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7))
            continue;  // markers without a segment
        if (p + 2 > n)
            return o;
        // The length is big-endian and counts its own two bytes but not the marker, so a value
        // under 2 is impossible and p + len is the next segment.
        size_t len = size_t(d[p]) << 8 | d[p + 1];
        if (len < 2)
            return o;  // "Erroneous JPEG marker length"
        if (p + len > n)
            return o;  // "Premature EOF in JPEG file"
        if (is_sof(m)) {
            // A frame header has 8 fixed bytes, length included, and 3 for each component: with
            // three components the length must be 17. Testing len < 8 first keeps d[p + 7], the
            // component count, inside the segment.
            if (len < 8 || len != 8 + 3 * size_t(d[p + 7]))
                return o;  // "Bogus SOF marker length"
            // Skips the marker (2), the length (2) and the sample precision (1) to reach the
            // height, which the width follows. A marker at 158 gives 163.
            o.sof_size_offset = uint32_t(marker_pos + 2 + 3);
        } else if (m == 0xC4 && !o.tables_offset) {
            // Only the first Huffman segment counts, since part B runs from there to the scan and
            // takes in the later ones.
            o.tables_offset = uint32_t(marker_pos);
        }
        p += len;
    }
}

// ---------------------------------------------------------------------------
// Compression

struct jpeg_compressor::impl {
    jpeg_compress_struct cinfo;
    error_mgr err;
    jpeg_destination_mgr dest;
    netbuf* out = nullptr;
    static const int step = 8192;
    // The standard Huffman tables as the library first set them: an
    // optimised tile leaves its own tables in the object, and later
    // unoptimised tiles must use the ones the viewer has cached.
    JHUFF_TBL std_dc[2], std_ac[2];
    bool have_std = false;

    // Saves the tables on the first call and copies them back on later ones. It has to run after
    // jpeg_set_defaults, which allocates them, and on the first call before any optimised
    // compression has replaced their contents.
    void restore_std_tables() {
        for (int i = 0; i < 2; ++i) {
            if (!have_std) {
                std_dc[i] = *cinfo.dc_huff_tbl_ptrs[i];
                std_ac[i] = *cinfo.ac_huff_tbl_ptrs[i];
            } else {
                *cinfo.dc_huff_tbl_ptrs[i] = std_dc[i];
                *cinfo.ac_huff_tbl_ptrs[i] = std_ac[i];
            }
        }
        have_std = true;
    }

    static impl* of(j_compress_ptr c) { return static_cast<impl*>(c->client_data); }
    // Starts each image with an empty buffer and one step of space, so the previous tile's bytes
    // are gone as soon as compression starts.
    static void init_destination(j_compress_ptr c) {
        impl* s = of(c);
        s->out->clear();
        s->dest.next_output_byte = reinterpret_cast<JOCTET*>(s->out->allocate_back(step));
        s->dest.free_in_buffer = step;
    }
    // libjpeg calls this when the buffer is full and expects all of it to be taken, whatever
    // free_in_buffer says. The full step simply stays in out and another is added behind it.
    static boolean empty_output_buffer(j_compress_ptr c) {
        impl* s = of(c);
        s->dest.next_output_byte = reinterpret_cast<JOCTET*>(s->out->allocate_back(step));
        s->dest.free_in_buffer = step;
        return TRUE;
    }
    static void term_destination(j_compress_ptr c) {
        impl* s = of(c);
        // Gives back the unused end of the last step, so that out holds exactly the image. An
        // image of 10000 bytes takes two steps, 16384 bytes, and 6384 are erased.
        s->out->erase_back(int(s->dest.free_in_buffer));
        s->dest.free_in_buffer = 0;
    }

    // No C++ object lives in this frame: the library's errors jump back here.
    bool compress(const uint8_t* pixels, int stride, const tovu_abi::Rect& r, int quality, int hs,
                  int vs, bool optimize, J_COLOR_SPACE layout) {
        // Has to be armed before the first library call that can fail. Aborting rather than
        // destroying keeps cinfo usable for the next tile.
        if (setjmp(err.jump)) {
            jpeg_abort_compress(&cinfo);
            return false;
        }
        cinfo.image_width = JDIMENSION(r.width < 0 ? 0 : r.width);
        cinfo.image_height = JDIMENSION(r.height < 0 ? 0 : r.height);
        cinfo.input_components = 4;
        cinfo.in_color_space = layout;
        // Reads in_color_space, so that is set above, and resets quality, DCT method, sampling and
        // optimize_coding, so those are set below.
        jpeg_set_defaults(&cinfo);
        restore_std_tables();
        // TRUE limits the quantiser steps to 255, as baseline JPEG requires.
        jpeg_set_quality(&cinfo, quality, TRUE);
        // Also sets its own sampling factors, so the caller's have to be stored after this call.
        jpeg_set_colorspace(&cinfo, JCS_YCbCr);
        cinfo.dct_method = JDCT_IFAST;
        cinfo.comp_info[0].h_samp_factor = hs;
        cinfo.comp_info[0].v_samp_factor = vs;
        for (int i = 1; i < 3; ++i)
            cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
        cinfo.optimize_coding = optimize ? TRUE : FALSE;
        jpeg_start_compress(&cinfo, TRUE);
        // base is moved right by r.x pixels only; r.y enters the row address below, where 64-bit
        // arithmetic keeps row times stride from overflowing an int.
        const uint8_t* base = pixels + size_t(r.x) * 4;
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW rows[8];
            JDIMENSION n = cinfo.image_height - cinfo.next_scanline;
            // Rows go in by groups of up to 8: a height of 20 is written as 8, 8 and 4.
            if (n > 8)
                n = 8;
            for (JDIMENSION i = 0; i < n; ++i)
                rows[i] = const_cast<JSAMPROW>(base + (int64_t(r.y) + cinfo.next_scanline + i) * stride);
            jpeg_write_scanlines(&cinfo, rows, n);
        }
        jpeg_finish_compress(&cinfo);
        return true;
    }
};

// The error manager has to be in place before jpeg_create_compress, which can already report
// errors. That call clears most of cinfo, so the destination is attached after it.
jpeg_compressor::jpeg_compressor() : m_impl(new impl) {
    impl& s = *m_impl;
    setup_errors(s.err);
    s.cinfo.err = &s.err.pub;
    jpeg_create_compress(&s.cinfo);
    s.cinfo.client_data = &s;
    s.dest.init_destination = &impl::init_destination;
    s.dest.empty_output_buffer = &impl::empty_output_buffer;
    s.dest.term_destination = &impl::term_destination;
    s.cinfo.dest = &s.dest;
    s.out = &m_data;
}

// Defined here, where impl is a complete type. The library's own memory is released first, while
// m_impl still holds cinfo.
jpeg_compressor::~jpeg_compressor() { jpeg_destroy_compress(&m_impl->cinfo); }

void encode_jpeg(jpeg_compressor& c, const uint8_t* pixels, int stride, const tovu_abi::Rect& rect, int quality, int hs, int vs, bool optimize, const PixelFormat& pf) {
    // Cleared first, so that a failed encode does not leave the previous tile's offsets beside new
    // data.
    c.offsets = jpeg_offsets();
    if (pf.bpp != 32)
        throw tovu::exception("JPEG encode failure");
    // Blue in the lowest byte is the default, and also what an unrecognised layout is encoded as
    // after the log message.
    J_COLOR_SPACE layout = JCS_EXT_BGRX;
    if (pf.blue_shift == 16 && pf.green_shift == 8 && pf.red_shift == 0) {
        layout = JCS_EXT_RGBX;
    } else if (!(pf.blue_shift == 0 && pf.green_shift == 8 && pf.red_shift == 16)) {
        static const tovu::fmt_dbg log("jpeg");
        log.fmt_verbose("unknown input format");
    }
    if (!c.m_impl->compress(pixels, stride, rect, quality, hs, vs, optimize, layout))
        throw tovu::exception("JPEG encode failure");
    const char* data;
    int n;
    c.m_data.whole(data, n);
    c.offsets = scan_jpeg_offsets(reinterpret_cast<const uint8_t*>(data), size_t(n));
}

// Writes a flags byte, then the parts the viewer lacks, then the scan. Each part's mode is 0 to
// reuse the cached one, 1 to use the sent one once, or 2 to send and cache it. A first unoptimised
// tile has both modes 2, so flags is 2 | 2 << 2 = 10; the next with the same settings has 0 and
// carries just the scan.
void jpeg_compressor::write_payload(stream_out& out, int quality, int hs, int vs, bool optimize) {
    // Part A depends on quality and sampling, so a change in any of them resends it. Tile size
    // also sits in part A but is not in the key, because the viewer patches it in.
    const int32_t key = jpeg_settings_key(quality, hs, vs);
    const int mode_a = key != last_key ? 2 : 0;
    // Optimised tables fit this one tile, so they go as mode 1 and leave the viewer's cached ones
    // alone. For the same reason an optimised tile does not set tables_sent below.
    const int mode_b = optimize ? 1 : tables_sent ? 0 : 2;
    const char* d;
    int n;
    m_data.whole(d, n);
    const auto* p = reinterpret_cast<const uint8_t*>(d);
    out.write_u8(uint8_t(mode_a | mode_b << 2));
    if (mode_a) {
        out.write_u32(offsets.tables_offset);
        out.write_bytes(p, offsets.tables_offset);
        out.write_u32(offsets.sof_size_offset);
    }
    if (mode_b) {
        out.write_u32(offsets.scan_offset - offsets.tables_offset);
        out.write_bytes(p + offsets.tables_offset, offsets.scan_offset - offsets.tables_offset);
    }
    out.write_u32(uint32_t(n) - offsets.scan_offset);
    out.write_bytes(p + offsets.scan_offset, uint32_t(n) - offsets.scan_offset);
    last_key = key;
    if (!optimize)
        tables_sent = 1;
}

// ---------------------------------------------------------------------------
// Decompression

struct jpeg_decompressor::impl {
    jpeg_decompress_struct cinfo;
    error_mgr err;
    jpeg_source_mgr src;
    struct piece {
        const uint8_t* data;
        size_t length;
    };
    // Parts A, B and the scan, in stream order; next_piece is the first not yet handed to the
    // library.
    piece pieces[3];
    int next_piece = 0;

    static impl* of(j_decompress_ptr c) { return static_cast<impl*>(c->client_data); }
    static void init_source(j_decompress_ptr) {}
    // Presents the pieces as one continuous JPEG without joining them in memory. Empty pieces are
    // passed over, because returning TRUE with no bytes would break the library's contract.
    static boolean fill_input_buffer(j_decompress_ptr c) {
        impl* s = of(c);
        while (s->next_piece < 3 && s->pieces[s->next_piece].length == 0)
            ++s->next_piece;
        // Data that ends before the image does fails instead of suspending.
        if (s->next_piece >= 3)
            ERREXIT(c, JERR_INPUT_EOF);
        const piece& p = s->pieces[s->next_piece++];
        s->src.next_input_byte = p.data;
        s->src.bytes_in_buffer = p.length;
        return TRUE;
    }
    // A skip can be longer than what is left of the current piece, so it carries on through the
    // next; running out of pieces ends in the error raised by fill_input_buffer.
    static void skip_input_data(j_decompress_ptr c, long n) {
        impl* s = of(c);
        while (n > 0) {
            if (s->src.bytes_in_buffer == 0)
                fill_input_buffer(c);
            size_t k = size_t(n) < s->src.bytes_in_buffer ? size_t(n) : s->src.bytes_in_buffer;
            s->src.next_input_byte += k;
            s->src.bytes_in_buffer -= k;
            n -= long(k);
        }
    }
    static void term_source(j_decompress_ptr) {}

    // 0 done, -1 library error, -2 size mismatch. No C++ object lives in this
    // frame: the library's errors jump back here.
    int decompress(rect_sink& sink, const tovu_abi::Rect& r, uint8_t* rows) {
        if (setjmp(err.jump)) {
            jpeg_abort_decompress(&cinfo);
            return -1;
        }
        // Chooses a default output colour space from the file, which is why out_color_space is set
        // after it.
        jpeg_read_header(&cinfo, TRUE);
        // Blue in the lowest byte and an opaque fourth byte: frame pixels
        // as they stand.
        cinfo.out_color_space = JCS_EXT_BGRA;
        jpeg_start_decompress(&cinfo);
        const JDIMENSION w = JDIMENSION(r.width < 0 ? 0 : r.width);
        const JDIMENSION h = JDIMENSION(r.height < 0 ? 0 : r.height);
        // rows was sized from the rectangle, not from the image, so this has to be settled before
        // any row is written.
        if (cinfo.output_width != w || cinfo.output_height != h) {
            jpeg_abort_decompress(&cinfo);
            return -2;
        }
        while (cinfo.output_scanline < h) {
            // Rows are decoded in strips of up to 16 that all reuse the same memory, so the sink
            // must be done with the pixels when image_rect returns. A height of 40 gives strips of
            // 16, 16 and 8.
            const JDIMENSION first = cinfo.output_scanline;
            JDIMENSION n = h - first < 16 ? h - first : 16;
            JSAMPROW ptrs[16];
            for (JDIMENSION i = 0; i < n; ++i)
                ptrs[i] = rows + size_t(i) * w * 4;
            // jpeg_read_scanlines may return fewer rows than asked for, so it is called until the
            // strip is full.
            while (cinfo.output_scanline < first + n)
                jpeg_read_scanlines(&cinfo, ptrs + (cinfo.output_scanline - first),
                                    first + n - cinfo.output_scanline);
            sink.image_rect(tovu_abi::Rect{r.x, r.y + int32_t(first), int32_t(w), int32_t(n)}, rows,
                            int(w * 4));
        }
        // Reads on to the end-of-image marker, so truncated data can still fail here after every
        // strip has reached the sink.
        jpeg_finish_decompress(&cinfo);
        return 0;
    }
};

jpeg_decompressor::jpeg_decompressor() : m_impl(new impl) {
    impl& s = *m_impl;
    setup_errors(s.err);
    s.cinfo.err = &s.err.pub;
    jpeg_create_decompress(&s.cinfo);
    s.cinfo.client_data = &s;
    s.src.init_source = &impl::init_source;
    s.src.fill_input_buffer = &impl::fill_input_buffer;
    s.src.skip_input_data = &impl::skip_input_data;
    s.src.resync_to_restart = &jpeg_resync_to_restart;
    s.src.term_source = &impl::term_source;
    s.src.next_input_byte = nullptr;
    s.src.bytes_in_buffer = 0;
    s.cinfo.src = &s.src;
}

jpeg_decompressor::~jpeg_decompressor() { jpeg_destroy_decompress(&m_impl->cinfo); }

void decode_jpeg(jpeg_decompressor& d, rect_sink& sink, const tovu_abi::Rect& rect, stream_in& in) {
    static const tovu::fmt_dbg log("jpeg");
    // Locate every field first, so that a payload not wholly there changes
    // nothing.
    const uint8_t flags = in.read_u8();
    const int mode_a = flags & 3, mode_b = flags >> 2 & 3;
    const uint8_t* a_data = nullptr;
    // Starts as the offset kept from an earlier tile, for a payload that reuses part A and so
    // sends none.
    uint32_t a_len = 0, offset = d.header_offset;
    if (mode_a == 1 || mode_a == 2) {
        a_len = in.read_u32();
        a_data = in.peek(a_len);
        in.pos += a_len;
    }
    if (mode_a != 0)
        offset = in.read_u32();
    const uint8_t* b_data = nullptr;
    uint32_t b_len = 0;
    if (mode_b == 1 || mode_b == 2) {
        b_len = in.read_u32();
        b_data = in.peek(b_len);
        in.pos += b_len;
    }
    const uint32_t scan_len = in.read_u32();
    const uint8_t* scan = in.peek(scan_len);

    // Picks the bytes for one part. Mode 2 replaces the cached copy and uses it, mode 1 fills a
    // separate buffer so that the cache survives, and other modes use the cache as it is.
    auto take = [](int mode, const uint8_t* data, uint32_t len, mem_buf& cached, uint32_t& cached_len,
                   mem_buf& once) -> std::pair<uint8_t*, uint32_t> {
        if (mode == 2) {
            cached.resize(len);
            if (len)
                memcpy(cached.data(), data, len);
            cached_len = len;
        } else if (mode == 1) {
            once.resize(len);
            if (len)
                memcpy(once.data(), data, len);
            return {once.data(), len};
        }
        return {cached.data(), cached_len};
    };
    auto part_a = take(mode_a, a_data, a_len, d.cached_a, d.cached_a_len, d.once_a);
    auto part_b = take(mode_b, b_data, b_len, d.cached_b, d.cached_b_len, d.once_b);

    // The offset is checked against the part A this tile uses, on every
    // tile: the four bytes patched below must lie inside it.
    if (offset == 0)
        log.fmt_verbose("decode failed - missing header");
    // An offset under 2 would fall on the start-of-image marker, and 0 also means that no header
    // has arrived yet. The 64-bit sum cannot wrap: for a part A of 200 bytes, 196 is the last
    // offset accepted.
    if (offset < 2 || uint64_t(offset) + 4 > part_a.second)
        throw tovu::exception("JPEG decode failed - invalid header offset");
    d.header_offset = offset;
    // Part A may come from a tile of another size, so height and width are overwritten for each
    // tile, big-endian as JPEG stores them. A height of 300 becomes 1, 44. The write goes into the
    // decoder's own copy, not the input.
    uint8_t* hdr = part_a.first + offset;
    const uint16_t h = uint16_t(rect.height < 0 ? 0 : rect.height);
    const uint16_t w = uint16_t(rect.width < 0 ? 0 : rect.width);
    hdr[0] = uint8_t(h >> 8);
    hdr[1] = uint8_t(h);
    hdr[2] = uint8_t(w >> 8);
    hdr[3] = uint8_t(w);

    jpeg_decompressor::impl& s = *d.m_impl;
    s.pieces[0] = {part_a.first, part_a.second};
    s.pieces[1] = {part_b.first, part_b.second};
    s.pieces[2] = {scan, scan_len};
    s.next_piece = 0;
    // With no bytes in the buffer, the library's first read calls fill_input_buffer, which starts
    // at piece 0.
    s.src.next_input_byte = nullptr;
    s.src.bytes_in_buffer = 0;
    // The payload counts as consumed before decoding, so the stream stands after it even when
    // decoding throws.
    in.pos += scan_len;

    // Room for one strip: 16 rows of 4-byte pixels, 6400 bytes for a width of 100. The buffer
    // grows when needed and is kept between tiles.
    size_t row_bytes = size_t(w) * 64;
    if (d.m_rows.size() < row_bytes)
        d.m_rows.resize(row_bytes);
    int rc;
    // image_rect is the sink's code and may throw through decompress. The library is then in
    // mid-image and has to be aborted before the next tile can use it.
    try {
        rc = s.decompress(sink, rect, d.m_rows.data());
    } catch (...) {
        jpeg_abort_decompress(&s.cinfo);
        throw;
    }
    if (rc == -2)
        throw tovu::exception("JPEG decode failed - invalid rectangle dimensions");
    if (rc != 0)
        throw tovu::exception("JPEG decode failed");
}

}  // namespace vexa
