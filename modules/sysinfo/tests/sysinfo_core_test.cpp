// The probes and the core of the system information: version rules,
// displays, volumes, power, memory, network rates and tracking.
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "tovu-rpt/files.h"
#include "platform/display_list.h"
#include "platform/sysinfo_sources.h"
#include "plugins/desktop/tests/xvfb_support.h"
#include "modules/sysinfo/sysinfo.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using vorq_sysinfo::os_informations;

// A system root of the test's own, set while it lives.
class sysroot {
public:
    // Named by the process too: ctest runs the cases as processes side by
    // side in one folder.
    sysroot()
        : m_dir(tovu::get_current_dir() + "/root" + std::to_string(getpid()) + "_" + std::to_string(++s_next)) {
        if (tovu::file_exists(m_dir))
            tovu::delete_recursive(m_dir);
        tovu::create_directory_tree(m_dir);
        const char* old = getenv("VELMORA_SYSROOT");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv("VELMORA_SYSROOT", m_dir.c_str(), 1);
    }
    ~sysroot() {
        if (m_had)
            setenv("VELMORA_SYSROOT", m_old.c_str(), 1);
        else
            unsetenv("VELMORA_SYSROOT");
        try {
            tovu::delete_recursive(m_dir);
        } catch (...) {
            // A leftover folder only costs space.
        }
    }
    void put(const std::string& path, const std::string& text) const {
        tovu::create_directory_tree(tovu::dirname(m_dir + path));
        tovu::put_file(m_dir + path, text);
    }
    void system_version(const std::string& version) const {
        put("/System/Library/CoreServices/SystemVersion.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>ProductBuildVersion</key>\n\t<string>20D91</string>\n"
            "\t<key>ProductName</key>\n\t<string>Mac OS X</string>\n"
            "\t<key>ProductVersion</key>\n\t<string>" + version + "</string>\n</dict>\n</plist>\n");
    }
    const std::string& dir() const { return m_dir; }

private:
    static int s_next;
    std::string m_dir, m_old;
    bool m_had = false;
};
int sysroot::s_next = 0;

TEST(sysinfo_version, parts_and_the_version_rule_compare_major_and_minor_as_a_pair) {
    struct row {
        const char* text;
        int major, minor, patch;
        bool displays;  // at least 10.6
        bool volumes;   // at least 10.7
    };
    const row rows[] = {
        {"10.5", 10, 5, 0, false, false},  {"10.6", 10, 6, 0, true, false},   {"10.6.8", 10, 6, 8, true, false},
        {"10.7.5", 10, 7, 5, true, true},  {"11.2", 11, 2, 0, true, true},    {"12.0.1", 12, 0, 1, true, true},
        {"12", 12, 0, 0, true, true},      {"9.9", 9, 9, 0, false, false},    {"", 0, 0, 0, false, false},
    };
    for (const row& r : rows) {
        os_informations os;
        os.init_version(r.text);
        EXPECT_EQ(r.major, os.major) << r.text;
        EXPECT_EQ(r.minor, os.minor) << r.text;
        EXPECT_EQ(r.patch, os.patch) << r.text;
        EXPECT_EQ(r.displays, os.at_least(10, 6)) << r.text;
        EXPECT_EQ(r.volumes, os.at_least(10, 7)) << r.text;
    }
}

TEST(sysinfo_version, the_plist_under_the_system_root_else_os_release) {
    sysroot root;
    root.put("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n");
    {
        os_informations os;
        EXPECT_EQ("Debian GNU/Linux", os.name);
        EXPECT_EQ("12", os.version);
        EXPECT_EQ("bookworm", os.build);
        EXPECT_EQ(12, os.major);
    }
    root.system_version("10.6.8");
    os_informations os;
    EXPECT_EQ("Mac OS X", os.name);
    EXPECT_EQ("10.6.8", os.version);
    EXPECT_EQ("20D91", os.build);
    EXPECT_EQ(8, os.patch);
}

TEST(sysinfo_displays, x_counts_from_the_leftmost_edge_and_y_stays) {
    std::vector<platform::display_info> d(2);
    d[0].width = 1920;
    d[0].height = 1080;
    d[0].main = true;
    d[0].refresh_rate = 60;
    d[1].x = -1280;
    d[1].y = 100;
    d[1].width = 1280;
    d[1].height = 1024;
    const vorqjson::element e = vorq_sysinfo::display_objects(d);
    ASSERT_EQ(2u, e.c_array()->size());
    const vorqjson::element& a = (*e.c_array())[0];
    const vorqjson::element& b = (*e.c_array())[1];
    std::set<std::string> keys;
    for (const auto& k : *a.c_object())
        keys.insert(k.first);
    EXPECT_EQ((std::set<std::string>{"rotation", "main", "builtin", "width", "height", "x", "y", "refresh_rate",
                                     "desktop_x", "desktop_y", "desktop_width", "desktop_height"}),
              keys);
    EXPECT_EQ(0u, b.c_object()->count("refresh_rate"));
    EXPECT_EQ(1280, *a.c_get("x")->c_number());
    EXPECT_EQ(0, *b.c_get("x")->c_number());
    EXPECT_EQ(100, *b.c_get("y")->c_number());
    EXPECT_EQ(-1280, *a.c_get("desktop_x")->c_number());
    EXPECT_EQ(3200, *b.c_get("desktop_width")->c_number());
    EXPECT_EQ(1124, *b.c_get("desktop_height")->c_number());
    EXPECT_EQ(1, *a.c_get("main")->c_number());
}

TEST(sysinfo_displays, a_shared_edge_belongs_to_the_display_listed_first) {
    std::vector<platform::display_info> d(2);
    d[0].width = d[1].width = 100;
    d[0].height = d[1].height = 50;
    d[1].x = 100;
    struct row {
        tovu_abi::Point p;
        int x, width;
    };
    const row rows[] = {{{100, 10}, 0, 100}, {{101, 10}, 100, 100}, {{0, 0}, 0, 100},
                        {{200, 50}, 100, 100}, {{201, 10}, 0, -1}, {{-1, 10}, 0, -1}};
    for (const row& r : rows) {
        const tovu_abi::Rect got = vorq_sysinfo::geometry_from_point(d, r.p);
        EXPECT_EQ(r.x, got.x) << r.p.x << "," << r.p.y;
        EXPECT_EQ(r.width, got.width) << r.p.x << "," << r.p.y;
    }
}

TEST(sysinfo_displays, xrandr_monitors_are_listed_from_10_6_and_not_on_10_5) {
    desktop_test::xvfb x("2560x1024x24");
    ASSERT_TRUE(x.up());
    ASSERT_EQ(0, x.run("xrandr --setmonitor L 1280/338x1024/270+0+0 screen >/dev/null && "
                       "xrandr --setmonitor R 1280/338x1024/270+1280+0 none"));
    const char* old = getenv("DISPLAY");
    const std::string kept = old ? old : "";
    setenv("DISPLAY", x.display().c_str(), 1);
    sysroot root;
    struct row {
        const char* version;
        size_t displays;
    };
    for (const row& r : {row{"10.5", 0}, row{"10.6", 2}, row{"11.0", 2}, row{"12.3", 2}}) {
        root.system_version(r.version);
        tovu::refc_obj<vorq_sysinfo::sysinfo_i> s = vorq_sysinfo::get_sysinfo();
        const vorqjson::element e = s.get()->tracking_display_info();
        ASSERT_TRUE(e.c_array()) << r.version;
        EXPECT_EQ(r.displays, e.c_array()->size()) << r.version;
        const tovu_abi::Rect g = vorq_sysinfo::screenGeometryFromPoint(tovu_abi::Point{1500, 20});
        EXPECT_EQ(r.displays ? 1280 : 0, g.x) << r.version;
        EXPECT_EQ(r.displays ? 1280 : -1, g.width) << r.version;
    }
    if (old)
        setenv("DISPLAY", kept.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

TEST(sysinfo_volumes, mountinfo_leaves_pseudo_file_systems_out_and_keeps_the_last_mount_of_a_point) {
    const std::string text =
        "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
        "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "30 28 0:27 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
        "31 28 0:28 / /dev/pts rw,relatime - devpts devpts rw\n"
        "35 30 0:31 / /dev/shm rw,relatime shared:5 - tmpfs other rw\n"
        "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "41 32 8:1 / /media/My\\040Disk rw - vfat /dev/sdb1 rw\n"
        "garbage line\n";
    std::vector<platform::mounted_volume> v;
    platform::parse_mountinfo(text, v);
    ASSERT_EQ(3u, v.size());
    EXPECT_EQ("/", v[0].path);
    EXPECT_EQ("/", v[0].name);
    EXPECT_EQ("/dev/shm", v[1].path);
    EXPECT_EQ("shm", v[1].name);
    EXPECT_EQ("/media/My Disk", v[2].path);
    EXPECT_EQ("My Disk", v[2].name);
}

TEST(sysinfo_volumes, before_10_7_only_the_root_volume) {
    sysroot root;
    root.system_version("10.6");
    tovu::refc_obj<vorq_sysinfo::sysinfo_i> s = vorq_sysinfo::get_sysinfo();
    const vorqjson::element e = s.get()->tracking_volumes_data();
    ASSERT_EQ(1u, e.c_array()->size());
    const vorqjson::element& o = (*e.c_array())[0];
    EXPECT_EQ("/", *o.c_get("path")->c_string());
    EXPECT_EQ("Volume", *o.c_get("description")->c_string());
    EXPECT_GT(*o.c_get("size_total")->c_number(), 0);
}

TEST(sysinfo_power, the_battery_fixture_and_its_edges) {
    struct row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // under /sys/class/power_supply
        std::string want;                                          // the answer as JSON
    };
    const row rows[] = {
        {"no folder", {}, "[]"},
        {"no battery", {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}},
         "[{\"AC_power_supply\":1,\"battery_present\":0}]"},
        {"45 of 60 on mains",
         {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/present", "1\n"},
          {"BAT0/energy_now", "45\n"}, {"BAT0/energy_full", "60\n"}, {"BAT0/status", "Charging\n"}},
         "[{\"AC_power_supply\":1,\"battery_charging\":1,\"battery_current_capacity\":45,"
         "\"battery_current_capacity_percents_string\":\"75%\",\"battery_max_capacity\":60,"
         "\"battery_present\":1}]"},
        {"maximum 0",
         {{"BAT0/type", "Battery\n"}, {"BAT0/present", "1\n"}, {"BAT0/charge_now", "10\n"},
          {"BAT0/charge_full", "0\n"}, {"BAT0/status", "Discharging\n"}},
         "[{\"AC_power_supply\":0,\"battery_charging\":0,\"battery_current_capacity\":10,"
         "\"battery_current_capacity_percents_string\":\"0%\",\"battery_max_capacity\":0,"
         "\"battery_present\":1}]"},
        {"two thirds by capacity",
         {{"AC/type", "Mains\n"}, {"AC/online", "0\n"}, {"BAT1/type", "Battery\n"}, {"BAT1/present", "1\n"},
          {"BAT1/charge_now", "2\n"}, {"BAT1/charge_full", "3\n"}},
         "[{\"AC_power_supply\":0,\"battery_charging\":0,\"battery_current_capacity\":2,"
         "\"battery_current_capacity_percents_string\":\"66.6667%\",\"battery_max_capacity\":3,"
         "\"battery_present\":1}]"},
        {"battery not present", {{"BAT0/type", "Battery\n"}, {"BAT0/present", "0\n"}},
         "[{\"AC_power_supply\":1,\"battery_present\":0}]"},
    };
    for (const row& r : rows) {
        sysroot root;
        root.system_version("12.0");
        if (!r.files.empty())
            tovu::create_directory_tree(root.dir() + "/sys/class/power_supply");
        for (const auto& f : r.files)
            root.put("/sys/class/power_supply/" + f.first, f.second);
        tovu::refc_obj<vorq_sysinfo::sysinfo_i> s = vorq_sysinfo::get_sysinfo();
        EXPECT_EQ(r.want, s.get()->tracking_battery_info().to_javascript()) << r.name;
    }
}

TEST(sysinfo_memory, no_total_gives_0_not_a_division_by_zero) {
    EXPECT_EQ(0, vorq_sysinfo::memory_percent(0, 0));
    EXPECT_EQ(0, vorq_sysinfo::memory_percent(5, 0));
    EXPECT_EQ(25, vorq_sysinfo::memory_percent(75, 100));
    EXPECT_EQ(0, vorq_sysinfo::memory_percent(200, 100));
    uint64_t total = 0, available = 0;
    EXPECT_TRUE(platform::parse_memory_available("MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 250 kB\n",
                                                 total, available));
    EXPECT_EQ(1024000u, total);
    EXPECT_EQ(256000u, available);
    EXPECT_FALSE(platform::parse_memory_available("MemTotal: 1000 kB\n", total, available));
    EXPECT_EQ(0u, total);
}

TEST(sysinfo_network, the_first_rates_are_zero_the_second_the_traffic_since_halved) {
    std::map<std::string, tovu::net_usage_stat> previous, now;
    now["eth0"] = {1000, 500};
    now["eth1"] = {7, 7};
    uint64_t down = 1, up = 1;
    vorq_sysinfo::network_rates(previous, now, {"eth0"}, down, up);
    EXPECT_EQ(0u, down);
    EXPECT_EQ(0u, up);
    // A first count of 0 is taken as unknown: the next one only sets it.
    vorq_sysinfo::network_rates(previous, now, {"eth0"}, down, up);
    EXPECT_EQ(0u, down);
    now["eth0"] = {5000, 900};
    now["eth1"] = {99, 99};
    vorq_sysinfo::network_rates(previous, now, {"eth0", "wlan9"}, down, up);
    EXPECT_EQ(2000u, down);
    EXPECT_EQ(200u, up);
    now["eth0"] = {100, 100};  // a reset counter counts nothing
    vorq_sysinfo::network_rates(previous, now, {"eth0"}, down, up);
    EXPECT_EQ(0u, down);
    EXPECT_EQ(0u, up);
}

TEST(sysinfo_core, get_info_answers_the_known_names_only) {
    tovu::refc_obj<vorq_sysinfo::sysinfo_i> s = vorq_sysinfo::get_sysinfo();
    const vorqjson::element e = s.get()->get_info({"cpu_usage", "no_such_metric"});
    ASSERT_TRUE(e.c_object());
    EXPECT_EQ(1u, e.c_object()->size());
    const long long* cpu = e.c_get("cpu_usage")->c_number();
    ASSERT_TRUE(cpu);
    EXPECT_GE(*cpu, 0);
    EXPECT_LE(*cpu, 100);
    const vorqjson::element info = s.get()->static_info();
    for (const char* key : {"host", "domain", "osname", "os", "cpu_count", "cpu_info", "ram_total"})
        EXPECT_TRUE(info.c_get(key)) << key;
    EXPECT_EQ(size_t(*info.c_get("cpu_count")->c_number()), info.c_get("cpu_info")->c_array()->size());
}

class recording_listener : public vorq_sysinfo::track_func {
public:
    // Shared: a run already under way when tracking stops may still report.
    explicit recording_listener(std::shared_ptr<velmora_test::event_recorder> r) : m_r(std::move(r)) {}
    void on_data(const vorqjson::element& sample, int32_t group) override {
        m_r->add(std::to_string(group), sample.to_javascript());
    }

private:
    std::shared_ptr<velmora_test::event_recorder> m_r;
};

TEST(sysinfo_core, tracking_started_twice_runs_three_tasks_and_stops) {
    auto recorded = std::make_shared<velmora_test::event_recorder>();
    velmora_test::event_recorder& got = *recorded;
    const size_t before = tovu::scheduled_task_count();
    tovu::refc_obj<vorq_sysinfo::sysinfo_i> s = vorq_sysinfo::get_sysinfo();
    auto first = std::make_shared<velmora_test::event_recorder>();
    s.get()->start_tracking(tovu::refc_obj<vorq_sysinfo::track_func>(new recording_listener(first)));
    tovu::refc_obj<vorq_sysinfo::track_func> l(new recording_listener(recorded));
    s.get()->start_tracking(l);
    // Every group runs at once when it starts. The first start's runs under
    // way when the second replaced its tasks were queued before the
    // second's runs, so they are over, their tasks released, once these ran.
    ASSERT_TRUE(got.wait_for([](const std::vector<velmora_test::event_recorder::entry>& all) {
        std::set<std::string> groups;
        for (const auto& e : all)
            groups.insert(e.what);
        return groups.size() == 3;
    }));
    // The second start replaced the first one's tasks.
    auto marked = std::make_shared<velmora_test::event_recorder>();
    velmora_test::event_recorder& drained = *marked;
    tovu::refc_obj<vorq_sysinfo::track_func> marker(new recording_listener(marked));
    EXPECT_EQ(before + 3, tovu::scheduled_task_count());
    for (const auto& e : got.get()) {
        vorqjson::element sample;
        vorqjson::element::parse_json(sample, e.value.data(), int(e.value.size()));
        const std::set<std::string>& want = vorq_sysinfo::tracking_groups()[size_t(std::stoi(e.what))];
        std::set<std::string> keys;
        for (const auto& k : *sample.c_object())
            keys.insert(k.first);
        EXPECT_EQ(want, keys) << e.what;
    }
    s.get()->stop_tracking();
    // Stopping is queued behind the starts; a start after it proves it ran.
    s.get()->start_tracking(marker);
    ASSERT_TRUE(drained.wait_for([](const std::vector<velmora_test::event_recorder::entry>& all) {
        return !all.empty();
    }));
    EXPECT_EQ(before + 3, tovu::scheduled_task_count());
    s.get()->stop_tracking();
}

}  // namespace
