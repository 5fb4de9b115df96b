#include "tovu-rpt/net/rpt_mux.h"

#include <cctype>
#include <cstdio>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/net/conn_targets.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_hostport.h"
#include "tovu-rpt/net/rpt_channel.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/url.h"

namespace tovu {

namespace {

const errlog g_log("MUXV");
const errlog g_disconnect_log("tovu::rptMux::disconnect");

// Plaintext sealed into one channel-1 frame: sixteen full TLS records.
const int k_sealed_piece = 16 * 16384;

typedef std::map<std::string, std::string> string_map;

// One configuration path component made of a name from the answer or the
// options: nothing that could climb out of or split the path survives.
// The service of an additional target "<number>:<service>/<rest>".
bool additional_service(const std::string& text, std::string& service) {
    const size_t slash = text.find('/');
    const size_t colon = text.find(':');
    if (slash == std::string::npos || colon == std::string::npos || colon > slash)
        return false;
    long long number = 0;
    if (std::sscanf(text.substr(0, colon).c_str(), "%lld", &number) != 1)
        return false;
    service = text.substr(colon + 1, slash - colon - 1);
    return true;
}

std::string value_of(const string_map& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

std::string hex_of(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes)
        xstd::push_hexchar(out, c);
    return out;
}

// "Service-Here": 0 or 1; anything else counts as -1.
int service_here_of(const std::string& text) {
    int value = -1;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%d%c", &value, &extra) != 1 || value < 0 || value > 1)
        return -1;
    return value;
}

netbuf control_message(const char* command, netbuf fields = netbuf()) {
    tovu_packet<std::string>::push(fields, std::string(command));
    return fields;
}

}  // namespace


rptMuxSink::~rptMuxSink() = default;

rptMux::rptMux(object<rptMuxSink> sink, std::string original_target, std::string target,
               std::string additional_target, std::string packed_keys, xstd::StorageLocation location,
               std::string connection_service)
    : m_sink(std::move(sink)),
      m_original_target(std::move(original_target)),
      m_target(std::move(target)),
      m_additional_target(std::move(additional_target)),
      m_connection_service(std::move(connection_service)),
      m_location(location) {
    m_answer.is_request = false;
    if (!packed_keys.empty()) {
        netbuf packed = netbuf::from_string(packed_keys);
        tovu_packet<string_map>::pop(packed, m_keys);
    }
}

rptMux::~rptMux() = default;

void rptMux::allow_georeconnect() {
    framework_lock lock;
    m_georeconnect_allowed = true;
}

void rptMux::allow_servicereconnect(const std::string& service_name, bool no_reverse_proxy) {
    framework_lock lock;
    m_service_name = service_name;
    m_no_reverse_proxy = no_reverse_proxy;
}

// The pinned server certificate belongs to the target the user configured:
// the answer that would otherwise name the grid arrives unauthenticated.
std::string rptMux::pin_path() const {
    std::string component = m_original_target.empty() ? m_target : m_original_target;
    connection_def::fix_reg_conf(component);
    return "Server pins\\" + component + "\\key_cs";
}

std::string rptMux::build_request() {
    std::string r = "MUXV2 / HTTP/1.0\r\n";
    if (m_mode == at_ssl_strict) {
        r += "Connection-Data: SSL\r\n";
        m_keys.clear();
    } else {
        r += "Connection-Data: 1\r\n";
    }
    r += "Udp-Service-Access: 1\r\n";
    if (m_georeconnect_allowed) {
        int lb = 0;
        std::string copy = m_target;
        if (extract_lb_server(lb, copy)) {
            g_log.fmt_verbose("not using georeconnect, target [%1%] is a LB server address", m_target);
            m_georeconnect_allowed = false;
        } else if (m_target.find('*') == std::string::npos) {
            g_log.fmt_verbose("not using georeconnect, target [%1%] has no wildcard", m_target);
            m_georeconnect_allowed = false;
        } else if (m_target.compare(0, 6, "server") == 0 && m_target.size() >= 7 &&
                   std::isdigit(static_cast<unsigned char>(m_target[6]))) {
            g_log.fmt_verbose("not using georeconnect, target [%1%] is a server address", m_target);
            m_georeconnect_allowed = false;
        } else {
            std::string ip = my_saved_ip(m_original_target);
            if (!ip_address::is_ip(ip))
                ip = "?";
            r += "Check-Last-Public-Ip: " + ip + "\r\n";
            g_log.fmt_verbose("sending last public IP [%1%] to be checked for georeconnect", ip);
        }
    } else {
        g_log.fmt_verbose("georeconnect is disabled");
    }
    if (!m_service_name.empty())
        r += "Service-Address: " + m_service_name + "\r\n";
    std::string service;
    if (additional_service(m_additional_target, service))
        r += "Service: " + service + "\r\n";
    r += "Connection-Target-Original: " + m_original_target + "\r\n";
    r += "Connection-Target: " + m_target + "\r\n";
    if (!m_connection_service.empty())
        r += "Connection-Service: " + m_connection_service + "\r\n";
    if (!m_connection_service.empty() && !m_service_name.empty() && m_no_reverse_proxy)
        r += "Connection-No-Reverse-Proxy: 1\r\n";
    r += "Lb-Support: 1\r\n\r\n";
    return r;
}

void rptMux::start_and_wait(object<rptTransport> transport, long timeout_seconds, at_ssl_mode mode) {
    std::string request;
    {
        framework_lock lock;
        m_mode = mode;
        m_transport = transport;
        request = build_request();
    }
    g_log.fmt_verbose("sending request: [%1%]", request);
    transport->send(netbuf::from_string(request));

    m_answer_sem.wait_ms(int64_t(timeout_seconds) * 1000);
    std::string digest;
    {
        framework_lock lock;
        if (!m_answer_received || !m_answer_accepted)
            throw m_failure.empty() ? exception::function("start_and_wait") : exception(m_failure);
        if (!m_redirect_address.empty())
            throw servicereconnect(m_redirect_address, m_redirect_ports);
        if (m_georeconnect_signalled)
            throw georeconnect();
        if (m_mode == at_ssl_strict)
            return;
        digest = value_of(m_keys, "key_hash");
        if (!digest.empty()) {
            g_log.fmt_verbose("connection keys: predefined key_hash=[%1%]", hex_of(digest));
        } else if (m_grid && !(digest = m_grid->get_grid_setting("key_hash")).empty()) {
            g_log.fmt_verbose("connection keys: cached key_hash=[%1%]", hex_of(digest));
        } else {
            g_log.fmt_verbose("connection keys: no predefined or cached key_hash");
        }
    }
    netbuf fields;
    tovu_packet<std::string>::push(fields, digest);
    send(0, control_message("connection-keys", fields), false);

    const int64_t start = relative_time();
    for (;;) {
        m_keys_sem.wait_ms(7000);
        const int64_t now = relative_time();
        framework_lock lock;
        if (m_keys_done)
            return;
        // Why the multiplexer ended, when it knows: a refused certificate
        // is not a network failure.
        if (!m_transport)
            throw m_failure.empty() ? exception::function("start_and_wait") : exception(m_failure);
        if (m_transport->last_received() + 15000 < now || start + 120000 < now) {
            g_log.fmt_verbose("SSL handshake timeout");
            throw exception::function("start_and_wait");
        }
        g_log.fmt_verbose("waiting for SSL handshake to complete...");
        send(0, control_message("ping-stealth"), true);
    }
}

netbuf rptMux::pack_pkt(unsigned long long channel, const netbuf& data) {
    netbuf out(data);
    vint_push(out, channel, false);
    vint_push(out, static_cast<unsigned long long>(out.size()), false);
    return out;
}

void rptMux::send(long long channel, const netbuf& data, bool plain) {
    framework_lock lock;
    object<rptTransport> transport = m_transport;
    if (!transport)
        throw exception::function("get");
    if (!plain && m_secure_channels.count(channel)) {
        // Encrypting and handing over stay under one lock hold: TLS records
        // that reach the wire out of order break the stream. A long message
        // goes down in pieces, each handed over as soon as it is sealed, so
        // the socket and the peer work on the first while the rest is sealed.
        const netbuf frame = pack_pkt(static_cast<unsigned long long>(channel), data);
        object<SSLFilter>& filter = get_ssl_filter();
        for (int at = 0; at < frame.size(); at += k_sealed_piece)
            transport->send(pack_pkt(1, filter->encrypt(netbuf(frame, at, k_sealed_piece))));
        return;
    }
    lock.unlock();
    transport->send(pack_pkt(static_cast<unsigned long long>(channel), data));
}

long long rptMux::open_channel(const std::string& name, bool secure) {
    long long channel;
    {
        framework_lock lock;
        channel = ++m_last_channel;
        secure = secure && m_mode == at_ssl_internal;
        if (secure)
            m_secure_channels.insert(channel);
    }
    netbuf fields;
    tovu_packet<bool>::push(fields, secure);
    tovu_packet<std::string>::push(fields, name);
    tovu_packet<long long>::push(fields, channel);
    send(0, control_message("open", fields), false);
    return channel;
}

void rptMux::ping(const netbuf& data) {
    netbuf fields;
    tovu_packet<netbuf>::push(fields, data);
    send(0, control_message("ping", fields), false);
}

void rptMux::disconnect() {
    g_disconnect_log.fmt_verbose("disconnect");
    object<rptTransport> transport;
    object<rptMuxSink> sink;
    {
        framework_lock lock;
        m_answer_accepted = false;
        m_keys_done = false;
        transport.swap(m_transport);
        sink.swap(m_sink);
    }
    if (transport) {
        try {
            transport->disconnect();
        } catch (...) {
            // Best effort: it is being given up either way.
        }
    }
    if (sink) {
        try {
            sink->broken();
        } catch (...) {
            g_log.caught("broken");
        }
    }
    m_answer_sem.post();
    m_keys_sem.post();
}

void rptMux::broken() { disconnect(); }

void rptMux::queue_empty() {
    object<rptMuxSink> sink;
    {
        framework_lock lock;
        sink = m_sink;
    }
    if (!sink)
        return;
    try {
        sink->queue_empty();
    } catch (...) {
        g_log.caught("queue_empty");
    }
}

namespace {
object<rptTransport> held(const object<rptTransport>& slot) {
    framework_lock lock;
    object<rptTransport> t = slot;
    if (!t)
        throw exception::function("get");
    return t;
}
}  // namespace

int64_t rptMux::last_received() { return held(m_transport)->last_received(); }
void rptMux::no_delay() { held(m_transport)->no_delay(); }
void rptMux::ioctl(const std::string& name, std::string& value) { held(m_transport)->ioctl(name, value); }

std::string rptMux::get_server() {
    framework_lock lock;
    return m_server;
}

std::string rptMux::udp_destination() {
    framework_lock lock;
    return m_udp_destination;
}

std::string rptMux::get_connection_def() {
    framework_lock lock;
    if (!m_grid)
        throw exception::function("get_connection_def");
    url_params params{{"grid_id", m_grid->get_grid_setting("grid_id")},
                      {"grid_conf", m_grid->grid_conf},
                      {"cp_protocol", m_grid->get_grid_setting("cp_protocol")}};
    return cgi_get_param(params, urlencode_strict);
}

namespace {

// The client-to-client private key lives in the secret store, under its
// grid's path; the other keys are plain grid settings.
const char* const private_key_name = "key_cc_key";

std::string private_key_account(const connection_def& grid) {
    return grid.get_grid_conf() + "\\" + private_key_name;
}

// True when the secret store holds it; the plain setting is then removed.
// A store that fails leaves the caller to keep the plain setting.
bool store_private_key(connection_def& grid, const std::string& key) {
    xstd::set_secure_value(grid.scope, private_key_account(grid), key);
    if (xstd::get_secure_value(grid.scope, private_key_account(grid)) != key)
        return false;
    grid.set_grid_setting(private_key_name, std::string());
    return true;
}

// A key an older version kept as a plain setting moves to the secret store.
std::string load_private_key(connection_def& grid) {
    const std::string key = xstd::get_secure_value(grid.scope, private_key_account(grid));
    if (!key.empty())
        return key;
    const std::string plain = grid.get_grid_setting(private_key_name);
    if (!plain.empty())
        store_private_key(grid, plain);
    return plain;
}

}  // namespace

void rptMux::get_c2c_ssl_keys(std::string* key, std::string* cert) {
    framework_lock lock;
    if (m_mode == at_ssl_strict || !m_grid)
        throw exception::function("get_c2c_ssl_keys");
    if (key) {
        *key = load_private_key(*m_grid);
        if (key->empty())
            throw exception::function("get_c2c_ssl_keys");
    }
    if (cert) {
        *cert = m_grid->get_grid_setting("key_cc_cert");
        if (cert->empty())
            throw exception::function("get_c2c_ssl_keys");
    }
}

object<SSLFilter>& rptMux::get_ssl_filter() {
    if (m_mode == at_ssl_strict)
        throw exception::function("get_ssl_filter");
    if (m_ssl)
        return m_ssl;
    const std::string cert = value_of(m_keys, "key_cs");
    if (cert.empty()) {
        g_log.fmt_verbose("empty server cert");
        throw exception::function("get_ssl_filter");
    }
    object<mbedtls_ctx> context(new mbedtls_ctx());
    context->set_verify_peer(true);
    context->use_trusted_ca(cert, "");
    m_ssl = mbedtls_create_filter(context, false);
    return m_ssl;
}

bool rptMux::unpack_pkt(netbuf& buffer, unsigned long long& channel, netbuf& payload) {
    unsigned long long length = 0;
    int used = 0;
    if (!vint_read_front(buffer, length, used))
        return false;
    if (length >= mux_max_frame)
        throw exception::function("unpack_pkt");
    if (static_cast<unsigned long long>(buffer.size()) < used + length)
        return false;
    buffer.erase_front(used);
    netbuf body(buffer, 0, static_cast<int>(length));
    buffer.erase_front(static_cast<int>(length));
    int channel_used = 0;
    bool complete = false;
    try {
        complete = vint_read_front(body, channel, channel_used);
    } catch (const exception&) {
    }
    if (!complete)
        throw exception::function("unpack_pkt");
    body.erase_front(channel_used);
    payload.swap(body);
    return true;
}

void rptMux::received(const netbuf& buf) {
    framework_lock lock;
    try {
        if (!m_answer_received)
            handle_answer(buf);
        else
            handle_frames(buf);
    } catch (const exception& e) {
        g_log.fmt_verbose("mux error: %1%", e.description());
        disconnect();
    } catch (...) {
        g_log.fmt_verbose("mux error: NA");
        disconnect();
    }
}

void rptMux::handle_answer(const netbuf& buf) {
    netbuf rest;
    if (!m_answer.push(buf, rest))
        return;
    {
        netbuf head;
        m_answer.pop(head);
        g_log.fmt_verbose("received response: [%1%]", head.to_string());
    }
    m_answer_received = true;
    m_answer_accepted = m_answer.code >= 200 && m_answer.code <= 299 && m_answer.get_field("Protocol") == "MUXV2";
    g_log.fmt_verbose("response is %1%", m_answer_accepted ? "OK" : "FAILURE");
    if (!m_answer_accepted) {
        m_answer_sem.post();
        return;
    }

    std::string data = m_answer.get_field("Connection-Data");
    xstd::decode_base64(data);
    string_map info;
    {
        netbuf packed = netbuf::from_string(data);
        tovu_packet<string_map>::pop(packed, info);
    }
    m_grid.reset(new connection_def(value_of(info, "grid_id"), value_of(info, "grid_name"), value_of(info, "cp_protocol"),
                          m_location));

    if (m_mode == at_ssl_internal) {
        const std::string pinned = xstd::get_config_string_ex(m_location, pin_path());
        std::string cert = pinned.empty() ? value_of(info, "key_cs") : pinned;
        if (!value_of(m_keys, "key_cs").empty()) {
            cert = m_keys["key_cs"];
            g_log.fmt_verbose("using saved server certificate");
        } else {
            m_keys["key_cs"] = cert;
            g_log.fmt_verbose(pinned.empty() ? "saving server provided certificate" : "using saved server certificate");
        }
        // Pinned on the first contact only. A pin that cannot be kept would
        // make every later contact a first one again: the contact ends.
        if (pinned.empty() && !cert.empty() &&
            !xstd::set_config_string_ex(m_location, pin_path(), cert, xstd::storage_file)) {
            m_failure = "the server certificate cannot be pinned in " + xstd::get_config_dir_ex(m_location, pin_path());
            throw exception(m_failure);
        }
        m_pinned = !pinned.empty();
        m_grid->set_grid_setting("key_cs", cert);
        m_secure_channels.insert(0);
    }

    if (rest.size()) {
        m_pending_since = relative_time();
        m_receive.append(rest);
    }
    m_server = get_server_from_serverfield(m_answer, false);

    std::string public_ip = m_answer.get_field("Public-Ip");
    if (!ip_address::is_ip(public_ip))
        public_ip.clear();
    if (public_ip != my_saved_ip(m_original_target)) {
        g_log.fmt_verbose("saving new public IP [%1%]", public_ip);
        save_my_ip(m_original_target, public_ip);
        if (!m_answer.get_field("Georeconnect").empty()) {
            if (m_georeconnect_allowed) {
                g_log.fmt_verbose("signalling georeconnect");
                m_georeconnect_signalled = true;
            } else {
                g_log.fmt_verbose("ignoring server's georeconnect suggestion!");
            }
        }
    }

    if (!m_service_name.empty()) {
        const std::string original_host = m_original_target.substr(0, m_original_target.find(':'));
        int here = service_here_of(m_answer.get_field("Service-Here"));
        const std::string address = m_answer.get_field("Service-Address");
        const std::string ports = m_answer.get_field("Service-Ports");
        g_log.fmt_verbose("service-address: %1%:%2% service-here:%3%", address, ports, here);
        if (!address.empty()) {
            m_redirect_ports = ports;
            if (address != original_host) {
                if (!public_ip.empty() && public_ip != my_saved_ip(address)) {
                    g_log.fmt_verbose("saving new public IP to new original [%1%]", address);
                    save_my_ip(address, public_ip);
                }
                if (m_sink)
                    m_sink->service_address(address, ports, here);
                if (here < 1)
                    m_redirect_address = address;
            }
        }
    }

    const std::string udp_address = m_answer.get_field("Udp-Service-Address");
    if (!udp_address.empty()) {
        std::vector<std::string> ports;
        const std::string list = m_answer.get_field("Udp-Service-Ports");
        for (size_t from = 0; from <= list.size();) {
            size_t comma = list.find(',', from);
            if (comma == std::string::npos)
                comma = list.size();
            if (comma > from)
                ports.push_back(list.substr(from, comma - from));
            from = comma + 1;
        }
        int port = 0;
        if (!ports.empty() && std::sscanf(ports.front().c_str(), "%d", &port) == 1) {
            m_udp_destination = hostport::make(udp_address, port);
            g_log.fmt_verbose("UDP destination [%1%]", m_udp_destination);
        }
    }
    m_answer_sem.post();
}

void rptMux::handle_frames(const netbuf& buf) {
    if (!m_receive.size())
        m_pending_since = relative_time();
    m_receive.append(buf);
    unsigned long long channel = 0;
    netbuf payload;
    while (unpack_pkt(m_receive, channel, payload)) {
        const int64_t now = relative_time();
        const long wait = now > m_pending_since ? long(now - m_pending_since) : 0;
        if (m_receive.size())
            m_pending_since = now;
        if (channel == 1) {
            if (m_mode == at_ssl_strict) {
                g_log.fmt_verbose("SSL channel not negotiated, cannot receive");
                throw exception::function("received");
            }
            const int size = payload.size();
            object<SSLFilter>& filter = get_ssl_filter();
            try {
                m_secure.append(filter->decrypt(payload));
            } catch (const exception& e) {
                if (m_failure.empty())
                    m_failure = std::string(m_pinned ? "the server's certificate is not the one pinned in "
                                                     : "the server's certificate does not verify, as given in ") +
                                xstd::get_config_dir_ex(m_location, pin_path()) + ": " + e.description();
                throw;
            }
            netbuf out = filter->take_output();
            if (out.size()) {
                if (!m_transport)
                    throw exception::function("get");
                m_transport->send(pack_pkt(1, out));
            }
            unsigned long long inner = 0;
            netbuf message;
            while (unpack_pkt(m_secure, inner, message)) {
                if (m_sink) {
                    try {
                        m_sink->packet_timing(size, wait);
                    } catch (...) {
                        g_log.caught("packet_timing");
                    }
                }
                handle(static_cast<long long>(inner), message, true);
            }
        } else {
            if (m_sink) {
                try {
                    m_sink->packet_timing(payload.size(), wait);
                } catch (...) {
                    g_log.caught("packet_timing");
                }
            }
            handle(static_cast<long long>(channel), payload, false);
        }
    }
}

void rptMux::save_keys() {
    if (!m_grid)
        return;
    for (const auto& entry : m_keys) {
        if (entry.first.compare(0, 4, "key_") != 0)
            continue;
        g_log.fmt_verbose("saving key [%1%]", entry.first);
        if (entry.first != private_key_name || !store_private_key(*m_grid, entry.second))
            m_grid->set_grid_setting(entry.first, entry.second);
    }
}

void rptMux::handle(long long channel, netbuf& data, bool secure) {
    object<rptMuxSink> sink = m_sink;
    if (!sink)
        return;
    if (channel != 0) {
        try {
            sink->received(channel, data);
        } catch (...) {
            g_log.caught("received");
        }
        return;
    }
    std::string command;
    tovu_packet<std::string>::pop(data, command);
    if (command == "channel-closed") {
        long long number = 0;
        tovu_packet<long long>::pop(data, number);
        sink->channel_closed(number);
    } else if (command == "channel-error") {
        long long number = 0;
        std::string text;
        tovu_packet<long long>::pop(data, number);
        tovu_packet<std::string>::pop(data, text);
        sink->channel_error(number, text);
    } else if (command == "pong") {
        netbuf payload;
        tovu_packet<netbuf>::pop(data, payload);
        sink->pong(payload);
    } else if (command == "pong-stealth") {
        g_log.fmt_verbose("server seems to be still alive");
    } else if (command == "connection-keys" || command == "connection-keys-cached") {
        if (m_mode != at_ssl_internal)
            return;
        if (!secure) {
            g_log.fmt_verbose("cannot update connection keys over insecure link");
            throw exception::function("handle");
        }
        if (command == "connection-keys") {
            netbuf packed;
            tovu_packet<netbuf>::pop(data, packed);
            string_map keys;
            tovu_packet<string_map>::pop(packed, keys);
            g_log.fmt_verbose("using server provided connection keys");
            for (const auto& entry : keys)
                if (entry.first != "key_cs")
                    m_keys[entry.first] = entry.second;
        } else {
            g_log.fmt_verbose("using cached connection keys");
        }
        save_keys();
        m_keys_done = true;
        m_keys_sem.post();
    }
}

}  // namespace tovu
