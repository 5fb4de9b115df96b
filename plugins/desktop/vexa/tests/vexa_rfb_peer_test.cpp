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

#include "decoder.h"
#include "decoder_support.h"
#include "sockets.h"
#include "tovu-rpt/tests/test_support.h"

using namespace vexa;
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

int connect_port(int port) {
    int s = tovu::make_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A socket carrying the decoder's bytes both ways.
class socket_transport : public test_transport {
public:
    explicit socket_transport(int fd) : m_fd(fd) {}
    void send(const netbuf& data) override {
        std::string s = data.to_string();
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(m_fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += size_t(n);
        }
    }
    int m_fd;
};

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

// Connects to the server, lets the decoder take the first full update in
// the preset and returns the decoded frame.
std::vector<uint32_t> decode_screen(int port, const std::string& preset, std::string* name,
                                    std::string* recorded = nullptr) {
    int fd = -1;
    velmora_test::eventually([&] { return (fd = connect_port(port)) >= 0; }, 20000);
    if (fd < 0)
        return {};
    tovu::refc_obj<socket_transport> t(new socket_transport(fd));
    std::vector<uint32_t> result;
    {
        tovu::refc_obj<decoder> d(new decoder(t.get()));
        d->set_quality(preset);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                d->received(netbuf::from_buffer(buf, int(n)));
                if (recorded)
                    recorded->append(buf, size_t(n));
            }
            bool presented = false;
            {
                std::lock_guard<std::mutex> l(t->mutex);
                presented = t->frames[0] && t->frames[0]->presents > 0;
            }
            if (presented || t->state == decoder::st_closed)
                break;
        }
        d->stop();
        velmora_test::eventually([&] { return bool(t->closed); });
    }
    std::lock_guard<std::mutex> l(t->mutex);
    if (t->frames[0] && t->frames[0]->presents > 0)
        result = t->frames[0]->px;
    if (name)
        *name = t->name;
    ::close(fd);
    return result;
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
    // 5-6-5 pixels: each colour within its step.
    got = decode_screen(port, "ZRLE_16", nullptr);
    EXPECT_EQ(mismatches(got, want, 8), 0) << "ZRLE_16";
    // 64 colours: within a quarter of the range.
    got = decode_screen(port, "ZRLE_6", nullptr);
    EXPECT_EQ(mismatches(got, want, 43), 0) << "ZRLE_6";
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
}
