// What happened to the shared screen between two updates: changed pixels, a
// pending copy (scroll or moved window), and areas sent lossily that are sent
// again exactly once they have been still for 1200 ms.
#pragma once
#include <cstdint>
#include <list>

#include "plugins/desktop/vexa/region.h"

namespace vexa {

class change_tracker_i {
public:
    virtual ~change_tracker_i();
    virtual void add_changed(const Region& region) = 0;
    // The region's pixels now equal the pixels at region - delta.
    virtual void add_copied(const Region& region, const tovu_abi::Point& delta) = 0;
};

struct update_info {
    Region refresh;
    Region changed;
    Region copied;
    tovu_abi::Point copy_delta{0, 0};
    bool empty() const { return copied.empty() && changed.empty() && refresh.empty(); }
};

// What the encoder sent of an update.
struct sent_record {
    Region sent_copied;
    Region sent_exact;
    Region sent_refresh;
    Region sent_lossy;
    // Out: lossy batches that have now been refreshed exactly as a whole.
    Region refreshed_batches;
};

class change_tracker : public change_tracker_i {
public:
    typedef int64_t (*clock_fn)();
    static constexpr int slot_ms = 200;
    static constexpr int cycle_ms = 1200;

    change_tracker();
    void add_changed(const Region& region) override;
    void add_copied(const Region& region, const tovu_abi::Point& delta) override;
    // Empties the pending state, the recent slots and the lossy batches.
    void clear();
    bool take_update(update_info& out, const Region& clip);
    void commit_sent(Region& result, sent_record& sent);
    // Replaces a fragmented region by fewer grid-aligned blocks covering it.
    static void simplify(Region& region);

    Region changed;
    Region copied;
    tovu_abi::Point copy_delta{0, 0};
    Region lossy;
    uint8_t copy_enabled = 1;
    int64_t last_time = 0;
    Region recent[6];
    // Monotonic milliseconds; tests put their own clock here.
    clock_fn clock;

    struct batch {
        Region outstanding;
        Region refreshed;
    };
    // Lossy batches in the order they were sent; owned here.
    std::list<batch> batches;
};

}  // namespace vexa
