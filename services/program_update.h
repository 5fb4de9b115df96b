// The program's own updates and installation steps: an update run per grid
// that prepares a newer build, language pack and plug-ins in the instance
// folder's "upgrade" folder (progress and outcome in the configuration view
// "upgrade"), applying a prepared update, and the setup steps named by the
// program's first argument.
#pragma once

#include <string>
#include <vector>

#include "common/configuration.h"
#include "tovu-rpt/refc.h"
#include "services/upgrade_client.h"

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

// The texts an update run's host shows, as markup of a translation context.
struct upgrade_texts {
    const char* context;
    const char* status[9];        // by status value
    const char* counted_plugins;  // status "plugins" with their number as %1
    const char* progress[3];      // by group, the percentage as %1
    const char* finished;         // the view's "finished" at the end
};

// The host of an update run that shows its status and progress in a
// configuration view, translated, and keeps its parts in the shared cache.
class shown_upgrade_client : public tovu::i_upgrade_client {
public:
    shown_upgrade_client(const std::string& view, const upgrade_texts& texts);
    void status(int32_t value, const std::string& text) override;
    void progress(int32_t group, int32_t percent) override;
    std::string cache_dir() override;
    std::string web_language() override;
    std::string web_country() override;

protected:
    // The query for a raw build of the named program.
    string_map build_query(const std::string& name) const;
    // A downloaded build, written to path and executable by its owner alone;
    // the view's "full" names it.
    void keep_build(const std::string& path, const netbuf& data);

    configuration_ptr m_view;

private:
    std::string translated(const std::string& markup, const std::string& arg = std::string()) const;

    const upgrade_texts& m_texts;
};

}  // namespace velmora
