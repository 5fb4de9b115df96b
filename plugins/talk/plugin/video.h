// The talk bundle's video: the handler of one call's video (codec table,
// format exchange, codec negotiation, camera capture and encoding, decoding
// into host frames, the recording copies) and the settings page's camera
// test. Everything here runs on talk executor 0 unless a comment says
// otherwise.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "xvideo/capture/capture_device.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "common/frame_abi.h"
#include "tovu-rpt/refc_ex.h"
#include "tovu-rpt/signals.h"
#include "xvideo/video_codec.h"
#include "xvideo/capture/video_system.h"

namespace talk {

enum Side : int32_t { remote = 0, local = 1 };
const char* side_text(Side side);

typedef std::map<std::string, std::string> row_t;
typedef std::vector<row_t> format_list;
typedef tovu_abi::refc_obj<plugin_abi::session_program_ifc> program_ref;
typedef tovu_abi::refc_obj<tovu_abi::image_frame_ifc> frame_ref;

// The built-in rows, made anew on each call.
format_list codec_table();

// What a peer may ask for. A "CodecFormat" is four decimal numbers
// "W,H/RATE/INTERVAL" with even sides of 16 to 1920, a rate of 1 to 10000
// and an interval of at least 1; a "VideoSize" is "W,H" with sides of 16 to
// 1920; a list holds at most max_peer_rows rows.
constexpr size_t max_peer_rows = 16;
bool parse_codec_format(const std::string& text, int& width, int& height, int& rate, int& interval);
bool parse_video_size(const std::string& text, int& width, int& height);
// The reason a peer's row is refused, "" for a good one.
std::string row_fault(const row_t& row);

// Pushes and pops of the video format list (rows last to first, then the
// count) as the peer protocol carries it.
void push_formats(netbuf& nb, const format_list& rows);
void pop_formats(netbuf& nb, format_list& rows);

// One message of the peer as the socket's reader takes it apart: the
// command, for "video" the frame's bytes, for "encoder_restart" the
// optional auto-start text, and what follows for the handler. Throws the
// packet's error for a message that does not hold them.
struct video_message {
    std::string command;
    netbuf frame;
    bool has_auto_start = false;
    std::string auto_start;
    netbuf rest;
};
void read_video_message(const netbuf& packet, video_message& out);

// Marks a peer's list as "your_formats" returns it: "enabled", "id" by
// position and "disabled" where this side has no encoder or refuses the row.
void annotate_formats(format_list& rows);

// The part of the capture the camera test shares.
class video_common : public tovu::slotable_class {
public:
    XVideo::CaptureDevicePtr capture_device;
    XVideo::VideoEncoderPtr encoder;
    std::deque<XVideo::CaptureDevicePtr> device_list;
};

// What an encoder of a codec row takes: the input format and parameters.
void encoder_setup(const std::string& name, int width, int height, int rate, int interval,
                   XVideo::VideoFormat& format, XVideo::EncoderParams& params);

// The camera's picture as the encoder takes it: converted to its fourcc and
// scaled to its size, turned half round when turn is set, then encoded.
// Empty (the reason logged to log) when there is no picture or encoder, the
// conversion fails or the encoder throws.
XVideo::VideoFramePtr encode_picture(tovu::errlog& log, const XVideo::VideoEncoderPtr& encoder,
                                     const XVideo::VideoFramePtr& frame, bool turn = false);

// A host frame for path and size: through the session when there is one,
// else through the host; empty when the host gives none.
frame_ref alloc_frame(const program_ref& program, const std::string& path, int width, int height);

// Draws a decoded BGR4 picture into a frame of play size, scaled to it when
// the sizes differ; false (nothing drawn) for data shorter than the picture.
bool draw_picture(tovu_abi::image_frame_ifc* frame, const XVideo::VideoFramePtr& picture, int play_width,
                  int play_height);

class video_handler : public video_common {
public:
    video_handler(const program_ref& program, plugin_abi::socket_trans* socket, int32_t remote_version);
    ~video_handler() override;

    // Posted forms: each runs the operation on executor 0 with a handle on
    // the handler.
    void post(void (video_handler::*op)());
    void post_side(void (video_handler::*op)(Side), Side side);
    void post_packet(void (video_handler::*op)(netbuf&), const netbuf& packet);
    void post_decode(const XVideo::VideoFramePtr& frame, Side side);
    void post_start_sending(const program_ref& program);
    void post_change_codec(const std::string& id, Side side);

    // Any thread.
    void set_send_frames(bool on) { m_send_frames = on; }
    void set_auto_start(bool on) { m_auto_start = on; }
    bool is_capturing() const { return m_capturing; }
    // Whether this side agreed to send its camera in this call: set by the
    // operations that ask the peer for an "encoder_start", cleared by the
    // actions that end or refuse sending.
    void set_send_consent(bool on) { m_send_consent = on; }

    // Executor 0.
    void watch_devices();
    void answer_formats(netbuf& packet);
    void take_peer_formats(netbuf& packet);
    void set_playback_codec(netbuf& packet);
    void set_recording_codec(netbuf& packet);
    void start_sending(const program_ref& program);
    void start_player(Side side);
    void stop_player(Side side);
    void change_codec(const std::string& id, Side side);
    void start_encoder(netbuf& packet);
    void stop_capture();
    void restart_encoder();
    void stop();
    void device_added(XVideo::CaptureDevicePtr device);
    void device_removed(XVideo::CaptureDevicePtr device);
    void decode_frame(const XVideo::VideoFramePtr& frame, Side side);
    void resend_recording_options();
    // The camera's frames, on the capture thread: only the newest waits.
    void frame_captured(XVideo::VideoFramePtr frame);
    void encode_waiting();
    void encode_frame(const XVideo::VideoFramePtr& frame);

    // Tests.
    const format_list& remote_formats() const { return m_remote_formats; }
    const format_list& my_formats() const { return m_my_formats; }
    std::vector<std::string> codec(Side side) { return m_codecs[side]; }
    int32_t capture_generation() const { return m_capture_generation; }

private:
    void send(const netbuf& packet);
    void send_command(const char* command);
    void send_codec(const char* command, const std::string& format, const std::string& name);
    void capture_stop();
    void start_capture();
    bool create_encoder(const std::string& name, const XVideo::VideoFormat& format,
                        const XVideo::EncoderParams& params);
    void create_player(Side side);
    void release_player(Side side);
    void publish_image(const std::string& path, int width, int height, Side side);
    void camera_watchdog(int32_t generation);
    void show_message(const std::string& text);
    void record(const netbuf& record);
    void options_record(const row_t& row, Side side);
    void mark_using(format_list& rows, const std::string& format, const char* key);

    plugin::state m_talk_state;
    program_ref m_program;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_socket;
    frame_ref m_players[2];
    XVideo::VideoDecoderPtr m_decoders[2];
    std::pair<int, int> m_play_sizes[2] = {{-1, -1}, {-1, -1}};
    format_list m_remote_formats;
    format_list m_my_formats;
    tovu::refc_obj_ex<XVideo::System> m_video_system;
    std::map<int, std::vector<std::string>> m_codecs;
    netbuf m_remote_options_record;
    netbuf m_local_options_record;
    std::atomic<bool> m_capturing{false};
    std::atomic<bool> m_send_frames{false};
    std::atomic<bool> m_auto_start{false};
    std::atomic<bool> m_send_consent{false};
    bool m_restart_pending = false;
    bool m_camera_active = false;
    int32_t m_capture_generation = 0;
    int32_t m_remote_version;

    // The newest camera frame not yet encoded, and whether its encoding is
    // posted: a slow encoder skips frames instead of queueing them.
    std::mutex m_waiting_mutex;
    XVideo::VideoFramePtr m_waiting;
    bool m_encode_posted = false;
};

// The settings page's camera test: the preferred camera through the
// preferred codec and back into a host frame.
class talk_plugin_video_test : public video_common {
public:
    class options_state_callback;

    talk_plugin_video_test();
    ~talk_plugin_video_test() override;

    // Any thread.
    void post_restart(const program_ref& program);
    void post_stop(const program_ref& program);

    // Executor 0.
    void restart_camera(const program_ref& program);
    void start_camera(const program_ref& program);
    void stop_camera(const program_ref& program);
    void start_local_player(const program_ref& program);
    void stop_local_player(const program_ref& program);
    void encode_local_frame(XVideo::VideoFramePtr frame);
    void decode_local_frame(const XVideo::VideoFramePtr& frame, const program_ref& program);
    void publish_local_image(const std::string& path, int width, int height, const program_ref& program);

private:
    plugin::state node(const program_ref& program);

    std::string m_state_path = "talk.test.video";
    tovu::refc_obj_ex<XVideo::System> m_video_system;
    std::string m_codec_name, m_codec_format, m_video_size;
    frame_ref m_local_frame;
    program_ref m_program;
    XVideo::VideoDecoderPtr m_decoder;
    std::pair<int, int> m_play_size{-1, -1};
    tovu::refc_obj<plugin::state_callback_proxy> m_options;
    bool m_camera_active_published = false;
};

// The process's camera test, empty until the first video socket made it.
tovu::refc_obj_ex<talk_plugin_video_test> video_test();
void set_video_test(const tovu::refc_obj_ex<talk_plugin_video_test>& test);

}  // namespace talk
