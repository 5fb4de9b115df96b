#include "tovu-rpt/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/fmt.h"
#include "tovu-rpt/threads.h"

namespace tovu {

int (*x_make_socket)(int, int, int) = nullptr;
int (*x_make_socket2)(int, int, int, socket_fn) = nullptr;
int (*x_make_socket3)(int, int, int, socket_fn, close_fn) = nullptr;
int (*x_make_forbidden_socket)(int, int, int) = nullptr;
int (*x_make_forbidden_socket2)(int, int, int, socket_fn) = nullptr;
void (*x_remove_forbidden_socket)(int) = nullptr;

namespace {

struct socket_registry {
    rec_mutex mutex;
    std::set<int> forbidden;
};

socket_registry* g_registry = nullptr;
std::once_flag g_registry_once;

// Start-up creates the registry; a caller that comes first (a tool, a test)
// gets it created here instead of crashing.
socket_registry& registry() {
    std::call_once(g_registry_once, [] { g_registry = new socket_registry(); });
    return *g_registry;
}

int system_socket(int family, int type, int protocol) { return ::socket(family, type, protocol); }
int system_close(int descriptor) { return ::close(descriptor); }

void close_kept(const std::vector<int>& kept, close_fn closer) {
    const int saved = errno;
    for (const int fd : kept)
        closer(fd);
    errno = saved;
}

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A numeric address of the family into raw (4 or 16 bytes), through the
// resolver without name look-ups.
void numeric_to_raw(int family, const std::string& text, unsigned char* raw) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = family;
    struct addrinfo* result = nullptr;
    // An embedded NUL would let the resolver see only a prefix of the text.
    const int rc = text.find('\0') != std::string::npos
                       ? EAI_NONAME
                       : getaddrinfo(text.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        std::string message = "getaddrinfo error: " + stringify(rc);
        const char* reason = gai_strerror(rc);
        if (reason && *reason)
            message += std::string(" '") + reason + "'";
        throw exception(message);
    }
    bool found = false;
    for (struct addrinfo* ai = result; ai && !found; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && family == AF_INET && ai->ai_addr) {
            std::memcpy(raw, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
            found = true;
        } else if (ai->ai_family == AF_INET6 && family == AF_INET6 && ai->ai_addr) {
            std::memcpy(raw, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
            found = true;
        }
    }
    freeaddrinfo(result);
    if (!found)
        throw exception(std::string("getaddrinfo error: ") + stringify(EAI_NONAME));
}

const unsigned char k_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

void init_make_socket() { registry(); }

int make_socket(int family, int type, int protocol, socket_fn make, close_fn closer) {
    if (!make)
        make = system_socket;
    if (!closer)
        closer = system_close;
    if (x_make_socket3)
        return x_make_socket3(family, type, protocol, make, closer);
    if (x_make_socket2)
        return x_make_socket2(family, type, protocol, make);
    if (x_make_socket)
        return x_make_socket(family, type, protocol);

    socket_registry& reg = registry();
    rec_lock lock(reg.mutex);
    std::vector<int> kept;
    for (;;) {
        const int fd = make(family, type, protocol);
        if (fd == -1) {
            close_kept(kept, closer);
            return -1;
        }
        if (reg.forbidden.count(fd) == 0) {
            close_kept(kept, closer);
            return fd;
        }
        kept.push_back(fd);
    }
}

int make_forbidden_socket(int family, int type, int protocol, socket_fn make) {
    if (x_make_forbidden_socket2)
        return x_make_forbidden_socket2(family, type, protocol, make ? make : system_socket);
    if (x_make_forbidden_socket)
        return x_make_forbidden_socket(family, type, protocol);

    socket_registry& reg = registry();
    rec_lock lock(reg.mutex);
    const int fd = make_socket(family, type, protocol, make, nullptr);
    if (fd != -1)
        reg.forbidden.insert(fd);
    return fd;
}

void remove_forbidden_socket(int descriptor) {
    if (x_remove_forbidden_socket) {
        x_remove_forbidden_socket(descriptor);
        return;
    }
    socket_registry& reg = registry();
    rec_lock lock(reg.mutex);
    reg.forbidden.erase(descriptor);
}

void wait_for_event(int descriptor, bool* readable, bool* writable, bool* error, long seconds) {
    struct pollfd p;
    p.fd = descriptor;
    p.events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    p.revents = 0;
    const long long total =
        seconds < 0 ? -1 : (seconds > INT_MAX / 1000 ? INT_MAX : static_cast<long long>(seconds) * 1000);
    // A signal restarts the wait for the time that is left, not the whole
    // time-out again: a steady stream of signals (SIGCHLD from children) must
    // not stretch the wait without end.
    const int64_t deadline = total < 0 ? 0 : monotonic_ms() + total;
    int rc;
    for (;;) {
        long long timeout = total;
        if (total >= 0) {
            timeout = deadline - monotonic_ms();
            if (timeout < 0)
                timeout = 0;
        }
        rc = poll(&p, 1, static_cast<int>(timeout));
        if (rc >= 0)
            break;
        if (errno != EINTR)
            throw exception::system_error("wait_for_event", "poll");
    }
    const short ev = rc == 0 ? 0 : p.revents;
    if (readable)
        *readable = (ev & (POLLIN | POLLHUP)) != 0;
    if (writable)
        *writable = (ev & POLLOUT) != 0;
    if (error)
        *error = (ev & (POLLERR | POLLNVAL)) != 0;
}

void init_ssl(bool) {}

void init_util_sock() {}

void ip_address::init() {}

void ip_address::ipv4_to_raw(unsigned char out[4], const std::string& text) {
    numeric_to_raw(AF_INET, text, out);
}

void ip_address::ipv6_to_raw(unsigned char out[16], const std::string& text) {
    numeric_to_raw(AF_INET6, text, out);
}

std::string ip_address::ipv4_from_raw(const unsigned char in[4]) {
    return address_to_string_raw(false, in);
}

std::string ip_address::ipv6_from_raw(const unsigned char in[16]) {
    return address_to_string_raw(true, in);
}

std::string ip_address::address_to_string_raw(bool is_ipv6, const unsigned char* raw) {
    char buf[46];
    if (!inet_ntop(is_ipv6 ? AF_INET6 : AF_INET, raw, buf, is_ipv6 ? 46 : 16))
        throw exception::system_error("address_to_string_raw", "inet_ntop");
    return buf;
}

bool ip_address::is_ipv4(const std::string& text) {
    try {
        unsigned char raw[4];
        ipv4_to_raw(raw, text);
        return true;
    } catch (...) {
        return false;
    }
}

bool ip_address::is_ipv6(const std::string& text) {
    try {
        unsigned char raw[16];
        ipv6_to_raw(raw, text);
        return true;
    } catch (...) {
        return false;
    }
}

bool ip_address::is_ip(const std::string& text) { return is_ipv4(text) || is_ipv6(text); }

std::string ip_address::cleanup(const std::string& text, bool prefer_ipv4) {
    unsigned char raw4[4];
    if (is_ipv6(text)) {
        unsigned char raw6[16];
        ipv6_to_raw(raw6, text);
        if (prefer_ipv4 && if_ipv4_from_ipv6_raw(raw4, raw6))
            return ipv4_from_raw(raw4);
        return ipv6_from_raw(raw6);
    }
    ipv4_to_raw(raw4, text);
    return ipv4_from_raw(raw4);
}

void ip_address::ipv4_from_ipv6_raw(unsigned char out[4], const unsigned char in[16]) {
    if (!if_ipv4_from_ipv6_raw(out, in))
        throw exception::function("ipv4_from_ipv6_raw");
}

bool ip_address::if_ipv4_from_ipv6_raw(unsigned char out[4], const unsigned char in[16]) {
    if (std::memcmp(in, k_mapped_prefix, sizeof k_mapped_prefix) != 0)
        return false;
    std::memcpy(out, in + 12, 4);
    return true;
}

}  // namespace tovu
