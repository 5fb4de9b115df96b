#include "plugins/talk/plugin/talk_settings.h"

#include <mutex>
#include <stdexcept>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"

namespace talk {

namespace {

const char* const k_schema = "settings.schema.";
const char* const k_defaults = "settings.defaults.";

plugin::state host_root() {
    plugin::state root(plugin_abi::g_init_ifc ? plugin_abi::g_init_ifc->root_state() : nullptr);
    if (!root.empty())
        root.state_settings_init();
    return root;
}

// The session's root state when there is a program, else the host's.
plugin::state settings_root(const settings::program_ref& program) {
    if (!program)
        return host_root();
    plugin::state root(program.get()->get_state(xapi_in<std::string>(std::string())));
    root.state_settings_init();
    return root;
}

std::string read(const settings::program_ref& program, const char* key) {
    plugin::state root = settings_root(program);
    return root.empty() ? std::string() : root.state_settings_get_str(key);
}

void write(const plugin::state& root, const std::string& key, const std::string& value,
           plugin_abi::settings_origin origin) {
    vorqjson::element e;
    *e.make_string() = value;
    root.state_settings_set(key, e, origin);
}

vorqjson::element choice(const std::string& id, const std::string& text) {
    vorqjson::element e;
    e.set(std::map<std::string, std::string>{{"id", id}, {"text", text}});
    return e;
}

// A device list in the host's root state; the first device becomes the
// default when there is none yet, and the value when it is unset or "0".
void publish_devices(tovu::errlog& log, const std::string& key, const vorqjson::element& values,
                     const std::string& first, const std::string& none_text, const std::string& setup_text) {
    plugin::state root = host_root();
    if (root.empty())
        return;
    root.state_set(k_schema + key + ".values", values, false);
    if (first.empty()) {
        log.fmt_verbose("%1%", none_text);
        return;
    }
    std::string def;
    root.state_get(k_schema + key + ".default", def);
    if (def.empty()) {
        root.state_set(k_defaults + key, first, false);
        root.state_set(k_schema + key + ".default", first, false);
        log.fmt_verbose(setup_text, first);
    }
    const std::string current = root.state_settings_get_str(key);
    if (current.empty() || current == "0")
        write(root, key, first, plugin_abi::Binary);
}

}  // namespace

tovu::refc_obj<settings> settings::instance() {
    static std::once_flag once;
    static tovu::refc_obj<settings>* holder = nullptr;
    std::call_once(once, [] { holder = new tovu::refc_obj<settings>(new settings); });
    return *holder;
}

bool settings::get_echo_cancelation(const program_ref& p) { return read(p, "talk.echo_cancelation") == "true"; }
bool settings::get_auto_gain(const program_ref& p) { return read(p, "talk.auto_gain") == "true"; }
bool settings::get_system_audio_mode(const program_ref& p) { return read(p, "talk.system_audio_mode") == "true"; }
std::string settings::get_preferred_video_codec(const program_ref& p) { return read(p, "talk.video_codecs"); }

settings::device_ref settings::get_preferred_audio_capture_device(const program_ref& p) { return preferred_audio(0, p); }
settings::device_ref settings::get_preferred_audio_playback_device(const program_ref& p) { return preferred_audio(1, p); }

settings::device_ref settings::preferred_audio(uint32_t direction, const program_ref& program) {
    const bool playback = direction == 1;
    const char* kind = playback ? "playback" : "capture";
    tovu::errlog log(playback ? "get_preferred_audio_playback_device" : "get_preferred_audio_capture_device");
    const std::string stored = read(program, playback ? "talk.audio_playbacks" : "talk.audio_captures");
    tovu::rec_lock l(m_lock);
    auto dir = m_audio_devices.find(static_cast<int32_t>(direction));
    if (dir == m_audio_devices.end() || dir->second.empty()) {
        log.fmt_verbose("there are no audio %1% devices present", kind);
        return device_ref();
    }
    device_ref& preferred = m_preferred[direction];
    auto found = dir->second.find(stored);
    if (!preferred) {
        if (found != dir->second.end()) {
            preferred = found->second;
        } else {
            log.fmt_verbose("failed to retrieve audio %1% device stored in settings", kind);
            preferred = dir->second.begin()->second;
            log.fmt_verbose("returning first audio %1% device from device list - %2%", kind, preferred.get()->name());
        }
    } else if (preferred.get()->id() != stored && found != dir->second.end()) {
        preferred = found->second;
    }
    return preferred;
}

tovu::refc_obj<camera> settings::get_preferred_video_capture_device(const program_ref& program) {
    tovu::errlog log("get_preferred_video_capture_device");
    const std::string stored = read(program, "talk.video_captures");
    tovu::rec_lock l(m_lock);
    if (m_cameras.empty()) {
        log.fmt_verbose("there are no video capture devices present");
        return tovu::refc_obj<camera>();
    }
    auto found = m_cameras.find(stored);
    if (!m_preferred_camera) {
        if (found != m_cameras.end()) {
            m_preferred_camera = found->second;
        } else {
            log.fmt_verbose("failed to retrieve video capture device stored in settings");
            m_preferred_camera = m_cameras.begin()->second;
            log.fmt_verbose("returning first video capture device from device list - %1%",
                            m_preferred_camera.get()->name());
        }
    } else if (m_preferred_camera.get()->id() != stored && found != m_cameras.end()) {
        m_preferred_camera = found->second;
    }
    return m_preferred_camera;
}

void settings::manage_audio_devices(const device_ref& device, bool added) {
    if (!device) {
        tovu::errlog("manage_audio_devices").fmt_verbose("audio device is not valid");
        return;
    }
    const uint32_t direction = device.get()->direction();
    const std::string id = device.get()->id();
    size_t count = 0;
    {
        tovu::rec_lock l(m_lock);
        std::map<std::string, device_ref>& devices = m_audio_devices[static_cast<int32_t>(direction)];
        if (added)
            devices[id] = device;
        else
            devices.erase(id);
        count = devices.size();
    }
    plugin::state root = host_root();
    if (!root.empty())
        root.state_set(std::string("talk.settings.devices.audio.") + (direction == 1 ? "playback" : "capture"),
                       static_cast<long long>(count), false);
    update_audio_settings(direction);
}


void settings::update_audio_settings(uint32_t direction) {
    tovu::errlog log("update_audio_settings");
    const std::string key = direction == 0 ? "talk.audio_captures" : "talk.audio_playbacks";
    const char* kind = direction == 1 ? "playback" : "capture";
    vorqjson::element values;
    values.make_array();
    std::string first;
    {
        tovu::rec_lock l(m_lock);
        for (const auto& kv : m_audio_devices[static_cast<int32_t>(direction)])
            values.make_array()->push_back(choice(kv.first, kv.second.get()->name()));
        auto it = m_audio_devices[static_cast<int32_t>(direction)].begin();
        if (it != m_audio_devices[static_cast<int32_t>(direction)].end())
            first = it->first;
    }
    publish_devices(log, key, values, first, std::string("no audio ") + kind + " device present",
                    std::string("setup default audio ") + kind + " device: %1%");
}

void settings::manage_video_devices(const tovu::refc_obj<camera>& cam, bool added) {
    if (!cam)
        return;
    size_t count = 0;
    {
        tovu::rec_lock l(m_lock);
        if (added) {
            m_cameras[cam.get()->id()] = cam;
        } else {
            m_cameras.erase(cam.get()->id());
            // A camera that is gone is nobody's choice any more.
            if (m_preferred_camera && m_preferred_camera.get()->id() == cam.get()->id())
                m_preferred_camera = tovu::refc_obj<camera>();
        }
        count = m_cameras.size();
    }
    plugin::state root = host_root();
    if (!root.empty())
        root.state_set("talk.settings.devices.video", static_cast<long long>(count), false);
    update_video_settings();
}

void settings::update_video_settings() {
    tovu::errlog log("update_video_settings");
    const std::string key = "talk.video_captures";
    vorqjson::element values;
    values.make_array();
    std::string first;
    {
        tovu::rec_lock l(m_lock);
        for (const auto& kv : m_cameras)
            values.make_array()->push_back(choice(kv.first, kv.second.get()->name()));
        if (!m_cameras.empty())
            first = m_cameras.begin()->first;
    }
    publish_devices(log, key, values, first, "no video capture device present",
                    "setup default video capture device: %1%");
}

void settings::set_video_stream_formats(const std::vector<std::map<std::string, std::string>>& rows) {
    tovu::errlog log("set_video_stream_formats");
    const std::string key = "talk.video_codecs";
    vorqjson::element values;
    values.make_array();
    std::string first;
    {
        tovu::rec_lock l(m_lock);
        m_codecs = rows;
        for (const auto& row : rows) {
            auto id = row.find("id");
            auto text = row.find("Description");
            if (id == row.end() || text == row.end())
                throw std::out_of_range("codec row without id or Description");
            values.make_array()->push_back(choice(id->second, text->second));
        }
        if (!rows.empty())
            first = rows.front().at("id");
    }
    plugin::state root = host_root();
    if (root.empty())
        return;
    root.state_set(k_schema + key + ".values", values, false);
    root.state_set(k_defaults + key, first, false);
    root.state_set(k_schema + key + ".default", first, false);
    if (first.empty()) {
        log.fmt_verbose("no video capture formats available");
        return;
    }
    log.fmt_verbose("setup default video capture format: %1%", first);
    if (root.state_settings_get_str(key).empty())
        write(root, key, first, plugin_abi::Binary);
}

void settings::set_preferred_video_capture_device(const std::string& id, const program_ref& program) {
    tovu::rec_lock l(m_lock);
    auto it = m_cameras.find(id);
    if (it == m_cameras.end()) {
        tovu::errlog("set_preferred_video_capture_device").fmt_verbose("there is on device attached with id %1%", id);
        return;
    }
    store_preferred_video_capture_device(it->second, program);
}

void settings::store_preferred_video_capture_device(const tovu::refc_obj<camera>& cam, const program_ref& program) {
    plugin::state root = settings_root(program);
    if (!root.empty() && cam)
        write(root, "talk.video_captures", cam.get()->id(), user_origin);
}

void settings::set_preferred_video_codec(const std::string& id, const program_ref& program) {
    {
        tovu::rec_lock l(m_lock);
        if (m_codecs.empty()) {
            tovu::errlog("set_preferred_video_codec").fmt_verbose("codecs struct is empty");
            return;
        }
    }
    plugin::state root = settings_root(program);
    if (!root.empty())
        write(root, "talk.video_codecs", id, user_origin);
}

}  // namespace talk
