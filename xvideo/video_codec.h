// The codec interface and the factories that make codecs by the names of
// the codec table ("vp8-libvpx", "libjpeg-normal").
//
// Codec construction and codec calls throw tovu::exception; the factories
// never throw and give an empty handle when they have no codec to give.
#pragma once
#include <cstdint>
#include <string>

#include "xvideo/video_frame.h"

namespace XVideo {

// From a codec row's "CodecFormat": JPEG quality and pacing, or VP8 bit rate
// (kbit/s) and key-frame period.
struct EncoderParams {
    int32_t rate = 0;
    int32_t interval = 0;
};

struct VideoCodecInfo {
    std::string name;
    VideoFormat format;
};

class VideoCodec : public tovu::refc_obj_class {
public:
    std::string name;
    VideoFormat format;

    virtual void setFormat(const VideoFormat& f) { format = f; }
};

class VideoEncoder : public VideoCodec {
public:
    EncoderParams params;

    virtual void setParams(const EncoderParams& p) { params = p; }
    // Compresses in into out, which must hold a frame (the handle's "get"
    // error otherwise). An empty in empties out.
    virtual void encode(const VideoFramePtr& in, VideoFramePtr& out) = 0;
    VideoCodecInfo describe() const { return {name, format}; }
};

class VideoDecoder : public VideoCodec {
public:
    virtual bool canDecode(const std::string& codec) const { return false; }
    // Decompresses in into out, which must hold a frame.
    virtual void decode(const VideoFramePtr& in, VideoFramePtr& out) = 0;
};

using VideoEncoderPtr = tovu::refc_obj<VideoEncoder>;
using VideoDecoderPtr = tovu::refc_obj<VideoDecoder>;

// "vp8" or "vp8-libvpx": VP8 (format and params); names beginning with
// "libjpeg", and "jpeg" or "jpeg-libjpeg": JPEG. flip is not used.
VideoEncoderPtr createVideoEncoder(const std::string& name, const VideoFormat& format, const EncoderParams& params,
                                   bool flip);
// The same names; VP8 takes the output code, JPEG the output format and the
// row flip. inputFormat is not used.
VideoDecoderPtr createVideoDecoder(const std::string& name, const VideoFormat& inputFormat,
                                   const VideoFormat& outputFormat, bool flip);

// Settings text: "<name>/<width>,<height>/<pixelFormatText>".
std::string codecSettingsText(const std::string& name, const VideoFormat& format);

}  // namespace XVideo
