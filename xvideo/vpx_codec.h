// The VP8 codec pair on libvpx: real-time, single-threaded encoding of
// 4:2:0 pictures with a forced key frame every `interval` pictures, and
// decoding to 32-bit RGB.
#pragma once
#include <memory>

#include <vpx/vpx_image.h>

#include "xvideo/video_codec.h"

namespace XVideo {
namespace VPX {

class VideoEncoder : public XVideo::VideoEncoder {
public:
    // format: "I420" or "YU12" of even width and height; params.rate in
    // kbit/s, params.interval (at least 1) the key-frame period.
    VideoEncoder(const VideoFormat& format, const EncoderParams& params);
    ~VideoEncoder() override;
    void encode(const VideoFramePtr& in, VideoFramePtr& out) override;

    // Pictures counted so far, skipped slots included.
    int32_t frameCount() const { return m_counter; }
    const std::string& settingsText() const { return m_settings; }

private:
    struct state;
    std::unique_ptr<state> m_state;
    std::string m_settings;
    int32_t m_counter = 0;
    int32_t m_period;
};

class VideoDecoder : public XVideo::VideoDecoder {
public:
    // outputCode: "BGR4" or "RGB4".
    explicit VideoDecoder(uint32_t outputCode);
    ~VideoDecoder() override;
    bool canDecode(const std::string& codec) const override { return codec == "vp8"; }
    void decode(const VideoFramePtr& in, VideoFramePtr& out) override;

private:
    struct state;
    void to_rgb32(const vpx_image_t& img, uint8_t* d, bool bgr);
    std::unique_ptr<state> m_state;
};

// The decoder's colour formula: in double precision as it stands, and from
// the tables the decoder uses; both give R, G and B of one pixel.
void yuvToRgbReference(int y, int u, int v, uint8_t& r, uint8_t& g, uint8_t& b);
void yuvToRgbTabled(int y, int u, int v, uint8_t& r, uint8_t& g, uint8_t& b);

}  // namespace VPX
}  // namespace XVideo
