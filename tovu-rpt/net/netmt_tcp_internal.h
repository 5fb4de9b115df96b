// Inside the TCP transport: poll threads (socket event listeners), the
// process-wide TCP context, per-socket and per-thread settings and the
// socket transport itself. Nothing outside tovu_net's TCP files needs this.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp.h"

struct addrinfo;

namespace tovu {

// Poll event masks by listen mode; other values give 0.
enum listen_mode : int {
    listen_read = 0,
    listen_read_write = 1,
    listen_write = 2,
    listen_idle = 3,
    listen_connect = 4,
    listen_readable = 5,
};
short listen_mode_events(int mode);

// One poll thread serving many descriptors. Descriptors are registered,
// re-armed and unregistered only on that thread; other threads post work.
class i_socket_event_listener : public virtual refc_obj_class {
public:
    class i_sink : public virtual refc_obj_class {
    public:
        // The descriptor is ready for something; try and treat would-block
        // as nothing to do.
        virtual void socket_event() = 0;
        // The poll thread could not wait any more; the registration is
        // dropped after this call.
        virtual void listener_failed(const exception& e);
    };
    class i_registration : public virtual refc_obj_class {
    public:
        virtual void change_mode(int mode) = 0;
    };

    virtual refc_obj<i_registration> listen(const refc_obj<i_sink>& sink, int descriptor,
                                            int mode) = 0;
    virtual void execute(const runnable& r) = 0;
    ~i_socket_event_listener() override;

    // A listener whose poll thread runs; throws its start error.
    static refc_obj<i_socket_event_listener> create();

    // The listener must outlive the executor value (listeners of the TCP
    // context live as long as the process).
    tovu::executor get_executor() { return executor_f<i_socket_event_listener>::make(this); }
    // Whether the calling thread is this listener's poll thread.
    virtual bool on_poll_thread() = 0;
};

// Test seam: replaces poll for every poll thread (null restores it).
using poll_fn = int (*)(struct pollfd*, unsigned long, int);
void set_listener_poll_for_test(poll_fn fn);

namespace tcpip_common {

enum setting_type : int {
    send_buffer = 0,
    receive_buffer = 1,
    max_send = 2,
    no_delay = 3,
    keep_alive = 4,
    max_unhandled = 5,
    setting_count = 6,
};
int setting_default(setting_type s);

// The six setters as one operation.
class tcp_socket_settings : public virtual tovu::tcp_socket_settings {
public:
    virtual void apply(setting_type s, int value) = 0;
    void set_send_buffer(int v) override { apply(send_buffer, v); }
    void set_receive_buffer(int v) override { apply(receive_buffer, v); }
    void set_no_delay(bool on) override { apply(no_delay, on ? 1 : 0); }
    void set_keep_alive(bool on) override { apply(keep_alive, on ? 1 : 0); }
    void set_max_send(int v) override { apply(max_send, v); }
    void set_max_unhandled(int v) override { apply(max_unhandled, v); }
};

class i_tcp_socket_apply_setting {
public:
    virtual ~i_tcp_socket_apply_setting();
    virtual void apply_setting_cb(setting_type s, int value) = 0;
};

// The per-socket store; set_option puts a changed value into effect.
class tcp_socket_apply_setting : public i_tcp_socket_apply_setting {
public:
    int get_setting(setting_type s) const;
    void apply_setting_cb(setting_type s, int value) override;
    virtual void set_option(setting_type s, int value) = 0;

private:
    bool m_set[setting_count] = {};
    int m_value[setting_count] = {};
};

// Defaults of one poll thread for its sockets; touched only there.
class tcp_socket_global_settings {
public:
    void apply_setting(setting_type s, int value, bool apply_to_existing);
    void add(i_tcp_socket_apply_setting* object);
    void remove(i_tcp_socket_apply_setting* object);

private:
    bool m_set[setting_count] = {};
    int m_value[setting_count] = {};
    std::set<i_tcp_socket_apply_setting*> m_objects;
};

// setsockopt then read back, in at most two rounds (a kernel that doubles
// the request gets half of it). A size the kernel keeps different is logged
// and kept: the connection goes on with it.
void set_buffer(int descriptor, int option, int value);

}  // namespace tcpip_common

struct tcp_thread_context {
    refc_obj<i_socket_event_listener> listener;
    tcpip_common::tcp_socket_global_settings settings;
    std::vector<iovec> iov;  // send scratch, used on the poll thread only
};

// Every thread context's defaults, reached by posting to each poll thread;
// with to_existing the value reaches live sockets too.
class global_tcp_settings : public tcpip_common::tcp_socket_settings {
public:
    explicit global_tcp_settings(bool to_existing) : m_to_existing(to_existing) {}
    void apply(tcpip_common::setting_type s, int value) override;

private:
    bool m_to_existing;
};

struct netmt_tcpip_context {
    int hardware_threads = 1;
    std::vector<std::unique_ptr<tcp_thread_context>> threads;
    std::unique_ptr<thread_pool> resolver_pool;
    std::unique_ptr<thread_pool> connector_pool;
    std::vector<refc_obj<i_socket_event_listener>> spare_listeners;
    std::unique_ptr<global_tcp_settings> settings_new;
    std::unique_ptr<global_tcp_settings> settings_all;

    tcp_thread_context& for_descriptor(int descriptor) {
        return *threads[static_cast<size_t>(descriptor) % threads.size()];
    }
};

// Built on first use (netmt_tcpip_init or the first socket), never freed.
netmt_tcpip_context& tcp_context();

extern const errlog g_netmt_log;  // "NetMT UNIX"

// Text forms used in the resolver's log lines.
std::string sockaddr_text(const sockaddr* address, socklen_t length);
std::string addrinfo_text(const addrinfo* info);
// getaddrinfo with the AI_ADDRCONFIG retry and log lines; throws
// "getaddrinfo error: ..."; the caller frees the list.
void netmt_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                       addrinfo** result, bool log);

// Makes the transport over a connected non-blocking descriptor (which it now
// owns); init runs on the socket's poll thread and registers it.
class tcp_socket_handle {
public:
    static refc_obj<i_netmt_transport> create(int descriptor);
    // On the socket's poll thread: addresses, log line, settings, listening.
    static void init(const refc_obj<i_netmt_transport>& transport, const char* label);
    // The slot the connect sink fills with the receiver of the events.
    static refc_obj<i_netmt_sink>& sink_slot(const refc_obj<i_netmt_transport>& transport);
};

// Makes a transport over a connected descriptor that did not come from
// tcp_connect (an accepted one, say) and hands it to sink as the connector
// does; label goes into the "(ok)" log line.
void tcp_adopt(int descriptor, const refc_obj<i_netmt_connect_sink>& sink, const char* label);

// Address texts of a stored socket address.
std::string address_text(const sockaddr_storage& a);
int address_port(const sockaddr_storage& a);
std::string address_port_text(const sockaddr_storage& a);

}  // namespace tovu
