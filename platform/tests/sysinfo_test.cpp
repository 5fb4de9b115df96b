/*
 * Feeds fixed texts in the formats of /proc and os-release to the parsers and compares the numbers
 * with ones worked out by hand, so the results do not depend on the machine. One step also reads
 * the live network interfaces. The last test checks how a path is placed under the configured
 * system root.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include "platform/sysroot.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::scoped_env;

// The three interface lines differ in their spacing: wlan0 has no blank after its colon, so the
// name has to end at the colon.
TEST(SysInfo, NetDevCountersAreSixtyFourBit) {
    const std::string text =
        "Inter-|   Receive                            |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets ...\n"
        "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       0          0\n"
        "  eth0: 18446744073709551000 444 0 0 0 0 0 0 5000000000 374 0 0 0 0 0 0\n"
        "wlan0:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
    std::vector<platform::interface_counters> list;
    ASSERT_TRUE(platform::parse_net_dev(text, list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "lo");
    EXPECT_EQ(list[1].name, "eth0");
    // This is 615 below the largest 64-bit value, so a signed or floating-point parse would not
    // return it exactly.
    EXPECT_EQ(list[1].received, 18446744073709551000ull);
    EXPECT_EQ(list[1].sent, 5000000000ull);   // above 4 GiB, unwrapped
    EXPECT_EQ(list[2].name, "wlan0");
    EXPECT_EQ(list[2].received, 1u);
    // Received is the first number after the name and sent is the ninth, hence 1 and 9.
    EXPECT_EQ(list[2].sent, 9u);

    // The live reader marks loopback interfaces.
    std::vector<platform::interface_counters> live;
    ASSERT_TRUE(platform::network_interfaces(live));
    for (const auto& c : live) {
        // A machine or sandbox without an interface called lo passes as well; the flag is checked
        // where there is one.
        if (c.name == "lo") {
            EXPECT_TRUE(c.loopback);
        }
    }
}

TEST(SysInfo, ProcStatTicksPerProcessor) {
    const std::string text =
        "cpu  100 5 50 1000 10 1 2 0 0 0\n"
        "cpu0 60 3 30 500 4 1 1 0 0 0\n"
        "cpu1 40 2 20 500\n"
        "intr 12345\n"
        "btime 1700000000\n";
    std::vector<platform::cpu_ticks> ticks;
    ASSERT_TRUE(platform::parse_proc_stat(text, ticks));
    // The summary line "cpu" without a number is left out, so two processors remain.
    ASSERT_EQ(ticks.size(), 2u);
    // user; system with interrupts; idle with I/O wait; nice left out.
    EXPECT_EQ(ticks[0].cpu, 0);
    EXPECT_EQ(ticks[0].user, 60);
    // cpu0 has 30 system ticks plus 1 and 1 for the two kinds of interrupt, which makes 32.
    EXPECT_EQ(ticks[0].system, 32);
    // 500 idle plus 4 waiting for I/O.
    EXPECT_EQ(ticks[0].idle, 504);
    EXPECT_EQ(ticks[1].cpu, 1);
    // The cpu1 line ends after four numbers, and the missing ones count as zero.
    EXPECT_EQ(ticks[1].system, 20);
    EXPECT_EQ(ticks[1].idle, 500);
}

TEST(SysInfo, MeminfoActiveAndWiredPages) {
    const std::string text =
        "MemTotal:       16384000 kB\n"
        "MemFree:         1000000 kB\n"
        "Active:          4096000 kB\n"
        "Unevictable:        4096 kB\n"
        "SUnreclaim:         8192 kB\n"
        "KernelStack:        4096 kB\n"
        "PageTables:         4096 kB\n";
    platform::vm_statistics vm;
    uint64_t total = 0;
    ASSERT_TRUE(platform::parse_meminfo(text, 4096, vm, &total));
    EXPECT_EQ(total, 16384000ull * 1024);
    // 4096000 kB in pages of 4 kB is 1024000 pages.
    EXPECT_EQ(vm.active_pages, 1024000u);
    // Wired is Unevictable, SUnreclaim, KernelStack and PageTables together: 4096 + 8192 + 4096 +
    // 4096 = 20480 kB, or 5120 pages.
    EXPECT_EQ(vm.wired_pages, 5120u);
    // A total alone is not enough, so the parse fails.
    EXPECT_FALSE(platform::parse_meminfo("MemTotal: 1 kB\n", 4096, vm, nullptr));
}

// Quotes of either kind and a carriage return are stripped. VERSION is a different key and must
// not be taken for VERSION_ID.
TEST(SysInfo, OsReleaseVersion) {
    struct row {
        const char* text;
        const char* version;
    };
    const row rows[] = {
        {"NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "12"},
        {"VERSION_ID='22.04'\r\n", "22.04"},
        {"VERSION_ID=10.11.6\n", "10.11.6"},
        {"VERSION=\"12 (bookworm)\"\n", ""},
        {"", ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(platform::parse_os_release_version(r.text), r.version) << r.text;
}

// An unset root, an empty one and "/" leave the path as it is. Otherwise slashes at the root's end
// are dropped and exactly one joins the two parts, also for a relative path.
TEST(SysInfo, SystemRoot) {
    struct row {
        const char* root;   // null: unset
        const char* path;
        const char* result;
    };
    const row rows[] = {
        {nullptr, "/etc/kandrel/", "/etc/kandrel/"},
        {"", "/etc/kandrel/", "/etc/kandrel/"},
        {"/", "/etc/kandrel/", "/etc/kandrel/"},
        {"/tmp/root", "/etc/kandrel/", "/tmp/root/etc/kandrel/"},
        {"/tmp/root//", "/etc/os-release", "/tmp/root/etc/os-release"},
        {"/tmp/root", "Library", "/tmp/root/Library"},
    };
    for (const row& r : rows) {
        scoped_env root("VELMORA_SYSROOT", r.root);
        EXPECT_EQ(platform::system_path(r.path), r.result) << (r.root ? r.root : "(unset)");
    }
}

}  // namespace
