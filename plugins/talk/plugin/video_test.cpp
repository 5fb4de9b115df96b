// The settings page's camera test: the preferred camera runs through the
// preferred codec and back into a host frame, with or without a call.
#include "plugins/talk/plugin/call_state.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "plugins/talk/plugin/talk_settings.h"
#include "plugins/talk/plugin/video.h"
#include "xvideo/video_ops.h"

namespace talk {

namespace {

tovu::errlog g_log("Talk plugin video test");

std::atomic<int32_t> g_test_frame_number{0};

}  // namespace

// "video_handler" on the host's "talk" node: the test's actions outside a
// session.
class talk_plugin_video_test::options_state_callback : public plugin::state_callback_proxy {
public:
    explicit options_state_callback(talk_plugin_video_test* test) : m_test(test) {
        if (plugin_abi::g_init_ifc && plugin_abi::g_init_ifc->root_state())
            state_init(plugin_abi::g_init_ifc->root_state()->sub(xapi_in<std::string>(std::string("talk"))));
        state_callback_add("video_handler");
    }
    vorqjson::element handle_callback_(const std::string&, const vorqjson::element&) override {
        throw tovu::exception("handle_callback");
    }
    tovu::fut<vorqjson::element> handle_callback_ex(const std::string& name, const vorqjson::element& args) override {
        tovu::errlog log("handle_callback_ex");
        if (name != "video_handler") {
            log.fmt_verbose("wrong handler name");
            return tovu::fut<vorqjson::element>(vorqjson::element());
        }
        const row_t m = event_fields(args);
        auto it = m.find("action");
        if (it == m.end()) {
            log.fmt_verbose("unspecified action for %1%", name);
            return tovu::fut<vorqjson::element>(args);
        }
        if (it->second == "test_camera_restart")
            m_test.get()->post_restart(program_ref());
        else if (it->second == "test_camera_stop")
            m_test.get()->post_stop(program_ref());
        return tovu::fut<vorqjson::element>(vorqjson::element());
    }
    void drop() { m_test = tovu::refc_obj_ex<talk_plugin_video_test>(); }

private:
    tovu::refc_obj_ex<talk_plugin_video_test> m_test;
};

talk_plugin_video_test::talk_plugin_video_test() : m_video_system(XVideo::System::instance()) {
    if (!m_video_system)
        throw tovu::exception("Video system is not initialized");
    m_options = tovu::refc_obj<plugin::state_callback_proxy>(new options_state_callback(this));
}

talk_plugin_video_test::~talk_plugin_video_test() = default;

void talk_plugin_video_test::post_restart(const program_ref& program) {
    tovu::refc_obj_ex<talk_plugin_video_test> self(this);
    tovu::pcall_(get_executor(0), [self, program]() { self.get()->restart_camera(program); });
}

void talk_plugin_video_test::post_stop(const program_ref& program) {
    tovu::refc_obj_ex<talk_plugin_video_test> self(this);
    tovu::pcall_(get_executor(0), [self, program]() { self.get()->stop_camera(program); });
}

void talk_plugin_video_test::restart_camera(const program_ref& program) {
    stop_camera(program);
    start_camera(program);
}

plugin::state talk_plugin_video_test::node(const program_ref& program) {
    plugin::state s;
    if (program)
        s.state_init(program.get()->get_state(xapi_in<std::string>(m_state_path)));
    else if (plugin_abi::g_init_ifc && plugin_abi::g_init_ifc->root_state())
        s.state_init(plugin_abi::g_init_ifc->root_state()->sub(xapi_in<std::string>(m_state_path)));
    return s;
}

void talk_plugin_video_test::start_camera(const program_ref& program) {
    capture_device = XVideo::CaptureDevicePtr();
    if (tovu::refc_obj<camera> c = settings::instance().get()->get_preferred_video_capture_device(program)) {
        // The settings hold the video system's cameras; find the device by id.
        if (tovu::refc_obj<XVideo::CaptureDeviceDriver> driver = XVideo::captureDeviceDriver())
            capture_device = driver->device(c.get()->id());
    }
    const std::string id = settings::instance().get()->get_preferred_video_codec(program);
    for (const row_t& r : codec_table()) {
        auto f = r.find("id");
        if (f != r.end() && f->second == id) {
            m_codec_name = r.at("CodecName");
            m_codec_format = r.at("CodecFormat");
            m_video_size = r.at("VideoSize");
            break;
        }
    }
    if (!capture_device) {
        g_log.fmt_verbose("capture device is not valid");
        return;
    }
    if (m_codec_name.empty() || m_codec_format.empty() || m_video_size.empty()) {
        g_log.fmt_verbose("codec not found");
        return;
    }
    int w = 0, h = 0, first = 0, second = 0;
    std::sscanf(m_codec_format.c_str(), "%d,%d/%d/%d", &w, &h, &first, &second);
    XVideo::VideoFormat format;
    XVideo::EncoderParams params;
    encoder_setup(m_codec_name, w, h, first, second, format, params);
    try {
        encoder = XVideo::createVideoEncoder(m_codec_name, format, params, false);
    } catch (...) {
        g_log.fmt_verbose("could not create encoder [%1% - %2% - %3%]", m_codec_name, XVideo::pixelFormatText(format),
                          std::to_string(first) + "/" + std::to_string(second));
        return;
    }
    g_log.fmt_verbose("starting capturing with %1%", capture_device->displayName);
    capture_device->open(XVideo::CaptureDevice::Options());
    capture_device->start();
    m_program = program;
    tovu::refc_obj_ex<talk_plugin_video_test> self(this);
    capture_device->frameCaptured.connect(self, &talk_plugin_video_test::encode_local_frame, get_executor(0));
    tovu::pcall_(get_executor(0), [self, program]() { self.get()->start_local_player(program); });
}

void talk_plugin_video_test::start_local_player(const program_ref& program) {
    const size_t comma = m_video_size.find(',');
    if (comma == std::string::npos || m_video_size.find(',', comma + 1) != std::string::npos) {
        g_log.fmt_verbose("invalid play size (%1% - %2%)", m_play_size.first, m_play_size.second);
        return;
    }
    int w = 0, h = 0;
    if (!parse_video_size(m_video_size, w, h)) {
        g_log.fmt_verbose("invalid play size (%1%)", m_video_size);
        return;
    }
    m_play_size = {w, h};
    try {
        m_decoder = XVideo::createVideoDecoder(m_codec_name, XVideo::VideoFormat(320, 240, XVideo::fourcc("BGR4")),
                                              XVideo::VideoFormat(uint32_t(w), uint32_t(h), XVideo::fourcc("BGR4")),
                                              false);
    } catch (...) {
        g_log.fmt_verbose("error occured while trying to create local video decoder");
    }
    if (m_local_frame) {
        m_local_frame.get()->close();
        m_local_frame = frame_ref();
    }
    const std::string path = "vf_test_local_" + std::to_string(g_test_frame_number.fetch_add(1));
    m_local_frame = alloc_frame(program, path, w, h);
    publish_local_image(path, w, h, program);
    m_program = program;
    g_log.fmt_verbose("local player has started");
}

void talk_plugin_video_test::encode_local_frame(XVideo::VideoFramePtr frame) {
    XVideo::VideoFramePtr out = encode_picture(g_log, encoder, frame);
    if (!out)
        return;
    if (out->data.size() == 0)
        return;
    tovu::refc_obj_ex<talk_plugin_video_test> self(this);
    const program_ref program = m_program;
    tovu::pcall_(get_executor(0), [self, out, program]() { self.get()->decode_local_frame(out, program); });
}

void talk_plugin_video_test::decode_local_frame(const XVideo::VideoFramePtr& frame, const program_ref& program) {
    if (!frame || frame->data.size() == 0) {
        g_log.fmt_verbose("empty video frame");
        return;
    }
    XVideo::VideoFramePtr encoded = XVideo::makeFrame(frame->format, frame->data);
    XVideo::VideoFramePtr decoded = XVideo::makeFrame(XVideo::VideoFormat());
    if (m_decoder) {
        try {
            m_decoder->decode(encoded, decoded);
        } catch (const tovu::exception& e) {
            g_log.fmt_verbose("%1%", e.what());
            return;
        }
    } else {
        g_log.fmt_verbose("local decoder is not valid");
    }
    if (!decoded || decoded->data.size() == 0) {
        g_log.fmt_verbose("encoded frame is null or empty");
        return;
    }
    if (!m_local_frame) {
        g_log.fmt_verbose("invalid local image");
        return;
    }
    if (!draw_picture(m_local_frame.get(), decoded, m_play_size.first, m_play_size.second))
        return;
    if (!m_camera_active_published) {
        node(program).state_set("camera.active", "1", true);
        m_camera_active_published = true;
    }
}

void talk_plugin_video_test::stop_camera(const program_ref& program) {
    if (!capture_device) {
        g_log.fmt_verbose("no capture device");
        return;
    }
    tovu::refc_obj_ex<talk_plugin_video_test> self(this);
    capture_device->frameCaptured.disconnect(self);
    capture_device->stop();
    capture_device->close();
    encoder = XVideo::VideoEncoderPtr();
    tovu::pcall_(get_executor(0), [self, program]() { self.get()->stop_local_player(program); });
    node(program).state_set("camera.active", "0", true);
}

void talk_plugin_video_test::stop_local_player(const program_ref& program) {
    if (m_local_frame) {
        m_local_frame.get()->close();
        m_local_frame = frame_ref();
    }
    m_decoder = XVideo::VideoDecoderPtr();
    publish_local_image("", 0, -1, program);
    m_camera_active_published = false;
    m_program = program_ref();
    g_log.fmt_verbose("local player stopped");
}

void talk_plugin_video_test::publish_local_image(const std::string& path, int width, int height,
                                                 const program_ref& program) {
    if (width < 0 || height < 0)
        width = height = 0;
    vorqjson::element o;
    *o.get("path").make_string() = path;
    *o.get("width").make_number() = width;
    *o.get("height").make_number() = height;
    node(program).state_set("image.local", o, true);
}

}  // namespace talk
