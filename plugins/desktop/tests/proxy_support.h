// What the streamer tests share: a sink that records every call of the
// encoder's transport and lets a test wait for one, and the log's lines
// with a wait for a line that contains a text.
#pragma once
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/desktop/plugin/encoder_proxy.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tests/test_support.h"

namespace desktop_test {

// Waits on a condition variable until pred holds or ms pass.
class waitable {
public:
    bool wait_until(const std::function<bool()>& pred, int ms = 20000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cond.wait_for(l, std::chrono::milliseconds(ms), pred);
    }

protected:
    template <class F>
    void change(F f) {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            f();
        }
        m_cond.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

class recording_sink : public vexa::encoder_ifc::transport, public waitable {
public:
    void send(const netbuf& data) override { change([&] { bytes += data.to_string(); }); }
    void close() override { change([&] { ++closes; }); }
    void show_message(const std::string& text) override { change([&] { calls.push_back("message " + text); }); }
    void user_active(bool a) override { change([&] { calls.push_back(std::string("user_active ") + (a ? "1" : "0")); }); }
    void unnamed() override { change([&] { calls.push_back("unnamed"); }); }
    void black_screen_end(const int64_t& r) override {
        change([&] { calls.push_back("black_screen_end " + std::to_string(r)); });
    }
    void desktop_driver_up(uint32_t k) override { change([&] { calls.push_back("driver_up " + std::to_string(k)); }); }

    // Read under wait_until's predicate, or once the calls are over.
    std::string bytes;
    std::vector<std::string> calls;
    int closes = 0;
};

// The log's lines for one scope.
class log_lines : public waitable {
public:
    log_lines() {
        instance() = this;
        tovu::errlog::set_log_sink(&sink);
    }
    ~log_lines() {
        tovu::errlog::wait_for_flush();
        tovu::errlog::set_log_sink(nullptr);
        instance() = nullptr;
    }
    bool wait_for(const std::string& part, int ms = 20000) {
        return wait_until([&] { return count_locked(part) > 0; }, ms);
    }
    int count(const std::string& part) {
        tovu::errlog::wait_for_flush();
        std::lock_guard<std::mutex> l(m_mutex);
        return count_locked(part);
    }
    std::vector<std::string> matching(const std::string& part) {
        tovu::errlog::wait_for_flush();
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<std::string> out;
        for (const auto& s : m_lines)
            if (s.find(part) != std::string::npos)
                out.push_back(s);
        return out;
    }

private:
    int count_locked(const std::string& part) {
        int n = 0;
        for (const auto& s : m_lines)
            n += s.find(part) != std::string::npos;
        return n;
    }
    static log_lines*& instance() {
        static log_lines* p = nullptr;
        return p;
    }
    static void sink(const char* text, size_t length) {
        if (log_lines* self = instance()) {
            std::string all(text, length);
            self->change([&] {
                for (const std::string& line : velmora_test::split_lines(all))
                    self->m_lines.push_back(line);
            });
        }
    }
    std::vector<std::string> m_lines;
};

// The children of this process, from every thread's list.
inline std::vector<pid_t> children() {
    std::vector<pid_t> out;
    for (const std::string& task : velmora_test::folder_entries("/proc/self/task")) {
        std::string list = velmora_test::read_file("/proc/self/task/" + task + "/children");
        for (size_t at = 0; at < list.size();) {
            const size_t end = list.find(' ', at);
            const std::string word = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!word.empty())
                out.push_back(pid_t(atoi(word.c_str())));
            at = end == std::string::npos ? list.size() : end + 1;
        }
    }
    return out;
}

// Whether a process with that pid exists at all (a zombie counts).
inline bool process_exists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The folder of the streamer and the library beside it.
inline std::string streamer_dir() { return tovu::dirname(desktop::get_this_dll_path()); }

// One proxy in a private runtime folder of its own.
struct proxy_run {
    explicit proxy_run(const char* desktop) : desk("VELMORA_STREAM_DESKTOP", desktop) {
        name = "vexa_proxy_" + std::to_string(getpid()) + "_" + std::to_string(desktop::proxy_count());
        socket = dir.path() + "/velmora/" + name + ".ipc";
        sink = tovu::refc_obj<recording_sink>(new recording_sink);
        enc = desktop::start_proxy_streamer(tovu::refc_obj<vexa::encoder_ifc::transport>(sink.get()));
    }
    // The streamer has ended before the display it served may go.
    ~proxy_run() {
        enc->stop();
        log.wait_for("encoder_proxy_client: done");
    }
    // The streamer: our one vexa_stream child, once it runs the encoder
    // (its lines come through the link from then on).
    pid_t streamer_pid() {
        if (!log.wait_for("+encoder_proxy_server: start"))
            return -1;
        std::vector<pid_t> streamers;
        for (pid_t kid : children())
            if (velmora_test::read_file("/proc/" + std::to_string(kid) + "/cmdline").find("/vexa_stream") !=
                std::string::npos)
                streamers.push_back(kid);
        return streamers.size() == 1 ? streamers[0] : -1;
    }
    velmora_test::temp_dir dir;
    velmora_test::scoped_env xdg{"XDG_RUNTIME_DIR", dir.path().c_str()};
    velmora_test::scoped_env desk;
    log_lines log;
    std::string name, socket;
    tovu::refc_obj<recording_sink> sink;
    tovu::refc_obj<vexa::encoder_ifc> enc;
};

}  // namespace desktop_test
