// TCP settings: the per-socket store, per-thread defaults, buffer sizes, the
// ioctl vocabulary and the typed interface over any transport.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>

#include "tovu-rpt/fmt.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp_internal.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/tovu_packet.h"

namespace tovu {

tcp_socket_settings::~tcp_socket_settings() = default;

namespace tcpip_common {

int setting_default(setting_type s) {
    switch (s) {
        case send_buffer:
        case receive_buffer:
            return 131072;
        case max_send:
            return INT_MAX;
        case max_unhandled:
            return 524288;
        default:
            return 0;
    }
}

i_tcp_socket_apply_setting::~i_tcp_socket_apply_setting() = default;

int tcp_socket_apply_setting::get_setting(setting_type s) const {
    if (s < 0 || s >= setting_count) return 0;
    return m_set[s] ? m_value[s] : setting_default(s);
}

void tcp_socket_apply_setting::apply_setting_cb(setting_type s, int value) {
    if (s < 0 || s >= setting_count) return;
    if (m_set[s] && m_value[s] == value) return;
    m_set[s] = true;
    m_value[s] = value;
    set_option(s, value);
}

void tcp_socket_global_settings::apply_setting(setting_type s, int value, bool to_existing) {
    if (s < 0 || s >= setting_count) return;
    m_set[s] = true;
    m_value[s] = value;
    if (!to_existing) return;
    for (i_tcp_socket_apply_setting* o : m_objects) {
        try {
            o->apply_setting_cb(s, value);
        } catch (...) {
            tovu::errlog("tcp_settings").caught("apply_setting_cb");
        }
    }
}

void tcp_socket_global_settings::add(i_tcp_socket_apply_setting* object) {
    m_objects.insert(object);
    for (int s = 0; s < setting_count; ++s) {
        if (!m_set[s]) continue;
        try {
            object->apply_setting_cb(static_cast<setting_type>(s), m_value[s]);
        } catch (...) {
            tovu::errlog("tcp_settings").caught("apply_setting_cb");
        }
    }
}

void tcp_socket_global_settings::remove(i_tcp_socket_apply_setting* object) {
    m_objects.erase(object);
}

namespace {
const errlog g_settings_log("tcp settings");

int read_buffer(int descriptor, int option) {
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(descriptor, SOL_SOCKET, option, &v, &len) != 0)
        throw exception::system_error(
            "get_buffer", option == SO_SNDBUF ? "getsockopt_SO_SNDBUF" : "getsockopt_SO_RCVBUF");
    return v;
}

void write_buffer(int descriptor, int option, int v) {
    if (::setsockopt(descriptor, SOL_SOCKET, option, &v, sizeof v) != 0)
        throw exception::system_error(
            "set_buffer", option == SO_SNDBUF ? "setsockopt_SO_SNDBUF" : "setsockopt_SO_RCVBUF");
}
}  // namespace

void set_buffer(int descriptor, int option, int value) {
    write_buffer(descriptor, option, value);
    const int first = read_buffer(descriptor, option);
    if (first == value) return;
    if (first > 0) {
        const int request = static_cast<int>(double(value) * double(value) / double(first));
        write_buffer(descriptor, option, request);
        if (read_buffer(descriptor, option) == value) return;
    }
    // Linux keeps buffers between a floor and twice its maximum: a size
    // outside them cannot be met, and ending the connection for it would
    // help nobody. Ask once more for the size itself and keep what we get.
    write_buffer(descriptor, option, value);
    g_settings_log.fmt_verbose("%1% %2% kept at %3% by the system",
                               option == SO_SNDBUF ? "SO_SNDBUF" : "SO_RCVBUF", value,
                               read_buffer(descriptor, option));
}

}  // namespace tcpip_common

void global_tcp_settings::apply(tcpip_common::setting_type s, int value) {
    struct task {
        tcp_thread_context* context;
        tcpip_common::setting_type s;
        int value;
        bool to_existing;
        void run() {
            try {
                context->settings.apply_setting(s, value, to_existing);
            } catch (...) {
                tcpip_common::g_settings_log.caught("apply_setting");
            }
        }
    };
    for (auto& t : tcp_context().threads)
        t->listener->execute(runnable_f<task>::make(new task{t.get(), s, value, m_to_existing}));
}

// ---------------------------------------------------------------------------
// Address texts

std::string address_text(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return ip_address::address_to_string_raw(
            false, reinterpret_cast<const unsigned char*>(
                       &reinterpret_cast<const sockaddr_in&>(a).sin_addr));
    if (a.ss_family == AF_INET6)
        return ip_address::address_to_string_raw(
            true, reinterpret_cast<const unsigned char*>(
                      &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr));
    throw exception::function("get_address");
}

int address_port(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    throw exception::function("get_port");
}

std::string address_port_text(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return address_text(a) + ":" + stringify(address_port(a));
    if (a.ss_family == AF_INET6)
        return "[" + address_text(a) + "]:" + stringify(address_port(a));
    throw exception::function("get_addressport");
}

// ---------------------------------------------------------------------------
// The ioctl vocabulary

namespace {

const std::string tcp_prefix = "tcpip::tcp::";

struct setter_name {
    const char* name;
    tcpip_common::setting_type setting;
};
const setter_name setters[] = {
    {"set_send_buffer", tcpip_common::send_buffer},
    {"set_receive_buffer", tcpip_common::receive_buffer},
    {"set_no_delay", tcpip_common::no_delay},
    {"set_keep_alive", tcpip_common::keep_alive},
    {"set_max_send", tcpip_common::max_send},
    {"set_max_unhandled", tcpip_common::max_unhandled},
};

void call_setter(tcp_socket_settings* s, tcpip_common::setting_type setting, int v) {
    switch (setting) {
        case tcpip_common::send_buffer:
            s->set_send_buffer(v);
            break;
        case tcpip_common::receive_buffer:
            s->set_receive_buffer(v);
            break;
        case tcpip_common::no_delay:
            s->set_no_delay(v != 0);
            break;
        case tcpip_common::keep_alive:
            s->set_keep_alive(v != 0);
            break;
        case tcpip_common::max_send:
            s->set_max_send(v);
            break;
        default:
            s->set_max_unhandled(v);
            break;
    }
}

bool starts(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

bool i_tcp_socket_interface_handle::implement_ioctl(tcp_socket_interface* iface,
                                                    const std::string& name, std::string& value) {
    if (name == "tcpip::tcp") {
        value = "1";
        return true;
    }
    if (!starts(name, tcp_prefix)) return false;
    const std::string rest = name.substr(tcp_prefix.size());
    for (const setter_name& s : setters) {
        const std::string p = std::string(s.name) + "::";
        if (starts(rest, p)) {
            call_setter(iface, s.setting, destringify<int>(rest.substr(p.size())));
            value = "1";
            return true;
        }
    }
    const bool local = starts(rest, "get_local_address::");
    if (local || starts(rest, "get_remote_address::")) {
        const int f = destringify<int>(rest.substr(rest.find("::") + 2));
        std::string address, address_port;
        int port = 0;
        if (local)
            iface->get_local_address(&address, &port, &address_port);
        else
            iface->get_remote_address(&address, &port, &address_port);
        value.clear();
        if (f & 1) tovu_packet<std::string>::push(value, address);
        if (f & 2) tovu_packet<int>::push(value, port);
        if (f & 4) tovu_packet<std::string>::push(value, address_port);
        return true;
    }
    return false;
}

namespace {

class tcp_iface : public i_tcp_socket_interface_handle {
public:
    explicit tcp_iface(const refc_obj<i_netmt_transport>& t) : m_transport(t) {}

    void set_send_buffer(int v) override { set("set_send_buffer", v); }
    void set_receive_buffer(int v) override { set("set_receive_buffer", v); }
    void set_no_delay(bool on) override { set("set_no_delay", on ? 1 : 0); }
    void set_keep_alive(bool on) override { set("set_keep_alive", on ? 1 : 0); }
    void set_max_send(int v) override { set("set_max_send", v); }
    void set_max_unhandled(int v) override { set("set_max_unhandled", v); }

    void get_local_address(std::string* a, int* p, std::string* ap) override {
        get("get_local_address", a, p, ap);
    }
    void get_remote_address(std::string* a, int* p, std::string* ap) override {
        get("get_remote_address", a, p, ap);
    }

private:
    void set(const char* name, int v) {
        std::string result;
        m_transport->ioctl(tcp_prefix + name + "::" + stringify(v), result);
        if (result.empty()) throw exception::function(name);
    }
    void get(const char* name, std::string* a, int* p, std::string* ap) {
        const int f = (a ? 1 : 0) | (p ? 2 : 0) | (ap ? 4 : 0);
        std::string result;
        m_transport->ioctl(tcp_prefix + name + "::" + stringify(f), result);
        std::string s;
        int port = 0;
        if (ap) tovu_packet<std::string>::pop(result, *ap);
        if (p) {
            tovu_packet<int>::pop(result, port);
            *p = port;
        }
        if (a) tovu_packet<std::string>::pop(result, *a);
    }

    refc_obj<i_netmt_transport> m_transport;
};

}  // namespace

refc_obj<i_tcp_socket_interface_handle> get_tcp_socket_interface(
    const refc_obj<i_netmt_transport>& transport) {
    std::string result;
    transport->ioctl("tcpip::tcp", result);
    if (result.empty()) throw exception::function("get_tcp_socket_interface");
    return refc_obj<i_tcp_socket_interface_handle>(new tcp_iface(transport));
}

}  // namespace tovu
