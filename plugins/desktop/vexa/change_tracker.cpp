/*
 * Keeps track of which screen areas still have to be sent as pixels, which can be sent as one
 * block copy, and which were sent only in lossy quality. Changes and copies are gathered first,
 * then take_update proposes an update within a clip, and commit_sent removes what was really sent,
 * so the rest waits for a later update. Lossy areas are offered for refresh once they have stayed
 * out of recent updates. Each lossy send is also followed as a batch until it is fully refreshed
 * or overwritten.
 */
#include "plugins/desktop/vexa/change_tracker.h"

#include <vector>

#include "tovu-rpt/clocks.h"

namespace vexa {

namespace {

int64_t rect_area(const tovu_abi::Rect& r) {
    return r.width > 0 && r.height > 0 ? int64_t(r.width) * r.height : 0;
}

Region moved(const Region& r, int64_t dx, int64_t dy) {
    Region m(r);
    m.translate(dx, dy);
    return m;
}

Region intersected(const Region& a, const Region& b) {
    Region r(a);
    r.assign_intersect(b);
    return r;
}

// Rounds towards zero to a multiple of g: with g 12, 29 gives 24 and -9 gives 0.
int64_t snap_down(int64_t v, int64_t g) { return v - v % g; }

int slot_of(int64_t t) {
    int64_t m = t % change_tracker::cycle_ms;
    // The remainder of a negative time is negative; this keeps the slot index in range.
    if (m < 0)
        m += change_tracker::cycle_ms;
    return int(m / change_tracker::slot_ms);
}

}  // namespace

change_tracker_i::~change_tracker_i() = default;

change_tracker::change_tracker() : clock(&tovu::relative_time) {}

void change_tracker::add_changed(const Region& region) { changed.assign_union(region); }

// Only one copy can be pending, with one delta, and copied holds its destination. A new copy is
// chained to the pending one, replaces it, or is sent as pixels.
void change_tracker::add_copied(const Region& dest, const tovu_abi::Point& delta) {
    if (!copy_enabled) {
        add_changed(dest);
        return;
    }
    if (dest.empty())
        return;
    Region src = moved(dest, -delta.x, -delta.y);
    Region overlap = intersected(src, copied);
    if (overlap.empty()) {
        // The copies do not touch, so the one with the larger bounding rectangle is kept and the
        // other becomes a plain change.
        if (rect_area(copied.bounding_rect()) > rect_area(dest.bounding_rect())) {
            changed.assign_union(dest);
            return;
        }
        // Source pixels not yet sent are stale on the far side, so copying them would spread old
        // content; their destination must be sent as pixels.
        Region carried = intersected(src, changed);
        carried.translate(delta.x, delta.y);
        changed.assign_union(carried);
        changed.assign_union(copied);
        copied = dest;
        copy_delta = delta;
        return;
    }
    // These pixels are moved a second time. Moves of 10 and then 5 to the right become one copy by
    // 15 from the first source.
    Region carried = intersected(overlap, changed);
    carried.translate(delta.x, delta.y);
    changed.assign_union(carried);
    overlap.translate(delta.x, delta.y);
    // Whatever either copy covered outside the chained part no longer fits the summed delta and
    // goes as pixels.
    Region rest(dest);
    rest.assign_union(copied);
    rest.assign_subtract(overlap);
    changed.assign_union(rest);
    copied.swap(overlap);
    copy_delta.x += delta.x;
    copy_delta.y += delta.y;
}

void change_tracker::clear() {
    changed.clear();
    copied.clear();
    lossy.clear();
    for (Region& r : recent)
        r.clear();
    batches.clear();
}

bool change_tracker::take_update(update_info& out, const Region& clip) {
    // Pixels that changed after the copy are sent anyway, so the change wins.
    copied.assign_subtract(changed);
    out.changed = changed;
    out.changed.assign_intersect(clip);
    simplify(out.changed);
    out.copied = copied;
    // simplify may have grown the changed area, so the copy gives way to it again.
    out.copied.assign_subtract(out.changed);
    out.copied.assign_intersect(clip);
    out.copy_delta = copy_delta;

    int64_t now = clock();
    if (now - last_time > cycle_ms) {
        // After a long gap, expires old slots one at a time, with at most six steps however long
        // the pause was.
        for (int i = 0; i < 6 && now - last_time > cycle_ms; ++i) {
            recent[slot_of(last_time)].clear();
            last_time += slot_ms;
        }
    } else if (slot_of(last_time) != slot_of(now)) {
        // Entering a slot again: drop what it held from the cycle before.
        recent[slot_of(now)].clear();
    }
    last_time = now;
    recent[slot_of(now)].assign_union(out.changed);

    if (copied.non_empty() && lossy.non_empty()) {
        // A copy takes lossy pixels along, so their mark moves from source to destination.
        Region travelling = intersected(lossy, moved(copied, -copy_delta.x, -copy_delta.y));
        lossy.assign_subtract(travelling);
        travelling.translate(copy_delta.x, copy_delta.y);
        lossy.assign_union(travelling);
    }
    out.refresh.clear();
    if (lossy.non_empty()) {
        out.refresh = lossy;
        // Areas sent recently are left out, so a refresh waits until they have settled.
        for (const Region& r : recent)
            if (r.non_empty())
                out.refresh.assign_subtract(r);
        out.refresh.assign_intersect(clip);
    }
    return !out.empty();
}

void change_tracker::commit_sent(Region& result, sent_record& sent) {
    result = sent.sent_exact;
    result.assign_union(sent.sent_copied);
    result.assign_union(sent.sent_lossy);
    copied.assign_subtract(result);
    changed.assign_subtract(result);

    lossy.assign_subtract(sent.sent_exact);
    lossy.assign_subtract(sent.sent_refresh);
    // Added last, so an area sent both exactly and lossily counts as lossy.
    lossy.assign_union(sent.sent_lossy);

    Region overwritten(sent.sent_exact);
    overwritten.assign_union(sent.sent_lossy);
    for (auto it = batches.begin(); it != batches.end();) {
        if (overwritten.non_empty()) {
            // Removed from both regions, so refreshed stays within outstanding and the equality
            // test below means complete.
            it->outstanding.assign_subtract(overwritten);
            it->refreshed.assign_subtract(overwritten);
        }
        if (sent.sent_refresh.non_empty())
            it->refreshed.assign_union(intersected(sent.sent_refresh, it->outstanding));
        bool done = it->outstanding.equals(it->refreshed);
        if (it->outstanding.non_empty() && done)
            sent.refreshed_batches.assign_union(it->outstanding);
        // A batch emptied by overwriting is dropped without being reported as refreshed.
        if (it->outstanding.empty() || done)
            it = batches.erase(it);
        else
            ++it;
    }
    // Added after the loop, so this send's own regions do not count against its new batch.
    if (sent.sent_lossy.non_empty()) {
        batches.emplace_back();
        batches.back().outstanding = sent.sent_lossy;
    }
}

// Merges scattered rectangles by growing them on a coarse grid, trading extra pixels for fewer
// rectangles. The 16 grid works on the result of the 12 grid, and only if five or more remain.
void change_tracker::simplify(Region& region) {
    if (region.num_rects() < 5)
        return;
    const tovu_abi::Rect bounds = region.bounding_rect();
    Region current(region);
    std::vector<tovu_abi::Rect> rects;
    for (int64_t g : {12, 16}) {
        current.get_rects(rects, true, true, 0);
        Region grown;
        for (const auto& r : rects) {
            // With g 12, a span from 30 to 35 becomes 12 to 48: a margin of at least g on both
            // sides, then out to the grid.
            int64_t left = snap_down(int64_t(r.x) - g, g);
            int64_t top = snap_down(int64_t(r.y) - g, g);
            int64_t right = snap_down(int64_t(r.x) + r.width + 2 * g - 1, g);
            int64_t bottom = snap_down(int64_t(r.y) + r.height + 2 * g - 1, g);
            grown.add_rect(tovu_abi::Rect{int32_t(left), int32_t(top), int32_t(right - left),
                                          int32_t(bottom - top)});
        }
        // Growth never passes the original bounding rectangle.
        grown.intersect_rect(bounds);
        current.swap(grown);
        if (current.num_rects() < 5)
            break;
    }
    if (!current.equals(region))
        region.swap(current);
}

}  // namespace vexa
