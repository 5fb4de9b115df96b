// A session channel that keeps what is sent on it, and a desk or client
// session on one with its program interface, for tests that drive the
// plug-in host without a peer; a plug-in socket's transport that keeps what
// is sent on it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/plugin_host.h"
#include "common/plugin_session.h"
#include "common/session.h"
#include "tovu-rpt/init.h"
#include "common/tests/quiet_session.h"

namespace velmora_test {

struct recording_link : velmora::session_link {
    std::mutex m;
    std::vector<std::pair<int, std::string>> sent;
    void send(int channel, const netbuf& message) override {
        std::lock_guard<std::mutex> l(m);
        sent.emplace_back(channel, message.to_string());
    }
    // What was sent since the last take, with its channel (-1: the session
    // channel itself).
    std::vector<std::pair<int, std::string>> take() {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::pair<int, std::string>> out;
        out.swap(sent);
        return out;
    }
    void stop(long, bool) override {}
    void secret_get(std::map<std::string, std::string>&) const override {}
    void secret_set(const std::map<std::string, std::string>&) override {}
    void secret_reveal(bool) override {}
    bool protocol2() const override { return true; }
    int64_t last_activity() const override { return 0; }
    bool peer_connected() const override { return true; }
    void start(tovu::object<tovu::rptChannelFactory>, int, const netbuf&) override {}
    void reconnect() override {}
};

// What a plug-in sends on its socket, in order.
struct recording_trans : plugin_abi::counted<plugin_abi::socket_trans> {
    std::mutex m;
    std::vector<std::string> sent;
    int32_t version() override { return 1; }
    int32_t send(xapi_in<netbuf> data) override {
        netbuf b;
        data.copy_to(b);
        std::lock_guard<std::mutex> l(m);
        sent.push_back(b.to_string());
        return 0;
    }
    // What was sent so far.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> l(m);
        return sent;
    }
    // What was sent since the last take.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> out;
        out.swap(sent);
        return out;
    }
};

// The framework, the session layer and the plug-in host, started once in a
// test program, the program's plug-ins then registered with the host.
inline void start_plugin_host(const std::function<void(velmora::plugin_init_impl*)>& register_plugins) {
    static tovu::init framework(nullptr);
    static bool once = [&] {
        tovu::init_object();
        velmora::session::startup(nullptr);
        register_plugins(velmora::plugin_host_startup(framework.api(), false));
        return true;
    }();
    (void)once;
}

// A desk (requestcode) or client (connect) session on configuration node
// over a new recording link, and its program interface.
inline velmora::program_ptr recorded_program(const std::string& node, bool desk,
                                             tovu::object<quiet_session>& session,
                                             tovu::object<recording_link>& link) {
    session = tovu::object<quiet_session>(new quiet_session);
    session->init(velmora::configuration_simple(node), {});
    if (desk)
        session->requestcode();
    else
        session->connect();
    link = tovu::object<recording_link>(new recording_link);
    session->install(tovu::object<velmora::session_rpc>(), tovu::object<velmora::session_link>(link.get()));
    return velmora::program_ptr(new velmora::session_program_ifc_imp(session.get(), node));
}

}  // namespace velmora_test
