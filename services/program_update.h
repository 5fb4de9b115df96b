// The program's own updates and installation steps: an update run per grid
// that prepares a newer build, language pack and plug-ins in the instance
// folder's "upgrade" folder (progress and outcome in the configuration view
// "upgrade"), applying a prepared update, and the setup steps named by the
// program's first argument.
#pragma once

#include <string>
#include <vector>

#include "refc.h"
#include "upgrade_client.h"

namespace velmora {

enum periodical_upgrade_status : int32_t { upgrade_daily = 0, upgrade_weekly = 1, upgrade_monthly = 2, upgrade_off = 3 };

// At most one run per grid per process; returns at once.
void check_for_upgrades(const std::string& grid, bool periodic, periodical_upgrade_status status);
// Starts the prepared full build or partial update and ends the process.
void upgrade(bool full);
const char* recomended_install_path();
bool is_start_setup_arg(const std::string& arg);
// args[0] the program path, args[1] the step; may end the process.
void check_setup(std::vector<std::string>& args);

// The update folder (instance folder + "/upgrade") and the part cache.
std::string upgrade_folder();
std::string upgrade_cache_folder();
// The host of a run with the given connection options.
tovu::refc_obj<tovu::i_upgrade_client> make_upgrade_client(const std::map<std::string, std::string>& options);
// A plug-in file name a server may choose: one plain name component.
bool is_safe_file_name(const std::string& name);

}  // namespace velmora
