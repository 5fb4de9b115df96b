// The whiteboard on a Linux desktop: the streamer's main thread runs a Qt
// application on the shared X display, and each overlay is a frameless
// window above everything else, drawn with QPainter. The remote overlay is
// shaped to its strokes and lets input through; the local one covers the
// screen, takes the mouse and the keyboard (Escape clears it).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop {

class gui_thread {
public:
    // A Qt application for the X display on the calling thread, which
    // becomes the GUI thread; null when the display cannot be reached.
    static std::unique_ptr<gui_thread> open(const std::string& display);
    // Closes every overlay window before the application goes.
    ~gui_thread();
    gui_thread(const gui_thread&) = delete;
    gui_thread& operator=(const gui_thread&) = delete;

    // Runs f on the GUI thread, in call order; false (f dropped) when no
    // GUI thread runs.
    static bool post(std::function<void()> f);
    // The event loop, until quit.
    void run();
    // Ends run, also when asked before it started.
    static void quit();

private:
    gui_thread() = default;
    struct state;
    std::unique_ptr<state> m_state;
};

// Makes vexa::create_whiteboard_driver answer the Qt overlays, driven on
// the GUI thread (only while a gui_thread exists).
void install_qt_whiteboard();

}  // namespace desktop
