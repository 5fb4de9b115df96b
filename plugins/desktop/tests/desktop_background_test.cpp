// The plain background while sharing: the per-user step over scripted
// screens (pictures, stored list, active flag, marker bytes), the holds that
// count drivers of one process, and the marker's safety.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/desktop/driver/background.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/files.h"
#include "platform/sysroot.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/desktop/tests/xvfb_support.h"

namespace {

using velmora_test::scoped_env;
using velmora_test::temp_dir;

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
    std::vector<std::string> pictures;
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
        grey = platform::system_path(desktop::grey_picture);
        ASSERT_EQ(0, system(("mkdir -p " + velmora_test::quote(tovu::dirname(grey))).c_str()));
        for (const std::string& p : {grey, a, b})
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
    std::string grey, a = root.path() + "/a.png", b = root.path() + "/b.png";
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
    velmora_test::write_file(grey + ".keep", "");
    ASSERT_EQ(0, unlink(grey.c_str()));
    scripted_screens s({a, b});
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

TEST_F(background, holds_of_one_process_replace_once_and_restore_after_the_last) {
    desktop_test::xvfb x("64x64x24");
    ASSERT_TRUE(x.up());
    scoped_env display("DISPLAY", x.display().c_str());
    // The display's one screen shows a.
    std::string error;
    ASSERT_TRUE(platform::make_desktop_pictures()->set_picture(0, a, error)) << error;
    auto shown = [] { return platform::make_desktop_pictures()->picture(0); };
    desktop::background_users users;
    velmora_test::log_capture log;
    {
        desktop::bg_hold first(&users), second(&users);
        first.take();
        first.take();
        second.take();
        EXPECT_EQ(1u, log.count("mac_optimize: removing background"));
        EXPECT_EQ(grey, shown());
        EXPECT_EQ("0101", marker());
        first.drop();
        EXPECT_EQ(grey, shown());
    }
    EXPECT_EQ(a, shown());
    EXPECT_EQ("00", marker());
    // Set, cleared, set: removed, restored, removed.
    desktop::bg_hold h(&users);
    h.take();
    EXPECT_EQ("0101", marker());
    h.drop();
    EXPECT_EQ("00", marker());
    h.take();
    EXPECT_EQ("0101", marker());
    EXPECT_EQ(grey, shown());
}

}  // namespace
