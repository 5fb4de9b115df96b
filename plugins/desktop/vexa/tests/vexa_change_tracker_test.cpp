#include "plugins/desktop/vexa/change_tracker.h"

#include <gtest/gtest.h>

#include <random>

#include "tovu-rpt/tests/test_support.h"

using namespace vexa;
using R = tovu_abi::Rect;

namespace {

int64_t g_now = 0;
int64_t fake_clock() { return g_now; }

Region region(std::initializer_list<R> rects) {
    Region r;
    for (const R& x : rects)
        r.add_rect(x);
    return r;
}

bool same(const Region& a, const Region& b) { return a.equals(b); }

const Region screen = region({R{0, 0, 1000, 1000}});

struct tracker_at : change_tracker {
    tracker_at() {
        clock = &fake_clock;
        g_now = 100000;
        last_time = g_now;
    }
};

}  // namespace

TEST(ChangeTracker, CopiesWithAndWithoutCopyTracking) {
    tracker_at off;
    off.copy_enabled = 0;
    off.add_copied(region({R{0, 0, 10, 10}}), {5, 0});
    EXPECT_TRUE(same(off.changed, region({R{0, 0, 10, 10}})));
    EXPECT_TRUE(off.copied.empty());

    // Two scrolls by 10 over one area: one copy by 20, of the part of the
    // second destination whose source lay in the first destination.
    tracker_at t;
    t.add_copied(region({R{0, 10, 100, 90}}), {0, 10});
    t.add_copied(region({R{0, 10, 100, 90}}), {0, 10});
    EXPECT_EQ(t.copy_delta.y, 20);
    EXPECT_TRUE(same(t.copied, region({R{0, 20, 100, 80}})));
    EXPECT_TRUE(same(t.changed, region({R{0, 10, 100, 10}})));

    // A change under a copy's source moves along with it.
    tracker_at c;
    c.add_changed(region({R{5, 5, 2, 2}}));
    c.add_copied(region({R{0, 50, 20, 20}}), {0, 50});
    EXPECT_TRUE(same(c.changed, region({R{5, 5, 2, 2}, R{5, 55, 2, 2}})));
    EXPECT_TRUE(same(c.copied, region({R{0, 50, 20, 20}})));

    // A smaller unrelated copy is demoted; a larger one takes over and the
    // pending copy becomes a change.
    c.add_copied(region({R{500, 500, 5, 5}}), {1, 1});
    EXPECT_TRUE(same(c.copied, region({R{0, 50, 20, 20}})));
    EXPECT_TRUE(c.changed.overlaps_rect(R{500, 500, 5, 5}));
    c.add_copied(region({R{300, 300, 100, 100}}), {-3, 0});
    EXPECT_TRUE(same(c.copied, region({R{300, 300, 100, 100}})));
    EXPECT_EQ(c.copy_delta.x, -3);
    EXPECT_TRUE(c.changed.overlaps_rect(R{0, 50, 20, 20}));

    update_info u;
    ASSERT_TRUE(c.take_update(u, screen));
    EXPECT_TRUE(same(u.copied, c.copied));
    EXPECT_EQ(u.copy_delta.x, -3);
    EXPECT_TRUE(u.refresh.empty());
}

TEST(ChangeTracker, SimplifyKeepsFewAndCoarsensMany) {
    Region four = region({R{1, 1, 1, 1}, R{100, 1, 1, 1}, R{1, 100, 1, 1}, R{100, 100, 1, 1}});
    Region kept(four);
    change_tracker::simplify(kept);
    EXPECT_TRUE(same(kept, four));

    std::mt19937 gen(5);
    for (int round = 0; round < 200; ++round) {
        Region scattered;
        int n = 5 + int(gen() % 60);
        for (int i = 0; i < n; ++i)
            scattered.add_rect(R{int(gen() % 900), int(gen() % 700), 1 + int(gen() % 9), 1 + int(gen() % 9)});
        Region s(scattered);
        change_tracker::simplify(s);
        // Covers the input and stays inside its bounds.
        Region missing(scattered);
        missing.assign_subtract(s);
        ASSERT_TRUE(missing.empty());
        Region outside(s);
        outside.assign_subtract(Region(scattered.bounding_rect()));
        ASSERT_TRUE(outside.empty());
    }
    // Five pixels far apart stay five blocks after the 12-pixel grid, so
    // they end on the 16-pixel grid.
    Region five = region({R{50, 50, 1, 1}, R{200, 50, 1, 1}, R{50, 200, 1, 1}, R{200, 200, 1, 1}, R{125, 125, 1, 1}});
    Region f(five);
    change_tracker::simplify(f);
    for (int64_t i = 0; i < f.num_rects(); ++i) {
        const Box& b = f.boxes()[i];
        EXPECT_TRUE(b.x1 == 50 || b.x1 % 16 == 0) << b.x1;
        EXPECT_TRUE(b.x2 == 201 || b.x2 % 16 == 0) << b.x2;
    }
    EXPECT_TRUE(f.overlaps_rect(R{37, 37, 1, 1}) == false);  // clipped to the bounds
    EXPECT_TRUE(f.overlaps_rect(R{48, 48, 1, 1}) == false);
    EXPECT_TRUE(f.overlaps_rect(R{55, 55, 1, 1}));
}

TEST(ChangeTracker, LossyAreasAreRefreshedAfterStillness) {
    tracker_at t;
    const Region area = region({R{0, 0, 64, 64}});
    update_info u;
    t.add_changed(area);
    ASSERT_TRUE(t.take_update(u, screen));
    sent_record sent;
    sent.sent_lossy = u.changed;
    Region result;
    t.commit_sent(result, sent);
    EXPECT_TRUE(same(result, area));
    EXPECT_TRUE(same(t.lossy, area));
    ASSERT_EQ(t.batches.size(), 1u);

    // Changing every 100 ms keeps it out of refresh.
    for (int i = 0; i < 30; ++i) {
        g_now += 100;
        t.add_changed(region({R{10, 10, 4, 4}}));
        t.take_update(u, screen);
        EXPECT_FALSE(u.refresh.overlaps_rect(R{10, 10, 4, 4})) << i;
        sent_record s;
        s.sent_lossy = u.changed;
        t.commit_sent(result, s);
    }
    // The encoder asks every few tens of ms; 1200 ms after the last change
    // the whole area is due, not before.
    for (int i = 0; i < 11; ++i) {
        g_now += 100;
        t.take_update(u, screen);
        EXPECT_FALSE(u.refresh.overlaps_rect(R{10, 10, 4, 4})) << i;
    }
    g_now += 100;
    ASSERT_TRUE(t.take_update(u, screen));
    EXPECT_TRUE(same(u.refresh, area));
    EXPECT_TRUE(u.changed.empty());

    // Refreshing the whole batch reports it once and retires it.
    sent_record r;
    r.sent_refresh = u.refresh;
    size_t before = t.batches.size();
    t.commit_sent(result, r);
    EXPECT_TRUE(t.lossy.empty());
    EXPECT_FALSE(r.refreshed_batches.empty());
    EXPECT_LT(t.batches.size(), before);
    t.take_update(u, screen);
    EXPECT_TRUE(u.empty());
}

TEST(ChangeTracker, LossyTravelsWithCopiesAndSlotsEmptyAfterPause) {
    tracker_at t;
    t.lossy = region({R{0, 0, 10, 10}});
    t.add_copied(region({R{0, 100, 10, 10}}), {0, 100});
    update_info u;
    t.take_update(u, screen);
    EXPECT_TRUE(same(t.lossy, region({R{0, 100, 10, 10}})));

    tracker_at p;
    p.add_changed(region({R{0, 0, 5, 5}}));
    p.take_update(u, screen);
    sent_record done;
    done.sent_exact = u.changed;
    Region sent_now;
    p.commit_sent(sent_now, done);
    for (int i = 0; i < 6; ++i)
        p.recent[i].add_rect(R{i, i, 1, 1});
    g_now += 10000;
    p.take_update(u, screen);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(p.recent[i].empty()) << i;

    // clear() leaves nothing pending and no batches.
    p.add_changed(region({R{1, 1, 1, 1}}));
    sent_record s;
    s.sent_lossy = region({R{1, 1, 1, 1}});
    Region result;
    p.commit_sent(result, s);
    p.clear();
    EXPECT_TRUE(p.batches.empty());
    EXPECT_TRUE(p.changed.empty());
    EXPECT_TRUE(p.lossy.empty());
}

TEST(ChangeTracker, UpdateIsClipped) {
    tracker_at t;
    t.add_changed(region({R{0, 0, 100, 100}}));
    update_info u;
    ASSERT_TRUE(t.take_update(u, region({R{50, 50, 100, 100}})));
    EXPECT_TRUE(same(u.changed, region({R{50, 50, 50, 50}})));
    EXPECT_FALSE(t.take_update(u, region({R{500, 500, 10, 10}})));
}
