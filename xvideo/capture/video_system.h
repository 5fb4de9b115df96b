// The video system: relays the device list's news, keeps one current camera
// whose frames it relays, and sums its state up.
//
// Lock order: a camera's device lock, then its signals' records, then the
// system lock. Making a camera current therefore connects and disconnects
// outside the system lock (under the selection lock, taken before any of
// them), and a capturing camera is asked to close after the system lock is
// released: a camera changing state on another thread while it is made
// current cannot deadlock with the selection.
#pragma once

#include "xvideo/capture/capture_device.h"

namespace XVideo {

class System : public tovu::slotable_class {
public:
    enum SystemState : int32_t { Uninitialized = 0, Disabled = 1, NoDevice = 2, Ready = 3, Capturing = 4, Failed = 5 };

    class VideoSystemInterface : public tovu::slotable_class {
    public:
        void added(CaptureDevicePtr device);
        void removed(CaptureDevicePtr device);
        void frame(VideoFramePtr frame);
        void state(CaptureDevice::DeviceState state);
    };

    System() = default;
    ~System() override;

    tovu::signal1<SystemState> stateChanged;
    tovu::signal1<CaptureDevicePtr> deviceAdded;
    tovu::signal1<CaptureDevicePtr> deviceRemoved;
    tovu::signal1<VideoFramePtr> frameCaptured;

    static void setExecutor(const tovu::executor& ex);
    static void initialize();
    static tovu::refc_obj_ex<System> instance();
    // The camera whose frames are relayed (tests and diagnosis).
    static CaptureDevicePtr current();

    void setEnabled(bool enabled);
    bool isEnabled();
    SystemState getState();

    // Selecting the current camera and evaluating the state.
    void selectCurrent();
    void evaluate();

private:
    void makeCurrent(const CaptureDevicePtr& device);
    void setState(SystemState s);

    bool m_enabled = false;
    SystemState m_state = Uninitialized;
};

}  // namespace XVideo
