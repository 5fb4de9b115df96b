// TCP over the byte-stream layer: the connector, the typed settings
// interface reachable through any transport that has a TCP socket beneath,
// blocking IPv4 look-ups and the network tunables.
#pragma once

#include <cstdint>
#include <string>

#include "tovu-rpt/net/netmt.h"

namespace tovu {

// The most bytes one sendmsg writes.
extern TOVU_NET_EXPORT int network_chunk;
// Resolver and connection log lines (context "NetMT UNIX").
extern TOVU_NET_EXPORT bool g_netmt_tcpip_resolver_log;

// Resolves host on the resolver pool and tries every address in the
// resolver's order, a new attempt every 500 ms while earlier ones are
// pending; the first to connect wins. Returns at once; sink later hears
// exactly one of accept and failed.
void tcp_connect(const refc_obj<i_netmt_connect_sink>& sink, const std::string& host, int port);

// Network start-up: poll threads, resolver and connector pools (called once
// by the framework start-up).
void netmt_tcpip_init();

namespace socket {
// Set by the application's start-up; set_nodelay does nothing while false.
extern TOVU_NET_EXPORT bool g_nodelay;
void set_tcp_no_delay(int descriptor, bool on);
void set_nodelay(int descriptor);
// Logs "exception: <text>" (context "socket") and returns the system error
// of errno for the caller to throw.
exception get_socket_exception(const std::string& function, const std::string& call);
exception get_socket_exception(const char* function, const char* call);
// Calls fn for every registered socket object under the global lock.
void socket_foreach(void (*fn)(int descriptor));
}  // namespace socket

namespace fd_utils {
// ioctl(FIONBIO); failure throws "set_nonblocking" / "ioctl_FIONBIO".
void set_nonblocking(int descriptor, bool on);
}  // namespace fd_utils

// Settings of a running TCP connection. Setters post to the socket's poll
// thread and return at once.
class tcp_socket_settings {
public:
    virtual ~tcp_socket_settings();
    virtual void set_send_buffer(int bytes) = 0;
    virtual void set_receive_buffer(int bytes) = 0;
    virtual void set_no_delay(bool on) = 0;
    virtual void set_keep_alive(bool on) = 0;
    virtual void set_max_send(int bytes) = 0;
    virtual void set_max_unhandled(int bytes) = 0;
};

class tcp_socket_interface : public virtual tcp_socket_settings {
public:
    // Null pointers: item not wanted. address_port is "a:p" or "[a6]:p".
    virtual void get_local_address(std::string* address, int* port, std::string* address_port) = 0;
    virtual void get_remote_address(std::string* address, int* port,
                                    std::string* address_port) = 0;
};

class i_tcp_socket_interface_handle : public virtual tcp_socket_interface,
                                      public virtual refc_obj_class {
public:
    // Serves the "tcpip::tcp..." ioctl names through iface; false (value
    // untouched) for any other name.
    static bool implement_ioctl(tcp_socket_interface* iface, const std::string& name,
                                std::string& value);
};

// The settings interface of whatever TCP socket lies beneath transport;
// throws "get_tcp_socket_interface" when there is none.
refc_obj<i_tcp_socket_interface_handle> get_tcp_socket_interface(
    const refc_obj<i_netmt_transport>& transport);

// IPv4 address (host byte order) and port.
struct tIProcessId {
    tIProcessId() = default;
    tIProcessId(uint32_t a, uint16_t p) : address(a), port(p) {}
    uint32_t address = 0;
    uint16_t port = 0;
};

// Blocking IPv4 look-ups. get_iaddr throws "Unknown host <text>".
uint32_t get_iaddr(const std::string& text);
// "host" gives default_port; "host:port" reads the port after the first ":".
tIProcessId get_hostport(const std::string& text, unsigned short default_port);

}  // namespace tovu

// 0 with the first IPv4 address (host byte order) in out, or -1.
int getAddrFromName(const std::string& host, uint32_t* out);
