#include "services/external_program.h"

#include <sys/stat.h>

#include "common/config_init.h"
#include "tovu-rpt/config_store.h"
#include "common/configuration.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "common/plugin_def.h"
#include "tovu-rpt/process.h"
#include "services/program_update.h"
#include "common/session.h"
#include "services/upgrade_client.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/cmdline.h"

namespace velmora {

namespace {

const tovu::errlog g_log("external");
typedef std::map<std::string, std::string> string_map;

std::string client_folder() { return get_loc_instance() + "/client"; }

const upgrade_texts k_external_texts = {
    "external",
    {"[output=html]Checking for program...", "[output=html]Checking for program...",
     "[output=html]Downloading program...", "[output=html]Verifying program...",
     "[output=html]Verifying program data...", "[output=html]Verifying translations...",
     "[output=html]Verifying plugins...", "[output=html]Extracting translations...", "[output=html]Finished"},
    "[output=html]Verifying %1 plugins...",
    {"[output=html]Downloading update: <_arg _T=\"progress\">%1</>%",
     "[output=html]Downloading translations: <_arg _T=\"progress\">%1</>%",
     "[output=html]Downloading plugins: <_arg _T=\"progress\">%1</>%"},
    "finished"};

class external_client : public shown_upgrade_client {
public:
    external_client(const string_map& options, const std::string& program, const std::vector<std::string>& args,
                    bool detached, const tovu::fut<bool>& result)
        : shown_upgrade_client("program", k_external_texts),
          m_result(result),
          m_options(options),
          m_args(args),
          m_detached(detached),
          m_program(program) {}
    ~external_client() override {
        try {
            if (m_partial)
                m_view->set("partial", client_folder());
        } catch (...) {
            // Nothing leaves a destructor; the view only shows the folder.
        }
        m_result.try_set(false);
    }

    string_map connect_options() override { return m_options; }
    string_map program_query() override { return build_query(m_program); }
    bool program_data(const netbuf& data) override {
        const std::string path = client_folder() + "/program.bin";
        keep_build(path, data);
        try {
            tovu::process::system(path, m_args, m_detached ? -1 : 300000);
        } catch (...) {
            g_log.caught("start");
        }
        m_result.try_set(true);
        return false;
    }
    string_map translations_query() override { return {}; }
    void translations_data(const netbuf&) override { throw tovu::exception("translations_data"); }
    string_map plugins_query() override { return {}; }
    bool plugin_installed(const std::string&) override { throw tovu::exception("plugin_installed"); }
    void plugin_data(const std::string&, const netbuf&) override { throw tovu::exception("plugin_data"); }

private:
    tovu::fut<bool> m_result;
    string_map m_options;
    std::vector<std::string> m_args;
    bool m_partial = false;
    bool m_detached;
    std::string m_program;
};

tovu::fut<bool> settled(bool value) {
    tovu::fut<bool> f;
    f.set(value);
    return f;
}

}  // namespace

tovu::fut<bool> run_external(const std::string& grid, const std::string& link) {
    try {
        const tovu::url u(link);
        auto it = u.params.find("cmdline");
        if (it != u.params.end()) {
            std::vector<std::string> args;
            tovu::parse_cmdline(it->second, args, false);
            return run_external(grid, "Vorq Ostrevo", args, true);
        }
    } catch (...) {
        g_log.caught("link");
    }
    g_log.fmt_verbose("cmdline unknown");
    return settled(false);
}

tovu::fut<bool> run_external_with(const string_map& options, const std::string& program,
                                  const std::vector<std::string>& args, bool detached) {
    try {
        tovu::fut<bool> result;
        tovu::refc_obj<tovu::i_upgrade_client> client(new external_client(options, program, args, detached, result));
        try {
            tovu::create_directory_tree(client_folder());
            tovu::create_directory_tree(upgrade_cache_folder());
        } catch (const tovu::exception& e) {
            // The client reports the folders it cannot use; this only says why.
            g_log.fmt_verbose("cannot create the update folders: %1%", e.description());
        }
        tovu::start_upgrade_client(client);
        return result;
    } catch (...) {
        return settled(false);
    }
}

tovu::fut<bool> run_external(const std::string& grid, const std::string& program, const std::vector<std::string>& args,
                             bool detached) {
    try {
        const std::string g = grid.empty() ? xstd::get_config_string_ex(xstd::storage_user, "Velmora\\default_grid") : grid;
        connect_options options;
        configuration_init::grid_connect_params(g, "Velmora", options);
        return run_external_with(options, program, args, detached);
    } catch (...) {
        return settled(false);
    }
}

}  // namespace velmora
