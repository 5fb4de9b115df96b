// ipc v2: whole messages between two processes of this machine over a UNIX
// stream socket. One side listens under a name, the other connects to it;
// each frame is an 8-byte little-endian payload length and the payload.
//
// The socket sits in the private per-user folder (mode 0700) and the file
// itself is 0600, so no other user can reach it; the listener also checks
// every peer's uid (SO_PEERCRED) and the connecting side checks the file's
// owner and the listener's uid. Announced lengths are bounded by
// max_message: a longer frame ends the connection.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"

namespace tovu {
namespace ipc2 {

// Largest payload either side sends or accepts.
constexpr uint64_t max_message = 256u << 20;
constexpr size_t header_size = 8;

enum connect_flags : uint32_t {
    restricted = 1,  // no effect on a connecting socket
    throw_on_failure = 2,
    in_user_dir = 4,
};

class transport : public virtual refc_obj_class {
public:
    // True when every byte was written.
    virtual bool send(const netbuf& message) = 0;
    virtual void close() = 0;
    // The peer's process id from SO_PEERCRED; -1 when unknown.
    virtual pid_t peer_pid() const = 0;
};

class receiver : public virtual refc_obj_class {
public:
    virtual void connected(const refc_obj<transport>& t) {}
    // One whole message.
    virtual void received(const netbuf& message) = 0;
    // The connection ended; called once.
    virtual void broken() = 0;
    // Where the connection's reading task runs.
    virtual executor get_executor() = 0;
};

class ipc2_pipe_server;

// Refers to a running listener; destroying it stops the listener and
// deletes the socket file. Connections already accepted go on.
class server_handle {
public:
    server_handle() = default;
    explicit server_handle(ipc2_pipe_server* s) : m_server(s) {}
    ~server_handle() { reset(); }
    server_handle(server_handle&& other) noexcept : m_server(other.m_server) { other.m_server = nullptr; }
    server_handle& operator=(server_handle&& other) noexcept;
    server_handle(const server_handle&) = delete;
    server_handle& operator=(const server_handle&) = delete;
    void reset();
    bool empty() const { return !m_server; }

private:
    ipc2_pipe_server* m_server = nullptr;
};

// The socket path of a name: the private per-user folder (or the home
// folder with in_user_dir) + "/" + name + ".ipc".
std::string socket_path(const std::string& name, uint32_t flags = 0);

// Listens on the name's path (file mode 0600). When the socket cannot be
// made: throws the system error of "socket" in "ipc2" when asked to, else
// answers an empty handle.
server_handle listen(const refc_obj<receiver>& r, const std::string& name, bool throw_on_failure);

// Connects to the name's path. On success the receiver's connected runs and
// the reading task starts on its executor. On failure: logs, throws with
// throw_on_failure, else answers a transport whose sends fail.
refc_obj<transport> connect(const refc_obj<receiver>& r, const std::string& name, uint32_t flags);

// Cuts a byte stream into frames. feed answers false once the stream is
// bad (a zero or too long length); the part of a frame not yet complete is
// kept across calls.
class frame_reader {
public:
    explicit frame_reader(uint64_t limit = max_message) : m_limit(limit) {}
    bool feed(const char* bytes, size_t length, const std::function<void(const netbuf&)>& message);
    // As feed, for bytes read into a buffer of their own (one piece): the
    // payload bytes among them are kept as views of it, not copied.
    bool feed(const netbuf& block, const std::function<void(const netbuf&)>& message);
    // No byte of the next frame has come yet.
    bool between_frames() const { return !m_have_header && m_got == 0; }
    // Bytes still missing from the frame under way (header or payload).
    size_t wanted() const { return m_have_header ? size_t(m_length) - size_t(m_payload.size()) : header_size - m_got; }
    // Large payloads are read in place: while a payload is under way, room
    // for at most its missing bytes (length 0: none), which filled() then
    // takes with the count actually written. wanted() counts the room as
    // filled until then.
    char* room(size_t& length);
    void filled(size_t room_length, size_t used, const std::function<void(const netbuf&)>& message);

private:
    // Takes header bytes from the front; false once the length is bad.
    bool take_header(const char*& bytes, size_t& length);
    // block: where bytes lie, to keep views of; null: copy them.
    bool feed(const char* bytes, size_t length, const netbuf* block, const std::function<void(const netbuf&)>& message);
    void deliver(const std::function<void(const netbuf&)>& message);

    uint64_t m_limit;
    unsigned char m_header[header_size] = {};
    size_t m_got = 0;
    bool m_have_header = false;
    uint64_t m_length = 0;
    netbuf m_payload;
};

// The frame of a message: the 8-byte length in front of a view of it.
netbuf frame(const netbuf& message);

}  // namespace ipc2
}  // namespace tovu
