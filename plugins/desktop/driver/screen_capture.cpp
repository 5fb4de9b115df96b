#include "plugins/desktop/driver/screen_capture.h"

#include <cstring>
#include <functional>

#include "plugins/desktop/vexa/codec_thread.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"

namespace desktop {
namespace {

const tovu::fmt_dbg g_log("linux_driver");

struct task {
    std::function<void()> f;
    void run() { f(); }
};

void post(const tovu::executor& ex, std::function<void()> f) {
    ex.execute(tovu::runnable_f<task>::make(new task{std::move(f)}));
}

bool osx_debug() { return vexa::debug_on(vexa::debug_osx); }

}  // namespace

desktop_sources desktop_sources::x11(const std::string& display) {
    desktop_sources s;
    s.screen = platform::make_x11_screen_source(display);
    s.cursor = platform::make_x11_cursor_source(display);
    s.input = platform::make_x11_input_injector(display);
    s.clipboard = platform::make_x11_clipboard_source(display);
    s.awake = platform::make_x11_display_awake(display);
    return s;
}

vexa::PixelFormat linux_driver::frame_format() { return vexa::PixelFormat(); }

linux_driver::linux_driver(desktop_sources sources, const tovu::executor& executor)
    : m_sources(std::move(sources)),
      m_executor(executor),
      m_clipboard(m_sources.clipboard.get()),
      m_keyboard(m_sources.input.get()) {
    settings.disable_background = false;
    g_log.fmt_verbose("starting");
    handlers_stop();
    init_capture();
    m_sources.screen->on_reconfigure([this](bool begin) { reconfigure(begin); });
    handlers_start();
}

linux_driver::~linux_driver() {
    if (osx_debug())
        g_log.fmt_verbose("destructor called");
    stop();
    if (m_last_buttons != 0) {
        tovu_abi::Point p{0, 0};
        pointer_position(&p);
        mouse_event(0, p);
    }
}

bool linux_driver::get_format(tovu_abi::Rect* screen, vexa::PixelFormat* format) {
    if (!m_frame)
        return false;
    if (screen)
        *screen = m_selected;
    if (format)
        *format = frame_format();
    return true;
}

void linux_driver::select_monitor(const std::string& name) {
    const bool changed = name != m_monitor_name;
    const bool was_started = m_started;
    m_monitor_name = name;
    if (was_started)
        handlers_stop();
    if (changed)
        init_capture();
    if (!m_frame)
        m_frame = tovu::refc_obj<vexa::memory_desktop_frame>(new vexa::memory_desktop_frame(m_selected, frame_format()));
    if (was_started)
        handlers_start();
}

void linux_driver::stop() {
    m_sources.screen->on_reconfigure(nullptr);
    handlers_stop();
}

void linux_driver::set_settings(const vexa::encoder_settings& s) {
    // The stored copy starts with disable_effects set: a first set one
    // takes nothing.
    if (s.disable_background != settings.disable_background)
        s.disable_background ? m_background.take() : m_background.drop();
    if (s.disable_effects != settings.disable_effects)
        s.disable_effects ? m_effects.take() : m_effects.drop();
    const bool kind_changed = s.desktop_driver != settings.desktop_driver;
    settings = s;
    if (kind_changed && m_started) {
        handlers_stop();
        handlers_start();
    }
}

std::vector<vexa::monitor> linux_driver::monitors() {
    std::vector<vexa::monitor> out;
    for (const auto& s : m_sources.screen->screens())
        out.push_back(vexa::monitor{s.name, s.rect});
    return out;
}

void linux_driver::enumerate() {
    m_screens = m_sources.screen->screens();
    if (m_screens.empty())
        throw tovu::exception("fill: no screens");
    vexa::Region all;
    for (const auto& s : m_screens)
        all.add_rect(s.rect);
    m_desktop = all.bounding_rect();
}

void linux_driver::init_capture() {
    m_changes.clear();
    enumerate();
    const tovu_abi::Rect old = m_selected;
    m_selected.width = m_selected.height = -1;
    for (const auto& s : m_screens)
        if (s.name == m_monitor_name)
            m_selected = s.rect;
    if (m_selected.width < 0 || m_selected.height < 0) {
        m_selected = m_desktop;
        m_monitor_name.clear();
    }
    if (m_frame && (m_selected.x != old.x || m_selected.y != old.y || m_selected.width != old.width ||
                    m_selected.height != old.height))
        m_frame = tovu::refc_obj<vexa::memory_desktop_frame>(new vexa::memory_desktop_frame(m_selected, frame_format()));
    const size_t w = size_t(m_selected.width > 0 ? m_selected.width : 0);
    const size_t h = size_t(m_selected.height > 0 ? m_selected.height : 0);
    // The capture thread draws into the surface: replace it only while no
    // handler runs (init_capture always runs with the handlers stopped).
    m_surface.assign(w * h * 4, 0);
    if (osx_debug())
        g_log.fmt_verbose("Initialized surface with size:%1%x%2%", w, h);
    std::lock_guard<std::mutex> l(m_lock);
    m_changes.add_changed(vexa::Region(m_selected));
}

void linux_driver::handlers_start() {
    if (osx_debug())
        g_log.fmt_verbose("handlers_start");
    handlers_stop();
    // The stream draws every reported rectangle into the surface; the
    // polling kind only gathers the changes and grab reads the surface's
    // changed rectangles.
    const tovu_abi::Rect sel = m_selected;
    const bool stream = stream_path();
    m_sources.screen->start(
        sel, stream ? min_frame_ms : 0, [this, sel](const tovu_abi::Rect& r, const uint8_t* pixels, int32_t stride) {
            if (m_pending_reconfigurations.load() != 0)
                return;
            // Damage does not mean new pixels: a new damage object reports
            // the whole screen, and a window may repaint what it showed.
            // Only rows that differ from the surface count as changed, so a
            // still screen sends nothing after its first picture.
            vexa::Region changed;
            const size_t row = size_t(r.width) * 4;
            const size_t dst_stride = size_t(sel.width) * 4;
            uint8_t* dst = m_surface.data() + size_t(r.y - sel.y) * dst_stride + size_t(r.x - sel.x) * 4;
            int32_t run = -1;  // first row of the current run of changed rows
            for (int32_t y = 0; y <= r.height; ++y) {
                bool differs = false;
                if (y < r.height) {
                    uint8_t* d = dst + size_t(y) * dst_stride;
                    const uint8_t* p = pixels + size_t(y) * size_t(stride);
                    differs = memcmp(d, p, row) != 0;
                    if (differs)
                        memcpy(d, p, row);
                }
                if (differs && run < 0)
                    run = y;
                if (!differs && run >= 0) {
                    changed.add_rect(tovu_abi::Rect{r.x, r.y + run, r.width, y - run});
                    run = -1;
                }
            }
            if (changed.non_empty()) {
                std::lock_guard<std::mutex> l(m_lock);
                m_changes.add_changed(changed);
            }
        });
    m_started = true;
}

void linux_driver::handlers_stop() {
    if (osx_debug())
        g_log.fmt_verbose("handlers_stop");
    m_sources.screen->stop();
    m_started = false;
}

void linux_driver::reconfigure(bool begin) {
    // On the capture thread.
    ++m_pending_reconfigurations;
    if (begin) {
        std::lock_guard<std::mutex> l(m_lock);
        m_changes.clear();
        return;
    }
    // Posted outside the lock: the executor may run it at once.
    tovu::refc_obj<linux_driver> self(this);
    post(m_executor, [self] { self->reconfigured(); });
}

void linux_driver::reconfigured() {
    if (osx_debug())
        g_log.fmt_verbose("reconfigured");
    m_pending_reconfigurations = 0;
    handlers_stop();
    init_capture();
    handlers_start();
}

tovu::refc_obj<vexa::desktop_frame> linux_driver::grab(int32_t, const tovu_abi::Rect*) {
    if (!m_frame)
        throw tovu::exception("get");
    vexa::memory_desktop_frame& f = *m_frame;
    f.change_tracker::clear();
    f.position_changed = false;
    f.cursor_changed = false;
    const bool stream = stream_path();
    f.capture_kind = stream ? 6 : 2;
    const tovu_abi::Rect sel = m_selected;
    // A still screen leaves the capture thread asleep: the handler adds its
    // changes under the lock, so none there means none to copy.
    bool any;
    {
        std::lock_guard<std::mutex> l(m_lock);
        any = m_changes.changed.non_empty() || m_changes.copied.non_empty();
    }
    if (any)
        m_sources.screen->sync([&] {
            {
                std::lock_guard<std::mutex> l(m_lock);
                f.change_tracker::changed.swap(m_changes.changed);
                f.copied.swap(m_changes.copied);
                f.copy_delta = m_changes.copy_delta;
            }
            vexa::Region r(f.change_tracker::changed);
            r.assign_union(f.copied);
            if (r.empty() || m_pending_reconfigurations.load() != 0)
                return;
            // The frame keeps its pixels from grab to grab (a new frame comes
            // with the whole selection changed), so both kinds bring over just
            // the changed rectangles: a whole-surface copy per update cost more
            // than the encoding of a typed glyph.
            uint8_t* dst = f.get_buffer(nullptr);
            r.translate(-sel.x, -sel.y);
            r.intersect_rect(tovu_abi::Rect{0, 0, sel.width, sel.height});
            std::vector<tovu_abi::Rect> rects;
            r.get_rects(rects);
            const size_t stride = size_t(sel.width) * 4;
            for (const auto& b : rects)
                for (int32_t y = b.y; y < b.y + b.height; ++y) {
                    const size_t off = size_t(y) * stride + size_t(b.x) * 4;
                    memcpy(dst + off, m_surface.data() + off, size_t(b.width) * 4);
                    copied_bytes += size_t(b.width) * 4;
                }
        });
    f.change_tracker::changed.translate(-sel.x, -sel.y);
    f.copied.translate(-sel.x, -sel.y);
    cursor_step(f);
    f.clipboard_tracker::changed = m_clipboard.get_changed_text(f.text);
    return tovu::refc_obj<vexa::desktop_frame>(m_frame.get());
}

namespace {

std::string g_display;

tovu::refc_obj<vexa::desktop_driver> make_x11(const tovu::executor& codec) {
    return tovu::refc_obj<vexa::desktop_driver>(new linux_driver(desktop_sources::x11(g_display), codec));
}

void list_x11(std::vector<vexa::monitor>& out) {
    out.clear();
    for (const auto& s : platform::make_x11_screen_source(g_display)->screens())
        out.push_back(vexa::monitor{s.name, s.rect});
}

}  // namespace

void install_x11_driver(const std::string& display) {
    g_display = display;
    vexa::set_desktop_driver_factory(&make_x11, &list_x11);
}

}  // namespace desktop
