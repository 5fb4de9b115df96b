// The plain background while sharing: the per-user step over scripted
// screens (pictures, stored list, active flag, marker bytes), the holds that
// count drivers of one process, and the marker's safety.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "plugins/desktop/driver/background.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/files.h"
#include "platform/sysroot.h"
#include "plugins/desktop/x11/desktop_pictures.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/desktop/tests/root_pixmap.h"
#include "plugins/desktop/tests/xvfb_support.h"

namespace {

using velmora_test::scoped_env;
using velmora_test::temp_dir;

// What a scripted screen shows while plain.
const char* const plain = "(plain)";

// Screens whose pictures the test sets; a path must exist to be shown.
class scripted_screens : public platform::desktop_pictures {
public:
    explicit scripted_screens(std::vector<std::string> p) : pictures(std::move(p)) {}
    size_t screen_count() override { return pictures.size(); }
    std::string picture(size_t i) override { return pictures.at(i); }
    bool set_picture(size_t i, const std::string& path, std::string& error) override {
        if (!path.empty() && !velmora_test::exists(path)) {
            error = "no such file";
            return false;
        }
        pictures.at(i) = path;
        return true;
    }
    bool set_plain(size_t i, std::string& error) override {
        if (plain_fails) {
            error = "refused";
            return false;
        }
        pictures.at(i) = plain;
        return true;
    }
    std::vector<std::string> pictures;
    bool plain_fails = false;
};

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class background : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& p : {a, b})
            velmora_test::write_file(p, "png");
    }
    std::string marker() {
        return velmora_test::exists(desktop::marker_path()) ? hex(velmora_test::read_file(desktop::marker_path()))
                                                             : "missing";
    }
    std::vector<std::string> stored() {
        std::string v = xstd::get_config_string_ex(xstd::storage_user, desktop::backgrounds_key);
        std::vector<std::string> list;
        tovu_packet<std::vector<std::string>>::pop(v, list);
        return list;
    }
    std::string active() { return xstd::get_config_string_ex(xstd::storage_user, desktop::active_key); }

    temp_dir home, runtime, root;
    scoped_env home_env{"HOME", home.path().c_str()}, runtime_env{"XDG_RUNTIME_DIR", runtime.path().c_str()},
        root_env{"VELMORA_SYSROOT", root.path().c_str()};
    std::string grey = plain, a = root.path() + "/a.png", b = root.path() + "/b.png";
};

TEST_F(background, two_screens_turn_grey_and_come_back) {
    scripted_screens s({a, b});
    desktop::mac_optimize(false, s);
    EXPECT_EQ((std::vector<std::string>{grey, grey}), s.pictures);
    EXPECT_EQ((std::vector<std::string>{a, b}), stored());
    EXPECT_EQ("1", active());
    EXPECT_EQ("0101", marker());
    EXPECT_EQ(0600, velmora_test::mode_of(desktop::marker_path()));
    EXPECT_EQ(runtime.path() + "/velmora", tovu::dirname(desktop::marker_path()));

    desktop::mac_optimize(true, s);
    EXPECT_EQ((std::vector<std::string>{a, b}), s.pictures);
    EXPECT_EQ("0", active());
    EXPECT_EQ("00", marker());
}

TEST_F(background, more_screens_than_stored_pictures_take_the_last_one) {
    scripted_screens two({a, b});
    desktop::mac_optimize(false, two);
    scripted_screens three({grey, grey, grey});
    velmora_test::log_capture log;
    desktop::mac_optimize(true, three);
    EXPECT_EQ((std::vector<std::string>{a, b, b}), three.pictures);
    EXPECT_TRUE(log.has("mac_optimize: display count mismatch, have 3 screens with 2 backgrounds"));
    EXPECT_TRUE(log.has("replacing non existing backgrounds with the one from the last screen"));
}

TEST_F(background, a_picture_that_cannot_be_set_is_logged_and_the_rest_goes_on) {
    scripted_screens s({a, b});
    s.plain_fails = true;
    velmora_test::log_capture log;
    desktop::mac_optimize(false, s);
    EXPECT_EQ((std::vector<std::string>{a, b}), s.pictures);
    EXPECT_EQ(2u, log.count("failed to set gray background for screen"));
    EXPECT_EQ("0101", marker()) << "counted all the same";
}

TEST_F(background, counts_only_where_the_state_does_not_match) {
    scripted_screens s({a});
    // A release with nobody counted and nothing replaced: -1.
    desktop::mac_optimize(true, s);
    EXPECT_EQ((std::vector<std::string>{a}), s.pictures);
    EXPECT_EQ("0181", marker());
    // Replaced by a process that ended and whose marker went: the next
    // holder only counts, its release restores.
    ASSERT_EQ(0, unlink(desktop::marker_path().c_str()));
    desktop::mac_optimize(false, s);
    ASSERT_EQ(0, unlink(desktop::marker_path().c_str()));
    scripted_screens later({grey});
    desktop::mac_optimize(false, later);
    EXPECT_EQ("0101", marker());
    desktop::mac_optimize(true, later);
    EXPECT_EQ((std::vector<std::string>{a}), later.pictures);
    EXPECT_EQ("00", marker());
}

TEST_F(background, without_screens_nothing_counts_as_replaced) {
    scripted_screens none({});
    desktop::mac_optimize(false, none);
    EXPECT_EQ("", active());
    EXPECT_EQ("0101", marker());
    // So the release counts down instead of giving up for good.
    desktop::mac_optimize(true, none);
    EXPECT_EQ("00", marker());
}

TEST_F(background, the_marker_never_follows_a_planted_link) {
    const std::string victim = root.path() + "/victim";
    velmora_test::write_file(victim, "precious");
    ASSERT_EQ(0, symlink(victim.c_str(), desktop::marker_path().c_str()));
    velmora_test::log_capture log;
    EXPECT_EQ(0, desktop::current_active_bg_count());
    desktop::modify_active_bg_count(false);
    EXPECT_EQ("precious", velmora_test::read_file(victim));
    EXPECT_TRUE(log.has("current_active_bg_count: failed to get active sessions count"));
    EXPECT_TRUE(log.has("modify_active_bg_count: failed to write active sessions count: "));
}

// What the X root shows: the pixmap _XROOTPMAP_ID names and the colour of
// every pixel ("mixed" when they differ).
std::string root_shows(const desktop_test::xvfb& x) {
    desktop_test::root_link link(x.display());
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    if (!x.root_pixels(px, &w, &h) || px.empty())
        return "no picture";
    char buf[64];
    snprintf(buf, sizeof buf, "%#x %06x", link.property("_XROOTPMAP_ID"), px[0]);
    for (uint32_t p : px)
        if (p != px[0])
            return std::string(buf) + " mixed";
    return buf;
}

std::string pixmap_shows(uint32_t pixmap, uint32_t rgb) {
    char buf[64];
    snprintf(buf, sizeof buf, "%#x %06x", pixmap, rgb);
    return buf;
}

class root_background : public background {
protected:
    void SetUp() override {
        background::SetUp();
        ASSERT_TRUE(x.up());
        own = desktop_test::set_root_pixmap(x.display(), 0xc02010);
        ASSERT_NE(0u, own);
        ASSERT_EQ(pixmap_shows(own, 0xc02010), root_shows(x));
    }
    // Plain: a pixmap of our own in the plain colour, named by both
    // properties.
    void expect_plain() {
        desktop_test::root_link link(x.display());
        const uint32_t shown = link.property("_XROOTPMAP_ID");
        EXPECT_NE(own, shown);
        EXPECT_EQ(shown, link.property("ESETROOT_PMAP_ID"));
        EXPECT_EQ(pixmap_shows(shown, platform::plain_colour), root_shows(x));
        EXPECT_TRUE(link.exists(own)) << "the user's pixmap is kept while plain";
    }
    void expect_own() {
        desktop_test::root_link link(x.display());
        EXPECT_EQ(pixmap_shows(own, 0xc02010), root_shows(x));
        EXPECT_EQ(own, link.property("ESETROOT_PMAP_ID"));
        EXPECT_EQ(0u, link.property("_VELMORA_PLAIN_PMAP")) << "the plain pixmap is freed";
    }
    desktop_test::xvfb x{"64x64x24"};
    scoped_env display{"DISPLAY", x.display().c_str()};
    uint32_t own = 0;
};

TEST_F(root_background, holds_of_one_process_replace_once_and_restore_after_the_last) {
    desktop::background_users users;
    velmora_test::log_capture log;
    {
        desktop::bg_hold first(&users), second(&users);
        first.take();
        first.take();
        second.take();
        EXPECT_EQ(1u, log.count("mac_optimize: removing background"));
        expect_plain();
        EXPECT_EQ("0101", marker());
        first.drop();
        expect_plain();
    }
    expect_own();
    EXPECT_EQ("00", marker());
    // Set, cleared, set: removed, restored, removed.
    desktop::bg_hold h(&users);
    h.take();
    EXPECT_EQ("0101", marker());
    h.drop();
    EXPECT_EQ("00", marker());
    expect_own();
    h.take();
    EXPECT_EQ("0101", marker());
    expect_plain();
}

// Run by the test below in a process of its own: takes the plain background
// in the parent's folders and holds it until killed.
TEST(background_child, DISABLED_holds_until_killed) {
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
        const char* v = getenv((std::string("PARENT_") + name).c_str());
        ASSERT_TRUE(v) << name;
        setenv(name, v, 1);
    }
    desktop::background_users users;
    desktop::bg_hold h(&users);
    h.take();
    printf("held\n");
    fflush(stdout);
    pause();
}

TEST_F(root_background, a_holder_killed_while_plain_is_restored_at_the_next_start) {
    {
        velmora_test::child::options o;
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"})
            o.env.push_back(std::string("PARENT_") + name + "=" + getenv(name));
        velmora_test::child holder({"/proc/self/exe", "--gtest_filter=background_child.DISABLED_holds_until_killed",
                                    "--gtest_also_run_disabled_tests"},
                                   o);
        ASSERT_TRUE(holder.heard("held"));
        expect_plain();
        holder.stop(SIGKILL);
    }
    // The plain pixmap outlives the process, and so does its count.
    expect_plain();
    EXPECT_EQ("0101", marker());
    velmora_test::log_capture log;
    desktop::background_users next;
    expect_own();
    EXPECT_EQ("00", marker());
    EXPECT_EQ("0", active());
    EXPECT_TRUE(log.has("no live holder of the plain background but count 1"));
    // And sharing goes on as usual.
    desktop::bg_hold h(&next);
    h.take();
    expect_plain();
    h.drop();
    expect_own();
}

TEST_F(root_background, a_root_without_pixmap_gets_the_default_back) {
    {
        desktop_test::root_link link(x.display());
        xcb_delete_property(link.c, link.screen->root, link.atom("_XROOTPMAP_ID"));
        xcb_delete_property(link.c, link.screen->root, link.atom("ESETROOT_PMAP_ID"));
        free(xcb_get_input_focus_reply(link.c, xcb_get_input_focus(link.c), nullptr));
    }
    velmora_test::log_capture log;
    std::unique_ptr<platform::desktop_pictures> screens = platform::make_desktop_pictures();
    const std::string saved = screens->picture(0);
    std::string error;
    ASSERT_TRUE(screens->set_plain(0, error)) << error;
    desktop_test::root_link link(x.display());
    EXPECT_EQ(0u, link.property("ESETROOT_PMAP_ID")) << "not set where it was not";
    EXPECT_EQ(pixmap_shows(link.property("_XROOTPMAP_ID"), platform::plain_colour), root_shows(x));
    ASSERT_TRUE(screens->set_picture(0, saved, error)) << error;
    EXPECT_TRUE(log.has("no root pixmap was saved; the root shows the default background"));
    EXPECT_EQ(0u, link.property("_XROOTPMAP_ID"));
    EXPECT_EQ(std::string::npos, root_shows(x).find(" 404040")) << "the server's default: " << root_shows(x);
    EXPECT_FALSE(screens->set_picture(0, "/some/picture.png", error));
}

std::string gnome(const char* key) {
    return velmora_test::run(std::string("gsettings get org.gnome.desktop.background ") + key);
}

TEST_F(root_background, gnome_background_turns_plain_and_comes_back) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.background", TRUE) : nullptr;
    if (!schema)
        GTEST_SKIP() << "no org.gnome.desktop.background schema (gsettings-desktop-schemas)";
    g_settings_schema_unref(schema);
    GSettings* g = g_settings_new("org.gnome.desktop.background");
    ASSERT_TRUE(g_settings_set_string(g, "primary-color", "#123456"));
    ASSERT_TRUE(g_settings_set_value(g, "picture-options", g_variant_new_string("zoom")));
    g_settings_sync();
    g_object_unref(g);
    ASSERT_EQ("'#123456'\n", gnome("primary-color"));
    desktop::background_users users;
    {
        desktop::bg_hold h(&users);
        h.take();
        EXPECT_EQ("'#404040'\n", gnome("primary-color"));
        EXPECT_EQ("'none'\n", gnome("picture-options"));
        expect_plain();
    }
    EXPECT_EQ("'#123456'\n", gnome("primary-color"));
    EXPECT_EQ("'zoom'\n", gnome("picture-options"));
    expect_own();
}

}  // namespace
