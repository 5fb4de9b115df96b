// An in-memory host frame with the exact slot table, a transport that
// records what the decoder says, and a writer of server streams, for the
// decoder's tests, fuzz target and benchmarks.
#pragma once
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/desktop/vexa/decoder.h"
#include "common/frame_abi.h"
#include "plugins/desktop/vexa/server_messages.h"

namespace vexa_test {

// Plays the host for the decoder: a frame held in plain memory and a transport that hands such
// frames out. The decoder asks test_transport for a back buffer, draws into px and presents it
// with a token, which waits in pending until render_one starts and releases it. Each call that
// touches pixels checks its rectangle first. Frames are reference counted and delete themselves,
// while server_stream builds the bytes that a test feeds in.
class memory_frame_ifc final : public tovu_abi::image_frame_ifc {
public:
    memory_frame_ifc(int w, int h, int version) : width(w), height(h), m_version(version), px(size_t(w) * h, 0) {}
    int32_t add_ref() override { return ++m_count; }
    // The new count goes into a local first, because after destroy the members are gone and can't
    // be read for the return value.
    int32_t release() override {
        int32_t n = --m_count;
        if (n == 0)
            destroy();
        return n;
    }
    int32_t version() override { return m_version; }
    void close() override { closed = true; }
    void fill_rect(const tovu_abi::Rect& r, uint32_t pixel) override {
        check(r);
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x)
                px[size_t(y) * width + x] = pixel;
    }
    void image_rect(const tovu_abi::Rect& r, const void* pixels, int32_t stride) override {
        check(r);
        ++image_rects;
        // stride counts bytes, px counts pixels. In a frame 10 wide, a rectangle at x 2, y 3
        // begins at px[32]; its second row goes to px[42] and is read from pixels + stride.
        for (int y = 0; y < r.height; ++y)
            memcpy(&px[size_t(r.y + y) * width + r.x], static_cast<const uint8_t*>(pixels) + size_t(y) * stride,
                   size_t(r.width) * 4);
    }
    void copy_rect(const tovu_abi::Rect& r, const tovu_abi::Point& s) override {
        check(r);
        check(tovu_abi::Rect{s.x, s.y, r.width, r.height});
        // Source and destination may overlap, so the reads come from a copy of the old picture.
        // Scrolling down by one row in place would repeat the top source row all the way down.
        std::vector<uint32_t> tmp(px);
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x)
                px[size_t(r.y + y) * width + r.x + x] = tmp[size_t(s.y + y) * width + s.x + x];
    }
    void copy_from(const tovu_abi::Rect& r, tovu_abi::image_frame_ifc* other) override {
        check(r);
        // The cast relies on other being a memory_frame_ifc too. Pixels keep their coordinates, so
        // other has to cover r as well.
        auto* o = static_cast<memory_frame_ifc*>(other);
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x)
                px[size_t(y) * width + x] = o->px[size_t(y) * width + x];
    }
    void present_plain() override { ++presents; }
    tovu_abi::Size size() override { return tovu_abi::Size{width, height}; }
    void read_rect(const tovu_abi::Rect& r, void* pixels, int32_t stride) override {
        check(r);
        for (int y = 0; y < r.height; ++y)
            memcpy(static_cast<uint8_t*>(pixels) + size_t(y) * stride, &px[size_t(r.y + y) * width + r.x],
                   size_t(r.width) * 4);
    }
    void set_local_pointer(bool local) override { local_pointer = local; }
    void set_cursor(const tovu_abi::Size& s, const tovu_abi::Point& hot, const void* pixels) override {
        cursor_size = s;
        cursor_hot = hot;
        ++cursors;
    }
    void present(tovu_abi::image_frame_presented* p) override {
        // On the decoder's thread, while the update is whole.
        if (on_present)
            on_present(*this);
        // Counted after on_present has returned: a thread that polls presents and sees it rise
        // knows that the callback for that update is over.
        ++presents;
        // This reference belongs to the entry in pending; render_one gives it back, or the
        // destructor for updates that were never rendered.
        p->add_ref();
        std::lock_guard<std::mutex> l(mutex);
        pending.push_back(p);
    }
    void destroy() override { delete this; }
    // The host rendering the oldest presented update, then letting go.
    bool render_one() {
        tovu_abi::image_frame_presented* p;
        {
            std::lock_guard<std::mutex> l(mutex);
            if (pending.empty())
                return false;
            p = pending.front();
            pending.erase(pending.begin());
        }
        // Runs with the mutex released. present takes the same non-recursive mutex, so an update
        // presented from inside this call would otherwise deadlock.
        p->rendering_started();
        p->release();
        return true;
    }
    // Access outside the frame is a bug of the decoder's checks.
    void check(const tovu_abi::Rect& r) const {
        // Touching the edge is allowed: in a frame 100 wide, x 90 with width 10 passes and width
        // 11 fails. Empty rectangles inside the bounds pass.
        if (r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0 || r.x + r.width > width || r.y + r.height > height) {
            if (trap)
                abort();
            throw std::runtime_error("frame access outside the frame");
        }
    }

    int width, height;
    int m_version;
    std::vector<uint32_t> px;
    // Starts at 0, not 1: whoever creates a frame must call add_ref before handing it on, as
    // frame_alloc does.
    std::atomic<int32_t> m_count{0};
    bool closed = false;
    bool trap = false;  // abort on access outside the frame (fuzzing)
    bool local_pointer = true;
    std::atomic<int> presents{0}, image_rects{0}, cursors{0};
    tovu_abi::Size cursor_size{0, 0};
    tovu_abi::Point cursor_hot{0, 0};
    std::mutex mutex;
    std::vector<tovu_abi::image_frame_presented*> pending;
    std::function<void(const memory_frame_ifc&)> on_present;

protected:
    // Protected, so a frame can't live on the stack or be deleted from outside; it ends through
    // release and destroy.
    ~memory_frame_ifc() {
        for (auto* p : pending)
            p->release();
    }
};

class test_transport : public vexa::decoder::transport {
public:
    void send(const netbuf& data) override {
        std::lock_guard<std::mutex> l(mutex);
        sent.push_back(data.to_string());
    }
    void close() override { closed = true; }
    void record(const netbuf& data) override { recorded.push_back(data.to_string()); }
    void show_message(const std::string& text) override { messages.push_back(text); }
    tovu_abi::image_frame_ifc* frame_alloc(const tovu_abi::Size& s, int32_t index,
                                           tovu_abi::input_event_ifc* in) override {
        // A host that cannot make a frame this large answers none.
        if (int64_t(s.width) * s.height > max_frame_pixels)
            return nullptr;
        auto* f = new memory_frame_ifc(s.width, s.height, frame_version);
        f->trap = trap_frames;
        f->on_present = on_present;
        f->add_ref();  // the caller's
        // The second reference keeps the frame in frames after the decoder has released its own,
        // so px can still be read once decoding has stopped.
        f->add_ref();  // ours
        std::lock_guard<std::mutex> l(mutex);
        inputs[index].push_back(in);
        if (in) {
            // The host keeps the input interface while it shows the frame.
            in->add_ref();
            // The new reference is taken before the old one is dropped. Both back buffers may come
            // with the same interface, and releasing first could end it.
            if (input)
                input->release();
            input = in;
        }
        // Only this transport's reference goes; a replaced frame lives on while the decoder still
        // holds its own. index must be 0 or 1.
        if (frames[index])
            frames[index]->release();
        frames[index] = f;
        return f;
    }
    void state_changed(int32_t s) override { state = s; }
    void server_name(const std::string& n) override { name = n; }
    void desktop_size(const tovu_abi::Size& s) override { size = s; }
    void black_screen(bool on) override { black = on; }
    void desktop_driver(uint32_t k) override { driver = k; }
    ~test_transport() override {
        for (auto* f : frames)
            if (f)
                f->release();
        if (input)
            input->release();
    }
    // Joins the messages without separators, so a test need not care how the decoder split its
    // bytes over send calls. sent is left as it was.
    std::string all_sent() {
        std::lock_guard<std::mutex> l(mutex);
        std::string s;
        for (auto& x : sent)
            s += x;
        return s;
    }

    std::mutex mutex;
    std::vector<std::string> sent, recorded, messages;
    memory_frame_ifc* frames[2] = {nullptr, nullptr};
    // What came with each allocation of back buffer 0 and 1.
    std::vector<tovu_abi::input_event_ifc*> inputs[2];
    tovu_abi::input_event_ifc* input = nullptr;
    int frame_version = 4;
    bool trap_frames = false;
    // 2 to the power 28 pixels: 16384 x 16384 is just allowed, one more column is refused. The
    // product is taken in 64 bits, as 65536 x 65536 would overflow an int.
    int64_t max_frame_pixels = int64_t(1) << 28;
    // Given to every frame allocated from now on.
    std::function<void(const memory_frame_ifc&)> on_present;
    // Atomic because a test's thread may poll it while the decoder's thread sets it.
    std::atomic<int32_t> state{0};
    std::atomic<bool> closed{false};
    std::string name;
    // Negative until desktop_size is called, so "never told" differs from an empty desktop.
    tovu_abi::Size size{-1, -1};
    bool black = false;
    uint32_t driver = 0;
};

// Server bytes, written with the codec's own primitives.
struct server_stream {
    vexa::stream_out_nb out;
    std::string bytes() {
        out.finish();
        return out.buffer().to_string();
    }
    void handshake(int minor, int width, int height, const vexa::PixelFormat& pf, const std::string& name) {
        out.write_version(3, minor);
        vexa::write_security_types(out, {1});
        // Version 3.7 goes straight on when the security type is 1 (None); 3.8 sends a result
        // first. A result written for 3.7 would be read as the start of the server init.
        if (minor != 7)
            vexa::write_security_result(out, true);
        vexa::write_server_init(out, width, height, pf, name);
    }
    // The count is cut to 16 bits: 65536 would be written as 0.
    void update(int count, bool compact) { vexa::write_update_header(out, uint16_t(count), compact); }
};

}  // namespace vexa_test
