// Small pieces the codec's two sides share: a growable byte block, the local
// mouse activity tracker, cursor image preparation and the clipboard's wire
// form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "tovu-rpt/refc.h"
#include "tovu-rpt/tovu_abi.h"

namespace vexa {

class mem_buf {
public:
    mem_buf() = default;
    virtual ~mem_buf();
    mem_buf(const mem_buf&) = delete;
    mem_buf& operator=(const mem_buf&) = delete;
    mem_buf(mem_buf&& other) noexcept { swap(other); }
    mem_buf& operator=(mem_buf&& other) noexcept {
        swap(other);
        return *this;
    }
    // Grows without keeping the contents; the size becomes n in every case.
    void resize(size_t n);
    void assign(const mem_buf& other);
    void swap(mem_buf& other) noexcept;
    void release();
    size_t size() const { return m_size; }
    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }

private:
    size_t m_size = 0;
    uint8_t* m_data = nullptr;
};

// Tells whether the sharing side's own user is moving the mouse: a spread of
// more than 50 pixels within 250 ms counts as activity for 3000 ms.
class add_mouse {
public:
    typedef int64_t (*clock_fn)();
    add_mouse();
    void add(const tovu_abi::Point& p, uint32_t time_ms);
    bool recently_active() const;

    uint32_t last_active = 0;
    clock_fn clock;

private:
    // Whether last_active holds an activity at all: a clock that starts
    // near 0 would otherwise count the first 3000 ms as active.
    bool m_seen = false;
    struct sample {
        uint32_t time;
        tovu_abi::Point p;
    };
    std::deque<sample> m_samples;
    uint64_t m_sequence = 0;
};

// A cursor as captured: pixels B, G, R, A, rows packed; mask one bit a pixel,
// rows padded to whole bytes, most significant bit first.
struct cursor_image {
    tovu_abi::Point hotspot{0, 0};
    int32_t width = 0;
    int32_t height = 0;
    uint8_t all_transparent = 1;
    mem_buf pixels;
    mem_buf mask;
};

// Drops pixels with alpha below 51, makes the rest opaque (premultiplied
// when asked), crops to the visible pixels and the hot spot inside the image,
// and rebuilds the mask. A wholly transparent cursor becomes the default
// arrow.
void cursor_alpha_threshold(cursor_image& cursor, bool premultiply);
// Clears the alpha of every pixel whose mask bit is 0. Buffers too small for
// the size are refused with "apply_cursor_mask".
void apply_cursor_mask(int width, int height, mem_buf& pixels, const mem_buf& mask);

// Clipboard text to and from the protocol's form: Latin-1 or UTF-8,
// optionally zlib-compressed.
class clipboard_driver : public tovu::refc_obj_class {
public:
    // The local clipboard (the platform's driver overrides these): whether
    // its text changed since the last call, and replacing it.
    virtual bool get_changed_text(std::string& text);
    virtual void set_text(const std::string& text);
    // changed runs, on a thread of the driver's, when the local text may
    // have changed; it must not wait for the driver. Empty stops it; once
    // this returns, a previous one no longer runs. Drivers that cannot tell
    // never call it.
    virtual void watch(std::function<void()> changed);

    // Inflated clipboard text is capped here (the sender cuts its text at
    // 0xFFC00 bytes; UTF-8 of that fits well within).
    static constexpr size_t inflate_limit = size_t(4) << 20;
    // Cuts UTF-8 text to at most limit bytes, before a character that would
    // not fit whole.
    static void cut(std::string& text, size_t limit);
    static std::string to_wire(const std::string& text, bool utf8, bool zip);
    // Throws "push" for corrupt or oversized compressed text.
    static std::string from_wire(const std::string& bytes, bool utf8, bool zip,
                                 size_t limit = inflate_limit);
};

// The viewing side's clipboard-only driver: the platform's when one is
// installed, otherwise one that exchanges nothing.
typedef tovu::refc_obj<clipboard_driver> (*clipboard_driver_factory)();
tovu::refc_obj<clipboard_driver> create_clipboard_driver();
// Null restores the default.
void set_clipboard_driver_factory(clipboard_driver_factory f);

}  // namespace vexa
