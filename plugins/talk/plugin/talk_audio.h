// The talk bundle's audio: the process-wide audio system over the engine's
// devices and system mixer (device choice, the capture path with its one
// encoder, the ringtone), each session's audio engine and the device tests.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/talk/tessik/audio_system.h"
#include "plugins/talk/tessik/codecs.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "tovu-rpt/refc.h"
#include "plugins/talk/tessik/streams.h"
#include "plugins/talk/tessik/system_mixer.h"
#include "tovu-rpt/threads.h"

namespace talk {

typedef tovu_abi::refc_obj<plugin_abi::session_program_ifc> program_ref;
typedef tovu::refc_obj<tessik::i_audio_device_info> device_ref;

class audio_system_recording_callback : public virtual tovu::refc_obj_class {
public:
    // An encoded microphone packet; the same buffer goes to every consumer.
    virtual void recorded(netbuf& packet) = 0;
};

class audio_system_playback_callback : public virtual tovu::refc_obj_class {
public:
    virtual void playback_format(const tessik::audio_format& format) = 0;
};

class audio_system_recording_save_callback : public virtual tovu::refc_obj_class {
public:
    virtual void save(netbuf& packet) = 0;
};

// A file among the application's resources: beside the executable in
// "../Resources", else the relative path itself.
std::string bundle_resource_path(const std::string& folder, const std::string& file);

class audio_system : public tovu::refc_obj_class {
public:
    class ringtone;

    audio_system();
    ~audio_system() override;

    // The process's one audio system; "get" while there is none.
    static tovu::refc_obj<audio_system> instance();
    static void set_instance(const tovu::refc_obj<audio_system>& system);

    tovu::executor executor1() { return m_executor1.get_executor(); }
    tovu::executor executor2() { return m_executor2.get_executor(); }

    // Executor 1.
    void init();
    void device_notify(const device_ref& info, bool added);
    void on_system_ready();
    void on_playback_format(const tessik::audio_format& format);

    device_ref choose_device(uint32_t kind, const program_ref& program);
    void set_playback_device(const program_ref& program);
    void set_capture_device(const program_ref& program);
    bool find_playback_format(const std::string& id, tessik::audio_format& out);
    tovu::fut<bool> playback_open_promise(const std::string& id);
    // Called by the mixer's sink.
    void playback_opened(const std::string& id, const tessik::audio_format& format);
    void settle_open_promise(const std::string& id, bool value);

    void add_playback_callback(const tovu::refc_obj<audio_system_playback_callback>& consumer);
    void remove_playback_callback(const tovu::refc_obj<audio_system_playback_callback>& consumer);

    // Executor 2: the capture path.
    void add_recording_callback(const tovu::refc_obj<audio_system_recording_callback>& consumer);
    void remove_recording_callback(const tovu::refc_obj<audio_system_recording_callback>& consumer);
    // Done when the capture path has taken the change.
    tovu::fut<int> set_recording_save_callback(const tovu::refc_obj<audio_system_recording_save_callback>& consumer);
    void update_capture();
    void on_capture_packet(const tessik::audio_dsp_packet& packet, int level);
    void capture_processed(const tessik::audio_dsp_packet& packet);

    void play_ringtone(bool outgoing, bool once);
    void stop_ringtone();

    // Runs f on ex once the devices found at the start are known, in the
    // order of the calls: before that a call would find no device to open.
    void when_listed(const tovu::executor& ex, std::function<void()> f);
    // Executor 1 when the platform has listed them; also when the platform
    // could not start, so nothing waits for ever.
    void devices_listed();

    uint32_t playback_device_count() const { return m_playback_count; }
    uint32_t ready_count() const { return m_ready; }
    device_ref capture_device();
    device_ref playback_device();
    tovu::refc_obj<tessik::i_audio_system_mixer> mixer();
    tovu::refc_obj<tessik::i_audio_system> platform();

    // Set while the capture device test runs: the capture level is published.
    std::atomic<bool> capture_test{false};

private:
    bool system_mode(const program_ref& program);

    tovu::queued_executor m_executor1;
    tovu::queued_executor m_executor2;
    // Guards the handles below that more than one executor reads, the
    // playback formats and the open promises. Held for the access only.
    tovu::rec_mutex m_lock;
    tovu::refc_obj<tessik::i_audio_system> m_platform;
    tovu::refc_obj<tessik::i_audio_system_mixer> m_mixer;
    device_ref m_capture_device;
    device_ref m_playback_device;
    device_ref m_system_playback;
    device_ref m_system_capture;
    std::map<std::string, tessik::audio_format> m_playback_formats;
    std::map<std::string, tovu::fut<bool>> m_open_promises;

    std::atomic<uint32_t> m_ready{0};
    std::atomic<uint32_t> m_playback_count{0};

    // Posting happens under the lock, so work keeps its order across the
    // moment the list comes in.
    std::mutex m_listed_lock;
    bool m_listed = false;
    std::vector<std::pair<tovu::executor, std::function<void()>>> m_until_listed;

    // Executor 1 only.
    std::map<std::string, device_ref> m_capture_devices;
    std::map<std::string, device_ref> m_playback_devices;
    std::vector<tovu::refc_obj<audio_system_playback_callback>> m_playback_consumers;
    tovu::refc_obj<ringtone> m_ringtone;

    // Executor 2 only.
    tovu::refc_obj<tessik::i_audio_codec> m_encoder;
    tovu::refc_obj<tessik::i_audio_capture> m_capture;
    std::vector<tovu::refc_obj<audio_system_recording_callback>> m_recording_consumers;
    tovu::refc_obj<audio_system_recording_save_callback> m_save_consumer;
    std::atomic<uint32_t> m_recording_count{0};
};

class audio_system::ringtone : public tovu::refc_obj_class {
public:
    explicit ringtone(audio_system* owner);
    // Executor 1.
    void play(bool outgoing, bool once);
    void start(bool outgoing, bool once);
    // Stops the sound of that play; a later play's sound plays on.
    void stop(uint64_t play);
    uint64_t generation() const { return m_generation; }

private:
    audio_system* m_owner;  // owns this ringtone for the process
    tessik::audio_format m_format;
    tovu::refc_obj<tessik::i_audio_stream_buffer> m_buffer;
    tovu::refc_obj<tessik::i_audio_playback_device_mixer_channel> m_channel;
    device_ref m_device;
    int64_t m_loop_task = -1;
    uint64_t m_generation = 0;  // counts the plays
    netbuf m_call_sound;
    netbuf m_ring_sound;
    bool m_playing = false;
};

// One session's call audio: encoded microphone packets go to the peer and
// the recorder, the peer's are decoded into a jitter stream on the mixer.
class audio_engine : public audio_system_recording_callback, public audio_system_playback_callback {
public:
    audio_engine(plugin_abi::socket_trans* transport, plugin_abi::session_program_ifc* program);
    ~audio_engine() override;

    void attach();
    tovu::fut<bool> open_playback();
    void stop_playback();
    void start_capture();
    void stop_capture();
    void shutdown();
    void received(const netbuf& message);

    void recorded(netbuf& packet) override;
    void playback_format(const tessik::audio_format& format) override;

    // This session's own mute: its packets are dropped before they leave.
    std::atomic<bool> muted{false};

private:
    bool open_playback_now();
    void decode(const netbuf& message);

    tovu::queued_executor m_executor;
    // Guards everything below: the engine's executor, executor 1 and the
    // capture path all touch it.
    tovu::rec_mutex m_lock;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_transport;
    program_ref m_program;
    tovu::refc_obj<tessik::i_audio_codec> m_decoder;
    tessik::audio_frame_format m_playback_format;
    tovu::refc_obj<tessik::i_audio_playback_device_mixer_channel> m_channel;
    uint32_t m_received = 0;
    tovu::refc_obj<tessik::i_audio_stream_jitter_buffer> m_jitter;
};

// The settings pages' device tests, with an engine of their own.
class audio_test : public audio_system_recording_save_callback {
public:
    audio_test();
    void init();
    void save(netbuf& packet) override;
    // Executor 1.
    bool handle(const std::map<std::string, std::string>& action);

    static tovu::refc_obj<audio_test> instance_or_create();

private:
    tovu::refc_obj<audio_engine> m_engine;
    tovu::refc_obj<plugin::state_callback_proxy> m_options;
    tovu::rec_mutex m_lock;  // the recording: appended on executor 2, copied on 1
    netbuf m_recording;
    uint32_t m_capture_users = 0;
};

bool handle_test(const tovu::refc_obj<audio_test>& test, const std::map<std::string, std::string>& action);

}  // namespace talk
