// Runs the video system over the cameras the device monitor lists and prints
// what a consumer sees, one line each, for a number of seconds:
//   device ID NAME        a camera listed at the start, in unique-id order
//   ready                 every listed camera is capturing
//   frame ID SEQ MS       a frame of camera ID: the source's frame number
//                         (pixel 0 of the pattern) and milliseconds since
//                         "ready"
//   deviceAdded ID        the video system's news; an added camera is
//   deviceRemoved ID      captured too, a removed one is let go
//   done ID FRAMES        at the end, per camera captured
// It ends after --seconds (default 3), or earlier at "quit" or the end of
// its input.
// Frames come only through the device's frameCaptured signal, connected
// through a queued executor per camera on one pool, so a slow consumer
// (--consumer-ms) holds up neither the capture thread nor the other camera.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/netbuf.h"
#include "xvideo/capture/video_system.h"

namespace {

std::mutex g_out;
void say(const std::string& line) {
    std::lock_guard<std::mutex> l(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int64_t g_start = 0;
int g_consumer_ms = 0;

// One camera's consumer: counts and prints what reaches it.
class consumer : public tovu::slotable_class {
public:
    consumer(const std::string& id, tovu::thread_pool& pool) : m_id(id), m_queue(pool.get_executor()) {}
    tovu::executor executor() { return m_queue.get_executor(); }

    void frame(XVideo::VideoFramePtr f) {
        const uint8_t* p = XVideo::pictureData(*f.get());
        const uint32_t seq = p ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24 : 0;
        say("frame " + m_id + " " + std::to_string(seq) + " " + std::to_string(tovu::relative_time() - g_start));
        ++m_frames;
        if (g_consumer_ms > 0) ::usleep(useconds_t(g_consumer_ms) * 1000);
    }
    int frames() const { return m_frames.load(); }

private:
    const std::string m_id;
    tovu::queued_executor m_queue;
    std::atomic<int> m_frames{0};
};

class demo : public tovu::slotable_class {
public:
    explicit demo(tovu::thread_pool& pool) : m_pool(pool) {}

    // Once per camera while it is there; news is told before its frames.
    void capture(const XVideo::CaptureDevicePtr& d, bool news) {
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_devices.count(d->uniqueId)) return;
        if (news) say("deviceAdded " + d->uniqueId);
        tovu::refc_obj_ex<consumer>& c = m_consumers[d->uniqueId];
        if (!c) c = tovu::refc_obj_ex<consumer>(new consumer(d->uniqueId, m_pool));
        d->frameCaptured.connect(c, &consumer::frame, c->executor());
        m_devices[d->uniqueId] = d;
        d->open({});
        d->start();
    }
    void release(const XVideo::CaptureDevicePtr& d) {
        XVideo::CaptureDevicePtr mine;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            auto it = m_devices.find(d->uniqueId);
            if (it == m_devices.end()) return;
            mine = it->second;
            m_devices.erase(it);
        }
        mine->stop();
        mine->close();
    }
    void added(XVideo::CaptureDevicePtr d) {
        capture(d, true);
    }
    void removed(XVideo::CaptureDevicePtr d) {
        say("deviceRemoved " + d->uniqueId);
        release(d);
    }
    void finish() {
        std::map<std::string, XVideo::CaptureDevicePtr> devices;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            devices.swap(m_devices);
        }
        for (auto& d : devices) {
            d.second->stop();
            d.second->close();
        }
        std::lock_guard<std::mutex> l(m_mutex);
        for (auto& c : m_consumers) say("done " + c.first + " " + std::to_string(c.second->frames()));
    }

private:
    tovu::thread_pool& m_pool;
    std::mutex m_mutex;
    std::map<std::string, tovu::refc_obj_ex<consumer>> m_consumers;
    std::map<std::string, XVideo::CaptureDevicePtr> m_devices;
};

const char k_usage[] =
    "usage: xvideo_camdemo [--seconds N] [--consumer-ms MS]\n"
    "\n"
    "Runs the video system over the cameras GStreamer's device monitor lists (webcams, and\n"
    "the test cameras of VELMORA_CAMERA_DIR) and prints what a consumer sees, one line each:\n"
    "  device ID NAME     a camera listed at the start, in unique-id order\n"
    "  ready              every listed camera is capturing\n"
    "  frame ID SEQ MS    a frame that reached its consumer (ten a second per camera): the\n"
    "                     source's frame number and milliseconds since ready\n"
    "  deviceAdded ID     a camera came (it is captured too)\n"
    "  deviceRemoved ID   a camera went (it is let go)\n"
    "  done ID FRAMES     at the end, per camera captured\n"
    "It ends after --seconds N (default 3), or earlier at the input line quit or the end of\n"
    "its input. --consumer-ms MS makes the consumer take that long over each frame.\n";

int usage_error(const std::string& what) {
    std::fprintf(stderr, "xvideo_camdemo: %s (see --help)\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    netbuf::install(netbuf_impl);
    netbuf::init(netbuf::init_args{false, true});
    tovu::init_errlog();
    int seconds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(k_usage, stdout);
            return 0;
        }
        if (a != "--seconds" && a != "--consumer-ms") return usage_error("unknown option " + a);
        if (i + 1 >= argc) return usage_error(a + " needs a value");
        const int v = std::atoi(argv[++i]);
        if (a == "--seconds")
            seconds = v;
        else
            g_consumer_ms = v;
    }
    if (seconds <= 0) return usage_error("--seconds takes a whole number above 0");
    if (g_consumer_ms < 0) return usage_error("--consumer-ms takes a whole number");

    // The XVideo executor: device work and scans in order on a pool thread.
    tovu::thread_pool pool(8, 1000);
    tovu::queued_executor video(pool.get_executor());
    XVideo::System::setExecutor(video.get_executor());
    tovu::refc_obj_ex<demo> app(new demo(pool));
    tovu::refc_obj_ex<XVideo::System> system;
    // Set up on the XVideo executor, as the application does: the first scan
    // is queued behind this, so the listing after it sees what it found. The
    // news comes on that executor too: what it relays after the listing is
    // heard, and the first scan's news of listed cameras is no news.
    tovu::pcall_(video.get_executor(), [&] {
        XVideo::System::initialize();
        system = XVideo::System::instance();
    }).sync(-1, false);
    tovu::pcall_(video.get_executor(), [&] {
        std::vector<XVideo::CaptureDevicePtr> list;
        if (auto driver = XVideo::captureDeviceDriver()) driver->devices(list);
        for (const auto& d : list) say("device " + d->uniqueId + " " + d->displayName);
        g_start = tovu::relative_time();
        for (const auto& d : list) app->capture(d, false);
        system->deviceAdded.connect(app, &demo::added);
        system->deviceRemoved.connect(app, &demo::removed);
    }).sync(-1, false);
    say("ready");

    const int64_t end = g_start + int64_t(seconds) * 1000;
    std::string input;
    for (int64_t now; (now = tovu::relative_time()) < end;) {
        pollfd in{0, POLLIN, 0};
        const int n = ::poll(&in, 1, int(end - now));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[256];
        const ssize_t got = ::read(0, buf, sizeof buf);
        if (got <= 0) break;
        input.append(buf, size_t(got));
        if (input.find("quit\n") != std::string::npos) break;
    }
    system->deviceAdded.disconnect(app);
    system->deviceRemoved.disconnect(app);
    app->finish();
    XVideo::System::setExecutor(tovu::executor());
    return 0;
}
