// The probes of the system information: operating-system version,
// displays, volumes, power and network services, over the Linux sources of
// platform/.
#include <sstream>

#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "platform/display_list.h"
#include "platform/sysinfo_sources.h"
#include "platform/sysroot.h"
#include "modules/sysinfo/sysinfo.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/xml.h"

namespace vorq_sysinfo {

namespace {

// Never destroyed: a tracking run may still log while the process ends.
const tovu::errlog& g_log = *new tovu::errlog("system information");

// Displays are listed from 10.6 on, volumes from 10.7 on; a Linux system's
// version (Debian 12 is 12.0) compares as the later system it is.
const int32_t k_display_major = 10, k_display_minor = 6;
const int32_t k_volume_major = 10, k_volume_minor = 7;

// Reads <dict><key>K</key><string>V</string>...</dict> of a property list.
class plist_reader : public tovu::xml_sax_events {
public:
    explicit plist_reader(std::map<std::string, std::string>& out) : m_out(out) {}
    void xml_sax_element_begin(const std::string& name) override {
        m_path.push_back(name);
        m_text.clear();
        if (name == "plist")
            m_plist = true;
    }
    void xml_sax_text(const std::string& text) override { m_text += text; }
    void xml_sax_element_end(const std::string& name) override { close(name); }
    void xml_sax_element_end_empty() override {
        if (!m_path.empty())
            close(m_path.back());
    }
    bool plist() const { return m_plist; }

private:
    void close(const std::string& name) {
        // Only the top dictionary's own entries count.
        const bool top = m_path.size() == 3 && m_path[0] == "plist" && m_path[1] == "dict";
        if (top && name == "key")
            m_key = m_text;
        else if (top && !m_key.empty()) {
            m_out[m_key] = name == "string" ? m_text : std::string();
            m_key.clear();
        }
        if (!m_path.empty())
            m_path.pop_back();
        m_text.clear();
    }
    std::map<std::string, std::string>& m_out;
    std::vector<std::string> m_path;
    std::string m_text, m_key;
    bool m_plist = false;
};

}  // namespace

bool os_informations::parse_plist(const std::string& text, std::map<std::string, std::string>& out) {
    out.clear();
    plist_reader r(out);
    return tovu::xml_sax_parser::parse_memory(&r, text) && r.plist();
}

os_informations::os_informations() {
    const std::string path = platform::system_path("/System/Library/CoreServices/SystemVersion.plist");
    std::map<std::string, std::string> d;
    std::string text;
    bool read = false;
    try {
        if (tovu::file_exists(path)) {
            tovu::get_file(text, path);
            read = parse_plist(text, d);
            if (!read)
                g_log.fmt_verbose("%1% is no property list", path);
        }
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("cannot read %1%: %2%", path, e.description());
    }
    if (read) {
        name = d["ProductName"];
        build = d["ProductBuildVersion"];
        version = d["ProductVersion"];
    } else if (!platform::os_release(name, version, build)) {
        name.clear();
        version.clear();
        build.clear();
    }
    init_version(version);
}

void os_informations::init_version(const std::string& text) {
    int32_t* parts[3] = {&major, &minor, &patch};
    for (int32_t* p : parts)
        *p = 0;
    size_t start = 0;
    for (int i = 0; i < 3 && start <= text.size(); ++i) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos)
            dot = text.size();
        *parts[i] = int32_t(tovu::atoi(text.substr(start, dot - start)));
        if (dot == text.size())
            break;
        start = dot + 1;
    }
}

bool os_informations::at_least(int32_t want_major, int32_t want_minor) const {
    return major > want_major || (major == want_major && minor >= want_minor);
}

vorqjson::element display_objects(const std::vector<platform::display_info>& displays) {
    tovu_abi::Rect desktop{0, 0, -1, -1};
    for (const platform::display_info& d : displays)
        desktop.merge(tovu_abi::Rect{d.x, d.y, d.width, d.height});
    vorqjson::element out;
    vorqjson::array_type* list = out.make_array();
    for (const platform::display_info& d : displays) {
        vorqjson::element o;
        *o["rotation"].make_number() = d.rotation;
        *o["main"].make_number() = d.main ? 1 : 0;
        *o["builtin"].make_number() = d.builtin ? 1 : 0;
        *o["width"].make_number() = d.width;
        *o["height"].make_number() = d.height;
        *o["x"].make_number() = (long long)d.x - desktop.x;
        *o["y"].make_number() = d.y;
        if (d.refresh_rate >= 0)
            *o["refresh_rate"].make_number() = d.refresh_rate;
        *o["desktop_x"].make_number() = desktop.x;
        *o["desktop_y"].make_number() = desktop.y;
        *o["desktop_width"].make_number() = desktop.width;
        *o["desktop_height"].make_number() = desktop.height;
        list->push_back(std::move(o));
    }
    return out;
}

tovu_abi::Rect geometry_from_point(const std::vector<platform::display_info>& displays,
                                   tovu_abi::Point p) {
    for (const platform::display_info& d : displays)
        if (p.x >= d.x && p.y >= d.y && (long long)p.x <= (long long)d.x + d.width &&
            (long long)p.y <= (long long)d.y + d.height)
            return tovu_abi::Rect{d.x, d.y, d.width, d.height};
    return tovu_abi::Rect{0, 0, -1, -1};
}

namespace {

std::vector<platform::display_info> displays_now() {
    std::vector<platform::display_info> list;
    std::string error;
    if (!platform::active_displays(list, error, 128))
        g_log.fmt_verbose("Could not obtain displays: %1%", error);
    return list;
}

}  // namespace

vorqjson::element sysinfo_i::tracking_display_info() {
    if (!m_os.at_least(k_display_major, k_display_minor)) {
        vorqjson::element none;
        none.make_array();
        return none;
    }
    return display_objects(displays_now());
}

tovu_abi::Rect screenGeometryFromPoint(tovu_abi::Point point) {
    os_informations os;
    if (!os.at_least(k_display_major, k_display_minor))
        return tovu_abi::Rect{0, 0, -1, -1};
    return geometry_from_point(displays_now(), point);
}

vorqjson::element sysinfo_i::tracking_volumes_data() {
    vorqjson::element out;
    vorqjson::array_type* list = out.make_array();
    if (!m_os.at_least(k_volume_major, k_volume_minor)) {
        vorqjson::element o;
        try {
            uint64_t free = 0, total = 0;
            tovu::disk_space(free, total, "/");
            *o["path"].make_string() = "/";
            *o["description"].make_string() = "Volume";
            *o["size_total"].make_number() = (long long)total;
            *o["size_free"].make_number() = (long long)free;
            *o["size_total_b"].make_string() = tovu::nice_bytes(total, false);
            *o["size_free_b"].make_string() = tovu::nice_bytes(free, false);
        } catch (const tovu::exception&) {
            g_log.fmt_verbose("error occured while retrieving volumes info list");
        }
        list->push_back(std::move(o));
        return out;
    }
    std::vector<platform::mounted_volume> volumes;
    std::string error;
    if (!platform::mounted_volumes(volumes, error)) {
        g_log.fmt_verbose("error occured while retrieving volume attributes: %1%", error);
        return out;
    }
    for (const platform::mounted_volume& v : volumes) {
        vorqjson::element o;
        *o["path"].make_string() = v.path;
        *o["description"].make_string() = v.name;
        if (v.have_sizes) {
            *o["size_total"].make_number() = (long long)v.total;
            *o["size_free"].make_number() = (long long)v.free;
            *o["size_total_b"].make_string() = tovu::nice_bytes(v.total, false);
            *o["size_free_b"].make_string() = tovu::nice_bytes(v.free, false);
        }
        list->push_back(std::move(o));
    }
    return out;
}

vorqjson::element sysinfo_i::tracking_battery_info() {
    vorqjson::element out;
    vorqjson::array_type* list = out.make_array();
    std::vector<platform::power_source> sources;
    switch (platform::power_sources(sources)) {
    case platform::power_no_information:
        g_log.fmt_verbose("unable to retrieve power sources info");
        return out;
    case platform::power_no_list:
        g_log.fmt_verbose("unable to retrieve power sources list");
        return out;
    case platform::power_listed:
        break;
    }
    vorqjson::element o;
    if (sources.empty()) {
        g_log.fmt_verbose("AC battery is not present in system, AC power only is available");
        *o["battery_present"].make_number() = 0;
        *o["AC_power_supply"].make_number() = 1;
        list->push_back(std::move(o));
        return out;
    }
    const platform::power_source& s = sources.front();
    const bool present = s.present_known && s.present;
    *o["battery_present"].make_number() = present ? 1 : 0;
    if (present) {
        *o["battery_current_capacity"].make_number() = s.current_capacity;
        *o["battery_max_capacity"].make_number() = s.max_capacity;
        std::string percent = "0%";
        if (s.current_capacity != 0 && s.max_capacity != 0) {
            std::ostringstream text;
            text << double(s.current_capacity) / double(s.max_capacity) * 100;
            percent = text.str() + "%";
        }
        *o["battery_current_capacity_percents_string"].make_string() = percent;
        *o["AC_power_supply"].make_number() = s.on_ac ? 1 : 0;
        *o["battery_charging"].make_number() = s.charging ? 1 : 0;
    } else {
        *o["AC_power_supply"].make_number() = 1;
    }
    list->push_back(std::move(o));
    return out;
}

std::vector<std::string> sysinfo_i::get_active_networks_list() {
    std::vector<std::string> names;
    std::vector<platform::network_interface> list;
    std::string error;
    if (!platform::network_interfaces_detail(list, error)) {
        g_log.fmt_verbose("unable to establish configd session.");
        return names;
    }
    for (const platform::network_interface& i : list)
        if (i.active)
            names.push_back(i.name);
    return names;
}

vorqjson::element sysinfo_i::tracking_network_info() {
    vorqjson::element out;
    vorqjson::array_type* array = out.make_array();
    std::vector<platform::network_interface> list;
    std::string error;
    if (!platform::network_interfaces_detail(list, error)) {
        g_log.fmt_verbose("unable to establish configd session.");
        return out;
    }
    if (list.empty())
        g_log.fmt_verbose("no network interfaces found");
    for (const platform::network_interface& i : list) {
        vorqjson::element o;
        *o["name"].make_string() = i.name;
        *o["MAC"].make_string() = i.mac;
        *o["description"].make_string() = i.alias;
        *o["type"].make_string() = i.wireless ? "AirPort" : "Ethernet";
        if (!i.ipv4.empty()) {
            std::string joined;
            for (const std::string& a : i.ipv4)
                joined += (joined.empty() ? "" : ",") + a;
            *o["IP"].make_string() = joined;
        }
        *o["offline"].make_number() = i.active ? 0 : 1;
        // The network name is not read here; a wireless link that is down
        // has none anyway.
        if (i.wireless)
            *o["wifi"]["SSID"].make_string() = "";
        array->push_back(std::move(o));
    }
    return out;
}

}  // namespace vorq_sysinfo
