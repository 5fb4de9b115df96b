// The driver's own rules over scripted sources: monitor choice, the two
// capture kinds, mouse buttons and wheel, cursor changes and the clipboard
// change count.
#include <gtest/gtest.h>

#include "plugins/desktop/tests/fake_sources.h"

namespace {

using namespace desktop_test;

// One driver goes through the whole sequence, so each step builds on the pixels, the settings and
// the selected monitor left by the step before. Every grab also uses up the pending change: a grab
// whose result is dropped is there to clear earlier damage, so that the next one reports a single
// paint.
TEST(desktop_driver, selecting_monitors_and_the_two_capture_kinds) {
    fake_desktop d;
    EXPECT_EQ(1, d.screen->enumerations);
    d.driver->select_monitor("");
    // The count is already 1 from setting up the fake, and the driver already holds this name.
    EXPECT_EQ(1, d.screen->enumerations);  // the same name: no new enumeration
    tovu_abi::Rect r;
    ASSERT_TRUE(d.driver->get_format(&r, nullptr));
    EXPECT_EQ(96, r.width);
    auto f = d.driver->grab(0, nullptr);
    EXPECT_EQ(6u, f->capture_kind);
    // The first grab has no earlier frame to compare with, so the full 96 by 32 desktop counts as
    // changed.
    EXPECT_TRUE(f->change_tracker::changed.equals(vexa::Region(tovu_abi::Rect{0, 0, 96, 32})));

    d.driver->select_monitor("monitor:B");
    ASSERT_TRUE(d.driver->get_format(&r, nullptr));
    EXPECT_EQ(64, r.x);
    // Takes up whatever the switch of monitor brings, so that the paint below is the only change
    // in the next grab.
    d.driver->grab(0, nullptr);
    // Painted in desktop coordinates: monitor:B starts at x 64, so 70 becomes 6 in the frame.
    d.screen->paint(tovu_abi::Rect{70, 4, 2, 2}, 0xABCDEF);
    f = d.driver->grab(0, nullptr);
    // Frame coordinates: the monitor's origin taken off.
    EXPECT_TRUE(f->change_tracker::changed.equals(vexa::Region(tovu_abi::Rect{6, 4, 2, 2})));
    int32_t stride;
    const uint8_t* px = f->get_buffer(&stride);
    uint32_t v;
    // Row 4, column 6 at four bytes a pixel: the top left corner of the painted square.
    memcpy(&v, px + 4 * size_t(stride) + 6 * 4, 4);
    EXPECT_EQ(0xABCDEFu, v);
    const uint64_t copied = d.driver->copied_bytes.load();
    f = d.driver->grab(0, nullptr);
    EXPECT_TRUE(f->change_tracker::changed.empty());
    // With no damage a grab must not copy at all, not merely report an empty region.
    EXPECT_EQ(copied, d.driver->copied_bytes.load());
    // Damage that brings the pixels already there is no change; of a report
    // only the rows that differ are.
    d.screen->paint(tovu_abi::Rect{70, 4, 2, 2}, 0xABCDEF);
    EXPECT_TRUE(d.driver->grab(0, nullptr)->change_tracker::changed.empty());
    // Covers rows 2 to 5, of which 4 and 5 already hold this colour, so only rows 2 and 3 are
    // reported.
    d.screen->paint(tovu_abi::Rect{70, 2, 2, 4}, 0xABCDEF);
    f = d.driver->grab(0, nullptr);
    EXPECT_TRUE(f->change_tracker::changed.equals(vexa::Region(tovu_abi::Rect{6, 2, 2, 2})));

    // Either kind copies just the changed rectangles; the frame keeps the
    // pixels of earlier changes around them.
    for (const uint32_t kind : {0u, 1u}) {
        vexa::encoder_settings s = d.driver->settings;
        s.desktop_driver = kind;
        d.driver->set_settings(s);
        // Puts the marker pixels in place and lets a grab absorb them, along with any effect of
        // the new settings, before the byte counter is read.
        d.screen->paint(tovu_abi::Rect{70, 4, 2, 2}, 0xABCDEF);
        d.driver->grab(0, nullptr);
        const uint64_t before = d.driver->copied_bytes.load();
        // Differs for each kind, because painting the colour of the previous round again would be
        // no change.
        const uint32_t colour = 0x123456 + kind;
        d.screen->paint(tovu_abi::Rect{64, 0, 3, 2}, colour);
        f = d.driver->grab(0, nullptr);
        EXPECT_EQ(kind ? 2u : 6u, f->capture_kind);
        // Three columns by two rows at four bytes each: 24 bytes, however large the frame is.
        EXPECT_EQ(before + 3 * 2 * 4, d.driver->copied_bytes.load()) << "kind " << kind;
        px = f->get_buffer(&stride);
        // Pixel (1, 0) lies inside the new paint; (6, 4), read next, lies outside it and must
        // still show the marker.
        memcpy(&v, px + 4, 4);
        EXPECT_EQ(colour, v) << "kind " << kind;
        memcpy(&v, px + 4 * size_t(stride) + 6 * 4, 4);
        EXPECT_EQ(0xABCDEFu, v) << "kind " << kind;
    }

    // A reconfiguration that loses the monitor captures the whole desktop.
    d.screen->list.pop_back();
    // The monitor is taken off the list first, so a driver that enumerates during these calls no
    // longer finds it.
    d.screen->reconfigure(true);
    d.screen->reconfigure(false);
    ASSERT_TRUE(d.driver->get_format(&r, nullptr));
    EXPECT_EQ(0, r.x);
    // The origin goes back from 64 to 0, and the desktop is now 64 wide instead of 96.
    EXPECT_EQ(64, r.width);
    d.driver->stop();
}

// Compares the complete event list, so an extra event fails a row as surely as a missing one. Bits
// 1, 2 and 4 are the left, middle and right buttons, and swapping exchanges the last two; 8 and 16
// are the wheel's two directions, so 24 gives one step each way and no "at" entry.
TEST(desktop_driver, mouse_buttons_follow_the_tables_and_the_wheel_posts_no_buttons) {
    struct row {
        bool swap;
        int32_t buttons;
        std::vector<std::string> events;
    };
    const row rows[] = {
        {false, 1, {"at 10,20 L"}},
        {false, 2, {"at 10,20 M"}},
        {false, 4, {"at 10,20 R"}},
        {true, 2, {"at 10,20 R"}},
        {true, 4, {"at 10,20 M"}},
        {false, 8, {"wheel 1"}},
        {false, 24, {"wheel 1", "wheel -1"}},
    };
    for (const auto& r : rows) {
        // A new desktop for each row, so that no button held by one row shows up in the next.
        fake_desktop d;
        d.driver->select_monitor("");
        vexa::encoder_settings s = d.driver->settings;
        s.swap_mouse23_buttons = r.swap;
        d.driver->set_settings(s);
        // Drops anything the set-up posted, leaving just what mouse_event causes.
        d.input->events.clear();
        d.driver->mouse_event(r.buttons, tovu_abi::Point{10, 20});
        EXPECT_EQ(r.events, d.input->events) << r.buttons << (r.swap ? " swapped" : "");
        d.driver->stop();
    }
}

TEST(desktop_driver, a_new_cursor_is_reported_once_even_with_the_same_size_and_hot_spot) {
    fake_desktop d;
    d.driver->select_monitor("");
    auto f = d.driver->grab(0, nullptr);
    EXPECT_TRUE(f->cursor_changed);
    EXPECT_TRUE(f->position_changed);
    f = d.driver->grab(0, nullptr);
    EXPECT_FALSE(f->cursor_changed);
    EXPECT_FALSE(f->position_changed);
    // Serial 2 comes with a new picture; the later call changes the serial alone, which shows that
    // the pictures themselves are compared.
    d.cursor->set(8, 8, 2, 0xFF0000FF);
    EXPECT_TRUE(d.driver->grab(0, nullptr)->cursor_changed);
    // A new serial with the same picture is no change.
    d.cursor->set(8, 8, 3, 0xFF0000FF);
    EXPECT_FALSE(d.driver->grab(0, nullptr)->cursor_changed);
    d.driver->stop();
}

TEST(desktop_driver, clipboard_changes_are_reported_once_and_our_own_writes_never) {
    fake_desktop d;
    d.driver->select_monitor("");
    // What the clipboard held before the first grab is not reported as a change.
    EXPECT_FALSE(d.driver->grab(0, nullptr)->clipboard_tracker::changed);
    d.clipboard->copy("local");
    auto f = d.driver->grab(0, nullptr);
    EXPECT_TRUE(f->clipboard_tracker::changed);
    EXPECT_EQ("local", f->text);
    // Copying the text already reported is not a second change.
    d.clipboard->copy("local");
    EXPECT_FALSE(d.driver->grab(0, nullptr)->clipboard_tracker::changed);
    d.driver->set_clipboard_text("v");
    EXPECT_EQ("v", d.clipboard->content);
    // The driver's own write reached the clipboard but must not come back as a local change.
    EXPECT_FALSE(d.driver->grab(0, nullptr)->clipboard_tracker::changed);
    // A local copy after the driver's own write is reported again, so the suppression does not
    // outlast that write.
    d.clipboard->copy("");
    f = d.driver->grab(0, nullptr);
    EXPECT_TRUE(f->clipboard_tracker::changed);
    EXPECT_EQ("", f->text);
    d.driver->stop();
}

}  // namespace
