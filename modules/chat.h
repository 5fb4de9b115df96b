// The chat's line rules, shared by the module and its tests: how a text
// becomes a line map, which prefix a line carries, and the transcript.
#pragma once

#include <map>
#include <string>

#include "tovu-rpt/vorqjson.h"

namespace chat {

typedef std::map<std::string, std::string> line_map;

extern const char k_bom[];
extern const char k_client_prefix[];
extern const char k_desk_prefix[];

// What a person types: one line's text, and the whole chat of a session
// (its transcript). Past them a line is refused.
const size_t k_max_text_bytes = 64u << 10;
const size_t k_max_chat_bytes = 4u << 20;
// A stored line's share of the transcript, for its "text_all" bytes.
size_t transcript_bytes(size_t text_all);

// The text as valid UTF-8 without control characters: every ill-formed
// sequence (a lone or encoded surrogate, an overlong form, a cut-off or
// stray byte, past U+10FFFF) becomes U+FFFD, one per maximal ill-formed
// part; C0 and C1 controls and DEL are dropped, tab, line feed and carriage
// return kept.
std::string clean_text(const std::string& text);

// A text (a socket message, a "send") as a line: byte-order mark dropped,
// line breaks as "<br/>", a leading role prefix taken off and classified.
line_map make_line(std::string text, const std::string& own_role);
// Takes a known prefix off "text" (setting "origin", and "header" "false"
// for a plain one) and sets an empty "remote" from the origin.
void classify_line(line_map& line, const std::string& own_role);
// "Client " / "Desk " for the header "simple", the coloured prefix else.
std::string header_prefix(const std::string& origin, const std::string& header);
// The "transcript" answer for the array of stored lines.
std::string transcript(const vorqjson::element& lines);

}  // namespace chat
