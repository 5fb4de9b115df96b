#include "plugins/desktop/vexa/synthetic_driver.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace vexa {

namespace {

std::mutex g_installed_mutex;
tovu::refc_obj<synthetic_driver>* g_installed = nullptr;

tovu::refc_obj<desktop_driver> installed_factory(const tovu::executor&) {
    std::lock_guard<std::mutex> l(g_installed_mutex);
    if (!g_installed || !*g_installed)
        throw tovu::exception("no synthetic desktop");
    return tovu::refc_obj<desktop_driver>(g_installed->get());
}


void installed_monitors(std::vector<monitor>& out) {
    std::lock_guard<std::mutex> l(g_installed_mutex);
    if (g_installed && *g_installed)
        out.push_back(monitor{"monitor:0", tovu_abi::Rect{0, 0, (*g_installed)->width(), (*g_installed)->height()}});
}

// A 5 x 7 glyph from a code: stroke bits of a small font-like shape.
bool glyph_bit(uint32_t code, int x, int y) {
    uint32_t h = (code * 2654435761u) ^ uint32_t(y * 7 + x) * 40503u;
    return ((h >> 13) & 3) == 0 || x == int(code % 5) || y == int(code % 7);
}

}  // namespace

synthetic_driver::synthetic_driver(int32_t width, int32_t height, uint32_t seed) : m_seed(seed ? seed : 1) {
    resize(width, height);
    capture_kind = 6;
}

void synthetic_driver::resize(int32_t width, int32_t height) {
    m_width = width;
    m_height = height;
    m_screen.assign(size_t(width) * height, 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            m_screen[size_t(y) * width + x] = background(x, y);
    m_text_pane = tovu_abi::Rect{width / 16, height / 8, std::max(8, width * 3 / 8), std::max(8, height / 2)};
    m_text_pane = clip(m_text_pane);
    fill(m_text_pane, 0xFFFFFF);
    m_caret = tovu_abi::Point{m_text_pane.x + 2, m_text_pane.y + 2};
    m_window = clip(tovu_abi::Rect{width / 2, height / 4, std::max(8, width / 4), std::max(8, height / 4)});
    m_window_colour = 0x3366AA;
    for (int32_t y = 0; y < m_window.height; ++y)
        for (int32_t x = 0; x < m_window.width; ++x)
            m_screen[size_t(m_window.y + y) * width + m_window.x + x] =
                y < 12 ? m_window_colour : ((x / 8 + y / 8) & 1 ? 0xEEEEEE : 0xDDDDE8);
    m_pending.clear();
    m_pending.add_changed(Region(tovu_abi::Rect{0, 0, width, height}));
    if (m_frame)
        select_monitor(last_monitor);
    if (m_cursor.width <= 0)
        new_cursor_shape();
}

uint32_t synthetic_driver::next_random() {
    m_seed ^= m_seed << 13;
    m_seed ^= m_seed >> 17;
    m_seed ^= m_seed << 5;
    return m_seed;
}

uint32_t synthetic_driver::background(int32_t x, int32_t y) const {
    uint32_t g = uint32_t(y * 96 / std::max(1, m_height));
    return (0x20 + g / 2) << 16 | (0x40 + g) << 8 | (0x80 + ((x / 32) & 1) * 8);
}

tovu_abi::Rect synthetic_driver::clip(const tovu_abi::Rect& in) const {
    tovu_abi::Rect r = in;
    if (!r.clip(tovu_abi::Rect{0, 0, m_width, m_height}))
        return tovu_abi::Rect{0, 0, 0, 0};
    return r;
}

void synthetic_driver::changed(const tovu_abi::Rect& r) {
    if (r.width > 0 && r.height > 0)
        m_pending.add_changed(Region(r));
}

void synthetic_driver::fill(const tovu_abi::Rect& in, uint32_t pixel) {
    tovu_abi::Rect r = clip(in);
    for (int32_t y = r.y; y < r.y + r.height; ++y)
        std::fill_n(&m_screen[size_t(y) * m_width + r.x], size_t(r.width), pixel);
    changed(r);
}

synthetic_driver::step_kind synthetic_driver::step() {
    // Mostly small office changes, now and then something large.
    static const step_kind table[16] = {typing, typing, typing, typing, typing, drag,  drag,         scroll,
                                        scroll, photo,  typing, noise,  drag,   local_move, cursor_shape, clipboard};
    step_kind k = table[next_random() % 16];
    switch (k) {
    case typing:
        type_glyph();
        break;
    case drag: {
        int32_t dx = int32_t(next_random() % 41) - 20, dy = int32_t(next_random() % 31) - 15;
        drag_window(dx, dy);
        break;
    }
    case scroll:
        scroll_text(int32_t(4 + next_random() % 12));
        break;
    case photo: {
        int32_t w = std::max(8, int32_t(m_width / 8 + next_random() % uint32_t(std::max(1, m_width / 6))));
        int32_t h = std::max(8, int32_t(m_height / 8 + next_random() % uint32_t(std::max(1, m_height / 6))));
        paint_photo(tovu_abi::Rect{int32_t(next_random() % uint32_t(std::max(1, m_width - w))),
                                   int32_t(next_random() % uint32_t(std::max(1, m_height - h))), w, h});
        break;
    }
    case noise: {
        int32_t w = int32_t(4 + next_random() % 60), h = int32_t(4 + next_random() % 40);
        paint_noise(tovu_abi::Rect{int32_t(next_random() % uint32_t(std::max(1, m_width - w))),
                                   int32_t(next_random() % uint32_t(std::max(1, m_height - h))), w, h});
        break;
    }
    case cursor_shape:
        new_cursor_shape();
        break;
    case local_move:
        move_local_pointer(tovu_abi::Point{int32_t(next_random() % uint32_t(m_width)),
                                           int32_t(next_random() % uint32_t(m_height))});
        break;
    default:
        set_local_clipboard("clip " + std::to_string(next_random() % 100000));
        break;
    }
    return k;
}

void synthetic_driver::type_glyph() {
    const tovu_abi::Rect& p = m_text_pane;
    if (m_caret.x + 6 > p.x + p.width - 2) {
        m_caret.x = p.x + 2;
        m_caret.y += 9;
    }
    if (m_caret.y + 8 > p.y + p.height - 2) {
        scroll_text(9);
        m_caret.y -= 9;
    }
    const uint32_t code = next_random() % 95;
    const uint32_t ink = code % 3 == 0 ? 0x202020 : code % 3 == 1 ? 0x606060 : 0x000080;
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 5; ++x) {
            int32_t px = m_caret.x + x, py = m_caret.y + y;
            if (px < m_width && py < m_height)
                m_screen[size_t(py) * m_width + px] = glyph_bit(code, x, y) ? ink : 0xFFFFFF;
        }
    changed(clip(tovu_abi::Rect{m_caret.x, m_caret.y, 5, 7}));
    m_caret.x += 6;
}

void synthetic_driver::drag_window(int32_t dx, int32_t dy) {
    const tovu_abi::Rect old = m_window;
    dx = std::max(-old.x, std::min(dx, m_width - old.x - old.width));
    dy = std::max(-old.y, std::min(dy, m_height - old.y - old.height));
    if (dx == 0 && dy == 0)
        return;
    const tovu_abi::Rect nw{old.x + dx, old.y + dy, old.width, old.height};
    std::vector<uint32_t> pixels(size_t(old.width) * old.height);
    for (int32_t y = 0; y < old.height; ++y)
        memcpy(&pixels[size_t(y) * old.width], &m_screen[size_t(old.y + y) * m_width + old.x], size_t(old.width) * 4);
    for (int32_t y = old.y; y < old.y + old.height; ++y)
        for (int32_t x = old.x; x < old.x + old.width; ++x)
            m_screen[size_t(y) * m_width + x] = background(x, y);
    for (int32_t y = 0; y < nw.height; ++y)
        memcpy(&m_screen[size_t(nw.y + y) * m_width + nw.x], &pixels[size_t(y) * nw.width], size_t(nw.width) * 4);
    m_window = nw;
    m_pending.add_copied(Region(nw), tovu_abi::Point{dx, dy});
    Region exposed(old);
    exposed.assign_subtract(Region(nw));
    m_pending.add_changed(exposed);
}

void synthetic_driver::scroll_text(int32_t dy) {
    const tovu_abi::Rect p = m_text_pane;
    if (dy <= 0 || dy >= p.height)
        return;
    for (int32_t y = p.y; y < p.y + p.height - dy; ++y)
        memmove(&m_screen[size_t(y) * m_width + p.x], &m_screen[size_t(y + dy) * m_width + p.x], size_t(p.width) * 4);
    m_pending.add_copied(Region(tovu_abi::Rect{p.x, p.y, p.width, p.height - dy}), tovu_abi::Point{0, -dy});
    fill(tovu_abi::Rect{p.x, p.y + p.height - dy, p.width, dy}, 0xFFFFFF);
}

void synthetic_driver::paint_photo(const tovu_abi::Rect& in) {
    tovu_abi::Rect r = clip(in);
    const uint32_t phase = next_random();
    for (int32_t y = r.y; y < r.y + r.height; ++y)
        for (int32_t x = r.x; x < r.x + r.width; ++x) {
            uint32_t n = next_random() % 24;
            uint32_t red = (uint32_t(x * 3) + phase) % 200 + n;
            uint32_t green = (uint32_t(y * 2) + (phase >> 8)) % 180 + n / 2 + 20;
            uint32_t blue = (uint32_t(x + y) + (phase >> 16)) % 160 + 40 + n / 3;
            m_screen[size_t(y) * m_width + x] = std::min(255u, red) << 16 | std::min(255u, green) << 8 | blue;
        }
    changed(r);
}

void synthetic_driver::paint_noise(const tovu_abi::Rect& in) {
    tovu_abi::Rect r = clip(in);
    for (int32_t y = r.y; y < r.y + r.height; ++y)
        for (int32_t x = r.x; x < r.x + r.width; ++x)
            m_screen[size_t(y) * m_width + x] = next_random() & 0xFFFFFF;
    changed(r);
}

void synthetic_driver::new_cursor_shape() {
    const int32_t s = 12 + int32_t(m_shapes++ % 3) * 6;
    m_cursor.width = s;
    m_cursor.height = s + 2;
    m_cursor.hotspot = tovu_abi::Point{1, 1};
    m_cursor.pixels.resize(size_t(s) * (s + 2) * 4);
    const size_t row = size_t((s + 7) / 8);
    m_cursor.mask.resize(row * size_t(s + 2));
    memset(m_cursor.mask.data(), 0, m_cursor.mask.size());
    const uint32_t tint = next_random() & 0x7F7F7F;
    for (int32_t y = 0; y < s + 2; ++y)
        for (int32_t x = 0; x < s; ++x) {
            uint8_t* p = m_cursor.pixels.data() + (size_t(y) * s + x) * 4;
            bool on = x <= y && x + y / 2 < s;
            uint32_t c = (x == 0 || x == y) ? 0 : 0xFFFFFF - tint;
            p[0] = on ? uint8_t(c) : 0;
            p[1] = on ? uint8_t(c >> 8) : 0;
            p[2] = on ? uint8_t(c >> 16) : 0;
            p[3] = on ? 255 : 0;
            if (on)
                m_cursor.mask.data()[size_t(y) * row + size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        }
    m_cursor.all_transparent = 0;
    m_cursor_pending = true;
}

void synthetic_driver::move_local_pointer(const tovu_abi::Point& p) {
    m_position = p;
    m_position_pending = true;
}

void synthetic_driver::set_local_clipboard(const std::string& text) {
    m_clipboard = text;
    m_clipboard_pending = true;
}

bool synthetic_driver::get_format(tovu_abi::Rect* screen, PixelFormat* format) {
    if (!m_frame)
        return false;
    if (screen)
        *screen = tovu_abi::Rect{0, 0, m_width, m_height};
    if (format)
        *format = m_frame->format;
    return true;
}

void synthetic_driver::select_monitor(const std::string& monitor) {
    last_monitor = monitor;
    ++selects;
    m_frame = tovu::refc_obj<memory_desktop_frame>(
        new memory_desktop_frame(tovu_abi::Rect{0, 0, m_width, m_height}, PixelFormat()));
    m_pending.add_changed(Region(tovu_abi::Rect{0, 0, m_width, m_height}));
    m_position_pending = m_cursor_pending = true;
}

void synthetic_driver::mouse_event(int32_t buttons, const tovu_abi::Point& position) {
    mice.push_back(mouse_record{buttons, position});
    if (position.x != m_position.x || position.y != m_position.y)
        move_local_pointer(position);
}

void synthetic_driver::key_event(bool pressed, uint32_t type, uint32_t key) {
    keys.push_back(key_record{pressed, type, key});
}

void synthetic_driver::set_clipboard_text(const std::string& text) { clipboard_texts.push_back(text); }

tovu::refc_obj<desktop_frame> synthetic_driver::grab(int32_t, const tovu_abi::Rect*) {
    if (next_grab_error >= 0) {
        desktop_frame::grab_error e;
        e.delay_ms = next_grab_error;
        next_grab_error = -1;
        throw e;
    }
    if (on_grab)
        on_grab();
    if (!m_frame)
        throw tovu::exception("get");
    ++grabs;
    memory_desktop_frame& f = *m_frame;
    f.change_tracker::changed.clear();
    f.copied.clear();
    f.position_changed = false;
    f.cursor_changed = false;
    f.change_tracker::changed.swap(m_pending.changed);
    f.copied.swap(m_pending.copied);
    f.copy_delta = m_pending.copy_delta;
    m_pending.clear();
    Region dirty(f.change_tracker::changed);
    dirty.assign_union(f.copied);
    std::vector<tovu_abi::Rect> rects;
    dirty.get_rects(rects);
    uint8_t* px = f.pixels.data();
    for (const auto& r : rects)
        for (int32_t y = r.y; y < r.y + r.height; ++y)
            memcpy(px + (size_t(y) * m_width + r.x) * 4, &m_screen[size_t(y) * m_width + r.x], size_t(r.width) * 4);
    f.position_changed = m_position_pending;
    f.position = m_position;
    m_position_pending = false;
    if (m_cursor_pending) {
        f.cursor.hotspot = m_cursor.hotspot;
        f.cursor.width = m_cursor.width;
        f.cursor.height = m_cursor.height;
        f.cursor.all_transparent = m_cursor.all_transparent;
        f.cursor.pixels.assign(m_cursor.pixels);
        f.cursor.mask.assign(m_cursor.mask);
        f.cursor_changed = true;
        m_cursor_pending = false;
    }
    f.clipboard_tracker::changed = m_clipboard_pending;
    if (m_clipboard_pending)
        f.text = m_clipboard;
    m_clipboard_pending = false;
    f.capture_kind = capture_kind;
    return tovu::refc_obj<desktop_frame>(m_frame.get());
}

void synthetic_driver::install(const tovu::refc_obj<synthetic_driver>& d) {
    {
        std::lock_guard<std::mutex> l(g_installed_mutex);
        if (!g_installed)
            g_installed = new tovu::refc_obj<synthetic_driver>;
        *g_installed = d;
    }
    set_desktop_driver_factory(&installed_factory, &installed_monitors);
}

void synthetic_driver::uninstall() {
    set_desktop_driver_factory(nullptr, nullptr);
    std::lock_guard<std::mutex> l(g_installed_mutex);
    if (g_installed)
        g_installed->reset();
}

}  // namespace vexa
