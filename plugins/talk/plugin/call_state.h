// The call state of one talk session: what an event does to it, as a pure
// step so the options callback only carries out the effects it lists.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tovu-rpt/vorqjson.h"

namespace talk {

enum call_state : uint32_t {
    call_none = 0,
    call_request = 1,
    call_incoming = 2,
    call_declined = 3,
    call_established = 4,
    call_connection_lost = 5,
};

// "" for 0 and for anything unknown.
const char* call_state_name(uint32_t state);

// Text and binary members of an object; anything else reads as nothing.
std::map<std::string, std::string> event_fields(const vorqjson::element& args);

struct call_effects {
    uint32_t state = 0;
    // Whether "internal_status" is rewritten, and with what.
    bool write_status = false;
    std::string status;
    // In order: "audio_handler" or "video_handler" with its argument.
    std::vector<std::pair<std::string, vorqjson::element>> handler_calls;
    std::vector<std::string> chat_lines;
    std::vector<std::string> logs;
};

// One event of callback `name` ("handler", "audio_event", "video_event",
// "timestamp") in call state `state`.
call_effects call_event(uint32_t state, const std::string& name, const vorqjson::element& args);

}  // namespace talk
