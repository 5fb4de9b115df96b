// What the units of the program interface share: its socket transport and
// two small helpers. Not for use outside them.
#pragma once

#include <atomic>
#include <string>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_session.h"
#include "common/session.h"

namespace velmora {

class socket_trans_impl : public plugin_abi::counted<plugin_abi::socket_trans> {
public:
    socket_trans_impl(int32_t number, tovu::object<session_link> link)
        : m_number(number), m_link(std::move(link)) {}
    int32_t version() override { return 1; }
    int32_t send(xapi_in<netbuf> data) override {
        if (m_stopped)
            return 1;
        try {
            netbuf b;
            data.copy_to(b);
            m_link->send(m_number, b);
            return 0;
        } catch (...) {
            return 1;
        }
    }
    void stop() { m_stopped = true; }

private:
    std::atomic<bool> m_stopped{false};
    int32_t m_number;
    tovu::object<session_link> m_link;
    tovu::object_counter<&g_socket_trans_ifc_count> m_live;
};

inline netbuf text_buffer(const std::string& text) {
    netbuf b;
    b.append(text);
    return b;
}

inline std::string description(const tovu::exception& e) { return e.description(); }

}  // namespace velmora
