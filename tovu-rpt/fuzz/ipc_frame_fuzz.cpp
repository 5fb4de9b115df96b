// Frames on a local command socket as a peer sends them: read one after
// another until the stream ends or a frame is refused.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    int buffer = int(size) + 4096;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The whole input fits the socket's buffers: written before reading.
    const bool sent = pipe_server::write_(pair[1], reinterpret_cast<const char*>(data), size);
    close(pair[1]);
    if (sent) {
        std::string frame;
        size_t frames = 0;
        while (pipe_server::read_(pair[0], frame)) {
            if (frame.size() > ipc_priv::max_frame || ++frames > size / 4)
                __builtin_trap();
        }
    }
    close(pair[0]);
    return 0;
}
