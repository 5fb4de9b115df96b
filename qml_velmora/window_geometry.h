// Sizing a page window: by a tenth up or down, or to a remote desktop's
// size, placed inside the screen's available area. Pure functions over the
// window's facts, so that each decision can be checked without a window;
// every decision is one log line.
#pragma once

#include <string>
#include <vector>

namespace window_geometry {

struct area {
    int x = 0, y = 0, width = 0, height = 0;
};

struct window_facts {
    area available;                     // the screen without menu bar and dock
    area client;                        // the window without its frame
    int left = 0, top = 0, right = 0, bottom = 0;  // frame margins
    int min_width = 0, min_height = 0;
    int visibility = 2;                 // QWindow::Visibility; 4 maximized, 5 full screen
};

struct decision {
    bool change = false;
    // The frame's new geometry, when change is set.
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<std::string> log;
};

// The frame grown (increase) or shrunk by a tenth.
decision adjust_window_size(const window_facts& w, bool increase);
// The client area made width x height.
decision fit_to_remote_desktop(const window_facts& w, int width, int height);

}  // namespace window_geometry
