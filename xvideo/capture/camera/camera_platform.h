// The camera platform over GStreamer: the cameras a device monitor lists
// (class Video/Source: V4L2, PipeWire, and the test cameras below through a
// device provider of our own), one capture pipeline per opened camera
// (the camera's element ! videoconvert ! videoscale ! BGRA at the size asked
// for ! appsink) handing out counted pixel buffers on its streaming thread,
// and the monitor's arrival and removal notices.
//
// Test cameras: with VELMORA_CAMERA_DIR set, each sub-folder of it is a
// camera named by its unique id, listed by the "velmoracameras" provider.
// Files in it, all optional:
//   name        display name (default: the id)
//   media       "video" (default), "muxed" or "audio" (not a Video/Source)
//   suspended   present: the camera is not listed
//   fps         frame rate (default 30)
//   size        "W,H" of its pictures (default "320,240")
//   stride      bytes per row (default W*4; larger gives padded rows)
//   pattern     a videotestsrc pattern ("smpte", "ball", ...): the camera is
//               that videotestsrc as it stands
//   source      a media file decodebin reads, played in a loop at its own rate
//   fail_open   present: its element is a v4l2src on a path that is no
//               device, so opening fails as an unopenable webcam's does
//   fail_input  present: it offers Bayer pictures only, which the capture
//               chain cannot take
// Without pattern or source the camera is a live videotestsrc whose BGRA
// pictures are redrawn with the numbered bar: B = x, G = y, R = x + y, a
// white bar 8 pixels wide moving 4 pixels a frame, and the frame number in
// the first pixel (B, G, R, A its four bytes, low first). A camera whose
// folder goes while it runs fails with a resource error, as an unplugged
// webcam's v4l2src does.
// With VELMORA_CAMERA_CLOCKS naming a folder, frame 0 of each start of a
// numbered-bar camera writes there, in a file named by the id, the
// steady-clock nanoseconds it was made (frame n is n periods later), so that
// benchmarks time pictures across processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camplat {

enum class media { video, muxed, audio };

struct device_info {
    std::string unique_id;
    std::string display_name;
    media type = media::video;
    bool suspended = false;
};

// VELMORA_CAMERA_DIR, or empty: no test cameras.
std::string control_folder();

// GStreamer, started once; false (with its reason) when it cannot start.
bool gstreamer_ready(std::string* why = nullptr);

// A counted BGRA picture. Created with a count of 1.
class pixel_buffer {
public:
    // One of our own (filled through bytes()).
    static pixel_buffer* create(int width, int height, int bytes_per_row);
    // Holds a mapped GstSample (a GstSample*) of BGRA pictures; null when
    // it is not one.
    static pixel_buffer* wrap_sample(void* sample);
    void retain() noexcept;
    void release() noexcept;

    int width() const noexcept { return m_width; }
    int height() const noexcept { return m_height; }
    int bytes_per_row() const noexcept { return m_bytes_per_row; }
    // 0 on success; the base address is valid between lock and unlock.
    int lock_base_address() noexcept;
    void unlock_base_address() noexcept;
    uint8_t* base_address() noexcept { return m_locks.load() > 0 ? m_data : nullptr; }
    // Writable bytes of our own buffers, for whoever fills them.
    uint8_t* bytes() noexcept { return m_bytes.data(); }

private:
    pixel_buffer(int width, int height, int bytes_per_row);
    ~pixel_buffer();
    struct mapping;
    std::atomic<int32_t> m_count{1};
    std::atomic<int32_t> m_locks{0};
    int m_width, m_height, m_bytes_per_row;
    std::vector<uint8_t> m_bytes;
    uint8_t* m_data = nullptr;
    std::unique_ptr<mapping> m_mapping;
};

// Every camera the monitor lists, in id order.
std::vector<device_info> input_devices();

class capture_session;

class capture_device {
public:
    // Null when no listed camera has that id.
    static std::shared_ptr<capture_device> with_unique_id(const std::string& id);
    ~capture_device();
    capture_device(const capture_device&) = delete;
    capture_device& operator=(const capture_device&) = delete;

    const std::string& unique_id() const noexcept { return m_id; }
    // Makes the camera's element and brings it to READY (a V4L2 device is
    // opened then); false with the element's own error when it cannot.
    bool open(std::string* error);
    void close();
    bool is_open() const noexcept { return m_pipeline != nullptr; }

private:
    friend class capture_session;
    capture_device(std::string id, void* device) : m_id(std::move(id)), m_device(device) {}
    std::string m_id;
    void* m_device;              // GstDevice*
    void* m_pipeline = nullptr;  // GstElement*: a pipeline holding the source
    void* m_source = nullptr;    // GstElement*
};

// Receives the pictures on the streaming thread.
class decompressed_video_output {
public:
    using delegate = std::function<void(pixel_buffer* buffer)>;
    void set_delegate(delegate d);
    // The size asked for; pictures are scaled to it.
    void set_pixel_buffer_attributes(int width, int height, uint32_t fourcc);
    void deliver(pixel_buffer* buffer);
    std::pair<int, int> size();

private:
    std::mutex m_mutex;
    delegate m_delegate;
    int m_width = 320, m_height = 240;
};

class capture_session {
public:
    // A camera that fails while it runs (unplugged, a read error), with the
    // pipeline's message. Called on the session's bus thread.
    using error_handler = std::function<void(const std::string& message)>;

    capture_session() = default;
    capture_session(const capture_session&) = delete;
    capture_session& operator=(const capture_session&) = delete;
    ~capture_session();

    void add_output(decompressed_video_output* output);
    void set_error_handler(error_handler h);
    // Links the open device's element to the chain that ends in the output;
    // false (with a reason) when it is not open or offers no raw video.
    bool add_input(const std::shared_ptr<capture_device>& device, std::string* error = nullptr);
    void remove_input();
    // Plays the pipeline; false (the error handler told why) when it fails.
    bool start_running();
    void stop_running();
    bool is_running() const noexcept { return m_running; }

    // Pictures delivered since the session started (tests).
    uint32_t delivered() const noexcept { return m_delivered; }
    // The format the chain negotiated ("" before the first picture).
    std::string negotiated_caps();

private:
    void bus_loop(void* pipeline, void* bus, bool loops);
    void on_sample(void* sink);
    static void drop_chain(const std::shared_ptr<capture_device>& input, unsigned long pad_added, void** chain);

    std::mutex m_mutex;
    decompressed_video_output* m_output = nullptr;
    error_handler m_on_error;
    std::shared_ptr<capture_device> m_input;
    void* m_chain[4] = {nullptr, nullptr, nullptr, nullptr};  // convert, scale, filter, appsink
    unsigned long m_pad_added = 0;
    std::string m_caps;
    std::atomic<bool> m_running{false};
    std::atomic<uint32_t> m_delivered{0};
    std::thread m_bus_thread;
};

// The monitor's notices, from its bus thread.
class device_watcher {
public:
    enum event { connected, disconnected, attribute_changed };
    // id: the camera's unique id; attribute: empty (GStreamer names none).
    using callback = std::function<void(event what, const std::string& id, const std::string& attribute)>;

    explicit device_watcher(callback cb);
    ~device_watcher();
    device_watcher(const device_watcher&) = delete;
    device_watcher& operator=(const device_watcher&) = delete;

    void notify(event what, const std::string& id);

private:
    callback m_callback;
};

}  // namespace camplat
