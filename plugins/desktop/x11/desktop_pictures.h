// The desktop background of every screen, as the desktop shows it. On X all
// screens share the root window: screen 0 carries its state (the root's
// background pixmap, _XROOTPMAP_ID and ESETROOT_PMAP_ID, and GNOME's
// background setting where its schema is installed), later screens carry
// none. A plain background is the root filled with one dark grey colour and
// GNOME's setting showing that colour without a picture; it outlives the
// process that set it, so a later process can bring the saved one back.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace platform {

class desktop_pictures {
public:
    virtual ~desktop_pictures() = default;
    virtual size_t screen_count() = 0;
    // The screen's background as set_picture takes it back; "" when the
    // screen has none of its own.
    virtual std::string picture(size_t screen) = 0;
    // Shows a background picture() gave ("" for none of its own); false
    // with the reason when the screen does not exist or it cannot be shown.
    virtual bool set_picture(size_t screen, const std::string& picture, std::string& error) = 0;
    // Shows the plain dark grey background.
    virtual bool set_plain(size_t screen, std::string& error) = 0;
};

// The backgrounds of the X display's screens (DISPLAY): none when it cannot
// be reached.
std::unique_ptr<desktop_pictures> make_desktop_pictures();

// The plain colour, 0xRRGGBB.
constexpr unsigned plain_colour = 0x404040;

}  // namespace platform
