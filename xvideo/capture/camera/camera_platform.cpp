#include "xvideo/capture/camera/camera_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "xvideo/video_frame.h"
#include "xvideo/video_ops.h"

namespace camplat {

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string t = s.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    return t;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An id names a folder inside the control folder and nothing else.
bool valid_id(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

// Empty when there is no usable control folder: nothing is found under it.
std::string camera_path(const std::string& id) {
    const std::string folder = control_folder();
    return folder.empty() ? std::string("/nonexistent/") + id : folder + "/" + id;
}

int int_or(const std::string& text, int fallback, int lo, int hi) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || !end || *end || v < lo || v > hi) return fallback;
    return int(v);
}

struct camera_config {
    int fps = 30, width = 320, height = 240, stride = 0;
    std::string source;
};

camera_config read_config(const std::string& id) {
    const std::string dir = camera_path(id);
    camera_config c;
    c.fps = int_or(read_text(dir + "/fps"), 30, 1, 240);
    const std::string size = read_text(dir + "/size");
    const size_t comma = size.find(',');
    if (comma != std::string::npos) {
        c.width = int_or(size.substr(0, comma), 320, 2, 4096);
        c.height = int_or(size.substr(comma + 1), 240, 2, 4096);
    }
    c.stride = int_or(read_text(dir + "/stride"), c.width * 4, c.width * 4, c.width * 4 + 4096);
    c.source = read_text(dir + "/source");
    return c;
}

void fill_pattern(pixel_buffer* b, uint32_t n) {
    const int w = b->width(), h = b->height(), stride = b->bytes_per_row();
    uint8_t* p = b->bytes();
    const int bar = int((n * 4u) % uint32_t(w));
    for (int y = 0; y < h; ++y) {
        uint8_t* row = p + size_t(y) * stride;
        for (int x = 0; x < w; ++x) {
            const bool on_bar = x >= bar && x < bar + 8;
            row[x * 4 + 0] = on_bar ? 255 : uint8_t(x);
            row[x * 4 + 1] = on_bar ? 255 : uint8_t(y);
            row[x * 4 + 2] = on_bar ? 255 : uint8_t(x + y);
            row[x * 4 + 3] = 255;
        }
        // Padding that shows up plainly if a reader ignores the stride.
        std::memset(row + w * 4, 0xEE, size_t(stride - w * 4));
    }
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(n >> (8 * i));
}

}  // namespace

std::string control_folder() {
    if (const char* dir = std::getenv("VELMORA_CAMERA_DIR"); dir && *dir) return dir;
    std::string base;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        base = std::string(run) + "/velmora";
    else
        base = "/tmp/velmora-" + std::to_string(::getuid());
    const std::string folder = base + "/cameras";
    for (const std::string& dir : {base, folder}) {
        ::mkdir(dir.c_str(), 0700);
        // Ours alone, or no cameras at all.
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
            (st.st_mode & 077) != 0)
            return std::string();
    }
    return folder;
}

// --- pixel buffers ---

pixel_buffer::pixel_buffer(int width, int height, int bytes_per_row)
    : m_width(width), m_height(height), m_bytes_per_row(bytes_per_row),
      m_bytes(size_t(bytes_per_row) * size_t(height)) {}

pixel_buffer* pixel_buffer::create(int width, int height, int bytes_per_row) {
    if (width <= 0 || height <= 0 || bytes_per_row < width * 4) return nullptr;
    return new pixel_buffer(width, height, bytes_per_row);
}

void pixel_buffer::retain() noexcept { m_count.fetch_add(1); }

void pixel_buffer::release() noexcept {
    if (m_count.fetch_sub(1) == 1) delete this;
}

int pixel_buffer::lock_base_address() noexcept {
    m_locks.fetch_add(1);
    return 0;
}

void pixel_buffer::unlock_base_address() noexcept { m_locks.fetch_sub(1); }

// --- the registry ---

std::vector<device_info> input_devices() {
    std::vector<device_info> out;
    const std::string folder = control_folder();
    if (folder.empty()) return out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string id = e->d_name;
        if (!valid_id(id) || !is_dir(folder + "/" + id)) continue;
        device_info info;
        info.unique_id = id;
        info.display_name = read_text(folder + "/" + id + "/name");
        if (info.display_name.empty()) info.display_name = id;
        const std::string m = read_text(folder + "/" + id + "/media");
        info.type = m == "audio" ? media::audio : m == "muxed" ? media::muxed : media::video;
        info.suspended = exists(folder + "/" + id + "/suspended");
        out.push_back(info);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(),
              [](const device_info& a, const device_info& b) { return a.unique_id < b.unique_id; });
    return out;
}

std::shared_ptr<capture_device> capture_device::with_unique_id(const std::string& id) {
    if (!valid_id(id) || !is_dir(camera_path(id))) return nullptr;
    return std::shared_ptr<capture_device>(new capture_device(id));
}

bool capture_device::open(std::string* error) {
    const std::string dir = camera_path(m_id);
    const char* why = !is_dir(dir) ? "camera gone" : exists(dir + "/fail_open") ? "camera refuses" : nullptr;
    if (why) {
        if (error) *error = why;
        return false;
    }
    m_open = true;
    return true;
}

void capture_device::close() { m_open = false; }

// --- output ---

void decompressed_video_output::set_delegate(delegate d) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_delegate = std::move(d);
}

void decompressed_video_output::set_pixel_buffer_attributes(int width, int height, uint32_t) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_width = width;
    m_height = height;
}

void decompressed_video_output::deliver(pixel_buffer* buffer) {
    delegate d;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        d = m_delegate;
    }
    if (d) d(buffer);
}

// --- session ---

namespace {
struct stop_signal {
    std::mutex mutex;
    std::condition_variable cond;
};
// Never destroyed: a session may stop on a thread of its owner while the
// process ends.
stop_signal& session_stop() {
    static stop_signal& s = *new stop_signal;
    return s;
}
}  // namespace

capture_session::~capture_session() { stop_running(); }

void capture_session::add_output(decompressed_video_output* output) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_output = output;
}

bool capture_session::add_input(const std::shared_ptr<capture_device>& device) {
    if (!device || !device->is_open()) return false;
    const std::string dir = camera_path(device->unique_id());
    if (!is_dir(dir) || exists(dir + "/fail_input")) return false;
    std::lock_guard<std::mutex> l(m_mutex);
    m_input = device;
    return true;
}

void capture_session::remove_input() {
    stop_running();
    std::lock_guard<std::mutex> l(m_mutex);
    m_input.reset();
}

void capture_session::start_running() {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_running || !m_input || !m_output) return;
    m_running = true;
    m_delivered = 0;
    m_thread = std::thread(&capture_session::deliver_loop, this, m_input->unique_id());
}

void capture_session::stop_running() {
    std::thread t;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        {
            std::lock_guard<std::mutex> s(session_stop().mutex);
            m_running = false;
        }
        session_stop().cond.notify_all();
        t = std::move(m_thread);
    }
    if (t.joinable()) t.join();
}

namespace {

// With VELMORA_CAMERA_CLOCKS naming a folder, each start of a camera's
// delivery writes there, in a file named by the camera's id, the
// steady-clock nanoseconds its frame 0 is due: frame n is due n periods
// later, so that a benchmark can time pictures across processes.
void write_clock(const std::string& id, std::chrono::steady_clock::time_point first) {
    const char* folder = std::getenv("VELMORA_CAMERA_CLOCKS");
    if (!folder || !*folder) return;
    std::ofstream f(std::string(folder) + "/" + id, std::ios::trunc);
    f << std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch()).count() << "\n";
}

}  // namespace

void capture_session::deliver_loop(std::string id) {
    const camera_config c = read_config(id);
    y4m_file movie;
    std::vector<std::vector<uint8_t>> pictures;
    if (!c.source.empty()) {
        std::ifstream in(c.source, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (parse_y4m(bytes.data(), bytes.size(), &movie)) {
            for (const auto& f : movie.frames) {
                XVideo::VideoFramePtr yuv = XVideo::makeFrame(
                    XVideo::VideoFormat(movie.width, movie.height, XVideo::fourcc("I420")),
                    netbuf::from_buffer(f.data(), int(f.size())));
                XVideo::VideoFramePtr bgra = XVideo::convertFrame(yuv, XVideo::fourcc("BGR4"));
                const uint8_t* px = bgra.bool_test() ? XVideo::pictureData(*bgra.get()) : nullptr;
                if (!px) continue;
                pictures.emplace_back(px, px + size_t(movie.width) * movie.height * 4);
            }
        }
    }
    const bool from_file = !pictures.empty();
    const int width = from_file ? movie.width : c.width;
    const int height = from_file ? movie.height : c.height;
    const int stride = std::max(c.stride, width * 4);
    const auto period = std::chrono::microseconds(1000000 / c.fps);
    auto next = std::chrono::steady_clock::now();
    write_clock(id, next);
    for (uint32_t n = 0;; ++n) {
        {
            std::unique_lock<std::mutex> l(session_stop().mutex);
            session_stop().cond.wait_until(l, next, [&] { return !m_running.load(); });
            if (!m_running) return;
        }
        next += period;
        // A vanished camera delivers nothing more.
        if (!is_dir(camera_path(id))) continue;
        pixel_buffer* b = pixel_buffer::create(width, height, stride);
        if (from_file) {
            const std::vector<uint8_t>& pic = pictures[n % pictures.size()];
            for (int y = 0; y < height; ++y) {
                uint8_t* row = b->bytes() + size_t(y) * stride;
                std::memcpy(row, pic.data() + size_t(y) * width * 4, size_t(width) * 4);
                std::memset(row + width * 4, 0xEE, size_t(stride - width * 4));
            }
        } else {
            fill_pattern(b, n);
        }
        ++m_delivered;
        decompressed_video_output* out;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            out = m_output;
        }
        if (out) out->deliver(b);
        b->release();
    }
}

// --- notices ---

device_watcher::device_watcher(callback cb) : m_callback(std::move(cb)), m_folder(control_folder()) {
    m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_inotify < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("inotify");
    ::inotify_add_watch(m_inotify, m_folder.c_str(),
                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
    for (const device_info& d : input_devices()) watch_camera(d.unique_id);
    m_thread = std::thread(&device_watcher::run, this);
}

device_watcher::~device_watcher() {
    const char x = 'x';
    (void)!::write(m_wake[1], &x, 1);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_inotify);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void device_watcher::watch_camera(const std::string& id) {
    const int wd = ::inotify_add_watch(m_inotify, (m_folder + "/" + id).c_str(),
                                       IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM);
    if (wd < 0) return;
    std::lock_guard<std::mutex> l(m_mutex);
    m_watches.emplace_back(wd, id);
}

void device_watcher::run() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const ssize_t n = ::read(m_inotify, buf, sizeof buf);
        for (ssize_t off = 0; n > 0 && off < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + off);
            off += ssize_t(sizeof(inotify_event) + e->len);
            const std::string name = e->len ? e->name : "";
            std::string camera;
            {
                std::lock_guard<std::mutex> l(m_mutex);
                for (const auto& w : m_watches)
                    if (w.first == e->wd) camera = w.second;
            }
            if (camera.empty()) {
                if (!valid_id(name) || !(e->mask & IN_ISDIR)) continue;
                if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
                    watch_camera(name);
                    m_callback(connected, name, "");
                } else {
                    m_callback(disconnected, name, "");
                }
            } else if (!name.empty()) {
                m_callback(attribute_changed, camera, name);
            } else if (e->mask & IN_IGNORED) {
                std::lock_guard<std::mutex> l(m_mutex);
                m_watches.erase(std::remove_if(m_watches.begin(), m_watches.end(),
                                               [&](const auto& w) { return w.first == e->wd; }),
                                m_watches.end());
            }
        }
    }
}

// --- Y4M ---

bool parse_y4m(const uint8_t* data, size_t length, y4m_file* out) {
    *out = y4m_file();
    const char magic[] = "YUV4MPEG2 ";
    if (length < sizeof magic - 1 || std::memcmp(data, magic, sizeof magic - 1) != 0) return false;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', length));
    if (!nl) return false;
    std::istringstream header(std::string(reinterpret_cast<const char*>(data) + 10, reinterpret_cast<const char*>(nl)));
    std::string tag;
    while (header >> tag) {
        if (tag[0] == 'W') out->width = int_or(tag.substr(1), 0, 2, 4096);
        else if (tag[0] == 'H') out->height = int_or(tag.substr(1), 0, 2, 4096);
        else if (tag[0] == 'C' && tag.compare(1, 3, "420") != 0) return false;
    }
    if (out->width <= 0 || out->height <= 0 || out->width % 2 || out->height % 2) return false;
    const size_t picture = size_t(out->width) * out->height * 3 / 2;
    size_t at = size_t(nl - data) + 1;
    while (at < length) {
        if (length - at < 5 || std::memcmp(data + at, "FRAME", 5) != 0) return false;
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + at, '\n', length - at));
        if (!end) return false;
        at = size_t(end - data) + 1;
        if (length - at < picture) return false;
        out->frames.emplace_back(data + at, data + at + picture);
        at += picture;
        if (out->frames.size() > 10000) return false;
    }
    return !out->frames.empty();
}

}  // namespace camplat
