// The desktop socket over the real host's program interface (its session
// channel a recorder) and a recording socket, for the tests that drive one.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/plugin_host.h"
#include "common/plugin_session.h"
#include "common/session.h"
#include "common/tests/common_fixture.h"
#include "common/tests/quiet_session.h"
#include "common/tests/recording_link.h"
#include "plugins/desktop/plugin/desktop_plugin.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/tovu_packet.h"

namespace desktop_test {

using velmora::program_ptr;
using velmora_test::recording_link;
using velmora_test::recording_trans;
using velmora_test::event_recorder;


// tovu_packet forms written out by hand: a string is its bytes, its length
// as magnitude bytes and their count.
inline std::string str(const std::string& s) { return s + (s.empty() ? std::string(1, '\0') : std::string(1, char(s.size())) + char(1)); }
inline std::string i32(int v) { return v == 0 ? std::string(1, '\0') : std::string(1, char(v)) + char(1); }
const std::string T = "T", F = "F";
inline std::string fwd(const std::string& packet) { return "fwd_cmd " + packet + str("desktop"); }

// A runner standing in for the stream and view runners.
struct fake_runner : desktop::sink {
    explicit fake_runner(event_recorder* events) : events(events) {}
    void close() override { events->add("close", ""); }
    void received(const netbuf& data) override { events->add("received", data.to_string()); }
    std::string ioctl(const std::string& name, const std::string& value) override {
        events->add(name, value);
        return std::string();
    }
    void start() override { events->add("start", ""); }
    event_recorder* events;
};

struct recording_callback : plugin_abi::counted<plugin_abi::callback_ifc> {
    event_recorder* events;
    explicit recording_callback(event_recorder* e) : events(e) {}
    int32_t invoke(xapi_in<std::string> name, xapi_in<netbuf> data) override {
        netbuf b;
        data.copy_to(b);
        events->add(name.str(), b.to_string());
        return 0;
    }
};

// The user interface's answer to "streaming_request".
struct consent_dialog : plugin::state_callback_proxy {
    vorqjson::element answer;
    event_recorder* events;
    vorqjson::element handle_callback_(const std::string&, const vorqjson::element& args) override {
        std::string request;
        vorqjson::c_get_value(args, "request_string", request);
        events->add("asked", request);
        return answer;
    }
};

class DesktopChannel : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        velmora_test::start_plugin_host(desktop::register_desktop);
        desktop::set_restart_recorder([this](bool force, const std::string& text) {
            events.add("restart", std::string(force ? "force " : "") + text);
        });
    }

    void TearDown() override {
        desktop::set_restart_recorder(nullptr);
        if (m_socket)
            m_socket.get()->closed();
        m_socket = tovu_abi::refc_obj<plugin_abi::socket_sink>();
        m_plugin = tovu_abi::refc_obj<plugin_abi::session_plugin_ifc>();
        if (m_program)
            m_program.get()->clear_program_interface();
        session_fixture::TearDown();
    }

    // A desktop socket of a desk (or client) whose peer has version peer.
    desktop::desktop_socket& open(uint32_t peer, bool desk = true) {
        const std::string node = "ss.dch" + std::to_string(++m_count);
        m_program = velmora_test::recorded_program(node, desk, m_session, m_link);
        m_plugin = desktop::factory(m_program.get());
        EXPECT_TRUE(m_plugin.get()->accept(peer));
        m_trans = new recording_trans;
        m_socket = m_plugin.get()->create_sink(m_trans.get());
        return *static_cast<desktop::desktop_socket*>(m_socket.get());
    }

    // What went on the session channel since the last look.
    std::vector<std::string> session_sent() {
        std::vector<std::string> out;
        for (const auto& s : m_link->take())
            out.push_back(s.second);
        return out;
    }

    plugin::state desktop_state() {
        return plugin::state(m_program.get()->get_state(xapi_in<std::string>(std::string("desktop"))));
    }

    void command(desktop::desktop_socket& s, const netbuf& packet, bool forwarded) {
        if (forwarded) {
            s.forward_buffer(packet);
        } else {
            netbuf b = packet;
            tovu_packet<std::string>::push(b, std::string("c"));
            s.receive_buffer(b);
        }
    }

    tovu::refc_obj<fake_runner> share(desktop::desktop_socket& s, int32_t number, bool control) {
        tovu::refc_obj<fake_runner> r(new fake_runner(&events));
        s.put_share_stream(number, tovu::refc_obj<desktop::sink>(r.get()), control);
        return r;
    }

    std::string state_text(const std::string& key) {
        std::string v;
        desktop_state().state_get(key, v);
        return v;
    }

    event_recorder events;
    int m_count = 0;
    tovu::object<velmora_test::quiet_session> m_session;
    tovu::object<recording_link> m_link;
    program_ptr m_program;
    tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> m_plugin;
    tovu_abi::refc_obj<recording_trans> m_trans;
    tovu_abi::refc_obj<plugin_abi::socket_sink> m_socket;
};

inline netbuf buf(const std::string& bytes) {
    netbuf b;
    b.append(bytes);
    return b;
}

}  // namespace desktop_test
