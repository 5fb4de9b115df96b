/*
 * Chooses a codec class by name and builds it. Both factories sort the name into a kind with the
 * same helper, so encoder and decoder accept the same names, and both turn an exception from a
 * constructor into an empty handle. The settings text that labels encoded frames is put together
 * here as well.
 */
#include "xvideo/video_codec.h"

#include "xvideo/jpeg_codec.h"
#include "xvideo/vpx_codec.h"

namespace XVideo {

namespace {

// What follows the first `skip` characters, empty for a name of at most
// `skip` characters.
std::string rest_after(const std::string& name, size_t skip) {
    return name.size() > skip ? name.substr(skip) : std::string();
}

bool begins(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

enum class kind { none, vp8, jpeg };

kind kind_of(const std::string& name) {
    if (begins(name, "vp8")) {
        // Skipping four characters drops "vp8" and the separator after it: "vp8-libvpx" leaves
        // "libvpx", plain "vp8" leaves nothing, and both are VP8. Another library's name, as in
        // "vp8-other", gives no codec.
        const std::string rest = rest_after(name, 4);
        return rest.empty() || rest == "libvpx" ? kind::vp8 : kind::none;
    }
    if (begins(name, "libjpeg"))
        return kind::jpeg;
    if (begins(name, "jpeg")) {
        const std::string rest = rest_after(name, 5);
        return rest.empty() || rest == "libjpeg" ? kind::jpeg : kind::none;
    }
    return kind::none;
}

}  // namespace

std::string codecSettingsText(const std::string& name, const VideoFormat& format) {
    return name + "/" + std::to_string(format.width) + "," + std::to_string(format.height) + "/" +
           pixelFormatText(format);
}

VideoEncoderPtr createVideoEncoder(const std::string& name, const VideoFormat& format, const EncoderParams& params,
                                   bool) {
    try {
        switch (kind_of(name)) {
            case kind::vp8: return VideoEncoderPtr(new VPX::VideoEncoder(format, params));
            case kind::jpeg: return VideoEncoderPtr(new JPEG::VideoEncoder(format, params, false));
            case kind::none: break;
        }
    } catch (...) {
        // No codec for these settings.
    }
    return VideoEncoderPtr();
}

VideoDecoderPtr createVideoDecoder(const std::string& name, const VideoFormat&, const VideoFormat& outputFormat,
                                   bool flip) {
    try {
        switch (kind_of(name)) {
            // Only the pixel code is passed on: the picture size comes from the stream, and flip
            // has no effect for VP8.
            case kind::vp8: return VideoDecoderPtr(new VPX::VideoDecoder(outputFormat.fourcc));
            case kind::jpeg: return VideoDecoderPtr(new JPEG::VideoDecoder(outputFormat, flip));
            case kind::none: break;
        }
    } catch (...) {
        // No codec for these settings.
    }
    return VideoDecoderPtr();
}

}  // namespace XVideo
