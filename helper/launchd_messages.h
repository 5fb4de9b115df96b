// launchd's packed job-submission messages, spoken to a user's own launchd
// over its socket (systems before 10.10): the object encoder, the framed
// exchange and the run of a command as a one-shot job in that launchd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tovu-rpt/netbuf.h"

class launch_data {
public:
    // A bare header: type, word 2, word 3.
    static netbuf add(uint64_t type, uint64_t word2, uint64_t word3);
    static netbuf add_string(const std::string& text);
    static netbuf add_vect(const std::vector<netbuf>& elements, uint64_t type = 2);
    // Entries in ascending byte order of their keys.
    static netbuf add_dict(const std::map<std::string, netbuf>& entries);
    static netbuf add_bool(bool value) { return add(6, 0, value ? 1 : 0); }
    struct header {
        uint64_t type, word2, word3;
    };
    // Takes the first header off the front; "pop" when fewer than 24 bytes.
    static header pop(netbuf& buffer);
};

// The frame's magic number.
constexpr uint64_t launchd_magic = 0xD2FEA02366B39A41ull;

// Sends message framed to the socket (connecting as uid) and returns the
// reply's body.
netbuf send_to_sock(uid_t uid, const std::string& socket, const netbuf& message);
// A request whose reply must be an error number.
void launchd_call(uid_t uid, const std::string& socket, const netbuf& message);

namespace osx {
// Runs command as a one-shot job in the launchd of user uid.
void launchd_exec(uid_t uid, const std::vector<std::string>& command);
// The agent's start or stop for one user before 10.10.
void launchd_agent_start(uid_t uid, const std::string& label, bool start, bool in_session);
}  // namespace osx

// Before 10.10: owner of each "/tmp/launchd-*" folder to its path.
std::map<uint32_t, std::string> get_sessions_v1();
