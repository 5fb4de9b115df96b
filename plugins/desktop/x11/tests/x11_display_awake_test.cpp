// Keeping a display awake with several holders: the settings come back when
// the last one lets go, and a record left by holders that died restores what
// they found, not what they left.
#include <gtest/gtest.h>
#include <unistd.h>

#include "plugins/desktop/x11/display_awake.h"
#include "plugins/desktop/tests/xvfb_support.h"

namespace {

using desktop_test::xvfb;

std::string saver_timeout(const xvfb& x) {
    return x.output("xset q | sed -n 's/^ *timeout: *\\([0-9]*\\).*/\\1/p'");
}

TEST(display_awake, settings_return_when_the_last_holder_lets_go) {
    xvfb x("64x64x24");
    ASSERT_TRUE(x.up());
    ASSERT_EQ(0, x.run("xset s 300 60"));
    auto first = platform::make_x11_display_awake(x.display());
    ASSERT_TRUE(first);
    EXPECT_EQ("0\n", saver_timeout(x));
    auto second = platform::make_x11_display_awake(x.display());
    first.reset();
    EXPECT_EQ("0\n", saver_timeout(x)) << "the second holder still streams";
    // A sweep finds a living holder and leaves the settings alone.
    platform::sweep_x11_display_awake(x.display());
    EXPECT_EQ("0\n", saver_timeout(x));
    second.reset();
    EXPECT_EQ("300\n", saver_timeout(x));
    EXPECT_EQ(std::string::npos, x.output("xprop -root").find("_VELMORA_DISPLAY_AWAKE"));
}

TEST(display_awake, a_record_of_dead_holders_restores_what_they_found) {
    xvfb x("64x64x24");
    ASSERT_TRUE(x.up());
    // A holder that died left the saver off and its record (window 12345
    // does not exist, nor process 99999999).
    ASSERT_EQ(0, x.run("xset s 0 60 && xprop -root -f _VELMORA_DISPLAY_AWAKE 32i "
                       "-set _VELMORA_DISPLAY_AWAKE '300, 60, 1, 1, 0, 12345, 99999999'"));
    {
        auto holder = platform::make_x11_display_awake(x.display());
        ASSERT_TRUE(holder);
        EXPECT_EQ("0\n", saver_timeout(x));
    }
    EXPECT_EQ("300\n", saver_timeout(x));
    // The sweep alone does the same.
    ASSERT_EQ(0, x.run("xset s 0 60 && xprop -root -f _VELMORA_DISPLAY_AWAKE 32i "
                       "-set _VELMORA_DISPLAY_AWAKE '420, 60, 1, 1, 0, 12345, 99999999'"));
    platform::sweep_x11_display_awake(x.display());
    EXPECT_EQ("420\n", saver_timeout(x));
}

TEST(display_awake, a_sweep_for_an_ended_process_does_not_wait_for_the_server) {
    xvfb x("64x64x24");
    ASSERT_TRUE(x.up());
    ASSERT_EQ(0, x.run("xset s 300 60"));
    // Our own holder stands for a process the caller saw end.
    auto holder = platform::make_x11_display_awake(x.display());
    platform::sweep_x11_display_awake(x.display(), int(getpid()) + 1);
    EXPECT_EQ("0\n", saver_timeout(x));
    platform::sweep_x11_display_awake(x.display(), int(getpid()));
    EXPECT_EQ("300\n", saver_timeout(x));
    holder.reset();
    EXPECT_EQ("300\n", saver_timeout(x));
}

TEST(display_awake, an_unreachable_display_changes_nothing) {
    EXPECT_FALSE(platform::make_x11_display_awake(":9999"));
    platform::sweep_x11_display_awake(":9999");
}

}  // namespace
