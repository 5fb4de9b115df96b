/*
 * Plays the part of an audio device towards the playback mixer: it opens, fills and closes the
 * device sink and checks what reaches the buffer and the owner. Channel changes go through an
 * executor, which is immediate while no device is open and is the device's own queue while one is.
 * device_queue holds that work until run_all, so a test can look at the output before and after a
 * change takes effect. The rig ties the queue, the owner and the mixer together and closes the
 * device at the end.
 */
#include "plugins/talk/tessik/playback_mixer.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "plugins/talk/tessik/streams.h"
#include "tovu-rpt/tests/test_support.h"

using namespace tessik;

namespace {

const velmora_test::netbuf_start g_start;

// The device's executor: work waits until the test runs it, as a device
// runs it between its callbacks.
struct device_queue {
    void execute(const tovu::runnable& r) { queued.push_back(r); }
    void run_all() {
        while (!queued.empty()) {
            // Copied and popped before it runs, because front() refers into the deque, and work
            // that queues more work is then picked up by the same loop.
            const tovu::runnable r = queued.front();
            queued.pop_front();
            tovu::run_runnable(r);
        }
    }
    // Work that was not run still has to be released, or whatever it holds would leak.
    ~device_queue() {
        for (const tovu::runnable& r : queued)
            tovu::release_runnable(r);
    }
    // The executor is made from a plain this pointer, so the queue has to outlive whoever holds
    // the executor.
    tovu::executor executor() { return tovu::executor_f<device_queue>::make(this); }
    std::deque<tovu::runnable> queued;
};

class owner : public i_audio_playback_device_mixer_sink {
public:
    void opened(const std::string& id, const tovu::refc<audio_format>& f, const tovu::executor&) override {
        events.push_back("opened " + id + " " + f->to_string());
    }
    void closed(const tovu::exception* e) override { events.push_back(e ? "closed with error" : "closed"); }
    void played(uint32_t frames) override { events.push_back("played " + std::to_string(frames)); }
    void filled(const void* data, uint32_t frames) override {
        last_filled = data;
        events.push_back("filled " + std::to_string(frames));
    }
    std::vector<std::string> events;
    // Kept for comparing addresses; the buffer belongs to the test that called fill.
    const void* last_filled = nullptr;
};

// Owners set their streams' output to the device format (the mixer does
// not convert).
tovu::refc_obj<i_audio_stream> buffer_of(int16_t value, size_t n, const audio_format& out = {sample_s16, 16000, 1}) {
    auto b = create_audio_buffer({sample_s16, 16000, 1});
    b->set_output_format(out);
    std::vector<int16_t> v(n, value);
    b->write(netbuf::from_buffer(v.data(), int(n * 2)));
    return tovu::refc_obj<i_audio_stream>(b.get());
}

struct rig {
    // The device closes before its owner lets the mixer go.
    ~rig() { device->closed(nullptr); }
    // Member order matters: mixer is built from sink and device from mixer, and the queue, being
    // first, is destroyed last, after the mixer that may hold its executor.
    device_queue queue;
    tovu::refc_obj<owner> sink{new owner};
    tovu::refc_obj<i_audio_playback_device_mixer> mixer = create_playback_mixer(tovu::refc_obj<i_audio_playback_device_mixer_sink>(sink.get()));
    tovu::refc_obj<i_audio_playback_sink> device = mixer->device_sink();
};

TEST(PlaybackMixer, BeforeAnyDeviceChannelsJoinAtOnce) {
    rig r;
    std::vector<int16_t> out(160, 5);
    EXPECT_EQ(r.device->fill(out.data(), 160), 0u);
    EXPECT_EQ(out, std::vector<int16_t>(160, 0));
    EXPECT_EQ(r.sink->last_filled, out.data()) << "the silent buffer goes to the owner too";
    r.mixer->add_channel(buffer_of(300, 1000), {});
    EXPECT_EQ(r.device->fill(out.data(), 160), 160u);
    EXPECT_EQ(out[0], 300);
    r.device->played(160);
    // The first event says 160 although that fill returned 0: filled reports the frames of the
    // buffer, not the frames that held audio.
    EXPECT_EQ(r.sink->events, (std::vector<std::string>{"filled 160", "filled 160", "played 160"}));
}

TEST(PlaybackMixer, OpenInAnotherFormatRebuildsTheMixer) {
    rig r;
    const audio_format f48(sample_float, 48000, 1);
    r.mixer->add_channel(buffer_of(16384, 4800, f48), {});
    auto stopped = r.mixer->add_channel(buffer_of(1000, 4800, f48), {});
    // Stopped before the open, so it must not be carried into the new mixer. If it were, it would
    // add 1000 / 32767, about 0.03, and fail the tolerance of 0.01 below.
    stopped->stop();
    r.device->opened("dev", tovu::refc<audio_format>(audio_format(sample_float, 48000, 2)), r.queue.executor());
    // Queued on the device's executor: not mixed before the device runs it.
    r.mixer->add_channel(buffer_of(8192, 4800, f48), {});
    // Room for 480 stereo frames. The mono streams land on both sides, so indexes 200 and 201 are
    // the two samples of frame 100.
    std::vector<float> out(2 * 480);
    const uint32_t n = r.device->fill(out.data(), 480);
    EXPECT_EQ(n, 480u);
    EXPECT_NEAR(out[200], 0.5f, 0.01f) << "the first channel, at 48000 Hz; the stopped one stays out";
    EXPECT_EQ(out[200], out[201]);
    r.queue.run_all();
    r.device->fill(out.data(), 480);
    // The queued channel has joined: 16384 and 8192 are about 0.5 and 0.25 of full scale.
    EXPECT_NEAR(out[200], 0.75f, 0.01f);
    EXPECT_EQ(r.sink->events.front(), "opened dev 48000/32/2");
}

TEST(PlaybackMixer, ReopenInTheSameFormatKeepsPlaying) {
    rig r;
    r.mixer->add_channel(buffer_of(100, 1000), {});
    const tovu::refc<audio_format> f(audio_format(sample_s16, 16000, 1));
    r.device->opened("a", f, r.queue.executor());
    // Closing must not drop the channel. It was added before the first open and still has to sound
    // after the second.
    r.device->closed(nullptr);
    r.device->opened("a", f, r.queue.executor());
    std::vector<int16_t> out(160);
    EXPECT_EQ(r.device->fill(out.data(), 160), 160u);
    EXPECT_EQ(out[159], 100);
    // Closed: the executor is immediate again, removal acts at once.
    r.device->closed(nullptr);
    r.mixer->remove_all();
    EXPECT_EQ(r.device->fill(out.data(), 160), 0u);
    // An empty queue shows that remove_all did not go to the closed device's executor, where
    // nothing would run it.
    EXPECT_EQ(r.queue.queued.size(), 0u);
}

TEST(PlaybackMixer, ChannelEndsReachTheirSinks) {
    struct sink : i_audio_mixer_channel_sink {
        void ended() override { ++count; }
        int count = 0;
    };
    // Declared before the rig, so it outlives the mixer that reports to it.
    tovu::refc_obj<sink> s(new sink);
    rig r;
    auto c = r.mixer->add_channel(buffer_of(1, 100), tovu::refc_obj<i_audio_mixer_channel_sink>(s.get()));
    std::vector<int16_t> out(160);
    // The first fill takes all 100 samples but does not end the channel; the end comes with the
    // second fill, when the stream has nothing left to give.
    c->finish();
    r.device->fill(out.data(), 160);
    EXPECT_EQ(s->count, 0);
    r.device->fill(out.data(), 160);
    EXPECT_EQ(s->count, 1) << "drained after finish";
}

}  // namespace
