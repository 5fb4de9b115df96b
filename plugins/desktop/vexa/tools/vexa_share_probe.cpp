// Serves a desktop through vexa::encoder over TCP to any RFB viewer: the
// scripted synthetic desktop, or an X display through the desktop driver
// (capture, cursor, pointer, keys and clipboard). Changes of the local
// user's activity are printed as "user_active 0|1" lines.
// Used by the tests with independent viewers and by the encoder benchmark
// rig.
//
//   vexa_share_probe --synthetic WxH [--seed N] [--steps N] [--interval-ms MS]
//                    [--dump FILE.ppm] --listen HOST:PORT [--once] [--name TEXT]
//   vexa_share_probe --x11 DISPLAY [--monitor N] --listen HOST:PORT [--once] [--name TEXT]
// With --x11 the display's monitors are printed first, one
// "monitor NAME X Y W H" line each; --monitor shares the N-th of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "plugins/desktop/vexa/encoder.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/init.h"
#include "plugins/desktop/driver/screen_capture.h"
#include "plugins/desktop/vexa/synthetic_driver.h"
#include "tovu-rpt/timer.h"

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
    void user_active(bool active) override {
        printf("user_active %d\n", active ? 1 : 0);
        fflush(stdout);
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;

private:
    int m_fd;
};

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

const char k_usage[] =
    "usage: vexa_share_probe (--synthetic WxH [--seed N] [--steps N] [--interval-ms MS] [--dump F.ppm]"
    " | --x11 DISPLAY [--monitor N]) --listen HOST:PORT [--once] [--name TEXT]\n";

int usage_error(const std::string& what) {
    fprintf(stderr, "vexa_share_probe: %s (see --help)\n", what.c_str());
    return 2;
}

// A whole decimal number, or false.
bool number(const std::string& text, long& out) {
    char* end = nullptr;
    errno = 0;
    out = strtol(text.c_str(), &end, 10);
    return !text.empty() && !*end && errno == 0;
}

}  // namespace

// Never torn down (the encoders' threads may outlive main); held where the
// leak checker sees it.
tovu::init* g_init = nullptr;

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string listen = "127.0.0.1:5905", synthetic, display, dump, name;
    uint32_t seed = 1;
    int steps = 0, interval = 100, monitor = -1;
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(k_usage, stdout);
            return 0;
        }
        if (a == "--once") {
            once = true;
            continue;
        }
        static const char* const with_value[] = {"--synthetic", "--x11",  "--listen",  "--seed",
                                                 "--steps",     "--interval-ms", "--dump", "--monitor", "--name"};
        if (std::find(std::begin(with_value), std::end(with_value), a) == std::end(with_value))
            return usage_error("unknown option " + a);
        if (i + 1 >= argc || !*argv[i + 1])
            return usage_error(a + " needs a value");
        const std::string v = argv[++i];
        long n = 0;
        const bool numeric = a == "--seed" || a == "--steps" || a == "--interval-ms" || a == "--monitor";
        if (numeric && (!number(v, n) || n < (a == "--monitor" ? -1 : 0) || n > INT32_MAX))
            return usage_error(a + " takes a whole number, not '" + v + "'");
        if (a == "--synthetic")
            synthetic = v;
        else if (a == "--x11")
            display = v;
        else if (a == "--listen")
            listen = v;
        else if (a == "--seed")
            seed = uint32_t(n);
        else if (a == "--steps")
            steps = int(n);
        else if (a == "--interval-ms")
            interval = int(n);
        else if (a == "--dump")
            dump = v;
        else if (a == "--monitor")
            monitor = int(n);
        else
            name = v;
    }
    if (synthetic.empty() == display.empty())
        return usage_error("one of --synthetic and --x11 is needed");
    g_init = new tovu::init(nullptr);
    // A session host's connection keeps periodic timers for its whole life,
    // so its scheduled-task thread stays; without one here every idle poll
    // of the encoder would start and end that thread.
    tovu::schedule_task(30000, tovu::periodic, false, tovu::runnable{});

    tovu::refc_obj<vexa::synthetic_driver> desk;
    if (!synthetic.empty()) {
        int w = 0, h = 0;
        if (sscanf(synthetic.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 16384 || h > 16384)
            return usage_error("--synthetic takes WxH up to 16384x16384, not '" + synthetic + "'");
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
        desktop::install_x11_driver(display);
        std::vector<vexa::monitor> list;
        try {
            vexa::get_monitors(list);
        } catch (const tovu::exception& e) {
            fprintf(stderr, "vexa_share_probe: %s\n", e.description().c_str());
            return 1;
        }
        for (const auto& m : list)
            printf("monitor %s %d %d %d %d\n", m.name.c_str(), m.rect.x, m.rect.y, m.rect.width, m.rect.height);
    }

    size_t colon = listen.rfind(':');
    long port = 0;
    if (colon == std::string::npos || !number(listen.substr(colon + 1), port) || port < 0 || port > 65535)
        return usage_error("--listen takes HOST:PORT, not '" + listen + "'");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1)
        return usage_error("--listen takes an IPv4 address, not '" + listen.substr(0, colon) + "'");
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 4) != 0) {
        fprintf(stderr, "vexa_share_probe: cannot listen on %s: %s\n", listen.c_str(), strerror(errno));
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
        // A monitor is selected once the encoder runs, as the stream runner
        // does with its options.
        s.select_monitor = monitor;
        enc->set_settings(s);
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
