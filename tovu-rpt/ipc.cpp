#include "tovu-rpt/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <condition_variable>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/threads.h"
#include "platform/sysroot.h"

namespace {

std::atomic<int64_t> g_timeout_ms{10000};

// A socket address naming exactly path. The system's field holds 108 bytes;
// a path that leaves no room for the closing NUL would be cut to another
// name, so it is refused.
bool make_address(const std::string& path, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    return true;
}

bool trusted_uid(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool set_timeouts(int fd) {
    const int64_t ms = g_timeout_ms.load();
    timeval tv{};
    if (ms > 0) {
        tv.tv_sec = time_t(ms / 1000);
        tv.tv_usec = suseconds_t((ms % 1000) * 1000);
    }
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool peer_uid_of(int fd, uid_t& uid) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    uid = cred.uid;
    return true;
}

// A time-out shows as EAGAIN; callers and the log see it as what it is.
void note_timeout() {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)
        errno = ETIMEDOUT;
}

// Moves length bytes by repeated step(offset, left) calls (one send or read
// each), again after EINTR; a peer that closes first is ECONNRESET.
template <class Step>
bool transfer_all(size_t length, Step step) {
    for (size_t done = 0; done < length;) {
        const ssize_t n = step(done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ECONNRESET;
            note_timeout();
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Closes a descriptor the caller gives up on, keeping errno; -1 to return.
int close_keeping_errno(int fd) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

bool connect_client(int fd, const std::string& path) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!make_address(path, address, length))
        return false;
    // Only a socket of our own or of root may receive our commands: anyone
    // can put a file at a name in /tmp while the real server is down.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
        return false;
    }
    if (!trusted_uid(st.st_uid)) {
        errno = EACCES;
        return false;
    }
    if (!set_timeouts(fd))
        return false;
    while (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno != EINTR) {
            note_timeout();
            return false;
        }
    }
    // The file's owner is not necessarily who listens on it.
    uid_t server_uid = 0;
    if (!peer_uid_of(fd, server_uid))
        return false;
    if (!trusted_uid(server_uid)) {
        errno = EACCES;
        return false;
    }
    return true;
}

bool listen_server(int fd, const std::string& path, bool restricted) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!make_address(path, address, length))
        return false;
    int off = 0;
    if (ioctl(fd, FIONBIO, &off) != 0)
        return false;
    // The name appears only once the socket listens with its final mode: a
    // client that sees the file between bind and listen would be refused.
    // The socket is made under a name of this process and renamed into
    // place (bound at the name itself when that one would not fit).
    std::string made = path + "." + std::to_string(getpid());
    sockaddr_un made_address;
    socklen_t made_length = 0;
    if (!make_address(made, made_address, made_length)) {
        made = path;
        made_address = address;
        made_length = length;
    }
    // A file left by an ended server must not block the name.
    unlink(made.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&made_address), made_length) != 0)
        return false;
    if (listen(fd, 20) != 0 || chmod(made.c_str(), restricted ? 0660 : 0666) != 0 ||
        (made != path && rename(made.c_str(), path.c_str()) != 0)) {
        const int err = errno;
        unlink(made.c_str());
        errno = err;
        return false;
    }
    return true;
}

}  // namespace

namespace ipc_priv {

std::string socket_path(const std::string& name, bool in_user_dir) {
    if (in_user_dir)
        return tovu::user_dir() + "/" + name + ".ipc";
    // A machine-wide name: each system root has its own, so two sandboxes
    // on one machine never meet.
    return platform::system_path("/tmp/" + name + ".ipc");
}

bool init_ipc_socket(std::string& path, const std::string& name, bool server, int& socket,
                     bool restricted, bool in_user_dir) {
    socket = -1;
    try {
        path = socket_path(name, in_user_dir);
    } catch (...) {
        errno = EIO;
        return false;
    }
    // A sandbox's system root may have no /tmp yet; the real one always has.
    if (server && !in_user_dir && !platform::make_folders(path.substr(0, path.rfind('/')), 01777))
        return false;
    return init_ipc_socket_at(path, server, socket, restricted);
}

bool init_ipc_socket_at(const std::string& path, bool server, int& socket, bool restricted) {
    socket = -1;
    try {
        socket = tovu::make_socket(AF_UNIX, SOCK_STREAM, 0);
        if (socket == -1)
            return false;
        return server ? listen_server(socket, path, restricted) : connect_client(socket, path);
    } catch (...) {
        errno = EIO;
        return false;
    }
}

}  // namespace ipc_priv

bool pipe_server::write_(int socket, const char* bytes, size_t length) {
    // MSG_NOSIGNAL: a reader that went away must not end the process.
    return transfer_all(length, [&](size_t at, size_t left) {
        return send(socket, bytes + at, left, MSG_NOSIGNAL);
    });
}

bool pipe_server::read_(int socket, char* bytes, size_t length) {
    return transfer_all(length, [&](size_t at, size_t left) { return ::read(socket, bytes + at, left); });
}

bool pipe_server::write_(int socket, const std::string& text) {
    if (text.size() > ipc_priv::max_frame) {
        errno = EMSGSIZE;
        return false;
    }
    const uint32_t length = uint32_t(text.size());
    char head[4];
    std::memcpy(head, &length, 4);
    return write_(socket, head, 4) && write_(socket, text.data(), text.size());
}

bool pipe_server::read_(int socket, std::string& text) {
    char head[4];
    if (!read_(socket, head, 4))
        return false;
    uint32_t length = 0;
    std::memcpy(&length, head, 4);
    if (length > ipc_priv::max_frame) {
        errno = EMSGSIZE;
        return false;
    }
    text.resize(length);
    return length == 0 || read_(socket, &text[0], length);
}

int pipe_server::accept_(int listen_socket, const std::vector<uid_t>& allowed, uid_t* peer_uid) {
    int fd;
    while ((fd = accept(listen_socket, nullptr, nullptr)) < 0) {
        if (errno != EINTR)
            return -1;
    }
    uid_t uid = 0;
    if (!peer_uid_of(fd, uid))
        return close_keeping_errno(fd);
    if (!trusted_uid(uid) && std::find(allowed.begin(), allowed.end(), uid) == allowed.end()) {
        ::close(fd);
        tovu::fmt_dbg("pipe_server").fmt_verbose("refused client with uid %1%", uint64_t(uid));
        errno = EACCES;
        return -1;
    }
    if (!set_timeouts(fd))
        return close_keeping_errno(fd);
    if (peer_uid)
        *peer_uid = uid;
    return fd;
}

namespace tovu {

bool ipc::sendCommandEx(const std::string& name, const std::string& command, uint32_t flags,
                        std::string* reply) {
    bool result = false;
    int fd = -1;
    int err = 0;
    try {
        std::string path;
        if (ipc_priv::init_ipc_socket(path, name, false, fd, false, (flags & in_user_dir) != 0)) {
            result = pipe_server::write_(fd, command);
            if (result && reply)
                result = pipe_server::read_(fd, *reply);
        }
        err = errno;
    } catch (...) {
        result = false;
        err = EIO;
    }
    if (fd != -1 && ::close(fd) != 0) {
        if (result)
            err = errno;
        result = false;
    }
    if (!result) {
        try {
            errno = err;
            fmt_dbg("sendCommandEx").fmt_verbose("%1%", system_error_string());
        } catch (...) {
            // The log has nowhere to report its own failure.
        }
    }
    return result;
}

bool ipc::sendCommand(const std::string& name, const std::string& command, std::string* reply) {
    return sendCommandEx(name, command, no_flags, reply);
}

void ipc::set_timeout_ms(int64_t ms) { g_timeout_ms.store(ms); }

int64_t ipc::timeout_ms() { return g_timeout_ms.load(); }

// ---- the server role ------------------------------------------------------

namespace {

// At most this many clients are read at once; more are closed unread.
const int max_connections = 32;

}  // namespace

// One thread reads every client as its bytes come (so a client that sends
// nothing holds up no other), runs each whole request in turn and answers.
class ipc::server : public thread {
public:
    server(int listen_socket, ipc* owner) : thread(false, std::string(), 0), m_listen(listen_socket), m_owner(owner) {
        if (pipe2(m_stop, O_CLOEXEC) != 0)
            throw exception::system_error("pipe_server", "pipe");
        start_joinable();
    }
    // Until open, the thread waits before accepting anyone.
    void open() {
        std::lock_guard<std::mutex> l(m_gate_mutex);
        m_open = true;
        m_gate.notify_all();
    }
    ~server() override {
        open();
        if (::write(m_stop[1], "X", 1) != 1) {
            // The thread still ends at its next wake; nothing else can be done.
        }
        join();
        for (const client& c : m_clients)
            ::close(c.fd);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
        ::close(m_listen);
    }

    void run() override {
        {
            std::unique_lock<std::mutex> l(m_gate_mutex);
            m_gate.wait(l, [this] { return m_open; });
        }
        int on = 1;
        ioctl(m_listen, FIONBIO, &on);
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign({{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}});
            int64_t wait = -1;
            const int64_t now = relative_time();
            for (const client& c : m_clients) {
                fds.push_back({c.fd, POLLIN, 0});
                const int64_t left = std::max<int64_t>(c.deadline - now, 0);
                wait = wait < 0 ? left : std::min(wait, left);
            }
            const int64_t real = wait < 0 ? -1 : std::min<int64_t>(relative_to_real_ms(wait), 1 << 30);
            if (poll(fds.data(), nfds_t(fds.size()), int(real)) < 0)
                continue;
            if (fds[1].revents) {
                char byte;
                if (::read(m_stop[0], &byte, 1) < 0) {
                }
                return;
            }
            // Clients first: the ones just accepted have no slot in fds yet.
            for (size_t i = m_clients.size(); i-- > 0;) {
                if (!fds[i + 2].revents && m_clients[i].deadline > relative_time())
                    continue;
                if (!fds[i + 2].revents || !serve(m_clients[i])) {
                    ::close(m_clients[i].fd);
                    m_clients.erase(m_clients.begin() + std::ptrdiff_t(i));
                }
            }
            if (fds[0].revents)
                accept_client();
        }
    }

private:
    struct client {
        int fd;
        int64_t deadline;
        std::string bytes;
        bool done = false;
    };

    void accept_client() {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        uid_t uid = 0;
        if (!peer_uid_of(fd, uid) || !(trusted_uid(uid) || m_owner->allowed_peer(uid))) {
            ::close(fd);
            fmt_dbg("pipe_server").fmt_verbose("refused client with uid %1%", uint64_t(uid));
            return;
        }
        if (m_clients.size() >= size_t(max_connections) || !set_timeouts(fd)) {
            ::close(fd);
            return;
        }
        const int64_t ms = g_timeout_ms.load();
        m_clients.push_back({fd, ms > 0 ? relative_time() + ms : INT64_MAX, std::string()});
    }

    // Reads what came; a whole request is answered. False once the client
    // is done with (answered, closed, or beyond the frame limit).
    bool serve(client& c) {
        char buffer[65536];
        const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (n <= 0)
            return false;
        c.bytes.append(buffer, size_t(n));
        if (c.bytes.size() < 4)
            return true;
        uint32_t length = 0;
        std::memcpy(&length, c.bytes.data(), 4);
        if (length > ipc_priv::max_frame)
            return false;
        if (c.bytes.size() < 4 + size_t(length))
            return true;
        std::string reply;
        try {
            reply = m_owner->commandReceived(c.fd, c.bytes.substr(4, length));
        } catch (...) {
            fmt_dbg("pipe_server").fmt_verbose("exception");
            reply.clear();
        }
        pipe_server::write_(c.fd, reply);
        return false;
    }

    int m_listen;
    ipc* m_owner;
    std::mutex m_gate_mutex;
    std::condition_variable m_gate;
    bool m_open = false;
    int m_stop[2] = {-1, -1};
    std::vector<client> m_clients;
};

ipc::ipc(const std::string& name, bool fail_hard, bool restricted) {
    int fd = -1;
    if (!ipc_priv::init_ipc_socket(m_path, name, true, fd, restricted, false)) {
        const int err = errno;
        if (fd != -1)
            ::close(fd);
        errno = err;
        if (fail_hard)
            throw exception::system_error("ipc", "socket");
        fmt_dbg("ipc").fmt_verbose("cannot serve %1%: %2%", m_path, system_error_string());
        return;
    }
    struct stat st;
    if (lstat(m_path.c_str(), &st) == 0) {
        m_device = uint64_t(st.st_dev);
        m_inode = uint64_t(st.st_ino);
    }
    try {
        m_server = new server(fd, this);
    } catch (...) {
        ::close(fd);
        unlink(m_path.c_str());
        if (fail_hard)
            throw;
    }
}

void ipc::start() {
    if (m_server)
        m_server->open();
}

void ipc::stop() {
    if (!m_server)
        return;
    delete m_server;
    m_server = nullptr;
    struct stat st;
    if (lstat(m_path.c_str(), &st) == 0 && uint64_t(st.st_dev) == m_device && uint64_t(st.st_ino) == m_inode)
        unlink(m_path.c_str());
}

ipc::~ipc() { stop(); }

std::string ipc::commandReceived(int, const std::string& request) { return commandReceived(request); }

std::string ipc::commandReceived(const std::string&) { return std::string(); }

bool ipc::allowed_peer(uid_t) { return false; }

}  // namespace tovu
