// The system-information module: registers with the plug-in host as
// "sysinfo"; one session object per session and one socket per peer
// socket, which answers the peer's requests (inventory, figures, tracking,
// the detailed report, the log) and writes what the peer sends under the
// session's state node "sysinfo".
//
// Two dialects: the current one over the plug-in socket with peers of
// version 10 and later, and the legacy one with older peers, whose
// commands travel as session commands ending in "remote_info".
//
// What the peer asks that reads this computer (its log, its report, its
// live figures) is served only with the local user's consent: the setting
// "sysinfo.share" ("allow" or "deny"; "ask", the default, asks), else the
// answer of the state handler "sysinfo.ask" of the session, invoked with
// {"what": "log" | "report" | "tracking"}. Only true or "yes" allows;
// anything else, no handler, or no answer within k_consent_limit_ms, is no.
// One answer holds for that kind for the socket's life.
//
// A report or log from the peer is stored only when asked for here and not
// yet received, under the fixed names in the instance folder.
#pragma once

#include <cstdint>
#include <string>

#include "common/plugin_abi.h"
#include "tovu-rpt/netbuf.h"

namespace plugin_sysinfo {

const char* info_packet(int& length);
// The module's factory, as registered.
plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program);

// The version the module offers: 11. Below 10 (tests of the legacy dialect)
// the module stands in for an older program: it refuses every peer in
// negotiation, speaks only the legacy dialect and announces itself with
// the "remote_info : " session command.
void set_offered_version(int version);
int offered_version();

constexpr int64_t k_consent_limit_ms = 60000;
// Decompressed reports and logs from the peer at most.
constexpr size_t k_received_limit = size_t(64) << 20;

extern int32_t g_sysinfo_socket_count;
extern int32_t g_sysinfo_session_count;

}  // namespace plugin_sysinfo

// Registers the counters and the module with the plug-in host; once.
void register_sysinfo_plugin();
