// Serves a desktop through vexa::encoder over TCP to any RFB viewer: the
// scripted synthetic desktop, or an X display scraped with XShm. Used by the
// tests with independent viewers and by the encoder benchmark rig.
//
//   vexa_share_probe --synthetic WxH [--seed N] [--steps N] [--interval-ms MS]
//                    [--dump FILE.ppm] --listen HOST:PORT [--once]
//   vexa_share_probe --x11 DISPLAY --listen HOST:PORT [--once]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Scrapes an X display: a full XShm image per grab, compared with the last
// one in 16 x 16 tiles for the changed region.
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
        XSync(m_dpy, False);
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
    }
    ~x11_scraper() override {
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
        XShmGetImage(m_dpy, m_root, m_image, 0, 0, AllPlanes);
        const int stride = m_width * 4;
        uint8_t* dst = f.pixels.data();
        const uint8_t* src = reinterpret_cast<const uint8_t*>(m_image->data);
        vexa::Region changed;
        for (int ty = 0; ty < m_height; ty += 16) {
            const int th = std::min(16, m_height - ty);
            int run_start = -1;
            for (int tx = 0; tx <= m_width; tx += 16) {
                bool diff = false;
                if (tx < m_width) {
                    const int tw = std::min(16, m_width - tx) * 4;
                    for (int y = ty; y < ty + th && !diff; ++y)
                        diff = m_first || memcmp(dst + size_t(y) * stride + tx * 4,
                                                 src + size_t(y) * m_image->bytes_per_line + tx * 4, size_t(tw)) != 0;
                }
                if (diff && run_start < 0)
                    run_start = tx;
                if (!diff && run_start >= 0) {
                    const int end = std::min(tx, m_width);
                    changed.add_rect(tovu_abi::Rect{run_start, ty, end - run_start, th});
                    for (int y = ty; y < ty + th; ++y)
                        memcpy(dst + size_t(y) * stride + run_start * 4,
                               src + size_t(y) * m_image->bytes_per_line + run_start * 4, size_t(end - run_start) * 4);
                    run_start = -1;
                }
            }
        }
        m_first = false;
        f.change_tracker::changed.swap(changed);
        f.capture_kind = 1;
        return tovu::refc_obj<vexa::desktop_frame>(m_frame.get());
    }

private:
    Display* m_dpy;
    Window m_root;
    int m_width, m_height;
    XImage* m_image;
    XShmSegmentInfo m_shm{};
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
            " | --x11 DISPLAY) --listen HOST:PORT [--once]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string listen = "127.0.0.1:5905", synthetic, dump;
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
