// The desktop's clipboard text with a count that moves on every change of
// its owner.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class clipboard_source {
public:
    virtual ~clipboard_source() = default;
    virtual int64_t change_count() = 0;
    // False when the clipboard holds no text.
    virtual bool text(std::string& out) = 0;
    // Takes the clipboard and serves text; the count moves once.
    virtual void set_text(const std::string& text) = 0;
    // f runs, on a thread of the source's, each time another program takes
    // the clipboard; it must not wait for the source. Empty stops it; once
    // this returns, a previous f no longer runs.
    virtual void on_change(std::function<void()> f) { (void)f; }
};

std::unique_ptr<clipboard_source> make_x11_clipboard_source(const std::string& display);

}  // namespace platform
