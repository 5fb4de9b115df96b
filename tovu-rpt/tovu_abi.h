// Types shared with plug-ins across the library boundary.
//
// Everything here is laid out the same in the host and in every plug-in,
// which are built together; nothing here may hold a framework object.
#pragma once

#include <cstdint>

namespace tovu_abi {

// Data-less base of every interface that crosses deliverables. The
// implementing object counts itself: operation 0 adds a reference, operation
// 1 drops one and, at 0, destroys the object with its own deleting destructor
// so that the memory goes back to the deliverable that allocated it. Derived
// interfaces continue the table (most with their version at position 2).
// No virtual destructor here: it would take table slots of the interfaces.
class refc_obj_class {
public:
    // Both return the count after the change.
    virtual int32_t add_ref() = 0;
    virtual int32_t release() = 0;

protected:
    refc_obj_class() = default;
    refc_obj_class(const refc_obj_class&) = default;
    refc_obj_class& operator=(const refc_obj_class&) = default;
    ~refc_obj_class() = default;
};

// A frame size, as host and plug-ins pass it.
struct Size {
    int32_t width;
    int32_t height;
};
static_assert(sizeof(Size) == 8, "Size crosses the plug-in boundary");

// A pixel position.
struct Point {
    int32_t x;
    int32_t y;
};

// Pixels x .. x + width - 1 by y .. y + height - 1. (0, 0, -1, -1) is the
// empty rectangle of a failed clip; merge treats any negative width or height
// as empty; a width or height of 0 is a valid zero-area rectangle.
struct Rect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;

    // Inclusive: rectangles that only touch along an edge intersect.
    bool intersect(const Rect& other) const;
    // Clips this rectangle to bounds; false (and the empty rectangle) when
    // they do not intersect.
    bool clip(const Rect& bounds);
    // Grows this rectangle to the smallest one holding both.
    void merge(const Rect& other);
};

static_assert(sizeof(Point) == 8, "Point crosses the plug-in boundary");
static_assert(sizeof(Rect) == 16, "Rect crosses the plug-in boundary");

}  // namespace tovu_abi
