// A session whose user interface hears nothing and that never starts a
// connection pass of its own: tests and fuzz targets drive it directly.
#pragma once

#include <string>

#include "common/session.h"

namespace velmora_test {

struct quiet_session : velmora::session {
    void cb_canceled() override {}
    void cb_connected() override {}
    void cb_waiting() override {}
    void cb_session_continue() override {}
    void cb_stopped() override {}
    void cb_restarting() override {}
    void cb_connect_error(const std::string&) override {}
    void cb_service_ready(const std::string&) override {}
    void cb_server_call(const netbuf&) override {}
    bool cb_login_prompt(std::string&, std::string&) override { return false; }
    void cb_got_code(const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&) override {}
    // No server connection: the inputs are the whole story.
    void start(bool) override {}
};

}  // namespace velmora_test
