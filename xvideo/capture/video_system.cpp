/*
 * Holds the process's one video system and the camera it currently shows. Initialization installs
 * the system and its listener object, hooks that listener to the driver's news and runs a first
 * selection. From then on a camera coming or going, or a change of the current camera's state,
 * leads through selection or evaluation to one summed-up state, which listeners hear when it
 * changes. The system lock guards the current camera and the state, while the selection lock keeps
 * whole selections from interleaving.
 */
#include "xvideo/capture/video_system.h"

#include <mutex>

#include "tovu-rpt/log.h"

namespace XVideo {

namespace {

// Never destroyed, like the one below: the camera watcher's thread selects
// until the enumerator, made before either lock, ends it as the process
// exits.
tovu::rec_mutex& system_lock() {
    static tovu::rec_mutex& m = *new tovu::rec_mutex;
    return m;
}
// Taken before every other lock of a selection.
tovu::rec_mutex& selection_lock() {
    static tovu::rec_mutex& m = *new tovu::rec_mutex;
    return m;
}
// Held for the whole of initialize(), so a second caller waits and then finds the system already
// set.
std::mutex g_init_mutex;
tovu::refc_obj_ex<System> g_system;
tovu::refc_obj_ex<System::VideoSystemInterface> g_interface;
CaptureDevicePtr g_current;
std::vector<std::string> g_preferred{""};

// Cameras are compared by object identity; an empty pointer gives null, so none equals none.
CaptureDevice* raw(const CaptureDevicePtr& d) { return d.bool_test() ? d.get() : nullptr; }

// Hands out a counted reference, so callers can go on using the system after the lock is released.
tovu::refc_obj_ex<System> system_copy() {
    tovu::rec_lock l(system_lock());
    return g_system;
}

}  // namespace

void System::setExecutor(const tovu::executor& ex) { setCaptureExecutor(ex); }

void System::initialize() {
    tovu::errlog("XVideo").log(0, "Initializing video system...");
    std::lock_guard<std::mutex> init(g_init_mutex);
    if (system_copy()) return;
    initCaptureDevices();
    tovu::refc_obj_ex<System> system(new System());
    tovu::refc_obj_ex<VideoSystemInterface> intf(new VideoSystemInterface());
    {
        // Both globals must be set before the first selection below: makeCurrent() throws without
        // them, and relay() drops news while there is no system.
        tovu::rec_lock l(system_lock());
        g_preferred = {""};
        g_system = system;
        g_interface = intf;
    }
    if (tovu::refc_obj<CaptureDeviceDriver> driver = captureDeviceDriver()) {
        driver->deviceAdded.connect(intf, &VideoSystemInterface::added, captureExecutor());
        driver->deviceRemoved.connect(intf, &VideoSystemInterface::removed, captureExecutor());
    }
    // Handling starts switched off, so this picks a camera but leaves the state at Disabled.
    system->selectCurrent();
    tovu::errlog("XVideo").log(0, "Video system initialized!");
}

tovu::refc_obj_ex<System> System::instance() { return system_copy(); }

CaptureDevicePtr System::current() {
    tovu::rec_lock l(system_lock());
    return g_current;
}

System::~System() {
    // Listeners hear the end before the signals go.
    if (m_state != Uninitialized) {
        m_state = Uninitialized;
        stateChanged(Uninitialized);
    }
}

// Switching off leaves the current camera and the state as they are; Disabled shows up at the next
// evaluation.
void System::setEnabled(bool enabled) {
    {
        tovu::rec_lock l(system_lock());
        if (m_enabled == enabled) return;
        m_enabled = enabled;
    }
    if (enabled) selectCurrent();
}

bool System::isEnabled() {
    tovu::rec_lock l(system_lock());
    return m_enabled;
}

System::SystemState System::getState() {
    tovu::rec_lock l(system_lock());
    return m_state;
}

void System::selectCurrent() {
    tovu::rec_lock selecting(selection_lock());
    tovu::refc_obj<CaptureDeviceDriver> driver = captureDeviceDriver();
    std::vector<std::string> preferred;
    CaptureDevicePtr now;
    {
        tovu::rec_lock l(system_lock());
        preferred = g_preferred;
        now = g_current;
    }
    if (driver) {
        for (const std::string& id : preferred) {
            CaptureDevicePtr d = driver->device(id);
            if (!d) continue;
            // The same camera again is evaluated all the same: turning
            // automatic handling on must leave Disabled behind.
            if (raw(d) != raw(now))
                makeCurrent(d);
            else
                evaluate();
            return;
        }
    }
    // No preferred id gave a camera. Without a driver, or with nothing from it, the current camera
    // is cleared.
    makeCurrent(driver ? driver->device("") : CaptureDevicePtr());
}

void System::makeCurrent(const CaptureDevicePtr& device) {
    tovu::rec_lock selecting(selection_lock());
    CaptureDevicePtr old;
    tovu::refc_obj_ex<VideoSystemInterface> intf;
    bool changed = false;
    {
        tovu::rec_lock l(system_lock());
        if (!g_system || !g_interface) throw tovu::exception("/not_initialized");
        intf = g_interface;
        if (raw(g_current) != raw(device)) {
            old = g_current;
            g_current = device;
            changed = true;
        }
    }
    if (changed) {
        if (old) {
            old->frameCaptured.disconnect(intf);
            old->stateChanged.disconnect(intf);
        }
        if (device) {
            device->frameCaptured.connect(intf, &VideoSystemInterface::frame);
            device->stateChanged.connect(intf, &VideoSystemInterface::state);
        }
    }
    evaluate();
}

// Switched-off handling outranks everything, then a missing camera, then the camera's own state. A
// device state not listed keeps the last system state, because s starts from it.
void System::evaluate() {
    SystemState s;
    CaptureDevicePtr to_close;
    {
        tovu::rec_lock l(system_lock());
        s = m_state;
        if (!m_enabled) {
            s = Disabled;
        } else if (!g_current) {
            s = NoDevice;
        } else {
            try {
                switch (g_current->getState()) {
                    case CaptureDevice::Capturing:
                        s = Capturing;
                        to_close = g_current;
                        break;
                    case CaptureDevice::Closed:
                    case CaptureDevice::Opening:
                    case CaptureDevice::Opened:
                    case CaptureDevice::Closing:
                    case 3:
                    case 5:
                        s = Ready;
                        break;
                    default:
                        break;
                }
            } catch (...) {
                s = Failed;
            }
        }
    }
    // Capturing is announced before the camera is asked to close. When closing changes the
    // camera's state, state() brings control back here, so listeners hear 4 and later 3.
    setState(s);
    if (to_close) {
        try {
            to_close->close();
        } catch (...) {
            setState(Failed);
        }
    }
}

// Repeated states are dropped. Listeners are called after the lock is released, so a slow one does
// not hold up getState().
void System::setState(SystemState s) {
    {
        tovu::rec_lock l(system_lock());
        if (m_state == s) return;
        m_state = s;
    }
    stateChanged(s);
}

namespace {
// Relays the driver's news, then selects again while enabled.
void relay(tovu::signal1<CaptureDevicePtr> System::*signal, const CaptureDevicePtr& device) {
    tovu::refc_obj_ex<System> system = system_copy();
    if (!system) return;
    // Read before the signal, so a listener that switches handling on or off does not change
    // whether this news leads to a selection.
    const bool enabled = system->isEnabled();
    (system.get_or_null()->*signal)(device);
    if (enabled) system->selectCurrent();
}
}  // namespace

void System::VideoSystemInterface::added(CaptureDevicePtr device) { relay(&System::deviceAdded, device); }
void System::VideoSystemInterface::removed(CaptureDevicePtr device) { relay(&System::deviceRemoved, device); }

void System::VideoSystemInterface::frame(VideoFramePtr frame) {
    if (tovu::refc_obj_ex<System> system = system_copy()) system->frameCaptured(frame);
}

// The reported state is ignored: evaluate() asks the camera itself under the system lock.
void System::VideoSystemInterface::state(CaptureDevice::DeviceState) {
    if (tovu::refc_obj_ex<System> system = system_copy()) system->evaluate();
}

}  // namespace XVideo
