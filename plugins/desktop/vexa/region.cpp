#include "plugins/desktop/vexa/region.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "tovu-rpt/exception.h"

namespace vexa {

namespace {

Box box_of(const tovu_abi::Rect& r) {
    // Right and bottom edges in 32-bit arithmetic, as the rectangle's users
    // compute them, then widened.
    int32_t x2 = int32_t(uint32_t(r.x) + uint32_t(r.width));
    int32_t y2 = int32_t(uint32_t(r.y) + uint32_t(r.height));
    return Box{r.x, r.y, x2, y2};
}

bool extents_overlap(const Box& a, const Box& b) {
    return a.x2 > b.x1 && a.x1 < b.x2 && a.y2 > b.y1 && a.y1 < b.y2;
}

bool contains(const Box& outer, const Box& inner) {
    return outer.x1 <= inner.x1 && outer.x2 >= inner.x2 && outer.y1 <= inner.y1 && outer.y2 >= inner.y2;
}

}  // namespace

Region::Region() : m_capacity(4), m_count(0), m_extents{0, 0, 0, 0} {
    m_boxes = static_cast<Box*>(malloc(sizeof(Box) * 4));
    if (!m_boxes)
        throw std::bad_alloc();
}

Region::Region(const tovu_abi::Rect& r) : Region() { add_rect(r); }

Region::Region(const Region& other) : Region() { copy_from(other); }

Region::Region(Region&& other) noexcept : Region() { swap(other); }

Region& Region::operator=(const Region& other) {
    if (this != &other)
        copy_from(other);
    return *this;
}

Region& Region::operator=(Region&& other) noexcept {
    swap(other);
    return *this;
}

Region::~Region() { free(m_boxes); }

void Region::clear() {
    m_count = 0;
    m_extents = Box{0, 0, 0, 0};
}

void Region::swap(Region& o) noexcept {
    std::swap(m_capacity, o.m_capacity);
    std::swap(m_count, o.m_count);
    std::swap(m_boxes, o.m_boxes);
    std::swap(m_extents, o.m_extents);
}

void Region::reserve(int64_t n) {
    if (n <= m_capacity)
        return;
    int64_t cap = m_capacity;
    while (cap < n)
        cap *= 2;
    Box* b = static_cast<Box*>(realloc(m_boxes, sizeof(Box) * size_t(cap)));
    if (!b)
        throw std::bad_alloc();
    m_boxes = b;
    m_capacity = cap;
}

void Region::push(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
    if (m_count == m_capacity)
        reserve(m_capacity * 2);
    m_boxes[m_count++] = Box{x1, y1, x2, y2};
}

void Region::copy_from(const Region& o) {
    reserve(o.m_count);
    if (o.m_count)
        memcpy(m_boxes, o.m_boxes, sizeof(Box) * size_t(o.m_count));
    m_count = o.m_count;
    m_extents = o.m_extents;
}

void Region::set_extents() {
    if (!m_count) {
        m_extents = Box{0, 0, 0, 0};
        return;
    }
    m_extents.y1 = m_boxes[0].y1;
    m_extents.y2 = m_boxes[m_count - 1].y2;
    m_extents.x1 = m_boxes[0].x1;
    m_extents.x2 = m_boxes[0].x2;
    for (int64_t i = 1; i < m_count; ++i) {
        if (m_boxes[i].x1 < m_extents.x1)
            m_extents.x1 = m_boxes[i].x1;
        if (m_boxes[i].x2 > m_extents.x2)
            m_extents.x2 = m_boxes[i].x2;
    }
}

// Merges the band starting at cur_start (the last one) into the band before
// it when they touch vertically and have the same x-intervals. Returns the
// start of the last band afterwards.
int64_t Region::coalesce(int64_t prev_start, int64_t cur_start) {
    int64_t prev_n = cur_start - prev_start;
    int64_t cur_n = m_count - cur_start;
    if (prev_n != cur_n || cur_n == 0)
        return cur_start;
    Box* prev = m_boxes + prev_start;
    Box* cur = m_boxes + cur_start;
    if (prev->y2 != cur->y1)
        return cur_start;
    for (int64_t i = 0; i < cur_n; ++i)
        if (prev[i].x1 != cur[i].x1 || prev[i].x2 != cur[i].x2)
            return cur_start;
    for (int64_t i = 0; i < cur_n; ++i)
        prev[i].y2 = cur[0].y2;
    m_count -= cur_n;
    return prev_start;
}

void Region::region_op(Region& out, const Box* a, int64_t a_count, const Box* b, int64_t b_count,
                       overlap_fn overlap, non_overlap_fn non1, non_overlap_fn non2) {
    Region result;
    result.reserve(2 * (a_count > b_count ? a_count : b_count));
    const Box* r1 = a;
    const Box* r1_end = r1 + a_count;
    const Box* r2 = b;
    const Box* r2_end = r2 + b_count;
    int64_t ybot = a[0].y1 < b[0].y1 ? a[0].y1 : b[0].y1;
    int64_t prev_band = 0;
    int64_t cur_band;
    // Bands of the first input wholly above the second are canonical as they
    // stand: copied (or, without a handler, dropped) in one go. Bottom edges
    // rise from box to box, so a binary search finds them.
    const Box* above = std::partition_point(r1, r1_end, [&](const Box& x) { return x.y2 <= b[0].y1; });
    if (above != r1) {
        if (non1) {
            int64_t n = above - r1;
            result.reserve(n);
            memcpy(result.m_boxes, r1, sizeof(Box) * size_t(n));
            result.m_count = n;
            prev_band = n - 1;
            while (prev_band > 0 && result.m_boxes[prev_band - 1].y1 == result.m_boxes[n - 1].y1)
                --prev_band;
        }
        r1 = above;
        if (r1 == r1_end) {
            if (non2) {
                const Box* r = r2;
                while (r != r2_end) {
                    const Box* band_end = r;
                    while (band_end != r2_end && band_end->y1 == r->y1)
                        ++band_end;
                    cur_band = result.m_count;
                    non2(result, r, band_end, r->y1, r->y2);
                    prev_band = result.coalesce(prev_band, cur_band);
                    r = band_end;
                }
            }
            result.set_extents();
            out.swap(result);
            return;
        }
    }
    do {
        cur_band = result.m_count;
        const Box* r1_band_end = r1;
        while (r1_band_end != r1_end && r1_band_end->y1 == r1->y1)
            ++r1_band_end;
        const Box* r2_band_end = r2;
        while (r2_band_end != r2_end && r2_band_end->y1 == r2->y1)
            ++r2_band_end;
        int64_t ytop;
        if (r1->y1 < r2->y1) {
            int64_t top = r1->y1 > ybot ? r1->y1 : ybot;
            int64_t bot = r1->y2 < r2->y1 ? r1->y2 : r2->y1;
            if (top != bot && non1)
                non1(result, r1, r1_band_end, top, bot);
            ytop = r2->y1;
        } else if (r2->y1 < r1->y1) {
            int64_t top = r2->y1 > ybot ? r2->y1 : ybot;
            int64_t bot = r2->y2 < r1->y1 ? r2->y2 : r1->y1;
            if (top != bot && non2)
                non2(result, r2, r2_band_end, top, bot);
            ytop = r1->y1;
        } else {
            ytop = r1->y1;
        }
        if (result.m_count != cur_band)
            prev_band = result.coalesce(prev_band, cur_band);
        ybot = r1->y2 < r2->y2 ? r1->y2 : r2->y2;
        cur_band = result.m_count;
        if (ybot > ytop)
            overlap(result, r1, r1_band_end, r2, r2_band_end, ytop, ybot);
        if (result.m_count != cur_band)
            prev_band = result.coalesce(prev_band, cur_band);
        if (r1->y2 == ybot)
            r1 = r1_band_end;
        if (r2->y2 == ybot)
            r2 = r2_band_end;
    } while (r1 != r1_end && r2 != r2_end);

    // What is left of one input lies below everything of the other: its
    // first band may coalesce with the last one written, the bands after it
    // are canonical already and are appended as they are.
    auto rest = [&](const Box* r, const Box* r_end, non_overlap_fn non) {
        const Box* band_end = r;
        while (band_end != r_end && band_end->y1 == r->y1)
            ++band_end;
        cur_band = result.m_count;
        non(result, r, band_end, r->y1 > ybot ? r->y1 : ybot, r->y2);
        if (result.m_count != cur_band)
            result.coalesce(prev_band, cur_band);
        int64_t n = r_end - band_end;
        if (n) {
            result.reserve(result.m_count + n);
            memcpy(result.m_boxes + result.m_count, band_end, sizeof(Box) * size_t(n));
            result.m_count += n;
        }
    };
    if (r1 != r1_end && non1)
        rest(r1, r1_end, non1);
    else if (r2 != r2_end && non2)
        rest(r2, r2_end, non2);
    result.set_extents();
    out.swap(result);
}

void Region::copy_non_o(Region& r, const Box* b, const Box* b_end, int64_t y1, int64_t y2) {
    for (; b != b_end; ++b)
        r.push(b->x1, y1, b->x2, y2);
}

void Region::union_o(Region& r, const Box* r1, const Box* r1_end, const Box* r2, const Box* r2_end,
                     int64_t y1, int64_t y2) {
    const int64_t band_start = r.m_count;
    auto merge = [&](const Box* b) {
        if (r.m_count > band_start) {
            Box& last = r.m_boxes[r.m_count - 1];
            if (last.x2 >= b->x1) {
                if (last.x2 < b->x2)
                    last.x2 = b->x2;
                return;
            }
        }
        r.push(b->x1, y1, b->x2, y2);
    };
    while (r1 != r1_end && r2 != r2_end) {
        if (r1->x1 < r2->x1)
            merge(r1++);
        else
            merge(r2++);
    }
    while (r1 != r1_end)
        merge(r1++);
    while (r2 != r2_end)
        merge(r2++);
}

void Region::intersect_o(Region& r, const Box* r1, const Box* r1_end, const Box* r2,
                         const Box* r2_end, int64_t y1, int64_t y2) {
    while (r1 != r1_end && r2 != r2_end) {
        int64_t x1 = r1->x1 > r2->x1 ? r1->x1 : r2->x1;
        int64_t x2 = r1->x2 < r2->x2 ? r1->x2 : r2->x2;
        if (x1 < x2)
            r.push(x1, y1, x2, y2);
        if (r1->x2 < r2->x2) {
            ++r1;
        } else if (r2->x2 < r1->x2) {
            ++r2;
        } else {
            ++r1;
            ++r2;
        }
    }
}

void Region::subtract_o(Region& r, const Box* r1, const Box* r1_end, const Box* r2,
                        const Box* r2_end, int64_t y1, int64_t y2) {
    int64_t x1 = r1->x1;
    // The subtrahend box covers the minuend up to its right edge: go on
    // after it, in this minuend box or the next.
    auto skip_covered = [&] {
        x1 = r2->x2;
        if (x1 >= r1->x2) {
            if (++r1 != r1_end)
                x1 = r1->x1;
        } else {
            ++r2;
        }
    };
    while (r1 != r1_end && r2 != r2_end) {
        if (r2->x2 <= x1) {
            ++r2;
        } else if (r2->x1 <= x1) {
            skip_covered();
        } else if (r2->x1 < r1->x2) {
            r.push(x1, y1, r2->x1, y2);
            skip_covered();
        } else {
            if (r1->x2 > x1)
                r.push(x1, y1, r1->x2, y2);
            if (++r1 != r1_end)
                x1 = r1->x1;
        }
    }
    while (r1 != r1_end) {
        r.push(x1, y1, r1->x2, y2);
        if (++r1 != r1_end)
            x1 = r1->x1;
    }
}

void Region::assign_union(const Region& o) {
    if (this != &o)
        union_boxes(o.m_boxes, o.m_count, o.m_extents);
}

void Region::union_boxes(const Box* boxes, int64_t count, const Box& extents) {
    if (count == 0)
        return;
    if (m_count == 0 || (count == 1 && contains(extents, m_extents))) {
        reserve(count);
        memcpy(m_boxes, boxes, sizeof(Box) * size_t(count));
        m_count = count;
        m_extents = extents;
        return;
    }
    if (m_count == 1 && contains(m_extents, extents))
        return;
    region_op(*this, m_boxes, m_count, boxes, count, &union_o, &copy_non_o, &copy_non_o);
}

void Region::assign_intersect(const Region& o) {
    if (this == &o)
        return;
    if (m_count == 0 || o.m_count == 0 || !extents_overlap(m_extents, o.m_extents)) {
        clear();
        return;
    }
    region_op(*this, m_boxes, m_count, o.m_boxes, o.m_count, &intersect_o, nullptr, nullptr);
}

void Region::assign_subtract(const Region& o) {
    if (this == &o) {
        clear();
        return;
    }
    if (m_count == 0 || o.m_count == 0 || !extents_overlap(m_extents, o.m_extents))
        return;
    region_op(*this, m_boxes, m_count, o.m_boxes, o.m_count, &subtract_o, &copy_non_o, nullptr);
}

void Region::add_rect(const tovu_abi::Rect& r) {
    if (r.width < 0 || r.height < 0)
        return;
    Box b = box_of(r);
    union_boxes(&b, 1, b);
}

void Region::intersect_rect(const tovu_abi::Rect& r) {
    if (r.width < 0 || r.height < 0) {
        clear();
        return;
    }
    Region o(r);
    assign_intersect(o);
}

void Region::translate(int64_t dx, int64_t dy) {
    for (int64_t i = 0; i < m_count; ++i) {
        m_boxes[i].x1 += dx;
        m_boxes[i].x2 += dx;
        m_boxes[i].y1 += dy;
        m_boxes[i].y2 += dy;
    }
    if (m_count) {
        m_extents.x1 += dx;
        m_extents.x2 += dx;
        m_extents.y1 += dy;
        m_extents.y2 += dy;
    }
}

bool Region::equals(const Region& o) const {
    if (m_count != o.m_count)
        return false;
    if (m_count == 0)
        return true;
    if (!(m_extents == o.m_extents))
        return false;
    for (int64_t i = 0; i < m_count; ++i)
        if (!(m_boxes[i] == o.m_boxes[i]))
            return false;
    return true;
}

tovu_abi::Rect Region::bounding_rect() const {
    return tovu_abi::Rect{int32_t(m_extents.x1), int32_t(m_extents.y1),
                          int32_t(m_extents.x2 - m_extents.x1), int32_t(m_extents.y2 - m_extents.y1)};
}

bool Region::overlaps_rect(const tovu_abi::Rect& rect) const {
    if (m_count == 0 || rect.width <= 0 || rect.height <= 0)
        return false;
    Box r = box_of(rect);
    if (!extents_overlap(m_extents, r))
        return false;
    for (int64_t i = 0; i < m_count; ++i) {
        const Box& b = m_boxes[i];
        if (b.y1 >= r.y2)
            break;
        if (extents_overlap(b, r))
            return true;
    }
    return false;
}

bool Region::get_rects(std::vector<tovu_abi::Rect>& out, bool left_to_right, bool top_down,
                       int64_t max_area) const {
    out.clear();
    out.reserve(size_t(m_count));
    // Band boundaries, in order.
    std::vector<std::pair<int64_t, int64_t>> bands;
    for (int64_t i = 0; i < m_count;) {
        int64_t j = i;
        while (j < m_count && m_boxes[j].y1 == m_boxes[i].y1)
            ++j;
        bands.emplace_back(i, j);
        i = j;
    }
    auto emit = [&](const Box& b) {
        int64_t w = b.x2 - b.x1;
        if (w == 0)
            throw tovu::exception("div by zero");
        int64_t strip = max_area / w;
        if (strip <= 0)
            strip = b.y2 - b.y1;
        for (int64_t y = b.y1; y < b.y2; y += strip) {
            int64_t h = b.y2 - y < strip ? b.y2 - y : strip;
            out.push_back(tovu_abi::Rect{int32_t(b.x1), int32_t(y), int32_t(w), int32_t(h)});
        }
    };
    for (size_t k = 0; k < bands.size(); ++k) {
        auto band = bands[top_down ? k : bands.size() - 1 - k];
        if (left_to_right)
            for (int64_t i = band.first; i < band.second; ++i)
                emit(m_boxes[i]);
        else
            for (int64_t i = band.second; i-- > band.first;)
                emit(m_boxes[i]);
    }
    return !out.empty();
}

int64_t Region::area() const {
    int64_t a = 0;
    for (int64_t i = 0; i < m_count; ++i)
        a += (m_boxes[i].x2 - m_boxes[i].x1) * (m_boxes[i].y2 - m_boxes[i].y1);
    return a;
}

}  // namespace vexa
