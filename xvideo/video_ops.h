// Operations on frames: pixel-code conversion, scaling, rotation, mirroring.
//
// None of them throws for input it cannot handle: an empty handle means "no
// frame", and is also the answer for a frame whose data is shorter than its
// format says. Where nothing is to be done the source itself comes back.
#pragma once
#include <cstdint>

#include "xvideo/video_frame.h"

namespace XVideo {

// The same picture in another pixel code, by integer formulas (new frame), or
// the source itself when it already has that code ("I420" and "YU12" count as
// one here and keep the source's label).
VideoFramePtr convertFrame(const VideoFramePtr& frame, uint32_t fourcc);

// Resized bilinearly ("I420", "YU12", "RGB3", "BGR4", "RGB4").
VideoFramePtr scaleFrame(const VideoFramePtr& frame, uint32_t width, uint32_t height);

// A 4:2:0 picture turned clockwise by 90, 180 or 270 degrees; other angles
// return the source.
VideoFramePtr rotateFrame(const VideoFramePtr& frame, int32_t degrees);

// Flips the frame left to right in place and returns it.
VideoFramePtr mirrorFrame(const VideoFramePtr& frame);

}  // namespace XVideo
