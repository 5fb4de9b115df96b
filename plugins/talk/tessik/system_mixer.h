// The system mixer: the talk plug-in's one entry to the engine at run time.
// It plays what talk attaches through one playback mixer on the selected
// playback device, shares each capture device among its consumers through
// one speech processor per device, and hands what is played to those
// processors as the echo reference. All its work runs on one serial queue.
#pragma once

#include <string>

#include "plugins/talk/tessik/audio_system.h"
#include "plugins/talk/tessik/dsp_graph.h"
#include "plugins/talk/tessik/playback_mixer.h"

namespace tessik {

// What a consumer of processed capture audio implements.
class i_audio_dsp_capture_sink : public i_audio_device_interface_sink {
public:
    // The packet is refilled for the next frame: copy what is kept.
    virtual void processed(const audio_dsp_packet& packet) = 0;
};

class i_audio_system_mixer_sink : public tovu::refc_obj_class {
public:
    virtual void playback_opened(const std::string& device_id, const tovu::refc<audio_format>& format) = 0;
    virtual void playback_closed(const tovu::exception* error) = 0;
};

class i_audio_system_mixer : public tovu::refc_obj_class {
public:
    virtual tovu::executor executor() = 0;
    // Empty: closes the playback device.
    virtual void select_playback_device(const tovu::refc_obj<i_audio_device_info>& info) = 0;
    virtual tovu::refc_obj<i_audio_playback_device_mixer_channel> attach_playback(
        const tovu::refc_obj<i_audio_stream>& stream, const tovu::refc_obj<i_audio_mixer_channel_sink>& sink) = 0;
    // A handle that looks like the device; closing it detaches the consumer.
    virtual tovu::refc_obj<i_audio_capture> attach_capture(const tovu::refc_obj<i_audio_device_info>& info,
                                                           const tovu::refc_obj<i_audio_dsp_capture_sink>& consumer) = 0;
    virtual void set_echo_cancellation(bool on) = 0;
    virtual void set_auto_gain(bool on) = 0;
};

// Throws "scheduler_pool" when the framework has no scheduler pool.
tovu::refc_obj<i_audio_system_mixer> create_system_mixer(const tovu::refc_obj<i_audio_system>& audio_system,
                                                         const audio_frame_format& frame_format,
                                                         const tovu::refc_obj<i_audio_system_mixer_sink>& owner_sink);

}  // namespace tessik
