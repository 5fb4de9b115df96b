// Name resolution and the TCP connector: every resolved address is tried in
// the resolver's order, a new attempt every 500 ms while earlier ones wait,
// and the first to connect wins.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/fmt.h"
#include "tovu-rpt/net/netmt_tcp_internal.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/timer.h"

namespace tovu {

bool g_netmt_tcpip_resolver_log = true;
const errlog g_netmt_log("NetMT UNIX");

namespace {

std::string hex(unsigned long v) { return "0x" + fnum<unsigned long>(v, 16, '0', 0); }

}  // namespace

std::string sockaddr_text(const sockaddr* address, socklen_t length) {
    if (!address || length == 0) return "{}";
    std::string s = "{ss_family=";
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        s += "AF_INET6,sin6_addr=" +
             ip_address::address_to_string_raw(true,
                                               reinterpret_cast<const unsigned char*>(&a->sin6_addr)) +
             ",sin6_port=" + stringify(ntohs(a->sin6_port)) +
             ",sin6_flowinfo=" + hex(a->sin6_flowinfo) + ",sin6_scope_id=" + hex(a->sin6_scope_id);
    } else if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        s += "AF_INET,sin_addr=" +
             ip_address::address_to_string_raw(false,
                                               reinterpret_cast<const unsigned char*>(&a->sin_addr)) +
             ",sin_port=" + stringify(ntohs(a->sin_port));
    } else {
        s += hex(address->sa_family);
    }
    return s + "}";
}

std::string addrinfo_text(const addrinfo* info) {
    if (!info) return "(null)";
    static const struct {
        int flag;
        const char* name;
    } flags[] = {{AI_PASSIVE, "AI_PASSIVE"},         {AI_CANONNAME, "AI_CANONNAME"},
                 {AI_NUMERICHOST, "AI_NUMERICHOST"}, {AI_NUMERICSERV, "AI_NUMERICSERV"},
                 {AI_V4MAPPED, "AI_V4MAPPED"},       {AI_ALL, "AI_ALL"},
                 {AI_ADDRCONFIG, "AI_ADDRCONFIG"}};
    std::string s = "{ai_flags=";
    unsigned rest = static_cast<unsigned>(info->ai_flags);
    bool any = false;
    for (const auto& f : flags) {
        if (!(rest & static_cast<unsigned>(f.flag))) continue;
        if (any) s += "|";
        s += f.name;
        any = true;
        rest &= ~static_cast<unsigned>(f.flag);
    }
    if (rest || !any) {
        if (any) s += "|";
        s += hex(rest);
    }
    s += ",ai_family=";
    switch (info->ai_family) {
        case AF_INET6: s += "AF_INET6"; break;
        case AF_INET: s += "AF_INET"; break;
        case AF_UNSPEC: s += "AF_UNSPEC"; break;
        default: s += hex(static_cast<unsigned>(info->ai_family));
    }
    s += ",ai_socktype=";
    switch (info->ai_socktype) {
        case SOCK_STREAM: s += "SOCK_STREAM"; break;
        case SOCK_DGRAM: s += "SOCK_DGRAM"; break;
        default: s += hex(static_cast<unsigned>(info->ai_socktype));
    }
    s += ",ai_protocol=";
    switch (info->ai_protocol) {
        case IPPROTO_TCP: s += "IPPROTO_TCP"; break;
        case IPPROTO_UDP: s += "IPPROTO_UDP"; break;
        default: s += hex(static_cast<unsigned>(info->ai_protocol));
    }
    s += ",ai_addr=" + sockaddr_text(info->ai_addr, info->ai_addr ? info->ai_addrlen : 0);
    s += ",ai_canonname=[" + std::string(info->ai_canonname ? info->ai_canonname : "") + "]}";
    return s;
}

void netmt_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                       addrinfo** result, bool log) {
    const bool logging = log && g_netmt_tcpip_resolver_log;
    if (logging)
        g_netmt_log.fmt_verbose("getaddrinfo node=[%1%] service=%2% hints=%3%", node, service,
                                addrinfo_text(hints));
    const int rc = ::getaddrinfo(node, service, hints, result);
    if (rc != 0) {
        if (hints && (hints->ai_flags & AI_ADDRCONFIG)) {
            if (logging)
                g_netmt_log.fmt_verbose("... error %1%, retrying without AI_ADDRCONFIG", rc);
            addrinfo h = *hints;
            h.ai_flags &= ~AI_ADDRCONFIG;
            netmt_getaddrinfo(node, service, &h, result, log);
            return;
        }
        std::string text = "getaddrinfo error: " + stringify(rc);
        const char* t = ::gai_strerror(rc);
        if (t && *t) text += std::string(" '") + t + "'";
        throw exception(text);
    }
    if (logging)
        for (const addrinfo* a = *result; a; a = a->ai_next)
            g_netmt_log.fmt_verbose("... %1%", addrinfo_text(a));
}

// ---------------------------------------------------------------------------
// The connector

namespace {

// On the transport's poll thread: init, then the sink gets the transport
// and fills the transport's sink slot.
void hand_over(const refc_obj<i_netmt_transport>& transport,
               const refc_obj<i_netmt_connect_sink>& sink, const char* label) {
    struct task {
        refc_obj<i_netmt_transport> transport;
        refc_obj<i_netmt_connect_sink> sink;
        const char* label;
        void run() {
            try {
                tcp_socket_handle::init(transport, label);
            } catch (const exception& e) {
                try {
                    sink->failed(e);
                } catch (...) {
                    g_netmt_log.caught("failed");
                }
                return;
            }
            try {
                sink->accept(transport, tcp_socket_handle::sink_slot(transport));
            } catch (...) {
                g_netmt_log.caught("accept");
            }
        }
    };
    transport->executor().execute(runnable_f<task>::make(new task{transport, sink, label}));
}

class connector : public refc_obj_class {
public:
    connector(addrinfo* list, const refc_obj<i_netmt_connect_sink>& sink)
        : m_executor(tcp_context().connector_pool->get_executor()),
          m_addresses(list),
          m_next(list),
          m_sink(sink) {}
    ~connector() override {
        if (m_addresses) ::freeaddrinfo(m_addresses);
    }

    // Runs f(connector) on the serialising executor.
    template <class F>
    void post(F f) {
        struct task {
            refc_obj<connector> self;
            F f;
            void run() { f(*self); }
        };
        m_executor.execute(runnable_f<task>::make(new task{refc_obj<connector>(this), f}));
    }

    void start_new();
    void attempt_failed(const exception& e);
    void attempt_connected(const refc_obj<i_netmt_transport>& transport);

private:
    void check_finished() {
        if (m_finished || m_next || m_pending > 0) return;
        m_finished = true;
        try {
            m_sink->failed(m_has_error ? m_first_error
                                       : exception("failed to start connection to any of the "
                                                   "addresses provided by getaddrinfo"));
        } catch (...) {
            g_netmt_log.caught("failed");
        }
    }
    void keep_error(const exception& e) {
        if (m_has_error) return;
        m_has_error = true;
        m_first_error = e;
    }
    void cancel_timer() {
        try {
            cancel_task(m_timer_id);
        } catch (...) {
            // Best effort: it is being given up either way.
        }
        m_timer_id = -1;
    }

    queued_executor m_executor;
    addrinfo* m_addresses;
    addrinfo* m_next;
    refc_obj<i_netmt_connect_sink> m_sink;
    int64_t m_timer_id = -1;
    bool m_has_error = false;
    exception m_first_error;
    int m_pending = 0;
    bool m_finished = false;
};

// One connection attempt, waiting on its poll thread.
class wait_for_connect : public i_socket_event_listener::i_sink {
public:
    wait_for_connect(int fd, connector* c)
        : m_fd(fd), m_context(&tcp_context().for_descriptor(fd)), m_connector(c) {}
    ~wait_for_connect() override {
        if (m_fd >= 0) ::close(m_fd);
    }

    void arm(bool in_progress) {
        struct task {
            refc_obj<wait_for_connect> self;
            bool in_progress;
            void run() {
                if (!in_progress) {
                    self->socket_event();
                    return;
                }
                try {
                    self->m_registration = self->m_context->listener->listen(
                        refc_obj<i_sink>(self.get()), self->m_fd, listen_connect);
                } catch (const exception& e) {
                    self->report_failure(e);
                }
            }
        };
        m_context->listener->execute(runnable_f<task>::make(
            new task{refc_obj<wait_for_connect>(this), in_progress}));
    }

    void socket_event() override {
        refc_obj<wait_for_connect> self(this);
        m_registration.reset();
        if (!m_connector) return;
        try {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                throw exception::system_error("socket_error", "getsockopt_SO_ERROR");
            if (err != 0)
                throw exception::system_error("socket_event", "connect",
                                              stringify(err) + ", " + safe_strerror(err));
            refc_obj<i_netmt_transport> transport = tcp_socket_handle::create(m_fd);
            m_fd = -1;
            refc_obj<connector> c = std::move(m_connector);
            c->post([transport](connector& cn) { cn.attempt_connected(transport); });
        } catch (const exception& e) {
            report_failure(e);
        } catch (...) {
            report_failure(exception::function("socket_event"));
        }
    }
    void listener_failed(const exception& e) override {
        refc_obj<wait_for_connect> self(this);
        m_registration.reset();
        report_failure(e);
    }

private:
    void report_failure(const exception& e) {
        refc_obj<connector> c = std::move(m_connector);
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (c) c->post([e](connector& cn) { cn.attempt_failed(e); });
    }

    int m_fd;
    tcp_thread_context* m_context;
    refc_obj<connector> m_connector;
    refc_obj<i_socket_event_listener::i_registration> m_registration;
};

void connector::start_new() {
    check_finished();
    if (m_finished || !m_next) return;
    addrinfo* entry = m_next;
    m_next = m_next->ai_next;
    try {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC,
                                entry->ai_protocol);
        if (fd < 0) throw exception::system_error("start_new", "socket");
        refc_obj<wait_for_connect> attempt(new wait_for_connect(fd, this));
        fd_utils::set_nonblocking(fd, true);
        // Small writes (negotiation, calls, pings) go at once once the
        // application asked for it; Nagle would hold them for the peer's
        // delayed acknowledgement.
        socket::set_nodelay(fd);
        if (g_netmt_tcpip_resolver_log)
            g_netmt_log.fmt_verbose("connect %1%", sockaddr_text(entry->ai_addr, entry->ai_addrlen));
        int r;
        do {
            r = ::connect(fd, entry->ai_addr, entry->ai_addrlen);
        } while (r != 0 && errno == EINTR);
        if (r != 0 && errno != EINPROGRESS) throw exception::system_error("start_new", "connect");
        attempt->arm(r != 0);
        ++m_pending;
        struct next_start {
            refc_obj<connector> self;
            void run() { self->start_new(); }
        };
        cancel_timer();
        schedule_task_executor(&m_timer_id, relative_time() + 500, at_time,
                               m_executor.get_executor(),
                               runnable_f<next_start>::make(new next_start{refc_obj<connector>(this)}));
    } catch (const exception& e) {
        keep_error(e);
        post([](connector& c) { c.start_new(); });
    }
}

void connector::attempt_failed(const exception& e) {
    --m_pending;
    keep_error(e);
    check_finished();
    if (!m_finished && m_next && m_pending == 0) {
        cancel_timer();
        start_new();
    }
}

void connector::attempt_connected(const refc_obj<i_netmt_transport>& transport) {
    --m_pending;
    if (m_finished) return;  // the transport goes, closing its descriptor
    m_finished = true;
    cancel_timer();
    hand_over(transport, m_sink, "connect");
}

}  // namespace

void tcp_connect(const refc_obj<i_netmt_connect_sink>& sink, const std::string& host, int port) {
    struct request {
        refc_obj<i_netmt_connect_sink> sink;
        std::string host;
        int port;
        void run() {
            addrinfo* list = nullptr;
            try {
                addrinfo hints{};
                hints.ai_flags = AI_ADDRCONFIG;
                hints.ai_family = AF_UNSPEC;
                hints.ai_socktype = SOCK_STREAM;
                hints.ai_protocol = IPPROTO_TCP;
                const std::string service = stringify(port);
                netmt_getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints,
                                  &list, true);
            } catch (const exception& e) {
                fail(e);
                return;
            } catch (...) {
                fail(exception::function("run"));
                return;
            }
            refc_obj<connector> c(new connector(list, sink));
            c->post([](connector& cn) { cn.start_new(); });
        }
        void fail(const exception& e) {
            try {
                sink->failed(e);
            } catch (...) {
                g_netmt_log.caught("failed");
            }
        }
    };
    tcp_context().resolver_pool->execute(
        runnable_f<request>::make(new request{sink, host, port}));
}

void tcp_adopt(int descriptor, const refc_obj<i_netmt_connect_sink>& sink, const char* label) {
    fd_utils::set_nonblocking(descriptor, true);
    hand_over(tcp_socket_handle::create(descriptor), sink, label);
}

// ---------------------------------------------------------------------------
// Blocking IPv4 look-ups

}  // namespace tovu

int getAddrFromName(const std::string& host, uint32_t* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return -1;
    const auto* a = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    *out = ntohl(a->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return 0;
}

namespace tovu {

uint32_t get_iaddr(const std::string& text) {
    uint32_t address = 0;
    if (text.empty() || getAddrFromName(text, &address) != 0)
        throw exception("Unknown host " + text);
    return address;
}

tIProcessId get_hostport(const std::string& text, unsigned short default_port) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return tIProcessId(get_iaddr(text), default_port);
    return tIProcessId(get_iaddr(text.substr(0, colon)),
                       destringify<unsigned short>(text.substr(colon + 1)));
}

}  // namespace tovu
