// One viewing session over TCP: the decoder's bytes both ways through a
// socket made by the framework, drawing into an in-memory frame, until the
// first update is presented. Shared by the real-server tests and the probe.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "decoder_support.h"
#include "sockets.h"

namespace vexa_test {

inline int connect_port(int port) {
    int s = tovu::make_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A socket carrying the decoder's bytes both ways.
class socket_transport : public test_transport {
public:
    explicit socket_transport(int fd) : m_fd(fd) {}
    void send(const netbuf& data) override {
        std::string s = data.to_string();
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(m_fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += size_t(n);
        }
    }
    int m_fd;
};

// Connects to the server, lets the decoder take the first full update in
// the preset and returns the decoded frame.
// The decoded frame as 0xAARRGGBB pixels, empty when none was presented
// within 30 s. The connection is retried for up to 20 s.
// With frame_version below 4 the decoder draws the cursor into the frame;
// cursor then receives the shape's size and hot spot.
inline std::vector<uint32_t> decode_screen(int port, const std::string& preset, std::string* name,
                                           std::string* recorded = nullptr, int* width = nullptr,
                                           int frame_version = 4, tovu_abi::Rect* cursor = nullptr) {
    int fd = -1;
    const auto connect_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((fd = connect_port(port)) < 0 && std::chrono::steady_clock::now() < connect_deadline)
        poll(nullptr, 0, 50);
    if (fd < 0)
        return {};
    tovu::refc_obj<socket_transport> t(new socket_transport(fd));
    t->frame_version = frame_version;
    std::vector<uint32_t> result;
    {
        tovu::refc_obj<vexa::decoder> d(new vexa::decoder(t.get()));
        d->set_quality(preset);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                d->received(netbuf::from_buffer(buf, int(n)));
                if (recorded)
                    recorded->append(buf, size_t(n));
            }
            bool presented = false;
            {
                std::lock_guard<std::mutex> l(t->mutex);
                presented = t->frames[0] && t->frames[0]->presents > 0;
            }
            if (presented || t->state == vexa::decoder::st_closed)
                break;
        }
        d->stop();
        const auto close_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!t->closed && std::chrono::steady_clock::now() < close_deadline)
            poll(nullptr, 0, 5);
    }
    std::lock_guard<std::mutex> l(t->mutex);
    if (t->frames[0] && t->frames[0]->presents > 0)
        result = t->frames[0]->px;
    if (name)
        *name = t->name;
    if (width && t->frames[0])
        *width = t->frames[0]->width;
    if (cursor && t->frames[0])
        *cursor = tovu_abi::Rect{t->frames[0]->cursor_hot.x, t->frames[0]->cursor_hot.y,
                                 t->frames[0]->cursor_size.width, t->frames[0]->cursor_size.height};
    ::close(fd);
    return result;
}

}  // namespace vexa_test
