/*
 * Simulates sound hardware in memory and runs an audio system on top of it. A process-wide
 * registry holds devices, defaults, volumes and listeners; the audio system scans it in the
 * background, tells its sink what it found and opens capture or playback objects. An open device
 * owns a clock thread that trades one block per period with its sink, with WAV files as optional
 * source and destination. The "system" pair shares one clock and one data object for both
 * directions and is rebuilt when a default changes. Clock threads are joined before the data they
 * use goes away.
 */
#include "plugins/talk/audio/virtual_audio.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>

#include "plugins/talk/audio/audio_backends.h"
#include "plugins/talk/audio/device_common.h"
#include "plugins/talk/tessik/audio_processor.h"
#include "plugins/talk/tessik/codecs.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"

namespace velmora_audio {

virtual_hardware& virtual_hardware::instance() {
    // Never destroyed: device clock threads may still report while the
    // process ends, after static destructors would have run.
    static virtual_hardware* hw = new virtual_hardware;
    return *hw;
}

// Leaves no devices and no defaults, and voice processing at 16 kHz float mono without echo; with
// the map empty, volumes read as full again. Listeners are kept and are not told.
void virtual_hardware::reset() {
    std::lock_guard<std::mutex> l(m_lock);
    m_devices.clear();
    m_default[0] = m_default[1] = 0;
    m_volumes.clear();
    m_voice = true;
    m_voice_capture = tessik::audio_format(tessik::sample_float, 16000, 1);
    m_room_delay = 0;
    m_room_gain = 0;
}

// Tells no listener, so the device shows up only in a scan made afterwards. Numbers should be
// unique: find returns the first match, and the number also becomes the device's id.
void virtual_hardware::add(const virtual_device& device) {
    std::lock_guard<std::mutex> l(m_lock);
    m_devices.push_back(device);
}

void virtual_hardware::remove(uint32_t number) {
    std::lock_guard<std::mutex> l(m_lock);
    m_devices.erase(std::remove_if(m_devices.begin(), m_devices.end(),
                                   [&](const virtual_device& d) { return d.number == number; }),
                    m_devices.end());
}

std::vector<virtual_device> virtual_hardware::devices() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_devices;
}

bool virtual_hardware::find(uint32_t number, virtual_device* out) {
    std::lock_guard<std::mutex> l(m_lock);
    for (const virtual_device& d : m_devices) {
        if (d.number == number) {
            *out = d;
            return true;
        }
    }
    return false;
}

// The number is stored unchecked and may name no device; 0 stands for none. m_lock is released
// before tell, because a listener may query the hardware in turn and m_lock is not recursive.
void virtual_hardware::set_default(uint32_t direction, uint32_t number) {
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_default[direction ? 1 : 0] = number;
    }
    tell(virtual_change::default_device, number, direction);
}

uint32_t virtual_hardware::default_device(uint32_t direction) {
    std::lock_guard<std::mutex> l(m_lock);
    return m_default[direction ? 1 : 0];
}

namespace {
// The device number takes the upper 32 bits, the direction bit 8 and the channel the bits below,
// so a channel must stay under 256 or it would run into the direction. Device 41, direction 1,
// channel 2 gives 41 * 2^32 + 258.
uint64_t volume_key(uint32_t number, uint32_t direction, uint32_t channel) {
    return uint64_t(number) << 32 | uint64_t(direction ? 1 : 0) << 8 | channel;
}
}  // namespace

// Clamps to 0..1, so 1.5 is stored as 1.0. Only channel 0, the master, is announced; writes to
// other channels are silent.
void virtual_hardware::set_volume(uint32_t number, uint32_t direction, uint32_t channel, float scalar) {
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_volumes[volume_key(number, direction, channel)] = std::min(std::max(scalar, 0.0f), 1.0f);
    }
    if (channel == 0) tell(virtual_change::volume, number, direction);
}

// A channel that was never written reads as 1.0. False means that no device has that number, and
// *out is then left alone.
bool virtual_hardware::volume(uint32_t number, uint32_t direction, uint32_t channel, float* out) {
    std::lock_guard<std::mutex> l(m_lock);
    bool known = false;
    for (const virtual_device& d : m_devices) known |= d.number == number;
    if (!known) return false;
    auto it = m_volumes.find(volume_key(number, direction, channel));
    *out = it == m_volumes.end() ? 1.0f : it->second;
    return true;
}

void virtual_hardware::set_voice_processing(bool available, const tessik::audio_format& capture) {
    std::lock_guard<std::mutex> l(m_lock);
    m_voice = available;
    m_voice_capture = capture;
}

// Fills in the format even when the unit is unavailable; the result alone says whether there is
// one.
bool virtual_hardware::voice_processing(tessik::audio_format* capture) {
    std::lock_guard<std::mutex> l(m_lock);
    *capture = m_voice_capture;
    return m_voice;
}

void virtual_hardware::set_room(uint32_t delay_ms, float gain) {
    std::lock_guard<std::mutex> l(m_lock);
    m_room_delay = delay_ms;
    m_room_gain = gain;
}

void virtual_hardware::room(uint32_t* delay_ms, float* gain) {
    std::lock_guard<std::mutex> l(m_lock);
    *delay_ms = m_room_delay;
    *gain = m_room_gain;
}

int virtual_hardware::add_listener(listener l) {
    std::lock_guard<std::recursive_mutex> g(m_listener_lock);
    m_listeners[m_next_listener] = std::move(l);
    return m_next_listener++;
}

// Waits for a tell on another thread to finish, because tell holds the same lock through its
// calls. Once this returns the listener is not called again, so its owner may be destroyed.
void virtual_hardware::remove_listener(int id) {
    std::lock_guard<std::recursive_mutex> g(m_listener_lock);
    m_listeners.erase(id);
}

// Calls the listeners on the caller's thread with the listener lock held. The lock is recursive,
// so a listener may itself cause another tell, but it must not remove itself here, as the loop
// still stands on its entry. A slow listener holds up whoever changed the hardware.
void virtual_hardware::tell(virtual_change what, uint32_t number, uint32_t direction) {
    std::lock_guard<std::recursive_mutex> g(m_listener_lock);
    for (auto& l : m_listeners) l.second(what, number, direction);
}

namespace {

using tessik::audio_format;
using tessik::audio_frame_format;

// A device's hardware clock: calls tick once per period, on its own thread,
// at absolute times so that the periods do not drift.
class device_clock : public tovu::thread {
public:
    device_clock(std::function<void()> tick, std::chrono::microseconds period)
        : tovu::thread(false, "audio_clock", 0), m_tick(std::move(tick)), m_period(period) {
        // Started in the constructor body, when the members declared below, the lock and the
        // condition variable among them, are already initialised for run.
        start_joinable();
    }
    ~device_clock() override { stop(); }

    // The first call sets the flag, wakes the thread and joins it; later ones, the destructor's
    // included, return early, so the join happens once. A tick must not call this, as the thread
    // would then join itself.
    void stop() {
        {
            std::lock_guard<std::mutex> l(m_lock);
            if (m_stopped) return;
            m_stop = m_stopped = true;
            m_wake.notify_all();
        }
        join();
    }

    void run() override {
        auto next = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> l(m_lock);
        while (!m_stop) {
            // The due time moves on from the previous due time, not from the present. With a 10 ms
            // period, a tick begun at 10 ms that takes 25 ms ends at 35 ms, and the ticks due at
            // 20 and 30 ms follow without a wait.
            next += m_period;
            if (m_wake.wait_until(l, next, [this] { return m_stop; })) break;
            // Released during the tick so that stop can set its flag meanwhile; the loop sees the
            // flag afterwards and ends.
            l.unlock();
            m_tick();
            l.lock();
        }
    }

private:
    std::function<void()> m_tick;
    std::chrono::microseconds m_period;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_stopped = false;
};

// A WAV file as 16-bit mono at rate, for a microphone to play in a loop.
std::vector<int16_t> load_source(const std::string& path, uint32_t rate) {
    // An empty path, or a file that yields no format or no samples, gives an empty vector, which
    // the ticks turn into silence instead of an error.
    std::vector<int16_t> out;
    if (path.empty()) return out;
    std::ifstream f(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto decoder = tessik::create_wav_decoder();
    netbuf pcm;
    decoder->process(netbuf::from_string(bytes), pcm);
    if (!decoder->has_format() || pcm.empty()) return out;
    const audio_format from = decoder->get_format(), to(tessik::sample_s16, rate, 1);
    netbuf converted;
    if (from != to) {
        tessik::create_audio_transform(from, to)->process(pcm, converted);
    } else {
        converted = pcm;
    }
    out.resize(size_t(converted.size()) / 2);
    converted.copy_front(out.data(), int(out.size() * 2));
    return out;
}

// Builds the 44-byte header for 16-bit mono PCM. The first size is the file's less 8 bytes, that
// is 36 plus the data. For 3840 bytes of sound at 16 kHz the two sizes read 3876 and 3840, and the
// byte rate 32000.
void write_wav(const std::string& path, uint32_t rate, const std::string& pcm) {
    // Appends the low bytes of v, least significant first, as RIFF wants: 16000 in 4 bytes becomes
    // 80 3e 00 00.
    auto put = [](std::string& s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s += char(v >> (8 * i) & 0xff);
    };
    std::string h = "RIFF";
    put(h, 36 + uint32_t(pcm.size()), 4);
    h += "WAVEfmt ";
    put(h, 16, 4);
    put(h, 1, 2);
    put(h, 1, 2);
    put(h, rate, 4);
    put(h, rate * 2, 4);
    put(h, 2, 2);
    put(h, 16, 2);
    h += "data";
    put(h, uint32_t(pcm.size()), 4);
    // Readers of a recording under way see the last whole file.
    const std::string part = path + ".part";
    {
        // The inner scope closes the stream, and so writes out its buffer, before the rename puts
        // the file in place.
        std::ofstream f(part, std::ios::binary | std::ios::trunc);
        f << h << pcm;
    }
    std::rename(part.c_str(), path.c_str());
}

// With VELMORA_AUDIO_CLOCKS set, a device with a WAV file writes beside it
// (".clock") the steady-clock nanoseconds of its first sample, so that a
// benchmark can time sounds across processes.
void write_clock(const std::string& wav, std::chrono::steady_clock::time_point first) {
    if (wav.empty() || !std::getenv("VELMORA_AUDIO_CLOCKS")) return;
    std::ofstream f(wav + ".clock", std::ios::trunc);
    f << std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch()).count() << "\n";
}

// What the clock thread touches lives here, apart from the device object. The clock is the last
// member and so the first destroyed: its thread is joined before the sink and the source go.
struct capture_data : tovu::refc_obj_class {
    tovu::rec_mutex mutex;
    locked_executor exec{&mutex};
    tovu::refc_obj<tessik::i_audio_capture_sink> sink;
    audio_frame_format frame_format;
    tovu::refc<audio_format> stream_format{audio_format(tessik::sample_s16, 16000, 1)};
    std::vector<int16_t> source;
    size_t position = 0;
    uint32_t frames = 0;
    std::string wav_in;
    bool timed = false;
    std::unique_ptr<device_clock> clock;
};

class virtual_capture_device : public tessik::i_audio_capture {
public:
    virtual_capture_device(const std::string& id, const virtual_device& hw,
                           const tovu::refc_obj<tessik::i_audio_capture_sink>& sink)
        : m_id(id), m_data(new capture_data) {
        capture_data& d = *m_data;
        d.sink = sink;
        // Checked first, because the rate is a divisor below.
        if (hw.format.sample_rate == 0) throw tovu::exception("AudioUnitGetProperty : kAudioUnitProperty_StreamFormat");
        // The unit delivers 16-bit mono at the hardware's rate; the buffer is
        // one frame's whole milliseconds at that rate.
        d.frame_format.sample_rate = hw.format.sample_rate;
        // Both divisions drop fractions. With 320 samples a frame, 48000 Hz gives 6 ms and 288
        // frames, 44100 Hz gives 7 ms and 308 frames, and 16000 Hz the full 20 ms and 320. A rate
        // above 320000 Hz gives 0 ms and ends in the exception below.
        const uint32_t ms = d.frame_format.samples_per_frame * 1000 / d.frame_format.sample_rate;
        d.frames = ms * d.frame_format.sample_rate / 1000;
        if (d.frames == 0) throw tovu::exception("AudioUnitGetProperty : kAudioDevicePropertyBufferFrameSize");
        d.source = load_source(hw.wav_in, d.frame_format.sample_rate);
        d.wav_in = hw.wav_in;
        d.stream_format = tovu::refc<audio_format>(audio_format(tessik::sample_s16, d.frame_format.sample_rate, 1));
        // Taken from the frame count and not from ms, so that the dropped fraction does not slow
        // the sound: 308 frames at 44100 Hz last 6984 microseconds, not 7 ms.
        const double period_us = 1e6 * double(d.frames) / double(d.frame_format.sample_rate);
        // A raw pointer, because the clock belongs to the data: a counted reference inside its
        // callback would keep the data alive for ever.
        capture_data* raw = m_data.get();
        d.clock.reset(new device_clock([raw] { tick(*raw); }, std::chrono::microseconds(int64_t(period_us))));
        m_number = hw.number;
        virtual_hardware::instance().tell(virtual_change::started, m_number, 0);
        if (d.sink) d.sink->opened(m_id, d.stream_format, executor());
    }
    ~virtual_capture_device() override { close(); }

    uint32_t buffer_frames() const { return m_data->frames; }

    tovu::executor executor() override { return m_data->exec.get(); }
    std::string id() override { return m_id; }
    // The clock pointer tells whether the device still runs, so the hardware hears "stopped" once,
    // however often this is called. The sink is kept and told "closed" on each call, the
    // destructor's included.
    void close() override {
        if (m_data->clock) m_data->clock->stop();
        tovu::rec_lock l(m_data->mutex);
        if (m_data->clock) {
            m_data->clock.reset();
            virtual_hardware::instance().tell(virtual_change::stopped, m_number, 0);
        }
        if (m_data->sink) m_data->sink->closed(nullptr);
    }

private:
    uint32_t m_number = 0;

    // One netbuf per callback, filled from the source (or silence).
    static void tick(capture_data& d) {
        if (!d.timed) {
            d.timed = true;
            // This block was heard over the period that ends now.
            write_clock(d.wav_in, std::chrono::steady_clock::now() -
                                      std::chrono::microseconds(int64_t(1e6 * d.frames / d.frame_format.sample_rate)));
        }
        netbuf block;
        char* at = nullptr;
        int length = 0;
        block.wish_allocate_back(int(d.frames * 2), at, length);
        int16_t* out = reinterpret_cast<int16_t*>(at);
        for (uint32_t i = 0; i < d.frames; ++i) {
            // The position carries over from block to block and wraps at the end of the source.
            // With 500 samples and blocks of 288, the second block starts over after 212 samples
            // and leaves the position at 76.
            out[i] = d.source.empty() ? 0 : d.source[d.position];
            if (!d.source.empty()) d.position = (d.position + 1) % d.source.size();
        }
        tessik::audio_packet p;
        p.format = d.stream_format;
        p.data = netbuf(block, 0, int(d.frames * 2));
        if (d.sink) d.sink->captured(p);
    }

    std::string m_id;
    tovu::refc_obj<capture_data> m_data;
};

// The recording keeps what was played since opening, and each write puts it out whole. As in
// capture_data, the clock comes last so that it is destroyed before what its ticks use.
struct playback_data : tovu::refc_obj_class {
    tovu::rec_mutex mutex;
    locked_executor exec{&mutex};
    tovu::refc_obj<tessik::i_audio_playback_sink> sink;
    audio_frame_format frame_format;  // 16-bit mono 16000 Hz: what the unit is fed
    uint32_t frames = 0;
    std::vector<int16_t> buffer;
    std::string wav_out;
    std::string recorded;
    uint32_t ticks = 0;
    uint32_t told_seconds = 0;
    std::unique_ptr<device_clock> clock;
};

class virtual_playback_device : public tessik::i_audio_playback {
public:
    virtual_playback_device(const std::string& id, const virtual_device& hw,
                            const tovu::refc_obj<tessik::i_audio_playback_sink>& sink)
        : m_id(id), m_data(new playback_data) {
        playback_data& d = *m_data;
        d.sink = sink;
        d.wav_out = hw.wav_out;
        if (hw.format.sample_rate == 0) throw tovu::exception("AudioUnitGetProperty : kAudioUnitProperty_StreamFormat");
        // The hardware asks for its buffer's milliseconds of the fed rate.
        const uint32_t ms = std::max(1u, d.frame_format.samples_per_frame * 1000 / hw.format.sample_rate);
        // With 320 samples a frame, 44.1 kHz hardware asks for 7 ms, 112 samples at 16 kHz, and 48
        // kHz hardware for 6 ms, 96 samples. The fed rate has 16 samples to the millisecond, so a
        // period in whole milliseconds is exact.
        d.frames = ms * d.frame_format.sample_rate / 1000;
        d.buffer.resize(d.frames);
        playback_data* raw = m_data.get();
        d.clock.reset(new device_clock([raw] { tick(*raw); }, std::chrono::milliseconds(ms)));
        m_number = hw.number;
        virtual_hardware::instance().tell(virtual_change::started, m_number, 1);
        if (d.sink)
            d.sink->opened(m_id, tovu::refc<audio_format>(audio_format(tessik::sample_s16, d.frame_format.sample_rate, 1)),
                           executor());
    }
    ~virtual_playback_device() override { close(); }

    tovu::executor executor() override { return m_data->exec.get(); }
    std::string id() override { return m_id; }
    void close() override {
        // Has to come before the lock: a tick takes the same mutex, so a join while holding it
        // could wait for a tick that waits for the mutex.
        if (m_data->clock) m_data->clock->stop();
        tovu::rec_lock l(m_data->mutex);
        if (m_data->clock) {
            m_data->clock.reset();
            // Brings in the ticks since the last flush. The file is complete before "stopped" is
            // told, so a listener can read it then.
            if (!m_data->wav_out.empty()) write_wav(m_data->wav_out, m_data->frame_format.sample_rate, m_data->recorded);
            virtual_hardware::instance().tell(virtual_change::stopped, m_number, 1);
        }
        if (m_data->sink) m_data->sink->closed(nullptr);
    }

private:
    uint32_t m_number = 0;

    static void tick(playback_data& d) {
        tovu::rec_lock l(d.mutex);
        // The buffer is reused; clearing it keeps an earlier block from sounding again where the
        // sink writes less or there is no sink.
        std::fill(d.buffer.begin(), d.buffer.end(), int16_t(0));
        if (d.sink) d.sink->fill(d.buffer.data(), d.frames);
        if (!d.wav_out.empty()) {
            // This block starts to sound now, at the tick that fetched it, whereas a captured
            // block covers the period before its tick.
            if (d.recorded.empty()) write_clock(d.wav_out, std::chrono::steady_clock::now());
            d.recorded.append(reinterpret_cast<const char*>(d.buffer.data()), d.buffer.size() * 2);
            // A process that ends without closing still leaves what it played.
            if (++d.ticks % flush_ticks == 0) {
                write_wav(d.wav_out, d.frame_format.sample_rate, d.recorded);
                tell_played(d);
            }
        }
    }
    // "played FILE SECONDS" on standard output each time the file holds
    // another whole second: a test waits for that line instead of reading
    // the file again and again. One write, so that it never splits a line
    // of the program's own.
    static void tell_played(playback_data& d) {
        // Two bytes a sample: 96000 bytes at 16 kHz are 3 seconds. A flush that covers more than a
        // second gives one line with the newest count, so with blocks of 40 ms the lines say 2, 4,
        // 6.
        const uint32_t seconds = uint32_t(d.recorded.size() / 2 / std::max<uint32_t>(d.frame_format.sample_rate, 1));
        if (seconds <= d.told_seconds) return;
        d.told_seconds = seconds;
        const std::string line = "played " + d.wav_out + " " + std::to_string(seconds) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    // With blocks of 6 ms the file is rewritten every 300 ms, with blocks of 20 ms every second.
    static constexpr uint32_t flush_ticks = 50;

    std::string m_id;
    tovu::refc_obj<playback_data> m_data;
};

// The echo-cancelling "system" pair: one clock runs both directions, as one
// voice-processing unit would, and its room may carry what is played back
// into what is captured.
struct duplex_data : tovu::refc_obj_class {
    static constexpr uint32_t period_ms = 10;

    tovu::rec_mutex mutex;
    locked_executor exec{&mutex};
    // Set once set_up has gone through. Without it a tick does nothing and the clock is not
    // started.
    bool unit = false;
    uint32_t input_device = 0, output_device = 0;
    audio_frame_format capture_frame_format;
    tovu::refc<audio_format> capture_format{audio_format(tessik::sample_s16, 16000, 1)};
    tovu::refc_obj<tessik::i_audio_capture_sink> capture_sink;
    audio_frame_format playback_frame_format;
    tovu::refc<audio_format> playback_format{audio_format(tessik::sample_s16, 16000, 1)};
    tovu::refc_obj<tessik::i_audio_playback_sink> playback_sink;
    tovu::executor executor;
    std::vector<int16_t> source;  // the default input device's sound, at the capture rate
    size_t position = 0;
    std::deque<float> room;  // played mono samples on their way back
    uint32_t room_delay = 0;
    float room_gain = 0;
    std::vector<char> play_buffer;
    std::mutex clock_lock;  // the executor and the device's destruction both stop it
    std::unique_ptr<device_clock> clock;

    // Gives channel 0 of frame i as a float. The stride is the sample size times the channels, so
    // frame 3 of 16-bit stereo starts at byte 12. Copying avoids an unaligned read from the char
    // buffer.
    static float sample_at(const audio_format& f, const char* p, size_t i) {
        if (f.sample_type == tessik::sample_float) {
            float v;
            std::memcpy(&v, p + i * 4 * f.channels, 4);
            return v;
        }
        int16_t v;
        std::memcpy(&v, p + i * 2 * f.channels, 2);
        return float(v) / 32768.0f;
    }

    // Playback goes first, so that what is played in this period can already be in the room when
    // the capture half of the same tick reads it. At 16 kHz float mono a tick fetches 160 frames,
    // 640 bytes.
    void tick() {
        tovu::rec_lock l(mutex);
        if (!unit) return;
        const audio_format& pf = *playback_format;
        const uint32_t play_frames = pf.sample_rate * period_ms / 1000;
        const size_t frame_bytes = size_t(pf.bytes_per_sample() * pf.channels);
        play_buffer.assign(play_frames * frame_bytes, 0);
        if (playback_sink) playback_sink->fill(play_buffer.data(), play_frames);
        const audio_format& cf = *capture_format;
        // Samples pass through the room one for one, with no resampling, so an echo needs equal
        // rates in both directions.
        const bool heard = room_gain != 0 && cf.sample_rate == pf.sample_rate;
        for (uint32_t i = 0; i < play_frames && heard; ++i) room.push_back(sample_at(pf, play_buffer.data(), i));
        // With nobody capturing, nothing takes samples out of the room. Trimming it to the delay
        // keeps it from growing and gives a capture opened later the right delay.
        if (!capture_sink) {
            while (heard && room.size() > room_delay * cf.sample_rate / 1000) room.pop_front();
            return;
        }
        const uint32_t frames = cf.sample_rate * period_ms / 1000;
        const uint32_t channels = cf.channels, bytes = cf.bytes_per_sample();
        netbuf block;
        char* at = nullptr;
        int length = 0;
        block.wish_allocate_back(int(frames * channels * bytes), at, length);
        // A sample leaves the room only while more than this many wait. At 16 kHz a delay of 50 ms
        // is 800 samples: after five ticks of 160 the room holds 800 and nothing has come back;
        // the sixth makes it 960 and returns the first 160, 50 ms after they were played.
        const size_t delay = room_delay * cf.sample_rate / 1000;
        for (uint32_t i = 0; i < frames; ++i) {
            float v = source.empty() ? 0.0f : float(source[position]) / 32768.0f;
            if (!source.empty()) position = (position + 1) % source.size();
            if (heard && room.size() > delay) {
                v += room_gain * room.front();
                room.pop_front();
            }
            // Source and echo together may pass full scale; without the limit the conversion to 16
            // bits below could go out of range.
            v = std::min(std::max(v, -1.0f), 1.0f);
            for (uint32_t c = 0; c < channels; ++c) {
                char* p = at + (size_t(i) * channels + c) * bytes;
                if (cf.sample_type == tessik::sample_float) {
                    std::memcpy(p, &v, 4);
                } else {
                    const int16_t s = int16_t(v * 32767.0f);
                    std::memcpy(p, &s, 2);
                }
            }
        }
        tessik::audio_packet packet;
        packet.format = capture_format;
        packet.data = netbuf(block, 0, int(frames * channels * bytes));
        capture_sink->captured(packet);
    }
};

// Owns the running of the pair. The capture and playback objects share its data and not the device
// itself, so they may outlive it.
class virtual_duplex_device : public tovu::refc_obj_class {
public:
    explicit virtual_duplex_device(const tovu::executor& executor) : m_data(new duplex_data) {
        m_data->executor = executor;
    }
    ~virtual_duplex_device() override {
        // The clock goes first, without the mutex, and then the flag: an update posted by an
        // object that is closed later finds no unit and starts no clock.
        stop_clock(m_data);
        tovu::rec_lock l(m_data->mutex);
        m_data->unit = false;
    }

    // The unit set-up: the defaults of the moment and the formats it reports.
    void open() { set_up(*m_data); }

    tovu::refc_obj<tessik::i_audio_capture> open_capture(const tovu::refc_obj<tessik::i_audio_capture_sink>& sink);
    tovu::refc_obj<tessik::i_audio_playback> open_playback(const tovu::refc_obj<tessik::i_audio_playback_sink>& sink);

    void default_device_check() {
        virtual_hardware& hw = virtual_hardware::instance();
        duplex_data& d = *m_data;
        {
            tovu::rec_lock l(d.mutex);
            if (hw.default_device(0) == d.input_device && hw.default_device(1) == d.output_device) return;
        }
        if (stop_clock(m_data)) hw.tell(virtual_change::stopped, 0, 2);
        {
            tovu::rec_lock l(d.mutex);
            // If voice processing has become unavailable, set_up throws at once and leaves the
            // unit off and both numbers at 0, so the update below starts no clock and a later
            // change of default tries again. The sinks stay in place throughout and hear neither
            // "closed" nor a second "opened".
            d.unit = false;
            d.input_device = d.output_device = 0;
            try {
                set_up(d);
            } catch (const tovu::exception&) {
            }
        }
        run_state_update(m_data);
    }

    // Opening and closing hold the pair's mutex, so they hand the update to the executor instead
    // of joining a clock under that mutex. The reference in the task keeps the data until it has
    // run.
    static void post_run_state_update(const tovu::refc_obj<duplex_data>& data) {
        tovu::pcall_(data->executor, [data] { run_state_update(data); });
    }

    // The clock runs while a capture or playback object is open.
    static void run_state_update(const tovu::refc_obj<duplex_data>& data) {
        bool run;
        {
            tovu::rec_lock l(data->mutex);
            run = data->unit && (data->capture_sink || data->playback_sink);
        }
        if (!run) {
            if (stop_clock(data)) virtual_hardware::instance().tell(virtual_change::stopped, 0, 2);
            return;
        }
        std::lock_guard<std::mutex> l(data->clock_lock);
        // The second direction opened on a running pair uses the clock that is there, and
        // "started" is told once per run.
        if (data->clock) return;
        duplex_data* raw = data.get();
        data->clock.reset(new device_clock([raw] { raw->tick(); }, std::chrono::milliseconds(duplex_data::period_ms)));
        virtual_hardware::instance().tell(virtual_change::started, 0, 2);
    }


private:
    // Whether it ran.
    static bool stop_clock(const tovu::refc_obj<duplex_data>& data) {
        // The join happens below, so no caller may hold the pair's mutex here: a tick needs it to
        // finish.
        std::lock_guard<std::mutex> l(data->clock_lock);
        if (!data->clock) return false;
        data->clock->stop();
        data->clock.reset();
        return true;
    }

    // Needs the clock stopped, and the pair's mutex held unless nobody else knows the device yet.
    // The unit flag is set last, so an exception on the way never turns it on.
    static void set_up(duplex_data& d) {
        virtual_hardware& hw = virtual_hardware::instance();
        audio_format capture;
        if (!hw.voice_processing(&capture)) throw tovu::exception("Couldn't find requested CoreAudio component");
        d.input_device = hw.default_device(0);
        d.output_device = hw.default_device(1);
        if (capture.sample_type != tessik::sample_float && capture.sample_type != tessik::sample_s16 &&
            capture.sample_type != tessik::sample_s32)
            throw tovu::exception("VoiceProcessingIO Unit has unhandled capture format");
        // Assigns only the audio_format part; what audio_frame_format adds to it stays as it was.
        static_cast<audio_format&>(d.capture_frame_format) = capture;
        d.capture_format = tovu::refc<audio_format>(capture);
        // Played audio is taken as requested: float, the capture frame rate, mono.
        const audio_format play(tessik::sample_float, 16000, 1);
        static_cast<audio_format&>(d.playback_frame_format) = play;
        d.playback_format = tovu::refc<audio_format>(play);
        virtual_device input;
        d.source.clear();
        d.position = 0;
        // Without a default input, with a number that names no device or with a device that has no
        // WAV file, the source stays empty, and the pair captures silence plus what the room
        // returns.
        if (d.input_device && hw.find(d.input_device, &input)) d.source = load_source(input.wav_in, capture.sample_rate);
        // The room settings are read only here, so a set_room on a running pair acts from the next
        // rebuild. Echoes still under way are dropped.
        hw.room(&d.room_delay, &d.room_gain);
        d.room.clear();
        d.unit = true;
    }

    tovu::refc_obj<duplex_data> m_data;
    friend class duplex_capture_object;
    friend class duplex_playback_object;

public:
    const tovu::refc_obj<duplex_data>& data() const { return m_data; }
};

// One side of the pair, with the pair's capture sink as its open flag: the first close tells the
// sink "closed" and clears it, later ones return early. The clock stops only if the playback side
// is closed too.
class duplex_capture_object : public tessik::i_audio_capture {
public:
    explicit duplex_capture_object(const tovu::refc_obj<duplex_data>& d) : m_data(d) {}
    ~duplex_capture_object() override { close(); }
    tovu::executor executor() override { return tovu::executor(); }
    std::string id() override { return "system"; }
    void close() override {
        tovu::rec_lock l(m_data->mutex);
        if (!m_data->capture_sink) return;
        m_data->capture_sink->closed(nullptr);
        m_data->capture_sink.reset();
        virtual_duplex_device::post_run_state_update(m_data);
    }

private:
    tovu::refc_obj<duplex_data> m_data;
};

class duplex_playback_object : public tessik::i_audio_playback {
public:
    explicit duplex_playback_object(const tovu::refc_obj<duplex_data>& d) : m_data(d) {}
    ~duplex_playback_object() override { close(); }
    tovu::executor executor() override { return m_data->exec.get(); }
    std::string id() override { return "system"; }
    void close() override {
        // No tick runs while the mutex is held, so the sink is not asked for sound after it was
        // told "closed".
        tovu::rec_lock l(m_data->mutex);
        if (!m_data->playback_sink) return;
        m_data->playback_sink->closed(nullptr);
        m_data->playback_sink.reset();
        virtual_duplex_device::post_run_state_update(m_data);
    }

private:
    tovu::refc_obj<duplex_data> m_data;
};

tovu::refc_obj<tessik::i_audio_capture> virtual_duplex_device::open_capture(
    const tovu::refc_obj<tessik::i_audio_capture_sink>& sink) {
    // Held until opened has returned: if the clock already runs for playback, its next tick waits,
    // and the sink gets no sound before "opened".
    tovu::rec_lock l(m_data->mutex);
    m_data->capture_sink = sink;
    if (sink) sink->opened("system", m_data->capture_format, tovu::executor());
    post_run_state_update(m_data);
    return tovu::refc_obj<tessik::i_audio_capture>(new duplex_capture_object(m_data));
}

tovu::refc_obj<tessik::i_audio_playback> virtual_duplex_device::open_playback(
    const tovu::refc_obj<tessik::i_audio_playback_sink>& sink) {
    tovu::rec_lock l(m_data->mutex);
    m_data->playback_sink = sink;
    // The playback mixer runs its channel work on this executor: under the
    // pair's mutex, so it never overlaps a fill.
    if (sink) sink->opened("system", m_data->playback_format, m_data->exec.get());
    post_run_state_update(m_data);
    return tovu::refc_obj<tessik::i_audio_playback>(new duplex_playback_object(m_data));
}

// A device list's entry for one direction; a device with input and output has two. The listener
// holds a bare this, so the destructor has to remove it.
class virtual_device_info : public hardware_device_info {
public:
    virtual_device_info(uint32_t direction, const virtual_device& hw)
        : m_direction(direction), m_number(hw.number), m_id(std::to_string(hw.number)), m_name(hw.name) {
        m_listener = virtual_hardware::instance().add_listener(
            [this](virtual_change what, uint32_t number, uint32_t direction) {
                if (what == virtual_change::volume && number == m_number && direction == m_direction) volume_event();
            });
    }
    ~virtual_device_info() override { virtual_hardware::instance().remove_listener(m_listener); }

    uint32_t direction() override { return m_direction; }
    uint32_t default_flags() override {
        return virtual_hardware::instance().default_device(m_direction) == m_number ? 7 : 0;
    }
    std::string id() override { return m_id; }
    std::string name() override { return m_name; }
    // Channels 1 and 2; the status of the second write.
    int32_t set_volume(int32_t percent) override {
        virtual_hardware& hw = virtual_hardware::instance();
        int32_t status = 0;
        for (uint32_t channel : {1u, 2u}) {
            float probe;
            // This read only checks that the device still exists; its value is not used. For a
            // missing device the status is -1 and nothing is written.
            status = hw.volume(m_number, m_direction, channel, &probe) ? 0 : -1;
            if (status == 0) {
                hw.set_volume(m_number, m_direction, channel, float(percent) / 100.0f);
                cache_volume(true, percent);
            }
        }
        return status;
    }
    // The master channel.
    int32_t volume() override {
        float v;
        const bool read = virtual_hardware::instance().volume(m_number, m_direction, 0, &v);
        // The fraction is cut off, not rounded: 0.559 reads as 55.
        return cache_volume(read, read ? int32_t(v * 100.0f) : 0);
    }

    uint32_t number() const { return m_number; }

private:
    uint32_t m_direction;
    uint32_t m_number;
    std::string m_id, m_name;
    int m_listener = 0;
};

// m_maps_lock guards the device maps and the pair. It is not held while the sink is called, so the
// sink may come back into the system from a callback.
class virtual_audio_system : public tessik::i_audio_system {
public:
    explicit virtual_audio_system(const tovu::refc_obj<tessik::i_audio_system_sink>& sink)
        : m_sink(sink), m_queue(tovu::scheduler_pool()) {}
    ~virtual_audio_system() override {
        // The listeners go first: none may post to a queue that is going.
        if (m_listener) virtual_hardware::instance().remove_listener(m_listener);
    }

    // Kept out of the constructor because it makes a counted reference to this, which needs the
    // creator's reference to be in place already. The tasks hold that reference until they are
    // done.
    void start() {
        if (m_sink) {
            m_listener = virtual_hardware::instance().add_listener(
                [this](virtual_change what, uint32_t, uint32_t) {
                    if (what != virtual_change::default_device) return;
                    // This runs on the thread that changed the default, under the listener lock,
                    // so it only posts: the rebuild joins a clock and may read a file. The task's
                    // own reference keeps the pair alive until then.
                    tovu::refc_obj<virtual_duplex_device> duplex = duplex_device();
                    if (duplex) tovu::pcall_(m_queue.get_executor(), [duplex] { duplex->default_device_check(); });
                });
            m_sink->initialized("LINUX VIRTUAL AUDIO");
        }
        tovu::refc_obj<virtual_audio_system> self(this);
        post_scan_and_probe(m_queue, self);
    }

    // The requested frame format is not used; the sink learns the actual format from opened.
    tovu::refc_obj<tessik::i_audio_capture> open_capture(const tovu::refc_obj<tessik::i_audio_device_info>& info,
                                                         const tovu::refc_obj<tessik::i_audio_capture_sink>& sink,
                                                         const audio_frame_format&) override {
        return open<virtual_capture_device>(0, info, sink, &virtual_duplex_device::open_capture);
    }

    tovu::refc_obj<tessik::i_audio_playback> open_playback(const tovu::refc_obj<tessik::i_audio_device_info>& info,
                                                           const tovu::refc_obj<tessik::i_audio_playback_sink>& sink,
                                                           const audio_frame_format&) override {
        return open<virtual_playback_device>(1, info, sink, &virtual_duplex_device::open_playback);
    }

    tovu::refc_obj<tessik::i_audio_device_info> default_capture_device() override { return default_of(0); }
    tovu::refc_obj<tessik::i_audio_device_info> default_playback_device() override { return default_of(1); }

private:
    // The system pair's side of that direction, or a device of its own on
    // the virtual device the info names.
    template <class Device, class Result, class Sink>
    tovu::refc_obj<Result> open(uint32_t direction, const tovu::refc_obj<tessik::i_audio_device_info>& info,
                                const tovu::refc_obj<Sink>& sink,
                                tovu::refc_obj<Result> (virtual_duplex_device::*open_duplex)(
                                    const tovu::refc_obj<Sink>&)) {
        if (!info || info->direction() != direction) return tovu::refc_obj<Result>();
        if (dynamic_cast<system_device_info*>(info.get())) {
            tovu::refc_obj<virtual_duplex_device> duplex = duplex_device();
            if (!duplex) return tovu::refc_obj<Result>();
            return (duplex.get()->*open_duplex)(sink);
        }
        // An info of another kind, or a device removed from the hardware since the scan, is an
        // exception, whereas a null info, the wrong direction or an absent pair gives a null
        // result.
        auto* hw_info = dynamic_cast<virtual_device_info*>(info.get());
        virtual_device hw;
        if (!hw_info || !virtual_hardware::instance().find(hw_info->number(), &hw))
            throw tovu::exception("AudioUnitSetProperty : kAudioOutputUnitProperty_CurrentDevice");
        return tovu::refc_obj<Result>(new Device(info->id(), hw, sink));
    }

    tovu::refc_obj<virtual_duplex_device> duplex_device() {
        std::lock_guard<std::mutex> l(m_maps_lock);
        return m_duplex;
    }

    tovu::refc_obj<tessik::i_audio_device_info> default_of(uint32_t direction) {
        const uint32_t number = virtual_hardware::instance().default_device(direction);
        std::lock_guard<std::mutex> l(m_maps_lock);
        auto& map = m_maps[direction];
        auto it = map.find(std::to_string(number));
        // Number 0 means no default. A default that the scan has not listed, such as a nameless
        // device, gives null as well.
        if (number == 0 || it == map.end()) return tovu::refc_obj<tessik::i_audio_device_info>();
        return tovu::refc_obj<tessik::i_audio_device_info>(it->second.get());
    }

public:
    // The tasks post_scan_and_probe runs.
    void scan(uint32_t direction) {
        // Compares the known list with the hardware. The map of gone ids starts with the known
        // ones, and those still present are struck out: with 41 and 43 known and 43 and 45
        // present, 45 is added, 43 keeps its info and 41 is removed.
        std::map<std::string, tovu::refc_obj<virtual_device_info>> before;
        {
            std::lock_guard<std::mutex> l(m_maps_lock);
            before = m_maps[direction];
        }
        std::map<std::string, bool> gone;
        for (auto& e : before) gone[e.first] = true;
        for (const virtual_device& d : virtual_hardware::instance().devices()) {
            if (!(direction ? d.output : d.input) || d.name.empty()) continue;
            const std::string id = std::to_string(d.number);
            gone.erase(id);
            if (before.count(id)) continue;
            tovu::refc_obj<virtual_device_info> info(new virtual_device_info(direction, d));
            {
                // Entered before the sink hears of it, so that a sink asking for the default
                // device from device_added can find it.
                std::lock_guard<std::mutex> l(m_maps_lock);
                m_maps[direction][id] = info;
            }
            if (m_sink) {
                tovu::refc_obj<tessik::i_audio_device_info_sink> out;
                m_sink->device_added(tovu::refc_obj<tessik::i_audio_device_info>(info.get()), out);
                info->set_sink(out);
            }
        }
        for (auto& g : gone) {
            // This reference and the copy in before outlast the erase below, so the info is not
            // destroyed under m_maps_lock. Its destructor takes the listener lock, and a listener
            // running under that lock takes m_maps_lock, so the two threads could block each
            // other.
            tovu::refc_obj<virtual_device_info> info = before[g.first];
            if (m_sink) m_sink->device_removed(tovu::refc_obj<tessik::i_audio_device_info>(info.get()));
            std::lock_guard<std::mutex> l(m_maps_lock);
            m_maps[direction].erase(g.first);
        }
    }

    void probe() {
        try {
            tovu::refc_obj<virtual_duplex_device> duplex(new virtual_duplex_device(m_queue.get_executor()));
            // Opened before it is published: if the set-up throws, nobody has seen the pair and
            // only hardware devices remain.
            duplex->open();
            {
                std::lock_guard<std::mutex> l(m_maps_lock);
                m_duplex = duplex;
            }
            // Comes after the pair is published, so that a sink opening "system" as soon as it is
            // added finds it.
            announce_system_pair(m_sink, m_system);
        } catch (const tovu::exception&) {
            std::lock_guard<std::mutex> l(m_maps_lock);
            m_duplex.reset();
        }
    }

    tovu::refc_obj<tessik::i_audio_system_sink> m_sink;
    tovu::queued_executor m_queue;
    std::mutex m_maps_lock;  // the scan and the probe write, openers and listeners read
    std::map<std::string, tovu::refc_obj<virtual_device_info>> m_maps[2];
    tovu::refc_obj<virtual_duplex_device> m_duplex;
    tovu::refc_obj<system_device_info> m_system[2];
    int m_listener = 0;
};

}  // namespace

static void add_devices_from_environment() {
    const char* in = std::getenv("VELMORA_AUDIO_WAV_IN");
    const char* out = std::getenv("VELMORA_AUDIO_WAV_OUT");
    virtual_hardware& hw = virtual_hardware::instance();
    // Hardware that already has devices is left as it is, so a second system in the same process
    // does not add these two again.
    if ((!in && !out) || !hw.devices().empty()) return;
    auto add = [&hw](uint32_t number, const char* name, bool input, uint32_t type, const char* file) {
        virtual_device d;
        d.number = number;
        d.name = name;
        d.input = input;
        d.output = !input;
        d.format = tessik::audio_format(type, 48000, 2);
        (input ? d.wav_in : d.wav_out) = file ? file : "";
        hw.add(d);
    };
    // Both devices are added even when one variable is missing; that one has no file, so the
    // microphone gives silence or the speakers record nothing.
    add(1, "Virtual Microphone", true, tessik::sample_float, in);
    add(2, "Virtual Speakers", false, tessik::sample_s16, out);
    hw.set_default(0, 1);
    hw.set_default(1, 2);
    // The files belong to these two devices, not to a voice-processing pair.
    hw.set_voice_processing(false, tessik::audio_format(tessik::sample_float, 16000, 1));
}

tovu::refc_obj<tessik::i_audio_system> create_virtual_audio_system(
    const tovu::refc_obj<tessik::i_audio_system_sink>& sink) {
    // Comes ahead of start, whose scan and probe read the hardware.
    add_devices_from_environment();
    tovu::refc_obj<virtual_audio_system> s(new virtual_audio_system(sink));
    s->start();
    return tovu::refc_obj<tessik::i_audio_system>(s.get());
}

}  // namespace velmora_audio
