#include "plugins/talk/tessik/system_mixer.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "plugins/talk/tessik/audio_processor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/timer.h"

namespace tessik {

namespace {

class tessik_system_mixer;

class tessik_mixer_playback_sink : public i_audio_playback_device_mixer_sink {
public:
    tessik_mixer_playback_sink(const tovu::refc_obj<tessik_system_mixer>& m, const audio_format& dsp)
        : mixer(m), dsp_format(dsp) {}

    void opened(const std::string& device_id, const tovu::refc<audio_format>& format,
                const tovu::executor& executor) override;
    void closed(const tovu::exception* error) override;
    void played(uint32_t frames) override {}
    void filled(const void* data, uint32_t frames) override;

    tovu::refc_obj<tessik_system_mixer> mixer;
    audio_format dsp_format;
    std::atomic<int32_t> echo_users{0};
    tovu::refc_obj<i_audio_playback> device;
    audio_format playback_format{sample_s16, 16000, 1};
    // filled runs on the device's thread: it reads the frame size from here,
    // never playback_format, which the queue writes.
    std::atomic<uint32_t> frame_bytes{2};
    tovu::refc_obj<i_audio_transform> transform;
};

class tessik_mixer_capture_sink;

class tessik_mixer_capture_data : public tovu::refc_obj_class {
public:
    tovu::refc_obj<i_audio_device_info> info;
    tovu::executor executor;
    tovu::refc_obj<tessik_mixer_capture_sink> sink;
    tovu::refc_obj<i_audio_dsp_capture_sink> consumer;
    std::atomic<bool> closed{false};
};

class tessik_mixer_capture_sink : public i_audio_capture_sink {
public:
    void opened(const std::string& device_id, const tovu::refc<audio_format>& format,
                const tovu::executor& executor) override;
    void closed(const tovu::exception* error) override;
    void captured(const audio_packet& packet) override;

    void drain() {
        if (!processor || consumers.empty()) return;
        audio_dsp_packet packet;
        while (processor->process_frame(packet)) {
            // A consumer may detach while it is told: call a copy of the list.
            const std::vector<tovu::refc_obj<i_audio_dsp_capture_sink>> now = consumers;
            for (auto& c : now) c->processed(packet);
        }
    }

    tovu::refc_obj<tessik_system_mixer> mixer;
    audio_frame_format dsp_format;
    tovu::refc_obj<i_audio_capture> device;
    tovu::refc_obj<i_audio_dsp_graph> processor;
    audio_format capture_format;
    tovu::refc_obj<i_audio_transform> transform;
    std::vector<tovu::refc_obj<i_audio_dsp_capture_sink>> consumers;
};

class tessik_system_mixer : public tovu::refc_obj_class {
public:
    tessik_system_mixer(const tovu::refc_obj<i_audio_system>& system, const audio_frame_format& format,
                        const tovu::refc_obj<i_audio_system_mixer_sink>& owner)
        : audio_system(system), owner_sink(owner), frame_format(format), queue(tovu::scheduler_pool()) {}

    template <class F>
    void post(F&& f) {
        tovu::pcall_(queue.get_executor(), std::forward<F>(f));
    }

    bool echo_setting() const { return echo && playback_open; }

    // Configures a capture sink's processor; one that refuses is dropped.
    static void apply(tessik_mixer_capture_sink& sink, const audio_dsp_config& config) {
        try {
            sink.processor->configure(config);
            sink.processor->reset();
        } catch (const tovu::exception&) {
            sink.processor.reset();
        }
    }

    template <class F>
    void reconfigure(F&& change) {
        for (auto& entry : capture_sinks) {
            tessik_mixer_capture_sink& sink = *entry.second;
            if (!sink.processor) continue;
            audio_dsp_config c = sink.processor->get_config();
            change(c);
            apply(sink, c);
        }
    }

    void set_echo(bool on) {
        if (on == echo) return;
        echo = on;
        const bool setting = echo_setting();
        reconfigure([setting](audio_dsp_config& c) { c.echo_cancel = c.echo_attenuate = setting; });
    }

    void set_auto_gain(bool on) {
        if (on == auto_gain) return;
        auto_gain = on;
        reconfigure([on](audio_dsp_config& c) { c.auto_gain = on; });
    }

    void select(const tovu::refc_obj<i_audio_device_info>& info) {
        if (playback_sink->device) {
            if (info && playback_sink->device->id() == info->id()) return;
            playback_sink->device->close();
            playback_sink->device.reset();
        }
        if (!info) return;
        tovu::refc_obj<tessik_system_mixer> self(this);
        post([self, info] { self->open_playback(info); });
    }

    void open_playback(const tovu::refc_obj<i_audio_device_info>& info) {
        if (playback_sink->device) return;
        try {
            playback_sink->device = audio_system->open_playback(info, playback_mixer->device_sink(), frame_format);
        } catch (const tovu::exception&) {
        }
    }

    void playback_opened(const std::string& id, const tovu::refc<audio_format>& format) {
        tessik_mixer_playback_sink& p = *playback_sink;
        p.playback_format = *format;
        p.frame_bytes = format->bytes_per_sample() * format->channels;
        if (p.playback_format != p.dsp_format) {
            try {
                p.transform = create_audio_transform(p.playback_format, p.dsp_format);
            } catch (const tovu::exception&) {
            }
        } else {
            p.transform.reset();
        }
        const bool on = echo, gain = auto_gain;
        reconfigure([on, gain](audio_dsp_config& c) {
            c.echo_cancel = c.echo_attenuate = on;
            c.auto_gain = gain;
        });
        playback_open = true;
        if (owner_sink) owner_sink->playback_opened(id, format);
    }

    void playback_closed() {
        const bool gain = auto_gain;
        reconfigure([gain](audio_dsp_config& c) {
            c.echo_cancel = c.echo_attenuate = false;
            c.auto_gain = gain;
        });
        playback_open = false;
        playback_sink->device.reset();
        if (owner_sink) owner_sink->playback_closed(nullptr);
    }

    void far_end(const netbuf& played) {
        netbuf pcm;
        if (playback_sink->transform) {
            playback_sink->transform->process(played, pcm);
        } else {
            pcm = played;
        }
        for (auto& entry : capture_sinks)
            if (entry.second->processor) entry.second->processor->add_playback(pcm);
        for (auto& entry : capture_sinks) entry.second->drain();
    }

    void attach(const tovu::refc_obj<tessik_mixer_capture_data>& data) {
        const std::string id = data->info->id();
        auto found = capture_sinks.find(id);
        if (found != capture_sinks.end()) {
            found->second->consumers.push_back(data->consumer);
            data->sink = found->second;
            return;
        }
        tovu::refc_obj<tessik_mixer_capture_sink> sink(new tessik_mixer_capture_sink);
        sink->mixer = tovu::refc_obj<tessik_system_mixer>(this);
        sink->dsp_format = frame_format;
        sink->processor = create_speex_dsp();
        audio_dsp_config c;
        c.format = frame_format;
        try {
            sink->processor->configure(c);
        } catch (const tovu::exception&) {
            sink->processor.reset();
        }
        try {
            sink->device = audio_system->open_capture(data->info, sink, frame_format);
        } catch (const tovu::exception&) {
            sink->mixer.reset();
            return;
        }
        data->sink = sink;
        capture_sinks[id] = sink;
        ++playback_sink->echo_users;
        if (sink->processor) {
            audio_dsp_config now = sink->processor->get_config();
            now.echo_cancel = now.echo_attenuate = echo_setting();
            now.auto_gain = auto_gain;
            apply(*sink, now);
        }
        sink->consumers.push_back(data->consumer);
    }

    void detach(const tovu::refc_obj<tessik_mixer_capture_data>& data) {
        if (!data->sink) return;
        auto found = capture_sinks.find(data->info->id());
        if (found == capture_sinks.end()) {
            data->sink.reset();
            return;
        }
        tovu::refc_obj<tessik_mixer_capture_sink> sink = found->second;
        auto& list = sink->consumers;
        auto it = std::find_if(list.begin(), list.end(), [&](const tovu::refc_obj<i_audio_dsp_capture_sink>& c) {
            return c.get() == data->consumer.get();
        });
        if (it != list.end()) list.erase(it);
        data->sink.reset();
        if (!list.empty()) return;
        capture_sinks.erase(found);
        --playback_sink->echo_users;
        close_capture(*sink);
    }

    static void close_capture(tessik_mixer_capture_sink& sink) {
        if (sink.device) {
            sink.device->close();
            sink.device.reset();
        }
        // The sink and its mixer hold each other; a closed device's sink
        // lets go of the mixer.
        sink.mixer.reset();
    }

    // The last interface handle went: close what is open and break the
    // cycles between the mixer and its sinks, on the queue, after the rest.
    void shut_down() {
        if (playback_sink->device) {
            playback_sink->device->close();
            playback_sink->device.reset();
        }
        for (auto& entry : capture_sinks) close_capture(*entry.second);
        capture_sinks.clear();
        playback_mixer->remove_all();
        playback_sink->mixer.reset();
    }

    tovu::refc_obj<i_audio_system> audio_system;
    tovu::refc_obj<i_audio_system_mixer_sink> owner_sink;
    audio_frame_format frame_format;
    tovu::queued_executor queue;
    bool echo = false;
    bool auto_gain = false;
    tovu::refc_obj<i_audio_playback_device_mixer> playback_mixer;
    tovu::refc_obj<tessik_mixer_playback_sink> playback_sink;
    bool playback_open = false;
    std::map<std::string, tovu::refc_obj<tessik_mixer_capture_sink>> capture_sinks;
};

void tessik_mixer_playback_sink::opened(const std::string& device_id, const tovu::refc<audio_format>& format,
                                        const tovu::executor&) {
    tovu::refc_obj<tessik_system_mixer> m = mixer;
    if (m) m->post([m, device_id, format] { m->playback_opened(device_id, format); });
}

void tessik_mixer_playback_sink::closed(const tovu::exception*) {
    tovu::refc_obj<tessik_system_mixer> m = mixer;
    if (m) m->post([m] { m->playback_closed(); });
}

void tessik_mixer_playback_sink::filled(const void* data, uint32_t frames) {
    if (echo_users <= 0) return;
    tovu::refc_obj<tessik_system_mixer> m = mixer;
    if (!m) return;
    netbuf copy = netbuf::from_buffer(data, int(frames * frame_bytes));
    m->post([m, copy] { m->far_end(copy); });
}

void tessik_mixer_capture_sink::opened(const std::string& device_id, const tovu::refc<audio_format>& format,
                                       const tovu::executor&) {
    tovu::refc_obj<tessik_mixer_capture_sink> self(this);
    tovu::refc_obj<tessik_system_mixer> m = mixer;
    if (!m) return;
    m->post([self, m, device_id, format] {
        self->capture_format = *format;
        if (self->capture_format != self->dsp_format) {
            try {
                self->transform = create_audio_transform(self->capture_format, self->dsp_format);
            } catch (const tovu::exception&) {
            }
        } else {
            self->transform.reset();
        }
        if (self->processor) self->processor->reset();
        for (auto& c : self->consumers) c->opened(device_id, format, m->queue.get_executor());
    });
}

void tessik_mixer_capture_sink::closed(const tovu::exception*) {
    tovu::refc_obj<tessik_mixer_capture_sink> self(this);
    tovu::refc_obj<tessik_system_mixer> m = mixer;
    if (!m) return;
    m->post([self] {
        if (self->processor) self->processor->reset();
        self->transform.reset();
        for (auto& c : self->consumers) c->closed(nullptr);
    });
}

void tessik_mixer_capture_sink::captured(const audio_packet& packet) {
    tovu::refc_obj<tessik_mixer_capture_sink> self(this);
    tovu::refc_obj<tessik_system_mixer> m = mixer;
    if (!m) return;
    const netbuf data = packet.data;
    m->post([self, data] {
        if (!self->processor || self->consumers.empty()) return;
        if (self->transform) {
            netbuf pcm;
            self->transform->process(data, pcm);
            self->processor->add_capture(pcm);
        } else {
            self->processor->add_capture(data);
        }
        self->drain();
    });
}

class tessik_mixer_capture : public i_audio_capture {
public:
    explicit tessik_mixer_capture(const tovu::refc_obj<tessik_mixer_capture_data>& d,
                                  const tovu::refc_obj<tessik_system_mixer>& m)
        : data(d), mixer(m) {}
    ~tessik_mixer_capture() override { close(); }

    tovu::executor executor() override { return data->executor; }
    std::string id() override { return data->info->id(); }
    void close() override {
        if (data->closed.exchange(true)) return;
        tovu::refc_obj<tessik_mixer_capture_data> d = data;
        tovu::refc_obj<tessik_system_mixer> m = mixer;
        m->post([m, d] { m->detach(d); });
    }

    tovu::refc_obj<tessik_mixer_capture_data> data;
    tovu::refc_obj<tessik_system_mixer> mixer;
};

class tessik_system_mixer_impl : public i_audio_system_mixer {
public:
    explicit tessik_system_mixer_impl(const tovu::refc_obj<tessik_system_mixer>& m) : mixer(m) {}
    ~tessik_system_mixer_impl() override {
        tovu::refc_obj<tessik_system_mixer> m = mixer;
        m->post([m] { m->shut_down(); });
    }

    tovu::executor executor() override { return mixer->queue.get_executor(); }
    void select_playback_device(const tovu::refc_obj<i_audio_device_info>& info) override {
        tovu::refc_obj<tessik_system_mixer> m = mixer;
        m->post([m, info] { m->select(info); });
    }
    tovu::refc_obj<i_audio_playback_device_mixer_channel> attach_playback(
        const tovu::refc_obj<i_audio_stream>& stream, const tovu::refc_obj<i_audio_mixer_channel_sink>& sink) override {
        return mixer->playback_mixer->add_channel(stream, sink);
    }
    tovu::refc_obj<i_audio_capture> attach_capture(const tovu::refc_obj<i_audio_device_info>& info,
                                                   const tovu::refc_obj<i_audio_dsp_capture_sink>& consumer) override {
        if (!info) return tovu::refc_obj<i_audio_capture>();
        tovu::refc_obj<tessik_mixer_capture_data> data(new tessik_mixer_capture_data);
        data->info = info;
        data->executor = mixer->queue.get_executor();
        data->consumer = consumer;
        tovu::refc_obj<tessik_system_mixer> m = mixer;
        m->post([m, data] { m->attach(data); });
        return tovu::refc_obj<i_audio_capture>(new tessik_mixer_capture(data, m));
    }
    void set_echo_cancellation(bool on) override {
        tovu::refc_obj<tessik_system_mixer> m = mixer;
        m->post([m, on] { m->set_echo(on); });
    }
    void set_auto_gain(bool on) override {
        tovu::refc_obj<tessik_system_mixer> m = mixer;
        m->post([m, on] { m->set_auto_gain(on); });
    }

    tovu::refc_obj<tessik_system_mixer> mixer;
};

}  // namespace

tovu::refc_obj<i_audio_system_mixer> create_system_mixer(const tovu::refc_obj<i_audio_system>& audio_system,
                                                         const audio_frame_format& frame_format,
                                                         const tovu::refc_obj<i_audio_system_mixer_sink>& owner_sink) {
    tovu::refc_obj<tessik_system_mixer> m(new tessik_system_mixer(audio_system, frame_format, owner_sink));
    m->playback_sink = new tessik_mixer_playback_sink(
        m, audio_format(frame_format.sample_type, frame_format.sample_rate, frame_format.channels));
    m->playback_mixer = create_playback_mixer(m->playback_sink);
    return tovu::refc_obj<i_audio_system_mixer>(new tessik_system_mixer_impl(m));
}

}  // namespace tessik
