// vexa_view_probe: connects the decoder to an RFB server on loopback, takes
// the first full update in a quality preset and writes it as a picture: PNG
// when the file name ends in ".png", PPM otherwise.
// With --follow it stays connected, rewrites the file (whole, by rename)
// after every presented update and reads commands from its standard input
// until it ends:
//   pointer X Y MASK    a pointer event of the viewer
// With --x11 DISPLAY the viewer's clipboard is that display's; each text the
// server puts there is told as a "clipboard_set BYTES" line.
//
//   vexa_view_probe --connect PORT [--preset ZRLE_24] --dump FILE.png|FILE.ppm [--follow] [--x11 DISPLAY]
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "plugins/desktop/vexa/tests/rfb_session.h"
#include "plugins/desktop/driver/screen_capture.h"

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

std::string rgb_bytes(const std::vector<uint32_t>& px) {
    std::string rgb(px.size() * 3, '\0');
    for (size_t i = 0; i < px.size(); ++i) {
        rgb[i * 3] = char(px[i] >> 16 & 255);
        rgb[i * 3 + 1] = char(px[i] >> 8 & 255);
        rgb[i * 3 + 2] = char(px[i] & 255);
    }
    return rgb;
}

bool write_png(FILE* f, const std::string& rgb, int width, int height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // libpng reports its errors by long jump; nothing here needs unwinding.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    // Screens compress well at a low level; the picture is rewritten after every update.
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(rgb.data() + size_t(y) * size_t(width) * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The whole picture goes to a side file first, so a reader never sees half of it.
bool write_picture(const std::string& path, const std::vector<uint32_t>& px, int width) {
    const int height = int(px.size() / size_t(width));
    const std::string tmp = path + ".part";
    const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "cannot write %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    const std::string rgb = rgb_bytes(px);
    bool ok;
    if (png) {
        ok = write_png(f, rgb, width, height);
    } else {
        ok = fprintf(f, "P6\n%d %d\n255\n", width, height) > 0 && fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    }
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        unlink(tmp.c_str());
        return false;
    }
    return true;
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
        if (w > 0 && !write_picture(dump, px, w))
            return 1;
    }
    return 0;
}

const char* const k_usage =
    "usage: vexa_view_probe --connect [127.0.0.1:]PORT [--preset ID] --dump FILE.png|FILE.ppm [--follow]"
    " [--x11 DISPLAY]\n";

int usage_error(const std::string& what) {
    fprintf(stderr, "vexa_view_probe: %s (see --help)\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool follow_updates = false;
    std::string preset = "ZRLE_24", dump;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(k_usage, stdout);
            return 0;
        }
        if (a == "--follow") {
            follow_updates = true;
            continue;
        }
        if (a != "--connect" && a != "--preset" && a != "--dump" && a != "--x11")
            return usage_error("unknown option " + a);
        if (i + 1 >= argc || !*argv[i + 1])
            return usage_error(a + " needs a value");
        const std::string v = argv[++i];
        if (a == "--connect") {
            const std::string digits = v.substr(v.find(':') == std::string::npos ? 0 : v.find(':') + 1);
            char* end = nullptr;
            const long n = strtol(digits.c_str(), &end, 10);
            if (digits.empty() || *end || n <= 0 || n > 65535)
                return usage_error("--connect takes a port, not '" + v + "'");
            port = int(n);
        } else if (a == "--preset") {
            preset = v;
        } else if (a == "--dump") {
            dump = v;
        } else {
            g_display = v;
        }
    }
    if (port <= 0 || dump.empty())
        return usage_error(port <= 0 ? "--connect is missing" : "--dump is missing");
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
    return write_picture(dump, px, width) ? 0 : 1;
}
