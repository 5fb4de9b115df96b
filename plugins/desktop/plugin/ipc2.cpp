#include "plugins/desktop/plugin/ipc2.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plugins/desktop/vexa/codec_thread.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/ipc.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/threads.h"

namespace tovu {
namespace ipc2 {

namespace {

const fmt_dbg g_conn_log("ipcv2::connection");
const fmt_dbg g_link_log("ipc_link");
const fmt_dbg g_read_log("socket accept loop");
const fmt_dbg g_server_log("ipc2_pipe_server");

bool set_blocking(int fd, bool blocking) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return false;
    return fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK)) == 0;
}

// The framework's local sockets wait at most its ipc time-out; a link lives
// for a whole stream, with quiet spells.
void clear_timeouts(int fd) {
    timeval none{};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
}

bool peer_of(int fd, ucred& cred) {
    socklen_t length = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred;
}

// Waits for data in poll, never asleep inside read: a reader asleep in read
// is woken each time the peer takes bytes this side wrote (the room it
// frees), which costs a context switch per piece of every large send.
ssize_t read_some(int fd, iovec* views, size_t count) {
    msghdr msg{};
    msg.msg_iov = views;
    msg.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return n;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            return -1;
    }
}

ssize_t read_some(int fd, char* buffer, size_t length) {
    iovec view{buffer, length};
    return read_some(fd, &view, 1);
}

}  // namespace

// A socket descriptor (-1 when closed) and, for a listener, the path of its
// socket file.
class ipc2_base {
protected:
    ipc2_base(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    std::string m_path;
    int m_fd;
};

// One connected socket: every write and the close under one lock.
class ipc2_socket_link : public ipc2_base {
protected:
    explicit ipc2_socket_link(int fd) : ipc2_base(std::string(), fd) {}
    ~ipc2_socket_link() { close_link(); }

    bool send_logged(const netbuf& message, bool log_failure) {
        if (uint64_t(message.size()) > max_message) {
            if (log_failure)
                g_link_log.fmt_verbose("failed to send command: %1%", safe_strerror(EMSGSIZE));
            return false;
        }
        const netbuf framed = frame(message);
        rec_lock l(m_mutex);
        bool ok = m_fd != -1 && write_all(framed);
        if (!ok && log_failure)
            g_link_log.fmt_verbose("failed to send command: %1%", m_fd == -1 ? safe_strerror(EBADF) : system_error_string());
        return ok;
    }

    void close_link() {
        rec_lock l(m_mutex);
        if (m_fd != -1) {
            // Both directions: our own reading task ends too, even when the
            // peer never closes its side.
            ::shutdown(m_fd, SHUT_RDWR);
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // A duplicate of the descriptor, -1 when closed.
    int duplicate_fd() {
        rec_lock l(m_mutex);
        return m_fd == -1 ? -1 : fcntl(m_fd, F_DUPFD_CLOEXEC, 3);
    }

private:
    bool write_all(const netbuf& bytes) {
        netbuf::iterator it(bytes);
        iovec views[64];
        const char* first = nullptr;
        int first_len = 0;
        bool have_first = false;
        while (have_first || it.valid()) {
            int count = 0;
            if (have_first) {
                views[count++] = iovec{const_cast<char*>(first), size_t(first_len)};
                have_first = false;
            }
            for (; count < 64 && it.valid(); it.next()) {
                const char* p;
                int n;
                it.get(p, n);
                if (n > 0)
                    views[count++] = iovec{const_cast<char*>(p), size_t(n)};
            }
            int at = 0;
            while (at < count) {
                msghdr msg{};
                msg.msg_iov = views + at;
                msg.msg_iovlen = size_t(count - at);
                ssize_t w = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    return false;
                while (at < count && size_t(w) >= views[at].iov_len) {
                    w -= ssize_t(views[at].iov_len);
                    ++at;
                }
                if (at < count && w > 0) {
                    views[at].iov_base = static_cast<char*>(views[at].iov_base) + w;
                    views[at].iov_len -= size_t(w);
                }
            }
        }
        return true;
    }

    rec_mutex m_mutex;
};

namespace {

class connection : public transport, public ipc2_socket_link {
public:
    connection(int fd, pid_t peer) : ipc2_socket_link(fd), m_peer(peer) {}

    bool send(const netbuf& message) override { return send_logged(message, true); }
    void close() override { close_link(); }

    pid_t peer_pid() const override { return m_peer; }

    // The reading task: the descriptor is its own duplicate, so a close from
    // another thread never leaves it reading a reused number.
    void read_loop(int fd, const refc_obj<receiver>& r) {
        try {
            set_blocking(fd, true);
            frame_reader reader;
            static thread_local char buffer[65536];
            // After a large frame the next one's header and the start of its
            // payload come in one call, the payload into a buffer of its own
            // sized by the frame before, where it stays.
            size_t large = 0;
            auto deliver = [&](const netbuf& m) {
                large = m.size() >= int(sizeof buffer / 4) ? size_t(m.size()) : 0;
                r->received(m);
            };
            for (;;) {
                if (large && reader.between_frames()) {
                    char head[header_size];
                    const size_t length = std::min<size_t>(large, 256 << 10);
                    netbuf block;
                    iovec views[2] = {{head, header_size}, {block.allocate_back(int(length)), length}};
                    const ssize_t n = read_some(fd, views, 2);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        break;
                    if (!reader.feed(head, std::min(size_t(n), header_size), deliver))
                        break;
                    if (size_t(n) <= header_size)
                        continue;
                    block.erase_back(int(length - (size_t(n) - header_size)));
                    if (!reader.feed(block, deliver))
                        break;
                    continue;
                }
                // The rest of a large payload goes straight into its buffer;
                // headers and small frames through one buffer of many.
                if (reader.wanted() >= sizeof buffer / 4) {
                    size_t length = 0;
                    char* room = reader.room(length);
                    if (room && length > 0) {
                        const ssize_t n = read_some(fd, room, length);
                        reader.filled(length, n > 0 ? size_t(n) : 0, deliver);
                        if (n < 0 && errno == EINTR)
                            continue;
                        if (n <= 0)
                            break;
                        continue;
                    }
                }
                const ssize_t n = read_some(fd, buffer, large ? reader.wanted() : sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                if (!reader.feed(buffer, size_t(n), deliver))
                    break;
            }
        } catch (const exception& e) {
            g_read_log.fmt_verbose("error: %1%", e.description());
        } catch (...) {
            g_read_log.fmt_verbose("error: NA");
        }
        ::close(fd);
        // Nothing more can be read: the peer is told at once instead of
        // waiting for our side to drop its handles.
        close();
        g_read_log.fmt_verbose("pipe broken");
        try {
            r->broken();
        } catch (...) {
            // The pipe is closed either way; a receiver failing on the news changes nothing.
        }
    }

    // Starts the reading task on the receiver's executor.
    void start_reading(const refc_obj<receiver>& r) {
        const int fd = duplicate_fd();
        if (fd < 0)
            return;
        refc_obj<receiver> keep = r;
        r->get_executor().execute(vexa::make_owned_task<connection>(
            this, [fd, keep](connection& c) { c.read_loop(fd, keep); }, g_read_log));
    }

private:
    pid_t m_peer;
};

}  // namespace

class ipc2_pipe_server : public ipc2_base, public thread {
public:
    ipc2_pipe_server(const std::string& path, int fd, const refc_obj<receiver>& r, int stop_read, int stop_write)
        : ipc2_base(path, fd), thread(true, "", 0), m_receiver(r), m_stop_read(stop_read), m_stop_write(stop_write) {}

    void run() override {
        set_blocking(m_fd, false);
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop_read, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n <= 0)
                continue;
            if (fds[1].revents)
                break;
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ucred cred{};
            // Only this user's own processes may speak to us.
            if (!peer_of(c, cred) || cred.uid != geteuid()) {
                g_server_log.fmt_verbose("refused a peer of uid %1%", int64_t(cred.uid));
                ::close(c);
                continue;
            }
            try {
                refc_obj<connection> conn(new connection(c, cred.pid));
                m_receiver->connected(refc_obj<transport>(conn.get()));
                conn->start_reading(m_receiver);
            } catch (const exception& e) {
                g_server_log.fmt_verbose("error: %1%", e.description());
            }
        }
        char byte;
        if (::read(m_stop_read, &byte, 1) < 0) {
        }
        ::close(m_stop_read);
        ::close(m_stop_write);
        ::close(m_fd);
    }

    // The file goes at once, so the name is unreachable when this returns.
    void stop() {
        ::unlink(m_path.c_str());
        const char x = 'X';
        while (::write(m_stop_write, &x, 1) < 0 && errno == EINTR) {
        }
    }

private:
    refc_obj<receiver> m_receiver;
    int m_stop_read, m_stop_write;
};

server_handle& server_handle::operator=(server_handle&& other) noexcept {
    if (this != &other) {
        reset();
        m_server = other.m_server;
        other.m_server = nullptr;
    }
    return *this;
}

void server_handle::reset() {
    if (ipc2_pipe_server* s = m_server) {
        m_server = nullptr;
        s->stop();
    }
}

std::string socket_path(const std::string& name, uint32_t flags) {
    return ((flags & in_user_dir) ? user_dir() : private_base_dir()) + "/" + name + ".ipc";
}

server_handle listen(const refc_obj<receiver>& r, const std::string& name, bool throw_on_failure) {
    std::string path;
    int fd = -1;
    bool ok = false;
    try {
        path = socket_path(name);
        ok = ipc_priv::init_ipc_socket_at(path, true, fd, true) && ::chmod(path.c_str(), 0600) == 0;
    } catch (...) {
        errno = EACCES;
    }
    if (!ok) {
        const int err = errno;
        if (fd != -1)
            ::close(fd);
        errno = err;
        if (throw_on_failure)
            throw exception::system_error("ipc2", "socket");
        return server_handle();
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = err;
        throw exception::system_error("ipc2_pipe_server", "pipe");
    }
    auto* s = new ipc2_pipe_server(path, fd, r, stop[0], stop[1]);
    try {
        s->detach();
    } catch (...) {
        delete s;
        ::close(stop[0]);
        ::close(stop[1]);
        ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
    return server_handle(s);
}

refc_obj<transport> connect(const refc_obj<receiver>& r, const std::string& name, uint32_t flags) {
    std::string path;
    int fd = -1;
    bool ok = false;
    try {
        path = socket_path(name, flags);
        ok = ipc_priv::init_ipc_socket_at(path, false, fd, false);
    } catch (...) {
        errno = EACCES;
    }
    ucred cred{};
    if (ok)
        ok = peer_of(fd, cred);
    if (!ok) {
        const int err = errno;
        if (fd != -1)
            ::close(fd);
        g_conn_log.fmt_verbose("failed with error %1%", safe_strerror(err));
        errno = err;
        if (flags & throw_on_failure)
            throw exception::system_error("connect", "socket");
        return refc_obj<transport>(new connection(-1, -1));
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    clear_timeouts(fd);
    refc_obj<connection> conn(new connection(fd, cred.pid));
    r->connected(refc_obj<transport>(conn.get()));
    conn->start_reading(r);
    return refc_obj<transport>(conn.get());
}

netbuf frame(const netbuf& message) {
    unsigned char head[header_size];
    uint64_t length = uint64_t(message.size());
    for (size_t i = 0; i < header_size; ++i)
        head[i] = static_cast<unsigned char>(length >> (8 * i));
    netbuf out(message);
    out.prepend(head, int(header_size));
    return out;
}

bool frame_reader::take_header(const char*& bytes, size_t& length) {
    const size_t take = std::min(length, header_size - m_got);
    std::memcpy(m_header + m_got, bytes, take);
    m_got += take;
    bytes += take;
    length -= take;
    if (m_got < header_size)
        return true;
    m_length = 0;
    for (size_t i = 0; i < header_size; ++i)
        m_length |= uint64_t(m_header[i]) << (8 * i);
    // A zero length reads as the end of the stream; a length past the
    // bound would only ever fill memory.
    if (m_length == 0 || m_length > m_limit)
        return false;
    m_have_header = true;
    m_payload.clear();
    return true;
}

bool frame_reader::feed(const char* bytes, size_t length, const std::function<void(const netbuf&)>& message) {
    return feed(bytes, length, nullptr, message);
}

bool frame_reader::feed(const netbuf& block, const std::function<void(const netbuf&)>& message) {
    const char* start = nullptr;
    int length = 0;
    block.whole(start, length);
    return feed(start, size_t(length), &block, message);
}

bool frame_reader::feed(const char* bytes, size_t length, const netbuf* block,
                        const std::function<void(const netbuf&)>& message) {
    const char* const start = bytes;
    while (length > 0) {
        if (!m_have_header) {
            if (!take_header(bytes, length))
                return false;
            if (!m_have_header)
                return true;
        }
        const size_t missing = size_t(m_length) - size_t(m_payload.size());
        const size_t take = std::min(length, missing);
        if (block)
            m_payload.append(netbuf(*block, int(bytes - start), int(take)));
        else
            m_payload.append(bytes, int(take));
        bytes += take;
        length -= take;
        if (take == missing)
            deliver(message);
    }
    return true;
}

void frame_reader::deliver(const std::function<void(const netbuf&)>& message) {
    netbuf done;
    done.swap(m_payload);
    m_have_header = false;
    m_got = 0;
    message(done);
}

char* frame_reader::room(size_t& length) {
    length = 0;
    if (!m_have_header)
        return nullptr;
    const size_t missing = size_t(m_length) - size_t(m_payload.size());
    // Large pieces: one read each, as the kernel hands them over.
    length = std::min<size_t>(missing, 256 << 10);
    return m_payload.allocate_back(int(length));
}

void frame_reader::filled(size_t room_length, size_t used, const std::function<void(const netbuf&)>& message) {
    m_payload.erase_back(int(room_length - used));
    if (uint64_t(m_payload.size()) == m_length)
        deliver(message);
}

}  // namespace ipc2
}  // namespace tovu
