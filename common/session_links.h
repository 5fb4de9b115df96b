// The session's views of its server connection, control calls and reliable
// channel (session_mux, session_rpc, session_link) over the real objects:
// the session mux, the control RPC client and the reliable channel.
#pragma once

#include "common/control_rpc.h"
#include "tovu-rpt/net/rpt_safe_channel.h"
#include "tovu-rpt/net/rpt_srmux.h"
#include "common/session.h"

namespace velmora {

// The server's errors reach the session as rpc_error.
tovu::object<session_rpc> make_session_rpc(tovu::object<vorq::control_rpc> client);
tovu::object<session_link> make_session_link(tovu::object<tovu::rptSafeChannel> channel);
tovu::object<session_mux> make_session_mux(tovu::object<tovu::rptSRMux> mux);

}  // namespace velmora
