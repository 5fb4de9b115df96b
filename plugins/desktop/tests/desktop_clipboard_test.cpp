// The CLIPBOARD selection both ways: the viewer's text is what local
// programs paste, and a local copy reaches the viewer once, with no echo of
// our own write.
#include <gtest/gtest.h>

#include "plugins/desktop/tests/driver_support.h"
#include "plugins/desktop/tests/x_watch.h"

namespace {

using namespace desktop_test;

struct clipboard_change {
    bool changed;
    std::string text;
};

clipboard_change next_grab(desktop::linux_driver& d) {
    tovu::refc_obj<vexa::desktop_frame> f = d.grab(0, nullptr);
    return clipboard_change{f->clipboard_tracker::changed, f->text};
}

TEST(desktop_clipboard, text_goes_both_ways_once_without_echo) {
    xvfb x;
    ASSERT_TRUE(x.up());
    x_watch root(x);
    // Each copy serves its text until the next takes the clipboard.
    clipboard_copy before(x, "there before");
    ASSERT_TRUE(root.wait([&] { return x.clipboard() == "there before"; }));
    auto d = make_driver(x);
    d->select_monitor("");
    // What was on the clipboard before sharing began is not news.
    EXPECT_FALSE(next_grab(*d).changed);

    d->set_clipboard_text("from the viewer \xe2\x82\xac");
    EXPECT_EQ("from the viewer \xe2\x82\xac", x.clipboard());
    EXPECT_FALSE(next_grab(*d).changed);

    clipboard_copy local(x, "copied locally");
    clipboard_change c{false, ""};
    EXPECT_TRUE(root.wait([&] { return (c = next_grab(*d)).changed; }));
    EXPECT_EQ("copied locally", c.text);
    EXPECT_FALSE(next_grab(*d).changed);
    // The same text copied again moves the count but is no change: the next
    // change the driver reports is the copy after it, which it can only see
    // once it has seen the same text's.
    clipboard_copy again(x, "copied locally");
    ASSERT_TRUE(local.replaced());
    clipboard_copy later(x, "copied later");
    ASSERT_TRUE(again.replaced());
    EXPECT_TRUE(root.wait([&] { return (c = next_grab(*d)).changed; }));
    EXPECT_EQ("copied later", c.text);
    EXPECT_FALSE(next_grab(*d).changed);

    d->set_clipboard_text("x");
    EXPECT_FALSE(next_grab(*d).changed);
    EXPECT_EQ("x", x.clipboard());
    d->stop();
}

TEST(desktop_clipboard, the_viewing_sides_driver_is_the_displays_clipboard) {
    xvfb x;
    ASSERT_TRUE(x.up());
    x_watch root(x);
    clipboard_copy before(x, "there before");
    ASSERT_TRUE(root.wait([&] { return x.clipboard() == "there before"; }));
    desktop::install_x11_clipboard_driver(x.display());
    tovu::refc_obj<vexa::clipboard_driver> c = vexa::create_clipboard_driver();
    vexa::set_clipboard_driver_factory(nullptr);
    std::string text;
    EXPECT_FALSE(c->get_changed_text(text));
    c->set_text("from the sharing side");
    EXPECT_EQ("from the sharing side", x.clipboard());
    EXPECT_FALSE(c->get_changed_text(text));
    clipboard_copy viewer(x, "copied on the viewer");
    EXPECT_TRUE(root.wait([&] { return c->get_changed_text(text); }));
    EXPECT_EQ("copied on the viewer", text);
    EXPECT_FALSE(c->get_changed_text(text));
}

}  // namespace
