#include "plugins/desktop/x11/display_awake.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include <unistd.h>

#include <vector>

#include "tovu-rpt/log.h"
#include "plugins/desktop/x11/x11_loop.h"

namespace platform {
namespace {

const tovu::fmt_dbg g_log("display_awake");

// The record on the root window: the settings to restore, then the holders,
// each a window and a process id. The window belongs to the holder's own
// connection, so the server removes it when the holder's process ends,
// however it ends; the process id lets whoever saw the process end say so
// before the server has noticed.
struct holder {
    long window = 0, pid = 0;
};
struct awake_record {
    long timeout = 0, interval = 0, blanking = 0, exposures = 0, dpms = 0;
    std::vector<holder> holders;
    bool present = false;
};
const size_t record_head = 5;

Atom record_atom(Display* d) { return XInternAtom(d, "_VELMORA_DISPLAY_AWAKE", False); }

awake_record read_record(Display* d) {
    awake_record r;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), record_atom(d), 0, 1024, False, XA_INTEGER, &type, &format, &count,
                           &after, &data) == Success &&
        data && type == XA_INTEGER && format == 32 && count >= record_head) {
        const long* v = reinterpret_cast<const long*>(data);
        r.present = true;
        r.timeout = v[0];
        r.interval = v[1];
        r.blanking = v[2];
        r.exposures = v[3];
        r.dpms = v[4];
        for (size_t i = record_head; i + 1 < count; i += 2)
            r.holders.push_back(holder{v[i], v[i + 1]});
    }
    if (data)
        XFree(data);
    return r;
}

void write_record(Display* d, const awake_record& r) {
    std::vector<long> v{r.timeout, r.interval, r.blanking, r.exposures, r.dpms};
    for (const holder& h : r.holders) {
        v.push_back(h.window);
        v.push_back(h.pid);
    }
    XChangeProperty(d, DefaultRootWindow(d), record_atom(d), XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), int(v.size()));
}

// The holders whose windows still exist, less the window or process given.
std::vector<holder> living(Display* d, const std::vector<holder>& holders, long except_window, long ended_pid) {
    std::vector<holder> out;
    for (const holder& h : holders) {
        if (h.window == except_window || (ended_pid > 0 && h.pid == ended_pid))
            continue;
        x11_error_trap trap(d);
        XWindowAttributes a;
        const Status ok = XGetWindowAttributes(d, Window(h.window), &a);
        if (trap.check() == 0 && ok)
            out.push_back(h);
    }
    return out;
}

bool has_dpms(Display* d) {
    int event = 0, error = 0;
    return DPMSQueryExtension(d, &event, &error) && DPMSCapable(d);
}

void restore(Display* d, const awake_record& r) {
    XSetScreenSaver(d, int(r.timeout), int(r.interval), int(r.blanking), int(r.exposures));
    if (r.dpms && has_dpms(d))
        DPMSEnable(d);
    XDeleteProperty(d, DefaultRootWindow(d), record_atom(d));
    g_log.fmt_verbose("restored screen saver %1% s, power saving %2%", r.timeout, r.dpms ? "on" : "off");
}

class x11_display_awake final : public display_awake {
public:
    explicit x11_display_awake(const std::string& display) : m_loop(display) {
        Display* d = m_loop.display();
        m_holder = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
        XGrabServer(d);
        awake_record r = read_record(d);
        r.holders = living(d, r.holders, 0, 0);
        // A record whose holders all ended keeps the settings it saved:
        // what the display shows now is still theirs.
        if (!r.present) {
            int timeout = 0, interval = 0, blanking = 0, exposures = 0;
            XGetScreenSaver(d, &timeout, &interval, &blanking, &exposures);
            r.timeout = timeout;
            r.interval = interval;
            r.blanking = blanking;
            r.exposures = exposures;
            CARD16 level = 0;
            BOOL enabled = False;
            r.dpms = has_dpms(d) && DPMSInfo(d, &level, &enabled) && enabled;
        }
        r.holders.push_back(holder{long(m_holder), long(getpid())});
        write_record(d, r);
        XSetScreenSaver(d, 0, int(r.interval), int(r.blanking), int(r.exposures));
        XResetScreenSaver(d);
        if (has_dpms(d)) {
            DPMSDisable(d);
            DPMSForceLevel(d, DPMSModeOn);
        }
        XUngrabServer(d);
        XSync(d, False);
        g_log.fmt_verbose("screen saver and power saving off (%1% holders)", r.holders.size());
    }
    ~x11_display_awake() override {
        Display* d = m_loop.display();
        XGrabServer(d);
        awake_record r = read_record(d);
        r.holders = living(d, r.holders, long(m_holder), 0);
        if (r.present && r.holders.empty())
            restore(d, r);
        else if (r.present)
            write_record(d, r);
        XUngrabServer(d);
        XDestroyWindow(d, m_holder);
        XSync(d, False);
    }

private:
    x11_loop m_loop;
    Window m_holder = 0;
};

}  // namespace

std::unique_ptr<display_awake> make_x11_display_awake(const std::string& display) {
    try {
        return std::unique_ptr<display_awake>(new x11_display_awake(display));
    } catch (const std::exception& e) {
        g_log.fmt_verbose("cannot keep the display awake: %1%", e.what());
        return nullptr;
    }
}

void sweep_x11_display_awake(const std::string& display, int ended_pid) {
    try {
        x11_loop loop(display);
        Display* d = loop.display();
        XGrabServer(d);
        awake_record r = read_record(d);
        const std::vector<holder> left = living(d, r.holders, 0, ended_pid);
        if (r.present && left.empty()) {
            restore(d, r);
        } else if (r.present && left.size() != r.holders.size()) {
            r.holders = left;
            write_record(d, r);
        }
        XUngrabServer(d);
        XSync(d, False);
    } catch (const std::exception&) {
        // No display, nothing held on it.
    }
}

}  // namespace platform
