/*
 * Compresses raw pictures to JPEG and decodes them again through libjpeg, with callbacks that read
 * and write netbufs. On the encoding side, encode decides by the clock whether a picture is due,
 * compress brings it to the configured size and RGB, and compress_rows runs the library into a
 * buffer kept between pictures. On the decoding side, decode aims the source at the input's
 * chunks, decompress_picture fills a reusable pixel buffer, and the result is converted to the
 * wanted format. Library errors jump back to the setjmp of the function that called the library
 * and leave the codec as exceptions.
 */
#include "xvideo/jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
#include <optional>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "xvideo/video_ops.h"

namespace XVideo {
namespace JPEG {

namespace {

constexpr int buffer_step = 131072;
const char decode_error[] = "/xvideo/libjpeg_codec/decode:Error decoding frame";

// libjpeg reports errors by calling error_exit, which must not return and
// must not unwind C++ frames through the library: it jumps back to the
// setjmp of the call that entered the library. Corrupt-data warnings count
// as errors too, so a damaged picture is never shown half grey.
struct error_manager {
    // Must stay the first member: on_error casts the library's pointer to it back to the whole
    // error_manager.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr c) { longjmp(reinterpret_cast<error_manager*>(c->err)->jump, 1); }

// Negative levels are corrupt-data warnings and end the call; trace messages, at 0 and above, are
// dropped.
void on_message(j_common_ptr c, int level) {
    if (level < 0)
        on_error(c);
}

// Replaces the library's default, which prints to stderr.
void no_output(j_common_ptr) {}

void init_errors(error_manager& e) {
    // Fills in the whole table, so it has to run before the three overrides below.
    jpeg_std_error(&e.pub);
    e.pub.error_exit = on_error;
    e.pub.emit_message = on_message;
    e.pub.output_message = no_output;
}

// Writes straight into the encoder's netbuf, which keeps its size from
// picture to picture and grows by buffer_step when a picture needs more.
struct destination {
    // First member for the same reason as in error_manager: of() casts c->dest back to
    // destination.
    jpeg_destination_mgr pub;
    netbuf* buffer;

    static destination& of(j_compress_ptr c) { return *reinterpret_cast<destination*>(c->dest); }

    // Runs at the start of a picture. Writing restarts at offset 0, over the previous picture, in
    // a buffer that keeps the size it has grown to.
    static void init(j_compress_ptr c) {
        netbuf& b = *of(c).buffer;
        if (b.empty())
            b.allocate_front(buffer_step);
        point(c, 0);
    }

    // Takes the whole old size as written and continues behind it: with 131072 bytes full, the
    // buffer grows to 262144 and writing resumes at offset 131072.
    static boolean full(j_compress_ptr c) {
        netbuf& b = *of(c).buffer;
        if (b.empty())
            return FALSE;
        // The library hands a full buffer over whole.
        const int used = b.size();
        if (b.size() - used < buffer_step)
            b.allocate_back(buffer_step);
        point(c, used);
        return TRUE;
    }

    static void term(j_compress_ptr) {}

    // Fetches the address anew, since growing the buffer may have moved its bytes.
    static void point(j_compress_ptr c, int used) {
        char* p = nullptr;
        int length = 0;
        of(c).buffer->whole(p, length);
        c->dest->next_output_byte = reinterpret_cast<JOCTET*>(p + used);
        c->dest->free_in_buffer = size_t(length - used);
    }
};

// Hands the library the chunks of a netbuf one after the other; running out
// of them is an error, not an end of picture.
struct source {
    jpeg_source_mgr pub;
    netbuf data;
    // Walks data, so it is set after data for a picture and reset before data is cleared.
    std::optional<netbuf::iterator> at;

    static source& of(j_decompress_ptr d) { return *reinterpret_cast<source*>(d->src); }

    static void init(j_decompress_ptr) {}

    // Steps past a chunk before handing it over; data keeps the bytes alive while the library
    // reads them. Empty chunks are passed over because returning TRUE promises at least one byte.
    // When the chunks run out, on_error jumps away, so there is no return at the end.
    static boolean fill(j_decompress_ptr d) {
        source& s = of(d);
        while (s.at->valid()) {
            const char* p = nullptr;
            int length = 0;
            s.at->get(p, length);
            s.at->next();
            if (length > 0) {
                d->src->next_input_byte = reinterpret_cast<const JOCTET*>(p);
                d->src->bytes_in_buffer = size_t(length);
                return TRUE;
            }
        }
        d->err->msg_code = JERR_INPUT_EOF;
        on_error(reinterpret_cast<j_common_ptr>(d));
    }

    // May cross several chunks. With 10 bytes left and a skip of 25, chunks of 8 and 20 bytes
    // bring n to 15, then 7, and reading goes on 7 bytes into the last one. A skip past the end
    // finishes in fill's error.
    static void skip(j_decompress_ptr d, long count) {
        if (count <= 0)
            return;
        size_t n = size_t(count);
        while (n > d->src->bytes_in_buffer) {
            n -= d->src->bytes_in_buffer;
            fill(d);
        }
        d->src->next_input_byte += n;
        d->src->bytes_in_buffer -= n;
    }

    static void term(j_decompress_ptr) {}
};

}  // namespace

// c points at errors and dest beside it, so a state must not be moved or copied once set up. rows
// lives here so that a jump out of compress_rows skips no vector destructor.
struct VideoEncoder::state {
    jpeg_compress_struct c;
    error_manager errors;
    destination dest;
    netbuf buffer;
    std::vector<JSAMPROW> rows;
};

VideoEncoder::VideoEncoder(const VideoFormat& f, const EncoderParams& p, bool flip) : m_state(new state), m_flip(flip) {
    name = "jpeg";
    const bool sized = f.width && f.height && f.width <= maxPictureSide && f.height <= maxPictureSide;
    // One bad side replaces both: 640 x 0 becomes 320 x 240.
    format = VideoFormat(sized ? f.width : 320, sized ? f.height : 240, fourcc("RGB3"));
    params = p;
    if (params.interval == 0)
        params.interval = -1;
    // The sign of interval doesn't change the pacing: 5 and -5 both give a gap of 5. Widening
    // comes before negation so that the lowest value can't overflow.
    m_gap = params.interval < 0 ? -int64_t(params.interval) : params.interval;
    m_settings = codecSettingsText(name, format) + "/" + std::to_string(params.rate) + "/" +
                 std::to_string(params.interval);

    state& s = *m_state;
    s.c.err = nullptr;
    init_errors(s.errors);
    // Has to be set before jpeg_create_compress, which may already report errors and which clears
    // the other fields; that is why dest is attached after it.
    s.c.err = &s.errors.pub;
    if (setjmp(s.errors.jump))
        throw tovu::exception("/xvideo/libjpeg_codec/create:Error creating encoder");
    jpeg_create_compress(&s.c);
    s.dest.pub.init_destination = destination::init;
    s.dest.pub.empty_output_buffer = destination::full;
    s.dest.pub.term_destination = destination::term;
    s.dest.buffer = &s.buffer;
    s.c.dest = &s.dest.pub;
    s.c.image_width = format.width;
    s.c.image_height = format.height;
    s.c.input_components = 3;
    s.c.in_color_space = JCS_RGB;
    // Derives its defaults from in_color_space, so the input description must be complete by now.
    jpeg_set_defaults(&s.c);
    // TRUE limits the quantization tables to baseline values.
    jpeg_set_quality(&s.c, params.rate, TRUE);
}

VideoEncoder::~VideoEncoder() { jpeg_destroy_compress(&m_state->c); }

namespace {

// Only trivially destructible objects live between setjmp and the library
// calls, so a jump back skips no destructor. -1 on a library error.
int compress_rows(jpeg_compress_struct& c, error_manager& e, const uint8_t* pixels, bool flip, JSAMPROW* rows) {
    // Set anew for each picture, because a jump to a setjmp whose function has returned is
    // undefined. The abort leaves c ready for the next picture.
    if (setjmp(e.jump)) {
        jpeg_abort_compress(&c);
        return -1;
    }
    // TRUE writes all tables into the picture, so it decodes without earlier ones.
    jpeg_start_compress(&c, TRUE);
    const size_t stride = size_t(c.image_width) * 3;
    // All rows in one call: the library takes them as its sampling needs.
    for (JDIMENSION i = 0; i < c.image_height; ++i) {
        // With flip and a height of 240, row 0 comes from row 239 of the input.
        const JDIMENSION row = flip ? c.image_height - 1 - i : i;
        rows[i] = const_cast<JSAMPROW>(pixels + row * stride);
    }
    while (c.next_scanline < c.image_height)
        jpeg_write_scanlines(&c, rows + c.next_scanline, c.image_height - c.next_scanline);
    jpeg_finish_compress(&c);
    return 0;
}

}  // namespace

int VideoEncoder::compress(const VideoFramePtr& in) {
    VideoFramePtr picture = in;
    if (in->format != format) {
        picture = scaleFrame(convertFrame(in, fourcc("RGB3")), format.width, format.height);
        if (!picture)
            return 0;
    }
    const uint8_t* pixels = pictureData(*picture);
    if (!pixels)
        return 0;
    state& s = *m_state;
    s.rows.resize(format.height);
    if (compress_rows(s.c, s.errors, pixels, m_flip, s.rows.data()) < 0)
        throw tovu::exception("/xvideo/libjpeg_codec/encode:Error encoding frame");
    // The buffer's size less what is still free: 131072 with 100000 free gives 31072 bytes.
    return s.buffer.size() - int(s.dest.pub.free_in_buffer);
}

// A null input resets out; otherwise out must already hold a frame. A picture that comes too
// early, or can't be converted, leaves out with a format but empty data.
void VideoEncoder::encode(const VideoFramePtr& in, VideoFramePtr& out) {
    if (!in) {
        out.reset();
        return;
    }
    VideoFrame& o = *out;
    o.format = format;
    o.codecParams = m_settings;
    const int64_t now = tovu::relative_time_t();
    // The first picture goes at once; the clock may start near 0.
    if (m_last == 0 || now >= m_last + m_gap) {
        // 0 means that no picture has gone yet, so a clock reading of 0 is stored as 1. The time
        // is taken before compressing, so a failed picture also uses up its turn.
        m_last = now ? now : 1;
        const int n = compress(in);
        if (n > 0) {
            const char* p = nullptr;
            int length = 0;
            m_state->buffer.whole(p, length);
            o.data = netbuf::from_buffer(p, n);
            o.codecParams = m_settings;
        } else {
            o.data.clear();
        }
        return;
    }
    o.data.clear();
    // The clock has jumped back: with a gap of 5, m_last 100 and now 20, waiting for 105 would
    // stall the stream, so the next picture is due at 25.
    if (now < m_last - m_gap)
        m_last = now;
}

struct VideoDecoder::state {
    jpeg_decompress_struct d;
    error_manager errors;
    source src;
    std::unique_ptr<uint8_t[]> picture;
    size_t capacity = 0;
    std::vector<JSAMPROW> rows;
};

VideoDecoder::VideoDecoder(const VideoFormat& f, bool flip) : m_state(new state), m_flip(flip) {
    name = "jpeg";
    // Sides of 0 pass, as they mean that the picture's own size is kept.
    if (f.width > maxPictureSide || f.height > maxPictureSide)
        throw tovu::exception("Unsupported output format for decoder!");
    format = f;
    state& s = *m_state;
    init_errors(s.errors);
    s.d.err = &s.errors.pub;
    if (setjmp(s.errors.jump))
        throw tovu::exception("/xvideo/libjpeg_codec/create:Error creating decoder");
    jpeg_create_decompress(&s.d);
    s.src.pub.init_source = source::init;
    s.src.pub.fill_input_buffer = source::fill;
    s.src.pub.skip_input_data = source::skip;
    s.src.pub.resync_to_restart = jpeg_resync_to_restart;
    s.src.pub.term_source = source::term;
    s.src.pub.next_input_byte = nullptr;
    s.src.pub.bytes_in_buffer = 0;
    s.d.src = &s.src.pub;
}

VideoDecoder::~VideoDecoder() { jpeg_destroy_decompress(&m_state->d); }

namespace {

// Reads one picture into the reusable buffer; false on any library error,
// a picture larger than maxPictureSide among them (refused from its header,
// before anything is allocated for it).
bool decompress_picture(jpeg_decompress_struct& d, error_manager& e, std::unique_ptr<uint8_t[]>& picture,
                        size_t& capacity, std::vector<JSAMPROW>& rows, bool flip) {
    if (setjmp(e.jump)) {
        jpeg_abort_decompress(&d);
        return false;
    }
    jpeg_read_header(&d, TRUE);
    if (d.image_width > maxPictureSide || d.image_height > maxPictureSide) {
        jpeg_abort_decompress(&d);
        return false;
    }
    // Must come between reading the header, which picks a default, and starting; the stride of 3
    // bytes a pixel depends on it.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    const size_t stride = size_t(d.output_width) * 3;
    const size_t size = stride * d.output_height;
    if (capacity < size) {
        // The old buffer goes first, so two are never held at once, and capacity is 0 in case the
        // allocation throws.
        picture.reset();
        capacity = 0;
        picture.reset(new uint8_t[size]);
        capacity = size;
    }
    // Rebuilt for each picture, as its height and the buffer's address may differ from the last.
    rows.resize(d.output_height);
    for (JDIMENSION i = 0; i < d.output_height; ++i)
        rows[i] = picture.get() + (flip ? d.output_height - 1 - i : i) * stride;
    while (d.output_scanline < d.output_height)
        if (jpeg_read_scanlines(&d, rows.data() + d.output_scanline, d.output_height - d.output_scanline) == 0) {
            jpeg_abort_decompress(&d);
            return false;
        }
    jpeg_finish_decompress(&d);
    return true;
}

}  // namespace

// A null input is treated as empty data and fails like a truncated picture. When decoding fails,
// out is left untouched.
void VideoDecoder::decode(const VideoFramePtr& in, VideoFramePtr& out) {
    VideoFrame& o = *out;
    state& s = *m_state;
    s.src.data = in ? in->data : netbuf();
    s.src.at.emplace(s.src.data);
    // No bytes on hand makes the library call fill at its first read and drops leftovers of a
    // failed picture.
    s.src.pub.next_input_byte = nullptr;
    s.src.pub.bytes_in_buffer = 0;
    const bool ok = decompress_picture(s.d, s.errors, s.picture, s.capacity, s.rows, m_flip);
    // Lets go of the input before the throw below, so a bad picture isn't held until the next
    // call.
    s.src.at.reset();
    s.src.data.clear();
    if (!ok)
        throw tovu::exception(decode_error);

    const uint32_t pw = s.d.output_width, ph = s.d.output_height;
    const int size = int(size_t(pw) * ph * 3);
    // A single side of 0 is enough to keep the picture's size; the other side is then ignored.
    const bool same_size = !format.width || !format.height || (format.width == pw && format.height == ph);
    if (format.fourcc == fourcc("RGB3") && same_size) {
        o.data = netbuf::from_buffer(s.picture.get(), size);
        o.format = VideoFormat(pw, ph, fourcc("RGB3"));
    } else {
        VideoFramePtr picture = makeFrame(VideoFormat(pw, ph, fourcc("RGB3")));
        picture->data.append_raw(s.picture.get(), size, false, nullptr, nullptr, false);
        VideoFramePtr shown =
            convertFrame(same_size ? picture : scaleFrame(picture, format.width, format.height), format.fourcc);
        // With no result, or the unconverted frame itself, out gets empty data and keeps its
        // earlier format.
        if (shown && shown.get() != picture.get()) {
            o.data = shown->data;
            o.format = shown->format;
        } else {
            o.data.clear();
        }
    }
    o.codecParams.clear();
}

}  // namespace JPEG
}  // namespace XVideo
