// The JPEG codec pair on libjpeg-turbo: baseline pictures paced to at most
// one per gap of seconds, and a decoder that reads a picture straight from
// the chunks of a netbuf.
#pragma once
#include <memory>

#include "xvideo/video_codec.h"

namespace XVideo {
namespace JPEG {

class VideoEncoder : public XVideo::VideoEncoder {
public:
    // The picture takes format's width and height (320 x 240 when they are 0
    // or too large) in "RGB3"; quality params.rate; one picture per
    // params.interval seconds when positive, per -interval seconds when
    // negative, per second when 0.
    VideoEncoder(const VideoFormat& format, const EncoderParams& params, bool flip);
    ~VideoEncoder() override;
    void encode(const VideoFramePtr& in, VideoFramePtr& out) override;

    const std::string& settingsText() const { return m_settings; }

private:
    struct state;
    // Bytes of the picture compressed from in (0 when in cannot be made into
    // one), left at the front of the output buffer.
    int compress(const VideoFramePtr& in);

    std::unique_ptr<state> m_state;
    std::string m_settings;
    int64_t m_gap;
    int64_t m_last = 0;
    bool m_flip;
};

class VideoDecoder : public XVideo::VideoDecoder {
public:
    // Pictures come out in format's code and size; a width or height of 0
    // keeps the picture's size.
    VideoDecoder(const VideoFormat& format, bool flip);
    ~VideoDecoder() override;
    bool canDecode(const std::string& codec) const override { return codec == "jpeg"; }
    void decode(const VideoFramePtr& in, VideoFramePtr& out) override;

private:
    struct state;
    std::unique_ptr<state> m_state;
    bool m_flip;
};

}  // namespace JPEG
}  // namespace XVideo
