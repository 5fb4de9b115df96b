/*
 * Turns one call event into the next state plus ordered lists of handler calls, chat lines and log
 * lines. call_event flattens the arguments to strings, lets next_state pick the new state, adds a
 * ringtone call if that change needs one, and then forwards the event by its action. Nothing is
 * kept between events: the caller passes the state in and must store the returned one. Forwarding
 * goes mostly by action and fields, so an event that leaves the state alone can still reach a
 * handler.
 */
#include "plugins/talk/plugin/call_state.h"

#include "tovu-rpt/netbuf.h"

namespace talk {

namespace {

// The length test must come first: for a shorter s the subtraction would wrap and compare would
// throw.
bool ends_with(const std::string& s, const char* tail) {
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// A missing key and an empty value look the same here; callers that must tell them apart use
// m.count.
std::string field(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

vorqjson::element object_of(const std::map<std::string, std::string>& m) {
    vorqjson::element e;
    e.set(m);
    return e;
}

uint32_t next_state(uint32_t old, const std::string& name, const std::string& action, const std::string& value,
                    bool received, call_effects& out) {
    // A call in any state from 1 to 5 becomes lost. In state 0 there is nothing to lose, and the
    // switch keeps 0.
    if (old >= 1 && old <= 5 && action == "connection_down")
        return 5;
    switch (old) {
    case 0:
    case 5:
        // The tail has no underscore here, so "encoder_restart" matches too; the "_start" tests in
        // the other states don't match it.
        if (received && ends_with(action, "start"))
            return value == "1" ? 2 : old;
        if (!received && action == "request_call")
            return 1;
        if (action == "connection_up")
            return 0;
        return old;
    case 1:
        // Any value but "1" counts as a refusal, a missing one included.
        if (received && ends_with(action, "_start"))
            return value == "1" ? 4 : 3;
        if (action == "decline_call" || action == "end_call")
            return 0;
        return old;
    case 2:
        if (!received && action == "accept_call")
            return 4;
        if (action == "end_call")
            return 0;
        // Either side's "0" ends an incoming call, unless it came as a video_event: refusing video
        // leaves the call ringing.
        if (ends_with(action, "_start") && value == "0" && name != "video_event")
            return 0;
        return old;
    case 3:
        if (received && ends_with(action, "_start"))
            return value == "1" ? 2 : old;
        if (!received && action == "request_call")
            return 1;
        if (action == "end_call")
            return 0;
        return old;
    case 4:
        // Once established, only a received audio refusal ends the call; a video one leaves it at
        // 4.
        if (received && ends_with(action, "_start"))
            return value == "0" && name == "audio_event" ? 0 : old;
        if (action == "end_call") {
            out.chat_lines.push_back("[output=html]Call ended");
            return 0;
        }
        return old;
    default:
        return 0;
    }
}

}  // namespace

const char* call_state_name(uint32_t state) {
    static const char* const names[] = {"", "requestCall", "incomingCall", "callDeclined", "callEstablished",
                                        "connectionLost"};
    return state < 6 ? names[state] : "";
}

std::map<std::string, std::string> event_fields(const vorqjson::element& args) {
    std::map<std::string, std::string> m;
    const vorqjson::object_type* o = args.c_object();
    if (!o)
        return m;
    // Members that are neither text nor binary are dropped, so a numeric "value" of 1 later reads
    // as "", not "1". The handlers still get it where args is forwarded whole.
    for (const auto& kv : *o) {
        if (const std::string* s = kv.second.c_string())
            m[kv.first] = *s;
        else if (const netbuf* nb = kv.second.c_netbuf())
            m[kv.first] = nb->to_string();
    }
    return m;
}

call_effects call_event(uint32_t state, const std::string& name, const vorqjson::element& args) {
    call_effects out;
    out.state = state;
    out.logs.push_back("talk options " + args.to_javascript());
    if (name == "timestamp")
        return out;
    const std::map<std::string, std::string> m = event_fields(args);
    if (!m.count("action")) {
        out.logs.push_back("unspecified action for " + name);
        return out;
    }
    const uint32_t old = state;
    const std::string action = field(m, "action");
    const std::string value = field(m, "value");
    const bool received = field(m, "received") == "1";
    auto call = [&out](const char* handler, vorqjson::element e) { out.handler_calls.emplace_back(handler, std::move(e)); };
    auto end_call = [] { return object_of({{"action", "end_call"}}); };

    // Only a ringing call can time out. In other states the event falls through, keeps the state
    // and just rewrites the status. The chat line is for the side that placed the call; both
    // handlers are told to end either way.
    if (action == "timeout" && (old == 1 || old == 2)) {
        if (m.count("localUserStarted") && field(m, "localUserStarted") == "1") {
            out.chat_lines.push_back("[output=html]Call ended - no answer");
            out.logs.push_back("call timeout");
        }
        out.state = 0;
        out.write_status = true;
        out.status = "";
        call("audio_handler", end_call());
        call("video_handler", end_call());
        return out;
    }
    // These two actions leave state and status untouched. Others rewrite the status even when the
    // state stays the same.
    if (action != "request" && action != "switch_video") {
        const uint32_t now = next_state(old, name, action, value, received, out);
        out.write_status = true;
        out.status = call_state_name(now);
        out.state = now;
        if (now != old) {
            // Leaving a ringing state stops the ringtone, entering one starts it;
            // leaving a call or a lost connection never rings.
            const bool ringing_before = old == 1 || old == 2;
            // From 0 to 2 sends "1" and from 2 to 4 sends "0", while from 5 to 1 sends nothing.
            // The ringtone call is listed before the event's own calls.
            const bool ringing_after = now == 1 || now == 2;
            if (ringing_before || (!(old == 4 || old == 5) && ringing_after))
                call("audio_handler", object_of({{"action", "toggle_ringtone"},
                                                 {"value", ringing_before ? "0" : "1"},
                                                 {"currentState", call_state_name(now)}}));
        }
    }

    // Named after the step, so handlers see the state the event led to.
    const char* current = call_state_name(out.state);
    if (action == "request_call") {
        if (field(m, "audio") == "1")
            call("audio_handler", args);
        if (field(m, "video") == "1")
            call("video_handler", args);
    } else if (action == "end_call") {
        call("audio_handler", args);
        call("video_handler", args);
    } else if (action == "request") {
        // Presence is enough here; the values of "camera" and "sound" are left to the handlers.
        if (m.count("camera"))
            call("video_handler", args);
        if (m.count("sound"))
            call("audio_handler", args);
    } else if (action == "switch_video") {
        if (!m.count("value"))
            out.logs.push_back("you need to provide value for action " + action);
        else if (value == "1")
            call("video_handler", args);
    } else if (action == "connection_up") {
        // Tests the state before the step: connection_up has already turned 5 into 0, so out.state
        // would hide that a call was lost.
        if (old != 0)
            call("audio_handler", args);
    } else if (action == "connection_down") {
        if (old != 0) {
            call("audio_handler", args);
            call("video_handler", args);
        }
    } else if (action == "player_start" || action == "accept_call" || action == "encoder_start" ||
               action == "encoder_restart" || action == "encoder_stop") {
        const std::string type = field(m, "type");
        // The callback name wins over "type": an audio_event with type "video" is still audio.
        // Under other names "type" decides, and without a known one no handler is called.
        const bool video = name == "video_event" || (name != "audio_event" && type == "video");
        const bool audio = !video && (name == "audio_event" || type == "audio");
        if (video) {
            // Accepting video also accepts audio, with the same value, through an object built for
            // the audio handler.
            call("video_handler", args);
            if (action == "accept_call")
                call("audio_handler", object_of({{"action", "accept_call"}, {"value", value}, {"notify", "1"},
                                                 {"currentState", current}}));
        } else if (audio) {
            if (action == "player_start")
                call("audio_handler",
                     object_of({{"action", "player_start"}, {"value", value}, {"currentState", current}}));
            else
                call("audio_handler", args);
            // Video can't outlive refused audio. A received audio_event "player_start" with "0" in
            // state 4 gives state 0, passes "player_start" to audio with an empty currentState,
            // then ends video.
            if (value == "0")
                call("video_handler", end_call());
        }
    }
    return out;
}

}  // namespace talk
