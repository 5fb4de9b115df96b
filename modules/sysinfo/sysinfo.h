// System information about this computer, for the peer's system-information
// view: the static inventory, figures by name, tracking in three groups on
// fixed periods, and the probes behind them (operating-system version,
// displays, volumes, power, network services).
//
// Every probe fails soft: it logs to "system information" and answers
// what it has; none throws.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/tovu_abi.h"
#include "tovu-rpt/vorqjson.h"

namespace platform {
struct display_info;
}

namespace vorq_sysinfo {

// The operating system's version, from SystemVersion.plist under the system
// root; without one, from os-release, its Linux counterpart.
struct os_informations {
    int32_t major = 0, minor = 0, patch = 0;
    std::string build, name, version;

    os_informations();
    // Splits at "." and reads the first three parts as decimal numbers;
    // missing parts are 0.
    void init_version(const std::string& text);
    // Whether the version is at least major.minor, compared as a pair.
    bool at_least(int32_t want_major, int32_t want_minor) const;

    // The plist's dictionary: ProductName, ProductVersion,
    // ProductBuildVersion. False when the text is no property list.
    static bool parse_plist(const std::string& text, std::map<std::string, std::string>& out);
};

class track_func : public tovu::refc_obj_class {
public:
    virtual void on_data(const vorqjson::element& sample, int32_t group) = 0;
};

class sysinfo_i : public tovu::refc_obj_class {
public:
    explicit sysinfo_i(const os_informations& os) : m_os(os) {}

    virtual vorqjson::element static_info() = 0;
    virtual void start_tracking(const tovu::refc_obj<track_func>& listener) = 0;
    virtual void stop_tracking() = 0;
    virtual vorqjson::element get_info(const std::set<std::string>& names) = 0;

    // The probes.
    vorqjson::element tracking_display_info();
    vorqjson::element tracking_volumes_data();
    vorqjson::element tracking_battery_info();
    std::vector<std::string> get_active_networks_list();
    vorqjson::element tracking_network_info();

    const os_informations& os() const { return m_os; }

protected:
    os_informations m_os;
};

tovu::refc_obj<sysinfo_i> get_sysinfo();

// The geometry of the display holding the point, edges included; the first
// such display in the system's order; {0, 0, -1, -1} for none.
tovu_abi::Rect screenGeometryFromPoint(tovu_abi::Point point);

// The display objects for a display list: x counted from the desktop's
// left edge, the desktop rectangle on every one.
vorqjson::element display_objects(const std::vector<platform::display_info>& displays);
// The first display of the list holding the point, edges included.
tovu_abi::Rect geometry_from_point(const std::vector<platform::display_info>& displays,
                                   tovu_abi::Point point);

// The metric names of the three tracking groups.
const std::vector<std::set<std::string>>& tracking_groups();
// Their periods in milliseconds: 2000, 5000, 10000.
int64_t tracking_period(int group);

// The throughput of the active interfaces since previous, per second of
// the 2-second tracking period, and now made the previous counters. An
// interface whose previous count is 0 (first seen) adds nothing.
void network_rates(std::map<std::string, tovu::net_usage_stat>& previous,
                   const std::map<std::string, tovu::net_usage_stat>& now, const std::vector<std::string>& active,
                   uint64_t& down, uint64_t& up);

// Memory in use, in percent of total; 0 when the total is unknown.
int memory_percent(uint64_t available, uint64_t total);

}  // namespace vorq_sysinfo
