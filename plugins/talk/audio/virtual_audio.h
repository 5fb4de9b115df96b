// In-process sound hardware for the virtual audio backend: devices with
// their own formats, WAV sources and recordings, defaults and volumes that
// change on request, and a voice-processing pair whose "room" can feed what
// is played back into what is captured. Changes are told to listeners on
// the thread that makes them, as a notification thread would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/talk/tessik/audio_format.h"

namespace velmora_audio {

struct virtual_device {
    uint32_t number = 0;  // the device id
    std::string name;
    bool input = false;
    bool output = false;
    // The hardware format; capture delivers 16-bit mono at its rate.
    tessik::audio_format format{tessik::sample_float, 48000, 2};
    std::string wav_in;   // what the microphone hears, looped; empty: silence
    // Where what is played is recorded (16-bit mono WAV; each further whole
    // second is told on standard output as "played FILE SECONDS"); empty: nowhere.
    std::string wav_out;
};

// What a listener hears about: the default device of a direction, the
// master volume of a device's direction, a device (or the "system" pair, as
// number 0) starting and stopping.
enum class virtual_change { default_device, volume, started, stopped };

class virtual_hardware {
public:
    static virtual_hardware& instance();

    // No devices, no defaults, voice processing at its defaults, no room.
    void reset();
    void add(const virtual_device& device);
    void remove(uint32_t number);
    std::vector<virtual_device> devices();
    bool find(uint32_t number, virtual_device* out);

    // direction 0 input, 1 output; 0 means none.
    void set_default(uint32_t direction, uint32_t number);
    uint32_t default_device(uint32_t direction);

    // Volume scalars per device, direction and channel (0 the master).
    void set_volume(uint32_t number, uint32_t direction, uint32_t channel, float scalar);
    bool volume(uint32_t number, uint32_t direction, uint32_t channel, float* out);

    // The "system" pair: whether it exists and the capture format it reports.
    void set_voice_processing(bool available, const tessik::audio_format& capture);
    bool voice_processing(tessik::audio_format* capture);
    // Played audio heard again in the capture of the pair after delay_ms,
    // scaled by gain; gain 0: no room.
    void set_room(uint32_t delay_ms, float gain);
    void room(uint32_t* delay_ms, float* gain);

    using listener = std::function<void(virtual_change what, uint32_t number, uint32_t direction)>;
    int add_listener(listener l);
    // What devices report of themselves.
    void tell(virtual_change what, uint32_t number, uint32_t direction);
    // Waits for a call of it that is under way.
    void remove_listener(int id);

private:
    std::mutex m_lock;
    std::vector<virtual_device> m_devices;
    uint32_t m_default[2] = {0, 0};
    std::map<uint64_t, float> m_volumes;  // (number, direction, channel)
    bool m_voice = true;
    tessik::audio_format m_voice_capture{tessik::sample_float, 16000, 1};
    uint32_t m_room_delay = 0;
    float m_room_gain = 0;

    std::recursive_mutex m_listener_lock;  // held while listeners run
    std::map<int, listener> m_listeners;
    int m_next_listener = 1;
};

}  // namespace velmora_audio
