// The frames plug-ins draw the remote screen into, and the items that show
// them.
//
// A plug-in allocates a frame under a path through the plug-in host's hook;
// every VorqVideoOutput item whose path holds the same text shows it. The
// pixels (32-bit words 0xXXRRGGBB, blue byte first in memory) are tiled into
// columns no wider than the texture limit, each column one contiguous block
// whose tiles are contiguous too, so the renderer uploads a tile straight
// from the frame. The plug-in draws on its own thread without a lock on the
// pixels; changes reach the items as posted events carrying a bit per
// changed column.
#pragma once

#include <QEvent>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/frame_abi.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/tovu_abi_xapi.h"

class QQuickWindow;
class QVorqDeclarativeVideoOutput;

namespace velmora_qml {
extern int32_t g_qml_video_count;
extern int32_t g_qml_image_ref_count;
}  // namespace velmora_qml

// The tiled pixel store of one frame: one allocation made at creation.
class image_ref : public tovu::refc_obj_class {
public:
    typedef uint32_t mask_t;

    struct column {
        tovu_abi::Rect rect;
        int32_t stride;
        mask_t bit;
        uint8_t* pixels;
    };
    struct tile {
        tovu_abi::Rect rect;
        int32_t stride;
        uint64_t index;
        mask_t bit;
        uint8_t* pixels;
    };

    // The widest or tallest tile of a frame: 4096 until the first window has
    // rendered, then that window's OpenGL limit.
    static std::atomic<uint64_t> g_max_texture;
    // Sizes past this in either direction are refused.
    static const int32_t k_max_side = 32768;

    // Throws (nothing is allocated) for a size at or below 0, past the
    // limit, or whose pixels cannot be allocated. The pixels start black.
    image_ref(const tovu_abi::Size& size, uint64_t tile_size);
    ~image_ref() override;
    image_ref(const image_ref&) = delete;
    image_ref& operator=(const image_ref&) = delete;

    int32_t width() const { return m_size.width; }
    int32_t height() const { return m_size.height; }
    uint64_t tile_size() const { return m_tile; }
    uint64_t rows() const { return m_rows; }
    const std::vector<column>& columns() const { return m_columns; }
    const std::vector<tile>& tiles() const { return m_tiles; }
    bool image_flag() const { return m_image_flag.load(); }
    void set_image_flag(bool b) { m_image_flag = b; }
    bool native() const { return false; }

private:
    tovu::object_counter<&velmora_qml::g_qml_image_ref_count> m_counter;
    tovu_abi::Size m_size;
    uint64_t m_tile;
    uint64_t m_rows = 0;
    std::vector<column> m_columns;
    std::vector<tile> m_tiles;
    uint8_t* m_block = nullptr;
    std::atomic<bool> m_image_flag{true};
};

// The remote cursor: premultiplied ARGB in one tile, with its hotspot.
class mouse_ref : public image_ref {
public:
    mouse_ref(const tovu_abi::Size& size, const tovu_abi::Point& hotspot, const void* pixels);
    tovu_abi::Point hotspot() const { return m_hotspot; }

private:
    tovu_abi::Point m_hotspot;
};

// The events a frame posts to the items of its path.
enum video_event_type { QtPresentMouseType = 1001, QtPresentTiledType = 1002, QtFrameChangedType = 1003 };

class QtPresentMouse : public QEvent {
public:
    explicit QtPresentMouse(const tovu::refc_obj<mouse_ref>& m) : QEvent(QEvent::Type(QtPresentMouseType)), cursor(m) {}
    tovu::refc_obj<mouse_ref> cursor;
};

class QtPresentTiled : public QEvent {
public:
    QtPresentTiled(image_ref::mask_t m, tovu_abi::refc_obj<tovu_abi::image_frame_presented> p)
        : QEvent(QEvent::Type(QtPresentTiledType)), mask(m), presented(std::move(p)) {}
    image_ref::mask_t mask;
    tovu_abi::refc_obj<tovu_abi::image_frame_presented> presented;
};

class QtFrameChanged : public QEvent {
public:
    explicit QtFrameChanged(const tovu::refc_obj<image_ref>& i) : QEvent(QEvent::Type(QtFrameChangedType)), image(i) {}
    tovu::refc_obj<image_ref> image;
};

namespace video_frames {

// The registry's share for the items (GUI thread): an item joins or leaves
// the list of its path; joining sends it the path's current image.
void register_item(const std::string& path, QVorqDeclarativeVideoOutput* item);
void unregister_item(const std::string& path, QVorqDeclarativeVideoOutput* item);
// The path's input, or an empty handle.
tovu_abi::refc_obj<tovu_abi::input_event_ifc> input_of(const std::string& path);
// The path's frame, or an empty handle.
tovu_abi::refc_obj<tovu_abi::image_frame_ifc> frame_of(const std::string& path);

// Counts every tile upload to OpenGL (tests and benchmarks read it).
extern std::atomic<int64_t> g_tile_uploads;

// Once per process, the first frame of each window: the OpenGL texture limit
// replaces image_ref::g_max_texture.
void watch_window(QQuickWindow* window);

}  // namespace video_frames

// The plug-in host's frame hook. The frame comes back with one reference for
// the caller, who calls close when done and then releases it. A second frame
// under a path whose frame is still registered is shown by nobody but stays
// the caller's until its last release. Null for a size out of range.
tovu_abi::image_frame_ifc* program_frame_alloc(xapi_in<std::string> path, tovu_abi::Size& size,
                                               tovu_abi::input_event_ifc* input);

// Puts a copy of the path's frame on the clipboard as an image; false when
// the path has no frame. GUI thread.
bool image_ref_to_clipboard(const std::string& path);

// Once, on the GUI thread, before any page loads: the registry, the frame
// hook, the QML type "VorqVideoOutput" and the live counters.
void image_ref_startup();
