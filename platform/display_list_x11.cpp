// The XRandR monitors as the desktop's display list: see display_list.h.
#include "platform/display_list.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstring>

namespace platform {

namespace {

int rotation_degrees(Rotation r) {
    if (r & RR_Rotate_90) return 90;
    if (r & RR_Rotate_180) return 180;
    if (r & RR_Rotate_270) return 270;
    return 0;
}

bool panel_name(const char* name) {
    return name && (!std::strncmp(name, "eDP", 3) || !std::strncmp(name, "LVDS", 4) || !std::strncmp(name, "DSI", 3));
}

}  // namespace

bool active_displays(std::vector<display_info>& out, std::string& error, size_t max) {
    out.clear();
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        const char* name = XDisplayName(nullptr);
        error = std::string("cannot open display \"") + (name ? name : "") + "\"";
        return false;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
        (major == 1 && minor < 5)) {
        error = "no XRandR 1.5";
        XCloseDisplay(dpy);
        return false;
    }
    const Window root = DefaultRootWindow(dpy);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    // The primary monitor is the main display, and CoreGraphics lists it first.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < count && out.size() < max; ++i) {
            const XRRMonitorInfo& m = monitors[i];
            if (bool(m.primary) != (pass == 0))
                continue;
            display_info d;
            d.x = m.x;
            d.y = m.y;
            d.width = m.width;
            d.height = m.height;
            d.main = m.primary;
            for (int o = 0; res && o < m.noutput; ++o) {
                XRROutputInfo* oi = XRRGetOutputInfo(dpy, res, m.outputs[o]);
                if (!oi)
                    continue;
                d.builtin = d.builtin || panel_name(oi->name);
                if (oi->crtc && d.refresh_rate < 0) {
                    XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, oi->crtc);
                    if (ci) {
                        d.rotation = rotation_degrees(ci->rotation);
                        for (int k = 0; k < res->nmode; ++k) {
                            const XRRModeInfo& mode = res->modes[k];
                            if (mode.id == ci->mode && mode.hTotal && mode.vTotal) {
                                const double hz = double(mode.dotClock) / (double(mode.hTotal) * mode.vTotal);
                                d.refresh_rate = int(std::lround(hz));
                            }
                        }
                        XRRFreeCrtcInfo(ci);
                    }
                }
                XRRFreeOutputInfo(oi);
            }
            out.push_back(d);
        }
    // No monitor marked primary: the first one listed is the main display.
    if (!out.empty()) {
        bool any = false;
        for (const display_info& d : out)
            any = any || d.main;
        if (!any)
            out[0].main = true;
    }
    if (res)
        XRRFreeScreenResources(res);
    if (monitors)
        XRRFreeMonitors(monitors);
    XCloseDisplay(dpy);
    return true;
}

}  // namespace platform
