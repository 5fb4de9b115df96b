// Pointer, cursor image, mouse injection and clipboard of the Linux driver.
#include <cstring>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/desktop/driver/screen_capture.h"

namespace desktop {
namespace {

const tovu::fmt_dbg g_log("linux_driver");

// Left, right, centre.
const int32_t normal_masks[3] = {1, 4, 2};
// Both tables are indexed left, right, centre. Bit 4 presses the right button in the normal table
// and the centre one in the swapped table; bit 2 does the reverse.
const int32_t swapped_masks[3] = {1, 2, 4};

}  // namespace

// Starts from the current change count, so text already on the clipboard is not reported until
// something changes. The source is borrowed and must outlive this object.
desktop_clipboard::desktop_clipboard(platform::clipboard_source* source)
    : m_source(source), m_change_count(source->change_count()) {}

// The cheap count is tested first and the text is read only when it moved. Copying the same text
// again moves the count but still returns false. Unreadable content is treated as empty text, so
// it is reported once if the last text was not empty.
bool desktop_clipboard::get_changed_text(std::string& text) {
    const int64_t c = m_source->change_count();
    if (c == m_change_count)
        return false;
    m_change_count = c;
    std::string t;
    if (!m_source->text(t))
        t.clear();
    if (t == m_last_text)
        return false;
    m_last_text = t;
    text = std::move(t);
    return true;
}

void desktop_clipboard::set_text(const std::string& text) {
    m_source->set_text(text);
    // Read after the write, so the count covers our own change and the next get_changed_text does
    // not send the viewer's text back to it.
    m_change_count = m_source->change_count();
    m_last_text = text;
}

int32_t g_viewer_clipboard_count = 0;

clipboard_only_driver::clipboard_only_driver(std::unique_ptr<platform::clipboard_source> source)
    : m_source(std::move(source)), m_clipboard(m_source.get()) {}

namespace {

// The factory takes no arguments, so the display name reaches it through this variable, which is
// set before the factory is installed.
std::string g_clipboard_display;

tovu::refc_obj<vexa::clipboard_driver> make_x11_clipboard() {
    try {
        return tovu::refc_obj<vexa::clipboard_driver>(
            new clipboard_only_driver(platform::make_x11_clipboard_source(g_clipboard_display)));
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("no clipboard: %1%", e.description());
        // Without a working source the plain base driver stands in, so the caller still gets an
        // object.
        return tovu::refc_obj<vexa::clipboard_driver>(new vexa::clipboard_driver);
    }
}

}  // namespace

void install_x11_clipboard_driver(const std::string& display) {
    g_clipboard_display = display;
    vexa::set_clipboard_driver_factory(&make_x11_clipboard);
}

// Gives the position relative to the selected monitor: with that monitor at x 1920, a pointer at
// 2000 becomes 80. Coordinates can be negative when the pointer is on another monitor. On failure
// *p is left as it was.
bool linux_driver::pointer_position(tovu_abi::Point* p) {
    tovu_abi::Point d;
    if (!m_sources.cursor->pointer(&d))
        return false;
    *p = tovu_abi::Point{d.x - m_selected.x, d.y - m_selected.y};
    return true;
}

void linux_driver::mouse_event(int32_t buttons, const tovu_abi::Point& position) {
    m_last_position = position;
    // Keeps the three button bits; 8 and 16 are wheel steps and are not held down.
    m_last_buttons = buttons & 7;
    const int32_t x = m_selected.x + position.x, y = m_selected.y + position.y;
    if (buttons & 24) {
        // One step of the wheel is one notch here, as a local user's: the
        // five lines a step scrolls elsewhere are what a notch scrolls.
        if (buttons & 8)
            m_sources.input->wheel(1);
        if (buttons & 16)
            m_sources.input->wheel(-1);
        // A wheel event moves no pointer and changes no button, although its position was recorded
        // above.
        return;
    }
    const int32_t* masks = settings.swap_mouse23_buttons ? swapped_masks : normal_masks;
    if (!m_sources.input->pointer(x, y, (buttons & masks[0]) != 0, (buttons & masks[1]) != 0,
                                  (buttons & masks[2]) != 0))
        g_log.fmt_verbose("pointer injection failed");
}

bool linux_driver::local_mouse_active() {
    tovu_abi::Point p;
    // A pointer that is not where the viewer last put it was moved by someone at the machine.
    if (pointer_position(&p) && (p.x != m_last_position.x || p.y != m_last_position.y))
        m_mouse_activity.add(p, uint32_t(m_mouse_activity.clock()));
    return m_mouse_activity.recently_active();
}

// Fills in only what differs from the last step, so an unchanged pointer leaves the frame's change
// flags untouched.
void linux_driver::cursor_step(vexa::desktop_frame& f) {
    tovu_abi::Point p;
    if (pointer_position(&p) && (p.x != f.position.x || p.y != f.position.y)) {
        f.position = p;
        f.position_changed = true;
    }
    platform::cursor_shape shape;
    // The image is read again only when the server reports a new cursor.
    if (!m_sources.cursor->cursor(shape) || (m_cursor_cache.size() && shape.serial == m_cursor_serial))
        return;
    const size_t n = size_t(shape.width) * size_t(shape.height) * 4;
    if (!n || shape.bgra.size() < n)
        return;
    // Recorded before the pixels are compared, so a new serial with the same image is compared
    // only once.
    m_cursor_serial = shape.serial;
    if (m_cursor_cache.size() >= n && memcmp(m_cursor_cache.data(), shape.bgra.data(), n) == 0)
        return;
    m_cursor_cache.resize(n);
    memcpy(m_cursor_cache.data(), shape.bgra.data(), n);
    f.cursor.width = shape.width;
    f.cursor.height = shape.height;
    f.cursor.hotspot = tovu_abi::Point{shape.hot_x, shape.hot_y};
    f.cursor.pixels.resize(n);
    memcpy(f.cursor.pixels.data(), shape.bgra.data(), n);
    // Applied to the frame's copy alone. The cache keeps the pixels as the server gave them, since
    // the next comparison is against unprocessed pixels too.
    vexa::cursor_alpha_threshold(f.cursor, false);
    f.cursor_changed = true;
    g_log.fmt_verbose("updating cursor: %1% x %2%", shape.width, shape.height);
}

}  // namespace desktop
