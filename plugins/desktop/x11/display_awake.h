// Keeping the shared display awake: while held, the screen saver and the
// display's power saving stay off; afterwards the settings found before come
// back. Holders of one display in any number of processes share one record
// on the display itself, so the settings come back once the last holder has
// gone, also one that ended without letting go.
#pragma once
#include <memory>
#include <string>

namespace platform {

class display_awake {
public:
    virtual ~display_awake() = default;
};

// Null (and nothing changed) when the display cannot be opened.
std::unique_ptr<display_awake> make_x11_display_awake(const std::string& display);
// Gives back what holders took that ended without releasing it (the
// process ended_pid among them, when it is not 0): when no holder of the
// record lives any more, its settings are restored.
void sweep_x11_display_awake(const std::string& display, int ended_pid = 0);

}  // namespace platform
