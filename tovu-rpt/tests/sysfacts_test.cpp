/*
 * Compares what the system-facts calls return with independent sources: command-line tools, files
 * under /proc and /sys, a made-up os-release and hand-written CPU ticks. The helpers at the top
 * turn those sources into plain values for the tests. Figures that move between two readings are
 * given a tolerance or are bracketed by a reading before and one after the call. Some tests change
 * the process environment for a while and put it back, so they must not run beside other threads
 * that read it.
 */
#include "tovu-rpt/sysfacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <map>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"

// The last test points this at an array of its own for the length of one call.
extern char** environ;

namespace {

using velmora_test::read_file;
using velmora_test::run;
using velmora_test::split_lines;
using velmora_test::temp_dir;

// Strips newlines and spaces from the end only; leading blanks stay, which is why the CPU brand is
// trimmed again at its front.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Maps each name to its number. stoull skips the blanks after the colon and stops at the unit, so
// "MemTotal:   2048 kB" gives 2048.
std::map<std::string, uint64_t> meminfo_kb() {
    std::map<std::string, uint64_t> kb;
    for (const std::string& line : split_lines(read_file("/proc/meminfo"))) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            kb[line.substr(0, colon)] = std::stoull(line.substr(colon + 1));
    }
    return kb;
}

// /proc/net/dev: name -> (received, sent).
std::map<std::string, std::pair<uint64_t, uint64_t>> net_dev() {
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    for (const std::string& line : split_lines(read_file("/proc/net/dev"))) {
        // The two heading lines have no colon and are skipped here.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream in(line.substr(colon + 1));
        std::vector<uint64_t> f;
        uint64_t v;
        while (in >> v)
            f.push_back(v);
        // Field 0 is the bytes received and field 8 the bytes sent, after eight receive columns.
        // at() throws on a shorter line instead of reading past its end.
        out[name] = {f.at(0), f.at(8)};
    }
    return out;
}

bool is_loopback(const std::string& name) {
    const std::string flags = read_file("/sys/class/net/" + name + "/flags");
    // The flags file holds a hexadecimal number, and bit 0x8 marks loopback: 0x9 has it, 0x1003
    // does not. Without any flags text, the name decides.
    return !flags.empty() ? (std::stoul(flags, nullptr, 16) & 0x8) != 0 : name == "lo";
}

TEST(SystemFacts, NamesAndVersionsMatchTheSystemTools) {
    EXPECT_EQ(tovu::platform(), "mac");
    EXPECT_EQ(tovu::os_flavor(), "");
    EXPECT_EQ(tovu::hardware_threads(), std::stoi(run("nproc")));
    EXPECT_EQ(tovu::os_arch(), trimmed(run("uname -m")));
    EXPECT_EQ(tovu::run_uname("-r"), trimmed(run("uname -r")));
    EXPECT_EQ(tovu::osname(), trimmed(run("uname -s")) + " " + trimmed(run("uname -r")) + ", " +
                                  trimmed(run("uname -v")));
    // The child shell inherits this process's descriptor limit, so both sides see the same one.
    // The limit must be a number, as stoi throws on "unlimited".
    EXPECT_EQ(tovu::get_max_fds(), std::stoi(run("sh -c 'ulimit -n'")));

    std::vector<std::string> cpus;
    tovu::cpu_info(cpus);
    ASSERT_EQ(int(cpus.size()), tovu::hardware_threads());
    std::string brand = trimmed(run("grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2-"));
    // With no model name the brand is empty, and the comparison below then holds for every entry.
    brand.erase(0, brand.find_first_not_of(" \t"));
    // The brand string (when the system names one), maybe with the frequency.
    for (const std::string& c : cpus)
        EXPECT_EQ(c.compare(0, brand.size(), brand), 0) << c;
}

TEST(SystemFacts, OsVersionFromTheSystemRoot) {
    temp_dir root;
    ASSERT_EQ(mkdir((root / "etc").c_str(), 0755), 0);
    velmora_test::scoped_env sysroot("VELMORA_SYSROOT", root.path().c_str());
    struct row {
        const char* file;   // null: no os-release at all
        int major, minor, patch;
        const char* packed;
    };
    // Packed is major, minor and patch in one hexadecimal number, the lower two as two digits
    // each: 10.11.6 gives 0a, 0b, 06. Of 300.2.257 the low bytes remain, 300 - 256 = 44 = 0x2c and
    // 257 - 256 = 1, though the separate numbers stay whole. Missing parts count as 0, and a
    // missing version as 10.4.0.
    const row rows[] = {
        {"NAME=x\nVERSION_ID=\"10.11.6\"\n", 10, 11, 6, "0xa0b06"},
        {"VERSION_ID=10.9\n", 10, 9, 0, "0xa0900"},
        {"VERSION_ID='12'\n", 12, 0, 0, "0xc0000"},
        {"VERSION_ID=300.2.257\n", 300, 2, 257, "0x2c0201"},   // 8 bits each
        {"NAME=no version\n", 10, 4, 0, "0xa0400"},
        {nullptr, 10, 4, 0, "0xa0400"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.file ? r.file : "(none)");
        // Removes the previous row's file, so that the null row really finds none. On the first
        // row there is nothing to remove, and the failure is ignored.
        unlink((root / "etc/os-release").c_str());
        if (r.file)
            velmora_test::write_file(root / "etc/os-release", r.file);
        int major = -1, minor = -1;
        // The patch number is the return value; major and minor come back through the arguments,
        // which start at -1 to show that they were set.
        EXPECT_EQ(tovu::os_version_osx(major, minor), r.patch);
        EXPECT_EQ(major, r.major);
        EXPECT_EQ(minor, r.minor);
        EXPECT_EQ(tovu::os_version(), r.packed);
    }
}

TEST(SystemFacts, OsVersionOfThisSystem) {
    velmora_test::scoped_env sysroot("VELMORA_SYSROOT", nullptr);
    // The shell reads the file as a script, which takes off any quotes around the value.
    const std::string id = trimmed(run("sh -c '. /etc/os-release; echo $VERSION_ID'"));
    if (id.empty())
        GTEST_SKIP() << "no VERSION_ID";
    int major, minor;
    tovu::os_version_osx(major, minor);
    // stoi stops at the first dot, so "22.04" is compared as 22.
    EXPECT_EQ(major, std::stoi(id));
}

TEST(SystemFacts, DiskSpaceMatchesDfAndStat) {
    temp_dir dir;
    uint64_t free = 0, total = 0;
    tovu::disk_space(free, total, dir.path());
    EXPECT_EQ(total, std::stoull(trimmed(run("df -B1 --output=size '" + dir.path() + "' | tail -1"))));
    // The superuser may use every free block, others what is available.
    const std::string field = geteuid() == 0 ? "%f" : "%a";
    // Prints the block count and the block size, whose product is the free space in bytes.
    std::istringstream st(run("stat -f -c '" + field + " %S' '" + dir.path() + "'"));
    uint64_t blocks, size;
    st >> blocks >> size;
    const double expected = double(blocks) * double(size);
    EXPECT_NEAR(double(free), expected, 512.0 * 1024 * 1024);   // other writers meanwhile

    uint64_t here_free = 0, here_total = 0;
    tovu::disk_space(here_free, here_total, "");
    EXPECT_GT(here_total, 0u);
    try {
        tovu::disk_space(free, total, dir / "missing");
        ADD_FAILURE() << "no exception";
    } catch (const tovu::exception& e) {
        EXPECT_EQ(e.description(), ":Error in 'disk_space'");
    }
}

TEST(SystemFacts, MemoryStatus) {
    // The third value starts at 1, so finding 0 below proves that the call wrote it.
    uint64_t available = 1, total = 0, third = 1, page = 0;
    tovu::memory_status(available, total, third, page);
    auto kb = meminfo_kb();
    EXPECT_EQ(total, kb["MemTotal"] * 1024);
    EXPECT_EQ(page, uint64_t(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(third, 0u);
    // Free memory is neither active nor wired.
    EXPECT_LT(available, total);
    // Done in double because an unsigned difference would wrap when less than 256 MiB is free. The
    // slack covers memory taken between the two readings.
    EXPECT_GT(double(available), double(kb["MemFree"] * 1024) - 256.0 * 1024 * 1024);
}

TEST(SystemFacts, NetworkCountersOfEveryInterfaceButLoopback) {
    std::map<std::string, tovu::net_usage_stat> stats;
    // An entry already in the map must survive the call. It is erased before the counting, as it
    // is no interface.
    stats["kept-entry"] = tovu::net_usage_stat{1, 2};
    const auto before = net_dev();
    tovu::net_usage_stats(stats);
    const auto after = net_dev();
    EXPECT_EQ(stats["kept-entry"].received, 1u);
    stats.erase("kept-entry");
    size_t expected = 0;
    for (const auto& [name, counters] : after) {
        if (is_loopback(name)) {
            EXPECT_FALSE(stats.count(name)) << name;
            continue;
        }
        ++expected;
        ASSERT_TRUE(stats.count(name)) << name;
        // The counters only grow, so the call's value must lie between the two readings. at()
        // throws if an interface appeared after the first one.
        EXPECT_GE(stats[name].received, before.at(name).first);
        EXPECT_LE(stats[name].received, counters.first);
        EXPECT_GE(stats[name].sent, before.at(name).second);
        EXPECT_LE(stats[name].sent, counters.second);
    }
    // Catches entries for names that the system does not list.
    EXPECT_EQ(stats.size(), expected);
}

TEST(SystemFacts, UptimeAndLocalTime) {
    std::istringstream in(read_file("/proc/uptime"));
    double since_boot;
    in >> since_boot;
    EXPECT_NEAR(double(tovu::uptime()), since_boot, 2.0);

    tm t{};
    tovu::localtime(t, 0);
    // Time 0 is still 1969 west of Greenwich, so tm_year may be 69 or 70.
    EXPECT_GE(t.tm_year, 69);
    try {
        // The year of this time does not fit the int tm_year, so the conversion has to fail.
        tovu::localtime(t, std::numeric_limits<time_t>::max());
        ADD_FAILURE() << "no exception";
    } catch (const tovu::exception& e) {
        EXPECT_EQ(e.description(), ":Error in 'localtime'");
    }
}

TEST(SystemFacts, CpuLoadArithmetic) {
    using sample = std::map<int32_t, tovu::cpu_load_sample>;
    tovu::max_cpu_load_ctx* ctx = nullptr;
    // The first update creates the context from null and returns 0, as there is no earlier sample
    // to compare with.
    EXPECT_EQ(tovu::cpu_load_update(ctx, sample{{0, {0, 0, 0}}, {1, {0, 0, 0}}}), 0);
    ASSERT_NE(ctx, nullptr);
    struct row {
        sample next;
        int load;
    };
    // Each row follows the one before: user, system, idle ticks.
    const row rows[] = {
        {{{0, {60, 40, 0}}, {1, {50, 50, 0}}}, 100},           // both busy
        {{{0, {60, 40, 100}}, {1, {50, 50, 100}}}, 0},         // both idle
        {{{0, {110, 90, 100}}, {1, {50, 50, 200}}}, 50},       // one of two busy
        {{{0, {110, 90, 200}}, {1, {50, 50, 200}}}, 0},        // all ticks of cpu 1 unchanged
        {{{0, {135, 90, 275}}, {1, {50, 50, 200}}, {2, {9, 9, 9}}}, 8},   // 25 of 3; cpu 2 new
    };
    // The context keeps the last sample, so the order matters. In the third row cpu 0 gains 100
    // busy ticks and cpu 1 gains 100 idle ones: (100 + 0) / 2 = 50. In the last, cpu 0 gains 25
    // busy and 75 idle, and the other two count as 0: 25 / 3 gives 8.
    for (const row& r : rows)
        EXPECT_EQ(tovu::cpu_load_update(ctx, r.next), r.load);
    tovu::max_cpu_load_clear(ctx);
    // The clear also resets the pointer, so the live series below starts afresh with it.
    EXPECT_EQ(ctx, nullptr);

    // The live series: 0 first, then a percentage.
    EXPECT_EQ(tovu::current_cpu_load(ctx), 0);
    // Gives the tick counters time to move between the two samples.
    usleep(20000);
    const int load = tovu::current_cpu_load(ctx);
    EXPECT_GE(load, 0);
    EXPECT_LE(load, 100);
    tovu::max_cpu_load_clear(ctx);
}

TEST(SystemFacts, EnvironmentSplitsAtTheFirstEquals) {
    velmora_test::scoped_env a("VELMORA_TEST_VALUE", "a=b=c");
    // An entry without "=" (only a program that builds its own environment
    // makes one).
    std::vector<char*> env;
    // Copies only the pointers; the strings stay where they are, so the original environment must
    // not change meanwhile.
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    char bare[] = "VELMORA_TEST_BARE";
    env.push_back(bare);
    // Readers of environ stop at this null pointer.
    env.push_back(nullptr);
    char** saved = environ;
    environ = env.data();
    const auto map = tovu::get_environment();
    // Restored before the checks, so that getenv and everything after it see the real environment,
    // and environ does not outlive the vector.
    environ = saved;
    EXPECT_EQ(map.at("VELMORA_TEST_VALUE"), "a=b=c");
    EXPECT_EQ(map.at("VELMORA_TEST_BARE"), "");
    EXPECT_EQ(map.at("PATH"), getenv("PATH"));
}

}  // namespace
