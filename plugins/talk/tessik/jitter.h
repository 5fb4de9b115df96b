// Jitter buffers: packets in from the network in any order, out in
// timestamp order, with late packets and gaps reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/talk/tessik/audio_format.h"
#include "tovu-rpt/refc.h"

namespace tessik {

// Result codes of get.
enum jitter_result : uint32_t {
    jitter_delivered = 0,  // a packet, or an empty placeholder (span 0)
    jitter_missing = 1,    // a gap at out.timestamp, out.span long; out.data untouched
    jitter_dropped = 2,    // a late or lost packet was written off
    jitter_nothing = 3,    // nothing to hand out now; out unchanged
};

class i_audio_jitter_buffer : public tovu::refc_obj_class {
public:
    // The tessik buffers ignore sequence; all answer the packet's span.
    virtual uint32_t put(uint16_t sequence, const audio_jitter_packet& packet) = 0;
    // depth, when given, receives the fill level against the target delay.
    virtual uint32_t get(audio_jitter_packet& out, uint32_t* depth, bool urgent) = 0;

    // Named integer options; an unknown key (or setting a read-only one)
    // throws "invalid_option".
    virtual void list_options(std::vector<std::string>& names, bool settable_only) = 0;
    virtual std::string option_description(const std::string& key) = 0;
    virtual int32_t option_minimum(const std::string& key) = 0;
    virtual int32_t option_maximum(const std::string& key) = 0;
    virtual int32_t get_option(const std::string& key) = 0;
    virtual bool option_settable(const std::string& key) = 0;
    // value is limited to the option's range and written back first.
    virtual int32_t set_option(const std::string& key, int32_t& value) = 0;
};

// 2: over speexdsp's jitter buffer (step 20); 1: the adaptive buffer;
// anything else: the plain reordering buffer.
tovu::refc_obj<i_audio_jitter_buffer> create_jitter_buffer(int32_t kind);

}  // namespace tessik
