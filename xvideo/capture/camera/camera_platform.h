// The Linux stand-in for the camera platform: a registry of cameras, their
// sessions, counted BGRA pixel buffers with their own row stride, and the
// arrival, removal and attribute notices.
//
// Cameras live in a control folder (VELMORA_CAMERA_DIR, else "cameras" in
// the per-user private folder), one sub-folder per camera named by its unique
// id. Files in it, all optional:
//   name        display name (default: the id)
//   media       "video" (default), "muxed" or "audio"
//   suspended   present: the camera is suspended
//   fps         delivery rate (default 30)
//   size        "W,H" of the buffers (default "320,240")
//   stride      bytes per row (default W*4; larger gives padded rows)
//   source      a Y4M file (4:2:0) played in a loop; else a moving pattern
//   fail_open   present: opening the camera fails
//   fail_input  present: adding its input to a session fails
// With VELMORA_CAMERA_CLOCKS naming a folder, each start of delivery writes
// there, in a file named by the id, the steady-clock nanoseconds frame 0 is
// due (benchmarks time pictures across processes by it).
// The pattern carries its frame number in the first pixel (B, G, R, A are
// its four bytes, low first) and a bar that moves four pixels a frame.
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

// The folder watched for cameras; the private one is created (0700) when
// missing and refused (empty) unless it is ours alone.
std::string control_folder();

// A counted BGRA picture. Created with a count of 1.
class pixel_buffer {
public:
    static pixel_buffer* create(int width, int height, int bytes_per_row);
    void retain() noexcept;
    void release() noexcept;

    int width() const noexcept { return m_width; }
    int height() const noexcept { return m_height; }
    int bytes_per_row() const noexcept { return m_bytes_per_row; }
    // 0 on success; the base address is valid between lock and unlock.
    int lock_base_address() noexcept;
    void unlock_base_address() noexcept;
    uint8_t* base_address() noexcept { return m_locks.load() > 0 ? m_bytes.data() : nullptr; }
    // Writable bytes for whoever fills the buffer before handing it out.
    uint8_t* bytes() noexcept { return m_bytes.data(); }

private:
    pixel_buffer(int width, int height, int bytes_per_row);
    std::atomic<int32_t> m_count{1};
    std::atomic<int32_t> m_locks{0};
    int m_width, m_height, m_bytes_per_row;
    std::vector<uint8_t> m_bytes;
};

// Every camera of the control folder, in id order.
std::vector<device_info> input_devices();

class capture_device {
public:
    // Null when no camera has that id.
    static std::shared_ptr<capture_device> with_unique_id(const std::string& id);

    const std::string& unique_id() const noexcept { return m_id; }
    // False (with a reason) when the camera vanished or refuses.
    bool open(std::string* error);
    void close();
    bool is_open() const noexcept { return m_open; }

private:
    explicit capture_device(std::string id) : m_id(std::move(id)) {}
    std::string m_id;
    std::atomic<bool> m_open{false};
};

// Receives the decoded pictures on the delivery thread.
class decompressed_video_output {
public:
    using delegate = std::function<void(pixel_buffer* buffer)>;
    void set_delegate(delegate d);
    // The size asked for; the camera's own size wins when it has one.
    void set_pixel_buffer_attributes(int width, int height, uint32_t fourcc);
    void deliver(pixel_buffer* buffer);

private:
    std::mutex m_mutex;
    delegate m_delegate;
    int m_width = 320, m_height = 240;
};

class capture_session {
public:
    capture_session() = default;
    capture_session(const capture_session&) = delete;
    capture_session& operator=(const capture_session&) = delete;
    ~capture_session();

    void add_output(decompressed_video_output* output);
    // False when the device is not open, has vanished or refuses input.
    bool add_input(const std::shared_ptr<capture_device>& device);
    void remove_input();
    void start_running();
    void stop_running();
    bool is_running() const noexcept { return m_running; }

    // Frames delivered since the session started (tests).
    uint32_t delivered() const noexcept { return m_delivered; }

private:
    void deliver_loop(std::string id);

    std::mutex m_mutex;
    decompressed_video_output* m_output = nullptr;
    std::shared_ptr<capture_device> m_input;
    std::atomic<bool> m_running{false};
    std::atomic<uint32_t> m_delivered{0};
    std::thread m_thread;
};

// The notices of the control folder, from an inotify thread.
class device_watcher {
public:
    enum event { connected, disconnected, attribute_changed };
    // attribute: the file name that changed ("suspended" among them).
    using callback = std::function<void(event what, const std::string& id, const std::string& attribute)>;

    explicit device_watcher(callback cb);
    ~device_watcher();
    device_watcher(const device_watcher&) = delete;
    device_watcher& operator=(const device_watcher&) = delete;

private:
    void run();
    void watch_camera(const std::string& id);

    callback m_callback;
    int m_inotify = -1;
    int m_wake[2] = {-1, -1};
    std::string m_folder;
    std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_watches;
    std::thread m_thread;
};

// Y4M reading (4:2:0 only): the picture size and each frame's I420 bytes.
struct y4m_file {
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> frames;
};
// False for a file that is not a whole 4:2:0 Y4M stream of sane size.
bool parse_y4m(const uint8_t* data, size_t length, y4m_file* out);

}  // namespace camplat
