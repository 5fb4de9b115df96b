// The session's client of the server's numbered control calls, carried by the
// text RPC wrapper of the server channel "VORQRPC".
//
// A call is one tovu_packet: the arguments in the order of each method's
// parameters (optional ones only when given), then the method number as a
// signed 64-bit value, so the server reads the number first. A waiting call's
// reply ends with a status word: 1 error (code, then an optional text), 2
// done, 3 a value follows. Values are either popped straight from the reply
// or from one nested value packet. One-way calls never wait.
//
// Errors of a waiting call: control_rpc::exception for the server's error or
// an unexpected status (code E_PROTOCOL, empty text); the wrapper's
// tovu::exception for a broken transport; tovu_packet's parse error for a
// malformed reply. Out arguments already read before a failure keep their new
// values. A client without a wrapper fails every call with "get".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpc_wrapper.h"

namespace vorq {

class control_rpc {
public:
    // The server's error of a waiting call, thrown by value.
    class exception {
    public:
        exception(int32_t code, std::string text) : code(code), text(std::move(text)) {}
        int32_t code;
        std::string text;
    };

    static constexpr int32_t E_PROTOCOL = 1;
    static constexpr int32_t E_ERROR = 2;
    static constexpr int32_t E_NOT_EXISTING = 4;
    static constexpr int32_t E_RESOLVE = 5;
    static constexpr int32_t E_NOT_ALLOWED = 6;
    static constexpr int32_t E_ALREADY = 7;
    static constexpr int32_t E_PASSWORD = 8;
    static constexpr int32_t E_WANT_TUNNEL = 9;
    static constexpr int32_t E_NO_H225 = 11;
    static constexpr int32_t E_UNAVAILABLE = 12;
    static constexpr int32_t E_NO_ADMIN = 13;
    static constexpr int32_t E_MUST_LOGIN = 14;
    static constexpr int32_t E_DISABLED = 15;
    static constexpr int32_t E_NO_SESSION = 16;
    static constexpr int32_t E_PAUSE_SESSION = 17;

    using string_map = std::map<std::string, std::string>;

    explicit control_rpc(tovu::object<tovu::rpcWrapper> wrapper = tovu::object<tovu::rpcWrapper>());
    // Disconnects the wrapper's transport (errors swallowed).
    ~control_rpc();
    control_rpc(const control_rpc&) = delete;
    control_rpc& operator=(const control_rpc&) = delete;

    void ping();

    bool co_must_login();                                              // 10
    void co_cversion(const std::string& version);                      // 16
    void co_language(const std::string& language);                     // 18
    void co_graceful_exit();                                           // 22
    void co_check_graceful();                                          // 23
    void co_notification(const std::string& text);                     // 24
    void co_my_configuration(uint16_t a, uint16_t b, bool c, bool d,
                             std::optional<uint16_t> e = std::nullopt);  // 25
    std::vector<std::string> co_server_list();                         // 27
    std::vector<string_map> co_get_plugins();                          // 29
    void co_login_plaintext(const std::string& user, const std::string& password);  // 33
    void co_customization(const std::string& text);                    // 38
    void co_login_web(const std::string& web_login);                   // 39
    void co_close_session();                                           // 41
    void co_network_interfaces(const std::vector<std::string>& nifs);  // 42
    void co_login_filters(const std::vector<std::string>& filters);    // 43
    void co_get_mail_template(std::string& subject, std::string& html_body, std::string& body,
                              const std::string& name);                // 44
    void co_get_session_info(string_map& info);                        // 49
    void co_resume_session(const std::string& resume, std::string& code, std::string& sid,
                           std::string& key, std::string& grid, std::string& desk_private_key,
                           uint64_t& channel_sequence, int32_t& server,
                           std::string& dbid);                         // 50
    // sid, key and channel_sequence are read back from the reply.
    std::string co_resolve_session2(const std::string& code, std::string& sid, std::string& key,
                                    uint64_t& channel_sequence, std::string& extra);  // 51
    void co_send_connection_data(const string_map& data);              // 53
    // value -1: none sent.
    std::string co_session_transfer(bool b, bool& flag, int32_t value);  // 54
    void co_continue2(const std::string& sid, const std::string& desk_private_key,
                      uint64_t channel_sequence);                      // 55
    void co_create_session2(std::string& code, std::string& sid, std::string& key,
                            std::string& grid, std::string& desk_private_key,
                            uint64_t& channel_sequence, int32_t& server,
                            std::string& dbid);                        // 56
    std::string co_i_am_client3(const std::string& sid, const std::string& key);  // 57
    void co_features_root(const std::string& text);                    // 58
    void co_features_unknown(const std::set<std::string>& names);      // 59
    void co_send_rec_data_confirm();                                   // 60
    // value -1: none sent.
    std::string co_session_attach(bool& flag, int32_t value);          // 61

    // Reads a waiting call's reply up to its value: throws for an error or
    // for a status other than the one expected (2 without a value, 3 with).
    static void check_reply(netbuf& reply, bool with_value);

private:
    netbuf wait_call_(netbuf request, int64_t method, bool with_value);
    void one_way_(netbuf request, int64_t method);

    tovu::object<tovu::rpcWrapper> m_wrapper;
};

// A registered client over the wrapper of a session mux's "VORQRPC" channel;
// an empty wrapper gives a client whose calls throw "get".
tovu::object<control_rpc> get_control_rpc(const tovu::object<tovu::rpcWrapper>& wrapper);

}  // namespace vorq
