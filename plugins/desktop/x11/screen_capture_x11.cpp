// Capture through XDamage change reports and XShm copies of the changed
// rectangles (plain image requests where shared memory fails), on the
// source's loop thread.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/desktop/x11/screen_source.h"
#include "plugins/desktop/x11/x11_loop.h"

namespace platform {
namespace {

const tovu::fmt_dbg g_log("x11_capture");

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool intersect(tovu_abi::Rect& r, const tovu_abi::Rect& clip) {
    const int32_t x0 = std::max(r.x, clip.x), y0 = std::max(r.y, clip.y);
    const int32_t x1 = std::min(r.x + r.width, clip.x + clip.width);
    const int32_t y1 = std::min(r.y + r.height, clip.y + clip.height);
    if (x1 <= x0 || y1 <= y0)
        return false;
    r = tovu_abi::Rect{x0, y0, x1 - x0, y1 - y0};
    return true;
}

class x11_screen_source : public screen_source {
public:
    explicit x11_screen_source(const std::string& display) : m_loop(display), m_dpy(m_loop.display()) {
        int major, minor;
        Bool pixmaps;
        if (!XDamageQueryExtension(m_dpy, &m_damage_event, &m_damage_error))
            throw tovu::exception("XDamage missing");
        m_use_shm = XShmQueryVersion(m_dpy, &major, &minor, &pixmaps);
        m_have_randr = XRRQueryExtension(m_dpy, &m_randr_event, &m_randr_error);
        m_root = DefaultRootWindow(m_dpy);
        if (m_have_randr)
            XRRSelectInput(m_dpy, m_root, RRScreenChangeNotifyMask);
        m_loop.on_event = [this](XEvent& ev) { handle(ev); };
        m_loop.idle = [this] { return idle(); };
        m_loop.start();
    }

    ~x11_screen_source() override {
        sync([&] {
            stop_here();
            release_shm();
        });
    }

    std::vector<screen_info> screens() override {
        std::vector<screen_info> out;
        sync([&] {
            int n = 0;
            XRRMonitorInfo* m = m_have_randr ? XRRGetMonitors(m_dpy, m_root, True, &n) : nullptr;
            for (int i = 0; i < n; ++i) {
                char* name = m[i].name ? XGetAtomName(m_dpy, m[i].name) : nullptr;
                screen_info s{std::string("monitor:") + (name ? name : std::to_string(i).c_str()),
                              tovu_abi::Rect{m[i].x, m[i].y, m[i].width, m[i].height}};
                if (name)
                    XFree(name);
                if (m[i].primary)
                    out.insert(out.begin(), s);
                else
                    out.push_back(s);
            }
            if (m)
                XRRFreeMonitors(m);
            if (out.empty()) {
                const int s = DefaultScreen(m_dpy);
                out.push_back(screen_info{"monitor:0",
                                          tovu_abi::Rect{0, 0, DisplayWidth(m_dpy, s), DisplayHeight(m_dpy, s)}});
            }
        });
        return out;
    }

    void start(const tovu_abi::Rect& area, int32_t min_frame_ms, const rect_handler& h) override {
        sync([&] {
            stop_here();
            m_area = area;
            m_min_frame_ms = min_frame_ms;
            m_handler = h;
            if (area.width <= 0 || area.height <= 0)
                return;
            make_buffer(size_t(area.width) * size_t(area.height) * 4);
            m_damage = XDamageCreate(m_dpy, m_root, XDamageReportRawRectangles);
            m_pending.assign(1, area);
            m_next_frame = 0;
        });
    }

    void stop() override {
        sync([&] { stop_here(); });
    }

    void sync(const std::function<void()>& f) override { m_loop.sync(f); }

    void on_reconfigure(const reconfigure_handler& h) override {
        sync([&] { m_reconfigure = h; });
    }

private:
    // The shared segment, or copies through the connection when the
    // server cannot map our memory (a display on another machine or in
    // another IPC namespace) or the segment cannot be made.
    void make_buffer(size_t bytes) {
        if (!m_use_shm || m_shm_bytes >= bytes)
            return;
        release_shm();
        m_shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (m_shm.shmid < 0) {
            no_shm("shmget", errno);
            return;
        }
        void* at = shmat(m_shm.shmid, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            const int e = errno;
            shmctl(m_shm.shmid, IPC_RMID, nullptr);
            no_shm("shmat", e);
            return;
        }
        m_shm.shmaddr = static_cast<char*>(at);
        m_shm.readOnly = False;
        int failed;
        {
            x11_error_trap trap(m_dpy);
            XShmAttach(m_dpy, &m_shm);
            failed = trap.check();
        }
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
        if (failed) {
            shmdt(m_shm.shmaddr);
            no_shm("XShmAttach", 0, failed);
            return;
        }
        m_shm_bytes = bytes;
    }

    void no_shm(const char* step, int error, int x_error = 0) {
        g_log.fmt_verbose("%1% failed (errno %2%, X error %3%): copying without shared memory", step, error,
                          x_error);
        m_use_shm = false;
    }

    void release_shm() {
        if (!m_shm_bytes)
            return;
        {
            x11_error_trap trap(m_dpy);
            XShmDetach(m_dpy, &m_shm);
        }
        shmdt(m_shm.shmaddr);
        m_shm_bytes = 0;
    }

    void stop_here() {
        if (m_damage) {
            XDamageDestroy(m_dpy, m_damage);
            m_damage = 0;
        }
        m_handler = nullptr;
        m_pending.clear();
    }

    void add_pending(tovu_abi::Rect r) {
        if (!intersect(r, m_area))
            return;
        // Many small reports cost more round trips than one larger copy.
        if (m_pending.size() >= 64) {
            tovu_abi::Rect& b = m_pending.front();
            for (const auto& p : m_pending) {
                const int32_t x1 = std::max(b.x + b.width, p.x + p.width);
                const int32_t y1 = std::max(b.y + b.height, p.y + p.height);
                b.x = std::min(b.x, p.x);
                b.y = std::min(b.y, p.y);
                b.width = x1 - b.x;
                b.height = y1 - b.y;
            }
            m_pending.resize(1);
        }
        m_pending.push_back(r);
    }

    void deliver() {
        std::vector<tovu_abi::Rect> rects;
        rects.swap(m_pending);
        // A rectangle the server refuses (the screen shrank under it) is
        // skipped; the next change report brings what is there now.
        x11_error_trap trap(m_dpy);
        for (const auto& r : rects) {
            XImage* img = m_use_shm ? shm_image(r) : XGetImage(m_dpy, m_root, r.x, r.y, unsigned(r.width),
                                                               unsigned(r.height), AllPlanes, ZPixmap);
            if (!img)
                continue;
            if (img->bits_per_pixel == 32 && m_handler)
                m_handler(r, reinterpret_cast<const uint8_t*>(img->data), img->bytes_per_line);
            if (m_use_shm)
                img->data = nullptr;
            XDestroyImage(img);
        }
    }

    XImage* shm_image(const tovu_abi::Rect& r) {
        const int s = DefaultScreen(m_dpy);
        XImage* img = XShmCreateImage(m_dpy, DefaultVisual(m_dpy, s), unsigned(DefaultDepth(m_dpy, s)), ZPixmap,
                                      m_shm.shmaddr, &m_shm, unsigned(r.width), unsigned(r.height));
        if (img && !XShmGetImage(m_dpy, m_root, img, r.x, r.y, AllPlanes)) {
            img->data = nullptr;
            XDestroyImage(img);
            img = nullptr;
        }
        return img;
    }

    void handle(XEvent& ev) {
        if (ev.type == m_damage_event + XDamageNotify) {
            const auto& d = reinterpret_cast<XDamageNotifyEvent&>(ev);
            add_pending(tovu_abi::Rect{d.area.x, d.area.y, d.area.width, d.area.height});
        } else if (m_have_randr && ev.type == m_randr_event + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&ev);
            if (m_reconfigure) {
                m_reconfigure(true);
                m_reconfigure(false);
            }
        }
    }

    int idle() {
        if (m_pending.empty() || !m_handler)
            return -1;
        const int64_t now = now_ms();
        if (now < m_next_frame)
            return int(m_next_frame - now);
        deliver();
        m_next_frame = now + m_min_frame_ms;
        return 0;
    }

    x11_loop m_loop;
    Display* m_dpy;
    Window m_root = 0;
    int m_damage_event = 0, m_damage_error = 0, m_randr_event = 0, m_randr_error = 0;
    bool m_have_randr = false;
    // Capture-thread state.
    Damage m_damage = 0;
    bool m_use_shm = true;
    XShmSegmentInfo m_shm{};
    size_t m_shm_bytes = 0;
    tovu_abi::Rect m_area{0, 0, -1, -1};
    int32_t m_min_frame_ms = 100;
    int64_t m_next_frame = 0;
    rect_handler m_handler;
    reconfigure_handler m_reconfigure;
    std::vector<tovu_abi::Rect> m_pending;
};

}  // namespace

std::unique_ptr<screen_source> make_x11_screen_source(const std::string& display) {
    return std::unique_ptr<screen_source>(new x11_screen_source(display));
}

}  // namespace platform
