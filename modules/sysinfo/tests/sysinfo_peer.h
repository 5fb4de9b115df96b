// A system-information socket on a session of its own, without a relay: a
// program interface over a node of the real state tree that records what
// the module sends on the session, a socket that records what it sends on
// its plug-in socket, and the recorded state changes under "sysinfo".
#pragma once

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <string>

#include "common/plugin_client.h"
#include "common/configuration.h"
#include "common/plugin_host.h"
#include "tovu-rpt/init.h"
#include "modules/sysinfo/sysinfo_module.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"

namespace sysinfo_test {

inline plugin_abi::state_ifc* root_state() {
    static tovu::init framework(nullptr);
    static velmora::plugin_init_impl* host = velmora::plugin_host_startup(framework.api(), false);
    return host->root_state();
}

class fake_program : public plugin_abi::counted<plugin_abi::session_program_ifc> {
public:
    fake_program(velmora_test::event_recorder& sent, std::string folder)
        : m_sent(sent), m_folder(std::move(folder)) {
        static std::atomic<int> next{0};
        m_node = "sysinfo_test_" + std::to_string(++next);
        // As a session's node: its settings are the process's levels.
        root_state();
        velmora::configuration_simple(m_node)->set_vector(
            "settings.paths", velmora::configuration_simple("")->get_vector("settings.paths"));
    }
    int32_t version() override { return 6; }
    plugin_abi::state_ifc* get_state(xapi_in<std::string> name) override {
        const std::string n = name.str();
        return root_state()->sub(xapi_in<std::string>(n.empty() ? m_node : m_node + "." + n));
    }
    int32_t callback_manage(xapi_in<std::string>, plugin_abi::callback_ifc*, bool) override { return 0; }
    int32_t callback_invoke(xapi_in<std::string>, xapi_in<netbuf>) override { return 0; }
    int32_t connect_socket(const char*, int32_t) override { return 1; }
    int32_t reserved_7() override { return 0; }
    bool is_client() override { return true; }
    bool is_desk() override { return false; }
    int32_t reserved_10(xapi_out<std::string>) override { return 1; }
    int32_t send_session(xapi_in<netbuf> data) override {
        netbuf b;
        data.copy_to(b);
        m_sent.add("session", b.to_string());
        return 0;
    }
    tovu_abi::image_frame_ifc* frame_alloc(xapi_in<std::string>, tovu_abi::Size&, tovu_abi::input_event_ifc*) override {
        return nullptr;
    }
    int32_t file_select(xapi_in<std::map<std::string, std::string>>,
                        xapi_out<std::map<std::string, std::string>>) override {
        return 1;
    }
    int32_t chat_append(xapi_in<std::map<std::string, std::string>>) override { return 1; }
    int32_t desktop_status(bool, bool, bool) override { return 1; }
    int32_t instance_folder(xapi_out<std::string> out) override {
        out = m_folder;
        return 0;
    }
    int32_t connect_file_save(xapi_in<std::string>, xapi_out<std::string>) override { return 1; }
    int32_t connect_file_clear() override { return 1; }
    void enable_plugin(const char*, bool) override {}
    void session_broadcast(xapi_out<std::string>) override {}
    void state_path(xapi_out<std::string> out) override { out = m_node; }

    const std::string& node() const { return m_node; }

private:
    velmora_test::event_recorder& m_sent;
    std::string m_folder;
    std::string m_node;
};

class fake_socket : public plugin_abi::counted<plugin_abi::socket_trans> {
public:
    explicit fake_socket(velmora_test::event_recorder& sent) : m_sent(sent) {}
    int32_t version() override { return 1; }
    int32_t send(xapi_in<netbuf> data) override {
        netbuf b;
        data.copy_to(b);
        m_sent.add("socket", b.to_string());
        return 0;
    }

private:
    velmora_test::event_recorder& m_sent;
};

// Answers the consent prompt "sysinfo.ask": with answer, or never when it
// is null; records each question.
class asker : public plugin::state_callback_proxy {
public:
    asker(velmora_test::event_recorder& asked, vorqjson::element answer) : m_asked(asked), m_answer(std::move(answer)) {}
    vorqjson::element handle_callback_(const std::string&, const vorqjson::element&) override { return m_answer; }
    tovu::fut<vorqjson::element> handle_callback_ex(const std::string& name, const vorqjson::element& args) override {
        std::string what;
        vorqjson::c_get_value(args, "what", what);
        m_asked.add("asked", what);
        if (!m_answer.is_null())
            return tovu::fut<vorqjson::element>(m_answer);
        tovu::fut<vorqjson::element> open;
        std::lock_guard<std::mutex> l(m_mutex);
        // A question the module's executor asks after the close would be
        // held for good, and with it the module.
        if (m_closed) {
            open.set_exception(tovu::exception("closed"));
            return open;
        }
        m_open.push_back(open);
        return open;
    }
    // Questions never answered are let go, as a user interface does at its end.
    void close() {
        std::vector<tovu::fut<vorqjson::element>> open;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_closed = true;
            open.swap(m_open);
        }
        for (auto& f : open)
            f.set_exception(tovu::exception("closed"));
    }

private:
    velmora_test::event_recorder& m_asked;
    vorqjson::element m_answer;
    std::mutex m_mutex;
    std::vector<tovu::fut<vorqjson::element>> m_open;
    bool m_closed = false;
};

// One socket in the given dialect, opened, with its records.
struct peer {
    velmora_test::event_recorder sent;
    tovu_abi::refc_obj<fake_program> program;
    tovu_abi::refc_obj<fake_socket> socket;
    tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> session;
    tovu_abi::refc_obj<plugin_abi::socket_sink> sink;
    tovu_abi::refc_obj<asker> ask;

    peer(int peer_version, const std::string& folder, const vorqjson::element* answer) {
        program = new fake_program(sent, folder);
        socket = new fake_socket(sent);
        if (answer) {
            ask = new asker(sent, *answer);
            ask.get()->state_init(program.get()->get_state(xapi_in<std::string>(std::string("sysinfo"))));
            ask.get()->state_callback_add("ask");
        }
        session = plugin_sysinfo::create_session(program.get());
        session.get()->accept(uint32_t(peer_version));
        sink = session.get()->create_sink(socket.get());
        sink.get()->opened();
    }
    ~peer() {
        if (sink)
            sink.get()->closed();
        if (ask) {
            ask.get()->state_callback_clear();
            ask.get()->close();
        }
        if (session)
            session.get()->stop();
    }
    plugin::state state() const { return plugin::state(program.get()->get_state(xapi_in<std::string>(std::string("sysinfo")))); }
    vorqjson::element invoke(const std::string& name, const vorqjson::element& args) {
        tovu::fut<vorqjson::element> f = state().state_callback_invoke(name, args, false);
        return f.sync(60000, true);
    }
    void receive(const netbuf& m) { sink.get()->received(xapi_in<netbuf>(m)); }
    void receive_legacy(const netbuf& m) { sink.get()->forwarded(xapi_in<netbuf>(m)); }
};

}  // namespace sysinfo_test
