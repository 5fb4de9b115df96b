// The decoder against real RFB servers: x11vnc on Xvfb and TigerVNC's Xvnc,
// both showing a fixed picture on loopback. The decoded frame must equal
// what xwd reads from the same display.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "plugins/desktop/vexa/decoder.h"
#include "plugins/desktop/vexa/tests/decoder_support.h"
#include "plugins/desktop/vexa/tests/jpeg_support.h"
#include "plugins/desktop/vexa/tests/rfb_session.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/tests/test_support.h"

using namespace vexa;
using vexa_test::decode_screen;
using vexa_test::test_transport;

namespace {

const velmora_test::netbuf_start g_start;
constexpr int W = 320, H = 200;

bool have(const char* program) {
    return velmora_test::run(std::string("command -v ") + program + " >/dev/null && echo yes") == "yes\n";
}

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// The root window as xwd writes it (ZPixmap, 32 bits per pixel), as
// 0xFFRRGGBB pixels.
std::vector<uint32_t> xwd_root(const std::string& display, const std::string& dir) {
    std::string path = dir + "/root.xwd";
    int status = -1;
    velmora_test::run("xwd -root -silent -display " + display + " -out " + velmora_test::quote(path), &status);
    if (status != 0)
        return {};
    std::string f = velmora_test::read_file(path);
    auto u32 = [&](size_t off) {
        return uint32_t(uint8_t(f[off])) << 24 | uint32_t(uint8_t(f[off + 1])) << 16 |
               uint32_t(uint8_t(f[off + 2])) << 8 | uint8_t(f[off + 3]);
    };
    uint32_t header = u32(0), width = u32(16), height = u32(20), byte_order = u32(28), bpp = u32(44),
             bpl = u32(48), ncolors = u32(76);
    if (bpp != 32)
        return {};
    size_t start = header + size_t(ncolors) * 12;
    std::vector<uint32_t> px(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data()) + start + size_t(y) * bpl + x * 4;
            uint32_t v = byte_order ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                                    : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
            px[size_t(y) * width + x] = 0xFF000000u | (v & 0xFFFFFF);
        }
    return px;
}

int mismatches(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int tolerance) {
    if (a.size() != b.size())
        return -1;
    int bad = 0;
    for (size_t i = 0; i < a.size(); ++i)
        for (int s : {0, 8, 16}) {
            int d = int((a[i] >> s) & 255) - int((b[i] >> s) & 255);
            if (d > tolerance || d < -tolerance) {
                ++bad;
                break;
            }
        }
    return bad;
}

// A server started through the shell with its diagnostics in a file, so that
// nothing it leaves behind holds the test's output open.
std::vector<std::string> server(const std::vector<std::string>& argv, const std::string& log) {
    std::string cmd = "exec";
    for (const std::string& a : argv)
        cmd += " " + velmora_test::quote(a);
    return {"sh", "-c", cmd + " 2>>" + velmora_test::quote(log)};
}

void paint(const std::string& display) {
    velmora_test::scoped_env env("DISPLAY", display.c_str());
    ASSERT_EQ(velmora_test::shell("/", VEXA_X11_PAINT), 0);
}

void check_presets(int port, const std::string& display, const std::string& dir) {
    std::vector<uint32_t> want = xwd_root(display, dir);
    ASSERT_EQ(want.size(), size_t(W) * H);
    std::string name, recorded;
    std::vector<uint32_t> got = decode_screen(port, "ZRLE_24", &name, &recorded);
    ASSERT_EQ(got.size(), want.size()) << "no frame from " << display;
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(mismatches(got, want, 0), 0) << "ZRLE_24";
    // The recorded server stream replayed one byte at a time gives the
    // same frame.
    {
        tovu::refc_obj<test_transport> t(new test_transport);
        tovu::refc_obj<decoder> d(new decoder(t.get(), tovu::executor::immediate));
        d->set_quality("ZRLE_24");
        for (char c : recorded)
            d->received(netbuf::from_buffer(&c, 1));
        ASSERT_NE(t->frames[0], nullptr);
        EXPECT_GE(t->frames[0]->presents.load(), 1);
        EXPECT_EQ(t->frames[0]->px, got);
        d->stop();
    }
    // A host frame of version 3: the decoder draws the cursor itself, at the
    // pointer's start (0, 0); everything outside the cursor is the same.
    tovu_abi::Rect cursor{0, 0, 0, 0};
    std::vector<uint32_t> v3 = decode_screen(port, "ZRLE_24", nullptr, nullptr, nullptr, 3, &cursor);
    ASSERT_EQ(v3.size(), want.size());
    int outside = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            bool in_cursor = x >= -cursor.x && x < cursor.width - cursor.x && y >= -cursor.y &&
                             y < cursor.height - cursor.y;
            if (!in_cursor && v3[size_t(y) * W + x] != want[size_t(y) * W + x])
                ++outside;
        }
    EXPECT_EQ(outside, 0) << "version 3 frame";
    // 5-6-5 pixels: each colour within its step.
    got = decode_screen(port, "ZRLE_16", nullptr);
    EXPECT_EQ(mismatches(got, want, 8), 0) << "ZRLE_16";
    // 64 colours: within a quarter of the range.
    got = decode_screen(port, "ZRLE_6", nullptr);
    EXPECT_EQ(mismatches(got, want, 43), 0) << "ZRLE_6";
    // 256 colours through the server's colour map (3-3-2 bits): within half
    // a step of the coarsest field.
    got = decode_screen(port, "high_speed", nullptr);
    EXPECT_EQ(mismatches(got, want, 43), 0) << "high_speed";
}

// The host's mouse events through the input proxy move the server's pointer.
void check_pointer(int port, const std::string& display) {
    vexa_test::tcp_session s(port, "ZRLE_24");
    ASSERT_TRUE(s.wait_presented());
    tovu_abi::input_event_ifc* input;
    {
        std::lock_guard<std::mutex> l(s.t->mutex);
        input = s.t->input;  // kept by the view as long as the session
    }
    ASSERT_NE(input, nullptr);
    input->mouse_event(1200, {0, 0}, 0);
    input->mouse_event(5, {123, 45}, 0);
    input->mouse_event(2, {201, 150}, 1);
    input->mouse_event(3, {201, 150}, 0);
    // A move, then a click elsewhere: the pointer ends where the click was.
    const std::string where = "DISPLAY=" + display + " xdotool getmouselocation --shell";
    EXPECT_TRUE(velmora_test::eventually(
        [&] { return velmora_test::run(where).find("X=201\nY=150\n") != std::string::npos; }, 30000))
        << velmora_test::run(where);
}

}  // namespace

TEST(RfbPeers, X11vncOnXvfb) {
    if (!have("Xvfb") || !have("x11vnc") || !have("xwd"))
        GTEST_SKIP() << "Xvfb, x11vnc or xwd missing";
    velmora_test::temp_dir dir("vexa-x11vnc");
    velmora_test::child xvfb(server({"Xvfb", "-displayfd", "1", "-screen", "0",
                                     std::to_string(W) + "x" + std::to_string(H) + "x24", "-nolisten", "tcp",
                                     "-noreset", "-s", "0", "-dpms"},
                                    dir / "xvfb.log"));
    std::string display = ":" + xvfb.hear();
    ASSERT_NE(display, ":");
    paint(display);
    int port = free_port();
    velmora_test::child vnc(server({"x11vnc", "-display", display, "-rfbport", std::to_string(port), "-localhost",
                                    "-nopw", "-forever", "-shared", "-norc", "-nosel", "-noipv6", "-quiet", "-nocursor"},
                                   dir / "x11vnc.log"));
    check_presets(port, display, dir.path());
    if (have("xdotool"))
        check_pointer(port, display);
}

TEST(RfbPeers, TigerVncXvnc) {
    if (!have("Xvnc") || !have("xwd"))
        GTEST_SKIP() << "Xvnc or xwd missing";
    velmora_test::temp_dir dir("vexa-xvnc");
    int port = free_port();
    velmora_test::child xvnc(server({"Xvnc", "-displayfd", "1", "-geometry", std::to_string(W) + "x" + std::to_string(H),
                                     "-depth", "24", "-SecurityTypes", "None", "-localhost", "-rfbport",
                                     std::to_string(port), "-nolisten", "tcp", "-AlwaysShared", "-s", "0", "-dpms"},
                                    dir / "xvnc.log"));
    std::string display = ":" + xvnc.hear();
    ASSERT_NE(display, ":");
    paint(display);
    check_presets(port, display, dir.path());
    // The probe program sees the same picture, in a PNG file that an
    // independent decoder reads.
    int status = -1;
    velmora_test::run(std::string(VEXA_VIEW_PROBE) + " --connect 127.0.0.1:" + std::to_string(port) +
                          " --preset ZRLE_24 --dump " + velmora_test::quote(dir / "probe.png"),
                      &status);
    ASSERT_EQ(status, 0);
    velmora_test::run("convert " + velmora_test::quote(dir / "probe.png") + " " + velmora_test::quote(dir / "probe.ppm"),
                      &status);
    ASSERT_EQ(status, 0);
    int pw, ph;
    std::vector<uint8_t> ppm = vexa_test::read_ppm(dir / "probe.ppm", pw, ph);
    std::vector<uint32_t> probe(size_t(pw) * ph);
    for (size_t i = 0; i < probe.size(); ++i)
        probe[i] = 0xFF000000u | uint32_t(ppm[i * 4 + 2]) << 16 | uint32_t(ppm[i * 4 + 1]) << 8 | ppm[i * 4];
    EXPECT_EQ(mismatches(probe, xwd_root(display, dir.path()), 0), 0);
    if (have("xdotool"))
        check_pointer(port, display);
}
