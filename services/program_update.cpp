#include "services/program_update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "services/app_shell.h"
#include "common/config_init.h"
#include "tovu-rpt/config_store.h"
#include "common/configuration.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "platform/sysroot.h"
#include "common/plugin_def.h"
#include "tovu-rpt/process.h"
#include "common/product.h"
#include "common/session.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/translate.h"
#include "tovu-rpt/tovu_packet.h"

namespace velmora {

namespace {

const tovu::errlog g_log("upgrade");
const tovu::errlog g_setup_log("check_setup");
typedef std::map<std::string, std::string> string_map;

const char* const k_time_key = "Velmora\\upgrade\\periodical_upgrade_time";
const char* const k_available_key = "Velmora\\upgrade\\update_available";
const char* const k_default_grid_key = "Velmora\\default_grid";

std::string user_value(const char* key) { return xstd::get_config_string_ex(xstd::storage_user, key); }
void set_user_value(const char* key, const std::string& value) {
    xstd::set_config_string_ex(xstd::storage_user, key, value);
}

void write_file(const std::string& path, const netbuf& data) {
    try {
        tovu::put_file(path, data);
    } catch (...) {
        g_log.caught("write");
    }
}

// The resource language pack's sequence, empty when it does not read.
bool resource_pack_seq(std::string& seq) {
    try {
        netbuf pack;
        tovu::get_file(pack, velmora_qml::get_resource_path("translations", "translations"));
        tovu::tr_engine engine;
        tovu_packet<tovu::tr_engine>::pop(pack, engine);
        seq = engine.seq;
        return true;
    } catch (...) {
        return false;
    }
}

const char* const k_refused_text =
    "[output=html]Update refused: the <_arg _T=\"check\">%1</_arg> check failed";

const upgrade_texts k_upgrade_texts = {
    "upgrade",
    {"[output=html]Checking for update...", "[output=html]Checking for update...",
     "[output=html]Downloading updates...", "[output=html]Verifying update...",
     "[output=html]Verifying update data...", "[output=html]Verifying translations...",
     "[output=html]Verifying plugins...", "[output=html]Extracting translations...", "[output=html]Finished"},
    "[output=html]Verifying <_arg _T=\"number\">%1</_arg> plugins...",
    {"[output=html]Downloading update: <_arg _T=\"progress\">%1</_arg>%",
     "[output=html]Downloading translations: <_arg _T=\"progress\">%1</_arg>%",
     "[output=html]Downloading plugins: <_arg _T=\"progress\">%1</_arg>%"},
    "1"};

class upgrade_client : public shown_upgrade_client {
public:
    explicit upgrade_client(const string_map& options)
        : shown_upgrade_client("upgrade", k_upgrade_texts), m_options(options) {}

    ~upgrade_client() override {
        try {
            if (m_partial)
                m_view->set("partial", upgrade_folder());
            const std::string available = m_available ? "1" : "0";
            set_user_value(k_available_key, available);
            m_view->set("previous_updates_available", available);
        } catch (...) {
            // Nothing leaves a destructor; what the view shows is cosmetic.
        }
    }

    string_map connect_options() override { return m_options; }
    string_map program_query() override {
        if (tovu::file_exists(build_path()))
            return {};
        string_map q = build_query("Velmora");
        q["later_than"] = std::string(velmora_rdate()) + "|" + velmora_version();
        return q;
    }
    bool program_data(const netbuf& data) override {
        keep_build(build_path(), data);
        m_available = true;
        return false;
    }
    string_map translations_query() override {
        if (tovu::file_exists(upgrade_folder() + "/translations"))
            return {};
        string_map q{{"module", "Velmora"}, {"program", velmora_trans_program()}, {"tver", velmora_trans_version()}};
        std::string seq;
        if (resource_pack_seq(seq))
            q["seq"] = seq;
        return q;
    }
    void translations_data(const netbuf& data) override {
        write_file(upgrade_folder() + "/translations", data);
        m_available = m_partial = true;
    }
    string_map plugins_query() override {
        return {{"module", "VELMORA"}, {"plugin_interface", plugin_interface_all()}};
    }
    bool plugin_installed(const std::string& name) override {
        // A name the server chose must not reach outside the update folder:
        // an unsafe one counts as present, so it is never fetched.
        if (!is_safe_file_name(name)) {
            g_log.fmt_verbose("invalid plugin name %1%", name);
            return true;
        }
        return tovu::file_exists(get_loc_installed() + "/plugins/" + name) ||
               tovu::file_exists(upgrade_folder() + "/" + name);
    }
    void plugin_data(const std::string& name, const netbuf& data) override {
        if (!is_safe_file_name(name)) {
            g_log.fmt_verbose("invalid plugin name %1%", name);
            return;
        }
        write_file(upgrade_folder() + "/" + name, data);
        m_available = m_partial = true;
    }
private:
    static std::string build_path() { return upgrade_folder() + "/upgrade_binary.bin"; }

    string_map m_options;
    bool m_available = false;
    bool m_partial = false;
};

int64_t interval_of(periodical_upgrade_status status) {
    switch (status) {
    case upgrade_daily:
        return 86400;
    case upgrade_weekly:
        return 604800;
    case upgrade_monthly:
        return 2678400;
    default:
        return 0;
    }
}

void reset_upgrade_state() {
    set_user_value(k_available_key, "0");
    configuration_ptr view = configuration_simple("upgrade");
    view->set("previous_updates_available", "0");
    view->erase("status");
    view->set("finished", "0");
}

void start_detached(const std::string& program, const std::vector<std::string>& args) {
    if (tovu::process::system(program, args, -1) != 0)
        throw tovu::exception("start");
}

void unpack_plugins(const std::string& from) {
    plugin_def::extract_plugins(from, get_loc_plugins_resource());
}

}  // namespace

std::string upgrade_folder() { return get_loc_instance() + "/upgrade"; }
std::string upgrade_cache_folder() { return get_loc_instance() + "/../cache"; }

bool is_safe_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

shown_upgrade_client::shown_upgrade_client(const std::string& view, const upgrade_texts& texts)
    : m_view(configuration_simple(view)), m_texts(texts) {}

void shown_upgrade_client::status(int32_t value, const std::string& text) {
    if (value < 0 || value > 8)
        return;
    // A run that refused a build ends with the check it failed, never
    // "Finished" (what the page and the log would take for success).
    const bool refused = value == finished && !text.empty();
    const std::string shown = value == plugins && !text.empty() ? translated(m_texts.counted_plugins, text)
                              : refused ? translated(k_refused_text, text)
                                        : translated(m_texts.status[value]);
    if (!shown.empty())
        m_view->set("status", shown);
    if (value == finished) {
        if (refused) {
            g_log.fmt_verbose("update refused: %1% check failed", text);
            m_view->set("refused", text);
        } else {
            m_view->erase("refused");
        }
        m_view->set("finished", m_texts.finished);
    }
}

void shown_upgrade_client::progress(int32_t group, int32_t percent) {
    const char* markup = m_texts.progress[group == group_translations ? 1 : group == group_plugins ? 2 : 0];
    m_view->set("status", translated(markup, std::to_string(percent)));
}

std::string shown_upgrade_client::cache_dir() { return upgrade_cache_folder(); }
std::string shown_upgrade_client::web_language() { return get_translator().language(); }
std::string shown_upgrade_client::web_country() { return std::string(); }

shown_upgrade_client::string_map shown_upgrade_client::build_query(const std::string& name) const {
    string_map q;
    const std::string custom = configuration_simple("config.options")->get("customization");
    if (!custom.empty())
        q["custom"] = custom;
    q["name"] = name;
    q["my_md5"] = "";
    q["raw_executable"] = "1";
    return q;
}

void shown_upgrade_client::keep_build(const std::string& path, const netbuf& data) {
    write_file(path, data);
    chmod(path.c_str(), 0700);
    m_view->set("full", path);
}

std::string shown_upgrade_client::translated(const std::string& markup, const std::string& arg) const {
    std::string text = get_translator().translate(m_texts.context, markup);
    const size_t at = text.find("%1");
    if (at != std::string::npos)
        text.replace(at, 2, arg);
    return text;
}

tovu::refc_obj<tovu::i_upgrade_client> make_upgrade_client(const string_map& options) {
    return tovu::refc_obj<tovu::i_upgrade_client>(new upgrade_client(options));
}

void check_for_upgrades(const std::string& grid_id, bool periodic, periodical_upgrade_status status) {
    if (tovu::instant_app) {
        g_log.fmt_verbose("Instant app. Upgrade not supported.");
        return;
    }
    try {
        if (periodic) {
            if (status == upgrade_off) {
                g_log.fmt_verbose("periodical upgrades are turned off");
                return;
            }
            const std::string last = user_value(k_time_key);
            const int64_t now = int64_t(time(nullptr));
            if (!last.empty() && llabs(now - atoll(last.c_str())) < interval_of(status)) {
                g_log.fmt_verbose("checking for updates is not scheduled to execute");
                configuration_simple("upgrade")->set("previous_updates_available",
                                                     user_value(k_available_key) == "1" ? "1" : "0");
                return;
            }
            g_log.fmt_verbose("periodically checking for updates");
            set_user_value(k_time_key, std::to_string(now));
        }
        const std::string grid = grid_id.empty() ? user_value(k_default_grid_key) : grid_id;
        static std::mutex mutex;
        static std::set<std::string> handled;
        {
            std::lock_guard<std::mutex> l(mutex);
            if (grid.empty() || !handled.insert(grid).second)
                return;
        }
        connect_options options;
        configuration_init::grid_connect_params(grid, "Velmora", options);
        tovu::refc_obj<tovu::i_upgrade_client> client = make_upgrade_client(options);
        try {
            tovu::create_directory_tree(upgrade_folder());
            tovu::create_directory_tree(upgrade_cache_folder());
        } catch (const tovu::exception& e) {
            // The client reports the folders it cannot use; this only says why.
            g_log.fmt_verbose("cannot create the update folders: %1%", e.description());
        }
        tovu::start_upgrade_client(client);
    } catch (...) {
        g_log.caught("check_for_upgrades");
    }
}

void upgrade(bool full) {
    if (tovu::instant_app)
        return;
    configuration_ptr view = configuration_simple("upgrade");
    if (full) {
        const std::string path = view->get("full");
        if (path.empty())
            return;
        view->erase("full");
        reset_upgrade_state();
        try {
            start_detached(path, {"--setup-silent-and-open"});
        } catch (...) {
            g_log.fmt_verbose("Error/cancelled applying the update");
            tovu::errlog::wait_for_flush();
            tovu::silent_terminate(false);
        }
        tovu::errlog::wait_for_flush();
        tovu::silent_terminate(true);
    }
    const std::string folder = view->get("partial");
    if (folder.empty())
        return;
    view->erase("partial");
    reset_upgrade_state();
    try {
        const std::string exe = get_loc_executable();
        start_detached(exe, {"--setup-upgrade", folder});
    } catch (...) {
        g_log.fmt_verbose("Error/cancelled applying the update");
        return;
    }
    tovu::errlog::wait_for_flush();
    tovu::silent_terminate(true);
}

const char* recomended_install_path() { return "/Applications/Velmora"; }

bool is_start_setup_arg(const std::string& arg) {
    return arg == "--setup" || arg == "--setup-silent" || arg == "--setup-silent-and-open" || arg == "--setup-and-exit";
}

namespace {

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

[[noreturn]] void run_installer(const std::string& step) {
    std::vector<std::string> args;
    velmora_qml::get_velmora_installer(args);
    if (step == "--setup-silent" || step == "--setup-and-exit")
        args.push_back("/NOEXEC");
    if (step.compare(0, 14, "--setup-silent") == 0) {
        args.push_back("/VERYSILENT");
        args.push_back("/SUPPRESSMSGBOXES");
    }
    const std::string exe = get_loc_executable();
    const std::string d1 = tovu::dirname(exe), d2 = tovu::dirname(d1), d3 = tovu::dirname(d2);
    if (!tovu::file_exists(d2 + "/PkgInfo") || !tovu::file_exists(d2 + "/Info.plist") || !ends_with(d3, ".app") ||
        !ends_with(d2, "/Contents")) {
        g_setup_log.fmt_verbose("not valid app");
        tovu::errlog::wait_for_flush();
        tovu::silent_terminate(false);
    }
    g_setup_log.fmt_verbose("exe_path: %1%", exe);
    g_setup_log.fmt_verbose("cur_dir: %1%", d1);
    g_setup_log.fmt_verbose("one_level_up: %1%", d2);
    g_setup_log.fmt_verbose("two_levels_up: %1%", d3);
    args.insert(args.begin(), d1 + "/install.pl");
    int code;
    try {
        code = tovu::process::system("perl", args, 300000);
    } catch (...) {
        g_setup_log.fmt_verbose("Error/cancelled applying the update");
        tovu::errlog::wait_for_flush();
        tovu::silent_terminate(false);
    }
    g_setup_log.fmt_verbose("done: %1%", code);
    tovu::errlog::wait_for_flush();
    exit(code < 0 ? 1 : code);
}

}  // namespace

void check_setup(std::vector<std::string>& args) {
    if (args.size() < 2)
        return;
    std::string step = args[1];
    g_setup_log.fmt_verbose("in: %1%", step);
    if (step == "/VERYSILENT") {
        args[1] = step = "--setup-silent";
    }
    if (tovu::instant_app) {
        if (step == "--setup-done") {
            tovu::instant_app = false;
        } else if (is_start_setup_arg(step)) {
            run_installer(step);
        } else if (step == "--setup-plugins") {
            plugin_def::extract_plugins(get_loc_plugins_resource(), "");
            return;
        } else {
            return;
        }
    }
    if (step == "--setup-upgrade" && args.size() >= 3) {
        const std::string folder = args[2];
        try {
            unpack_plugins(folder);
        } catch (...) {
            g_setup_log.caught("plugins");
        }
        try {
            netbuf pack;
            tovu::get_file(pack, folder + "/translations");
            tovu::tr_engine engine;
            netbuf copy(pack);
            tovu_packet<tovu::tr_engine>::pop(copy, engine);
            g_setup_log.fmt_verbose("saving new translation");
            tovu::put_file(velmora_qml::get_resource_path("translations", "translations"), pack);
        } catch (...) {
            // No usable pack: the old one stays.
        }
    }
    if (step == "--setup-done") {
        try {
            const std::string scheme = velmora_qml::get_velmora_schema("");
            if (!osx::register_url_scheme(scheme))
                g_setup_log.fmt_verbose("failed to register url scheme %1%", scheme);
            plugin_def::extract_plugins(get_loc_plugins_resource(), "");
            // What this step is for: a value left only in memory would
            // vanish with the process.
            if (!xstd::set_config_string_ex(xstd::storage_system, scheme + "::Gui", get_loc_executable())) {
                const std::string why = strerror(errno);
                const std::string where = xstd::get_config_dir_ex(xstd::storage_system, scheme + "::Gui");
                g_setup_log.fmt_verbose("failed to do setup done: cannot store %1%: %2%", where, why);
                fprintf(stderr, "velmora: setup done failed: cannot store %s: %s\n", where.c_str(), why.c_str());
                tovu::errlog::wait_for_flush();
                exit(1);
            }
        } catch (const tovu::exception& e) {
            g_setup_log.fmt_verbose("failed to do setup done: %1%", e.description());
        } catch (...) {
            g_setup_log.fmt_verbose("failed to do setup done: %1%", "unknown");
        }
    }
    if (step == "--setup-done-user") {
        const std::string exe =
            platform::system_path(recomended_install_path() + std::string(".app/Contents/MacOS/velmora"));
        if (tovu::file_exists(exe)) {
            try {
                start_detached(exe, {});
            } catch (...) {
                g_setup_log.fmt_verbose("failed to load velmora instance");
            }
        } else {
            g_setup_log.fmt_verbose("no installed version of velmora found on system");
        }
    }
}

}  // namespace velmora
