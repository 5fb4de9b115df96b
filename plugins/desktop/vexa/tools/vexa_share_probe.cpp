// Serves a desktop through vexa::encoder over TCP to any RFB viewer: the
// scripted synthetic desktop, or an X display scraped with XDamage and XShm.
// Used by the tests with independent viewers and by the encoder benchmark
// rig.
//
//   vexa_share_probe --synthetic WxH [--seed N] [--steps N] [--interval-ms MS]
//                    [--dump FILE.ppm] --listen HOST:PORT [--once] [--name TEXT]
//   vexa_share_probe --x11 DISPLAY --listen HOST:PORT [--once] [--name TEXT]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clocks.h"
#include "encoder.h"
#include "init.h"
#include "synthetic_driver.h"

namespace {

// The encoder's bytes straight to the socket.
class socket_transport : public vexa::encoder_ifc::transport {
public:
    explicit socket_transport(int fd) : m_fd(fd) {}
    void send(const netbuf& data) override {
        for (netbuf::iterator it(data); it.valid(); it.next()) {
            const char* p;
            int n;
            it.get(p, n);
            while (n > 0) {
                ssize_t w = ::send(m_fd, p, size_t(n), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    ::shutdown(m_fd, SHUT_RDWR);
                    return;
                }
                p += w;
                n -= int(w);
            }
        }
    }
    void close() override {
        std::lock_guard<std::mutex> l(mutex);
        closed = true;
        ::shutdown(m_fd, SHUT_RDWR);
        cv.notify_all();
    }
    void show_message(const std::string& text) override { fprintf(stderr, "notice: %s\n", text.c_str()); }
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;

private:
    int m_fd;
};

// Scrapes an X display into one XShm image laid out as the screen. XDamage
// names the areas the X server drew into since the last grab: only the row
// bands holding them are fetched, and only their 16 x 16 tiles are compared
// with the last frame for the changed region. Without XDamage every grab
// fetches and compares the whole screen.
class x11_scraper : public vexa::desktop_driver {
public:
    explicit x11_scraper(const std::string& display) {
        m_dpy = XOpenDisplay(display.c_str());
        if (!m_dpy)
            throw tovu::exception("cannot open display");
        int s = DefaultScreen(m_dpy);
        m_root = RootWindow(m_dpy, s);
        m_width = DisplayWidth(m_dpy, s);
        m_height = DisplayHeight(m_dpy, s);
        m_image = XShmCreateImage(m_dpy, DefaultVisual(m_dpy, s), 24, ZPixmap, nullptr, &m_shm, unsigned(m_width),
                                  unsigned(m_height));
        if (!m_image)
            throw tovu::exception("XShmCreateImage");
        m_shm.shmid = shmget(IPC_PRIVATE, size_t(m_image->bytes_per_line) * m_height, IPC_CREAT | 0600);
        m_shm.shmaddr = m_image->data = static_cast<char*>(shmat(m_shm.shmid, nullptr, 0));
        m_shm.readOnly = False;
        XShmAttach(m_dpy, &m_shm);
        int event_base, error_base;
        if (XDamageQueryExtension(m_dpy, &event_base, &error_base)) {
            m_damage = XDamageCreate(m_dpy, m_root, XDamageReportNonEmpty);
            m_parts = XFixesCreateRegion(m_dpy, nullptr, 0);
        }
        XSync(m_dpy, False);
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
        m_tiles_x = (m_width + 15) / 16;
        m_tiles_y = (m_height + 15) / 16;
        m_mask.assign(size_t(m_tiles_x) * m_tiles_y, 0);
    }
    ~x11_scraper() override {
        if (m_damage) {
            XDamageDestroy(m_dpy, m_damage);
            XFixesDestroyRegion(m_dpy, m_parts);
        }
        XShmDetach(m_dpy, &m_shm);
        shmdt(m_shm.shmaddr);
        m_image->data = nullptr;
        XDestroyImage(m_image);
        XCloseDisplay(m_dpy);
    }
    bool get_format(tovu_abi::Rect* screen, vexa::PixelFormat* format) override {
        if (!m_frame)
            return false;
        if (screen)
            *screen = tovu_abi::Rect{0, 0, m_width, m_height};
        if (format)
            *format = m_frame->format;
        return true;
    }
    void select_monitor(const std::string&) override {
        m_frame = tovu::refc_obj<vexa::memory_desktop_frame>(
            new vexa::memory_desktop_frame(tovu_abi::Rect{0, 0, m_width, m_height}, vexa::PixelFormat()));
        m_first = true;
    }
    void mouse_event(int32_t, const tovu_abi::Point&) override {}
    void key_event(bool, uint32_t, uint32_t) override {}
    void set_clipboard_text(const std::string&) override {}
    bool local_mouse_active() override { return false; }
    tovu::refc_obj<vexa::desktop_frame> grab(int32_t, const tovu_abi::Rect*) override {
        vexa::memory_desktop_frame& f = *m_frame;
        f.change_tracker::changed.clear();
        f.copied.clear();
        mark_damaged_tiles();
        fetch_damaged_bands();
        vexa::Region changed;
        compare_damaged_tiles(f.pixels.data(), changed);
        m_first = false;
        f.change_tracker::changed.swap(changed);
        f.capture_kind = 1;
        return tovu::refc_obj<vexa::desktop_frame>(m_frame.get());
    }

private:
    void mark_all() { std::fill(m_mask.begin(), m_mask.end(), uint8_t(1)); }
    void mark(int x, int y, int w, int h) {
        const int x0 = std::max(0, x) / 16, y0 = std::max(0, y) / 16;
        const int x1 = std::min(m_width, x + w), y1 = std::min(m_height, y + h);
        if (x1 <= x0 * 16 || y1 <= y0 * 16)
            return;
        for (int ty = y0; ty <= (y1 - 1) / 16; ++ty)
            memset(&m_mask[size_t(ty) * m_tiles_x + x0], 1, size_t((x1 - 1) / 16 - x0 + 1));
    }
    // Takes the damage reported since the last grab: the round trip also
    // makes sure every drawing request sent before now has been counted.
    void mark_damaged_tiles() {
        std::fill(m_mask.begin(), m_mask.end(), uint8_t(0));
        if (m_first || !m_damage) {
            if (m_damage)
                XDamageSubtract(m_dpy, m_damage, None, None);
            mark_all();
        } else {
            XDamageSubtract(m_dpy, m_damage, None, m_parts);
            int n = 0;
            XRectangle* rects = XFixesFetchRegion(m_dpy, m_parts, &n);
            for (int i = 0; i < n; ++i)
                mark(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
            if (rects)
                XFree(rects);
        }
        // The notify events carry nothing the region did not.
        while (XPending(m_dpy)) {
            XEvent ev;
            XNextEvent(m_dpy, &ev);
        }
    }
    // Whole-width bands of damaged tile rows, fetched straight into their
    // place in the screen-sized image.
    void fetch_damaged_bands() {
        const int full_height = m_image->height;
        char* const base = m_image->data;
        for (int ty = 0; ty < m_tiles_y;) {
            if (!row_damaged(ty)) {
                ++ty;
                continue;
            }
            int end = ty + 1;
            while (end < m_tiles_y && row_damaged(end))
                ++end;
            const int y0 = ty * 16, y1 = std::min(m_height, end * 16);
            m_image->height = y1 - y0;
            m_image->data = base + size_t(y0) * m_image->bytes_per_line;
            XShmGetImage(m_dpy, m_root, m_image, 0, y0, AllPlanes);
            ty = end;
        }
        m_image->height = full_height;
        m_image->data = base;
    }
    bool row_damaged(int ty) const {
        const uint8_t* row = &m_mask[size_t(ty) * m_tiles_x];
        return memchr(row, 1, size_t(m_tiles_x)) != nullptr;
    }
    // Runs of differing tiles in each tile row, each shrunk to the pixels
    // that differ, copied into the frame.
    void compare_damaged_tiles(uint8_t* dst, vexa::Region& changed) {
        const int stride = m_width * 4;
        const int bpl = m_image->bytes_per_line;
        const uint8_t* src = reinterpret_cast<const uint8_t*>(m_image->data);
        for (int ty = 0; ty < m_height; ty += 16) {
            if (!row_damaged(ty / 16))
                continue;
            const uint8_t* mask = &m_mask[size_t(ty / 16) * m_tiles_x];
            const int th = std::min(16, m_height - ty);
            int run_start = -1;
            for (int tx = 0; tx <= m_width; tx += 16) {
                bool diff = false;
                if (tx < m_width && mask[tx / 16]) {
                    const int tw = std::min(16, m_width - tx) * 4;
                    for (int y = ty; y < ty + th && !diff; ++y)
                        diff = m_first || memcmp(dst + size_t(y) * stride + tx * 4, src + size_t(y) * bpl + tx * 4,
                                                 size_t(tw)) != 0;
                }
                if (diff && run_start < 0)
                    run_start = tx;
                if (!diff && run_start >= 0) {
                    const int end = std::min(tx, m_width);
                    int x0 = run_start, x1 = end, y0 = ty, y1 = ty + th;
                    if (!m_first) {
                        x0 = end;
                        x1 = run_start;
                        y0 = ty + th;
                        y1 = ty;
                        // Per row the first and the last differing pixel.
                        for (int y = ty; y < ty + th; ++y) {
                            const uint32_t* a = reinterpret_cast<const uint32_t*>(dst + size_t(y) * stride);
                            const uint32_t* b = reinterpret_cast<const uint32_t*>(src + size_t(y) * bpl);
                            int first = run_start;
                            while (first < end && !((a[first] ^ b[first]) & 0xFFFFFF))
                                ++first;
                            if (first == end)
                                continue;
                            int last = end - 1;
                            while (!((a[last] ^ b[last]) & 0xFFFFFF))
                                --last;
                            x0 = std::min(x0, first);
                            x1 = std::max(x1, last + 1);
                            y0 = std::min(y0, y);
                            y1 = y + 1;
                        }
                    }
                    if (x1 > x0 && y1 > y0) {
                        changed.add_rect(tovu_abi::Rect{x0, y0, x1 - x0, y1 - y0});
                        for (int y = y0; y < y1; ++y)
                            memcpy(dst + size_t(y) * stride + x0 * 4, src + size_t(y) * bpl + x0 * 4,
                                   size_t(x1 - x0) * 4);
                    }
                    run_start = -1;
                }
            }
        }
    }

    Display* m_dpy;
    Window m_root;
    int m_width, m_height;
    XImage* m_image;
    XShmSegmentInfo m_shm{};
    Damage m_damage = 0;
    XserverRegion m_parts = 0;
    int m_tiles_x = 0, m_tiles_y = 0;
    // 1 for each 16 x 16 tile the X server drew into since the last grab.
    std::vector<uint8_t> m_mask;
    tovu::refc_obj<vexa::memory_desktop_frame> m_frame;
    bool m_first = true;
};

std::string g_display;
tovu::refc_obj<vexa::desktop_driver> make_x11(const tovu::executor&) {
    return tovu::refc_obj<vexa::desktop_driver>(new x11_scraper(g_display));
}

void write_ppm(const std::string& path, const vexa::synthetic_driver& d) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    fprintf(f, "P6\n%d %d\n255\n", d.width(), d.height());
    for (uint32_t p : d.screen()) {
        uint8_t rgb[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
        fwrite(rgb, 1, 3, f);
    }
    fclose(f);
}

int usage() {
    fprintf(stderr,
            "usage: vexa_share_probe (--synthetic WxH [--seed N] [--steps N] [--interval-ms MS] [--dump F.ppm]"
            " | --x11 DISPLAY) --listen HOST:PORT [--once] [--name TEXT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string listen = "127.0.0.1:5905", synthetic, dump, name;
    uint32_t seed = 1;
    int steps = 0, interval = 100;
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--synthetic")
            synthetic = next();
        else if (a == "--x11")
            g_display = next();
        else if (a == "--listen")
            listen = next();
        else if (a == "--seed")
            seed = uint32_t(strtoul(next().c_str(), nullptr, 10));
        else if (a == "--steps")
            steps = atoi(next().c_str());
        else if (a == "--interval-ms")
            interval = atoi(next().c_str());
        else if (a == "--dump")
            dump = next();
        else if (a == "--name")
            name = next();
        else if (a == "--once")
            once = true;
        else
            return usage();
    }
    if (synthetic.empty() == g_display.empty())
        return usage();
    new tovu::init(nullptr);

    tovu::refc_obj<vexa::synthetic_driver> desk;
    if (!synthetic.empty()) {
        int w = 0, h = 0;
        if (sscanf(synthetic.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 16384 || h > 16384)
            return usage();
        desk = tovu::refc_obj<vexa::synthetic_driver>(new vexa::synthetic_driver(w, h, seed));
        if (!dump.empty())
            write_ppm(dump, *desk);
        // Scripted changes happen on the codec thread, between grabs.
        auto* left = new std::atomic<int>(steps);
        auto* last = new int64_t(tovu::relative_time());
        vexa::synthetic_driver* d = desk.get();
        desk->on_grab = [d, left, last, interval] {
            int64_t now = tovu::relative_time();
            while (left->load() > 0 && now - *last >= interval) {
                d->step();
                --*left;
                *last += interval;
            }
        };
        vexa::synthetic_driver::install(desk);
    } else {
        vexa::set_desktop_driver_factory(&make_x11);
    }

    size_t colon = listen.rfind(':');
    if (colon == std::string::npos)
        return usage();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(atoi(listen.c_str() + colon + 1)));
    if (inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1)
        return usage();
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 4) != 0) {
        perror("listen");
        return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    printf("listening on %d\n", ntohs(addr.sin_port));
    fflush(stdout);

    for (;;) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tovu::refc_obj<socket_transport> t(new socket_transport(fd));
        tovu::refc_obj<vexa::encoder> enc(new vexa::encoder(t.get()));
        enc->server_name = name;
        vexa::encoder_settings s;
        s.control_keyboard = s.control_mouse = s.control_clipboard = true;
        s.clipboard_notify = s.clipboard_accept = true;
        enc->set_settings(s);
        enc->start();
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            netbuf b;
            b.append(buf.data(), int(n));
            enc->received(b);
        }
        enc->stop();
        {
            std::unique_lock<std::mutex> l(t->mutex);
            t->cv.wait_for(l, std::chrono::seconds(5), [&] { return t->closed; });
        }
        ::close(fd);
        if (once)
            return 0;
    }
}
