// An Xvfb of the test's own on a free display number, the X tools run
// against it, and xwd's picture of its root window.
#pragma once
#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

namespace desktop_test {

// Sharing a desktop keeps per-user state (the configuration store under
// HOME, the private runtime folder): a test program keeps it in a folder of
// its own.
struct own_user_folders {
    own_user_folders() {
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    velmora_test::temp_dir home{"velmora-home"}, runtime{"velmora-run"};
};
inline own_user_folders g_own_user_folders;

class xvfb {
public:
    explicit xvfb(const std::string& geometry = "1920x1080x24")
        : m_server({"Xvfb", "-displayfd", "1", "-screen", "0", geometry, "+extension", "RANDR", "-nolisten", "tcp",
                    "-noreset"}) {
        const std::string number = m_server.hear();
        if (number.empty())
            return;
        m_display = ":" + number;
        // The server closes that descriptor once it has told the number; at
        // its end our reader closes the pipe. Waited for here, so no
        // descriptor of ours is freed later under a test that counts them.
        m_server.hear();
    }
    ~xvfb() { m_server.stop(SIGTERM); }
    bool up() const { return !m_display.empty(); }
    const std::string& display() const { return m_display; }

    // What a process needs to reach this display.
    std::vector<std::string> env() const { return {"DISPLAY=" + m_display}; }
    // Runs a shell command against this display; its exit status. Its output
    // goes to the test's error stream: a tool that forks a server of its own
    // (xclip) keeps it open.
    int run(const std::string& command) const {
        int status = 0;
        velmora_test::run("exec >&2; " + command, &status, env());
        return status;
    }
    // Its standard output.
    std::string output(const std::string& command) const { return velmora_test::run(command, nullptr, env()); }
    // The clipboard's text, or "" when nobody serves one.
    std::string clipboard() const { return output("xclip -selection clipboard -o 2>/dev/null"); }

    // The root window as 0x00RRGGBB pixels, from xwd.
    bool root_pixels(std::vector<uint32_t>& out, int* width, int* height) const {
        return xwd_pixels("-root", out, width, height);
    }
    // A window's pixels (as the screen shows them) the same way.
    bool window_pixels(unsigned long id, std::vector<uint32_t>& out, int* width, int* height) const {
        return xwd_pixels("-id " + std::to_string(id), out, width, height);
    }

private:
    bool xwd_pixels(const std::string& which, std::vector<uint32_t>& out, int* width, int* height) const {
        const std::string xwd = output("xwd -silent " + which);
        if (xwd.size() < 100)
            return false;
        auto field = [&](int i) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(xwd.data()) + i * 4;
            return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        };
        const uint32_t header = field(0), w = field(4), h = field(5), byte_order = field(7), bpp = field(11),
                       bpl = field(12), ncolors = field(19);
        const size_t start = header + size_t(ncolors) * 12;
        // A root with windows of another depth on it (a GL window's 32-bit
        // visual) comes packed, 3 bytes a pixel.
        const uint32_t bytes = bpp / 8;
        if ((bpp != 32 && bpp != 24) || bpl < w * bytes || xwd.size() < start + size_t(bpl) * h)
            return false;
        out.resize(size_t(w) * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* p = reinterpret_cast<const uint8_t*>(xwd.data()) + start + size_t(y) * bpl + x * bytes;
                uint32_t v = 0;
                for (uint32_t i = 0; i < bytes; ++i)
                    v |= uint32_t(p[i]) << (8 * (byte_order == 0 ? i : bytes - 1 - i));
                out[size_t(y) * w + x] = v & 0xFFFFFF;
            }
        *width = int(w);
        *height = int(h);
        return true;
    }

    velmora_test::child m_server;
    std::string m_display;
};

// Text copied on a display by an xclip that serves it until another program
// takes the clipboard: its end shows that one did.
class clipboard_copy {
public:
    clipboard_copy(const xvfb& x, const std::string& text)
        : m_xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, velmora_test::child::options{false, true, x.env()}) {
        m_xclip.write(text);
        m_xclip.close_input();
    }
    ~clipboard_copy() { m_xclip.stop(SIGTERM); }
    bool serving() { return m_xclip.running(); }
    // Waits until another program has taken the clipboard from it.
    bool replaced(int ms = 20000) { return m_xclip.wait_end(ms); }

private:
    velmora_test::child m_xclip;
};

// Generous: the machine is shared.
inline bool eventually(const std::function<bool()>& f, int limit_ms = 20000) {
    return velmora_test::eventually(f, limit_ms);
}

}  // namespace desktop_test
