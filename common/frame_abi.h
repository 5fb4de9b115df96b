// Host frames the viewing side draws into, and the callback a presented
// update reports back through. Laid out the same in host and plug-ins: the
// slot order of each interface is fixed.
#pragma once
#include <cstdint>

#include "tovu-rpt/tovu_abi.h"

namespace tovu_abi {

class image_frame_presented : public refc_obj_class {
public:
    // The host started to render the presented update.
    virtual void rendering_started() = 0;
    virtual void destroy() = 0;

protected:
    ~image_frame_presented() = default;
};

class image_frame_ifc : public refc_obj_class {
public:
    virtual int32_t version() = 0;
    virtual void close() = 0;
    virtual void fill_rect(const Rect& r, uint32_t pixel) = 0;
    virtual void image_rect(const Rect& r, const void* pixels, int32_t stride) = 0;
    // Fills r from the equally sized area at source of this frame.
    virtual void copy_rect(const Rect& r, const Point& source) = 0;
    // The same rectangle from another frame of this frame's size.
    virtual void copy_from(const Rect& r, image_frame_ifc* other) = 0;
    virtual void present_plain() = 0;
    virtual Size size() = 0;
    virtual void read_rect(const Rect& r, void* pixels, int32_t stride) = 0;
    virtual void set_local_pointer(bool local) = 0;
    virtual void set_cursor(const Size& size, const Point& hotspot, const void* pixels) = 0;
    virtual void present(image_frame_presented* presented) = 0;
    virtual void destroy() = 0;

protected:
    ~image_frame_ifc() = default;
};

class input_event_ifc : public refc_obj_class {
public:
    virtual int32_t version() = 0;
    virtual void mouse(const Point& p, uint32_t flags) = 0;
    virtual void key(uint32_t key, uint32_t flags) = 0;
    virtual void visible(bool visible) = 0;
    virtual void focus(bool focus) = 0;
    virtual void reserved_7() = 0;
    virtual void reserved_8() = 0;
    virtual void mouse_event(int32_t type, const Point& p, uint32_t buttons) = 0;
    virtual void key_ioctl(int32_t type) = 0;
    virtual void reserved_11() = 0;
    virtual void qt_key(int32_t type, int32_t key, uint32_t modifiers, uint32_t code_point,
                        int32_t native_key, int32_t native_modifiers) = 0;
    virtual void reserved_13() = 0;
    virtual void destroy() = 0;

protected:
    ~input_event_ifc() = default;
};

}  // namespace tovu_abi
