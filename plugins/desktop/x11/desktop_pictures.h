// The desktop picture of every screen, as the desktop shows it: screen i of
// the display's screens (the main one first) shows the picture whose path
// the file "desktop_pictures/<i>" in the private per-user folder holds;
// without that file the screen shows none. Every process of the user sees
// the same pictures.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace platform {

class desktop_pictures {
public:
    virtual ~desktop_pictures() = default;
    virtual size_t screen_count() = 0;
    // The screen's picture, "" when it shows none.
    virtual std::string picture(size_t screen) = 0;
    // Shows the picture at path ("" for none); false with the reason when
    // the screen does not exist or path is not a picture file.
    virtual bool set_picture(size_t screen, const std::string& path, std::string& error) = 0;
};

// The pictures of the X display's screens (DISPLAY): none when it cannot be
// reached.
std::unique_ptr<desktop_pictures> make_desktop_pictures();

}  // namespace platform
