// The session channel's stack below the reliable channel: numbered frames
// (rptChannel) over end-to-end TLS between the two peers (rptMBEDTLS) over
// the transport the server relays. The desk is the TLS server with the
// installation's certificate; the client checks it against the
// installation's authority.
#pragma once

#include <functional>
#include <string>

#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpt_channel.h"
#include "tovu-rpt/net/rpt_transport.h"
#include "tovu-rpt/net/tls_context.h"
#include "tovu-rpt/net/tls_packet.h"

namespace velmora {

// The installation's session-channel material, as PEM texts.
struct session_tls_material {
    std::string ca;         // the authority clients trust
    std::string desk;       // the desk's certificate followed by its key
    std::string dh;         // Diffie-Hellman parameters
};

// Reads ca.pem, desk.pem and dh.pem from dir (made by
// scripts/gen-session-keys); throws "session_tls_material" when one is
// missing or empty.
session_tls_material load_session_tls_material(const std::string& dir);

// A fresh TLS context for one session channel of the given side.
tovu::object<tovu::mbedtls_ctx> session_tls_context(bool desk, const session_tls_material& m);

// Builds the stack over transport and starts it: the result is the framed
// channel whose sink is the one given.
tovu::object<tovu::rptChannel> session_channel_stack(tovu::object<tovu::rptChannelSink> sink,
                                                     tovu::object<rptTransport> transport,
                                                     bool desk, const session_tls_material& m);
// The same over the transport that open returns when given the TLS layer as
// its sink, so nothing that arrives at once is missed. With tls, the TLS
// layer is kept there, for what it tells of a failed handshake.
tovu::object<tovu::rptChannel> session_channel_stack(
    tovu::object<tovu::rptChannelSink> sink,
    const std::function<tovu::object<rptTransport>(tovu::object<rptTransportSink>)>& open, bool desk,
    const session_tls_material& m, tovu::object<tovu::rptMBEDTLS>* tls = nullptr);

}  // namespace velmora
