// An Xvfb of the test's own on a free display number, the X tools run
// against it, and xwd's picture of its root window.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

namespace desktop_test {

class xvfb {
public:
    explicit xvfb(const std::string& geometry = "1920x1080x24") {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "+extension", "RANDR",
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[32] = {};
        size_t n = 0;
        while (n < sizeof buf - 1) {
            const ssize_t r = read(fds[0], buf + n, sizeof buf - 1 - n);
            if (r <= 0 || memchr(buf, '\n', n + size_t(r))) {
                if (r > 0)
                    n += size_t(r);
                break;
            }
            n += size_t(r);
        }
        close(fds[0]);
        if (n > 0)
            m_display = ":" + std::string(buf, strcspn(buf, "\n"));
    }
    ~xvfb() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool up() const { return !m_display.empty(); }
    const std::string& display() const { return m_display; }

    // Runs a shell command against this display; its exit status.
    int run(const std::string& command) const {
        return std::system(("export DISPLAY=" + m_display + "; " + command).c_str());
    }
    std::string output(const std::string& command) const {
        std::string out;
        FILE* p = popen(("export DISPLAY=" + m_display + "; " + command).c_str(), "r");
        if (!p)
            return out;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }

    // The root window as 0x00RRGGBB pixels, from xwd.
    bool root_pixels(std::vector<uint32_t>& out, int* width, int* height) const {
        const std::string xwd = output("xwd -root -silent");
        if (xwd.size() < 100)
            return false;
        auto field = [&](int i) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(xwd.data()) + i * 4;
            return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        };
        const uint32_t header = field(0), w = field(4), h = field(5), byte_order = field(7), bpp = field(11),
                       bpl = field(12), ncolors = field(19);
        const size_t start = header + size_t(ncolors) * 12;
        if (bpp != 32 || xwd.size() < start + size_t(bpl) * h)
            return false;
        out.resize(size_t(w) * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* p = reinterpret_cast<const uint8_t*>(xwd.data()) + start + size_t(y) * bpl + x * 4;
                const uint32_t v = byte_order == 0 ? (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 |
                                                      uint32_t(p[1]) << 8 | p[0])
                                                   : (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                                                      uint32_t(p[2]) << 8 | p[3]);
                out[size_t(y) * w + x] = v & 0xFFFFFF;
            }
        *width = int(w);
        *height = int(h);
        return true;
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Generous: the machine is shared.
inline bool eventually(const std::function<bool()>& f, int limit_ms = 20000) {
    return velmora_test::eventually(f, limit_ms);
}

}  // namespace desktop_test
