#include "common/notification.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/url.h"

namespace {

using velmora_test::read_file;
using velmora_test::temp_dir;

TEST(Notification, NoArgumentsWritesNothing) {
    auto sink = velmora::create_notification({"velmora", "--other", "x"});
    ASSERT_TRUE(sink);
    EXPECT_FALSE(sink->slot_enabled());
    sink->report_state(1, 2);
    sink->notify_slot({{"status", "x"}});
}

TEST(Notification, FileAndSlotLines) {
    temp_dir dir;
    const std::string file = dir / "n.d", slot = dir / "s1";
    {
        auto sink = velmora::create_notification(
            {"velmora", "--notification-file", file, "--notification-slot",
             "name=" + urlencode(slot, urlencode_strict, true) + "&user=x"});
        EXPECT_TRUE(sink->slot_enabled());
        const std::string pid = std::to_string(getpid());
        EXPECT_TRUE(std::regex_match(read_file(slot),
                                     std::regex("pid=" + pid + "&status=start&time=[0-9]+&user=x\n")))
            << read_file(slot);
        sink->report_state(1, 123456);
        sink->notify_slot({{"status", "stop"}, {"user", "y"}, {"code", "a b"}});
        EXPECT_TRUE(std::regex_match(
            read_file(slot),
            std::regex("code=a\\+b&pid=" + pid + "&status=stop&time=[0-9]+&user=x\n")))
            << read_file(slot);
        sink->report_state(0, 0);
        EXPECT_EQ(read_file(file), "1 123456\n0 0\n");
    }
    EXPECT_EQ(read_file(file), "1 123456\n0 0\n0 0\n");
    EXPECT_NE(read_file(slot).find("status=quit"), std::string::npos);
}

TEST(Notification, SlotWithoutNameOrUnopenableEndsTheScan) {
    temp_dir dir;
    auto a = velmora::create_notification(
        {"--notification-slot", "user=x", "--notification-file", dir / "late"});
    EXPECT_FALSE(a->slot_enabled());
    EXPECT_FALSE(velmora_test::exists(dir / "late"));
    auto b = velmora::create_notification(
        {"--notification-slot", "name=" + dir / "no/such/dir/s"});
    EXPECT_FALSE(b->slot_enabled());
    auto c = velmora::create_notification({"--notification-file", dir / "no/such/f"});
    c->report_state(1, 1);
}

TEST(Notification, ConcurrentReportsKeepLinesWhole) {
    temp_dir dir;
    const std::string file = dir / "n.d";
    {
        auto sink = velmora::create_notification(
            {"--notification-file", file, "--notification-slot", "name=" + dir / "s"});
        std::vector<std::thread> threads;
        for (int t = 1; t <= 4; ++t)
            threads.emplace_back([&sink, t] {
                for (int i = 0; i < 200; ++i) {
                    sink->report_state(t, i);
                    sink->notify_slot({{"status", "connected"}});
                }
            });
        for (auto& t : threads)
            t.join();
    }
    const auto lines = velmora_test::split_lines(read_file(file));
    EXPECT_EQ(lines.size(), 801u);
    for (const std::string& l : lines)
        EXPECT_TRUE(std::regex_match(l, std::regex("[0-9]+ [0-9]+"))) << l;
}

}  // namespace
