// vexa::Region: a set of pixels as y-x banded boxes with 64-bit coordinates,
// combined by the banded region algebra of the X Window System's sample
// implementation (overlap and non-overlap band handlers, band coalescing).
#pragma once
#include <cstdint>
#include <vector>

#include "tovu-rpt/tovu_abi.h"

namespace vexa {

struct Box {
    int64_t x1, y1, x2, y2;
    bool operator==(const Box& o) const { return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2; }
};

class Region {
public:
    Region();
    explicit Region(const tovu_abi::Rect& r);
    Region(const Region& other);
    Region(Region&& other) noexcept;
    Region& operator=(const Region& other);
    Region& operator=(Region&& other) noexcept;
    virtual ~Region();

    void clear();
    void swap(Region& other) noexcept;
    void add_rect(const tovu_abi::Rect& r);
    void assign_union(const Region& other);
    void assign_intersect(const Region& other);
    void assign_subtract(const Region& other);
    void intersect_rect(const tovu_abi::Rect& r);
    void translate(int64_t dx, int64_t dy);

    bool non_empty() const { return m_count > 0; }
    bool empty() const { return m_count == 0; }
    int64_t num_rects() const { return m_count; }
    bool equals(const Region& other) const;
    tovu_abi::Rect bounding_rect() const;
    bool overlaps_rect(const tovu_abi::Rect& r) const;
    // Rectangles in the order asked; a box is cut into strips of at most
    // max_area pixels (0: no limit). Throws "div by zero" for a zero-width box.
    bool get_rects(std::vector<tovu_abi::Rect>& out, bool left_to_right = true, bool top_down = true,
                   int64_t max_area = 0) const;

    const Box* boxes() const { return m_boxes; }
    const Box& extents() const { return m_extents; }
    // Pixels covered (for tests and statistics).
    int64_t area() const;

private:
    typedef void (*overlap_fn)(Region& r, const Box* r1, const Box* r1_end, const Box* r2,
                               const Box* r2_end, int64_t y1, int64_t y2);
    typedef void (*non_overlap_fn)(Region& r, const Box* b, const Box* b_end, int64_t y1, int64_t y2);
    // Both inputs non-empty; the result replaces out's boxes.
    static void region_op(Region& out, const Box* a, int64_t a_count, const Box* b, int64_t b_count,
                          overlap_fn overlap, non_overlap_fn non1, non_overlap_fn non2);
    static void union_o(Region&, const Box*, const Box*, const Box*, const Box*, int64_t, int64_t);
    static void intersect_o(Region&, const Box*, const Box*, const Box*, const Box*, int64_t, int64_t);
    static void subtract_o(Region&, const Box*, const Box*, const Box*, const Box*, int64_t, int64_t);
    static void copy_non_o(Region&, const Box*, const Box*, int64_t, int64_t);
    int64_t coalesce(int64_t prev_start, int64_t cur_start);
    void push(int64_t x1, int64_t y1, int64_t x2, int64_t y2);
    void reserve(int64_t n);
    void set_extents();
    void copy_from(const Region& other);
    void union_boxes(const Box* boxes, int64_t count, const Box& extents);

    int64_t m_capacity;
    int64_t m_count;
    Box* m_boxes;
    Box m_extents;
};

}  // namespace vexa
