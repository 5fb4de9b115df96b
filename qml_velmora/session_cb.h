// The application's session: the one concrete velmora::session, binding the
// session engine to the state tree and the session's QML page. Each session
// gets the branch "ss.N_d" (desk) or "ss.N_c" (client), reports what the
// engine does as values there ("status": init, waiting, connected,
// continue, canceled, error, disconnected) and through handlers its page
// registers ("message.async", "chat.transcript", "attached_switch",
// "finalize_eos"), serves the page's actions ("stop", "timestamp", ...),
// winds down through the end-of-session dialog, and answers the
// process-wide "shutdown" callback.
//
// Sessions are made and their pages touched on the GUI thread; the engine's
// callbacks arrive on the session executors and post what needs Qt.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "common/session.h"
#include "tovu-rpt/fut.h"

class VorqQuickView;

namespace velmora {

// Before a session is made: throws the translated "Maximum number of active
// sessions reached." when ten are alive.
void check_session_limit();
// "shutdown" to every registered callback: "begin" then "end" when ordered,
// else "silent".
void shutdown(bool ordered);
void shutdown_logoff();
// True while any session or a window that counts as one is alive.
bool shutdown_allowed();
int sessions_count();
// The notification sink every session is given (set once at start-up).
void set_global_notification(tovu::refc_obj<notification_i> sink);
// Counts a program that ends with its last session (the restore step).
void count_auto_close();
// The live counters of the sessions and their windows, once per process.
void register_session_counters();

}  // namespace velmora

// Counts as a live session while it exists (a window opened at the end of a
// session keeps the program from ending).
class qml_velmora_counter : public QObject {
    Q_OBJECT
public:
    explicit qml_velmora_counter(QObject* parent = nullptr);
    ~qml_velmora_counter() override;
};

class cb : public velmora::session {
public:
    class options_state_callback;
    class dialog_callback;
    class velmora_callback_single;
    class global_callback;
    class toast_callback;

    // GUI thread. An empty broadcast path gives a client "b_" + its own path.
    cb(bool client, std::string grid_conf, std::string broadcast_path);
    ~cb() override;

    const std::string& path() const { return m_path; }
    const plugin::state& state() const { return m_state; }

    void cb_message(const std::string& title, const std::string& text, unsigned flags) override;
    void cb_canceled() override;
    void cb_connected() override;
    void cb_waiting() override;
    void cb_session_continue() override;
    void cb_stopped() override;
    void cb_restarting() override;
    void cb_connect_error(const std::string& text) override;
    void cb_service_ready(const std::string& service) override;
    void cb_service_address(const std::string& service, const std::string& address) override;
    void cb_server_call(const netbuf& call) override;
    bool cb_login_prompt(std::string& user, std::string& password) override;
    void cb_got_code(const std::string& code, const std::string& sid, const std::string& grid,
                     const std::string& server, const std::string& dbid) override;
    void cb_query_plugins(std::vector<std::map<std::string, std::string>>& list) override;
    void cb_remote_calls(std::map<std::string, std::string>& calls) override;
    void cb_attached_sessions(const netbuf& list) override;
    // GUI thread.
    void cb_attached_sessions_(const netbuf& list);

private:
    tovu::object<cb> me();
    void set_status(const std::string& value);
    // The end of the session, step by step.
    void eos_end();
    void eos_disconnecting(const tovu::pcatch_t<vorqjson::element>& transcript);
    void eos_transcript_ready(const vorqjson::element& transcript);
    void eos_show_dialog(const std::string& qml);
    void eos_finalize();
    void eos_disconnected();
    void clearing();
    template <class F>
    void post_gui(F step);

    std::string m_path;
    bool m_client;
    plugin::state m_state;
    velmora::configuration_ptr m_view;
    // Made and followed on the GUI thread only.
    QPointer<QObject> m_page;
    tovu::rec_mutex m_handlers_lock;
    tovu_abi::refc_obj<options_state_callback> m_options;
    tovu_abi::refc_obj<global_callback> m_global;
    tovu_abi::refc_obj<dialog_callback> m_dialog;
    tovu_abi::refc_obj<toast_callback> m_toast;
    std::string m_grid_conf;
    std::string m_updater_key;
    std::atomic<bool> m_eos_wanted{false};
    std::atomic<bool> m_peer_joined{false};
    tovu::fut<vorqjson::element> m_error_message;
    tovu::fut<vorqjson::element> m_chat_transcript;
    std::atomic<bool> m_error_shown{false};
    // The dialog ends once, whether "xmldialog_done" or a failed page does it.
    std::atomic<bool> m_finalized{false};
    std::string m_transcript_text;
    std::string m_transcript_plain;
    std::set<std::string> m_attached_keys;
    std::string m_broadcast;
    std::string m_log_name;
    tovu::errlog m_log{"cb"};
};
