#include "plugins/desktop/plugin/encoder_proxy.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "plugins/desktop/vexa/codec_thread.h"
#include "plugins/desktop/driver/current_app.h"
#include "plugins/desktop/x11/display_awake.h"
#include "tovu-rpt/crash.h"
#include "plugins/desktop/vexa/encoder_settings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/init.h"
#include "plugins/desktop/plugin/ipc2.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/process.h"
#include "plugins/desktop/driver/screen_capture.h"
#include "plugins/desktop/vexa/synthetic_driver.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/desktop/vexa/whiteboard.h"
#include "plugins/desktop/driver/whiteboard_overlay.h"

namespace desktop {

namespace {

using tovu::fmt_dbg;
using tovu::refc_obj;

enum tag : int64_t {
    tag_heartbeat = 1,
    tag_log = 2,
    tag_start = 5,
    tag_buf = 10,
    tag_broken = 20,
    tag_disconnect = 21,
    tag_setting = 30,  // plug-in to streamer; user active the other way
    tag_unnamed = 40,
    tag_black_screen_end = 41,
    tag_local_whiteboard = 50,
    tag_driver_up = 51,
    tag_message = 60,
    tag_no_encoder = 255,
};

std::atomic<int> g_proxy_counter{0};

std::string tag_name(int64_t t) {
    switch (t) {
    case tag_buf: return "buf";
    case tag_broken: return "broken";
    case tag_disconnect: return "disconnect";
    case tag_setting: return "setting";
    default: return std::to_string(t);
    }
}

// ---------------------------------------------------------------------------
// What both sides share: the link, its alive flag and the tagged messages.

class encoder_proxy_base;

// The link's receiver. A separate object: an encoder's received and the
// link's received take the same argument.
class link_receiver : public tovu::ipc2::receiver {
public:
    link_receiver(encoder_proxy_base* owner, tovu::refc_obj_class* keep) : m_owner(owner), m_keep(keep) {}
    void connected(const refc_obj<tovu::ipc2::transport>& t) override;
    void received(const netbuf& message) override;
    void broken() override;
    tovu::executor get_executor() override { return tovu::scheduler_pool(); }

private:
    encoder_proxy_base* m_owner;
    refc_obj<tovu::refc_obj_class> m_keep;
};

// False, instead of the packet error, when the value cannot be popped.
template <class T>
bool popped(netbuf& b, T& value) {
    try {
        tovu_packet<T>::pop(b, value);
        return true;
    } catch (const tovu::exception&) {
        return false;
    }
}

class encoder_proxy_base {
public:
    virtual ~encoder_proxy_base() = default;

    void on_connected(const refc_obj<tovu::ipc2::transport>& t) {
        tovu::ipc2::server_handle stopping;
        {
            std::lock_guard<std::mutex> l(m_link_mutex);
            m_transport = t;
            stopping = std::move(m_server);
        }
        // Stopping the listener removes the socket file: no later peer.
    }

    void on_received(const netbuf& message) {
        netbuf rest(message);
        int64_t t = 0;
        try {
            tovu_packet<int64_t>::pop(rest, t);
        } catch (const tovu::exception&) {
            fmt_dbg("received").fmt_verbose("malformed message received (no tag param)");
            clear_alive();
            return;
        }
        handle_message(uint32_t(t), rest);
    }

    void on_broken() {
        fmt_dbg("broken").fmt_verbose("broken pipe");
        clear_alive();
    }

    // Sends one message; false (and alive cleared) when it cannot go.
    bool send_message(int64_t t, const netbuf& payload);

    bool alive() const { return m_alive.load(); }
    void clear_alive() {
        {
            std::lock_guard<std::mutex> l(m_wait_mutex);
            m_alive = false;
        }
        m_wait.notify_all();
    }
    // Pauses up to ms; returns early once alive is cleared.
    void pause(int64_t ms) {
        std::unique_lock<std::mutex> l(m_wait_mutex);
        m_wait.wait_for(l, std::chrono::milliseconds(ms), [&] { return !m_alive.load(); });
    }
    refc_obj<tovu::ipc2::transport> transport_handle() {
        std::lock_guard<std::mutex> l(m_link_mutex);
        return m_transport;
    }

protected:
    virtual void handle_message(uint32_t t, netbuf& payload) = 0;

    // The pid of a heartbeat; a heartbeat without one ends the link.
    bool heartbeat_pid(netbuf& payload, int& pid, const fmt_dbg& log) {
        if (popped(payload, pid))
            return true;
        log.fmt_verbose("unable to get remote pid");
        clear_alive();
        return false;
    }

    std::mutex m_link_mutex;
    tovu::ipc2::server_handle m_server;
    refc_obj<tovu::ipc2::transport> m_transport;
    std::atomic<bool> m_alive{true};
    std::mutex m_wait_mutex;
    std::condition_variable m_wait;
};

void link_receiver::connected(const refc_obj<tovu::ipc2::transport>& t) { m_owner->on_connected(t); }
void link_receiver::received(const netbuf& message) {
    tovu::fmt_dbg log("handle_message");
    m_owner->on_received(message);
}
void link_receiver::broken() { m_owner->on_broken(); }

// The remote log hook of the streamer: every line goes to the plug-in while
// it is installed. Lines logged while a line is being sent go to the file.
class encoder_proxy_server;
std::mutex g_slot_mutex;
refc_obj<encoder_proxy_server> g_slot;
thread_local bool t_in_hook = false;

int remote_log_hook(const char* text, size_t length);
void remove_log_hook() { tovu::errlog::set_log_filter(nullptr); }

bool encoder_proxy_base::send_message(int64_t t, const netbuf& payload) {
    const fmt_dbg log("send_message");
    refc_obj<tovu::ipc2::transport> conn = transport_handle();
    if (!conn) {
        remove_log_hook();
        log.fmt_verbose("no connection established");
        clear_alive();
        return false;
    }
    if (!alive())
        return false;
    netbuf message(payload);
    tovu_packet<int64_t>::push(message, t);
    if (conn->send(message))
        return true;
    remove_log_hook();
    log.fmt_verbose("failed to send command with tag: %1%", tag_name(t));
    clear_alive();
    return false;
}

template <class T>
netbuf packed(const T& value) {
    netbuf b;
    tovu_packet<T>::push(b, value);
    return b;
}

// ---------------------------------------------------------------------------
// Plug-in side

// The capture the streamer serves: VELMORA_STREAM_DESKTOP names it,
// "synthetic:WxH" or "x11:DISPLAY"; else the X display of DISPLAY.
struct desktop_choice {
    int width = 0, height = 0;  // a synthetic desktop when both are set
    std::string display;
    desktop_choice() {
        const char* choice = getenv("VELMORA_STREAM_DESKTOP");
        const std::string c = choice ? choice : "";
        int w = 0, h = 0;
        if (c.rfind("synthetic:", 0) == 0 && sscanf(c.c_str() + 10, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 &&
            w <= 16384 && h <= 16384) {
            width = w;
            height = h;
        } else {
            display = c.rfind("x11:", 0) == 0 ? c.substr(4) : std::string(getenv("DISPLAY") ? getenv("DISPLAY") : "");
        }
    }
    bool synthetic() const { return width > 0; }
};

class encoder_proxy_client : public vexa::encoder_ifc, public encoder_proxy_base {
public:
    encoder_proxy_client(const refc_obj<vexa::encoder_ifc::transport>& sink, std::function<void()> lost)
        : m_sink(sink), m_lost(std::move(lost)) {}

    void stop() override {
        m_stopping = true;
        send_u(tag_broken, netbuf());
    }
    void received(const netbuf& data) override { send_u(tag_buf, data); }
    void set_settings(const vexa::encoder_settings& s) override {
        netbuf body;
        vexa::write_encoder_settings(body, s);
        send_u(tag_setting, body);
    }
    void start() override { send_u(tag_start, netbuf()); }
    void freeze() override {}
    void local_whiteboard(uint8_t tool) override { send_u(tag_local_whiteboard, packed<unsigned short>(tool)); }

    void listen_on(const std::string& name) {
        m_name = name;
        try {
            tovu::ipc2::server_handle h = tovu::ipc2::listen(
                refc_obj<tovu::ipc2::receiver>(new link_receiver(this, this)), name, true);
            std::lock_guard<std::mutex> l(m_link_mutex);
            m_server = std::move(h);
        } catch (const tovu::exception& e) {
            fmt_dbg("listen").fmt_verbose("failed to initialize ipc server, will not work");
            clear_alive();
        }
    }

    void keep_alive();

private:
    void handle_message(uint32_t t, netbuf& payload) override;

    void send_u(int64_t t, const netbuf& payload) {
        {
            std::unique_lock<std::mutex> l(m_lock);
            if (!m_direct) {
                fmt_dbg("send_u").fmt_verbose("should enqueue message with tag %1%", t);
                m_pending.push_back({t, netbuf(payload)});
                return;
            }
        }
        send_message(t, payload);
    }

    void flush() {
        if (vexa::debug_on(vexa::debug_proxy))
            fmt_dbg("flush").fmt_verbose("flush called!");
        for (;;) {
            std::deque<std::pair<int64_t, netbuf>> taken;
            {
                std::lock_guard<std::mutex> l(m_lock);
                taken.swap(m_pending);
            }
            for (auto& m : taken)
                send_message(m.first, m.second);
            std::lock_guard<std::mutex> l(m_lock);
            m_direct = true;
            if (taken.empty())
                return;
        }
    }

    refc_obj<vexa::encoder_ifc::transport> sink() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_sink;
    }

    // The child's pid once started (0 before, -1 when it could not be).
    pid_t child_pid() {
        std::unique_lock<std::mutex> l(m_child_mutex);
        m_child_known.wait(l, [&] { return m_child != 0; });
        return m_child;
    }
    void set_child(pid_t pid) {
        {
            std::lock_guard<std::mutex> l(m_child_mutex);
            m_child = pid;
        }
        m_child_known.notify_all();
    }

    std::mutex m_lock;
    refc_obj<vexa::encoder_ifc::transport> m_sink;
    std::function<void()> m_lost;
    // Ends that are no loss: the stream was stopped, or the encoder ended it.
    std::atomic<bool> m_stopping{false}, m_disconnected{false};
    std::deque<std::pair<int64_t, netbuf>> m_pending;
    bool m_direct = false;
    std::atomic<bool> m_connected{false};
    std::string m_name;
    std::mutex m_child_mutex;
    std::condition_variable m_child_known;
    pid_t m_child = 0;
    bool m_peer_checked = false;
};

void encoder_proxy_client::handle_message(uint32_t t, netbuf& payload) {
    const fmt_dbg log("encoder_proxy_client");
    switch (t) {
    case tag_heartbeat: {
        int pid = 0;
        if (!heartbeat_pid(payload, pid, log))
            return;
        // Only the child we started may take the stream: the peer that
        // connected, the pid it names and our child must agree.
        if (!m_peer_checked) {
            refc_obj<tovu::ipc2::transport> conn = transport_handle();
            const pid_t child = child_pid();
            if (!conn || conn->peer_pid() != child || pid != child) {
                log.fmt_verbose("heartbeat from process %1%, not the streamer %2%", pid, int64_t(child));
                clear_alive();
                return;
            }
            m_peer_checked = true;
        }
        {
            std::lock_guard<std::mutex> l(m_wait_mutex);
            m_connected = true;
        }
        m_wait.notify_all();
        flush();
        return;
    }
    case tag_log: {
        std::string line;
        if (!popped(payload, line)) {
            log.fmt_verbose("failed to pop remote log");
            return;
        }
        static const tovu::errlog unnamed(nullptr);
        unnamed.log(0, "+" + line);
        return;
    }
    case tag_buf:
        if (auto s = sink())
            s->send(payload);
        return;
    case tag_disconnect:
        log.fmt_verbose("disconnecting");
        m_disconnected = true;
        clear_alive();
        return;
    case tag_setting: {  // user active
        bool active = false;
        if (!popped(payload, active)) {
            log.fmt_verbose("user_active error");
            return;
        }
        log.fmt_verbose("user_active %1%", active);
        if (auto s = sink())
            s->user_active(active);
        return;
    }
    case tag_unnamed:
        if (auto s = sink())
            s->unnamed();
        return;
    case tag_black_screen_end: {
        int64_t v = 0;
        if (popped(payload, v))
            if (auto s = sink())
                s->black_screen_end(v);
        return;
    }
    case tag_driver_up: {
        int64_t v = 0;
        if (popped(payload, v))
            if (auto s = sink())
                s->desktop_driver_up(uint32_t(v));
        return;
    }
    case tag_message: {
        std::string text;
        if (popped(payload, text))
            if (auto s = sink())
                s->show_message(text);
        return;
    }
    default:
        log.fmt_verbose("unknown tag %1%", t);
        clear_alive();
    }
}

void encoder_proxy_client::keep_alive() {
    const fmt_dbg log("encoder_proxy_client");
    std::unique_ptr<tovu::process> child;
    try {
        const std::string dll = get_this_dll_path();
        const std::string path = dll.substr(0, dll.rfind('/')) + "/vexa_stream";
        try {
            child.reset(new tovu::process(path, {"-ipc", m_name}));
            set_child(child->pid());
        } catch (...) {
            set_child(-1);
            throw;
        }
        {
            std::unique_lock<std::mutex> l(m_wait_mutex);
            m_wait.wait_for(l, std::chrono::seconds(1), [&] { return m_connected.load() || !m_alive.load(); });
        }
        if (!m_connected.load()) {
            log.fmt_verbose("cannot start proxy process binary");
        } else {
            const netbuf me = packed<int>(int(getpid()));
            while (alive()) {
                pause(1000);
                if (!alive())
                    break;
                send_message(tag_heartbeat, me);
            }
        }
    } catch (const tovu::exception& e) {
        log.fmt_verbose("err : %1%", e.description());
    }
    clear_alive();
    refc_obj<vexa::encoder_ifc::transport> s;
    std::function<void()> lost;
    {
        std::lock_guard<std::mutex> l(m_lock);
        s = std::move(m_sink);
        lost.swap(m_lost);
        m_pending.clear();
    }
    if (s && lost && !m_stopping.load() && !m_disconnected.load()) {
        log.fmt_verbose("streamer %1% ended unexpectedly", int64_t(child ? child->pid() : 0));
        try {
            lost();
        } catch (...) {
            // The sink's close below ends the stream either way.
        }
    }
    if (s) {
        try {
            s->close();
        } catch (...) {
            // The sink is dropped below whatever its close says; nobody waits on it.
        }
    }
    refc_obj<tovu::ipc2::transport> conn;
    tovu::ipc2::server_handle server;
    {
        std::lock_guard<std::mutex> l(m_link_mutex);
        conn = std::move(m_transport);
        server = std::move(m_server);
    }
    if (conn)
        conn->close();
    server.reset();
    // "done" once the child is killed and reaped, and what it held of the
    // display's power settings is given back.
    const int streamer = child ? int(child->pid()) : 0;
    // The streamer ends by itself once the link is gone, after its driver
    // has given back what it holds of the desktop (the user's pictures);
    // one that does not within three seconds is killed.
    if (child && streamer > 0 && m_connected.load()) {
        try {
            while (child->read(nullptr, nullptr, 3)) {
            }
        } catch (const tovu::exception&) {
            log.fmt_verbose("streamer did not end, killed");
        }
    }
    child.reset();
    const desktop_choice c;
    if (!c.synthetic())
        platform::sweep_x11_display_awake(c.display, streamer);
    log.fmt_verbose("done");
}

// ---------------------------------------------------------------------------
// Streamer side

// The streamer's main thread: a plain loop, or the Qt application's when
// the shared desktop is an X display (the whiteboard's windows live there).
class main_loop : public tovu::piggyback_executor {
public:
    explicit main_loop(gui_thread* gui) : m_gui(gui) {}
    void wake() override {
        if (m_gui) {
            gui_thread::post([this] { execute_tasks(); });
            return;
        }
        {
            std::lock_guard<std::mutex> l(m_mutex_loop);
            m_woken = true;
        }
        m_cond.notify_all();
    }
    void stop() {
        if (m_gui) {
            gui_thread::quit();
            return;
        }
        {
            std::lock_guard<std::mutex> l(m_mutex_loop);
            m_stopped = true;
        }
        wake();
    }
    void run() {
        if (m_gui) {
            m_gui->run();
            return;
        }
        for (;;) {
            {
                std::unique_lock<std::mutex> l(m_mutex_loop);
                m_cond.wait(l, [&] { return m_woken || m_stopped; });
                m_woken = false;
                if (m_stopped)
                    return;
            }
            execute_tasks();
        }
    }

private:
    gui_thread* m_gui;
    std::mutex m_mutex_loop;
    std::condition_variable m_cond;
    bool m_woken = false, m_stopped = false;
};

std::atomic<main_loop*> g_main_loop{nullptr};

class encoder_proxy_server : public vexa::encoder_ifc::transport, public encoder_proxy_base {
public:
    void send(const netbuf& data) override { send_message(tag_buf, data); }
    void close() override {
        send_message(tag_disconnect, netbuf());
        if (auto conn = transport_handle())
            conn->close();
        clear_alive();
    }
    void show_message(const std::string& text) override { send_message(tag_message, packed<std::string>(text)); }
    void user_active(bool active) override { send_message(tag_setting, packed<bool>(active)); }
    void unnamed() override { send_message(tag_unnamed, netbuf()); }
    void black_screen_end(const int64_t& result) override { send_message(tag_black_screen_end, packed<int64_t>(result)); }
    void desktop_driver_up(uint32_t kind) override { send_message(tag_driver_up, packed<int64_t>(int64_t(kind))); }

    void connect_to(const std::string& name) {
        try {
            refc_obj<tovu::ipc2::transport> t = tovu::ipc2::connect(
                refc_obj<tovu::ipc2::receiver>(new link_receiver(this, this)), name, tovu::ipc2::throw_on_failure);
            std::lock_guard<std::mutex> l(m_link_mutex);
            m_transport = t;
        } catch (const tovu::exception&) {
            fmt_dbg("connect").fmt_verbose("failed to initialize ipc server, will not work");
            clear_alive();
        }
    }

    void message_loop(main_loop* loop) {
        const fmt_dbg log("ipc_handler");
        const tovu::executor codec = vexa::create_codec_executor();
        refc_obj<vexa::encoder> enc(new vexa::encoder(this, codec));
        {
            std::lock_guard<std::mutex> l(m_enc_mutex);
            m_encoder = enc;
        }
        const netbuf me = packed<int>(int(getpid()));
        for (;;) {
            send_message(tag_heartbeat, me);
            if (!alive())
                break;
            pause(1000);
        }
        log.fmt_verbose("shutdown");
        remove_log_hook();
        enc->stop();
        // The driver gives back what it holds of the desktop (its pictures,
        // the display's power settings) as it ends: the process waits for
        // that before it goes.
        wait_for_codec(codec);
        if (auto conn = transport_handle())
            conn->close();
        log.fmt_verbose("exit");
        {
            std::lock_guard<std::mutex> l(m_enc_mutex);
            m_encoder.reset();
        }
        enc.reset();
        vexa::stop(codec);
        loop->stop();
    }

private:
    void handle_message(uint32_t t, netbuf& payload) override;

    // Until what was queued on the codec thread has run (10 s at most).
    static void wait_for_codec(const tovu::executor& codec) {
        struct state {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        };
        auto shared = std::make_shared<state>();
        struct marker {
            std::shared_ptr<state> s;
            void run() {
                std::lock_guard<std::mutex> l(s->m);
                s->done = true;
                s->cv.notify_all();
            }
        };
        try {
            codec.execute(tovu::runnable_f<marker>::make(new marker{shared}));
        } catch (const tovu::exception&) {
            return;
        }
        std::unique_lock<std::mutex> l(shared->m);
        shared->cv.wait_for(l, std::chrono::seconds(10), [&] { return shared->done; });
    }

    refc_obj<vexa::encoder> encoder_handle() {
        std::lock_guard<std::mutex> l(m_enc_mutex);
        return m_encoder;
    }

    std::mutex m_enc_mutex;
    refc_obj<vexa::encoder> m_encoder;
};

void encoder_proxy_server::handle_message(uint32_t t, netbuf& payload) {
    const fmt_dbg log("encoder_proxy_server");
    refc_obj<vexa::encoder> enc = encoder_handle();
    if (!enc) {
        log.fmt_verbose("null encoder, bailing out");
        t = tag_no_encoder;
    }
    switch (t) {
    case tag_heartbeat: {
        int pid = 0;
        heartbeat_pid(payload, pid, log);
        return;
    }
    case tag_start:
        log.fmt_verbose("start");
        enc->start();
        return;
    case tag_buf:
        enc->received(payload);
        return;
    case tag_broken:
        log.fmt_verbose("broken");
        enc->stop();
        return;
    case tag_setting: {
        vexa::encoder_settings s;
        vexa::read_encoder_settings(payload, s);
        enc->set_settings(s);
        return;
    }
    case tag_local_whiteboard: {
        unsigned short tool = 0;
        tovu_packet<unsigned short>::pop(payload, tool);
        enc->local_whiteboard(uint8_t(tool));
        return;
    }
    default:
        log.fmt_verbose("unknown tag %1%", t);
        clear_alive();
    }
}

int remote_log_hook(const char* text, size_t length) {
    if (t_in_hook)
        return 1;
    refc_obj<encoder_proxy_server> s;
    {
        std::lock_guard<std::mutex> l(g_slot_mutex);
        s = g_slot;
    }
    if (!s)
        return 1;
    t_in_hook = true;
    const bool sent = s->send_message(tag_log, packed<std::string>(std::string(text, length)));
    t_in_hook = false;
    return sent ? 0 : 1;
}

// The X display's name, or "" for the synthetic desktop.
std::string install_driver() {
    const desktop_choice c;
    const fmt_dbg log("desktop_streamer");
    if (c.synthetic()) {
        vexa::synthetic_driver::install(
            refc_obj<vexa::synthetic_driver>(new vexa::synthetic_driver(c.width, c.height)));
        log.fmt_verbose("desktop: synthetic %1%x%2%", c.width, c.height);
        return std::string();
    }
    install_x11_driver(c.display);
    log.fmt_verbose("desktop: x11 %1%", c.display);
    return c.display;
}

std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    std::string all;
    try {
        tovu::get_file(all, "/proc/self/cmdline");
    } catch (const tovu::exception&) {
    }
    size_t at = 0;
    while (at < all.size()) {
        const size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return args;
}

}  // namespace

tovu::refc_obj<vexa::encoder_ifc> start_proxy_streamer(const tovu::refc_obj<vexa::encoder_ifc::transport>& sink,
                                                       std::function<void()> lost) {
    if (vexa::debug_on(vexa::debug_proxy))
        fmt_dbg("start_proxy_streamer").fmt_verbose("starting proxy streamer");
    refc_obj<encoder_proxy_client> client(new encoder_proxy_client(sink, std::move(lost)));
    const int n = g_proxy_counter.fetch_add(1);
    client->listen_on("vexa_proxy_" + std::to_string(getpid()) + "_" + std::to_string(n));
    tovu::scheduler_pool().execute(vexa::make_owned_task<encoder_proxy_client>(
        client.get(), [](encoder_proxy_client& c) { c.keep_alive(); }, fmt_dbg("encoder_proxy_client")));
    return refc_obj<vexa::encoder_ifc>(client.get());
}

int proxy_count() { return g_proxy_counter.load(); }

int handle_proxy_process_int(const std::vector<std::string>& args) {
    const fmt_dbg log("handle_proxy_process_int");
    std::string joined;
    for (const auto& a : args)
        joined += (joined.empty() ? "" : " ") + a;
    log.fmt_verbose("arguments: %1%", joined);
    std::string name;
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == "-ipc") {
            if (i + 1 < args.size())
                name = args[i + 1];
            break;
        }
    if (name.empty()) {
        log.fmt_verbose("no remote target specified");
        return 616;
    }
    std::string display;
    try {
        display = install_driver();
    } catch (const tovu::exception& e) {
        log.fmt_verbose("no desktop driver: %1%", e.description());
    }
    std::unique_ptr<gui_thread> gui;
    if (!display.empty()) {
        gui = gui_thread::open(display);
        if (gui)
            install_qt_whiteboard();
        else
            log.fmt_verbose("no gui on %1%: whiteboard not shown", display);
    }
    refc_obj<encoder_proxy_server> server(new encoder_proxy_server());
    server->connect_to(name);
    {
        std::lock_guard<std::mutex> l(g_slot_mutex);
        g_slot = server;
    }
    tovu::errlog::set_log_filter(&remote_log_hook);
    main_loop loop(gui.get());
    g_main_loop = &loop;
    tovu::scheduler_pool().execute(vexa::make_owned_task<encoder_proxy_server>(
        server.get(), [&loop](encoder_proxy_server& s) { s.message_loop(&loop); }, log));
    loop.run();
    g_main_loop = nullptr;
    vexa::set_whiteboard_factory(nullptr);
    remove_log_hook();
    {
        std::lock_guard<std::mutex> l(g_slot_mutex);
        g_slot.reset();
    }
    return 0;
}

std::string get_this_dll_path() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&get_this_dll_path), &info) || !info.dli_fname)
        throw tovu::exception::function("get_this_dll_path");
    // Code linked into the program itself shows under its invocation name.
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real))
        return real;
    return tovu::get_exe_path();
}

tovu::executor main_queue() {
    main_loop* l = g_main_loop.load();
    return l ? l->get_executor() : tovu::executor();
}

}  // namespace desktop

extern "C" int VexaStream() {
    tovu::disable_sigpipe();
    const std::vector<std::string> args = desktop::own_arguments();
    new tovu::init(nullptr);
    // What stays is the process's application, as the system's would.
    osx::create_current_app();
    const std::string folder = tovu::dirname(tovu::get_exe_path());
    try {
        tovu::change_current_dir(folder);
    } catch (const tovu::exception&) {
    }
    tovu::enable_debug_dump();
    tovu::limit_debug_dumps();
    tovu::errlog::set_log_file(folder + "/vexa_stream.out");
    tovu::errlog::set_log_cut(524288);
    const tovu::fmt_dbg log("desktop_streamer");
    log.fmt_verbose("--- starting %1% ---", int64_t(getpid()));
    const int result = desktop::handle_proxy_process_int(args);
    log.fmt_verbose("done %1%", result);
    tovu::errlog::wait_for_flush();
    return result;
}
