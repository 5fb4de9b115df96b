#include "common/control_rpc.h"

#include <utility>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tovu_packet.h"

namespace vorq {

using tovu::packet_pop;
using tovu::packet_push;

namespace {

constexpr int64_t status_error = 1;
constexpr int64_t status_done = 2;
constexpr int64_t status_value = 3;


template <class T>
void pop_into(netbuf& src, T& out) {
    tovu_packet<T>::pop(src, out);
}

netbuf value_packet(netbuf& reply) {
    return packet_pop<netbuf>(reply);
}

// The optional [dbid, server] tail of a session answer: both or neither.
void pop_server_tail(netbuf& packet, int32_t& server, std::string& dbid) {
    try {
        int32_t s = packet_pop<int>(packet);
        std::string d = packet_pop<std::string>(packet);
        server = s;
        dbid = std::move(d);
    } catch (const tovu::exception&) {
    }
}

void pop_session_answer(netbuf& packet, std::string& code, std::string& sid, std::string& key,
                        std::string& grid, std::string& desk_private_key,
                        uint64_t& channel_sequence, int32_t& server, std::string& dbid) {
    pop_into(packet, desk_private_key);
    pop_into(packet, grid);
    pop_into(packet, key);
    pop_into(packet, sid);
    pop_into(packet, code);
    channel_sequence = packet_pop<unsigned long long>(packet);
    pop_server_tail(packet, server, dbid);
}

}  // namespace

control_rpc::control_rpc(tovu::object<tovu::rpcWrapper> wrapper) : m_wrapper(std::move(wrapper)) {}

control_rpc::~control_rpc() {
    if (!m_wrapper)
        return;
    try {
        tovu::object<rptTransport> transport = m_wrapper->get_rptTransport();
        if (transport)
            transport->disconnect();
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

void control_rpc::check_reply(netbuf& reply, bool with_value) {
    const int64_t status = packet_pop<long long>(reply);
    if (status == status_error) {
        const int32_t code = int32_t(packet_pop<long long>(reply));
        std::string text;
        if (!reply.empty())
            pop_into(reply, text);
        throw exception(code, std::move(text));
    }
    if (status != (with_value ? status_value : status_done))
        throw exception(E_PROTOCOL, std::string());
}

netbuf control_rpc::wait_call_(netbuf request, int64_t method, bool with_value) {
    packet_push<long long>(request, method);
    netbuf reply = m_wrapper->call(request, nullptr);
    check_reply(reply, with_value);
    return reply;
}

void control_rpc::one_way_(netbuf request, int64_t method) {
    packet_push<long long>(request, method);
    m_wrapper->async_call(request);
}

void control_rpc::ping() {
    m_wrapper->ping();
}

bool control_rpc::co_must_login() {
    netbuf reply = wait_call_(netbuf(), 10, true);
    return packet_pop<bool>(reply);
}

void control_rpc::co_cversion(const std::string& version) {
    netbuf request;
    packet_push(request, version);
    one_way_(std::move(request), 16);
}

void control_rpc::co_language(const std::string& language) {
    netbuf request;
    packet_push(request, language);
    one_way_(std::move(request), 18);
}

void control_rpc::co_graceful_exit() {
    one_way_(netbuf(), 22);
}

void control_rpc::co_check_graceful() {
    one_way_(netbuf(), 23);
}

void control_rpc::co_notification(const std::string& text) {
    netbuf request;
    packet_push(request, text);
    one_way_(std::move(request), 24);
}

void control_rpc::co_my_configuration(uint16_t a, uint16_t b, bool c, bool d,
                                      std::optional<uint16_t> e) {
    netbuf request;
    if (e)
        packet_push<unsigned short>(request, *e);
    packet_push<unsigned short>(request, a);
    packet_push<unsigned short>(request, b);
    packet_push(request, c);
    packet_push(request, d);
    wait_call_(std::move(request), 25, false);
}

std::vector<std::string> control_rpc::co_server_list() {
    netbuf reply = wait_call_(netbuf(), 27, true);
    return packet_pop<std::vector<std::string>>(reply);
}

std::vector<control_rpc::string_map> control_rpc::co_get_plugins() {
    netbuf reply = wait_call_(netbuf(), 29, true);
    return packet_pop<std::vector<string_map>>(reply);
}

void control_rpc::co_login_plaintext(const std::string& user, const std::string& password) {
    netbuf request;
    packet_push(request, user);
    packet_push(request, password);
    wait_call_(std::move(request), 33, false);
}

void control_rpc::co_customization(const std::string& text) {
    netbuf request;
    packet_push(request, text);
    one_way_(std::move(request), 38);
}

void control_rpc::co_login_web(const std::string& web_login) {
    netbuf request;
    packet_push(request, web_login);
    wait_call_(std::move(request), 39, false);
}

void control_rpc::co_close_session() {
    wait_call_(netbuf(), 41, false);
}

void control_rpc::co_network_interfaces(const std::vector<std::string>& nifs) {
    netbuf request;
    packet_push(request, nifs);
    one_way_(std::move(request), 42);
}

void control_rpc::co_login_filters(const std::vector<std::string>& filters) {
    netbuf request;
    packet_push(request, filters);
    one_way_(std::move(request), 43);
}

void control_rpc::co_get_mail_template(std::string& subject, std::string& html_body,
                                       std::string& body, const std::string& name) {
    netbuf request;
    if (!name.empty())
        packet_push(request, name);
    netbuf reply = wait_call_(std::move(request), 44, true);
    netbuf packet = value_packet(reply);
    pop_into(packet, body);
    pop_into(packet, html_body);
    pop_into(packet, subject);
}

void control_rpc::co_get_session_info(string_map& info) {
    netbuf reply = wait_call_(netbuf(), 49, true);
    netbuf packet = value_packet(reply);
    pop_into(packet, info);
}

void control_rpc::co_resume_session(const std::string& resume, std::string& code,
                                    std::string& sid, std::string& key, std::string& grid,
                                    std::string& desk_private_key, uint64_t& channel_sequence,
                                    int32_t& server, std::string& dbid) {
    netbuf request;
    packet_push(request, resume);
    netbuf reply = wait_call_(std::move(request), 50, true);
    netbuf packet = value_packet(reply);
    pop_session_answer(packet, code, sid, key, grid, desk_private_key, channel_sequence, server,
                       dbid);
}

std::string control_rpc::co_resolve_session2(const std::string& code, std::string& sid,
                                             std::string& key, uint64_t& channel_sequence,
                                             std::string& extra) {
    netbuf request;
    const bool by_sid = !sid.empty() && !key.empty();
    packet_push(request, by_sid ? std::string() : code);
    packet_push(request, by_sid ? sid : std::string());
    packet_push(request, by_sid ? key : std::string());
    netbuf reply = wait_call_(std::move(request), 51, true);
    netbuf packet = value_packet(reply);
    std::string redirect = packet_pop<std::string>(packet);
    pop_into(packet, key);
    pop_into(packet, sid);
    channel_sequence = packet_pop<unsigned long long>(packet);
    pop_into(packet, extra);
    return redirect;
}

void control_rpc::co_send_connection_data(const string_map& data) {
    netbuf request;
    packet_push(request, data);
    one_way_(std::move(request), 53);
}

std::string control_rpc::co_session_transfer(bool b, bool& flag, int32_t value) {
    netbuf request;
    if (value != -1)
        packet_push<int>(request, value);
    packet_push(request, b);
    netbuf reply = wait_call_(std::move(request), 54, true);
    netbuf packet = value_packet(reply);
    std::string link = packet_pop<std::string>(packet);
    try {
        flag = packet_pop<bool>(packet);
    } catch (const tovu::exception&) {
    }
    return link;
}

void control_rpc::co_continue2(const std::string& sid, const std::string& desk_private_key,
                               uint64_t channel_sequence) {
    netbuf request;
    packet_push<unsigned long long>(request, channel_sequence);
    packet_push(request, desk_private_key);
    packet_push(request, sid);
    wait_call_(std::move(request), 55, false);
}

void control_rpc::co_create_session2(std::string& code, std::string& sid, std::string& key,
                                     std::string& grid, std::string& desk_private_key,
                                     uint64_t& channel_sequence, int32_t& server,
                                     std::string& dbid) {
    netbuf reply = wait_call_(netbuf(), 56, true);
    netbuf packet = value_packet(reply);
    pop_session_answer(packet, code, sid, key, grid, desk_private_key, channel_sequence, server,
                       dbid);
}

std::string control_rpc::co_i_am_client3(const std::string& sid, const std::string& key) {
    netbuf request;
    packet_push(request, std::string());
    packet_push(request, sid);
    packet_push(request, key);
    netbuf reply = wait_call_(std::move(request), 57, true);
    netbuf packet = value_packet(reply);
    return packet_pop<std::string>(packet);
}

void control_rpc::co_features_root(const std::string& text) {
    netbuf request;
    packet_push(request, text);
    one_way_(std::move(request), 58);
}

void control_rpc::co_features_unknown(const std::set<std::string>& names) {
    netbuf request;
    packet_push(request, names);
    one_way_(std::move(request), 59);
}

void control_rpc::co_send_rec_data_confirm() {
    one_way_(netbuf(), 60);
}

std::string control_rpc::co_session_attach(bool& flag, int32_t value) {
    netbuf request;
    if (value != -1)
        packet_push<int>(request, value);
    netbuf reply = wait_call_(std::move(request), 61, true);
    netbuf packet = value_packet(reply);
    std::string link = packet_pop<std::string>(packet);
    flag = packet_pop<bool>(packet);
    return link;
}

tovu::object<control_rpc> get_control_rpc(const tovu::object<tovu::rpcWrapper>& wrapper) {
    return tovu::object<control_rpc>(new control_rpc(wrapper));
}

}  // namespace vorq
