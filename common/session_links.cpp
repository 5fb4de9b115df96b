#include "common/session_links.h"

namespace velmora {

namespace {

using string_map = std::map<std::string, std::string>;

// Runs one control call, turning the server's error into rpc_error.
template <class F>
auto server_call(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const vorq::control_rpc::exception& e) {
        throw rpc_error{e.code, e.text};
    }
}

class control_rpc_client : public session_rpc {
public:
    explicit control_rpc_client(tovu::object<vorq::control_rpc> c) : c(std::move(c)) {}

    void co_cversion(const std::string& v) override { server_call([&] { c->co_cversion(v); }); }
    std::string co_session_transfer(bool set, bool& flag, int32_t value) override {
        return server_call([&] { return c->co_session_transfer(set, flag, value); });
    }
    std::string co_session_attach(bool& flag, int32_t value) override {
        return server_call([&] { return c->co_session_attach(flag, value); });
    }
    void co_get_mail_template(std::string& subject, std::string& html, std::string& body,
                              const std::string& name) override {
        server_call([&] { c->co_get_mail_template(subject, html, body, name); });
    }
    void co_graceful_exit() override { server_call([&] { c->co_graceful_exit(); }); }
    void co_close_session() override { server_call([&] { c->co_close_session(); }); }
    void co_network_interfaces(const std::vector<std::string>& a) override {
        server_call([&] { c->co_network_interfaces(a); });
    }
    void co_features_root(const std::string& f) override { server_call([&] { c->co_features_root(f); }); }
    void co_login_filters(const std::vector<std::string>& hw) override {
        server_call([&] { c->co_login_filters(hw); });
    }
    void co_login_web(const std::string& w) override { server_call([&] { c->co_login_web(w); }); }
    void co_login_plaintext(const std::string& u, const std::string& p) override {
        server_call([&] { c->co_login_plaintext(u, p); });
    }
    void co_features_unknown(const std::set<std::string>& f) override {
        server_call([&] { c->co_features_unknown(f); });
    }
    void co_my_configuration(uint16_t a, uint16_t b, bool x, bool y) override {
        server_call([&] { c->co_my_configuration(a, b, x, y); });
    }
    void co_continue2(const std::string& sid, const std::string& key, uint64_t seq) override {
        server_call([&] { c->co_continue2(sid, key, seq); });
    }
    void co_resume_session(const std::string& resume, new_session& n) override {
        server_call([&] {
            c->co_resume_session(resume, n.code, n.sid, n.key, n.grid, n.desk_private_key, n.channel_seq,
                                 n.server, n.dbid);
        });
    }
    void co_create_session2(new_session& n) override {
        server_call([&] {
            c->co_create_session2(n.code, n.sid, n.key, n.grid, n.desk_private_key, n.channel_seq, n.server,
                                  n.dbid);
        });
    }
    void co_customization(const std::string& t) override { server_call([&] { c->co_customization(t); }); }
    void co_notification(const std::string& t) override { server_call([&] { c->co_notification(t); }); }
    std::string co_resolve_session2(const std::string& code, std::string& sid, std::string& key,
                                    uint64_t& seq, std::string& extra) override {
        return server_call([&] { return c->co_resolve_session2(code, sid, key, seq, extra); });
    }
    std::string co_i_am_client3(const std::string& sid, const std::string& key) override {
        return server_call([&] { return c->co_i_am_client3(sid, key); });
    }
    void co_send_connection_data(const string_map& data) override {
        server_call([&] { c->co_send_connection_data(data); });
    }
    void co_send_rec_data_confirm() override { server_call([&] { c->co_send_rec_data_confirm(); }); }
    void co_check_graceful() override { server_call([&] { c->co_check_graceful(); }); }
    void co_language(const std::string& l) override { server_call([&] { c->co_language(l); }); }
    void co_get_session_info(string_map& info) override { server_call([&] { c->co_get_session_info(info); }); }
    std::vector<string_map> co_get_plugins() override { return server_call([&] { return c->co_get_plugins(); }); }
    bool co_must_login() override { return server_call([&] { return c->co_must_login(); }); }
    std::vector<std::string> co_server_list() override { return server_call([&] { return c->co_server_list(); }); }
    void ping() override { server_call([&] { c->ping(); }); }

private:
    tovu::object<vorq::control_rpc> c;
};

class safe_channel_link : public session_link {
public:
    explicit safe_channel_link(tovu::object<tovu::rptSafeChannel> c) : c(std::move(c)) {}
    void send(int channel, const netbuf& message) override { c->send(channel, message); }
    void stop(long seconds, bool clean) override { c->stop(seconds, clean); }
    void secret_get(string_map& secrets) const override { c->secret_get(secrets); }
    void secret_set(const string_map& secrets) override { c->secret_set(secrets); }
    void secret_reveal(bool reveal) override { c->secret_reveal(reveal); }
    bool protocol2() const override { return c->protocol2(); }
    int64_t last_activity() const override { return c->last_activity(); }
    bool peer_connected() const override { return c->peer_connected(); }
    void start(tovu::object<tovu::rptChannelFactory> factory, int initial_channel,
               const netbuf& initial_packet) override {
        c->start(std::move(factory), initial_channel, initial_packet);
    }
    void reconnect() override { c->reconnect(); }

private:
    tovu::object<tovu::rptSafeChannel> c;
};

class srmux_link : public session_mux {
public:
    explicit srmux_link(tovu::object<tovu::rptSRMux> m) : m(std::move(m)) {}
    void disconnect() override { m->disconnect(); }
    tovu::object<rptTransport> session_transport(tovu::object<rptTransportSink> sink) override {
        return m->get_session_transport(std::move(sink));
    }

private:
    tovu::object<tovu::rptSRMux> m;
};

}  // namespace

tovu::object<session_rpc> make_session_rpc(tovu::object<vorq::control_rpc> client) {
    return tovu::object<session_rpc>(new control_rpc_client(std::move(client)));
}

tovu::object<session_link> make_session_link(tovu::object<tovu::rptSafeChannel> channel) {
    return tovu::object<session_link>(new safe_channel_link(std::move(channel)));
}

tovu::object<session_mux> make_session_mux(tovu::object<tovu::rptSRMux> mux) {
    return tovu::object<session_mux>(new srmux_link(std::move(mux)));
}

}  // namespace velmora
