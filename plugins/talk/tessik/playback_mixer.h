// The playback mixer: between the streams to be heard and one playback
// device. The device pulls mixed audio through its sink; channel changes run
// on the executor the device supplies, so they never overlap with mixing.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/talk/tessik/audio_format.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/executor.h"
#include "plugins/talk/tessik/mixer.h"
#include "tovu-rpt/refc.h"

namespace tessik {

// The base of every sink a platform device calls.
class i_audio_device_interface_sink : public tovu::refc_obj_class {
public:
    // executor serialises work with the device's callbacks.
    virtual void opened(const std::string& device_id, const tovu::refc<audio_format>& format,
                        const tovu::executor& executor) = 0;
    virtual void closed(const tovu::exception* error) = 0;
};

// What the playback device calls.
class i_audio_playback_sink : public i_audio_device_interface_sink {
public:
    virtual void played(uint32_t frames) = 0;
    // out: frames frames in the device format; answers the frames with audio.
    virtual uint32_t fill(void* out, uint32_t frames) = 0;
};

// What the playback mixer tells its owner.
class i_audio_playback_device_mixer_sink : public i_audio_device_interface_sink {
public:
    virtual void played(uint32_t frames) = 0;
    // Every buffer the device was given, silent or not.
    virtual void filled(const void* data, uint32_t frames) = 0;
};

class i_audio_playback_device_mixer_channel : public tovu::refc_obj_class {
public:
    virtual void stop() = 0;
    virtual void finish() = 0;
};

class i_audio_playback_device_mixer : public tovu::refc_obj_class {
public:
    virtual tovu::refc_obj<i_audio_playback_sink> device_sink() = 0;
    virtual tovu::refc_obj<i_audio_playback_device_mixer_channel> add_channel(
        const tovu::refc_obj<i_audio_stream>& stream, const tovu::refc_obj<i_audio_mixer_channel_sink>& sink) = 0;
    virtual void remove_all() = 0;
};

tovu::refc_obj<i_audio_playback_device_mixer> create_playback_mixer(
    const tovu::refc_obj<i_audio_playback_device_mixer_sink>& owner_sink);

}  // namespace tessik
