// Y4M files handed to the stand-in camera.
#include <cstddef>
#include <cstdint>

#include "xvideo/capture/camera/camera_platform.h"

// Feeds arbitrary bytes to the Y4M parser and traps when an accepted file holds a frame not
// exactly width * height * 3 / 2 bytes long.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    camplat::y4m_file f;
    if (camplat::parse_y4m(data, size, &f)) {
        const size_t picture = size_t(f.width) * f.height * 3 / 2;
        for (const auto& frame : f.frames)
            if (frame.size() != picture) __builtin_trap();
    }
    return 0;
}
