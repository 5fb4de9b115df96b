// Sinks for the audio tests that record what the devices, the audio system
// and the system mixer tell them, as events to wait for; the private
// PulseAudio daemon they (and the benchmarks) run against.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/talk/tessik/audio_system.h"
#include "plugins/talk/tessik/system_mixer.h"
#include "tovu-rpt/tests/test_support.h"
#include "plugins/talk/audio/virtual_audio.h"

namespace audio_test {

using velmora_test::event_recorder;

// A private PulseAudio daemon with its socket "native" in dir and a null
// sink of each name; null when it did not say it was ready.
inline std::unique_ptr<velmora_test::child> start_pulse_daemon(const velmora_test::temp_dir& dir,
                                                               const std::vector<std::string>& sinks) {
    ::mkdir((dir / "rt").c_str(), 0700);
    // The daemon gets its own runtime directory and home inside dir, so it neither finds nor
    // touches a PulseAudio the user already runs.
    velmora_test::child::options o;
    o.own_group = true;
    o.env = {"XDG_RUNTIME_DIR=" + (dir / "rt"), "HOME=" + dir.path()};
    // With exec the shell becomes the daemon, so the child held here is pulseaudio itself. The -n
    // option skips the default script, which leaves just the modules named with -L. The info log
    // level matters too: the ready line below is read from that log.
    std::string command =
        "exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --log-target=stderr "
        "--log-level=info -L 'module-native-protocol-unix socket=" + (dir / "native") + " auth-anonymous=1'";
    // Each name goes unescaped into a single-quoted shell word, so it must be a plain word without
    // quotes or spaces.
    for (const std::string& name : sinks)
        command += " -L 'module-null-sink sink_name=" + name + "'";
    // The log goes to stderr, and the redirection joins it to the output whose lines are searched
    // for the startup message.
    std::unique_ptr<velmora_test::child> daemon(new velmora_test::child({"sh", "-c", command + " 2>&1"}, o));
    const bool ready = daemon->wait_lines([](const std::vector<std::string>& lines) {
        for (const std::string& l : lines)
            if (l.find("Daemon startup complete") != std::string::npos) return true;
        return false;
    });
    if (!ready) daemon.reset();
    return daemon;
}

// Made by system_sink::device_added, one for each device. The id is part of the event's name, so
// changes of several devices stay apart in one recorder, as in "volume 61" with "100->50". The
// recorder is held by reference and must outlive the sink.
class volume_sink : public tessik::i_audio_device_info_sink {
public:
    volume_sink(event_recorder& ev, const std::string& id) : m_ev(ev), m_id(id) {}
    void volume_changed(int32_t old_percent, int32_t new_percent) override {
        m_ev.add("volume " + m_id, std::to_string(old_percent) + "->" + std::to_string(new_percent));
    }

private:
    event_recorder& m_ev;
    std::string m_id;
};

class system_sink : public tessik::i_audio_system_sink {
public:
    explicit system_sink(event_recorder& ev) : m_ev(ev) {}
    // The system lets its sink go last, after its tasks.
    ~system_sink() override {
        m_infos.clear();  // before the test hears it and goes on
        // Fixtures wait for this event in their tear-down, so the recorder must still exist when
        // the last reference to the sink goes.
        m_ev.add("sink gone", "");
    }
    void initialized(const std::string& name) override { m_ev.add("initialized", name); }
    void device_added(const tovu::refc_obj<tessik::i_audio_device_info>& info,
                      tovu::refc_obj<tessik::i_audio_device_info_sink>& out) override {
        {
            // The info is stored before "added" is recorded: a test that has waited for the event
            // finds the device with info() or named().
            std::lock_guard<std::mutex> l(m_lock);
            m_infos.push_back(info);
        }
        out = new volume_sink(m_ev, info->id());
        m_ev.add("added", std::to_string(info->direction()) + ":" + info->id());
    }
    // The info stays in m_infos, so named() and info() still return a device after its removal.
    void device_removed(const tovu::refc_obj<tessik::i_audio_device_info>& info) override {
        m_ev.add("removed", std::to_string(info->direction()) + ":" + info->id());
    }
    void devices_listed() override { m_ev.add("listed", ""); }
    // Direction 0 is capture and 1 is playback. The first match in order of arrival wins; the
    // result is null when there is none, so callers check it before use.
    tovu::refc_obj<tessik::i_audio_device_info> named(uint32_t direction, const std::string& name) {
        std::lock_guard<std::mutex> l(m_lock);
        for (auto& i : m_infos)
            if (i->direction() == direction && i->name() == name) return i;
        return tovu::refc_obj<tessik::i_audio_device_info>();
    }
    tovu::refc_obj<tessik::i_audio_device_info> info(uint32_t direction, const std::string& id) {
        std::lock_guard<std::mutex> l(m_lock);
        for (auto& i : m_infos)
            if (i->direction() == direction && i->id() == id) return i;
        return tovu::refc_obj<tessik::i_audio_device_info>();
    }

private:
    event_recorder& m_ev;
    std::mutex m_lock;
    std::vector<tovu::refc_obj<tessik::i_audio_device_info>> m_infos;
};

// A capture device's sink: keeps what it captured.
class capture_sink : public tessik::i_audio_capture_sink {
public:
    explicit capture_sink(event_recorder& ev) : m_ev(ev) {}
    void opened(const std::string& id, const tovu::refc<tessik::audio_format>& format,
                const tovu::executor&) override {
        // The value is the id, then rate, bits and channels: "system 16000/32/1" is the device
        // "system" at 16 kHz with 32-bit samples in mono.
        m_ev.add("opened", id + " " + format->to_string());
    }
    // With the reason when the device went by itself.
    void closed(const tovu::exception* error) override { m_ev.add("closed", error ? error->description() : ""); }
    // Each packet gives two events: "captured" with its size in bytes, and "packets" with the
    // running count, so that a test can wait for, say, the third packet.
    void captured(const tessik::audio_packet& packet) override {
        size_t n;
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_data += packet.data.to_string();
            n = ++m_packets;
        }
        m_ev.add("captured", std::to_string(packet.data.size()));
        m_ev.add("packets", std::to_string(n));
    }
    std::string data() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_data;
    }

private:
    event_recorder& m_ev;
    std::mutex m_lock;
    std::string m_data;
    size_t m_packets = 0;
};

// A playback device's sink playing a rising count.
class counting_playback_sink : public tessik::i_audio_playback_sink {
public:
    explicit counting_playback_sink(event_recorder& ev) : m_ev(ev) {}
    void opened(const std::string& id, const tovu::refc<tessik::audio_format>& format,
                const tovu::executor&) override {
        m_ev.add("opened", id + " " + format->to_string());
    }
    void closed(const tovu::exception*) override { m_ev.add("closed", ""); }
    void played(uint32_t) override {}
    // Writes one 16-bit sample for each frame, so the device's format must be mono s16. The count
    // wraps from 29999 to 0 and thus stays within int16_t. A first call for 320 frames writes 1 to
    // 320 and records "321", the next number due.
    uint32_t fill(void* out, uint32_t frames) override {
        int16_t* s = static_cast<int16_t*>(out);
        for (uint32_t i = 0; i < frames; ++i) s[i] = int16_t(m_next++ % 30000);
        m_ev.add("filled", std::to_string(m_next));
        return frames;
    }

private:
    event_recorder& m_ev;
    uint32_t m_next = 1;  // only the device's thread touches it
};

// The system mixer's owner: the playback device opening and closing.
class owner_sink : public tessik::i_audio_system_mixer_sink {
public:
    explicit owner_sink(event_recorder& ev) : m_ev(ev) {}
    void playback_opened(const std::string& id, const tovu::refc<tessik::audio_format>& format) override {
        m_ev.add("playback_opened", id + " " + format->to_string());
    }
    void playback_closed(const tovu::exception* error) override {
        // The two values let a test wait for an ordinary close ("") without taking one with an
        // error for it.
        m_ev.add("playback_closed", error ? "error" : "");
    }

private:
    event_recorder& m_ev;
};

// A consumer of processed frames: keeps their samples and metrics.
class consumer : public tessik::i_audio_dsp_capture_sink {
public:
    consumer(event_recorder& ev, const std::string& name) : m_ev(ev), m_name(name) {}
    void opened(const std::string& id, const tovu::refc<tessik::audio_format>& format,
                const tovu::executor&) override {
        m_ev.add("opened " + m_name, id + " " + format->to_string());
    }
    void closed(const tovu::exception*) override { m_ev.add("closed " + m_name, ""); }
    // The four vectors grow together under one lock, so index k means the same frame in each. The
    // event carries the number of frames so far: "5" says that indices 0 to 4 can be read.
    void processed(const tessik::audio_dsp_packet& packet) override {
        size_t n;
        {
            std::lock_guard<std::mutex> l(m_lock);
            frames.push_back(packet.data.to_string());
            formats.push_back(packet.format->to_string());
            far_floors.push_back(packet.metrics->far_floor);
            agc_gains.push_back(packet.metrics->agc_gain);
            n = frames.size();
        }
        // Recorded after the lock is released, because predicates passed to the recorder's
        // wait_for take m_lock themselves; holding it here could set the two locks against each
        // other.
        m_ev.add("processed " + m_name, std::to_string(n));
    }
    // Takes m_lock, which is not recursive: a test that already holds it must read frames.size()
    // instead.
    size_t count() {
        std::lock_guard<std::mutex> l(m_lock);
        return frames.size();
    }

    // Public because tests lock it around their own reads of the vectors while frames still come
    // in.
    std::mutex m_lock;
    std::vector<std::string> frames, formats;
    std::vector<float> far_floors;
    std::vector<int32_t> agc_gains;  // dB

private:
    event_recorder& m_ev;
    std::string m_name;
};

// Records the virtual devices' starts and stops and the other changes.
class hardware_events {
public:
    explicit hardware_events(event_recorder& ev) {
        // The listener keeps a reference to the recorder, so this object must be destroyed first.
        // A fixture gets that by declaring it after the recorder.
        m_id = velmora_audio::virtual_hardware::instance().add_listener(
            [&ev](velmora_audio::virtual_change what, uint32_t number, uint32_t direction) {
                // Indexed by the value of virtual_change, so the names must keep the order of its
                // enumerators. Device 61 starting to capture is recorded as "started" with "61:0".
                static const char* names[] = {"default", "volume", "started", "stopped"};
                ev.add(names[int(what)], std::to_string(number) + ":" + std::to_string(direction));
            });
    }
    ~hardware_events() { velmora_audio::virtual_hardware::instance().remove_listener(m_id); }

private:
    int m_id;
};

}  // namespace audio_test
