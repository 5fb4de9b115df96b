// One viewing session over TCP: the decoder's bytes both ways through the
// network library's TCP transport, drawing into an in-memory frame, until
// the first update is presented. Shared by the real-server tests and the
// probe.
#pragma once
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "plugins/desktop/vexa/tcp_transport.h"
#include "plugins/desktop/vexa/tests/decoder_support.h"

namespace vexa_test {

// The in-memory host frames, with the codec's bytes on a TCP link.
class tcp_view : public test_transport {
public:
    tcp_view() : link(new vexa_tools::tcp_transport) {}
    void send(const netbuf& data) override { link->send(data); }
    void close() override {
        test_transport::close();
        link->close();
    }
    tovu::refc_obj<vexa_tools::tcp_transport> link;
};

// A decoder connected to a server on loopback (tried for up to 20 s),
// drawing into in-memory frames of the given version; on_present sees each
// whole update on the decoder's thread.
struct tcp_session {
    tcp_session(int port, const std::string& preset, int frame_version = 4, bool record = false,
                std::function<void(const memory_frame_ifc&)> on_present = nullptr)
        : t(new tcp_view), d(nullptr) {
        t->frame_version = frame_version;
        t->on_present = std::move(on_present);
        if (record)
            t->link->keep_received();
        d = tovu::refc_obj<vexa::decoder>(new vexa::decoder(t.get()));
        d->set_quality(preset);
        connected = t->link->connect("127.0.0.1", port, d.get(), 20000);
    }
    ~tcp_session() { stop(); }
    // Whether an update was presented within 30 s.
    bool wait_presented() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (connected && std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> l(t->mutex);
                if (t->frames[0] && t->frames[0]->presents > 0)
                    return true;
            }
            if (t->state == vexa::decoder::st_closed)
                return false;
            poll(nullptr, 0, 20);
        }
        return false;
    }
    void stop() {
        if (!d)
            return;
        d->stop();
        if (connected)
            t->link->wait_ended(10000);
        d = tovu::refc_obj<vexa::decoder>();
    }
    tovu::refc_obj<tcp_view> t;
    tovu::refc_obj<vexa::decoder> d;
    bool connected = false;
};

// Lets the decoder take the first full update in the preset and returns the
// decoded frame as 0xAARRGGBB pixels, empty when none was presented.
// With frame_version below 4 the decoder draws the cursor into the frame;
// cursor then receives the shape's size and hot spot.
inline std::vector<uint32_t> decode_screen(int port, const std::string& preset, std::string* name,
                                           std::string* recorded = nullptr, int* width = nullptr,
                                           int frame_version = 4, tovu_abi::Rect* cursor = nullptr) {
    tcp_session s(port, preset, frame_version, recorded != nullptr);
    s.wait_presented();
    s.stop();
    tcp_view& t = *s.t;
    if (recorded)
        *recorded = t.link->received_bytes();
    std::vector<uint32_t> result;
    std::lock_guard<std::mutex> l(t.mutex);
    if (t.frames[0] && t.frames[0]->presents > 0)
        result = t.frames[0]->px;
    if (name)
        *name = t.name;
    if (width && t.frames[0])
        *width = t.frames[0]->width;
    if (cursor && t.frames[0])
        *cursor = tovu_abi::Rect{t.frames[0]->cursor_hot.x, t.frames[0]->cursor_hot.y,
                                 t.frames[0]->cursor_size.width, t.frames[0]->cursor_size.height};
    return result;
}

}  // namespace vexa_test
