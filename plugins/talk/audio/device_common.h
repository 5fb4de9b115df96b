// What both backends share: the device executor that runs work under a
// device's mutex, the informations of the "system" pair, and the volume
// reporting of hardware informations.
#pragma once

#include <mutex>
#include <string>

#include "plugins/talk/tessik/audio_system.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/threads.h"

namespace velmora_audio {

// The device executor: each task runs at once, under the device's mutex,
// so that it never overlaps the device's callbacks or its close.
struct locked_executor {
    tovu::rec_mutex* mutex;
    void execute(const tovu::runnable& r) {
        tovu::rec_lock l(*mutex);
        tovu::run_runnable(r);
    }
    tovu::executor get() { return tovu::executor_f<locked_executor>::make(this); }
};

class system_device_info : public tessik::i_audio_device_info {
public:
    explicit system_device_info(uint32_t direction) : m_direction(direction) {}
    uint32_t direction() override { return m_direction; }
    uint32_t default_flags() override { return 7; }
    std::string id() override { return "system"; }
    std::string alias() override { return "system"; }
    std::string name() override { return "VoiceProcessingIO"; }
    int32_t set_volume(int32_t) override { return 0; }
    int32_t volume() override { return 100; }
    void set_flag(uint8_t) override {}
    uint8_t flag() override { return 0; }
    uint32_t level() override { return 100; }
    void set_level(uint32_t) override {}
    bool available() override { return true; }

private:
    uint32_t m_direction;
};

// A hardware information: a cached volume and the owner's sink, told when
// a change of the device moved the volume.
class hardware_device_info : public tessik::i_audio_device_info {
public:
    std::string alias() override { return std::string(); }
    void set_flag(uint8_t) override {}
    uint8_t flag() override { return 0; }
    uint32_t level() override { return 0; }
    void set_level(uint32_t) override {}
    bool available() override { return true; }

    void set_sink(const tovu::refc_obj<tessik::i_audio_device_info_sink>& sink) {
        std::lock_guard<std::mutex> l(m_lock);
        m_sink = sink;
    }
    void volume_event() {
        int32_t old;
        tovu::refc_obj<tessik::i_audio_device_info_sink> sink;
        {
            std::lock_guard<std::mutex> l(m_lock);
            old = m_volume;
            sink = m_sink;
        }
        const int32_t now = volume();
        if (now != old && sink) sink->volume_changed(old, now);
    }

protected:
    // Caches a value read (read false: answers the cache).
    int32_t cache_volume(bool read, int32_t percent) {
        std::lock_guard<std::mutex> l(m_lock);
        if (read) m_volume = percent;
        return m_volume;
    }

private:
    std::mutex m_lock;
    int32_t m_volume = 100;
    tovu::refc_obj<tessik::i_audio_device_info_sink> m_sink;
};

// The list scan (capture, then playback), the probe of the "system" pair
// and then word to the owner that the list is in, in that order on the
// system's queue; each task holds the system.
template <class System>
void post_scan_and_probe(tovu::queued_executor& queue, const tovu::refc_obj<System>& self) {
    tovu::pcall_(queue.get_executor(), [self] {
        self->scan(0);
        self->scan(1);
    });
    tovu::pcall_(queue.get_executor(), [self] { self->probe(); });
    tovu::pcall_(queue.get_executor(), [self] {
        if (self->m_sink) self->m_sink->devices_listed();
    });
}

// The pair's two informations, capture first, told to the owner.
inline void announce_system_pair(const tovu::refc_obj<tessik::i_audio_system_sink>& sink,
                                 tovu::refc_obj<system_device_info> (&infos)[2]) {
    for (uint32_t direction : {0u, 1u}) {
        infos[direction] = new system_device_info(direction);
        tovu::refc_obj<tessik::i_audio_device_info_sink> out;
        if (sink) sink->device_added(tovu::refc_obj<tessik::i_audio_device_info>(infos[direction].get()), out);
    }
}

}  // namespace velmora_audio
