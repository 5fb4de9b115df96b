#include "xvideo/capture/capture_device.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include <thread>

#include "xvideo/capture/camera/camera_platform.h"
#include "tovu-rpt/clocks.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/log.h"

namespace XVideo {

namespace {

std::mutex g_executor_mutex;
tovu::executor g_executor;

tovu::rec_mutex& list_lock() {
    static tovu::rec_mutex m;
    return m;
}
std::map<std::string, CaptureDevicePtr>& device_list() {
    static std::map<std::string, CaptureDevicePtr> list;
    return list;
}
tovu::refc_obj<CaptureDeviceDriver>& driver_singleton() {
    static tovu::refc_obj<CaptureDeviceDriver> driver;
    return driver;
}
tovu::refc_obj<CameraEnumerator>& enumerator_singleton() {
    static tovu::refc_obj<CameraEnumerator> e;
    return e;
}

// Runs m on the XVideo executor holding the device, or at once without one.
template <class M, class... A>
void on_executor(CaptureDevice* device, M member, A... args) {
    const tovu::executor ex = captureExecutor();
    if (ex.is_null()) {
        CaptureDevicePtr keep(device);
        (device->*member)(args...);
        return;
    }
    tovu::pcallm_(ex, CaptureDevicePtr(device), member, args...);
}

}  // namespace

void setCaptureExecutor(const tovu::executor& ex) {
    std::lock_guard<std::mutex> l(g_executor_mutex);
    g_executor = ex;
}

tovu::executor captureExecutor() {
    std::lock_guard<std::mutex> l(g_executor_mutex);
    return g_executor;
}

// --- the device ---

CaptureDevice::CaptureDevice(const std::string& id, const std::string& name) : uniqueId(id), displayName(name) {}

CaptureDevice::~CaptureDevice() {
    // The base's own close: virtual calls reach the base here.
    CaptureDevice::doClose();
}

CaptureDevice::DeviceState CaptureDevice::getState() const { return DeviceState(m_state.load()); }

void CaptureDevice::setState(DeviceState s, bool emit) {
    m_state = s;
    if (emit) stateChanged(s);
}

std::pair<int, int> CaptureDevice::videoSize(const Options& options) {
    auto it = options.find("VideoSize");
    const std::string text = it == options.end() ? std::string() : it->second;
    int w = 0, h = 0;
    if (std::sscanf(text.c_str(), "%d,%d", &w, &h) != 2) return {320, 240};
    return {w, h};
}

void CaptureDevice::open(const Options& options) {
    const std::pair<int, int> size = videoSize(options);
    applyOptions(options);
    on_executor(this, &CaptureDevice::openIfClosed, size.first, size.second);
}

void CaptureDevice::openIfClosed(int width, int height) {
    if (getState() == Closed) doOpen(width, height);
}

void CaptureDevice::close() { on_executor(this, &CaptureDevice::doClose); }
void CaptureDevice::start() { on_executor(this, &CaptureDevice::doStart); }
void CaptureDevice::stop() { on_executor(this, &CaptureDevice::doStop); }
bool CaptureDevice::isCapturing() { return getState() == Capturing; }
void CaptureDevice::applyOptions(const Options&) {}

void CaptureDevice::doOpen(int, int) {
    tovu::rec_lock l(m_deviceLock);
    if (getState() == Closed) setState(Opened, false);
}

void CaptureDevice::doClose() {
    tovu::rec_lock l(m_deviceLock);
    doStop();
    if (getState() != Closed) setState(Closed, false);
}

void CaptureDevice::doStart() {
    tovu::rec_lock l(m_deviceLock);
    if (getState() == Opened) setState(Capturing, false);
}

void CaptureDevice::doStop() {
    tovu::rec_lock l(m_deviceLock);
    if (getState() == Capturing) setState(Opened, false);
}

// --- the device list ---

void CaptureDeviceDriverImpl::devices(std::vector<CaptureDevicePtr>& list) {
    tovu::rec_lock l(list_lock());
    for (auto& entry : device_list()) list.push_back(entry.second);
}

CaptureDevicePtr CaptureDeviceDriverImpl::device(const std::string& id) {
    tovu::rec_lock l(list_lock());
    auto& map = device_list();
    if (id.empty()) return map.empty() ? CaptureDevicePtr() : map.begin()->second;
    auto it = map.find(id);
    return it == map.end() ? CaptureDevicePtr() : it->second;
}

tovu::refc_obj<CaptureDeviceDriver> captureDeviceDriver() {
    tovu::rec_lock l(list_lock());
    return driver_singleton();
}

void reconcileDevices(const std::vector<std::pair<std::string, std::string>>& list) {
    std::set<CaptureDevice*> gone_set;
    std::vector<CaptureDevicePtr> added, gone;
    tovu::refc_obj<CaptureDeviceDriver> driver;
    {
        tovu::rec_lock l(list_lock());
        auto& map = device_list();
        for (auto& entry : map) gone_set.insert(entry.second.get());
        for (const auto& pair : list) {
            auto it = map.find(pair.first);
            if (it != map.end()) {
                gone_set.erase(it->second.get());
                continue;
            }
            try {
                CaptureDevicePtr d(new MacQtKit::CaptureDevice(pair.first, pair.second));
                map.emplace(pair.first, d);
                added.push_back(d);
            } catch (...) {
                // No device is listed under that id.
            }
        }
        for (CaptureDevice* d : gone_set) {
            auto it = map.find(d->uniqueId);
            gone.push_back(it->second);
            map.erase(it);
        }
        driver = driver_singleton();
    }
    if (!driver) return;
    for (const CaptureDevicePtr& d : added) driver->deviceAdded(d);
    for (const CaptureDevicePtr& d : gone) driver->deviceRemoved(d);
}

void initCaptureDevices() {
    {
        tovu::rec_lock l(list_lock());
        if (driver_singleton()) return;
        driver_singleton() = new CaptureDeviceDriverImpl();
    }
    tovu::refc_obj<CameraEnumerator> e = CameraEnumerator::create(&reconcileDevices);
    tovu::rec_lock l(list_lock());
    enumerator_singleton() = e;
}

// --- the platform camera ---

namespace MacQtKit {

QtKitCaptureDeviceInterface::QtKitCaptureDeviceInterface(const std::string& id)
    : m_id(id), m_session(new camplat::capture_session()),
      m_device(camplat::capture_device::with_unique_id(id)),
      m_output(new camplat::decompressed_video_output()) {
    m_session->add_output(m_output.get());
    m_output->set_delegate([this](camplat::pixel_buffer* b) { received(b); });
    m_output->set_pixel_buffer_attributes(320, 240, XVideo::fourcc("BGRA"));
    m_session->set_error_handler([this](const std::string& why) { failed(why); });
}

QtKitCaptureDeviceInterface::~QtKitCaptureDeviceInterface() {
    m_session->stop_running();
    m_output->set_delegate(nullptr);
    close();
}

int QtKitCaptureDeviceInterface::open() {
    if (!m_device) return -2;
    if (m_input) {
        m_session->remove_input();
        m_device->close();
        m_input = false;
    }
    std::string why;
    if (!m_device->open(&why)) {
        tovu::errlog("XVideo").log(0, "Camera " + m_id + " cannot be opened: " + why);
        return -1;
    }
    if (!m_session->add_input(m_device, &why)) {
        tovu::errlog("XVideo").log(0, "Camera " + m_id + " refuses the capture: " + why);
        m_device->close();
        return -1;
    }
    m_input = true;
    return 0;
}

void QtKitCaptureDeviceInterface::close() {
    if (m_input) {
        m_session->remove_input();
        m_input = false;
    }
    if (m_device) m_device->close();
    dropLatest();
}

void QtKitCaptureDeviceInterface::dropLatest() {
    camplat::pixel_buffer* old;
    {
        std::lock_guard<std::mutex> l(m_delegateLock);
        old = m_latest;
        m_latest = nullptr;
        m_width = m_height = 0;
    }
    if (old) old->release();
}

bool QtKitCaptureDeviceInterface::hasInput() const { return m_input; }
bool QtKitCaptureDeviceInterface::isRunning() const { return m_session->is_running(); }
void QtKitCaptureDeviceInterface::startRunning() { m_session->start_running(); }
void QtKitCaptureDeviceInterface::stopRunning() { m_session->stop_running(); }

void QtKitCaptureDeviceInterface::received(camplat::pixel_buffer* buffer) {
    buffer->retain();
    camplat::pixel_buffer* old;
    {
        std::lock_guard<std::mutex> l(m_delegateLock);
        old = m_latest;
        m_latest = buffer;
        m_width = buffer->width();
        m_height = buffer->height();
        if (m_arrived) m_arrived();
    }
    if (old) old->release();
}

// The camera went or broke while running: said once, and its last picture
// is not sampled again as if it were live.
void QtKitCaptureDeviceInterface::failed(const std::string& why) {
    dropLatest();
    tovu::errlog("XVideo").log(0, "Camera " + m_id + " failed: " + why);
}

void QtKitCaptureDeviceInterface::setArrivalHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(m_delegateLock);
    m_arrived = std::move(hook);
}

void* QtKitCaptureDeviceInterface::copyLatest(int* width, int* height) {
    std::lock_guard<std::mutex> l(m_delegateLock);
    *width = *height = 0;
    if (!m_latest) return nullptr;
    m_latest->lock_base_address();
    const uint8_t* base = m_latest->base_address();
    if (!base) {
        m_latest->unlock_base_address();
        return nullptr;
    }
    const size_t row = size_t(m_width) * 4, stride = size_t(m_latest->bytes_per_row());
    uint8_t* block = static_cast<uint8_t*>(std::malloc(row * size_t(m_height)));
    if (block) {
        // Rows may be padded: each is taken at its own stride.
        if (stride == row)
            std::memcpy(block, base, row * size_t(m_height));
        else
            for (int y = 0; y < m_height; ++y) std::memcpy(block + row * size_t(y), base + stride * size_t(y), row);
        *width = m_width;
        *height = m_height;
    }
    m_latest->unlock_base_address();
    return block;
}

// The stop request and the end of a capture thread, shared with doStop so
// that waiting never touches the thread object (which deletes itself).
struct CaptureDevice::thread_state {
    std::mutex lock;
    std::condition_variable ended_cond;
    // Cleared by doStop, which every path to the device's end runs. A pass
    // counts the device only while its count is not 0 yet, so a thread
    // outliving doStop's wait holds a live device, never a freed one.
    CaptureDevice* owner = nullptr;
    bool stop = false;
    bool ended = false;
    std::thread::id runner;
    // The camera's deliveries while the thread runs, and when the newest came;
    // wake tells the thread of each and of the stop.
    std::condition_variable wake;
    uint64_t arrivals = 0;
    int64_t arrived_at = 0;
};

namespace {
// A counted handle unless the count already reached 0 (the device is going).
CaptureDevicePtr count_if_alive(CaptureDevice* d) {
    if (!d) return CaptureDevicePtr();
    std::atomic<int32_t>& count = d->m_refc.m_count;
    int32_t c = count.load();
    while (c > 0)
        if (count.compare_exchange_weak(c, c + 1)) {
            CaptureDevicePtr h(d);  // takes a second count ...
            d->m_refc.add(-1);      // ... so the one taken here goes back
            return h;
        }
    return CaptureDevicePtr();
}
}  // namespace

class mac_qt_capture_thread_t : public tovu::thread {
public:
    mac_qt_capture_thread_t(std::shared_ptr<CaptureDevice::thread_state> state, int64_t interval)
        : tovu::thread(false, "", 0), m_state(std::move(state)), m_interval(interval) {}
    ~mac_qt_capture_thread_t() override { synchronize(); }
    void run() override;

private:
    std::shared_ptr<CaptureDevice::thread_state> m_state;
    int64_t m_interval;
};

namespace {
// Capture threads that doStop could not join: one still busy after its wait,
// or one whose own pass ended its device. Each is joined once it has ended,
// at the latest when the process ends, so that none is still ending while
// the process exits (the leak checker cannot stop a thread that is).
class late_capture_threads {
public:
    using state_ptr = std::shared_ptr<CaptureDevice::thread_state>;
    void keep(const state_ptr& state, std::unique_ptr<mac_qt_capture_thread_t> t) {
        std::vector<std::unique_ptr<mac_qt_capture_thread_t>> ended;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            take_ended(ended);
            if (t) m_threads.emplace_back(state, std::move(t));
        }
    }
    // At the process's end.
    void join_all() {
        std::vector<std::pair<state_ptr, std::unique_ptr<mac_qt_capture_thread_t>>> all;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            all.swap(m_threads);
        }
        for (auto& e : all) {
            std::unique_lock<std::mutex> tl(e.first->lock);
            // A thread stuck in its sink is left; it ends at its next check.
            if (!e.first->ended_cond.wait_for(tl, std::chrono::milliseconds(1000), [&] { return e.first->ended; }))
                e.second.release();
        }
    }

private:
    void take_ended(std::vector<std::unique_ptr<mac_qt_capture_thread_t>>& out) {
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            std::lock_guard<std::mutex> tl(it->first->lock);
            if (it->first->ended) {
                out.push_back(std::move(it->second));
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex m_mutex;
    std::vector<std::pair<state_ptr, std::unique_ptr<mac_qt_capture_thread_t>>> m_threads;
};

// Never destroyed: a device may stop on another thread while the process
// exits.
late_capture_threads& late_threads() {
    static late_capture_threads& t = [] () -> late_capture_threads& {
        auto* made = new late_capture_threads;
        std::atexit([] { late_threads().join_all(); });
        return *made;
    }();
    return t;
}
}  // namespace

// Paced by the camera's deliveries rather than by sleeps: a frame goes as
// soon as a new buffer arrives once its interval has passed, so a picture
// waits for no sampling pass. Without a new buffer by a fifth of an interval
// past its time the newest is taken again, which keeps a slow camera at ten
// frames a second.
void mac_qt_capture_thread_t::run() {
    const int64_t interval = m_interval;
    const int64_t grace = interval / 5;
    // When the next frame may go (the first as soon as a buffer is there),
    // and the deliveries counted when the last copy was taken.
    int64_t due = 0;
    uint64_t taken = 0;
    CaptureDevice::thread_state& s = *m_state;
    std::unique_lock<std::mutex> l(s.lock);
    s.runner = std::this_thread::get_id();
    auto wait_until = [&](int64_t until, auto woken) {
        const int64_t left = until - tovu::relative_time();
        if (left > 0) s.wake.wait_for(l, std::chrono::milliseconds(tovu::relative_to_real_ms(left)), woken);
    };
    const auto stopped = [&] { return s.stop; };
    while (!s.stop) {
        const int64_t now = tovu::relative_time();
        if (now < due) {
            wait_until(due, stopped);
            continue;
        }
        // A buffer that came a moment ago goes at once; an older one waits a
        // little for its successor.
        const bool fresh = s.arrivals != taken && now - s.arrived_at <= grace;
        if (!fresh && now < due + grace) {
            const uint64_t seen = s.arrivals;
            wait_until(due + grace, [&] { return s.stop || s.arrivals != seen; });
            continue;
        }
        CaptureDevicePtr owner_ref = count_if_alive(s.owner);
        const uint64_t arrivals = s.arrivals;
        l.unlock();
        auto* owner = static_cast<CaptureDevice*>(owner_ref.bool_test() ? owner_ref.get() : nullptr);
        if (!owner || !owner->isCapturing()) {
            owner_ref.reset();
            l.lock();
            break;
        }
        bool emitted = false;
        int width = 0, height = 0;
        void* block = owner->qtkit().copyLatest(&width, &height);
        if (block && width * height != 0) {
            VideoFramePtr frame(new VideoFrame());
            frame->format = VideoFormat(uint32_t(width), uint32_t(height), fourcc("BGR4"));
            frame->data.append_raw(block, width * height * 4, true, &std::free, block, false);
            frame->timestamp = uint64_t(tovu::relative_time());
            try {
                owner->frameCaptured(frame);
            } catch (...) {
                tovu::errlog("XVideo").caught("frameCaptured");
            }
            emitted = true;
        } else if (block) {
            std::free(block);
        }
        owner_ref.reset();
        l.lock();
        taken = arrivals;
        if (emitted) {
            // A pass held up beyond a whole interval starts afresh: the
            // missed time is not made up in a burst.
            due = due + interval < now ? now + interval : due + interval;
        } else {
            // No picture yet: until the camera delivers one.
            wait_until(now + interval, [&] { return s.stop || s.arrivals != taken; });
        }
    }
    s.ended = true;
    s.ended_cond.notify_all();
}

CaptureDevice::CaptureDevice(const std::string& id, const std::string& name)
    : XVideo::CaptureDevice(id, name), m_qtkit(new QtKitCaptureDeviceInterface(id)) {}

CaptureDevice::~CaptureDevice() {
    doClose();
    // A capturing device whose input went has its thread stopped all the same.
    doStop();
    m_qtkit.reset();
}

void CaptureDevice::doOpen(int, int) {
    tovu::rec_lock l(m_deviceLock);
    if (getState() != Closed) return;
    tovu::errlog("XVideo").log(0, "Opening QTKit Device : " + displayName);
    setState(Opening, true);
    setState(m_qtkit->open() == 0 ? Opened : Closed, true);
}

void CaptureDevice::doClose() {
    tovu::rec_lock l(m_deviceLock);
    if (!m_qtkit || !m_qtkit->hasInput()) return;
    tovu::errlog("XVideo").log(0, "Closing QTKit Device : " + displayName);
    doStop();
    setState(Closing, true);
    m_qtkit->close();
    setState(Closed, true);
}

void CaptureDevice::doStart() {
    tovu::rec_lock l(m_deviceLock);
    if (m_capturing || !m_qtkit->hasInput()) return;
    if (!m_qtkit->isRunning()) m_qtkit->startRunning();
    m_capturing = true;
    m_thread = std::make_shared<thread_state>();
    m_thread->owner = this;
    late_threads().keep(m_thread, nullptr);
    // Deliveries reach the thread's state under the delegate's lock, which
    // the thread never holds while it holds the state's.
    m_qtkit->setArrivalHook([t = m_thread] {
        std::lock_guard<std::mutex> tl(t->lock);
        ++t->arrivals;
        t->arrived_at = tovu::relative_time();
        t->wake.notify_all();
    });
    m_captureThread.reset(new mac_qt_capture_thread_t(m_thread, m_frameInterval));
    m_captureThread->start_joinable();
    setState(Capturing, true);
}

void CaptureDevice::doStop() {
    tovu::rec_lock l(m_deviceLock);
    if (!m_capturing) return;
    if (std::shared_ptr<thread_state> t = std::move(m_thread)) {
        std::unique_ptr<mac_qt_capture_thread_t> runner = std::move(m_captureThread);
        m_qtkit->setArrivalHook(nullptr);
        bool ended = false;
        {
            std::unique_lock<std::mutex> tl(t->lock);
            t->stop = true;
            t->owner = nullptr;
            t->wake.notify_all();
            // The thread itself may end the device (its pass held the last
            // count): it stops at its next check, with nobody to wait for.
            if (t->runner != std::this_thread::get_id())
                ended = t->ended_cond.wait_for(tl, std::chrono::milliseconds(1000), [&] { return t->ended; });
        }
        if (ended)
            runner.reset();
        else
            late_threads().keep(t, std::move(runner));
    }
    if (m_qtkit->isRunning()) m_qtkit->stopRunning();
    m_capturing = false;
    setState(Opened, true);
}

}  // namespace MacQtKit

// --- the enumerator ---

tovu::refc_obj<CameraEnumerator> CameraEnumerator::create(Callback cb) {
    tovu::refc_obj<CameraEnumerator> e(new CameraEnumerator(std::move(cb)));
    CameraEnumerator* self = e.get();
    e->m_watcher.reset(new camplat::device_watcher(
        [self](camplat::device_watcher::event what, const std::string&, const std::string& attribute) {
            if (what != camplat::device_watcher::attribute_changed || attribute == "suspended")
                self->requestScan();
        }));
    e->requestScan();
    return e;
}

CameraEnumerator::CameraEnumerator(Callback cb) : m_callback(std::move(cb)) {}

CameraEnumerator::~CameraEnumerator() { m_watcher.reset(); }

void CameraEnumerator::requestScan() {
    const tovu::executor ex = captureExecutor();
    // At once, no count is taken: every caller is held by the enumerator
    // (the watcher's thread ends before the enumerator does), and a count
    // dropped last on that thread would make it wait for its own end.
    if (ex.is_null()) {
        scan();
        return;
    }
    tovu::pcallm_(ex, tovu::refc_obj<CameraEnumerator>(this), &CameraEnumerator::scan);
}

void CameraEnumerator::scan() {
    tovu::rec_lock l(m_scanLock);
    std::vector<std::pair<std::string, std::string>> list;
    for (const camplat::device_info& d : camplat::input_devices()) {
        if (d.type != camplat::media::video && d.type != camplat::media::muxed) continue;
        if (d.suspended) continue;
        list.emplace_back(d.unique_id, d.display_name);
    }
    // Said once each time the last camera goes (and at a start without one).
    if (list.empty() && !m_saidNone) {
        std::string why;
        tovu::errlog("XVideo").log(0, camplat::gstreamer_ready(&why) ? "No camera attached"
                                                                      : "Cameras unavailable: " + why);
    }
    m_saidNone = list.empty();
    m_callback(list);
}

}  // namespace XVideo
