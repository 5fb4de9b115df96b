// Cameras: the capture device with its states and signals, the device list
// kept from the platform's scans, the platform camera over the GStreamer
// camera platform, and the enumerator that scans on arrival, removal and
// suspension.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/signals.h"
#include "tovu-rpt/threads.h"
#include "xvideo/video_frame.h"

namespace camplat {
class capture_session;
class capture_device;
class decompressed_video_output;
class pixel_buffer;
class device_watcher;
}  // namespace camplat

namespace XVideo {

// The XVideo executor: where device work and scans run. Null: at once, on
// the caller's thread. The video system sets it.
void setCaptureExecutor(const tovu::executor& ex);
tovu::executor captureExecutor();

class CaptureDevice : public tovu::refc_obj_class {
public:
    enum DeviceState : int32_t { Closed = 0, Opening = 1, Opened = 2, Capturing = 4, Closing = 6 };
    using Options = std::map<std::string, std::string>;

    CaptureDevice(const std::string& id, const std::string& name);
    ~CaptureDevice() override;

    tovu::signal1<DeviceState> stateChanged;
    tovu::signal1<VideoFramePtr> frameCaptured;

    virtual DeviceState getState() const;
    virtual void open(const Options& options);
    virtual void close();
    virtual void start();
    virtual bool isCapturing();
    virtual void stop();
    virtual void applyOptions(const Options& options);
    virtual void doOpen(int width, int height);
    virtual void doClose();
    virtual void doStart();
    virtual void doStop();

    const std::string uniqueId;
    const std::string displayName;

    // "VideoSize" as "%d,%d", else 320 x 240.
    static std::pair<int, int> videoSize(const Options& options);

protected:
    void setState(DeviceState s, bool emit);
    tovu::rec_mutex m_deviceLock;

private:
    void openIfClosed(int width, int height);
    std::atomic<int32_t> m_state{Closed};
};

using CaptureDevicePtr = tovu::refc_obj<CaptureDevice>;

class CaptureDeviceDriver : public tovu::refc_obj_class {
public:
    tovu::signal1<CaptureDevicePtr> deviceAdded;
    tovu::signal1<CaptureDevicePtr> deviceRemoved;
    // Appends every listed device, in id order.
    virtual void devices(std::vector<CaptureDevicePtr>& list) = 0;
    // The device of a non-empty id, or the first in id order for "".
    virtual CaptureDevicePtr device(const std::string& id) = 0;
};

class CaptureDeviceDriverImpl : public CaptureDeviceDriver {
public:
    void devices(std::vector<CaptureDevicePtr>& list) override;
    CaptureDevicePtr device(const std::string& id) override;
};

// The driver singleton, empty until initCaptureDevices made it.
tovu::refc_obj<CaptureDeviceDriver> captureDeviceDriver();
// Creates the driver and the enumerator (once; later calls do nothing).
void initCaptureDevices();
// The reconcile step with one complete list of (unique id, display name).
void reconcileDevices(const std::vector<std::pair<std::string, std::string>>& list);

namespace MacQtKit {

class CaptureDevice;

// The platform objects of one camera. The delegate keeps only the newest
// buffer; copies are taken from it.
class QtKitCaptureDeviceInterface {
public:
    explicit QtKitCaptureDeviceInterface(const std::string& id);
    ~QtKitCaptureDeviceInterface();
    // 0 success, -1 failure, -2 no such camera.
    int open();
    void close();
    bool hasInput() const;
    bool isRunning() const;
    void startRunning();
    void stopRunning();
    // A malloc'd block of width x height x 4 bytes with rows unpadded, or
    // null (no buffer yet, or no base address).
    void* copyLatest(int* width, int* height);
    // The delegate: swaps in the newest buffer and calls the arrival hook.
    void received(camplat::pixel_buffer* buffer);
    // Called under the delegate's lock at each delivery (empty: none).
    void setArrivalHook(std::function<void()> hook);
    // The capture's error (on the session's bus thread).
    void failed(const std::string& why);

private:
    void dropLatest();
    std::string m_id;
    std::unique_ptr<camplat::capture_session> m_session;
    std::shared_ptr<camplat::capture_device> m_device;
    bool m_input = false;
    std::unique_ptr<camplat::decompressed_video_output> m_output;
    std::mutex m_delegateLock;
    camplat::pixel_buffer* m_latest = nullptr;
    int m_width = 0, m_height = 0;
    std::function<void()> m_arrived;
};

class mac_qt_capture_thread_t;

class CaptureDevice : public XVideo::CaptureDevice {
public:
    CaptureDevice(const std::string& id, const std::string& name);
    ~CaptureDevice() override;

    bool isCapturing() override { return m_capturing.load(); }
    void applyOptions(const Options&) override {}
    void doOpen(int width, int height) override;
    void doClose() override;
    void doStart() override;
    void doStop() override;

    QtKitCaptureDeviceInterface& qtkit() { return *m_qtkit; }
    int64_t frameInterval() const { return m_frameInterval; }
    // What doStop shares with the running thread.
    struct thread_state;

private:
    std::unique_ptr<QtKitCaptureDeviceInterface> m_qtkit;
    int64_t m_frameInterval = 100;
    std::atomic<bool> m_capturing{false};
    std::shared_ptr<thread_state> m_thread;
    // Joined by doStop, or once it has ended when doStop cannot wait for it.
    std::unique_ptr<mac_qt_capture_thread_t> m_captureThread;
};

}  // namespace MacQtKit

// Scans the platform's cameras whenever one arrives, leaves or changes its
// suspension, and hands each complete list to its callback.
class CameraEnumerator : public tovu::refc_obj_class {
public:
    using Callback = std::function<void(const std::vector<std::pair<std::string, std::string>>&)>;
    static tovu::refc_obj<CameraEnumerator> create(Callback cb);
    ~CameraEnumerator() override;
    void requestScan();
    void scan();

private:
    explicit CameraEnumerator(Callback cb);
    Callback m_callback;
    tovu::rec_mutex m_scanLock;
    bool m_saidNone = false;
    std::unique_ptr<camplat::device_watcher> m_watcher;
};

}  // namespace XVideo
