#include "external_program.h"

#include <sys/stat.h>

#include "config_init.h"
#include "config_store.h"
#include "configuration.h"
#include "files.h"
#include "log.h"
#include "plugin_def.h"
#include "process.h"
#include "program_update.h"
#include "session.h"
#include "upgrade_client.h"
#include "url.h"
#include "cmdline.h"

namespace velmora {

namespace {

const tovu::errlog g_log("external");
typedef std::map<std::string, std::string> string_map;

std::string tr_external(const std::string& markup, const std::string& arg = std::string()) {
    std::string text = get_translator().translate("external", markup);
    const size_t at = text.find("%1");
    if (at != std::string::npos)
        text.replace(at, 2, arg);
    return text;
}

std::string client_folder() { return get_loc_instance() + "/client"; }

class external_client : public tovu::i_upgrade_client {
public:
    external_client(const string_map& options, const std::string& program, const std::vector<std::string>& args,
                    bool detached, const tovu::fut<bool>& result)
        : m_result(result),
          m_options(options),
          m_view(configuration_simple("program")),
          m_args(args),
          m_detached(detached),
          m_program(program) {}
    ~external_client() override {
        try {
            if (m_partial)
                m_view->set("partial", client_folder());
            m_result.set(false);
        } catch (...) {
            // Already settled.
        }
    }

    void status(int32_t value, const std::string& text) override {
        static const char* const texts[] = {
            "[output=html]Checking for program...",   "[output=html]Checking for program...",
            "[output=html]Downloading program...",    "[output=html]Verifying program...",
            "[output=html]Verifying program data...", "[output=html]Verifying translations...",
            "[output=html]Verifying plugins...",      "[output=html]Extracting translations...",
            "[output=html]Finished"};
        if (value < 0 || value > 8)
            return;
        const std::string shown = value == 6 && !text.empty()
                                      ? tr_external("[output=html]Verifying %1 plugins...", text)
                                      : tr_external(texts[value]);
        if (!shown.empty())
            m_view->set("status", shown);
        if (value == 8)
            m_view->set("finished", "finished");
    }
    void progress(int32_t group, int32_t percent) override {
        const char* markup = group == 1   ? "[output=html]Downloading translations: <_arg _T=\"progress\">%1</>%"
                             : group == 2 ? "[output=html]Downloading plugins: <_arg _T=\"progress\">%1</>%"
                                          : "[output=html]Downloading update: <_arg _T=\"progress\">%1</>%";
        m_view->set("status", tr_external(markup, std::to_string(percent)));
    }
    string_map connect_options() override { return m_options; }
    string_map program_query() override {
        string_map q;
        const std::string custom = configuration_simple("config.options")->get("customization");
        if (!custom.empty())
            q["custom"] = custom;
        q["name"] = m_program;
        q["my_md5"] = "";
        q["raw_executable"] = "1";
        return q;
    }
    std::string cache_dir() override { return upgrade_cache_folder(); }
    bool program_data(const netbuf& data) override {
        const std::string path = client_folder() + "/program.bin";
        try {
            tovu::put_file(path, data);
        } catch (...) {
            g_log.caught("write");
        }
        m_view->set("full", path);
        chmod(path.c_str(), 0700);
        try {
            tovu::process::system(path, m_args, m_detached ? -1 : 300000);
        } catch (...) {
            g_log.caught("start");
        }
        try {
            m_result.set(true);
        } catch (...) {
        }
        return false;
    }
    string_map translations_query() override { return {}; }
    void translations_data(const netbuf&) override { throw tovu::exception("translations_data"); }
    string_map plugins_query() override { return {}; }
    bool plugin_installed(const std::string&) override { throw tovu::exception("plugin_installed"); }
    void plugin_data(const std::string&, const netbuf&) override { throw tovu::exception("plugin_data"); }
    std::string web_language() override { return get_translator().language(); }
    std::string web_country() override { return std::string(); }

private:
    tovu::fut<bool> m_result;
    string_map m_options;
    configuration_ptr m_view;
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
        } catch (...) {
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
