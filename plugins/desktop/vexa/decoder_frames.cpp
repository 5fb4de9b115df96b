// The host frames the decoder draws into: allocation, presenting an update,
// the remote cursor shape and the software cursor of older hosts.
#include "plugins/desktop/vexa/decoder.h"

#include <cstring>
#include <string>

#include "tovu-rpt/clocks.h"
#include "plugins/desktop/vexa/codec_thread.h"
#include "tovu-rpt/exception.h"
#include "plugins/desktop/vexa/input_proxy.h"
#include "tovu-rpt/log.h"

namespace vexa {

namespace {

const tovu::fmt_dbg g_log("decoder");

}  // namespace

// The callback object of one presented update: reports when rendering
// started (or, without that, when the host let go) to the decoder.
class decoder::presented final : public tovu_abi::image_frame_presented {
public:
    // The reference to the decoder keeps it alive until the host has let go of this object,
    // however late that is.
    explicit presented(decoder* d) : m_decoder(d), m_time(tovu::relative_time()) {}
    int32_t add_ref() override { return m_count.fetch_add(1) + 1; }
    int32_t release() override {
        int32_t n = m_count.fetch_sub(1) - 1;
        if (n == 0)
            destroy();
        return n;
    }
    // Counts once; repeated calls return early. Moving m_time forward splits the measurement:
    // presented at 1000, started at 1012 and released at 1030 gives 12 for render_times here and
    // 18 for present_times in destroy(). Without a start, destroy() posts the whole 30 as
    // render_times.
    void rendering_started() override {
        if (m_started.exchange(true))
            return;
        int64_t now = tovu::relative_time();
        int64_t d = now - m_time;
        m_time = now;
        m_decoder->post_stat(decoder_stats::render_times, d);
    }
    void destroy() override {
        int64_t d = tovu::relative_time() - m_time;
        m_decoder->post_stat(m_started ? decoder_stats::present_times : decoder_stats::render_times, d);
        delete this;
    }

private:
    // Private, so the object can only be heap-allocated and ends through destroy().
    ~presented() = default;
    // Starts at zero: the receiver of present() must take the first reference, and the matching
    // last release deletes the object.
    std::atomic<int32_t> m_count{0};
    tovu::refc_obj<decoder> m_decoder;
    int64_t m_time;
    std::atomic<bool> m_started{false};
};

// The software cursor goes into the frame before it is presented, so older hosts show it with the
// picture. An update that brought nothing but an unchanged cursor is not presented; it only
// schedules the next request.
void decoder::end_update(bool only_same_cursor) {
    cursor_show();
    if (only_same_cursor) {
        // Waits 100 ms, then 200 ms and so on up to 1000 ms, so a peer that keeps repeating its
        // cursor does not drive a tight request loop. Any other update resets the count.
        m_same_cursor_retries = std::min(m_same_cursor_retries + 1, 10);
        post_after(int64_t(m_same_cursor_retries) * 100, [](decoder& d) {
            if (d.m_state < st_closed)
                d.due_request();
        });
        return;
    }
    m_same_cursor_retries = 0;
    tovu_abi::image_frame_ifc* f = m_frames[m_current];
    if (!f)
        return;
    // Counted before the call because a frame may take and drop the callback object inside
    // present().
    ++m_outstanding;
    f->present(new presented(this));
}

void decoder::decode_cursor(stream_in& in, const tovu_abi::Rect& r) {
    if (debug_on(debug_decoder_cursor))
        g_log.fmt_verbose("reading cursor: %1%.%2%", r.width, r.height);
    if (r.width < 0 || r.height < 0 || r.width > max_cursor || r.height > max_cursor)
        throw tovu::exception("invalid cursor size");
    const uint64_t pixel_bytes = uint64_t(m_pf.bpp) * r.width / 8 * r.height;
    const uint64_t mask_row = uint64_t(r.width + 7) / 8;
    const uint64_t mask_bytes = mask_row * r.height;
    // The mask lies behind the pixels and is looked at first, so both blocks must have arrived. At
    // 32 bpp a 10x10 shape needs 400 pixel bytes plus 2 x 10 mask bytes. No member has changed
    // yet, so parsing can start over here.
    in.check(pixel_bytes + mask_bytes);
    const uint8_t* mask = in.pos + pixel_bytes;
    bool any = false;
    for (uint64_t i = 0; i < mask_bytes && !any; ++i)
        any = mask[i] != 0;
    // A mask without a visible pixel leaves the current shape in place. Its bytes must still be
    // consumed, or the next rectangle would be read from the middle of this one.
    if (!any) {
        in.pos += pixel_bytes + mask_bytes;
        return;
    }
    m_cursor_known = true;
    mouse_cursor& c = m_incoming;
    c.hot_x = r.x;
    c.hot_y = r.y;
    c.width = r.width;
    c.height = r.height;
    // Sized before decoding, because image_rect writes straight into this buffer.
    c.pixels.resize(size_t(r.width) * r.height * 4);
    c.mask.resize(size_t(mask_bytes));
    // The shape's pixels are a Raw rectangle drawn into the cursor's frame.
    decode_raw(in, tovu_abi::Rect{0, 0, r.width, r.height}, &c);
    memcpy(c.mask.data(), in.pos, size_t(mask_bytes));
    in.pos += mask_bytes;
    apply_cursor_mask(r.width, r.height, c.pixels, c.mask);
    // The size comparisons come first and guard the memcmp calls: equal width and height also mean
    // equally long masks.
    bool same = c.width == m_cursor.width && c.height == m_cursor.height && c.hot_x == m_cursor.hot_x &&
                c.hot_y == m_cursor.hot_y && c.pixels.size() == m_cursor.pixels.size() &&
                memcmp(c.pixels.data(), m_cursor.pixels.data(), c.pixels.size()) == 0 &&
                memcmp(c.mask.data(), m_cursor.mask.data(), c.mask.size()) == 0;
    if (same) {
        if (!m_same_cursor_logged || debug_on(debug_decoder))
            g_log.fmt_verbose("encoder bug: sending same mouse");
        m_same_cursor_logged = true;
        m_update_only_same_cursor = m_rects_seen == 0;
        return;
    }
    // Only the data part is exchanged, which moves the buffers without copying pixels and leaves
    // the old ones for the next shape.
    std::swap(static_cast<mouse_cursor_data&>(m_cursor), static_cast<mouse_cursor_data&>(m_incoming));
    if (m_frames[0])
        m_frames[0]->set_cursor(tovu_abi::Size{m_cursor.width, m_cursor.height},
                                tovu_abi::Point{m_cursor.hot_x, m_cursor.hot_y}, m_cursor.pixels.data());
}

void decoder::mouse_cursor::image_rect(const tovu_abi::Rect& r, const void* pixels, int32_t stride) {
    tovu_abi::Rect c = r;
    if (!c.clip(tovu_abi::Rect{0, 0, width, height}) || c.width <= 0 || c.height <= 0)
        return;
    // Skips the source rows and pixels that clipping removed: with r.x = -2 the copy starts 8
    // bytes into each row.
    const uint8_t* src = static_cast<const uint8_t*>(pixels) + size_t(c.y - r.y) * size_t(stride) + size_t(c.x - r.x) * 4;
    for (int32_t y = 0; y < c.height; ++y)
        memcpy(mouse_cursor_data::pixels.data() + (size_t(c.y + y) * size_t(width) + size_t(c.x)) * 4, src + size_t(y) * size_t(stride), size_t(c.width) * 4);
}

// The cursor is never displayed as a frame, so one add and release lets the callback object finish
// at once.
void decoder::mouse_cursor::present(tovu_abi::image_frame_presented* p) {
    if (!p)
        return;
    p->add_ref();
    p->release();
}

decoder::input_proxy* decoder::input() {
    if (!m_input_proxy)
        m_input_proxy = tovu::refc_obj<input_proxy_qt>(new input_proxy_qt(this));
    return m_input_proxy.get();
}

// The slot owns the reference that frame_alloc returns. The old frame is released only after the
// new one was requested, and a failed allocation leaves the slot null.
tovu_abi::image_frame_ifc* decoder::alloc_frame(int index) {
    tovu_abi::image_frame_ifc* f =
        m_transport->frame_alloc(tovu_abi::Size{m_width, m_height}, index, index == 0 ? input() : nullptr);
    if (m_frames[index])
        m_frames[index]->release();
    m_frames[index] = f;
    if (f && f->version() >= 3)
        f->set_local_pointer(false);
    return f;
}

void decoder::alloc_desktop_frame() {
    tovu_abi::image_frame_ifc* f = alloc_frame(0);
    m_frame_below_4 = f && f->version() < 4;
    // A desktop without area may go without a frame; for any other size the user is told before
    // the exception ends the connection.
    if (f || m_width <= 0 || m_height <= 0)
        return;
    const std::string size = std::to_string(m_width) + "x" + std::to_string(m_height);
    g_log.fmt_verbose("no frame for a desktop of %1%", size);
    if (m_transport)
        m_transport->show_message("The remote desktop (" + size + ") cannot be shown: no frame of that size could be made.");
    throw tovu::exception("no frame for a desktop of " + size);
}

void decoder::local_pointer(bool outside) {
    uint8_t v = outside || (m_buttons & 0xA0) ? 1 : 0;
    tovu_abi::image_frame_ifc* f = m_frames[0];
    // The new value is stored only once a frame has been told, so a change that found no suitable
    // frame is tried again on the next call.
    if (v == m_local_pointer || !f || f->version() < 3)
        return;
    f->set_local_pointer(v != 0);
    m_local_pointer = v;
}

// Must run before r is drawn: otherwise a later cursor_hide would put the old saved pixels over
// the new picture. The cursor exists in back buffer 0 only.
void decoder::hide_cursor_under(const tovu_abi::Rect& r) {
    if (!m_cursor_shown || m_current != 0)
        return;
    tovu_abi::Rect area{m_pointer_x - m_cursor.hot_x, m_pointer_y - m_cursor.hot_y, m_cursor.width, m_cursor.height};
    if (area.intersect(r))
        cursor_hide();
}

void decoder::cursor_show() {
    static const tovu::fmt_dbg clog("cursor_render");
    tovu_abi::image_frame_ifc* f = m_frames[0];
    if ((m_buttons & 0xA0) || m_cursor_shown || !m_cursor_known || !f || !m_frame_below_4 || m_cursor.width <= 0 ||
        m_cursor.height <= 0)
        return;
    const int w = m_cursor.width, h = m_cursor.height;
    const int x = m_pointer_x - m_cursor.hot_x, y = m_pointer_y - m_cursor.hot_y;
    tovu_abi::Rect r{x, y, w, h};
    if (!r.clip(tovu_abi::Rect{0, 0, m_width, m_height}) || r.width <= 0 || r.height <= 0)
        return;
    m_save_under.resize(size_t(w) * h * 4);
    // The buffers hold the whole cursor while the frame access is clipped, so the offset skips
    // what hangs over the left and top edges. A 16 pixel wide cursor at x = -3, y = -2 starts at
    // 12 + 2 x 64 = 140 bytes.
    size_t offset = 0;
    if (x < 0)
        offset = size_t(-x) * 4;
    if (y < 0)
        offset += size_t(-y) * size_t(w) * 4;
    f->read_rect(r, m_save_under.data() + offset, w * 4);
    m_blend.assign(m_save_under);
    const uint8_t* c = m_cursor.pixels.data();
    uint8_t* b = m_blend.data();
    for (size_t i = 0; i < size_t(w) * h; ++i, c += 4, b += 4) {
        // Rounded over 255: transparent cursor pixels leave the picture as
        // it is and opaque ones cover it exactly.
        const unsigned a = c[3];
        // With cursor 200, picture 100 and alpha 128 this gives 38427 / 255 = 150. Byte 3 keeps
        // the frame's value.
        for (int k = 0; k < 3; ++k)
            b[k] = uint8_t((c[k] * a + b[k] * (255 - a) + 127) / 255);
    }
    f->image_rect(r, m_blend.data() + offset, w * 4);
    m_cursor_shown = true;
    // Remembered because the pointer may have moved by the time the saved pixels are put back.
    m_cursor_rect = r;
    m_cursor_offset = offset;
    if (debug_on(debug_decoder_cursor))
        clog.fmt_verbose("show cursor %1%,%2%,%3%,%4%", r.x, r.y, r.width, r.height);
}

void decoder::cursor_hide() {
    static const tovu::fmt_dbg clog("cursor_render");
    if (!m_cursor_shown)
        return;
    if (debug_on(debug_decoder_cursor))
        clog.fmt_verbose("hide cursor");
    if (m_frames[0])
        m_frames[0]->image_rect(m_cursor_rect, m_save_under.data() + m_cursor_offset, m_cursor.width * 4);
    m_cursor_shown = false;
}

void decoder::release_frames() {
    // Taken by reference so that each slot is nulled, which makes a second call harmless.
    for (auto*& f : m_frames) {
        if (!f)
            continue;
        try {
            f->close();
        } catch (...) {
            // Best effort: it is being given up either way.
        }
        f->release();
        f = nullptr;
    }
}

}  // namespace vexa
