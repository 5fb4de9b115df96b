// The call state machine as one table: (state, callback, event) to the next
// state, the ringtone toggles and handler calls it makes, and its chat lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/talk/plugin/call_state.h"

namespace {

vorqjson::element parse(const std::string& json) {
    vorqjson::element e;
    vorqjson::element::parse_json(e, json.data(), static_cast<int>(json.size()));
    return e;
}

// A handler call as "audio:" or "video:" and its argument in JSON.
std::vector<std::string> calls(const talk::call_effects& fx) {
    std::vector<std::string> out;
    for (const auto& c : fx.handler_calls)
        out.push_back(c.first.substr(0, 5) + ":" + c.second.to_javascript());
    return out;
}

struct row {
    uint32_t state;
    const char* callback;
    const char* event;
    uint32_t next;
    const char* status;  // nullptr: "internal_status" is not written
    std::vector<std::string> calls;
    std::vector<std::string> chat;
};

TEST(TalkCallState, TableOfStatesAndEvents) {
    const std::string toggle_in = R"(audio:{"action":"toggle_ringtone","currentState":"incomingCall","value":"1"})";
    const std::string end = R"(video:{"action":"end_call"})";
    const std::vector<row> rows = {
        // Placing a call: ringtone on, the request goes to the audio handler.
        {0, "handler", R"({"action":"request_call","audio":"1"})", 1, "requestCall",
         {R"(audio:{"action":"toggle_ringtone","currentState":"requestCall","value":"1"})",
          R"(audio:{"action":"request_call","audio":"1"})"}, {}},
        {0, "handler", R"({"action":"request_call","audio":"1","video":"1"})", 1, "requestCall",
         {R"(audio:{"action":"toggle_ringtone","currentState":"requestCall","value":"1"})",
          R"(audio:{"action":"request_call","audio":"1","video":"1"})",
          R"(video:{"action":"request_call","audio":"1","video":"1"})"}, {}},
        // A peer's request_call is not a local one.
        {0, "handler", R"({"action":"request_call","received":"1"})", 0, "", {}, {}},
        {0, "handler", R"({"action":"accept_call"})", 0, "", {}, {}},
        // The peer calls: "start" in 0 and 5, "_start" from 1 on.
        {0, "audio_event", R"({"action":"encoder_start","value":"1","received":"1"})", 2, "incomingCall",
         {toggle_in, R"(audio:{"action":"encoder_start","received":"1","value":"1"})"}, {}},
        {0, "audio_event", R"({"action":"encoder_start","value":"0","received":"1"})", 0, "",
         {R"(audio:{"action":"encoder_start","received":"1","value":"0"})", end}, {}},
        {0, "audio_event", R"({"action":"xstart","value":"1","received":"1"})", 2, "incomingCall", {toggle_in}, {}},
        {1, "audio_event", R"({"action":"xstart","value":"1","received":"1"})", 1, "requestCall", {}, {}},
        {5, "audio_event", R"({"action":"encoder_start","value":"1","received":"1"})", 2, "incomingCall",
         {R"(audio:{"action":"encoder_start","received":"1","value":"1"})"}, {}},
        // The peer answers an outgoing call.
        {1, "audio_event", R"({"action":"player_start","value":"1","received":"1"})", 4, "callEstablished",
         {R"(audio:{"action":"toggle_ringtone","currentState":"callEstablished","value":"0"})",
          R"(audio:{"action":"player_start","currentState":"callEstablished","value":"1"})"}, {}},
        {1, "audio_event", R"({"action":"player_start","value":"0","received":"1"})", 3, "callDeclined",
         {R"(audio:{"action":"toggle_ringtone","currentState":"callDeclined","value":"0"})",
          R"(audio:{"action":"player_start","currentState":"callDeclined","value":"0"})", end}, {}},
        {1, "handler", R"({"action":"decline_call"})", 0, "",
         {R"(audio:{"action":"toggle_ringtone","currentState":"","value":"0"})"}, {}},
        {3, "handler", R"({"action":"request_call"})", 1, "requestCall",
         {R"(audio:{"action":"toggle_ringtone","currentState":"requestCall","value":"1"})"}, {}},
        {3, "audio_event", R"({"action":"player_start","value":"1","received":"1"})", 2, "incomingCall",
         {toggle_in, R"(audio:{"action":"player_start","currentState":"incomingCall","value":"1"})"}, {}},
        {3, "handler", R"({"action":"end_call"})", 0, "",
         {R"(audio:{"action":"end_call"})", R"(video:{"action":"end_call"})"}, {}},
        // Accepting: the routing follows "type".
        {2, "handler", R"({"action":"accept_call"})", 4, "callEstablished",
         {R"(audio:{"action":"toggle_ringtone","currentState":"callEstablished","value":"0"})"}, {}},
        {2, "handler", R"({"action":"accept_call","type":"audio"})", 4, "callEstablished",
         {R"(audio:{"action":"toggle_ringtone","currentState":"callEstablished","value":"0"})",
          R"(audio:{"action":"accept_call","type":"audio"})"}, {}},
        {2, "handler", R"({"action":"accept_call","type":"video","value":"1"})", 4, "callEstablished",
         {R"(audio:{"action":"toggle_ringtone","currentState":"callEstablished","value":"0"})",
          R"(video:{"action":"accept_call","type":"video","value":"1"})",
          R"(audio:{"action":"accept_call","currentState":"callEstablished","notify":"1","value":"1"})"}, {}},
        {2, "video_event", R"({"action":"encoder_start","value":"0"})", 2, "incomingCall",
         {R"(video:{"action":"encoder_start","value":"0"})"}, {}},
        {2, "audio_event", R"({"action":"encoder_start","value":"0"})", 0, "",
         {R"(audio:{"action":"toggle_ringtone","currentState":"","value":"0"})",
          R"(audio:{"action":"encoder_start","value":"0"})", end}, {}},
        {2, "handler", R"({"action":"end_call"})", 0, "",
         {R"(audio:{"action":"toggle_ringtone","currentState":"","value":"0"})", R"(audio:{"action":"end_call"})",
          R"(video:{"action":"end_call"})"}, {}},
        // In a call.
        {4, "handler", R"({"action":"end_call"})", 0, "",
         {R"(audio:{"action":"end_call"})", R"(video:{"action":"end_call"})"}, {"[output=html]Call ended"}},
        {4, "audio_event", R"({"action":"player_start","value":"0","received":"1"})", 0, "",
         {R"(audio:{"action":"player_start","currentState":"","value":"0"})", end}, {}},
        {4, "video_event", R"({"action":"player_start","value":"0","received":"1"})", 4, "callEstablished",
         {R"(video:{"action":"player_start","received":"1","value":"0"})"}, {}},
        // The ring time-out ends only a ringing call.
        {1, "handler", R"({"action":"timeout","localUserStarted":"1"})", 0, "",
         {R"(audio:{"action":"end_call"})", R"(video:{"action":"end_call"})"},
         {"[output=html]Call ended - no answer"}},
        {2, "handler", R"({"action":"timeout"})", 0, "",
         {R"(audio:{"action":"end_call"})", R"(video:{"action":"end_call"})"}, {}},
        {4, "handler", R"({"action":"timeout","localUserStarted":"1"})", 4, "callEstablished", {}, {}},
        // The connection.
        {0, "handler", R"({"action":"connection_down"})", 0, "", {}, {}},
        {4, "handler", R"({"action":"connection_down"})", 5, "connectionLost",
         {R"(audio:{"action":"connection_down"})", R"(video:{"action":"connection_down"})"}, {}},
        {5, "handler", R"({"action":"connection_up"})", 0, "", {R"(audio:{"action":"connection_up"})"}, {}},
        {1, "handler", R"({"action":"connection_down"})", 5, "connectionLost",
         {R"(audio:{"action":"toggle_ringtone","currentState":"connectionLost","value":"0"})",
          R"(audio:{"action":"connection_down"})", R"(video:{"action":"connection_down"})"}, {}},
        // Requests leave the state and "internal_status" alone.
        {4, "handler", R"({"action":"request","camera":"1","sound":"1"})", 4, nullptr,
         {R"(video:{"action":"request","camera":"1","sound":"1"})",
          R"(audio:{"action":"request","camera":"1","sound":"1"})"}, {}},
        {4, "handler", R"({"action":"switch_video","value":"1"})", 4, nullptr,
         {R"(video:{"action":"switch_video","value":"1"})"}, {}},
        {4, "handler", R"({"action":"switch_video","value":"0"})", 4, nullptr, {}, {}},
        // Unknown actions, states out of range, numbers and missing actions.
        {9, "handler", R"({"action":"whatever"})", 0, "", {}, {}},
        {0, "audio_event", R"({"action":"encoder_start","value":1,"received":"1"})", 0, "",
         {R"(audio:{"action":"encoder_start","received":"1","value":1})"}, {}},
        {4, "handler", R"({"value":"1"})", 4, nullptr, {}, {}},
        {4, "handler", R"("end_call")", 4, nullptr, {}, {}},
        {4, "timestamp", R"({"action":"end_call"})", 4, nullptr, {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.state) + " " + r.callback + " " + r.event);
        const talk::call_effects fx = talk::call_event(r.state, r.callback, parse(r.event));
        EXPECT_EQ(fx.state, r.next);
        EXPECT_EQ(fx.write_status, r.status != nullptr);
        if (r.status) {
            EXPECT_EQ(fx.status, r.status);
        }
        EXPECT_EQ(calls(fx), r.calls);
        EXPECT_EQ(fx.chat_lines, r.chat);
    }
}

TEST(TalkCallState, LogsWhatItIgnores) {
    auto logs = [](const char* name, const char* json) { return talk::call_event(4, name, parse(json)).logs; };
    EXPECT_EQ(logs("handler", R"({"value":"1"})").back(), "unspecified action for handler");
    EXPECT_EQ(logs("handler", R"({"action":"switch_video"})").back(), "you need to provide value for action switch_video");
    EXPECT_EQ(talk::call_event(1, "handler", parse(R"({"action":"timeout","localUserStarted":"1"})")).logs.back(),
              "call timeout");
    EXPECT_EQ(std::string(talk::call_state_name(7)), "");
}

}  // namespace
