// The engine's view of the computer's sound hardware: device informations,
// the capture and playback devices opened from them and the audio system
// that lists them. The platform layer implements them.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/talk/tessik/audio_format.h"
#include "tovu-rpt/executor.h"
#include "plugins/talk/tessik/playback_mixer.h"
#include "tovu-rpt/refc.h"

namespace tessik {

class i_audio_device_info_sink : public tovu::refc_obj_class {
public:
    virtual void unused_1() {}
    virtual void unused_2() {}
    virtual void volume_changed(int32_t old_percent, int32_t new_percent) = 0;
    virtual void unused_4() {}
    virtual void unused_5() {}
};

class i_audio_device_info : public tovu::refc_obj_class {
public:
    // 0 capture, 1 playback.
    virtual uint32_t direction() = 0;
    // 7 for the system's current default of its direction.
    virtual uint32_t default_flags() = 0;
    virtual std::string id() = 0;
    virtual std::string alias() = 0;
    virtual std::string name() = 0;
    virtual int32_t set_volume(int32_t percent) = 0;
    virtual int32_t volume() = 0;
    virtual void set_flag(uint8_t flag) = 0;
    virtual uint8_t flag() = 0;
    virtual uint32_t level() = 0;
    virtual void set_level(uint32_t level) = 0;
    virtual bool available() = 0;
};

class i_audio_system_sink : public tovu::refc_obj_class {
public:
    virtual void initialized(const std::string& name) = 0;
    virtual void unused_2() {}
    // out: a sink the owner may fill, told of the device's volume changes.
    virtual void device_added(const tovu::refc_obj<i_audio_device_info>& info,
                              tovu::refc_obj<i_audio_device_info_sink>& out) = 0;
    virtual void device_removed(const tovu::refc_obj<i_audio_device_info>& info) = 0;
    // After the devices found at the start (the system pair among them) were
    // told; their device_added calls come before it.
    virtual void devices_listed() {}
};

class i_audio_device : public tovu::refc_obj_class {
public:
    virtual tovu::executor executor() = 0;
    virtual std::string id() = 0;
    virtual void close() = 0;
};

class i_audio_capture : public i_audio_device {};
class i_audio_playback : public i_audio_device {};

// What a capture device calls.
class i_audio_capture_sink : public i_audio_device_interface_sink {
public:
    virtual void captured(const audio_packet& packet) = 0;
};

class i_audio_system : public tovu::refc_obj_class {
public:
    // Empty for an empty info or one of the other direction; a failing
    // device throws.
    virtual tovu::refc_obj<i_audio_capture> open_capture(const tovu::refc_obj<i_audio_device_info>& info,
                                                         const tovu::refc_obj<i_audio_capture_sink>& sink,
                                                         const audio_frame_format& format) = 0;
    virtual tovu::refc_obj<i_audio_playback> open_playback(const tovu::refc_obj<i_audio_device_info>& info,
                                                           const tovu::refc_obj<i_audio_playback_sink>& sink,
                                                           const audio_frame_format& format) = 0;
    virtual tovu::refc_obj<i_audio_device_info> default_capture_device() = 0;
    virtual tovu::refc_obj<i_audio_device_info> default_playback_device() = 0;
};

// The platform's audio system; empty when it cannot be made. The backend is
// a setting: VELMORA_AUDIO "virtual" (the in-process devices) or "pulse"
// (the default, PulseAudio).
tovu::refc_obj<i_audio_system> create_audio_system(const tovu::refc_obj<i_audio_system_sink>& sink);

}  // namespace tessik
