// Local command sockets: one framed command (and at most one framed reply)
// per connection over a UNIX stream socket with a well-known name.
//
// Names: "/tmp/" + service + ".ipc" under the system root (platform/sysroot.h),
// or the home directory + "/" + service + ".ipc". A frame is a 32-bit length
// in host byte order followed by that many bytes, at most 1 MiB; a longer
// frame is refused on both sides.
//
// The names sit in a folder every local user can write to, so neither side
// trusts the other on its name alone: a server takes only peers whose uid it
// allows (SO_PEERCRED), and a client talks only to a socket file owned by
// itself or root whose listener runs as itself or root. Clients give up
// after a time-out instead of waiting on a stuck server, and a path that
// does not fit a socket address fails instead of naming a shorter path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ipc_priv {

// Largest frame body, in bytes.
constexpr uint32_t max_frame = 0x100000;

// The socket path of a service.
std::string socket_path(const std::string& name, bool in_user_dir);

// Builds the path into path and a UNIX stream socket (from make_socket) into
// socket (-1 when none could be made); the caller closes it, also after a
// failure. A client connects (to a socket file owned by itself or root, and
// whose listener is itself or root); a server goes blocking, removes whatever
// is at the path, binds, listens (backlog 20) and sets the file to 0660 when
// restricted, else 0666. False on any failure, with errno telling why
// (ENAMETOOLONG for a path that does not fit, EACCES for a foreign owner).
bool init_ipc_socket(std::string& path, const std::string& name, bool server, int& socket,
                     bool restricted, bool in_user_dir);
// The same at a path of the caller's choosing (a private folder, say).
bool init_ipc_socket_at(const std::string& path, bool server, int& socket, bool restricted);

}  // namespace ipc_priv

class pipe_server {
public:
    // One frame. A text above max_frame is refused before anything is
    // written (errno EMSGSIZE).
    static bool write_(int socket, const std::string& text);
    // One frame into text. A length above max_frame is refused (EMSGSIZE);
    // text then keeps what was resized or read so far.
    static bool read_(int socket, std::string& text);
    // Exactly length bytes; false when the peer closed (ECONNRESET), on an
    // error or at the time-out (ETIMEDOUT).
    static bool write_(int socket, const char* bytes, size_t length);
    static bool read_(int socket, char* bytes, size_t length);

    // Waits for the next client of a listening socket and checks who it is:
    // root, the server's own effective uid and the uids in allowed are let
    // in; anyone else is disconnected unread, logged, and -1 is returned
    // with errno EACCES. The accepted descriptor (the caller closes it) reads
    // and writes with the ipc time-out. peer_uid receives the client's uid.
    static int accept_(int listen_socket, const std::vector<uid_t>& allowed = {},
                       uid_t* peer_uid = nullptr);
};

namespace tovu {

// The client calls are static; an object is a server of one service.
class ipc {
public:
    // Serves socket_path(name, false) (0660 when restricted, else 0666) on an
    // accept thread of its own. A socket that cannot be made throws the
    // system error of "ipc", "socket" with fail_hard; without it the object
    // serves nothing (serving() is false).
    //
    // Who may connect is checked before a byte is read (allowed_peer);
    // each connection carries one framed request and gets one framed reply.
    // The server's thread reads every client as its bytes come, so a client
    // that sends nothing holds up nobody (it is closed at the ipc time-out);
    // commandReceived calls run on that thread, one at a time.
    ipc(const std::string& name, bool fail_hard, bool restricted);
    // Stops accepting, waits for the connections being handled and removes
    // the socket file. A derived class calls it in its own destructor, so
    // no request reaches a half-destroyed handler; the destructor does it
    // otherwise.
    void stop();
    // Lets requests reach the handlers. A derived class calls it at the end
    // of its own constructor: until then a request would reach a handler
    // whose object is not made yet.
    void start();
    virtual ~ipc();
    ipc(const ipc&) = delete;
    ipc& operator=(const ipc&) = delete;

    bool serving() const { return m_server != nullptr; }
    const std::string& path() const { return m_path; }

    // The reply to a request; connection is the client's descriptor (for
    // its credentials). By default the request alone decides.
    virtual std::string commandReceived(int connection, const std::string& request);
    virtual std::string commandReceived(const std::string& request);
    // Whether a client of this uid may talk to the server; root and the
    // server's own user always may. Asked at every connection.
    virtual bool allowed_peer(uid_t uid);


    enum flags_t : uint32_t {
        no_flags = 0,
        // The socket in the user's home directory.
        in_user_dir = 4,
    };

    // Sends command to the service and, when reply is given, reads one
    // frame into it. Failures are logged in "sendCommandEx" and give false;
    // nothing is thrown.
    static bool sendCommandEx(const std::string& name, const std::string& command,
                              uint32_t flags, std::string* reply);
    static bool sendCommand(const std::string& name, const std::string& command,
                            std::string* reply);

    // Bound on each wait of a client (connecting, sending, the reply) and of
    // an accepted connection; 10000 ms unless set. 0 or less waits forever.
    static void set_timeout_ms(int64_t ms);
    static int64_t timeout_ms();

    class server;

private:
    server* m_server = nullptr;
    std::string m_path;
    // The socket file bound; a later server's file of the same name is
    // never removed by this one.
    uint64_t m_device = 0, m_inode = 0;
};

}  // namespace tovu
