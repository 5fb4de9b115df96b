// What the remote-screen tests share: an input interface that records the
// calls it gets, a presented callback that counts, and an item that also
// records the frame events it handles.
#pragma once

#include <QEvent>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/plugin_abi.h"
#include "qml_velmora/video_frames.h"
#include "qml_velmora/video_output.h"

namespace video_test {

// Every call as text, e.g. "key(0xffe2,1)"; version() as asked.
class recording_input final : public plugin_abi::counted<tovu_abi::input_event_ifc> {
public:
    explicit recording_input(int32_t version = 5) : m_version(version) {}
    int32_t version() override { return m_version; }
    void mouse(const tovu_abi::Point& p, uint32_t flags) override { say("mouse(%d,%d,%u)", p.x, p.y, flags); }
    void key(uint32_t key, uint32_t flags) override { say("key(0x%x,%u)", key, flags); }
    void visible(bool v) override { say("visible(%d)", int(v)); }
    void focus(bool f) override { say("focus(%d)", int(f)); }
    void reserved_7() override {}
    void reserved_8() override {}
    void mouse_event(int32_t type, const tovu_abi::Point& p, uint32_t buttons) override {
        say("mouse_event(%d,%d,%d,%u)", type, p.x, p.y, buttons);
    }
    void key_ioctl(int32_t type) override { say("key_ioctl(%d)", type); }
    void reserved_11() override {}
    void qt_key(int32_t type, int32_t key, uint32_t modifiers, uint32_t code_point, int32_t native_key,
                int32_t native_modifiers) override {
        say("qt_key(%d,0x%x,0x%x,0x%x,%d,%d)", type, key, modifiers, code_point, native_key, native_modifiers);
    }
    void reserved_13() override {}
    void destroy() override { delete this; }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<std::string> out;
        out.swap(m_calls);
        return out;
    }
    // The calls so far whose text starts with prefix.
    std::vector<std::string> calls(const std::string& prefix) {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<std::string> out;
        for (const std::string& c : m_calls)
            if (c.compare(0, prefix.size(), prefix) == 0)
                out.push_back(c);
        return out;
    }

private:
    template <class... A>
    void say(const char* format, A... args) {
        char text[128];
        std::snprintf(text, sizeof text, format, args...);
        std::lock_guard<std::mutex> l(m_mutex);
        m_calls.push_back(text);
    }
    int32_t m_version;
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// Counts its rendering_started calls and its end in shared counters.
class counting_presented final : public plugin_abi::counted<tovu_abi::image_frame_presented> {
public:
    struct counts {
        std::atomic<int> started{0}, destroyed{0};
    };
    // gone, when given, is set at the end of this one.
    explicit counting_presented(counts& c, std::atomic<bool>* gone = nullptr) : m_counts(c), m_gone(gone) {}
    ~counting_presented() override {
        ++m_counts.destroyed;
        if (m_gone)
            *m_gone = true;
    }
    void rendering_started() override { ++m_counts.started; }
    void destroy() override { delete this; }

private:
    counts& m_counts;
    std::atomic<bool>* m_gone;
};

// An item on path that records the frame events it handles, complete at
// once (as QML would make it).
class probe_item : public QVorqDeclarativeVideoOutput {
public:
    explicit probe_item(const QString& path) {
        classBegin();
        setPath(path);
        componentComplete();
    }
    bool event(QEvent* e) override {
        if (int(e->type()) == QtPresentTiledType)
            masks.push_back(static_cast<QtPresentTiled*>(e)->mask);
        if (int(e->type()) == QtFrameChangedType) {
            QtFrameChanged* f = static_cast<QtFrameChanged*>(e);
            images.push_back(f->image.bool_test() ? f->image.get() : nullptr);
        }
        if (int(e->type()) == QtPresentMouseType)
            ++cursors;
        return QVorqDeclarativeVideoOutput::event(e);
    }
    std::vector<image_ref::mask_t> masks;
    std::vector<const image_ref*> images;
    int cursors = 0;
};

// A frame of ours under path, with the caller's reference dropped by
// close_and_release.
inline tovu_abi::image_frame_ifc* alloc(const std::string& path, int w, int h,
                                        tovu_abi::input_event_ifc* input = nullptr) {
    tovu_abi::Size s{w, h};
    return program_frame_alloc(xapi_in<std::string>(path), s, input);
}

// A shell command that needs this process's event loop (it reads our
// clipboard); its standard output, trimmed.
inline std::string run_beside_loop(const std::string& command) {
    QProcess p;
    QEventLoop loop;
    QObject::connect(&p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    p.start("/bin/sh", {"-c", QString::fromStdString(command)});
    loop.exec();
    return p.readAllStandardOutput().trimmed().toStdString();
}

inline void close_and_release(tovu_abi::image_frame_ifc* f) {
    if (!f)
        return;
    f->close();
    f->release();
}

}  // namespace video_test
