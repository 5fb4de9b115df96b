// A session without a user interface, for command-line programs and tests:
// a desk that logs in to a relay and gets a code, or a client that joins
// with one. The callback operations become status values under the
// session's node ("status": init, connected, waiting, continue, canceled,
// error, disconnected) and events handed to the owner.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/session.h"

namespace velmora {

class headless_session : public session {
public:
    struct options {
        bool desk = true;
        // The relay's "host:port".
        std::string relay;
        // Client: the code to join with.
        std::string code;
        // Folder of the session channel's TLS material (ca.pem, desk.pem,
        // dh.pem); "" means session::default_key_folder().
        std::string key_folder;
        // Desk: the relay account.
        std::string username, password;
        // Program arguments for the notification sink, e.g.
        // {"--notification-file", path}.
        std::vector<std::string> notification_args;
        // Values set under the session's node before it starts, e.g.
        // "options.session-message" or "options.features".
        std::map<std::string, std::string> values;
        // Connection options merged into "connect_params".
        std::map<std::string, std::string> connect_options{{"force", "direct"}, {"noreadopt", "1"}};
    };

    // what: "status" (a new status value), "channel" (a status word of the
    // reliable channel), "code" (the desk's session code), "error" (the
    // text of a failed first connect), "message" (a message for the user).
    // Called on the session's threads; must not block for long.
    using event_fn = std::function<void(const std::string& what, const std::string& value)>;

    // Sets up the process's session layer on first use and a session node
    // "ss.N_d" or "ss.N_c" (N counts from 1 in the process).
    static tovu::object<headless_session> create(const options& o, event_fn on_event);

    // Requests a code (desk) or joins (client); once.
    void begin();
    // Stops the session locally; "disconnected" follows.
    void end();
    // Sends a text to the peer on the command sub-channel; false without a
    // channel.
    bool send_command(const std::string& text);

    const std::string& node() const { return m_node; }
    std::string status() const;
    std::string code() const;
    // The session's branch of the state tree as JSON, secrets as "***";
    // the session's duration is brought up to date first.
    std::string state_dump();

    // session callbacks
    void cb_message(const std::string& title, const std::string& text, unsigned flags) override;
    void cb_canceled() override;
    void cb_connected() override;
    void cb_waiting() override;
    void cb_session_continue() override;
    void cb_stopped() override;
    void cb_restarting() override;
    void cb_connect_error(const std::string& text) override;
    void cb_service_ready(const std::string& text) override;
    void cb_server_call(const netbuf& call) override;
    bool cb_login_prompt(std::string& user, std::string& password) override;
    void cb_got_code(const std::string& code, const std::string& sid, const std::string& grid,
                     const std::string& server, const std::string& dbid) override;
    void cb_attached_sessions(const netbuf& list) override;
    void cb_channel_status(const std::string& status) override;
    // "message.remote" reaches the peer's "message.async".
    void cb_remote_calls(std::map<std::string, std::string>& calls) override;

private:
    headless_session(const options& o, event_fn on_event, std::string node);
    void set_status(const std::string& value);
    void emit(const std::string& what, const std::string& value);

    options m_options;
    event_fn m_on_event;
    std::string m_node;
    mutable std::mutex m_state_mutex;
    bool m_peer_joined = false;
    std::string m_status = "init";
    std::string m_code;
};

}  // namespace velmora
