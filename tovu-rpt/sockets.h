// Socket creation through the process-wide registry of forbidden descriptor
// numbers, the one-descriptor poll wait, numeric address helpers and the
// empty network start-up steps.
//
// A descriptor made by make_forbidden_socket keeps its number reserved:
// make_socket never returns that number while it is recorded, even when the
// descriptor was closed and the system hands the number out again. In a
// plug-in bound to a host the three registry calls go to the host through
// the x_ hooks, so one registry serves the process.
#pragma once

#include <cstdint>
#include <string>

namespace tovu {

typedef int (*socket_fn)(int family, int type, int protocol);
typedef int (*close_fn)(int descriptor);

// Creates the registry; called once right after the framework start-up.
void init_make_socket();

// A new descriptor whose number is not forbidden, or -1 with errno as the
// socket function left it. Null functions mean ::socket and ::close.
int make_socket(int family, int type, int protocol, socket_fn make = nullptr,
                close_fn close = nullptr);
// make_socket, and the number is entered in the forbidden set; -1 on failure
// (nothing entered).
int make_forbidden_socket(int family, int type, int protocol, socket_fn make = nullptr);
// Takes the number out of the forbidden set; the descriptor is not closed.
void remove_forbidden_socket(int descriptor);

// Set by a plug-in's start-up to the host's registry; null in a host.
extern __attribute__((visibility("default"))) int (*x_make_socket)(int family, int type,
                                                                   int protocol);
extern __attribute__((visibility("default"))) int (*x_make_socket2)(int family, int type,
                                                                    int protocol, socket_fn make);
extern __attribute__((visibility("default"))) int (*x_make_socket3)(int family, int type,
                                                                    int protocol, socket_fn make,
                                                                    close_fn close);
extern __attribute__((visibility("default"))) int (*x_make_forbidden_socket)(int family, int type,
                                                                             int protocol);
extern __attribute__((visibility("default"))) int (*x_make_forbidden_socket2)(int family,
                                                                              int type,
                                                                              int protocol,
                                                                              socket_fn make);
extern __attribute__((visibility("default"))) void (*x_remove_forbidden_socket)(int descriptor);

// Waits up to seconds for the descriptor: input when readable is given,
// output when writable is given. Afterwards readable = input ready or hang-up,
// writable = output possible, error = error or invalid descriptor; all false
// after a time-out. A signal resumes the wait for the time that is left (on
// the monotonic clock); any other poll failure throws the system error of
// "poll" called in "wait_for_event". A negative time-out waits without end.
void wait_for_event(int descriptor, bool* readable, bool* writable, bool* error, long seconds);

// Start-up steps with nothing to do on this platform.
void init_ssl(bool flag);
void init_util_sock();

// Numeric IPv4 and IPv6 addresses; raw forms are in network byte order.
struct ip_address {
    // Start-up step; nothing to do.
    static void init();

    // Parse a numeric address; invalid text throws "getaddrinfo error: ...".
    static void ipv4_to_raw(unsigned char out[4], const std::string& text);
    static void ipv6_to_raw(unsigned char out[16], const std::string& text);
    static std::string ipv4_from_raw(const unsigned char in[4]);
    static std::string ipv6_from_raw(const unsigned char in[16]);
    // inet_ntop; a failure throws "address_to_string_raw" / "inet_ntop".
    static std::string address_to_string_raw(bool is_ipv6, const unsigned char* raw);

    // Never throw.
    static bool is_ipv4(const std::string& text);
    static bool is_ipv6(const std::string& text);
    static bool is_ip(const std::string& text);

    // The canonical text: an IPv4-mapped IPv6 address as dotted IPv4 when
    // prefer_ipv4; text that is neither throws the IPv4 parse error.
    static std::string cleanup(const std::string& text, bool prefer_ipv4);
    // Bytes 12-15 of an IPv4-mapped address; anything else throws
    // "ipv4_from_ipv6_raw".
    static void ipv4_from_ipv6_raw(unsigned char out[4], const unsigned char in[16]);
    // The same test, returning false instead of throwing.
    static bool if_ipv4_from_ipv6_raw(unsigned char out[4], const unsigned char in[16]);
};

}  // namespace tovu
