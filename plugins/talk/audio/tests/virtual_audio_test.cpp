/*
 * Runs the virtual audio backend end to end. A fixture fills the process-wide virtual hardware
 * with four devices, selects the backend through an environment variable and creates an audio
 * system whose background work reports to a recording sink. The tests wait for recorded events,
 * because the device clocks, the scan and the rebuild of the system pair run on other threads.
 * Devices go into the hardware before the system is created, since adding one later tells no
 * listener.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "plugins/talk/audio/tests/audio_sinks.h"

using namespace audio_test;
using velmora_audio::virtual_device;
using velmora_audio::virtual_hardware;

namespace {

const velmora_test::netbuf_start g_start;

// A microphone at 48 kHz float stereo, speakers at 44.1 kHz 16-bit, a
// headset with both directions at 16 kHz mono and a nameless device.
class VirtualAudio : public ::testing::Test {
protected:
    void SetUp() override {
        virtual_hardware& hw = virtual_hardware::instance();
        hw.reset();
        hw.add(device(41, "Microphone", true, false, {tessik::sample_float, 48000, 2}));
        hw.add(device(42, "Speakers", false, true, {tessik::sample_s16, 44100, 2}));
        hw.add(device(43, "Headset", true, true, {tessik::sample_s16, 16000, 1}));
        hw.add(device(44, "", true, true, {tessik::sample_s16, 16000, 1}));
        hw.set_default(0, 41);
        hw.set_default(1, 42);
    }
    void TearDown() override {
        // The background scan may still hold the system, and the system its sink, after both
        // references here are dropped. "sink gone" marks the end of that work; emptying the
        // hardware earlier would change the list under a running scan.
        system.reset();
        sink.reset();
        EXPECT_TRUE(events.wait("sink gone", ""));
        virtual_hardware::instance().reset();
    }

    static virtual_device device(uint32_t n, const char* name, bool in, bool out, tessik::audio_format f) {
        virtual_device d;
        d.number = n;
        d.name = name;
        d.input = in;
        d.output = out;
        d.format = f;
        return d;
    }

    tovu::refc_obj<tessik::i_audio_system> start() {
        system = tessik::create_audio_system(sink);
        EXPECT_TRUE(system);
        EXPECT_TRUE(events.wait("listed", ""));
        return system;
    }

    // Members are destroyed in reverse order, so the recorder outlives the sink built on it and
    // the variable outlives the system.
    velmora_test::scoped_env backend{"VELMORA_AUDIO", "virtual"};
    event_recorder events;
    tovu::refc_obj<system_sink> sink{new system_sink(events)};
    tovu::refc_obj<tessik::i_audio_system> system;
};

TEST_F(VirtualAudio, ListsDevicesDefaultsAndTheSystemPair) {
    start();
    std::vector<std::string> seen;
    for (auto& e : events.get()) seen.push_back(e.what + " " + e.value);
    const std::vector<std::string> expected = {"initialized LINUX VIRTUAL AUDIO", "added 0:41", "added 0:43",
                                               "added 1:42", "added 1:43", "added 0:system", "added 1:system",
                                               "listed "};
    EXPECT_EQ(seen, expected) << "a nameless device is skipped; the headset is in both lists; the list is "
                                 "said to be in after them all";
    EXPECT_EQ(system->default_capture_device()->id(), "41");
    EXPECT_EQ(system->default_playback_device()->id(), "42");
    EXPECT_EQ(sink->info(1, "42")->default_flags(), 7u);
    EXPECT_EQ(sink->info(1, "43")->default_flags(), 0u);
    auto vpio = sink->info(0, "system");
    EXPECT_EQ(vpio->name(), "VoiceProcessingIO");
    EXPECT_EQ(vpio->alias(), "system");
    EXPECT_EQ(vpio->level(), 100u);
    // The number 99 is stored without a check against the device list, so the lookup finds no
    // entry and gives null instead of keeping 42.
    virtual_hardware::instance().set_default(1, 99);
    EXPECT_FALSE(system->default_playback_device()) << "a default outside the list";
    EXPECT_FALSE(system->open_capture(sink->info(1, "42"), nullptr, {})) << "the other direction";
    EXPECT_FALSE(system->open_capture(nullptr, nullptr, {}));
}

TEST_F(VirtualAudio, WithoutVoiceProcessingOnlyHardware) {
    // Has to come before the system is created: the probe asks for voice processing in the
    // background, and a refusal makes its set-up throw, which leaves the pair out.
    virtual_hardware::instance().set_voice_processing(false, {tessik::sample_float, 16000, 1});
    system = tessik::create_audio_system(sink);
    ASSERT_TRUE(system);
    ASSERT_TRUE(events.wait("added", "1:43"));
    // The scan and the probe hold the system until they are done; the
    // sink goes with it.
    sink.reset();
    system.reset();
    ASSERT_TRUE(events.wait("sink gone", ""));
    EXPECT_FALSE(events.happened("added", "0:system"));
    EXPECT_TRUE(events.happened("listed", "")) << "without the pair the list is in all the same";
}

TEST_F(VirtualAudio, VolumeReadsTheMasterAndWritesTheChannels) {
    start();
    auto mic = sink->info(0, "41");
    EXPECT_EQ(mic->volume(), 100);
    // Stores 0.5 for channels 1 and 2. Channel 0 has no entry and so reads as 1.0, hence the 100
    // further down.
    EXPECT_EQ(mic->set_volume(50), 0);
    float v = 0;
    ASSERT_TRUE(virtual_hardware::instance().volume(41, 0, 2, &v));
    EXPECT_FLOAT_EQ(v, 0.5f);
    EXPECT_EQ(mic->volume(), 100) << "the master channel is never written";
    // A write to channel 0 is announced to listeners, unlike those to channels 1 and 2, so the
    // info hears of it.
    virtual_hardware::instance().set_volume(41, 0, 0, 0.3f);
    EXPECT_TRUE(events.wait("volume 41", "100->30"));
    EXPECT_EQ(mic->volume(), 30);
    // Device 42 is listed for direction 1 only; this write names direction 0, which its listener
    // filters out.
    virtual_hardware::instance().set_volume(42, 0, 0, 0.3f);
    EXPECT_FALSE(events.happened("volume 42", "100->30")) << "the speakers' input scope is not theirs";
}

// 48 kHz: a 288-frame buffer (6 ms of a 20 ms frame), 16-bit mono blocks,
// and the sink told "closed" by close and again by destruction.
TEST_F(VirtualAudio, CaptureAtTheHardwareRate) {
    start();
    event_recorder dev;
    tovu::refc_obj<capture_sink> c(new capture_sink(dev));
    auto device = system->open_capture(sink->info(0, "41"), c, {});
    ASSERT_TRUE(device);
    EXPECT_EQ(device->id(), "41");
    ASSERT_TRUE(dev.wait("opened", "41 48000/16/1"));
    ASSERT_TRUE(dev.wait("packets", "5"));
    // 288 frames of 2 bytes make 576; 640 would be the 320 samples that fill 20 ms at 16 kHz.
    EXPECT_TRUE(dev.happened("captured", "576"));
    EXPECT_FALSE(dev.happened("captured", "640"));
    device->close();
    EXPECT_EQ(dev.times("closed", "").size(), 1u);
    device.reset();
    EXPECT_EQ(dev.times("closed", "").size(), 2u);
}

TEST_F(VirtualAudio, CaptureFromWavAndPlaybackIntoWav) {
    velmora_test::temp_dir dir("virtual-audio");
    // Rate and channel count both differ from the microphone's 16 kHz mono, so loading the file
    // goes through the conversion.
    ASSERT_EQ(velmora_test::shell(dir.path(), "sox -n -r 44100 -b 16 -c 2 tone.wav synth 1 sine 440"), 0);
    virtual_hardware& hw = virtual_hardware::instance();
    virtual_device mic = device(51, "Line in", true, false, {tessik::sample_s16, 16000, 1});
    mic.wav_in = dir / "tone.wav";
    hw.add(mic);
    virtual_device out = device(52, "Line out", false, true, {tessik::sample_s16, 48000, 2});
    out.wav_out = dir / "out.wav";
    hw.add(out);
    start();
    event_recorder dev;
    tovu::refc_obj<capture_sink> c(new capture_sink(dev));
    auto capture = system->open_capture(sink->info(0, "51"), c, {});
    ASSERT_TRUE(dev.wait("packets", "10"));
    // Closing joins the clock thread, so the sink's data no longer grows while it is read.
    capture->close();
    const std::string pcm = c->data();
    std::vector<int16_t> s(pcm.size() / 2);
    std::memcpy(s.data(), pcm.data(), s.size() * 2);
    int peak = 0;
    for (int16_t v : s) peak = std::max(peak, std::abs(int(v)));
    EXPECT_GT(peak, 20000) << "sox's full-scale tone, resampled to 16 kHz";

    tovu::refc_obj<counting_playback_sink> p(new counting_playback_sink(dev));
    auto playback = system->open_playback(sink->info(1, "52"), p, {});
    ASSERT_TRUE(dev.wait("opened", "52 16000/16/1")) << "fed 16-bit mono at 16 kHz whatever the hardware";
    // A 48 kHz device is fed in blocks of 6 ms, 96 samples at 16 kHz. Twenty of them make the 1920
    // samples compared below; sample 1921 belongs to the next block.
    ASSERT_TRUE(dev.wait("filled", "1921"));
    playback->close();
    const std::string wav = velmora_test::read_file(dir / "out.wav");
    // 44 bytes of header, then 1920 samples of 2 bytes.
    ASSERT_GE(wav.size(), 44u + 3840u);
    std::vector<int16_t> played((wav.size() - 44) / 2);
    std::memcpy(played.data(), wav.data() + 44, played.size() * 2);
    for (size_t i = 0; i < 1920; ++i) ASSERT_EQ(played[i], int16_t(i + 1)) << i;
}

// The pair runs while one of its objects is open, keeps its sinks when a
// default device changes, and tells each sink "closed" once.
TEST_F(VirtualAudio, SystemPairStartsStopsAndRebuilds) {
    start();
    event_recorder dev;
    hardware_events watch(dev);
    tovu::refc_obj<capture_sink> c(new capture_sink(dev));
    auto capture = system->open_capture(sink->info(0, "system"), c, {});
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->id(), "system");
    EXPECT_TRUE(dev.happened("opened", "system 16000/32/1")) << "float capture: sample type 4";
    // The opening call reports "opened" itself, but the clock is started by a task on the
    // executor, so this event has to be waited for. "0:2" is the number and direction the pair
    // reports for itself.
    ASSERT_TRUE(dev.wait("started", "0:2"));
    tovu::refc_obj<counting_playback_sink> p(new counting_playback_sink(dev));
    auto playback = system->open_playback(sink->info(1, "system"), p, {});
    ASSERT_TRUE(dev.wait("filled", "161"));
    // The first start is already recorded as "started 0:2"; looking only from this mark on keeps
    // it from passing for the restart.
    const size_t mark = dev.size();
    virtual_hardware::instance().set_default(0, 43);
    ASSERT_TRUE(dev.wait("stopped", "0:2", 60000, mark));
    ASSERT_TRUE(dev.wait("started", "0:2", 60000, mark));
    // Blocks recorded before the restart may come from the old clock, so only later ones count.
    const size_t after = dev.size();
    ASSERT_TRUE(dev.wait_for([&](const std::vector<event_recorder::entry>& all) {
        bool captured = false, filled = false;
        for (size_t i = after; i < all.size(); ++i) {
            captured |= all[i].what == "captured";
            filled |= all[i].what == "filled";
        }
        return captured && filled;
    })) << "both sinks kept through the rebuild";
    EXPECT_FALSE(dev.happened("closed", ""));
    capture->close();
    // Finds the pair's capture sink gone and returns early, so the count stays at 1.
    capture->close();
    EXPECT_EQ(dev.times("closed", "").size(), 1u);
    const size_t closing = dev.size();
    // Dropping the object closes it. With no sink left in the pair the clock stops, and the mark
    // tells this stop from the one during the rebuild.
    playback.reset();
    EXPECT_EQ(dev.times("closed", "").size(), 2u);
    EXPECT_TRUE(dev.wait("stopped", "0:2", 60000, closing));
}

}  // namespace
