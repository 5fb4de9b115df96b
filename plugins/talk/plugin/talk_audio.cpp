// The audio system, the ringtone, the audio engine and the device tests.
#include "plugins/talk/plugin/talk_audio.h"

#include <algorithm>
#include <mutex>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "plugins/talk/plugin/talk_settings.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"

namespace talk {

namespace {

const tovu::errlog g_log("talk plugin audio");

// Both live for the process (the platform's threads hold the system's
// sinks), so they are never destroyed at exit either.
std::mutex g_instance_mutex;
tovu::refc_obj<audio_system>& g_instance = *new tovu::refc_obj<audio_system>;
std::mutex g_test_mutex;
tovu::refc_obj<audio_test>& g_test = *new tovu::refc_obj<audio_test>;

// Posted work ends only its own task when it throws.
template <class F>
void post(const tovu::executor& ex, F f) {
    tovu::pcall_(ex, [f]() {
        try {
            f();
        } catch (const tovu::exception& e) {
            g_log.fmt_verbose("task failed: %1%", e.what());
        } catch (...) {
            g_log.fmt_verbose("task failed");
        }
    });
}

// A copy of its own, not views on a buffer that is refilled.
netbuf own_copy(const netbuf& b) {
    netbuf n;
    n.append(b.to_string());
    return n;
}

template <class T>
T* raw_of(const tovu::refc_obj<T>& h) {
    return h ? h.get() : nullptr;
}

class device_info_sink : public tessik::i_audio_device_info_sink {
public:
    explicit device_info_sink(const device_ref& info) : m_info(info) {}
    void volume_changed(int32_t, int32_t) override {}

private:
    device_ref m_info;
};

class system_sink : public tessik::i_audio_system_sink {
public:
    explicit system_sink(const tovu::refc_obj<audio_system>& owner) : m_owner(owner) {}
    void initialized(const std::string&) override {
        tovu::refc_obj<audio_system> o = m_owner;
        post(o.get()->executor1(), [o] { o.get()->on_system_ready(); });
    }
    void device_added(const device_ref& info, tovu::refc_obj<tessik::i_audio_device_info_sink>& out) override {
        out = tovu::refc_obj<tessik::i_audio_device_info_sink>(new device_info_sink(info));
        tovu::refc_obj<audio_system> o = m_owner;
        post(o.get()->executor1(), [o, info] { o.get()->device_notify(info, true); });
    }
    void device_removed(const device_ref& info) override {
        tovu::refc_obj<audio_system> o = m_owner;
        post(o.get()->executor1(), [o, info] { o.get()->device_notify(info, false); });
    }
    // After the notifications of the devices it follows on executor 1.
    void devices_listed() override {
        tovu::refc_obj<audio_system> o = m_owner;
        post(o.get()->executor1(), [o] { o.get()->devices_listed(); });
    }

private:
    tovu::refc_obj<audio_system> m_owner;
};

class mixer_sink : public tessik::i_audio_system_mixer_sink {
public:
    explicit mixer_sink(const tovu::refc_obj<audio_system>& owner) : m_owner(owner) {}
    void playback_opened(const std::string& id, const tovu::refc<tessik::audio_format>& format) override {
        g_log.fmt_verbose("Audio playback device opened: %1%", id);
        m_owner.get()->playback_opened(id, *format);
    }
    void playback_closed(const tovu::exception* error) override {
        if (error)
            g_log.fmt_verbose("Audio playback device closed: %1%", error->what());
        else
            g_log.fmt_verbose("Audio playback device closed");
    }

private:
    tovu::refc_obj<audio_system> m_owner;
};

class capture_sink : public tessik::i_audio_dsp_capture_sink {
public:
    explicit capture_sink(const tovu::refc_obj<audio_system>& owner) : m_owner(owner) {}
    void opened(const std::string&, const tovu::refc<tessik::audio_format>&, const tovu::executor&) override {
        g_log.fmt_verbose("Sink capture audio opened");
    }
    void closed(const tovu::exception*) override { g_log.fmt_verbose("Sink capture audio closed!"); }
    void processed(const tessik::audio_dsp_packet& packet) override { m_owner.get()->capture_processed(packet); }

private:
    tovu::refc_obj<audio_system> m_owner;
};

// Feeds the whole sound to the ringtone's buffer at every run.
struct ringtone_loop {
    tovu::refc_obj<tessik::i_audio_stream_buffer> buffer;
    netbuf sound;
    void run() {
        if (buffer) {
            tovu::errlog("run").fmt_verbose("puting samples");
            buffer.get()->write(sound);
        }
        else
            tovu::errlog("run").fmt_verbose("buffer is not valid");
    }
};

netbuf decode_wav(const tovu::refc_obj<tessik::i_wav_decoder>& decoder, const std::string& path) {
    netbuf file;
    tovu::get_file(file, path);
    netbuf pcm;
    decoder.get()->process(file, pcm);
    return pcm;
}

}  // namespace

std::string bundle_resource_path(const std::string& folder, const std::string& file) {
    const std::string relative = folder.empty() ? file : folder + "/" + file;
    try {
        const std::string candidate =
            tovu::expand_filename(tovu::dirname(tovu::get_exe_path()) + "/../Resources/" + relative);
        if (tovu::file_exists(candidate))
            return candidate;
    } catch (const tovu::exception&) {
    }
    return relative;
}

// ---------------------------------------------------------------------------
// The audio system

audio_system::audio_system() : m_executor1(tovu::scheduler_pool()), m_executor2(tovu::scheduler_pool()) {
    m_ringtone = tovu::refc_obj<ringtone>(new ringtone(this));
}

audio_system::~audio_system() = default;

tovu::refc_obj<audio_system> audio_system::instance() {
    std::lock_guard<std::mutex> l(g_instance_mutex);
    if (!g_instance)
        throw tovu::exception("get");
    return g_instance;
}

void audio_system::set_instance(const tovu::refc_obj<audio_system>& system) {
    tovu::refc_obj<audio_system> old;
    std::lock_guard<std::mutex> l(g_instance_mutex);
    old = g_instance;
    g_instance = system;
}

void audio_system::init() {
    if (platform())
        return;
    tovu::refc_obj<audio_system> self(this);
    tovu::refc_obj<tessik::i_audio_system> p =
        tessik::create_audio_system(tovu::refc_obj<tessik::i_audio_system_sink>(new system_sink(self)));
    if (!p) {
        // No platform: no list will come, and nothing may wait for one.
        g_log.fmt_verbose("no audio system");
        devices_listed();
        return;
    }
    tovu::rec_lock l(m_lock);
    m_platform = p;
}

void audio_system::device_notify(const device_ref& info, bool added) {
    const uint32_t kind = info.get()->direction();
    const std::string id = info.get()->id();
    if (id == "system") {
        tovu::rec_lock l(m_lock);
        (kind == 1 ? m_system_playback : m_system_capture) = added ? info : device_ref();
        return;
    }
    if (kind >= 2) {
        g_log.fmt_verbose("unhandled device notify with id: %1% and type: %2%", id, kind);
        return;
    }
    std::map<std::string, device_ref>& devices = kind == 0 ? m_capture_devices : m_playback_devices;
    if (added)
        devices[id] = info;
    else
        devices.erase(id);
    m_playback_count = static_cast<uint32_t>(m_playback_devices.size());
    settings::instance().get()->manage_audio_devices(info, added);
}

void audio_system::on_system_ready() {
    if (m_ready.fetch_add(1) == 0) {
        tessik::audio_frame_format format;
        tovu::refc_obj<audio_system> self(this);
        tovu::refc_obj<tessik::i_audio_system_mixer> m = tessik::create_system_mixer(
            platform(), format, tovu::refc_obj<tessik::i_audio_system_mixer_sink>(new mixer_sink(self)));
        m.get()->set_auto_gain(true);
        m.get()->set_echo_cancellation(true);
        {
            tovu::rec_lock l(m_lock);
            m_mixer = m;
        }
        ++m_ready;
    }
    g_log.fmt_verbose("Audio system initialized");
}

void audio_system::when_listed(const tovu::executor& ex, std::function<void()> f) {
    std::lock_guard<std::mutex> l(m_listed_lock);
    if (m_listed)
        tovu::pcall_(ex, std::move(f));
    else
        m_until_listed.emplace_back(ex, std::move(f));
}

void audio_system::devices_listed() {
    std::lock_guard<std::mutex> l(m_listed_lock);
    if (m_listed)
        return;
    m_listed = true;
    g_log.fmt_verbose("audio devices listed");
    for (auto& w : m_until_listed)
        tovu::pcall_(w.first, std::move(w.second));
    m_until_listed.clear();
}

void audio_system::on_playback_format(const tessik::audio_format& format) {
    for (const auto& c : m_playback_consumers)
        c.get()->playback_format(format);
}

bool audio_system::system_mode(const program_ref& program) {
    {
        tovu::rec_lock l(m_lock);
        if (!m_system_capture || !m_system_playback)
            return false;
    }
    return settings::instance().get()->get_system_audio_mode(program);
}

device_ref audio_system::choose_device(uint32_t kind, const program_ref& program) {
    if (system_mode(program)) {
        tovu::rec_lock l(m_lock);
        return kind == 1 ? m_system_playback : m_system_capture;
    }
    tovu::refc_obj<settings> s = settings::instance();
    return kind == 1 ? s.get()->get_preferred_audio_playback_device(program)
                     : s.get()->get_preferred_audio_capture_device(program);
}

void audio_system::set_playback_device(const program_ref& program) {
    const device_ref device = choose_device(1, program);
    {
        tovu::rec_lock l(m_lock);
        if (m_playback_device && device && m_playback_device.get()->id() == device.get()->id())
            return;
        if (m_playback_device && !device)
            return;
        m_playback_device = device;
    }
    mixer().get()->select_playback_device(device);
    if (!device)
        throw tovu::exception("get");
    g_log.fmt_verbose("playback device is set to %1%", device.get()->name());
}

void audio_system::set_capture_device(const program_ref& program) {
    const bool system = system_mode(program);
    device_ref device;
    if (system) {
        tovu::rec_lock l(m_lock);
        device = m_system_capture;
    } else {
        device = settings::instance().get()->get_preferred_audio_capture_device(program);
    }
    {
        tovu::rec_lock l(m_lock);
        m_capture_device = device;
    }
    tovu::refc_obj<tessik::i_audio_system_mixer> m = mixer();
    if (system) {
        m.get()->set_echo_cancellation(false);
        m.get()->set_auto_gain(false);
    } else {
        tovu::refc_obj<settings> s = settings::instance();
        m.get()->set_echo_cancellation(s.get()->get_echo_cancelation(program));
        m.get()->set_auto_gain(s.get()->get_auto_gain(program));
    }
    if (!device)
        throw tovu::exception("get");
    g_log.fmt_verbose("capture device is set to %1%", device.get()->name());
}

bool audio_system::find_playback_format(const std::string& id, tessik::audio_format& out) {
    tovu::rec_lock l(m_lock);
    auto it = m_playback_formats.find(id);
    if (it == m_playback_formats.end())
        return false;
    out = it->second;
    return true;
}

tovu::fut<bool> audio_system::playback_open_promise(const std::string& id) {
    tovu::rec_lock l(m_lock);
    return m_open_promises[id];
}

void audio_system::playback_opened(const std::string& id, const tessik::audio_format& format) {
    {
        tovu::rec_lock l(m_lock);
        m_playback_formats[id] = tessik::audio_format(format.sample_type, format.sample_rate, format.channels);
    }
    settle_open_promise(id, true);
    tovu::refc_obj<audio_system> self(this);
    const tessik::audio_format copy(format.sample_type, format.sample_rate, format.channels);
    post(executor1(), [self, copy] { self.get()->on_playback_format(copy); });
}

void audio_system::settle_open_promise(const std::string& id, bool value) {
    tovu::fut<bool> promise;
    {
        tovu::rec_lock l(m_lock);
        auto it = m_open_promises.find(id);
        if (it == m_open_promises.end()) {
            if (!value)
                return;
            it = m_open_promises.emplace(id, tovu::fut<bool>()).first;
        }
        promise = it->second;
    }
    // Settled outside the lock: its waiters run from here.
    try {
        promise.set(value);
    } catch (const tovu::exception&) {
    }
}

void audio_system::add_playback_callback(const tovu::refc_obj<audio_system_playback_callback>& consumer) {
    tovu::refc_obj<audio_system> self(this);
    post(executor1(), [self, consumer] { self.get()->m_playback_consumers.push_back(consumer); });
}

void audio_system::remove_playback_callback(const tovu::refc_obj<audio_system_playback_callback>& consumer) {
    tovu::refc_obj<audio_system> self(this);
    post(executor1(), [self, consumer] {
        auto& v = self.get()->m_playback_consumers;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const tovu::refc_obj<audio_system_playback_callback>& c) {
                    return raw_of(c) == raw_of(consumer);
                }),
                v.end());
    });
}

void audio_system::add_recording_callback(const tovu::refc_obj<audio_system_recording_callback>& consumer) {
    tovu::refc_obj<audio_system> self(this);
    post(executor2(), [self, consumer] {
        audio_system* s = self.get();
        for (const auto& c : s->m_recording_consumers)
            if (raw_of(c) == raw_of(consumer)) {
                g_log.fmt_verbose("attempting to add duplicate capture transport");
                return;
            }
        s->m_recording_consumers.push_back(consumer);
        ++s->m_recording_count;
        s->update_capture();
    });
}

void audio_system::remove_recording_callback(const tovu::refc_obj<audio_system_recording_callback>& consumer) {
    tovu::refc_obj<audio_system> self(this);
    post(executor2(), [self, consumer] {
        audio_system* s = self.get();
        auto& v = s->m_recording_consumers;
        const size_t before = v.size();
        v.erase(std::remove_if(v.begin(), v.end(), [&](const tovu::refc_obj<audio_system_recording_callback>& c) {
                    return raw_of(c) == raw_of(consumer);
                }),
                v.end());
        if (v.size() + 1 == before) {
            --s->m_recording_count;
            s->update_capture();
        }
    });
}

tovu::fut<int> audio_system::set_recording_save_callback(
    const tovu::refc_obj<audio_system_recording_save_callback>& consumer) {
    tovu::refc_obj<audio_system> self(this);
    return tovu::pcall_(executor2(), [self, consumer] {
        self.get()->m_save_consumer = consumer;
        return 0;
    });
}

void audio_system::update_capture() {
    if (!m_recording_consumers.empty() && !m_encoder) {
        try {
            m_encoder = tessik::create_speex_encoder();
            const device_ref device = capture_device();
            if (!device)
                throw tovu::exception("no capture device info");
            tovu::refc_obj<audio_system> self(this);
            m_capture = mixer().get()->attach_capture(
                device, tovu::refc_obj<tessik::i_audio_dsp_capture_sink>(new capture_sink(self)));
            g_log.fmt_verbose("opened capture: %1%", device.get()->name());
        } catch (const tovu::exception& e) {
            g_log.fmt_verbose("failed to start audio capture: %1%", e.what());
            m_encoder = tovu::refc_obj<tessik::i_audio_codec>();
            m_capture = tovu::refc_obj<tessik::i_audio_capture>();
        }
    } else if (m_recording_consumers.empty()) {
        if (m_capture) {
            m_capture.get()->close();
            g_log.fmt_verbose("closed capture");
        }
        m_capture = tovu::refc_obj<tessik::i_audio_capture>();
        m_encoder = tovu::refc_obj<tessik::i_audio_codec>();
    }
}

void audio_system::capture_processed(const tessik::audio_dsp_packet& packet) {
    const device_ref device = capture_device();
    const int level = device ? static_cast<int>(device.get()->level()) : 0;
    tessik::audio_dsp_packet copy;
    copy.format = packet.format;
    copy.data = own_copy(packet.data);
    copy.metrics = packet.metrics;
    tovu::refc_obj<audio_system> self(this);
    post(executor2(), [self, copy, level] { self.get()->on_capture_packet(copy, level); });
}

void audio_system::on_capture_packet(const tessik::audio_dsp_packet& packet, int level) {
    if (capture_test && plugin_abi::g_init_ifc) {
        plugin::state root(plugin_abi::g_init_ifc->root_state());
        root.state_set("talk.capture_power", level, false);
    }
    if (m_recording_count == 0 || m_recording_consumers.empty() || !m_encoder)
        return;
    netbuf encoded;
    m_encoder.get()->process(packet.data, encoded);
    for (const auto& c : m_recording_consumers)
        c.get()->recorded(encoded);
    if (m_save_consumer)
        m_save_consumer.get()->save(encoded);
}

void audio_system::play_ringtone(bool outgoing, bool once) {
    tovu::refc_obj<ringtone> r = m_ringtone;
    post(executor1(), [r, outgoing, once] { r.get()->play(outgoing, once); });
}

void audio_system::stop_ringtone() {
    tovu::refc_obj<ringtone> r = m_ringtone;
    const tovu::executor ex = executor1();
    // The stop is for what plays now: a sound started within the 300 ms
    // (a new call's ring) plays on.
    post(ex, [r, ex] {
        const uint64_t play = r.get()->generation();
        tovu::pcall_(ex, [r, play](int&) { r.get()->stop(play); }, tovu::ptimer(tovu::relative_time() + 300));
    });
}

device_ref audio_system::capture_device() {
    tovu::rec_lock l(m_lock);
    return m_capture_device;
}

device_ref audio_system::playback_device() {
    tovu::rec_lock l(m_lock);
    return m_playback_device;
}

tovu::refc_obj<tessik::i_audio_system_mixer> audio_system::mixer() {
    tovu::rec_lock l(m_lock);
    if (!m_mixer)
        throw tovu::exception("get");
    return m_mixer;
}

tovu::refc_obj<tessik::i_audio_system> audio_system::platform() {
    tovu::rec_lock l(m_lock);
    return m_platform;
}

// ---------------------------------------------------------------------------
// The ringtone

audio_system::ringtone::ringtone(audio_system* owner) : m_owner(owner) {
    try {
        tovu::refc_obj<tessik::i_wav_decoder> call = tessik::create_wav_decoder();
        tovu::refc_obj<tessik::i_wav_decoder> ring = tessik::create_wav_decoder();
        const std::string call_path = bundle_resource_path("qml/sounds", "call-16bit.wav");
        const std::string ring_path = bundle_resource_path("qml/sounds", "ring-16bit.wav");
        g_log.fmt_verbose("path to call sound: %1%", call_path);
        g_log.fmt_verbose("path to ring sound: %1%", ring_path);
        m_call_sound = decode_wav(call, call_path);
        m_ring_sound = decode_wav(ring, ring_path);
        if (call.get()->has_format() && ring.get()->has_format()) {
            if (call.get()->get_format() == ring.get()->get_format()) {
                m_format = ring.get()->get_format();
                g_log.fmt_verbose("ringtone successfully decoded");
            } else {
                g_log.fmt_verbose("ring and call audio format are not the same");
            }
        } else {
            g_log.fmt_verbose("cannot get decoded audio format");
        }
    } catch (...) {
        g_log.fmt_verbose("error while trying to decode ringtone");
    }
}

void audio_system::ringtone::play(bool outgoing, bool once) {
    m_device = m_owner->playback_device();
    if (m_format.bits_per_sample() == 0 || m_buffer || m_owner->ready_count() < 2)
        return;
    m_buffer = tessik::create_audio_buffer(m_format);
    ++m_generation;
    g_log.fmt_verbose("delaying ringtone");
    if (!m_device)
        throw tovu::exception("get");
    const std::string id = m_device.get()->id();
    tovu::fut<bool> promise = m_owner->playback_open_promise(id);
    tovu::refc_obj<ringtone> self(this);
    tovu::pcall_(m_owner->executor1(), [self, outgoing, once](bool&) {
        try {
            self.get()->start(outgoing, once);
        } catch (const tovu::exception&) {
        }
    }, promise);
    tovu::refc_obj<audio_system> owner(m_owner);
    tovu::pcall_(m_owner->executor1(), [owner, id](int&) { owner.get()->settle_open_promise(id, false); },
                 tovu::ptimer(tovu::relative_time() + 10000));
}

void audio_system::ringtone::start(bool outgoing, bool once) {
    const tovu::errlog log("start_ringtone_");
    if (!m_device)
        throw tovu::exception("get");
    tessik::audio_format device_format;
    if (!m_owner->find_playback_format(m_device.get()->id(), device_format)) {
        log.fmt_verbose("format not in struct");
        return;
    }
    log.fmt_verbose("device format exist in our struct");
    if (!m_buffer)
        throw tovu::exception("get");
    m_buffer.get()->set_output_format(
        tessik::audio_format(device_format.sample_type, device_format.sample_rate, m_format.channels));
    if (!m_channel)
        m_channel = m_owner->mixer().get()->attach_playback(m_buffer, tovu::refc_obj<tessik::i_audio_mixer_channel_sink>());
    if (!m_channel) {
        log.fmt_verbose("ringtone buffer and channel are not initialized");
        return;
    }
    log.fmt_verbose("ringtone channel is successfully created");
    if (m_loop_task != -1)
        return;
    if (m_playing) {
        g_log.fmt_verbose("already playing ringtone");
        return;
    }
    m_playing = true;
    g_log.fmt_verbose("trying to play ringtone");
    ringtone_loop* loop = new ringtone_loop{m_buffer, outgoing ? m_call_sound : m_ring_sound};
    tovu::schedule_task(&m_loop_task, 4000, tovu::periodic_now, true, tovu::runnable_f<ringtone_loop>::make(loop));
    if (once) {
        tovu::refc_obj<ringtone> self(this);
        const uint64_t play = m_generation;
        tovu::pcall_(m_owner->executor1(), [self, play](int&) { self.get()->stop(play); },
                     tovu::ptimer(tovu::relative_time() + 1000));
    }
}

void audio_system::ringtone::stop(uint64_t play) {
    if (play != m_generation)
        return;
    // Marked stopped first: a cancel or stop that fails below fails the
    // calling task without leaving this ringtone half-playing.
    const int64_t loop_task = m_loop_task;
    m_loop_task = -1;
    tovu::refc_obj<tessik::i_audio_playback_device_mixer_channel> channel;
    std::swap(channel, m_channel);
    m_buffer = tovu::refc_obj<tessik::i_audio_stream_buffer>();
    if (m_playing)
        g_log.fmt_verbose("ringtone stopped");
    m_playing = false;
    if (loop_task != -1)
        tovu::cancel_task(loop_task);
    if (channel)
        channel.get()->stop();
}

// ---------------------------------------------------------------------------
// The audio engine

audio_engine::audio_engine(plugin_abi::socket_trans* transport, plugin_abi::session_program_ifc* program)
    : m_executor(tovu::scheduler_pool()), m_transport(transport), m_program(program) {}

audio_engine::~audio_engine() = default;

void audio_engine::attach() {
    audio_system::instance().get()->add_playback_callback(tovu::refc_obj<audio_system_playback_callback>(this));
    tovu::rec_lock l(m_lock);
    m_decoder = tessik::create_speex_decoder();
}

tovu::fut<bool> audio_engine::open_playback() {
    tovu::refc_obj<audio_engine> self(this);
    return tovu::pcall_(audio_system::instance().get()->executor1(),
                        [self] { return self.get()->open_playback_now(); });
}

bool audio_engine::open_playback_now() {
    tovu::refc_obj<audio_system> system = audio_system::instance();
    tovu::refc_obj<tessik::i_audio_stream_jitter_buffer> jitter;
    {
        tovu::rec_lock l(m_lock);
        jitter = m_jitter;
    }
    if (!jitter) {
        {
            tovu::rec_lock l(m_lock);
            m_channel = tovu::refc_obj<tessik::i_audio_playback_device_mixer_channel>();
        }
        tessik::audio_frame_format input(2);
        jitter = tessik::create_stream_jitter_buffer(2, input);
        {
            tovu::rec_lock l(m_lock);
            m_jitter = jitter;
        }
        const device_ref device = system.get()->playback_device();
        if (!device)
            throw tovu::exception("get");
        tessik::audio_format format;
        if (system.get()->find_playback_format(device.get()->id(), format))
            jitter.get()->set_output_format(format);
    }
    bool has_channel;
    {
        tovu::rec_lock l(m_lock);
        has_channel = bool(m_channel);
    }
    if (!has_channel) {
        tovu::refc_obj<tessik::i_audio_playback_device_mixer_channel> channel =
            system.get()->mixer().get()->attach_playback(jitter, tovu::refc_obj<tessik::i_audio_mixer_channel_sink>());
        tovu::rec_lock l(m_lock);
        m_channel = channel;
    }
    tovu::rec_lock l(m_lock);
    return m_jitter && m_channel;
}

void audio_engine::stop_playback() {
    tovu::refc_obj<audio_engine> self(this);
    post(audio_system::instance().get()->executor1(), [self] {
        tovu::refc_obj<tessik::i_audio_playback_device_mixer_channel> channel;
        tovu::refc_obj<tessik::i_audio_stream_jitter_buffer> jitter;
        {
            tovu::rec_lock l(self.get()->m_lock);
            std::swap(channel, self.get()->m_channel);
            std::swap(jitter, self.get()->m_jitter);
        }
        if (channel)
            channel.get()->stop();
    });
}

void audio_engine::start_capture() {
    audio_system::instance().get()->add_recording_callback(tovu::refc_obj<audio_system_recording_callback>(this));
}

void audio_engine::stop_capture() {
    audio_system::instance().get()->remove_recording_callback(tovu::refc_obj<audio_system_recording_callback>(this));
}

void audio_engine::shutdown() {
    audio_system::instance().get()->remove_playback_callback(tovu::refc_obj<audio_system_playback_callback>(this));
    stop_capture();
    stop_playback();
    tovu::rec_lock l(m_lock);
    m_transport = tovu_abi::refc_obj<plugin_abi::socket_trans>();
    m_program = program_ref();
}

void audio_engine::received(const netbuf& message) {
    tovu::refc_obj<audio_engine> self(this);
    post(m_executor.get_executor(), [self, message] { self.get()->decode(message); });
}

void audio_engine::decode(const netbuf& message) {
    tovu::refc_obj<tessik::i_audio_stream_jitter_buffer> jitter;
    tovu::refc_obj<tessik::i_audio_codec> decoder;
    program_ref program;
    uint32_t count;
    {
        tovu::rec_lock l(m_lock);
        if (!m_jitter || !m_channel || !m_decoder)
            return;
        jitter = m_jitter;
        decoder = m_decoder;
        program = m_program;
        count = m_received;
    }
    netbuf samples;
    decoder.get()->process(message, samples);
    tessik::audio_jitter_packet packet;
    packet.timestamp = count * 20;
    packet.span = 20;
    packet.data = samples;
    jitter.get()->put(static_cast<uint16_t>(count), packet);
    {
        tovu::rec_lock l(m_lock);
        ++m_received;
    }
    if (program) {
        netbuf copy = message;
        for (const char* s : {"_", "speex", "remote"})
            tovu_packet<std::string>::push(copy, std::string(s));
        program.get()->callback_invoke(xapi_in<std::string>(std::string("rec.data")), xapi_in<netbuf>(copy));
    }
}

void audio_engine::recorded(netbuf& packet) {
    if (muted)
        return;
    tovu_abi::refc_obj<plugin_abi::socket_trans> transport;
    program_ref program;
    {
        tovu::rec_lock l(m_lock);
        transport = m_transport;
        program = m_program;
    }
    if (transport) {
        netbuf message;
        tovu_packet<netbuf>::push(message, packet);
        tovu_packet<std::string>::push(message, std::string("audio"));
        transport.get()->send(xapi_in<netbuf>(message));
    }
    if (program) {
        netbuf copy = packet;
        for (const char* s : {"_", "speex", "local"})
            tovu_packet<std::string>::push(copy, std::string(s));
        program.get()->callback_invoke(xapi_in<std::string>(std::string("rec.data")), xapi_in<netbuf>(copy));
    }
}

void audio_engine::playback_format(const tessik::audio_format& format) {
    tovu::refc_obj<tessik::i_audio_stream_jitter_buffer> jitter;
    {
        tovu::rec_lock l(m_lock);
        m_playback_format.sample_type = format.sample_type;
        m_playback_format.sample_rate = format.sample_rate;
        m_playback_format.channels = format.channels;
        jitter = m_jitter;
    }
    if (jitter)
        jitter.get()->set_output_format(format);
}

// ---------------------------------------------------------------------------
// The device tests

namespace {

class test_options : public plugin::state_callback_proxy {
public:
    explicit test_options(const tovu::refc_obj<audio_test>& test)
        : plugin::state_callback_proxy(audio_system::instance().get()->executor1()), m_test(test) {
        state_init(plugin_abi::g_init_ifc->root_state()->sub(xapi_in<std::string>(std::string("talk"))));
        state_callback_add("audio_handler");
    }
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override {
        const tovu::errlog log("handle_callback");
        if (name != "audio_handler") {
            log.fmt_verbose("wrong callback name");
            return vorqjson::element();
        }
        std::map<std::string, std::string> m;
        vorqjson::simplify(&args, m);
        if (!m.count("action")) {
            log.fmt_verbose("unspecified action for %1%", name);
            return vorqjson::element();
        }
        handle_test(m_test, m);
        return vorqjson::element();
    }

private:
    tovu::refc_obj<audio_test> m_test;
};

}  // namespace

audio_test::audio_test() : m_engine(new audio_engine(nullptr, nullptr)) {}

void audio_test::init() {
    m_engine.get()->attach();
    if (plugin_abi::g_init_ifc)
        m_options = tovu::refc_obj<plugin::state_callback_proxy>(new test_options(tovu::refc_obj<audio_test>(this)));
}

tovu::refc_obj<audio_test> audio_test::instance_or_create() {
    std::lock_guard<std::mutex> l(g_test_mutex);
    if (!g_test) {
        g_log.fmt_verbose("creating audio test");
        g_test = tovu::refc_obj<audio_test>(new audio_test);
        g_test.get()->init();
        g_log.fmt_verbose("audio test created");
    }
    return g_test;
}

void audio_test::save(netbuf& packet) {
    tovu::rec_lock l(m_lock);
    m_recording.append(packet);
}

bool audio_test::handle(const std::map<std::string, std::string>& m) {
    const tovu::errlog log("handle_test");
    auto it = m.find("action");
    const std::string action = it == m.end() ? std::string() : it->second;
    auto v = m.find("value");
    if (v == m.end()) {
        log.fmt_verbose("need to provide value parameter for %1%", action);
        return false;
    }
    const bool on = v->second == "1";
    tovu::refc_obj<audio_system> system = audio_system::instance();
    const program_ref none;
    if (action == "test_recording") {
        if (on) {
            {
                tovu::rec_lock l(m_lock);
                m_recording = netbuf();
            }
            system.get()->set_recording_save_callback(tovu::refc_obj<audio_system_recording_save_callback>(this));
        } else {
            // The copy waits for the capture path to drop the consumer, so no
            // append runs while it is taken.
            tovu::fut<int> cleared =
                system.get()->set_recording_save_callback(tovu::refc_obj<audio_system_recording_save_callback>());
            system.get()->set_playback_device(none);
            tovu::refc_obj<audio_test> self(this);
            tovu::fut<bool> opened = m_engine.get()->open_playback();
            tovu::pcall_(system.get()->executor1(), [self, opened](int&) {
                try {
                    opened.get();
                } catch (const tovu::exception&) {
                    return;
                }
                netbuf copy;
                {
                    tovu::rec_lock l(self.get()->m_lock);
                    copy = own_copy(self.get()->m_recording);
                }
                self.get()->m_engine.get()->received(copy);
            }, cleared);
        }
    } else if (action == "test_capture_device") {
        if (on) {
            if (m_capture_users++ == 0) {
                system.get()->capture_test = true;
                m_engine.get()->stop_capture();
                system.get()->set_capture_device(none);
                m_engine.get()->start_capture();
            }
        } else {
            if (m_capture_users > 0)
                --m_capture_users;
            if (m_capture_users == 0) {
                system.get()->capture_test = false;
                m_engine.get()->stop_capture();
            }
        }
    } else if (action == "test_playback_device") {
        if (on) {
            system.get()->set_playback_device(none);
            system.get()->play_ringtone(true, true);
        }
    } else if (action == "value_changed_by_handle") {
        const device_ref device = system.get()->capture_device();
        if (!device)
            throw tovu::exception("get");
        device.get()->set_volume(std::atoi(v->second.c_str()));
    } else if (action == "auto_gain_changed") {
        system.get()->mixer().get()->set_auto_gain(on);
    } else {
        return false;
    }
    return true;
}

bool handle_test(const tovu::refc_obj<audio_test>& test, const std::map<std::string, std::string>& action) {
    try {
        return test.get()->handle(action);
    } catch (const tovu::exception& e) {
        tovu::errlog("handle_test").fmt_verbose("%1%", e.what());
        return false;
    }
}

}  // namespace talk
