// The desk side's server hooks on a program interface: the live chat
// transcript ("chat.live" -> the message "chat_live") and the server-side
// recording ("rec.data" -> numbered "rec" records kept until the server
// clears them, "rec.clear", "rec.resend").
#pragma once

#include <map>
#include <string>

#include "common/plugin_abi.h"
#include "tovu-rpt/refc.h"

namespace velmora {

class session;

// "key=value\n" per entry in key order. A key or value holding a byte that
// would end its field ("\n", NUL, "=" in a key) has those bytes and "%"
// written as "%XX", so the header always reads back as the map it was
// made from. Used by the recording file and the server-side header.
std::string recording_header_text(const std::map<std::string, std::string>& header);

// New hooks; each holds the session until released.
tovu_abi::refc_obj<plugin_abi::callback_ifc> make_chat_transcript(session* s);
tovu_abi::refc_obj<plugin_abi::callback_ifc> make_post_rec_data(session* s);

// Builds the header record (number 0), keeps it in the hook and sends it to
// the server as the message "rec".
void post_rec_header(plugin_abi::callback_ifc* hook, const std::map<std::string, std::string>& fields);

}  // namespace velmora
