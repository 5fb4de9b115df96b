// The PulseAudio backend: sources are the capture devices (monitors too),
// sinks the playback devices, each id the decimal index of its server
// object; the "system" pair is the server's echo-cancel module over the
// default source and sink, loaded again when a default changes.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "plugins/talk/audio/audio_backends.h"
#include "plugins/talk/audio/device_common.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"

namespace velmora_audio {

namespace {

using tessik::audio_format;
using tessik::audio_frame_format;

const char* const ec_source = "velmora_ec_source";
const char* const ec_sink = "velmora_ec_sink";
// Periods a playback stream holds at the server.
const uint32_t playback_periods = 6;

// The threaded main loop and the context; every call below that waits runs
// off the loop's thread.
class pa_core : public tovu::refc_obj_class {
public:
    pa_core() {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop) throw tovu::exception("pa_threaded_mainloop_new");
        if (pa_threaded_mainloop_start(m_loop) < 0) {
            pa_threaded_mainloop_free(m_loop);
            throw tovu::exception("pa_threaded_mainloop_start");
        }
        lock l(*this);
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "velmora");
        pa_context_set_state_callback(m_context, &pa_core::signal_cb, this);
        bool ok = pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
        while (ok) {
            const pa_context_state_t s = pa_context_get_state(m_context);
            if (s == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(s)) ok = false;
            else pa_threaded_mainloop_wait(m_loop);
        }
        if (!ok) {
            l.release();
            shut();
            throw tovu::exception("pa_context_connect");
        }
    }
    ~pa_core() override { shut(); }

    struct lock {
        explicit lock(pa_core& c) : core(&c) { pa_threaded_mainloop_lock(c.m_loop); }
        ~lock() { release(); }
        void release() {
            if (core) pa_threaded_mainloop_unlock(core->m_loop);
            core = nullptr;
        }
        pa_core* core;
    };

    // Waits, under the lock, until op is done.
    void wait(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(m_loop);
        pa_operation_unref(op);
    }
    void signal() { pa_threaded_mainloop_signal(m_loop, 0); }
    static void signal_cb(pa_context*, void* self) { static_cast<pa_core*>(self)->signal(); }

    pa_context* context() const { return m_context; }
    pa_threaded_mainloop* loop() const { return m_loop; }
    bool in_loop() const { return pa_threaded_mainloop_in_thread(m_loop) != 0; }

private:
    void shut() {
        if (m_context) {
            pa_threaded_mainloop_lock(m_loop);
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
            m_context = nullptr;
            pa_threaded_mainloop_unlock(m_loop);
        }
        if (m_loop) {
            pa_threaded_mainloop_stop(m_loop);
            pa_threaded_mainloop_free(m_loop);
            m_loop = nullptr;
        }
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
};

struct pa_device {
    uint32_t index = 0;
    std::string name;
    uint32_t rate = 0;
};

// The server's sources (direction 0) or sinks (1).
std::vector<pa_device> list_devices(pa_core& core, uint32_t direction) {
    struct result {
        pa_core* core;
        std::vector<pa_device> devices;
    } r{&core, {}};
    pa_core::lock l(core);
    if (direction == 0) {
        core.wait(pa_context_get_source_info_list(
            core.context(),
            [](pa_context*, const pa_source_info* i, int eol, void* p) {
                auto* r = static_cast<result*>(p);
                if (eol) return r->core->signal();
                r->devices.push_back({i->index, i->name ? i->name : "", i->sample_spec.rate});
            },
            &r));
    } else {
        core.wait(pa_context_get_sink_info_list(
            core.context(),
            [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                auto* r = static_cast<result*>(p);
                if (eol) return r->core->signal();
                r->devices.push_back({i->index, i->name ? i->name : "", i->sample_spec.rate});
            },
            &r));
    }
    return r.devices;
}

// The default source and sink names.
void server_defaults(pa_core& core, std::string* source, std::string* sink) {
    struct result {
        pa_core* core;
        std::string source, sink;
    } r{&core, {}, {}};
    pa_core::lock l(core);
    core.wait(pa_context_get_server_info(
        core.context(),
        [](pa_context*, const pa_server_info* i, void* p) {
            auto* r = static_cast<result*>(p);
            if (i) {
                r->source = i->default_source_name ? i->default_source_name : "";
                r->sink = i->default_sink_name ? i->default_sink_name : "";
            }
            r->core->signal();
        },
        &r));
    *source = r.source;
    *sink = r.sink;
}

// The volume of a source or sink in percent (channel average), -1 when it
// cannot be read.
int32_t device_volume(pa_core& core, uint32_t direction, uint32_t index) {
    struct result {
        pa_core* core;
        int32_t percent = -1;
    } r{&core};
    pa_core::lock l(core);
    if (direction == 0) {
        core.wait(pa_context_get_source_info_by_index(
            core.context(), index,
            [](pa_context*, const pa_source_info* i, int eol, void* p) {
                auto* r = static_cast<result*>(p);
                if (!eol && i) r->percent = int32_t(uint64_t(pa_cvolume_avg(&i->volume)) * 100 / PA_VOLUME_NORM);
                r->core->signal();
            },
            &r));
    } else {
        core.wait(pa_context_get_sink_info_by_index(
            core.context(), index,
            [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                auto* r = static_cast<result*>(p);
                if (!eol && i) r->percent = int32_t(uint64_t(pa_cvolume_avg(&i->volume)) * 100 / PA_VOLUME_NORM);
                r->core->signal();
            },
            &r));
    }
    return r.percent;
}

struct success {
    pa_core* core;
    int ok = 0;
    static void cb(pa_context*, int ok, void* p) {
        auto* s = static_cast<success*>(p);
        s->ok = ok;
        s->core->signal();
    }
};

int32_t set_device_volume(pa_core& core, uint32_t direction, uint32_t index, int32_t percent) {
    pa_cvolume v;
    pa_cvolume_set(&v, 2, pa_volume_t(uint64_t(std::max(percent, 0)) * PA_VOLUME_NORM / 100));
    success s{&core};
    pa_core::lock l(core);
    core.wait(direction == 0 ? pa_context_set_source_volume_by_index(core.context(), index, &v, &success::cb, &s)
                             : pa_context_set_sink_volume_by_index(core.context(), index, &v, &success::cb, &s));
    return s.ok ? 0 : -1;
}

// One record or playback stream and the sink it serves. The loop's thread
// runs the stream callbacks; a playback fill runs under the stream's mutex,
// as does the work posted to its executor.
class pa_stream_device : public tovu::refc_obj_class {
public:
    // pinned: the stream of one hardware device, which PulseAudio must not
    // move to another when that device goes; its sink hears the loss.
    pa_stream_device(const tovu::refc_obj<pa_core>& core, uint32_t direction, const audio_format& format,
                     uint32_t period_frames, bool pinned = false)
        : m_core(core), m_direction(direction), m_format(format), m_period(period_frames), m_pinned(pinned) {}
    ~pa_stream_device() override { disconnect(); }

    // Connects to the named source or sink and waits until it runs.
    void connect(const std::string& device) {
        pa_sample_spec spec;
        spec.format = m_format.sample_type == tessik::sample_float ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
        spec.rate = m_format.sample_rate;
        spec.channels = uint8_t(m_format.channels);
        const uint32_t frame = m_format.bytes_per_sample() * m_format.channels;
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = m_period * frame;
        // The server asks for a period at a time but holds several: the
        // loop's thread is no real-time thread, and a fill that comes late
        // to a buffer of two periods underruns, which puts a gap into the
        // sound and loses a stretch of it on the sink's monitor.
        attr.tlength = playback_periods * m_period * frame;
        attr.fragsize = m_period * frame;
        pa_core::lock l(*m_core);
        m_stream = pa_stream_new(m_core->context(), m_direction ? "velmora playback" : "velmora capture", &spec, nullptr);
        if (!m_stream) throw tovu::exception("pa_stream_new");
        m_running = false;
        pa_stream_set_state_callback(m_stream, &pa_stream_device::state_cb, this);
        const pa_stream_flags_t flags =
            pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | (m_pinned ? PA_STREAM_DONT_MOVE : 0));
        int rc;
        if (m_direction == 0) {
            pa_stream_set_read_callback(m_stream, &pa_stream_device::read_cb, this);
            rc = pa_stream_connect_record(m_stream, device.c_str(), &attr, flags);
        } else {
            pa_stream_set_write_callback(m_stream, &pa_stream_device::write_cb, this);
            rc = pa_stream_connect_playback(m_stream, device.c_str(), &attr, flags, nullptr, nullptr);
        }
        while (rc >= 0) {
            const pa_stream_state_t s = pa_stream_get_state(m_stream);
            if (s == PA_STREAM_READY) {
                m_running = m_pinned;
                return;
            }
            if (!PA_STREAM_IS_GOOD(s)) break;
            pa_threaded_mainloop_wait(m_core->loop());
        }
        drop_stream();
        throw tovu::exception(m_direction ? "pa_stream_connect_playback" : "pa_stream_connect_record");
    }

    void disconnect() {
        pa_core::lock l(*m_core);
        drop_stream();
    }
    bool connected() {
        pa_core::lock l(*m_core);
        return m_stream != nullptr;
    }

    tovu::rec_mutex mutex;
    locked_executor exec{&mutex};
    tovu::refc_obj<tessik::i_audio_capture_sink> capture_sink;
    tovu::refc_obj<tessik::i_audio_playback_sink> playback_sink;
    tovu::refc<audio_format> format_handle{audio_format()};

private:
    void drop_stream() {
        if (!m_stream) return;
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }

    // On the loop's thread, under its lock: a running stream that fails
    // (its source or sink was unloaded, say) tells its sink, off that thread.
    // The device is alive meanwhile (dropping the stream needs the lock)
    // and holds its sinks, so the task holds them, not the device.
    static void state_cb(pa_stream* s, void* self) {
        auto* d = static_cast<pa_stream_device*>(self);
        d->m_core->signal();
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (!d->m_running || PA_STREAM_IS_GOOD(state)) return;
        d->m_running = false;
        tovu::refc_obj<tessik::i_audio_capture_sink> capture = d->capture_sink;
        tovu::refc_obj<tessik::i_audio_playback_sink> playback = d->playback_sink;
        const std::string why = std::string(d->m_direction ? "playback" : "capture") + " stream lost: " +
                                pa_strerror(pa_context_errno(d->m_core->context()));
        tovu::pcall_(tovu::scheduler_pool(), [capture, playback, why] {
            const tovu::exception error(why);
            if (capture) capture->closed(&error);
            if (playback) playback->closed(&error);
        });
    }

    static void read_cb(pa_stream* s, size_t, void* self) {
        auto* d = static_cast<pa_stream_device*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0) {
            if (bytes == 0) break;
            if (data && d->capture_sink) {
                tessik::audio_packet p;
                p.format = d->format_handle;
                p.data = netbuf::from_buffer(data, int(bytes));  // one netbuf per block
                d->capture_sink->captured(p);
            }
            pa_stream_drop(s);
        }
    }

    static void write_cb(pa_stream* s, size_t bytes, void* self) {
        auto* d = static_cast<pa_stream_device*>(self);
        const uint32_t frame = d->m_format.bytes_per_sample() * d->m_format.channels;
        void* buffer = nullptr;
        size_t length = bytes;
        if (pa_stream_begin_write(s, &buffer, &length) < 0 || !buffer) return;
        length -= length % frame;
        std::memset(buffer, 0, length);
        {
            tovu::rec_lock l(d->mutex);
            if (d->playback_sink) d->playback_sink->fill(buffer, uint32_t(length / frame));
        }
        pa_stream_write(s, buffer, length, nullptr, 0, PA_SEEK_RELATIVE);
    }

    tovu::refc_obj<pa_core> m_core;
    uint32_t m_direction;
    audio_format m_format;
    uint32_t m_period;
    pa_stream* m_stream = nullptr;
    const bool m_pinned;
    bool m_running = false;  // pinned and ready; under the loop's lock
};

// The device objects over a stream: close tells the sink, as destruction
// does again.
template <class Base>
class pa_device_object : public Base {
public:
    // on_close: the "system" pair's objects let go of their sink, so their
    // sink hears "closed" once; hardware objects keep it.
    pa_device_object(const std::string& id, const tovu::refc_obj<pa_stream_device>& d, bool locked_exec,
                     std::function<void()> on_close = nullptr)
        : m_id(id), m_device(d), m_locked(locked_exec), m_on_close(std::move(on_close)) {}
    ~pa_device_object() override { close(); }
    tovu::executor executor() override {
        return m_locked ? m_device->exec.get() : tovu::executor();
    }
    std::string id() override { return m_id; }
    void close() override {
        pa_stream_device& d = *m_device;
        d.disconnect();
        tovu::rec_lock l(d.mutex);
        if (d.capture_sink) d.capture_sink->closed(nullptr);
        if (d.playback_sink) d.playback_sink->closed(nullptr);
        if (m_on_close) {
            d.capture_sink.reset();
            d.playback_sink.reset();
            m_on_close();
            m_on_close = nullptr;
        }
    }

    const tovu::refc_obj<pa_stream_device>& device() const { return m_device; }

private:
    std::string m_id;
    tovu::refc_obj<pa_stream_device> m_device;
    bool m_locked;
    std::function<void()> m_on_close;
};

class pa_device_info : public hardware_device_info {
public:
    pa_device_info(const tovu::refc_obj<pa_core>& core, uint32_t direction, const pa_device& d)
        : m_core(core), m_direction(direction), m_device(d), m_id(std::to_string(d.index)) {}

    uint32_t direction() override { return m_direction; }
    uint32_t default_flags() override {
        std::string source, sink;
        server_defaults(*m_core, &source, &sink);
        return (m_direction ? sink : source) == m_device.name ? 7 : 0;
    }
    std::string id() override { return m_id; }
    std::string name() override { return m_device.name; }
    // Every channel of the source or sink.
    int32_t set_volume(int32_t percent) override {
        const int32_t status = set_device_volume(*m_core, m_direction, m_device.index, percent);
        if (status == 0) cache_volume(true, percent);
        return status;
    }
    // The channels' average.
    int32_t volume() override {
        const int32_t v = device_volume(*m_core, m_direction, m_device.index);
        return cache_volume(v >= 0, v);
    }

    const pa_device& device() const { return m_device; }

private:
    tovu::refc_obj<pa_core> m_core;
    uint32_t m_direction;
    pa_device m_device;
    std::string m_id;
};

// The "system" pair: the echo-cancel module over the defaults of the
// moment; the open streams move to a new module when a default changes.
class pa_duplex : public tovu::refc_obj_class {
public:
    explicit pa_duplex(const tovu::refc_obj<pa_core>& core) : m_core(core) {}
    ~pa_duplex() override { unload(); }

    // Makes sure the module loads; it runs only while a stream of the pair
    // is open, as the unit runs only while a sink is set, so the server does
    // no echo cancelling and holds the defaults at no low latency for nobody.
    void open() {
        std::lock_guard<std::mutex> l(m_lock);
        load_over_defaults();
        unload();
    }

    // The sink is set before the stream runs: its callbacks read it.
    tovu::refc_obj<pa_stream_device> open_stream(const tovu::refc_obj<tessik::i_audio_capture_sink>& capture,
                                                 const tovu::refc_obj<tessik::i_audio_playback_sink>& playback) {
        const uint32_t direction = playback ? 1 : 0;
        tovu::refc_obj<pa_stream_device> d(new pa_stream_device(m_core, direction, format(), 160));
        d->format_handle = tovu::refc<audio_format>(format());
        d->capture_sink = capture;
        d->playback_sink = playback;
        std::lock_guard<std::mutex> l(m_lock);
        if (m_module == PA_INVALID_INDEX) load_over_defaults();
        try {
            d->connect(direction ? ec_sink : ec_source);
        } catch (const tovu::exception&) {
            if (m_streams.empty()) unload();
            throw;
        }
        m_streams.push_back(d);
        return d;
    }

    // Runs on the system's queue: a default that is not the module's own
    // and differs from its masters loads the module again over it.
    void default_device_check() {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_module == PA_INVALID_INDEX) return;  // the next load reads them
        std::string source, sink;
        server_defaults(*m_core, &source, &sink);
        if (source == ec_source || source.empty()) source = m_source;
        if (sink == ec_sink || sink.empty()) sink = m_sink;
        if (source == m_source && sink == m_sink) return;
        for (auto& s : m_streams) s->disconnect();
        unload();
        try {
            load(source, sink);
            for (auto& s : m_streams) s->connect(s->playback_sink ? ec_sink : ec_source);
        } catch (const tovu::exception&) {
            tovu::errlog("audio").caught("the system pair's rebuild");
        }
        tovu::errlog("audio").log(0, "the system pair follows the defaults " + source + " and " + sink);
    }

    static audio_format format() { return audio_format(tessik::sample_float, 16000, 1); }

    // A closed object's stream leaves the pair (its sink with it); the last
    // one takes the module with it.
    void forget(pa_stream_device* d) {
        std::lock_guard<std::mutex> l(m_lock);
        m_streams.erase(std::remove_if(m_streams.begin(), m_streams.end(),
                                       [d](const tovu::refc_obj<pa_stream_device>& s) { return s.get() == d; }),
                        m_streams.end());
        if (m_streams.empty()) unload();
    }

private:
    void load_over_defaults() {
        std::string source, sink;
        server_defaults(*m_core, &source, &sink);
        load(source, sink);
    }

    // Under m_lock, as is unload.
    void load(const std::string& source, const std::string& sink) {
        // Without analog gain control: it would turn the master source's own
        // volume down, which every other listener of that source hears.
        const std::string args = std::string("source_master=") + source + " sink_master=" + sink +
                                 " source_name=" + ec_source + " sink_name=" + ec_sink +
                                 " aec_args=analog_gain_control=0";
        struct result {
            pa_core* core;
            uint32_t index = PA_INVALID_INDEX;
        } r{m_core.get()};
        {
            pa_core::lock l(*m_core);
            m_core->wait(pa_context_load_module(
                m_core->context(), "module-echo-cancel", args.c_str(),
                [](pa_context*, uint32_t idx, void* p) {
                    auto* r = static_cast<result*>(p);
                    r->index = idx;
                    r->core->signal();
                },
                &r));
        }
        if (r.index == PA_INVALID_INDEX) throw tovu::exception("module-echo-cancel");
        m_module = r.index;
        m_source = source;
        m_sink = sink;
        // Loading it may make its own devices the defaults: the masters stay.
        success s{m_core.get()};
        pa_core::lock l(*m_core);
        m_core->wait(pa_context_set_default_source(m_core->context(), source.c_str(), &success::cb, &s));
        m_core->wait(pa_context_set_default_sink(m_core->context(), sink.c_str(), &success::cb, &s));
    }

    void unload() {
        if (m_module == PA_INVALID_INDEX) return;
        success s{m_core.get()};
        pa_core::lock l(*m_core);
        m_core->wait(pa_context_unload_module(m_core->context(), m_module, &success::cb, &s));
        m_module = PA_INVALID_INDEX;
    }

    tovu::refc_obj<pa_core> m_core;
    uint32_t m_module = PA_INVALID_INDEX;
    std::string m_source, m_sink;
    std::mutex m_lock;  // the module and the streams
    std::vector<tovu::refc_obj<pa_stream_device>> m_streams;
};

class pa_audio_system : public tessik::i_audio_system {
public:
    explicit pa_audio_system(const tovu::refc_obj<tessik::i_audio_system_sink>& sink)
        : m_sink(sink), m_core(new pa_core), m_queue(tovu::scheduler_pool()) {}
    ~pa_audio_system() override {
        // No change may reach a system that is going.
        pa_core::lock l(*m_core);
        pa_context_set_subscribe_callback(m_core->context(), nullptr, nullptr);
    }

    void start() {
        if (m_sink) {
            pa_core::lock l(*m_core);
            pa_context_set_subscribe_callback(m_core->context(), &pa_audio_system::changed, this);
            success s{m_core.get()};
            m_core->wait(pa_context_subscribe(
                m_core->context(),
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                       PA_SUBSCRIPTION_MASK_SOURCE),
                &success::cb, &s));
            l.release();
            m_sink->initialized("LINUX PULSEAUDIO");
        }
        tovu::refc_obj<pa_audio_system> self(this);
        post_scan_and_probe(m_queue, self);
    }

    tovu::refc_obj<tessik::i_audio_capture> open_capture(const tovu::refc_obj<tessik::i_audio_device_info>& info,
                                                         const tovu::refc_obj<tessik::i_audio_capture_sink>& sink,
                                                         const audio_frame_format&) override {
        using object = pa_device_object<tessik::i_audio_capture>;
        if (!info || info->direction() != 0) return tovu::refc_obj<tessik::i_audio_capture>();
        if (dynamic_cast<system_device_info*>(info.get())) {
            tovu::refc_obj<pa_duplex> duplex = duplex_device();
            if (!duplex) return tovu::refc_obj<tessik::i_audio_capture>();
            auto d = duplex->open_stream(sink, nullptr);
            if (sink) sink->opened("system", d->format_handle, tovu::executor());
            pa_stream_device* raw = d.get();
            return tovu::refc_obj<tessik::i_audio_capture>(
                new object("system", d, false, [duplex, raw] { duplex->forget(raw); }));
        }
        auto* pa_info = dynamic_cast<pa_device_info*>(info.get());
        if (!pa_info) throw tovu::exception("AudioUnitSetProperty : kAudioOutputUnitProperty_CurrentDevice");
        // 16-bit mono at the device's rate, in buffers of one frame's whole
        // milliseconds at that rate.
        audio_frame_format f;
        f.sample_rate = pa_info->device().rate ? pa_info->device().rate : 48000;
        const uint32_t ms = f.samples_per_frame * 1000 / f.sample_rate;
        const uint32_t frames = std::max(1u, ms * f.sample_rate / 1000);
        const audio_format format(tessik::sample_s16, f.sample_rate, 1);
        tovu::refc_obj<pa_stream_device> d(new pa_stream_device(m_core, 0, format, frames, true));
        d->format_handle = tovu::refc<audio_format>(format);
        d->capture_sink = sink;
        d->connect(pa_info->device().name);
        tovu::refc_obj<tessik::i_audio_capture> device(new object(info->id(), d, true));
        if (sink) sink->opened(info->id(), d->format_handle, device->executor());
        return device;
    }

    tovu::refc_obj<tessik::i_audio_playback> open_playback(const tovu::refc_obj<tessik::i_audio_device_info>& info,
                                                           const tovu::refc_obj<tessik::i_audio_playback_sink>& sink,
                                                           const audio_frame_format&) override {
        using object = pa_device_object<tessik::i_audio_playback>;
        if (!info || info->direction() != 1) return tovu::refc_obj<tessik::i_audio_playback>();
        if (dynamic_cast<system_device_info*>(info.get())) {
            tovu::refc_obj<pa_duplex> duplex = duplex_device();
            if (!duplex) return tovu::refc_obj<tessik::i_audio_playback>();
            tovu::refc_obj<pa_stream_device> d = duplex->open_stream(nullptr, sink);
            pa_stream_device* raw = d.get();
            // Channel work then runs under the stream's mutex, never beside a fill.
            tovu::refc_obj<tessik::i_audio_playback> device(
                new object("system", d, true, [duplex, raw] { duplex->forget(raw); }));
            if (sink) sink->opened("system", d->format_handle, device->executor());
            return device;
        }
        auto* pa_info = dynamic_cast<pa_device_info*>(info.get());
        if (!pa_info) throw tovu::exception("AudioUnitSetProperty : kAudioOutputUnitProperty_CurrentDevice");
        const audio_format format(tessik::sample_s16, 16000, 1);
        tovu::refc_obj<pa_stream_device> d(new pa_stream_device(m_core, 1, format, 160, true));
        d->format_handle = tovu::refc<audio_format>(format);
        d->playback_sink = sink;
        d->connect(pa_info->device().name);
        tovu::refc_obj<tessik::i_audio_playback> device(new object(info->id(), d, true));
        if (sink) sink->opened(info->id(), d->format_handle, device->executor());
        return device;
    }

    tovu::refc_obj<tessik::i_audio_device_info> default_capture_device() override { return default_of(0); }
    tovu::refc_obj<tessik::i_audio_device_info> default_playback_device() override { return default_of(1); }

private:
    tovu::refc_obj<pa_duplex> duplex_device() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_duplex;
    }

    tovu::refc_obj<tessik::i_audio_device_info> default_of(uint32_t direction) {
        std::string source, sink;
        server_defaults(*m_core, &source, &sink);
        const std::string& name = direction ? sink : source;
        std::lock_guard<std::mutex> l(m_lock);
        for (auto& e : m_maps[direction])
            if (e.second->device().name == name) return tovu::refc_obj<tessik::i_audio_device_info>(e.second.get());
        return tovu::refc_obj<tessik::i_audio_device_info>();
    }

    // On the loop's thread: hand the work to the queue.
    static void changed(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* p) {
        auto* self = static_cast<pa_audio_system*>(p);
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind != PA_SUBSCRIPTION_EVENT_CHANGE && kind != PA_SUBSCRIPTION_EVENT_REMOVE) return;
        std::lock_guard<std::mutex> l(self->m_lock);
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            tovu::refc_obj<pa_duplex> duplex = self->m_duplex;
            if (duplex) tovu::pcall_(self->m_queue.get_executor(), [duplex] { duplex->default_device_check(); });
            return;
        }
        const uint32_t direction = facility == PA_SUBSCRIPTION_EVENT_SOURCE ? 0 : 1;
        auto it = self->m_maps[direction].find(std::to_string(index));
        if (it == self->m_maps[direction].end()) return;
        tovu::refc_obj<pa_device_info> info = it->second;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            // Unloaded: out of the list at once; the news goes out in order
            // with the system's other work, holding what it needs.
            self->m_maps[direction].erase(it);
            tovu::refc_obj<tessik::i_audio_system_sink> sink = self->m_sink;
            if (sink)
                tovu::pcall_(self->m_queue.get_executor(), [sink, info] {
                    sink->device_removed(tovu::refc_obj<tessik::i_audio_device_info>(info.get()));
                });
            return;
        }
        tovu::pcall_(self->m_queue.get_executor(), [info] { info->volume_event(); });
    }

public:
    // The tasks post_scan_and_probe runs.
    void scan(uint32_t direction) {
        for (const pa_device& d : list_devices(*m_core, direction)) {
            if (d.name.empty()) continue;
            const std::string id = std::to_string(d.index);
            tovu::refc_obj<pa_device_info> info(new pa_device_info(m_core, direction, d));
            info->volume();
            {
                std::lock_guard<std::mutex> l(m_lock);
                if (m_maps[direction].count(id)) continue;
                m_maps[direction][id] = info;
            }
            if (m_sink) {
                tovu::refc_obj<tessik::i_audio_device_info_sink> out;
                m_sink->device_added(tovu::refc_obj<tessik::i_audio_device_info>(info.get()), out);
                info->set_sink(out);
            }
        }
    }

    void probe() {
        try {
            tovu::refc_obj<pa_duplex> duplex(new pa_duplex(m_core));
            duplex->open();
            {
                std::lock_guard<std::mutex> l(m_lock);
                m_duplex = duplex;
            }
            announce_system_pair(m_sink, m_system);
        } catch (const tovu::exception&) {
            std::lock_guard<std::mutex> l(m_lock);
            m_duplex.reset();
        }
    }

    tovu::refc_obj<tessik::i_audio_system_sink> m_sink;
    tovu::refc_obj<pa_core> m_core;
    tovu::queued_executor m_queue;
    std::mutex m_lock;  // the maps and the pair, read by the loop's thread
    std::map<std::string, tovu::refc_obj<pa_device_info>> m_maps[2];
    tovu::refc_obj<pa_duplex> m_duplex;
    tovu::refc_obj<system_device_info> m_system[2];
};

}  // namespace

tovu::refc_obj<tessik::i_audio_system> create_pulse_audio_system(
    const tovu::refc_obj<tessik::i_audio_system_sink>& sink) {
    tovu::refc_obj<pa_audio_system> s(new pa_audio_system(sink));
    s->start();
    return tovu::refc_obj<tessik::i_audio_system>(s.get());
}

}  // namespace velmora_audio
