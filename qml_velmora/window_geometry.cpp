#include "qml_velmora/window_geometry.h"

#include <cstdint>
#include <cstdlib>

namespace window_geometry {

namespace {

std::string n(int64_t v) { return std::to_string(v); }

// The frame's place and size inside the available area: a window past the
// right or bottom edge moves back until it ends there, one larger than the
// area starts at its edge and is cut to it.
struct placed {
    int64_t x, y, width, height, dx, dy;
};

placed place_and_fit(const window_facts& w, int64_t width, int64_t height) {
    const area& a = w.available;
    // Absolute: a frame sticking out to the left or above is mirrored in.
    int64_t dx = std::llabs(int64_t(w.client.x) - w.left - a.x);
    int64_t dy = std::llabs(int64_t(w.client.y) - w.top - a.y);
    int64_t fw = width, fh = height;
    if (dx + width > a.width) {
        dx = a.width - width < 0 ? 0 : a.width - width;
        fw = width + dx > a.width ? a.width - dx : width;
    }
    if (dy + height > a.height) {
        dy = a.height - height < 0 ? 0 : a.height - height;
        fh = height + dy > a.height ? a.height - dy : height;
    }
    return placed{a.x + dx, a.y + dy, fw, fh, dx, dy};
}

void screen_dimensions(const window_facts& w, decision& d) {
    d.log.push_back("screen dimensions");
    d.log.push_back("x: " + n(w.available.x));
    d.log.push_back("y: " + n(w.available.y));
    d.log.push_back("width: " + n(w.available.width));
    d.log.push_back("height: " + n(w.available.height));
}

// The checks both procedures share before placing; false once one failed.
bool screen_and_visibility(const window_facts& w, decision& d, const std::string& abort) {
    if (w.available.width < 250 || w.available.height < 250) {
        d.log.push_back("possibly wrong screen size detected" + abort);
        return false;
    }
    d.log.push_back("window visiblity state is set to: " + n(w.visibility));
    if (w.visibility == 4 || w.visibility == 5) {
        d.log.push_back("invalid visibility state detected" + abort);
        return false;
    }
    return true;
}

bool placed_checks(const window_facts& w, const placed& p, decision& d, const std::string& abort) {
    if (p.dx < 0) {
        d.log.push_back("calculated screen coordinate X is off-screen: " + n(p.x) + abort);
        return false;
    }
    if (p.dy < 0) {
        d.log.push_back("calculated screen coordinate Y is off-screen: " + n(p.y) + abort);
        return false;
    }
    if (p.width > w.available.width) {
        d.log.push_back("calculated width:" + n(p.width) + " is bigger than screen width available:" +
                        n(w.available.width) + abort);
        return false;
    }
    if (p.height > w.available.height) {
        d.log.push_back("calculated height:" + n(p.height) + " is bigger than screen height available:" +
                        n(w.available.height) + abort);
        return false;
    }
    return true;
}

void set(const placed& p, decision& d) {
    d.log.push_back("updating window position and size to (x:" + n(p.x) + ",y:" + n(p.y) + ",w:" + n(p.width) +
                    ",h:" + n(p.height) + ")");
    d.change = true;
    d.x = int(p.x);
    d.y = int(p.y);
    d.width = int(p.width);
    d.height = int(p.height);
}

}  // namespace

decision adjust_window_size(const window_facts& w, bool increase) {
    const std::string abort = ", aborting adjust window size procedure";
    decision d;
    screen_dimensions(w, d);
    if (!screen_and_visibility(w, d, abort))
        return d;
    const double f = increase ? 1.1 : 0.9;
    const int64_t cw = int64_t(w.client.width * f), ch = int64_t(w.client.height * f);
    if (cw <= w.min_width) {
        d.log.push_back("calculated width:" + n(cw) + " is lower than minimum allowed width:" + n(w.min_width) + abort);
        return d;
    }
    if (ch <= w.min_height) {
        d.log.push_back("calculated height:" + n(ch) + " is lower than minimum allowed height:" + n(w.min_height) +
                        abort);
        return d;
    }
    const int64_t width = cw + w.left + w.right, height = ch + w.top + w.bottom;
    const placed p = place_and_fit(w, width, height);
    if (!placed_checks(w, p, d, abort))
        return d;
    if (p.width < 100 || p.height < 100) {
        d.log.push_back("possibly wrong calculation of width or height detected:(" + n(p.width) + " x " +
                        n(p.height) + ")" + abort);
        return d;
    }
    if (p.width < width)
        d.log.push_back("calculated width:" + n(width) + " has been reduced:" + n(p.width) + " to fit window on screen");
    if (p.height < height)
        d.log.push_back("calculated height:" + n(height) + " has been reduced:" + n(p.height) +
                        " to fit window on screen");
    if (p.width - w.left - w.right == w.client.width && p.height - w.top - w.bottom == w.client.height) {
        d.log.push_back("calculated window size:(" + n(p.width) + " x " + n(p.height) +
                        ") is equal to current window size" + abort);
        return d;
    }
    set(p, d);
    return d;
}

decision fit_to_remote_desktop(const window_facts& w, int width, int height) {
    const std::string abort = ", aborting fit window to match remote desktop size procedure";
    decision d;
    screen_dimensions(w, d);
    if (width < 100 || height < 100) {
        d.log.push_back("possibly wrong remote desktop size detected:(" + n(width) + " x " + n(height) + ")" + abort);
        return d;
    }
    if (!screen_and_visibility(w, d, abort))
        return d;
    const placed p = place_and_fit(w, int64_t(width) + w.left + w.right, int64_t(height) + w.top + w.bottom);
    if (!placed_checks(w, p, d, abort))
        return d;
    if (p.width >= 100 && p.height >= 100) {
        set(p, d);
        return d;
    }
    d.log.push_back("possibly wrong calculation of width or height detected:(" + n(p.width) + " x " + n(p.height) +
                    ")" + abort);
    return d;
}

}  // namespace window_geometry
