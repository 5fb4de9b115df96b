// The plain background while a viewer watches: every screen's desktop
// picture becomes the dark grey one, and the user's own pictures come back
// when the last session that asked for it ends. Counted per process
// (background_users) and per user (the marker file, a tovu_packet integer:
// how many processes of the user hold the replacement); the user's pictures
// and the active flag are kept in the per-user configuration store.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "plugins/desktop/x11/desktop_pictures.h"

namespace desktop {

class background_users {
public:
    // Made by the first driver of the process, never freed.
    static background_users& get();
    void acquire();
    void release();
    std::atomic<int32_t> count{0};
};

// One driver's claim for one setting.
class bg_hold {
public:
    explicit bg_hold(background_users* users) : m_users(users) {}
    ~bg_hold() { drop(); }
    bg_hold(const bg_hold&) = delete;
    bg_hold& operator=(const bg_hold&) = delete;
    void take();
    void drop();
    bool released = true;

private:
    background_users* m_users;
};

// The per-user step over the system's screens (restore set: give the
// pictures back) and over the given ones.
void mac_optimize(bool restore);
void mac_optimize(bool restore, platform::desktop_pictures& screens);

// The marker file: in the private per-user folder, never through a link.
std::string marker_path();
int32_t current_active_bg_count();
void modify_active_bg_count(bool restore);

extern const char* const grey_picture;
extern const char* const backgrounds_key;
extern const char* const active_key;

}  // namespace desktop
