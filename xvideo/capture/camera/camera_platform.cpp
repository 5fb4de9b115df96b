#include "xvideo/capture/camera/camera_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace camplat {

namespace {

// What we hand a GStreamer thread (a pool thread of GLib's, through queues
// the thread sanitizer cannot see) is made before it gets there.
void handed_over(void* p) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(p);
#else
    (void)p;
#endif
}
void taken_over(void* p) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(p);
#else
    (void)p;
#endif
}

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

int int_or(const std::string& text, int fallback, int lo, int hi) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || !end || *end || v < lo || v > hi) return fallback;
    return int(v);
}

// --- the test cameras of the control folder ---

struct folder_camera {
    std::string id, name, dir;
    media type = media::video;
    bool suspended = false;
};

std::vector<folder_camera> list_folder(const std::string& folder) {
    std::vector<folder_camera> out;
    if (folder.empty()) return out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        folder_camera c;
        c.id = e->d_name;
        c.dir = folder + "/" + c.id;
        if (!valid_id(c.id) || !is_dir(c.dir)) continue;
        c.name = read_text(c.dir + "/name");
        if (c.name.empty()) c.name = c.id;
        const std::string m = read_text(c.dir + "/media");
        c.type = m == "audio" ? media::audio : m == "muxed" ? media::muxed : media::video;
        c.suspended = exists(c.dir + "/suspended");
        out.push_back(c);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const folder_camera& a, const folder_camera& b) { return a.id < b.id; });
    return out;
}

bool listed(const folder_camera& c) { return c.type != media::audio && !c.suspended; }

struct camera_config {
    int fps = 30, width = 320, height = 240, stride = 0;
};

camera_config read_config(const std::string& dir) {
    camera_config c;
    c.fps = int_or(read_text(dir + "/fps"), 30, 1, 240);
    const std::string size = read_text(dir + "/size");
    const size_t comma = size.find(',');
    if (comma != std::string::npos) {
        c.width = int_or(size.substr(0, comma), 320, 2, 4096);
        c.height = int_or(size.substr(comma + 1), 240, 2, 4096);
    }
    c.stride = int_or(read_text(dir + "/stride"), c.width * 4, c.width * 4, c.width * 4 + 4096);
    return c;
}

void write_clock(const std::string& id, std::chrono::steady_clock::time_point first) {
    const char* folder = std::getenv("VELMORA_CAMERA_CLOCKS");
    if (!folder || !*folder) return;
    std::ofstream f(std::string(folder) + "/" + id, std::ios::trunc);
    f << std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch()).count() << "\n";
}

void fill_pattern(uint8_t* p, int w, int h, int stride, uint32_t n) {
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

// What the probe on a running test camera's pictures needs.
struct camera_run {
    std::string id, dir;
    camera_config config;
    bool draw = false;  // the numbered bar
    GstElement* bin = nullptr;
    bool failed = false;
    // Held by each picture's probe and by the end: GStreamer orders the
    // two with locks of its own, which the thread sanitizer cannot see.
    std::mutex mutex;
    camera_run(std::string i, std::string d, camera_config c) : id(std::move(i)), dir(std::move(d)), config(c) {}
    camera_run(const camera_run& o) : id(o.id), dir(o.dir), config(o.config), draw(o.draw), bin(o.bin) {}
};

void end_run(gpointer p) {
    camera_run* run = static_cast<camera_run*>(p);
    { std::lock_guard<std::mutex> l(run->mutex); }
    delete run;
}

void post_gone(camera_run* run) {
    if (run->failed) return;
    run->failed = true;
    GError* err = g_error_new(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Camera %s is gone", run->id.c_str());
    gst_element_post_message(run->bin, gst_message_new_error(GST_OBJECT(run->bin), err, nullptr));
    g_error_free(err);
}

GstPadProbeReturn on_picture(GstPad*, GstPadProbeInfo* info, gpointer data) {
    camera_run* run = static_cast<camera_run*>(data);
    taken_over(run);
    std::lock_guard<std::mutex> l(run->mutex);
    if (!is_dir(run->dir)) {
        post_gone(run);
        return GST_PAD_PROBE_DROP;
    }
    if (!run->draw) return GST_PAD_PROBE_OK;
    GstBuffer* in = GST_PAD_PROBE_INFO_BUFFER(info);
    const uint32_t n = GST_BUFFER_OFFSET_IS_VALID(in) ? uint32_t(GST_BUFFER_OFFSET(in)) : 0;
    if (n == 0) write_clock(run->id, std::chrono::steady_clock::now());
    const camera_config& c = run->config;
    GstBuffer* out = gst_buffer_new_allocate(nullptr, size_t(c.stride) * size_t(c.height), nullptr);
    GstMapInfo map;
    if (!out || !gst_buffer_map(out, &map, GST_MAP_WRITE)) {
        if (out) gst_buffer_unref(out);
        return GST_PAD_PROBE_DROP;
    }
    fill_pattern(map.data, c.width, c.height, c.stride, n);
    gst_buffer_unmap(out, &map);
    gst_buffer_copy_into(out, in, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
    if (c.stride != c.width * 4) {
        gsize offset[GST_VIDEO_MAX_PLANES] = {0};
        gint stride[GST_VIDEO_MAX_PLANES] = {c.stride};
        gst_buffer_add_video_meta_full(out, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRA, guint(c.width),
                                       guint(c.height), 1, offset, stride);
    }
    gst_buffer_unref(in);
    GST_PAD_PROBE_INFO_DATA(info) = out;
    return GST_PAD_PROBE_OK;
}

void watch_pictures(GstPad* pad, camera_run* run) {
    handed_over(run);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &on_picture, run, &end_run);
}

GstElement* make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

// A bin around a chain of elements, showing the last one's source pad.
GstElement* bin_of(std::initializer_list<GstElement*> chain) {
    GstElement* bin = gst_bin_new(nullptr);
    GstElement* last = nullptr;
    for (GstElement* e : chain) {
        gst_bin_add(GST_BIN(bin), e);
        if (last) gst_element_link(last, e);
        last = e;
    }
    GstPad* pad = gst_element_get_static_pad(last, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new("src", pad));
    gst_object_unref(pad);
    return bin;
}

GstElement* with_caps(const std::string& caps) {
    GstElement* f = make("capsfilter");
    GstCaps* c = gst_caps_from_string(caps.c_str());
    g_object_set(f, "caps", c, nullptr);
    gst_caps_unref(c);
    return f;
}

std::string caps_of(const char* media_type, const camera_config& c) {
    return std::string(media_type) + ",width=" + std::to_string(c.width) + ",height=" + std::to_string(c.height) +
           ",framerate=" + std::to_string(c.fps) + "/1";
}

void on_decoded_pad(GstElement*, GstPad* pad, gpointer p) {
    camera_run* run = static_cast<camera_run*>(p);
    taken_over(run);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const bool video = caps && !gst_caps_is_empty(caps) &&
                       g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
    if (caps) gst_caps_unref(caps);
    if (!video) return;
    // Decodebin makes its pads afresh at each start: the camera's pad, made
    // at the first, shows the new one.
    GstPad* had = gst_element_get_static_pad(run->bin, "src");
    if (had) {
        GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(had));
        if (!target) {
            watch_pictures(pad, new camera_run(*run));
            gst_ghost_pad_set_target(GST_GHOST_PAD(had), pad);
        } else {
            gst_object_unref(target);
        }
        gst_object_unref(had);
        return;
    }
    watch_pictures(pad, new camera_run(*run));
    GstPad* ghost = gst_ghost_pad_new("src", pad);
    gst_pad_set_active(ghost, TRUE);
    gst_element_add_pad(run->bin, ghost);
}

// The element of one test camera (see the header).
GstElement* camera_element(const std::string& id, const std::string& dir) {
    if (!is_dir(dir) || exists(dir + "/fail_open")) {
        GstElement* v4l2 = make("v4l2src");
        if (v4l2) g_object_set(v4l2, "device", (is_dir(dir) ? dir + "/fail_open" : dir).c_str(), nullptr);
        return v4l2;
    }
    camera_run* run = new camera_run(id, dir, read_config(dir));
    const camera_config& c = run->config;
    const std::string source = read_text(dir + "/source");
    if (!source.empty()) {
        GstElement* bin = gst_bin_new(nullptr);
        GstElement* file = make("filesrc");
        GstElement* decode = make("decodebin");
        g_object_set(file, "location", source.c_str(), nullptr);
        gst_bin_add_many(GST_BIN(bin), file, decode, nullptr);
        gst_element_link(file, decode);
        run->bin = bin;
        // The file's first video pad becomes the camera's.
        handed_over(run);
        g_signal_connect_data(decode, "pad-added", G_CALLBACK(&on_decoded_pad), run,
                              [](gpointer p, GClosure*) { end_run(p); }, GConnectFlags(0));
        return bin;
    }
    GstElement* test = make("videotestsrc");
    g_object_set(test, "is-live", TRUE, nullptr);
    GstElement* bin;
    const std::string pattern = read_text(dir + "/pattern");
    if (exists(dir + "/fail_input")) {
        bin = bin_of({test, with_caps(caps_of("video/x-bayer,format=bggr", c))});
    } else if (!pattern.empty()) {
        gst_util_set_object_arg(G_OBJECT(test), "pattern", pattern.c_str());
        bin = bin_of({test, with_caps(caps_of("video/x-raw", c))});
    } else {
        gst_util_set_object_arg(G_OBJECT(test), "pattern", "black");
        bin = bin_of({test, with_caps(caps_of("video/x-raw,format=BGRA", c))});
        run->draw = true;
    }
    run->bin = bin;
    GstPad* pad = gst_element_get_static_pad(bin, "src");
    GstPad* inner = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
    watch_pictures(inner, run);
    gst_object_unref(inner);
    gst_object_unref(pad);
    return bin;
}

}  // namespace
}  // namespace camplat

// --- the provider of the test cameras (GObject types at file scope) ---

struct VelmoraCamera {
    GstDevice parent;
};
struct VelmoraCameraClass {
    GstDeviceClass parent_class;
};
G_DEFINE_TYPE(VelmoraCamera, velmora_camera, GST_TYPE_DEVICE)

static GstElement* velmora_camera_create_element(GstDevice* device, const gchar* name) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(device), "velmora-id"));
    const char* dir = static_cast<const char*>(g_object_get_data(G_OBJECT(device), "velmora-dir"));
    GstElement* e = camplat::camera_element(id ? id : "", dir ? dir : "");
    if (e && name) gst_object_set_name(GST_OBJECT(e), name);
    return e;
}

static void velmora_camera_class_init(VelmoraCameraClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = velmora_camera_create_element;
}
static void velmora_camera_init(VelmoraCamera*) {}

struct VelmoraCameras {
    GstDeviceProvider parent;
};
struct VelmoraCamerasClass {
    GstDeviceProviderClass parent_class;
};
G_DEFINE_TYPE(VelmoraCameras, velmora_cameras, GST_TYPE_DEVICE_PROVIDER)

namespace camplat {
namespace {

GstDevice* new_device(const folder_camera& c) {
    GstStructure* props = gst_structure_new("velmora-camera", "velmora.id", G_TYPE_STRING, c.id.c_str(), nullptr);
    if (!read_text(c.dir + "/source").empty()) gst_structure_set(props, "velmora.loop", G_TYPE_BOOLEAN, TRUE, nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-raw");
    GObject* d = G_OBJECT(g_object_new(velmora_camera_get_type(), "display-name", c.name.c_str(), "device-class",
                                       "Video/Source", "caps", caps, "properties", props, nullptr));
    gst_caps_unref(caps);
    gst_structure_free(props);
    g_object_set_data_full(d, "velmora-id", g_strdup(c.id.c_str()), g_free);
    g_object_set_data_full(d, "velmora-dir", g_strdup(c.dir.c_str()), g_free);
    return GST_DEVICE(d);
}

// The started provider's state: what it listed, and the folder's watch.
struct folder_provider {
    std::mutex sync_mutex;  // one reconciliation at a time
    std::mutex mutex;
    GstDeviceProvider* started = nullptr;
    std::string folder;
    std::map<std::string, GstDevice*> listed;  // our own counts
    int inotify = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::set<std::string> watched;
};

folder_provider& provider_state() {
    static folder_provider& p = *new folder_provider;
    return p;
}

// Lists the folder again and tells the monitor what came and went.
void folder_sync() {
    folder_provider& p = provider_state();
    std::lock_guard<std::mutex> serial(p.sync_mutex);
    GstDeviceProvider* provider;
    std::string folder;
    int inotify;
    {
        std::lock_guard<std::mutex> l(p.mutex);
        if (!p.started) return;
        provider = GST_DEVICE_PROVIDER(gst_object_ref(p.started));
        folder = p.folder;
        inotify = p.inotify;
    }
    std::map<std::string, folder_camera> now;
    std::set<std::string> present;
    for (const folder_camera& c : list_folder(folder)) {
        present.insert(c.id);
        if (listed(c)) now.emplace(c.id, c);
    }
    std::vector<GstDevice*> gone, added;
    {
        std::lock_guard<std::mutex> l(p.mutex);
        // Each camera's own files (its suspension) are watched too.
        for (const std::string& id : present)
            if (inotify >= 0 && p.watched.insert(id).second)
                ::inotify_add_watch(inotify, (folder + "/" + id).c_str(),
                                    IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM);
        for (auto it = p.watched.begin(); it != p.watched.end();)
            it = present.count(*it) ? std::next(it) : p.watched.erase(it);
        for (auto it = p.listed.begin(); it != p.listed.end();) {
            if (now.count(it->first)) {
                ++it;
                continue;
            }
            gone.push_back(it->second);
            it = p.listed.erase(it);
        }
        for (const auto& c : now) {
            if (p.listed.count(c.first)) continue;
            GstDevice* d = GST_DEVICE(gst_object_ref_sink(new_device(c.second)));
            p.listed.emplace(c.first, d);
            added.push_back(d);
        }
    }
    // Arrivals first: a scan between the two notices of a swap then sees
    // both cameras, so the new one is announced before the old one goes.
    for (GstDevice* d : added) gst_device_provider_device_add(provider, d);
    for (GstDevice* d : gone) {
        gst_device_provider_device_remove(provider, d);
        gst_object_unref(d);
    }
    gst_object_unref(provider);
}

void folder_watch_loop(int inotify, int wake) {
    alignas(inotify_event) char buf[8192];
    for (;;) {
        pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        // Any change of the folder or of a camera in it: list again.
        while (::read(inotify, buf, sizeof buf) > 0) {
        }
        folder_sync();
    }
}

GList* provider_probe(GstDeviceProvider*) {
    GList* out = nullptr;
    for (const folder_camera& c : list_folder(control_folder()))
        if (listed(c)) out = g_list_append(out, new_device(c));
    return out;
}

gboolean provider_start(GstDeviceProvider* provider) {
    folder_provider& p = provider_state();
    {
        std::lock_guard<std::mutex> l(p.mutex);
        p.started = provider;
        p.folder = control_folder();
        p.watched.clear();
        if (!p.folder.empty()) {
            p.inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            if (p.inotify >= 0 && ::pipe2(p.wake, O_CLOEXEC) == 0) {
                ::inotify_add_watch(p.inotify, p.folder.c_str(),
                                    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
                p.thread = std::thread(&folder_watch_loop, p.inotify, p.wake[0]);
            }
        }
    }
    folder_sync();
    return TRUE;
}

void provider_stop(GstDeviceProvider*) {
    folder_provider& p = provider_state();
    std::thread t;
    {
        std::lock_guard<std::mutex> l(p.mutex);
        p.started = nullptr;
        if (p.wake[1] >= 0) {
            const char x = 'x';
            (void)!::write(p.wake[1], &x, 1);
        }
        t = std::move(p.thread);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> l(p.mutex);
    for (int* fd : {&p.inotify, &p.wake[0], &p.wake[1]})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
    for (auto& d : p.listed) gst_object_unref(d.second);
    p.listed.clear();
}

}  // namespace
}  // namespace camplat

static void velmora_cameras_class_init(VelmoraCamerasClass* klass) {
    GstDeviceProviderClass* dp = GST_DEVICE_PROVIDER_CLASS(klass);
    dp->probe = camplat::provider_probe;
    dp->start = camplat::provider_start;
    dp->stop = camplat::provider_stop;
    gst_device_provider_class_set_static_metadata(dp, "Velmora test cameras", "Video/Source",
                                                  "The cameras of VELMORA_CAMERA_DIR", "Velmora");
}
static void velmora_cameras_init(VelmoraCameras*) {}

namespace camplat {

namespace {

struct gst_start {
    bool ok = false;
    std::string why;
    GstDeviceMonitor* monitor = nullptr;
};

gboolean register_provider(GstPlugin* plugin) {
    return gst_device_provider_register(plugin, "velmoracameras", GST_RANK_PRIMARY, velmora_cameras_get_type());
}

const gst_start& gst_started() {
    static const gst_start& s = []() -> const gst_start& {
        auto* made = new gst_start;
        GError* err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            made->why = err ? err->message : "GStreamer does not start";
            if (err) g_error_free(err);
            return *made;
        }
        gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "velmoracameras",
                                   "The test cameras of VELMORA_CAMERA_DIR", &register_provider, "1.0",
                                   "Proprietary", "velmora", "velmora", "https://velmora.invalid/");
        made->monitor = gst_device_monitor_new();
        gst_device_monitor_add_filter(made->monitor, "Video/Source", nullptr);
        made->ok = true;
        return *made;
    }();
    return s;
}

std::string string_field(const GstStructure* s, const char* name) {
    const char* v = s ? gst_structure_get_string(s, name) : nullptr;
    return v ? v : "";
}

// The platform's unique id of a camera: ours, the V4L2 node, PipeWire's.
std::string id_of(GstDevice* d) {
    GstStructure* props = gst_device_get_properties(d);
    std::string id;
    for (const char* key : {"velmora.id", "device.path", "object.path", "node.name"}) {
        id = string_field(props, key);
        if (!id.empty()) break;
    }
    if (props) gst_structure_free(props);
    if (id.empty()) {
        gchar* name = gst_device_get_display_name(d);
        id = name ? name : "";
        g_free(name);
    }
    return id;
}

// Visits the listed cameras with their ids (false from visit stops).
template <class F>
void each_device(F visit) {
    const gst_start& g = gst_started();
    if (!g.ok) return;
    folder_sync();
    GList* all = gst_device_monitor_get_devices(g.monitor);
    bool go = true;
    for (GList* l = all; l && go; l = l->next) go = visit(GST_DEVICE(l->data), id_of(GST_DEVICE(l->data)));
    g_list_free_full(all, gst_object_unref);
}

// The monitor's bus: one thread relays its notices to every watcher.
struct watch_hub {
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<device_watcher*> watchers;
    device_watcher* running = nullptr;
    std::thread::id thread_id;
    bool started = false;
};

watch_hub& hub() {
    static watch_hub& h = *new watch_hub;
    return h;
}

void hub_loop(GstBus* bus) {
    watch_hub& h = hub();
    for (;;) {
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, GST_CLOCK_TIME_NONE,
            GstMessageType(GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED | GST_MESSAGE_DEVICE_CHANGED));
        if (!m) continue;
        GstDevice* d = nullptr;
        device_watcher::event what = device_watcher::attribute_changed;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_DEVICE_ADDED) {
            gst_message_parse_device_added(m, &d);
            what = device_watcher::connected;
        } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_DEVICE_REMOVED) {
            gst_message_parse_device_removed(m, &d);
            what = device_watcher::disconnected;
        } else {
            gst_message_parse_device_changed(m, &d, nullptr);
        }
        const std::string id = d ? id_of(d) : std::string();
        if (d) gst_object_unref(d);
        gst_message_unref(m);
        std::unique_lock<std::mutex> l(h.mutex);
        for (size_t i = 0; i < h.watchers.size(); ++i) {
            device_watcher* w = h.watchers[i];
            h.running = w;
            l.unlock();
            w->notify(what, id);
            l.lock();
            h.running = nullptr;
            h.idle.notify_all();
            // A watcher gone meanwhile shifted the rest.
            if (i < h.watchers.size() && h.watchers[i] != w) --i;
        }
    }
}

}  // namespace

std::string control_folder() {
    const char* dir = std::getenv("VELMORA_CAMERA_DIR");
    return dir && *dir ? dir : "";
}

bool gstreamer_ready(std::string* why) {
    const gst_start& g = gst_started();
    if (why) *why = g.why;
    return g.ok;
}

// --- pixel buffers ---

struct pixel_buffer::mapping {
    GstSample* sample = nullptr;
    GstVideoFrame frame;
};

pixel_buffer::pixel_buffer(int width, int height, int bytes_per_row)
    : m_width(width), m_height(height), m_bytes_per_row(bytes_per_row) {}

pixel_buffer::~pixel_buffer() {
    if (m_mapping) {
        gst_video_frame_unmap(&m_mapping->frame);
        gst_sample_unref(m_mapping->sample);
    }
}

pixel_buffer* pixel_buffer::create(int width, int height, int bytes_per_row) {
    if (width <= 0 || height <= 0 || bytes_per_row < width * 4) return nullptr;
    pixel_buffer* b = new pixel_buffer(width, height, bytes_per_row);
    b->m_bytes.resize(size_t(bytes_per_row) * size_t(height));
    b->m_data = b->m_bytes.data();
    return b;
}

pixel_buffer* pixel_buffer::wrap_sample(void* s) {
    GstSample* sample = static_cast<GstSample*>(s);
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRA)
        return nullptr;
    std::unique_ptr<mapping> m(new mapping);
    if (!gst_video_frame_map(&m->frame, &info, buffer, GST_MAP_READ)) return nullptr;
    m->sample = gst_sample_ref(sample);
    pixel_buffer* b = new pixel_buffer(GST_VIDEO_FRAME_WIDTH(&m->frame), GST_VIDEO_FRAME_HEIGHT(&m->frame),
                                       GST_VIDEO_FRAME_PLANE_STRIDE(&m->frame, 0));
    b->m_data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&m->frame, 0));
    b->m_mapping = std::move(m);
    return b;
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

// --- the cameras ---

std::vector<device_info> input_devices() {
    std::vector<device_info> out;
    each_device([&](GstDevice* d, const std::string& id) {
        gchar* name = gst_device_get_display_name(d);
        device_info info;
        info.unique_id = id;
        info.display_name = name ? name : id;
        g_free(name);
        out.push_back(info);
        return true;
    });
    std::sort(out.begin(), out.end(),
              [](const device_info& a, const device_info& b) { return a.unique_id < b.unique_id; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const device_info& a, const device_info& b) { return a.unique_id == b.unique_id; }),
              out.end());
    return out;
}

std::shared_ptr<capture_device> capture_device::with_unique_id(const std::string& id) {
    std::shared_ptr<capture_device> found;
    if (id.empty()) return found;
    each_device([&](GstDevice* d, const std::string& its) {
        if (its != id) return true;
        found.reset(new capture_device(id, gst_object_ref(d)));
        return false;
    });
    return found;
}

capture_device::~capture_device() {
    close();
    gst_object_unref(static_cast<GstDevice*>(m_device));
}

namespace {
// The first error waiting on a pipeline's bus.
std::string bus_error(GstElement* pipeline, const char* fallback) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!m) return fallback;
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    std::string text = err ? err->message : fallback;
    if (err) g_error_free(err);
    gst_message_unref(m);
    return text;
}
}  // namespace

bool capture_device::open(std::string* error) {
    if (m_pipeline) return true;
    GstElement* source = gst_device_create_element(static_cast<GstDevice*>(m_device), nullptr);
    if (!source) {
        if (error) *error = "the camera gives no element";
        return false;
    }
    GstElement* pipeline = gst_pipeline_new(nullptr);
    gst_bin_add(GST_BIN(pipeline), source);
    if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        const std::string why = bus_error(pipeline, "the camera cannot be opened");
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        if (error) *error = why;
        return false;
    }
    m_pipeline = pipeline;
    m_source = source;
    return true;
}

void capture_device::close() {
    if (!m_pipeline) return;
    GstElement* pipeline = static_cast<GstElement*>(m_pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    m_pipeline = m_source = nullptr;
}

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

std::pair<int, int> decompressed_video_output::size() {
    std::lock_guard<std::mutex> l(m_mutex);
    return {m_width, m_height};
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

capture_session::~capture_session() { remove_input(); }

void capture_session::add_output(decompressed_video_output* output) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_output = output;
}

void capture_session::set_error_handler(error_handler h) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_on_error = std::move(h);
}

namespace {
void link_decoded(GstElement*, GstPad* pad, gpointer convert) {
    GstPad* sink = gst_element_get_static_pad(GST_ELEMENT(convert), "sink");
    if (!gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
    gst_object_unref(sink);
}

// "" when the pad offers raw video, else what it offers.
std::string not_raw(GstPad* pad) {
    GstCaps* offered = gst_pad_query_caps(pad, nullptr);
    GstCaps* raw = gst_caps_from_string("video/x-raw");
    const bool takes = gst_caps_can_intersect(offered, raw);
    gchar* text = gst_caps_to_string(offered);
    std::string what = takes ? "" : text ? text : "nothing";
    g_free(text);
    gst_caps_unref(raw);
    gst_caps_unref(offered);
    return what;
}
}  // namespace

bool capture_session::add_input(const std::shared_ptr<capture_device>& device, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (!device || !device->is_open()) return fail("the camera is not open");
    remove_input();
    GstElement* source = static_cast<GstElement*>(device->m_source);
    GstElement* pipeline = static_cast<GstElement*>(device->m_pipeline);
    // What it offers now (a file's pad comes later, once decoded).
    GstPad* pad = gst_element_get_static_pad(source, "src");
    if (pad) {
        const std::string offered = not_raw(pad);
        if (!offered.empty()) {
            gst_object_unref(pad);
            return fail("the camera offers no raw video (" + offered + ")");
        }
    }
    std::pair<int, int> size{320, 240};
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_output) size = m_output->size();
    }
    const char* names[4] = {"videoconvert", "videoscale", "capsfilter", "appsink"};
    GstElement* chain[4] = {};
    for (int i = 0; i < 4; ++i) {
        chain[i] = make(names[i]);
        if (chain[i]) continue;
        for (int j = 0; j < i; ++j) gst_object_unref(chain[j]);
        if (pad) gst_object_unref(pad);
        return fail(std::string("GStreamer has no ") + names[i]);
    }
    GstCaps* want = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                                        size.first, "height", G_TYPE_INT, size.second, nullptr);
    g_object_set(chain[2], "caps", want, nullptr);
    gst_caps_unref(want);
    // Only the newest picture counts: a slow reader holds up no camera.
    g_object_set(chain[3], "max-buffers", 1u, "drop", TRUE, "sync", TRUE, nullptr);
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = [](GstAppSink* sink, gpointer self) {
        static_cast<capture_session*>(self)->on_sample(sink);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(chain[3]), &callbacks, this, nullptr);
    for (GstElement* e : chain) gst_bin_add(GST_BIN(pipeline), GST_ELEMENT(gst_object_ref(e)));
    gst_element_link_many(chain[0], chain[1], chain[2], chain[3], nullptr);
    // No GStreamer call under the session's lock: its streaming thread takes
    // that lock while it holds its own.
    unsigned long pad_added = 0;
    if (pad) {
        GstPad* sink = gst_element_get_static_pad(chain[0], "sink");
        const GstPadLinkReturn linked = gst_pad_link(pad, sink);
        gst_object_unref(sink);
        gst_object_unref(pad);
        if (linked != GST_PAD_LINK_OK) {
            drop_chain(device, 0, reinterpret_cast<void**>(chain));
            return fail("the camera's pictures do not link to the capture");
        }
    } else {
        pad_added = g_signal_connect(source, "pad-added", G_CALLBACK(&link_decoded), chain[0]);
    }
    {
        std::lock_guard<std::mutex> l(m_mutex);
        std::copy(chain, chain + 4, m_chain);
        m_pad_added = pad_added;
        m_input = device;
        m_caps.clear();
    }
    handed_over(this);
    for (GstElement* e : chain) gst_element_sync_state_with_parent(e);
    return true;
}

void capture_session::drop_chain(const std::shared_ptr<capture_device>& input, unsigned long pad_added,
                                 void** chain) {
    GstElement* pipeline = input ? static_cast<GstElement*>(input->m_pipeline) : nullptr;
    if (pad_added && input && input->m_source) g_signal_handler_disconnect(input->m_source, pad_added);
    for (int i = 0; i < 4; ++i) {
        GstElement* e = static_cast<GstElement*>(chain[i]);
        if (!e) continue;
        gst_element_set_state(e, GST_STATE_NULL);
        if (pipeline && GST_ELEMENT_PARENT(e) == pipeline) gst_bin_remove(GST_BIN(pipeline), e);
        gst_object_unref(e);
        chain[i] = nullptr;
    }
}

void capture_session::remove_input() {
    stop_running();
    std::shared_ptr<capture_device> input;
    void* chain[4];
    unsigned long pad_added;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_input) return;
        input = std::move(m_input);
        std::copy(m_chain, m_chain + 4, chain);
        std::fill(m_chain, m_chain + 4, nullptr);
        pad_added = std::exchange(m_pad_added, 0);
    }
    // The source stays open; only the chain goes.
    if (GstElement* pipeline = static_cast<GstElement*>(input->m_pipeline))
        gst_element_set_state(pipeline, GST_STATE_READY);
    drop_chain(input, pad_added, chain);
    // After the last picture's callback (the appsink has stopped), seen as
    // such by the thread sanitizer too.
    std::lock_guard<std::mutex> l(m_mutex);
}

namespace {
std::string message_text(GstMessage* m) {
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    std::string why = err ? err->message : "camera error";
    if (err) g_error_free(err);
    return why;
}
}  // namespace

bool capture_session::start_running() {
    std::shared_ptr<capture_device> input;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_running || !m_input || !m_output || !m_input->m_pipeline) return false;
        input = m_input;
        m_running = true;
        m_delivered = 0;
    }
    GstElement* pipeline = static_cast<GstElement*>(input->m_pipeline);
    GstStructure* props = gst_device_get_properties(static_cast<GstDevice*>(input->m_device));
    gboolean loop = FALSE;
    const bool loops = props && gst_structure_get_boolean(props, "velmora.loop", &loop) && loop;
    if (props) gst_structure_free(props);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Left-overs of an earlier run are not this one's.
    gst_bus_set_flushing(bus, TRUE);
    gst_bus_set_flushing(bus, FALSE);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        const std::string why = bus_error(pipeline, "the camera does not start");
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_READY);
        error_handler h;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_running = false;
            h = m_on_error;
        }
        if (h) h(why);
        return false;
    }
    m_bus_thread = std::thread(&capture_session::bus_loop, this, pipeline, bus, loops);
    return true;
}

void capture_session::bus_loop(void* p, void* b, bool loops) {
    GstElement* pipeline = static_cast<GstElement*>(p);
    GstBus* bus = static_cast<GstBus*>(b);
    for (;;) {
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_APPLICATION));
        if (!m) continue;
        const GstMessageType type = GST_MESSAGE_TYPE(m);
        const std::string why = type == GST_MESSAGE_ERROR ? message_text(m) : "the camera's stream ended";
        gst_message_unref(m);
        if (type == GST_MESSAGE_APPLICATION) break;
        // A file plays again from its start (its pipeline lives while this
        // thread runs: stopping joins it first).
        if (type == GST_MESSAGE_EOS && loops) {
            gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                    GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
            continue;
        }
        error_handler h;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            h = m_on_error;
        }
        if (h) h(why);
    }
    gst_object_unref(bus);
}

void capture_session::on_sample(void* s) {
    taken_over(this);
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(s));
    if (!sample) return;
    if (m_delivered == 0) {
        gchar* text = gst_caps_to_string(gst_sample_get_caps(sample));
        std::lock_guard<std::mutex> l(m_mutex);
        m_caps = text ? text : "";
        g_free(text);
    }
    pixel_buffer* b = pixel_buffer::wrap_sample(sample);
    gst_sample_unref(sample);
    if (!b) return;
    ++m_delivered;
    decompressed_video_output* out;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        out = m_output;
    }
    if (out) out->deliver(b);
    b->release();
}

std::string capture_session::negotiated_caps() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_caps;
}

void capture_session::stop_running() {
    GstElement* pipeline = nullptr;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_running) return;
        m_running = false;
        if (m_input) pipeline = static_cast<GstElement*>(m_input->m_pipeline);
    }
    if (m_bus_thread.joinable()) {
        if (pipeline) {
            GstBus* bus = gst_element_get_bus(pipeline);
            gst_bus_post(bus, gst_message_new_application(nullptr, gst_structure_new_empty("velmora-stop")));
            gst_object_unref(bus);
        }
        m_bus_thread.join();
    }
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_READY);
}

// --- notices ---

device_watcher::device_watcher(callback cb) : m_callback(std::move(cb)) {
    const gst_start& g = gst_started();
    if (!g.ok) return;
    watch_hub& h = hub();
    {
        std::lock_guard<std::mutex> l(h.mutex);
        h.watchers.push_back(this);
        if (h.started) return;
        h.started = true;
    }
    // Once per process: the monitor runs from the first watcher on.
    gst_device_monitor_start(g.monitor);
    std::thread t(&hub_loop, gst_device_monitor_get_bus(g.monitor));
    std::lock_guard<std::mutex> l(h.mutex);
    h.thread_id = t.get_id();
    t.detach();
}

device_watcher::~device_watcher() {
    watch_hub& h = hub();
    std::unique_lock<std::mutex> l(h.mutex);
    h.watchers.erase(std::remove(h.watchers.begin(), h.watchers.end(), this), h.watchers.end());
    if (std::this_thread::get_id() != h.thread_id) h.idle.wait(l, [&] { return h.running != this; });
}

void device_watcher::notify(event what, const std::string& id) {
    if (m_callback) m_callback(what, id, "");
}

}  // namespace camplat
