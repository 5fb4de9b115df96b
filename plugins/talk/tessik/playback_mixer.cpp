/*
 * Feeds one playback device with the sum of the added streams and keeps those streams across
 * changes of device format. The device's sink, the channels and the mixer object all work on one
 * shared object, which holds the current inner mixer, the channel set and the executor. fill and
 * played go straight to the inner mixer on the device's call, while adding, stopping, finishing
 * and removing are posted to the executor. opened installs the device's executor and, if the
 * format differs, builds a new inner mixer and attaches the channels to it; closed puts the
 * immediate executor back.
 */
#include "plugins/talk/tessik/playback_mixer.h"

#include <map>
#include <mutex>

#include "tovu-rpt/fut.h"

namespace tessik {

namespace {

class tessik_playback_mixer_channel;

// What the mixer, its channels and its device sink share.
class tessik_playback_mixer_obj : public tovu::refc_obj_class {
public:
    // Starts with a provisional format so that channels can be attached before a device has
    // opened; opened replaces the mixer if the device's format is another.
    explicit tessik_playback_mixer_obj(const tovu::refc_obj<i_audio_playback_device_mixer_sink>& owner)
        : m_owner_sink(owner), m_mixer(create_audio_mixer({sample_s16, 16000, 1})) {}

    // The device thread sets the executor while owners queue work on it: the
    // field is read and written under its own lock.
    tovu::executor executor() {
        std::lock_guard<std::mutex> l(m_executor_lock);
        return m_executor;
    }
    void set_executor(const tovu::executor& e) {
        std::lock_guard<std::mutex> l(m_executor_lock);
        // An executor without a function is replaced, so post has one to hand work to.
        m_executor = e.function ? e : tovu::executor::immediate;
    }
    template <class F>
    void post(F&& f) {
        // executor() answers a copy and has released the lock by the time the work is handed over,
        // so work that runs at once may itself post or set the executor.
        tovu::pcall_(executor(), std::forward<F>(f));
    }

    std::mutex m_executor_lock;
    tovu::executor m_executor = tovu::executor::immediate;
    tovu::refc_obj<i_audio_playback_device_mixer_sink> m_owner_sink;
    tovu::refc_obj<i_audio_mixer> m_mixer;
    // What a new inner mixer is filled from. stop and finish leave a channel in here and only
    // remove_all takes it out, so attach_to_mixer also meets stopped channels.
    std::map<tessik_playback_mixer_channel*, tovu::refc_obj<tessik_playback_mixer_channel>> m_channels;
};

class tessik_playback_mixer_channel : public i_audio_playback_device_mixer_channel {
public:
    tessik_playback_mixer_channel(const tovu::refc_obj<tessik_playback_mixer_obj>& shared,
                                  const tovu::refc_obj<i_audio_stream>& stream,
                                  const tovu::refc_obj<i_audio_mixer_channel_sink>& sink)
        : m_shared(shared), m_stream(stream), m_sink(sink) {}

    void stop() override {
        // The reference keeps the channel, and through it the shared object, alive until the
        // posted work has run, even if the caller lets go at once.
        tovu::refc_obj<tessik_playback_mixer_channel> self(this);
        m_shared->post([self] {
            // Recorded even when there is no inner channel yet, so that a later attach_to_mixer
            // sees it.
            self->m_stopped = true;
            if (self->m_mixer_channel) self->m_mixer_channel->stop();
        });
    }
    void finish() override {
        tovu::refc_obj<tessik_playback_mixer_channel> self(this);
        m_shared->post([self] {
            self->m_finished = true;
            if (self->m_mixer_channel) self->m_mixer_channel->finish();
        });
    }

    // Into the current mixer; a channel stopped before stays out of a new
    // mixer, one told to finish is told again there.
    void attach_to_mixer() {
        // The old handle belongs to the mixer being replaced. Dropping it first leaves the field
        // empty if the channel is stopped or add_channel throws, and the other methods test for
        // that.
        m_mixer_channel.reset();
        if (m_stopped) return;
        m_mixer_channel = m_shared->m_mixer->add_channel(m_stream, m_sink);
        if (m_finished) m_mixer_channel->finish();
    }

    tovu::refc_obj<tessik_playback_mixer_obj> m_shared;
    tovu::refc_obj<i_audio_stream> m_stream;
    tovu::refc_obj<i_audio_mixer_channel_sink> m_sink;
    tovu::refc_obj<i_audio_mixer_channel> m_mixer_channel;
    bool m_stopped = false;
    bool m_finished = false;
};

class tessik_audio_playback_sink : public i_audio_playback_sink {
public:
    explicit tessik_audio_playback_sink(const tovu::refc_obj<tessik_playback_mixer_obj>& shared) : m_shared(shared) {}

    void opened(const std::string& device_id, const tovu::refc<audio_format>& format,
                const tovu::executor& executor) override {
        tessik_playback_mixer_obj& s = *m_shared;
        // The owner hears of the device before the executor and mixer change. A channel it adds
        // during this call is posted to the previous executor; if that runs it at once, the
        // channel is in the set before the loop below moves it over.
        if (s.m_owner_sink) s.m_owner_sink->opened(device_id, format, executor);
        s.set_executor(executor);
        // With an equal format the mixer stays, and its channels play on with their queued counts.
        if (s.m_mixer->format() == *format) return;
        // The new mixer's channels count their queued frames from 0 again.
        s.m_mixer = create_audio_mixer(*format);
        for (auto& c : s.m_channels) {
            // A channel the mixer refuses stays without a mixer channel, as
            // when it was first attached; the others still play.
            try {
                c.second->attach_to_mixer();
            } catch (const tovu::exception&) {
            }
        }
    }

    void closed(const tovu::exception* error) override {
        if (m_shared->m_owner_sink) m_shared->m_owner_sink->closed(error);
        // Mixer and channels are kept for the next opened; only the device's executor is given up.
        m_shared->set_executor(tovu::executor::immediate);
    }

    void played(uint32_t frames) override {
        m_shared->m_mixer->advance(frames);
        if (m_shared->m_owner_sink) m_shared->m_owner_sink->played(frames);
    }

    uint32_t fill(void* out, uint32_t frames) override {
        const uint32_t n = m_shared->m_mixer->mix(out, frames);
        // Called after mixing, with all frames and not just n: the mixer has cleared the buffer,
        // so the part without audio is silence.
        if (m_shared->m_owner_sink) m_shared->m_owner_sink->filled(out, frames);
        return n;
    }

private:
    tovu::refc_obj<tessik_playback_mixer_obj> m_shared;
};

class tessik_playback_mixer : public i_audio_playback_device_mixer {
public:
    explicit tessik_playback_mixer(const tovu::refc_obj<i_audio_playback_device_mixer_sink>& owner)
        : m_shared(new tessik_playback_mixer_obj(owner)), m_sink(new tessik_audio_playback_sink(m_shared)) {}
    // The channels hold the shared object: emptying the set ends the cycle.
    ~tessik_playback_mixer() override { remove_all(); }

    // The sink holds the shared object and not this one, so a device may keep it after the
    // playback mixer is gone.
    tovu::refc_obj<i_audio_playback_sink> device_sink() override {
        return tovu::refc_obj<i_audio_playback_sink>(m_sink.get());
    }

    tovu::refc_obj<i_audio_playback_device_mixer_channel> add_channel(
        const tovu::refc_obj<i_audio_stream>& stream, const tovu::refc_obj<i_audio_mixer_channel_sink>& sink) override {
        tovu::refc_obj<tessik_playback_mixer_channel> c(new tessik_playback_mixer_channel(m_shared, stream, sink));
        tovu::refc_obj<tessik_playback_mixer_obj> shared = m_shared;
        // Captures the shared object instead of this, since the work may run after the playback
        // mixer is destroyed.
        m_shared->post([shared, c] {
            // Entered in the set before it is attached: if attaching throws, the channel is still
            // known and is tried again with the next new mixer.
            if (!shared->m_channels.emplace(c.get(), c).second) return;
            c->attach_to_mixer();
        });
        return tovu::refc_obj<i_audio_playback_device_mixer_channel>(c.get());
    }

    void remove_all() override {
        tovu::refc_obj<tessik_playback_mixer_obj> shared = m_shared;
        shared->post([shared] {
            // The inner mixer holds its own references, so clearing the set alone would leave the
            // streams playing. Once stopped, they go at its next mix.
            for (auto& c : shared->m_channels)
                if (c.second->m_mixer_channel) c.second->m_mixer_channel->stop();
            shared->m_channels.clear();
        });
    }

private:
    // Must stay declared before m_sink, whose initialiser reads it.
    tovu::refc_obj<tessik_playback_mixer_obj> m_shared;
    tovu::refc_obj<tessik_audio_playback_sink> m_sink;
};

}  // namespace

tovu::refc_obj<i_audio_playback_device_mixer> create_playback_mixer(
    const tovu::refc_obj<i_audio_playback_device_mixer_sink>& owner_sink) {
    return tovu::refc_obj<i_audio_playback_device_mixer>(new tessik_playback_mixer(owner_sink));
}

}  // namespace tessik
