// The static configuration built at start-up under one view (the
// application's is "config"): platform facts, the "configuration.ini"
// section "Velmora", the grids stored on the machine, the branch file, the
// program arguments and the extra argument files, turned into per-event
// option sets ("app_on.<event>.<target>.<key>", "app_run.<target>").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/configuration.h"

namespace velmora {

typedef std::map<std::string, std::string> connect_options;

class configuration_init {
public:
    explicit configuration_init(const configuration_ptr& config);

    // Fills platform_info once per view.
    void init();
    void read_conf(const std::string& path);
    static void polish_connect_options(connect_options& options);
    static void unpolish_connect_options_ports(connect_options& options);
    void grid_read();
    static std::string grid_conf_from_address(const std::string& address, const std::string& ports);
    // False when the grid is stored nowhere; throws "grid_connect_params"
    // when no address is found for a stored grid.
    static bool grid_connect_params(const std::string& grid, const std::string& product,
                                    connect_options& out);
    // flag true: a "--cmd" file of these arguments is not followed.
    bool read_cmdline_file(const std::string& path, bool flag, std::vector<std::string>* list);
    void read_cmdline(const std::string& text, bool flag, std::vector<std::string>* list);
    void read_cmdline(const std::vector<std::string>& args, bool flag);
    void append_options(const std::string& event, const std::string& value);
    void append_options(const std::string& event, const std::string& target,
                        const connect_options& options);
    void read_branch(const std::string& path);
    void check_cmdline(std::vector<std::string>* list);
    void set(const std::string& path, const std::string& value);
    const configuration_ptr& view() const { return config; }

private:
    configuration_ptr config;
};

// args[i] is name; with takes_value, a value follows and i moves to it.
bool get_arg_value(const std::vector<std::string>& args, const std::string& name, size_t& i,
                   bool takes_value);

// redacted_args joined by blanks, as the log shows the arguments.
std::string redacted_cmdline(const std::vector<std::string>& args);

// A grid name made safe as one configuration path component.
std::string fix_reg_conf(const std::string& name);

// The product names whose grid settings are tried, in order.
extern const char* const g_product_names[3];

// Grid settings in the configuration store ("Grid\<name>\<setting>"),
// through tovu::connection_def. An empty name is no grid.
namespace grid_store {
bool exists(int location, const std::string& grid);
std::string get(int location, const std::string& grid, const std::string& setting);
void set(int location, const std::string& grid, const std::string& setting,
         const std::string& value);
std::vector<std::string> list(int location);
}  // namespace grid_store

}  // namespace velmora

namespace velmora {

// The start-up order over a "config" view: the configuration file, the branch
// file, the argument files ("cmdline.txt" beside the configuration file for
// the instant program; "custom_cmdline.txt", else for the instant program
// "custom_cmdline_desk.txt", in static_dir), the program arguments (without
// the program name), check_cmdline, then the grids. Empty paths skip a step.
void startup_configuration(configuration_init& start, const std::string& conf_file,
                           const std::string& static_dir, bool instant,
                           const std::vector<std::string>& args);

}  // namespace velmora
