// The PulseAudio backend against a private daemon of the test's own, with
// null sinks "mic" and "spk"; pactl, paplay and parec are the other side.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "plugins/talk/audio/tests/audio_sinks.h"
#include "plugins/talk/tessik/streams.h"

using namespace audio_test;

// libpulse publishes its lazily made mutexes through atomics of its own,
// which ThreadSanitizer does not see in an uninstrumented library: its
// reports from inside libpulse are about that, not about this code.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\nrace:libpulse.so\n";
}

namespace {

const velmora_test::netbuf_start g_start;

class channel_sink : public tessik::i_audio_mixer_channel_sink {
public:
    explicit channel_sink(event_recorder& ev) : m_ev(ev) {}
    void ended() override { m_ev.add("ended", ""); }

private:
    event_recorder& m_ev;
};

class PulseAudio : public ::testing::Test {
protected:
    void SetUp() override {
        daemon = audio_test::start_pulse_daemon(dir, {"mic", "spk", "aux"});
        ASSERT_TRUE(daemon) << "pulseaudio did not start";
        ASSERT_EQ(pactl("set-default-sink spk && pactl set-default-source mic.monitor"), 0);
    }
    void TearDown() override {
        mixer.reset();
        system.reset();
        sink.reset();
        EXPECT_TRUE(events.wait("sink gone", ""));
        if (daemon) daemon->stop();
    }

    int pactl(const std::string& args) { return velmora_test::shell(dir.path(), "pactl " + args); }

    void start() {
        system = tessik::create_audio_system(sink);
        ASSERT_TRUE(system);
        ASSERT_TRUE(events.wait("initialized", "LINUX PULSEAUDIO"));
        ASSERT_TRUE(events.wait("added", "1:system")) << "the echo-cancel module over the defaults";
    }

    velmora_test::temp_dir dir{"pulse-audio"};
    velmora_test::scoped_env server{"PULSE_SERVER", ("unix:" + (dir / "native")).c_str()};
    velmora_test::scoped_env home{"HOME", dir.path().c_str()};
    velmora_test::scoped_env backend{"VELMORA_AUDIO", "pulse"};
    std::unique_ptr<velmora_test::child> daemon;
    event_recorder events;
    tovu::refc_obj<system_sink> sink{new system_sink(events)};
    tovu::refc_obj<tessik::i_audio_system> system;
    tovu::refc_obj<tessik::i_audio_system_mixer> mixer;
};

TEST_F(PulseAudio, ListsSourcesAndSinksWithTheirDefaults) {
    start();
    ASSERT_TRUE(sink->named(0, "mic.monitor"));
    ASSERT_TRUE(sink->named(0, "spk.monitor"));
    ASSERT_TRUE(sink->named(1, "spk"));
    EXPECT_EQ(system->default_playback_device()->name(), "spk");
    EXPECT_EQ(system->default_capture_device()->name(), "mic.monitor");
    EXPECT_EQ(sink->named(1, "spk")->default_flags(), 7u);
    EXPECT_EQ(sink->named(1, "mic")->default_flags(), 0u);
}

// The first sample of s16 audio louder than a whisper; npos when none is.
size_t onset(const char* data, size_t bytes) {
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        int16_t s;
        std::memcpy(&s, data + i, 2);
        if (std::abs(int(s)) > 2000) return i / 2;
    }
    return std::string::npos;
}

// A WAV played through attach_playback into "spk" comes back whole from
// parec on its monitor. (A third null sink, "aux", gives a second source to
// switch to.) The device plays silence before parec records and the speech
// comes after: a monitor loses what its sink renders again for a stream
// that joins (a rewind) once a recording has been handed it. The device
// closes only once the recording holds the last sample: the monitor is
// silent but for the speech, so its onset places the end.
TEST_F(PulseAudio, PlaybackReachesTheSinkMonitor) {
    ASSERT_EQ(velmora_test::shell(dir.path(), "espeak-ng -w a.wav 'Played through the mixer into the null sink.' && "
                                              "sox a.wav -r 16000 -b 16 -c 1 speech.wav trim 0 2"),
              0);
    start();
    // The mixer tells its owner from its own thread, up to its end in the
    // tear-down: into the fixture's recorder, which outlives it.
    mixer = tessik::create_system_mixer(system, tessik::audio_frame_format(), new owner_sink(events));
    mixer->select_playback_device(sink->named(1, "spk"));
    ASSERT_TRUE(events.wait("playback_opened", sink->named(1, "spk")->id() + " 16000/16/1"));
    const std::string wav = velmora_test::read_file(dir / "speech.wav");
    const std::string pcm = wav.substr(44);
    const size_t ref_onset = onset(pcm.data(), pcm.size());
    ASSERT_NE(ref_onset, std::string::npos);
    auto stream = tessik::create_audio_buffer({tessik::sample_s16, 16000, 1});
    stream->write(netbuf::from_string(pcm));
    stream->mark_end();
    velmora_test::child::options o;
    o.bytes_only = true;
    // Short fragments: by default the server hands a recording over in
    // pieces of two seconds.
    velmora_test::child parec({"parec", "-d", "spk.monitor", "--format=s16le", "--rate=16000", "--channels=1", "--raw",
                               "--latency-msec=20"},
                              o);
    ASSERT_TRUE(parec.wait_bytes([](const std::string& b) { return !b.empty(); })) << "parec records";
    auto channel = mixer->attach_playback(stream, new channel_sink(events));
    channel->finish();  // ends once the stream has run dry
    ASSERT_TRUE(events.wait("ended", ""));
    ASSERT_TRUE(parec.wait_bytes([&](const std::string& b) {
        const size_t at = onset(b.data(), b.size());
        return at != std::string::npos && at >= ref_onset && b.size() / 2 >= at - ref_onset + pcm.size() / 2;
    })) << "the whole speech on the monitor";
    mixer->select_playback_device(nullptr);
    parec.stop();
    {
        std::ofstream f(dir / "rec.raw", std::ios::binary);
        f << parec.output();
    }
    int status = -1;
    const std::string r = velmora_test::run(
        "/usr/bin/python3 " + velmora_test::test_file("correlate.py") + " " + (dir / "speech.wav") + " " + (dir / "rec.raw"),
        &status);
    ASSERT_EQ(status, 0) << r;
    EXPECT_GE(std::stod(r), 0.99) << "correlation at the best lag";
}

TEST_F(PulseAudio, PaplayReachesTheCaptureConsumers) {
    // Speech, which the noise suppression lets through (a steady tone it
    // takes for noise).
    ASSERT_EQ(velmora_test::shell(dir.path(), "espeak-ng -w a.wav 'Heard on the monitor of the microphone sink.' && "
                                              "sox a.wav -r 44100 -c 2 speech.wav"),
              0);
    start();
    mixer = tessik::create_system_mixer(system, tessik::audio_frame_format(), nullptr);
    tovu::refc_obj<consumer> a(new consumer(events, "a"));
    auto h = mixer->attach_capture(sink->named(0, "mic.monitor"), a);
    ASSERT_TRUE(events.wait("processed a", "5"));
    ASSERT_EQ(velmora_test::shell(dir.path(), "paplay -d mic speech.wav"), 0);
    EXPECT_TRUE(events.wait_for([&](const std::vector<event_recorder::entry>&) {
        std::lock_guard<std::mutex> l(a->m_lock);

        for (const std::string& f : a->frames) {
            for (size_t i = 0; i + 1 < f.size(); i += 2) {
                int16_t s;
                std::memcpy(&s, f.data() + i, 2);
                if (std::abs(int(s)) > 3000) return true;
            }
        }
        return false;
    })) << "the speech in the processed frames (the sink is silent before)";
    h->close();
}

TEST_F(PulseAudio, DefaultsRebuildTheSystemPairAndVolumesFollow) {
    start();
    velmora_test::log_capture log;
    event_recorder dev;
    tovu::refc_obj<capture_sink> c(new capture_sink(dev));
    auto capture = system->open_capture(sink->info(0, "system"), c, {});
    ASSERT_TRUE(capture);
    EXPECT_TRUE(dev.happened("opened", "system 16000/32/1"));
    ASSERT_TRUE(dev.wait("packets", "3"));
    // (The echo canceller takes no sink's own monitor as its source.)
    ASSERT_EQ(pactl("set-default-source aux.monitor"), 0);
    ASSERT_TRUE(log.wait_for("the system pair follows the defaults aux.monitor and spk"));
    const size_t mark = dev.size();
    ASSERT_TRUE(dev.wait_for([&](const std::vector<event_recorder::entry>& all) {
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].what == "captured") return true;
        return false;
    })) << "the sink stays; " << log.text();
    ASSERT_EQ(pactl("set-default-sink mic"), 0);
    ASSERT_TRUE(log.wait_for("the system pair follows the defaults aux.monitor and mic"));
    EXPECT_FALSE(log.has("failed")) << log.text();
    EXPECT_EQ(system->default_capture_device()->name(), "aux.monitor");
    EXPECT_FALSE(dev.happened("closed", ""));
    capture->close();
    capture.reset();
    EXPECT_EQ(dev.times("closed", "").size(), 1u);

    auto mic = sink->named(0, "mic.monitor");
    ASSERT_EQ(pactl("set-source-volume mic.monitor 50%"), 0);
    EXPECT_TRUE(events.wait("volume " + mic->id(), "100->50"));
    EXPECT_EQ(mic->set_volume(30), 0);
    int status = -1;
    const std::string said = velmora_test::run("pactl get-source-volume mic.monitor", &status);
    EXPECT_NE(said.find("30%"), std::string::npos) << said;
}

// A null sink unloaded while its monitor is captured: the list says both
// went, and the capture hears that its stream was lost; closing it later is
// the usual close.
TEST_F(PulseAudio, ADeviceUnloadedWhileInUseIsRemovedAndItsCaptureHearsIt) {
    int status = -1;
    std::string module = velmora_test::run("pactl load-module module-null-sink sink_name=usb", &status);
    ASSERT_EQ(status, 0) << module;
    module.erase(module.find_last_not_of("\n") + 1);
    start();
    auto monitor = sink->named(0, "usb.monitor");
    auto usb = sink->named(1, "usb");
    ASSERT_TRUE(monitor && usb);
    event_recorder dev;
    tovu::refc_obj<capture_sink> c(new capture_sink(dev));
    auto capture = system->open_capture(monitor, c, {});
    ASSERT_TRUE(capture);
    ASSERT_TRUE(dev.wait("packets", "3"));
    ASSERT_EQ(pactl("unload-module " + module), 0);
    EXPECT_TRUE(events.wait("removed", "0:" + monitor->id()));
    EXPECT_TRUE(events.wait("removed", "1:" + usb->id()));
    ASSERT_TRUE(dev.wait_for([](const std::vector<event_recorder::entry>& all) {
        for (const auto& e : all)
            if (e.what == "closed" && e.value.find("capture stream lost") != std::string::npos) return true;
        return false;
    })) << "the capture was not told";
    // Nothing else went.
    auto mic = sink->named(0, "mic.monitor");
    ASSERT_TRUE(mic);
    EXPECT_EQ(events.times("removed", "0:" + mic->id()).size(), 0u);
    capture->close();
    capture.reset();
    EXPECT_EQ(dev.times("closed", "").size(), 2u) << "close and destruction";
}

}  // namespace
