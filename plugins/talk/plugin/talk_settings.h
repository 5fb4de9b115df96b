// The talk bundle's one settings object: the attached audio devices and
// cameras as the settings dialogs' choice lists, their defaults, and which
// device, codec and audio options a call uses.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugins/talk/tessik/audio_system.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"

namespace talk {

// What the settings read of a camera of the video module.
class camera : public tovu::refc_obj_class {
public:
    virtual std::string id() = 0;
    virtual std::string name() = 0;
};

class settings : public tovu::refc_obj_class {
public:
    typedef tovu_abi::refc_obj<plugin_abi::session_program_ifc> program_ref;
    typedef tovu::refc_obj<tessik::i_audio_device_info> device_ref;

    static tovu::refc_obj<settings> instance();

    bool get_echo_cancelation(const program_ref& program);
    bool get_auto_gain(const program_ref& program);
    bool get_system_audio_mode(const program_ref& program);
    std::string get_preferred_video_codec(const program_ref& program);
    device_ref get_preferred_audio_capture_device(const program_ref& program);
    device_ref get_preferred_audio_playback_device(const program_ref& program);
    tovu::refc_obj<camera> get_preferred_video_capture_device(const program_ref& program);

    void manage_audio_devices(const device_ref& device, bool added);
    void update_audio_settings(uint32_t direction);
    void manage_video_devices(const tovu::refc_obj<camera>& cam, bool added);
    void update_video_settings();
    void set_video_stream_formats(const std::vector<std::map<std::string, std::string>>& rows);
    void set_preferred_video_capture_device(const std::string& id, const program_ref& program);
    void store_preferred_video_capture_device(const tovu::refc_obj<camera>& cam, const program_ref& program);
    void set_preferred_video_codec(const std::string& id, const program_ref& program);

    // The origin of the user's own choices: the host writes it at the
    // session's or the user's level, above the defaults the lists write.
    static const plugin_abi::settings_origin user_origin = plugin_abi::DefaultValue;

private:
    device_ref preferred_audio(uint32_t direction, const program_ref& program);

    tovu::rec_mutex m_lock;
    std::map<std::string, tovu::refc_obj<camera>> m_cameras;
    device_ref m_preferred[2];
    tovu::refc_obj<camera> m_preferred_camera;
    std::map<int32_t, std::map<std::string, device_ref>> m_audio_devices;
    std::vector<std::map<std::string, std::string>> m_codecs;
};

}  // namespace talk
