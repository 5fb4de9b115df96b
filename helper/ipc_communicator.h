// The helper's command socket: "rnr_register" takes a restore file over and
// installs its resume agent, "rnr_resign" takes the agent (and, for this
// helper's own session, everything of the session) away again.
#pragma once

#include <string>

#include "tovu-rpt/ipc.h"

// A request's command and argument (taken off its end in that order);
// false when the bytes are not two texts.
bool parse_helper_request(const std::string& request, std::string& command, std::string& argument);

class ipc_communicator : public tovu::ipc {
public:
    // The service of a session's own helper, or the machine-wide one for an
    // empty id.
    explicit ipc_communicator(const std::string& id);
    ~ipc_communicator() override;

    // The reply: empty on success, else the failure's text.
    std::string commandReceived(int connection, const std::string& request) override;
    std::string commandReceived(const std::string& request) override;
    // Root and the console's owner only.
    bool allowed_peer(uid_t uid) override;

private:
    std::string m_id;
};
