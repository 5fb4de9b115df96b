/*
 * Runs the system mixer against virtual audio hardware and checks how capture is shared between
 * consumers, converted, cleared of echo and raised in gain. A test prepares the hardware, calls
 * start() for the audio system and the mixer, then attaches consumers and playback streams. The
 * mixer, the devices and the sinks report into one event recorder, and the tests wait on its
 * entries instead of sleeping. Samples and metrics are read from the consumers under their lock.
 * The virtual hardware is one instance for the whole process, so the fixture resets it before and
 * after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>

#include "plugins/talk/audio/tests/audio_sinks.h"
#include "plugins/talk/tessik/streams.h"

using namespace audio_test;
using velmora_audio::virtual_device;
using velmora_audio::virtual_hardware;

namespace {

// A global, so it is constructed before the first test runs and lasts beyond the last one.
const velmora_test::netbuf_start g_start;

// A 440 Hz sine at 16 kHz, about 36 samples to a period. The amplitude must not exceed 32767, or
// the conversion to int16_t overflows.
std::vector<int16_t> tone(size_t n, double amplitude) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int16_t(amplitude * std::sin(2 * M_PI * 440 * double(i) / 16000));
    return v;
}

// A headset at 16 kHz whose microphone hears a tone, speakers at 48 kHz,
// and the voice-processing pair.
class SystemMixer : public ::testing::Test {
protected:
    void SetUp() override {
        virtual_hardware& hw = virtual_hardware::instance();
        // Clears what an earlier test in this process may have left behind.
        hw.reset();
        ASSERT_EQ(velmora_test::shell(dir.path(), "sox -n -r 16000 -b 16 -c 1 tone.wav synth 2 sine 300"), 0);
        virtual_device headset;
        // The number reappears as text in the device's id: 61 is looked up as info(0, "61").
        headset.number = 61;
        headset.name = "Headset";
        headset.input = headset.output = true;
        headset.format = {tessik::sample_s16, 16000, 1};
        headset.wav_in = dir / "tone.wav";
        hw.add(headset);
        virtual_device speakers;
        speakers.number = 62;
        speakers.name = "Speakers";
        speakers.output = true;
        hw.add(speakers);
        // The first argument is the direction, so the headset is the default for capture and the
        // speakers for playback.
        hw.set_default(0, 61);
        hw.set_default(1, 62);
    }
    void TearDown() override {
        // The mixer lets the system go on its queue, after its last task.
        mixer.reset();
        system.reset();
        // The fixture holds a reference of its own; without this reset the sink's destructor could
        // not run and the wait below would fail.
        sink.reset();
        EXPECT_TRUE(events.wait("sink gone", ""));
        // Comes after "sink gone", so the hardware is not reset while the audio system still uses
        // it.
        virtual_hardware::instance().reset();
    }

    // Kept out of SetUp so that a test can first add devices or change the voice-processing pair
    // and the room. Waiting for "1:system" ensures that the pair's playback side is listed before
    // the mixer is made.
    void start() {
        system = tessik::create_audio_system(sink);
        ASSERT_TRUE(system);
        ASSERT_TRUE(events.wait("added", "1:system"));
        mixer = tessik::create_system_mixer(system, tessik::audio_frame_format(), owner);
    }

    velmora_test::temp_dir dir{"system-mixer"};
    // Must be set before start(), as it selects the backend for the system created there.
    velmora_test::scoped_env backend{"VELMORA_AUDIO", "virtual"};
    // Declared before the listener and the sinks, which refer to it: members are destroyed in
    // reverse order, so the recorder goes after them.
    event_recorder events;
    hardware_events watch{events};
    tovu::refc_obj<system_sink> sink{new system_sink(events)};
    tovu::refc_obj<owner_sink> owner{new owner_sink(events)};
    tovu::refc_obj<tessik::i_audio_system> system;
    tovu::refc_obj<tessik::i_audio_system_mixer> mixer;
};

TEST_F(SystemMixer, ConsumersShareOneDeviceInAttachOrder) {
    start();
    tovu::refc_obj<consumer> a(new consumer(events, "a")), b(new consumer(events, "b"));
    auto info = sink->info(0, "61");
    auto ha = mixer->attach_capture(info, a);
    auto hb = mixer->attach_capture(info, b);
    EXPECT_EQ(ha->id(), "61");
    // Each frame goes to a before b, so by b's twentieth frame a has at least twenty as well and
    // the comparison below stays in range.
    ASSERT_TRUE(events.wait("processed b", "20"));
    EXPECT_EQ(events.times("started", "61:0").size(), 1u) << "one device for both";
    EXPECT_TRUE(events.happened("opened a", "61 16000/16/1"));
    // Every frame reached a, then b, with the same 640 bytes.
    size_t a_seen = 0, b_seen = 0;
    // The count for a runs one ahead between its event and b's, and the two meet at each
    // "processed b". A swapped order or a frame lost to one consumer breaks the equality.
    for (auto& e : events.get()) {
        if (e.what == "processed a") ++a_seen;
        if (e.what == "processed b") {
            ++b_seen;
            EXPECT_EQ(a_seen, b_seen);
        }
    }
    {
        std::lock_guard<std::mutex> la(a->m_lock), lb(b->m_lock);
        for (size_t i = 0; i < 20; ++i) {
            ASSERT_EQ(a->frames[i], b->frames[i]) << i;
            // 640 bytes are 320 samples of two bytes, or 20 ms at 16 kHz.
            ASSERT_EQ(a->frames[i].size(), 640u);
            ASSERT_EQ(a->formats[i], "16000/16/1");
        }
    }
    ha->close();
    // Closing a closed handle again must do nothing; in particular it must not count as b's close
    // and stop the device.
    ha->close();
    const size_t mark = b->count();
    // Ten further frames show that the device still runs for b after a has left.
    ASSERT_TRUE(events.wait("processed b", std::to_string(mark + 10)));
    EXPECT_FALSE(events.happened("stopped", "61:0")) << "b still listens";
    hb.reset();  // the last handle closes
    ASSERT_TRUE(events.wait("stopped", "61:0"));
    EXPECT_EQ(events.times("stopped", "61:0").size(), 1u);
}

TEST_F(SystemMixer, TheSameConsumerTwiceGetsEveryFrameTwice) {
    start();
    tovu::refc_obj<consumer> a(new consumer(events, "a"));
    auto info = sink->info(0, "61");
    auto first = mixer->attach_capture(info, a);
    auto second = mixer->attach_capture(info, a);
    ASSERT_TRUE(events.wait("processed a", "10"));
    {
        std::lock_guard<std::mutex> l(a->m_lock);
        // Both attachments deliver frame by frame, so entries 0 and 1 are one captured frame
        // delivered twice, and 2 and 3 are the next.
        EXPECT_EQ(a->frames[0], a->frames[1]);
        EXPECT_EQ(a->frames[2], a->frames[3]);
    }
    first->close();
    EXPECT_FALSE(mixer->attach_capture(nullptr, a)) << "no device, no handle";
    second->close();
    // Two attachments of one consumer count separately: the device stops after the second close.
    ASSERT_TRUE(events.wait("stopped", "61:0"));
}

// The pair reporting float at 44.1 kHz: processed as 16-bit 16 kHz frames.
TEST_F(SystemMixer, FloatCaptureIsProcessedAsSixteenBitAt16k) {
    virtual_hardware::instance().set_voice_processing(true, {tessik::sample_float, 44100, 1});
    start();
    tovu::refc_obj<consumer> a(new consumer(events, "a"));
    auto h = mixer->attach_capture(sink->info(0, "system"), a);
    ASSERT_TRUE(events.wait("processed a", "5"));
    // The consumer is told the device's own format, 32-bit float at 44.1 kHz, while the packets
    // checked below carry the processed one.
    EXPECT_TRUE(events.happened("opened a", "system 44100/32/1"));
    std::lock_guard<std::mutex> l(a->m_lock);
    EXPECT_EQ(a->formats[0], "16000/16/1");
    EXPECT_EQ(a->frames[0].size(), 640u);
}

// With echo cancellation wanted, it is on only while a playback device is
// open; played audio then reaches the processor as its far end (the far
// channel's fixed floor of 1000 shows in the metrics).
TEST_F(SystemMixer, EchoCancellingFollowsThePlaybackDevice) {
    start();
    mixer->set_echo_cancellation(true);
    mixer->set_auto_gain(true);
    // The repeated call checks that setting the same value again does no harm.
    mixer->set_auto_gain(true);
    tovu::refc_obj<consumer> a(new consumer(events, "a"));
    auto h = mixer->attach_capture(sink->info(0, "61"), a);
    ASSERT_TRUE(events.wait("processed a", "10"));
    {
        std::lock_guard<std::mutex> l(a->m_lock);
        // Index 9 is the tenth frame, which the wait above guarantees to be there.
        EXPECT_EQ(a->far_floors[9], 0.0f) << "no playback device: no echo cancelling";
    }
    auto stream = tessik::create_audio_buffer({tessik::sample_s16, 16000, 1});
    // Four seconds of tone, 64000 samples or 128000 bytes, so that the far end stays audible while
    // the test waits for it.
    const std::vector<int16_t> t = tone(16000 * 4, 8000);
    stream->write(netbuf::from_buffer(t.data(), int(t.size() * 2)));
    auto channel = mixer->attach_playback(stream, nullptr);
    mixer->select_playback_device(sink->info(1, "62"));
    ASSERT_TRUE(events.wait("playback_opened", "62 16000/16/1"));
    // The predicate ignores the recorder's entries and reads the consumer's metrics, to which each
    // processed frame adds one.
    ASSERT_TRUE(events.wait_for([&](const std::vector<event_recorder::entry>&) {
        std::lock_guard<std::mutex> l(a->m_lock);
        return !a->far_floors.empty() && a->far_floors.back() == 1000.0f;
    })) << "the far end reaches the processor";
    mixer->select_playback_device(sink->info(1, "62"));  // the same device: nothing happens
    mixer->select_playback_device(nullptr);
    ASSERT_TRUE(events.wait("playback_closed", ""));
    ASSERT_TRUE(events.wait("stopped", "62:1"));
    // A single start shows that selecting the open device again did not reopen it.
    EXPECT_EQ(events.times("started", "62:1").size(), 1u);
    const size_t mark = a->count();
    // Leaves room for frames processed before the switch took effect, so the last floor read below
    // belongs to a later one.
    ASSERT_TRUE(events.wait("processed a", std::to_string(mark + 5)));
    std::lock_guard<std::mutex> l(a->m_lock);
    EXPECT_EQ(a->far_floors.back(), 0.0f) << "echo cancelling off again";
}

// Quiet speech: with automatic gain on the processors raise it, and off
// again they leave it as it came (off is the start).
TEST_F(SystemMixer, AutomaticGainFollowsItsSwitch) {
    // A factor of 0.05 lowers the speech by about 26 dB, which leaves the automatic gain something
    // to raise.
    ASSERT_EQ(velmora_test::shell(dir.path(), "espeak-ng -w a.wav 'Somebody speaks far from the microphone.' && "
                                              "sox a.wav -r 16000 -b 16 -c 1 quiet.wav vol 0.05"),
              0);
    virtual_device far;
    far.number = 63;
    far.name = "Far";
    far.input = true;
    far.format = {tessik::sample_s16, 16000, 1};
    far.wav_in = dir / "quiet.wav";
    virtual_hardware::instance().add(far);
    start();
    tovu::refc_obj<consumer> a(new consumer(events, "a"));
    auto h = mixer->attach_capture(sink->info(0, "63"), a);
    // Whether the last n frames (after at least from) all satisfy pred.
    auto last = [&](size_t from, size_t n, const std::function<bool(int32_t)>& pred) {
        return events.wait_for([&](const std::vector<event_recorder::entry>&) {
            std::lock_guard<std::mutex> l(a->m_lock);
            const std::vector<int32_t>& g = a->agc_gains;
            // With from taken as a->count() at the call, the window holds just frames that arrived
            // later: at a count of 200 and n of 50 it waits for 250 entries, then tests the newest
            // 50. On later events the window slides on, so a stray early value drops out of it.
            if (g.size() < from + n) return false;
            return std::all_of(g.end() - long(n), g.end(), pred);
        });
    };
    ASSERT_TRUE(events.wait("processed a", "50"));
    {
        std::lock_guard<std::mutex> l(a->m_lock);
        EXPECT_TRUE(std::all_of(a->agc_gains.begin(), a->agc_gains.end(), [](int32_t g) { return g == 0; }));
    }
    mixer->set_auto_gain(true);
    // 6 dB is about twice the amplitude. One frame is enough here, since the gain climbs with the
    // speech and need not hold.
    ASSERT_TRUE(last(a->count(), 1, [](int32_t g) { return g >= 6; })) << "the gain rises";
    mixer->set_auto_gain(false);
    // A frame processed before the switch reached the processor may still
    // carry a gain; those after do not.
    EXPECT_TRUE(last(a->count(), 50, [](int32_t g) { return g == 0; })) << "no gain once off";
    h->close();
}

// The pair's room brings what is played back 60 ms later; after 5 s the
// sent frames carry at least 15 dB less than the microphone heard.
TEST_F(SystemMixer, EchoThroughTheRoomIsCancelled) {
    // The speech is repeated and cut at 10 s, longer than the 8 s used below. The raw file has no
    // header, so its bytes are samples from the first one on.
    ASSERT_EQ(velmora_test::shell(dir.path(),
                                  "espeak-ng -w a.wav 'The far side talks through the loudspeaker, and the room "
                                  "brings it back to the microphone a little later.' && "
                                  "sox a.wav -r 16000 -b 16 -c 1 far.raw pad 0 0.5 repeat 3 trim 0 10"),
              0);
    const std::string raw = velmora_test::read_file(dir / "far.raw");
    std::vector<int16_t> far(raw.size() / 2);
    std::memcpy(far.data(), raw.data(), far.size() * 2);
    const float gain = 0.5f;
    // The echo is the played signal at half amplitude, 60 ms or 960 samples late at 16 kHz.
    virtual_hardware::instance().set_room(60, gain);
    virtual_hardware::instance().set_default(0, 0);  // the pair hears the room alone, not the headset's tone
    start();
    mixer->set_echo_cancellation(true);
    tovu::refc_obj<consumer> a(new consumer(events, "a"));
    auto h = mixer->attach_capture(sink->info(0, "system"), a);
    auto stream = tessik::create_audio_buffer({tessik::sample_s16, 16000, 1});
    stream->write(netbuf::from_buffer(far.data(), int(far.size() * 2)));
    auto channel = mixer->attach_playback(stream, nullptr);
    mixer->select_playback_device(sink->info(1, "system"));
    ASSERT_TRUE(events.wait("playback_opened", "system 16000/32/1"));
    // The consumer has been receiving frames since it was attached, so the playback's time is
    // counted from this index.
    const size_t first = a->count();
    // Frames from the playback's start: 5 s to converge, 3 s measured.
    ASSERT_TRUE(events.wait("processed a", std::to_string(first + 400), 120000));
    double out_energy = 0;
    {
        std::lock_guard<std::mutex> l(a->m_lock);
        // At 20 ms a frame, 250 frames are 5 s and 400 are 8 s, so this sums the energy of the 150
        // frames between.
        for (size_t k = first + 250; k < first + 400; ++k) {
            const std::string& f = a->frames[k];
            for (size_t i = 0; i + 1 < f.size(); i += 2) {
                int16_t s;
                std::memcpy(&s, f.data() + i, 2);
                out_energy += double(s) * s;
            }
        }
    }
    double mic_energy = 0;
    // The microphone's energy is computed from the played samples, not recorded: the same span,
    // samples 80000 to 127999, scaled by the room's gain, which makes a quarter of the energy. The
    // 60 ms delay is left out, as it shifts a window of 3 s only slightly.
    for (size_t i = 250 * 320; i < 400 * 320 && i < far.size(); ++i)
        mic_energy += double(gain) * gain * double(far[i]) * far[i];
    // The added 1 keeps the division defined when the output is pure silence. The 15 dB asked for
    // mean that the microphone's energy is about 32 times what remains in the frames.
    const double erle = 10 * std::log10(mic_energy / (1 + out_energy));
    EXPECT_GE(erle, 15.0) << "ERLE in dB";
}

}  // namespace
