// vexa_view_probe: connects the decoder to an RFB server on loopback, takes
// the first full update in a quality preset and writes it as a PPM file.
//
//   vexa_view_probe --connect PORT [--preset ZRLE_24] --dump FILE.ppm
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "../tests/rfb_session.h"

int main(int argc, char** argv) {
    int port = 0;
    std::string preset = "ZRLE_24", dump;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--connect"))
            port = atoi(strchr(argv[i + 1], ':') ? strchr(argv[i + 1], ':') + 1 : argv[i + 1]);
        else if (!strcmp(argv[i], "--preset"))
            preset = argv[i + 1];
        else if (!strcmp(argv[i], "--dump"))
            dump = argv[i + 1];
    }
    if (port <= 0 || dump.empty()) {
        fprintf(stderr, "usage: %s --connect [127.0.0.1:]PORT [--preset ID] --dump FILE.ppm\n", argv[0]);
        return 2;
    }
    netbuf::install(netbuf_impl);
    std::string name;
    int width = 0;
    std::vector<uint32_t> px = vexa_test::decode_screen(port, preset, &name, nullptr, &width);
    if (px.empty() || width <= 0) {
        fprintf(stderr, "no frame from port %d\n", port);
        return 1;
    }
    const int height = int(px.size() / size_t(width));
    std::ofstream f(dump, std::ios::binary);
    f << "P6\n" << width << " " << height << "\n255\n";
    for (uint32_t p : px) {
        char rgb[3] = {char(p >> 16 & 255), char(p >> 8 & 255), char(p & 255)};
        f.write(rgb, 3);
    }
    printf("%s %dx%d\n", name.c_str(), width, height);
    return f ? 0 : 1;
}
