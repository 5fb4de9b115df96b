// vexa_view_probe: connects the decoder to an RFB server on loopback, takes
// the first full update in a quality preset and writes it as a PPM file.
// With --follow it stays connected, rewrites the file (whole, by rename)
// after every presented update and reads commands from its standard input
// until it ends:
//   pointer X Y MASK    a pointer event of the viewer
// With --x11 DISPLAY the viewer's clipboard is that display's; each text the
// server puts there is told as a "clipboard_set BYTES" line.
//
//   vexa_view_probe --connect PORT [--preset ZRLE_24] --dump FILE.ppm [--follow] [--x11 DISPLAY]
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../tests/rfb_session.h"
#include "screen_capture.h"

namespace {

std::string g_display;

class told_clipboard : public desktop::clipboard_only_driver {
public:
    told_clipboard() : clipboard_only_driver(platform::make_x11_clipboard_source(g_display)) {}
    void set_text(const std::string& text) override {
        clipboard_only_driver::set_text(text);
        printf("clipboard_set %zu\n", text.size());
        fflush(stdout);
    }
};

tovu::refc_obj<vexa::clipboard_driver> make_clipboard() {
    return tovu::refc_obj<vexa::clipboard_driver>(new told_clipboard);
}

bool write_ppm(const std::string& path, const std::vector<uint32_t>& px, int width) {
    const int height = int(px.size() / size_t(width));
    const std::string tmp = path + ".part";
    {
        std::ofstream f(tmp, std::ios::binary);
        f << "P6\n" << width << " " << height << "\n255\n";
        std::string rgb(px.size() * 3, '\0');
        for (size_t i = 0; i < px.size(); ++i) {
            rgb[i * 3] = char(px[i] >> 16 & 255);
            rgb[i * 3 + 1] = char(px[i] >> 8 & 255);
            rgb[i * 3 + 2] = char(px[i] & 255);
        }
        f.write(rgb.data(), std::streamsize(rgb.size()));
        if (!f)
            return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

// One command line; false at "quit" or an unknown command.
bool command(vexa::decoder& d, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "pointer") {
        int x = 0, y = 0;
        unsigned mask = 0;
        if (!(in >> x >> y >> mask))
            return false;
        d.pointer(tovu_abi::Point{x, y}, mask);
        return true;
    }
    return verb.empty();
}

int follow(int port, const std::string& preset, const std::string& dump) {
    std::mutex lock;
    std::vector<uint32_t> snapshot;
    int width = 0;
    uint64_t taken = 0, written = 0;
    vexa_test::tcp_session s(port, preset, 4, false, [&](const vexa_test::memory_frame_ifc& f) {
        std::lock_guard<std::mutex> l(lock);
        snapshot = f.px;
        width = f.width;
        ++taken;
    });
    if (!s.connected) {
        fprintf(stderr, "cannot connect to port %d\n", port);
        return 1;
    }
    std::string pending;
    for (;;) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0)
                break;
            pending.append(buf, size_t(n));
            size_t eol;
            bool go_on = true;
            while (go_on && (eol = pending.find('\n')) != std::string::npos) {
                go_on = command(*s.d, pending.substr(0, eol));
                pending.erase(0, eol + 1);
            }
            if (!go_on)
                break;
        }
        if (s.t->state == vexa::decoder::st_closed)
            break;
        {
            std::lock_guard<std::mutex> l(s.t->mutex);
            for (auto* f : s.t->frames)
                if (f)
                    while (f->render_one()) {
                    }
        }
        std::vector<uint32_t> px;
        int w = 0;
        {
            std::lock_guard<std::mutex> l(lock);
            if (taken == written)
                continue;
            written = taken;
            px = snapshot;
            w = width;
        }
        if (w > 0 && !write_ppm(dump, px, w))
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool follow_updates = false;
    std::string preset = "ZRLE_24", dump;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (!strcmp(argv[i], "--follow"))
            follow_updates = true;
        else if (!strcmp(argv[i], "--connect") && has_value)
            port = atoi(strchr(argv[i + 1], ':') ? strchr(argv[i + 1], ':') + 1 : argv[i + 1]), ++i;
        else if (!strcmp(argv[i], "--preset") && has_value)
            preset = argv[++i];
        else if (!strcmp(argv[i], "--dump") && has_value)
            dump = argv[++i];
        else if (!strcmp(argv[i], "--x11") && has_value)
            g_display = argv[++i];
        else
            port = 0, i = argc;
    }
    if (port <= 0 || dump.empty()) {
        fprintf(stderr, "usage: %s --connect [127.0.0.1:]PORT [--preset ID] --dump FILE.ppm [--follow] [--x11 DISPLAY]\n",
                argv[0]);
        return 2;
    }
    netbuf::install(netbuf_impl);
    if (!g_display.empty())
        vexa::set_clipboard_driver_factory(&make_clipboard);
    if (follow_updates)
        return follow(port, preset, dump);
    std::string name;
    int width = 0;
    std::vector<uint32_t> px = vexa_test::decode_screen(port, preset, &name, nullptr, &width);
    if (px.empty() || width <= 0) {
        fprintf(stderr, "no frame from port %d\n", port);
        return 1;
    }
    printf("%s %dx%d\n", name.c_str(), width, int(px.size() / size_t(width)));
    return write_ppm(dump, px, width) ? 0 : 1;
}
