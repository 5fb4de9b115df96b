// The plug-in list of a session, the preparation and download of its
// packages, the binding of their libraries, and the plug-in objects made
// from what the libraries registered.
#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "common/abi_guard.h"
#include "tovu-rpt/clocks.h"
#include "common/plugin_session_internal.h"
#include "common/session.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/xstd.h"

namespace velmora {

namespace {

// A download broken this many times in a row is given up.
const int k_download_retries = 5;
// The pause before a download is started again when it could not start.
const int64_t k_download_retry_ms = 500;

// Libraries bound in this process, and the names they were bound for. Only
// session executor 2 binds, but the tables are read by every session.
struct loaded_tables {
    std::mutex mutex;
    std::map<std::string, tovu_abi::refc_obj<session_program_ifc_imp::plugin_lib>> libs;
    std::set<std::string> names;
};
loaded_tables& loaded() {
    static auto* t = new loaded_tables();
    return *t;
}

}  // namespace

// ---------------------------------------------------------------------------
// The bound library

class session_program_ifc_imp::plugin_lib final : public tovu_abi::refc_obj_class {
public:
    typedef int (*entry_fn)(plugin_abi::init_ifc*);
    explicit plugin_lib(const std::string& path) {
        tovu::errlog("plugin_lib").fmt_verbose("loading %1%", path);
        m_lib.reset(new xstd::auto_lib(path));
        m_entry = reinterpret_cast<entry_fn>(dlsym(m_lib->handle(), "load_plugin_v4"));
        if (!m_entry)
            throw tovu::exception::function("get_proc");
    }
    int32_t add_ref() override { return m_count.fetch_add(1) + 1; }
    int32_t release() override {
        const int32_t left = m_count.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    entry_fn entry() const { return m_entry; }
    // An entry that ran may have left pointers into the library with the
    // host (factories, counters, callbacks): its library stays mapped.
    void keep_mapped() { m_keep = true; }
    ~plugin_lib() {
        if (m_keep)
            (void)m_lib.release();
    }

private:
    std::atomic<int32_t> m_count{0};
    std::unique_ptr<xstd::auto_lib> m_lib;
    entry_fn m_entry = nullptr;
    bool m_keep = false;
};
// ---------------------------------------------------------------------------
// Plug-in list, preparation and loading

void session_program_ifc_imp::post_pass() {
    program_ptr me = self();
    tovu::object<session> s(m_session);
    tovu::pcall_(get_executor(pool_2), [me, s] { me.get()->plugin_lib_load(); });
}

void session_program_ifc_imp::post_plugin_init() {
    program_ptr me = self();
    tovu::object<session> s(m_session);
    tovu::pcall_(get_executor(pool_0), [me, s] { me.get()->plugin_init(); });
}

void session_program_ifc_imp::publish_status(const plugin_def_ptr& def) {
    static const char* const texts[] = {"",          "downloading", "downloading", "downloading",
                                        "downloading", "extracted",  "loaded",      "invalid"};
    const int a = def->avail;
    if (a > 0 && a < 8)
        set_plugin_status(def->get_name(), "status", texts[a]);
}

int session_program_ifc_imp::find_listed(const std::string& name, int bound) {
    tovu::rec_lock l(m_mutex);
    for (const auto& entry : m_plugin_list) {
        const plugin_def_ptr& p = entry.second;
        if (!name.empty() && p->get_name() != name)
            continue;
        const int a = p->avail;
        if (bound == -1 ? a == 2 : (a > 1 && a <= bound))
            return entry.first;
    }
    return -1;
}

void session_program_ifc_imp::build_plugin_list(const std::vector<std::map<std::string, std::string>>& listed) {
    const tovu::errlog log("prepare_libs");
    {
        tovu::rec_lock l(m_mutex);
        if (m_stopped)
            return;
        if (!m_plugin_list.empty()) {
            l.unlock();
            plugin_lib_load();
            return;
        }
    }
    log.fmt_verbose("query plugins start");
    if (plugin_def::g_use_installed_plugins_only)
        log.fmt_verbose("using installed only plugins");
    std::set<std::string> registered;
    if (plugin_init_impl* host = plugin_host())
        for (const auto& r : host->registry())
            registered.insert(r.name);
    for (std::map<std::string, std::string> props : listed) {
        try {
            kv_map map(props.begin(), props.end());
            log.fmt_verbose("got plugin %1%", plugin_def::get_full_name(map));
            const std::string name = map["name"];
            const std::set<std::string> sockets = plugin_def::channels(map);
            {
                tovu::rec_lock l(m_mutex);
                for (const std::string& s : sockets)
                    m_channel_plugins[s] = name;
            }
            bool on_demand = false;
            {
                tovu::rec_lock l(m_mutex);
                on_demand = m_proxy_waits.count(name) != 0;
            }
            // A plug-in whose handlers wait for it loads when first needed.
            if (!map.count("auto_start") && !on_demand)
                map["auto_start"] = "true";
            plugin_def_ptr def(new plugin_def(map));
            if (registered.count(name))
                def->avail = avail_loaded;
            else if (def->is_installed())
                def->avail = avail_extracted;
            else if (plugin_def::g_use_installed_plugins_only)
                def->avail = avail_invalid;
            else
                def->avail = avail_listed;
            bool seen = false;
            {
                tovu::rec_lock l(m_mutex);
                const int index = int(m_plugin_list.size());
                m_plugin_list[index] = def;
                seen = m_enabled_plugins.count(name) != 0;
            }
            log.fmt_verbose("  available: %1%", int(def->avail));
            if (!seen) {
                publish_status(def);
                bool enabled = false;
                for (const std::string& s : sockets) {
                    std::string v;
                    if (m_state.state_get("app_run." + s, v) && v == "true") {
                        enabled = true;
                        break;
                    }
                }
                tovu::rec_lock l(m_mutex);
                if (!m_enabled_plugins.count(name))
                    m_enabled_plugins[name] = enabled;
            }
        } catch (...) {
            log.fmt_verbose("failed to add plugin to list");
        }
    }
    {
        tovu::rec_lock l(m_mutex);
        m_plugins_ready = true;
    }
    log.fmt_verbose("query plugins done");
    process_plugin_messages(std::string());
    plugin_lib_load();
}

void session_program_ifc_imp::plugin_lib_load() {
    if (stopped())
        return;
    __atomic_add_fetch(&g_plugin_prepare_count, 1, __ATOMIC_SEQ_CST);
    bool idle = find_listed(std::string(), 3) < 0;
    std::map<int, plugin_def_ptr> list;
    std::map<std::string, bool> enabled;
    {
        tovu::rec_lock l(m_mutex);
        list = m_plugin_list;
        enabled = m_enabled_plugins;
    }
    bool changed = false;
    for (auto& entry : list) {
        const plugin_def_ptr p = entry.second;
        const std::string name = p->get_name();
        const bool wanted = enabled.count(name) && enabled[name];
        switch (p->avail) {
            case avail_listed:
                if (p->auto_dl() || wanted) {
                    p->avail = avail_wanted;
                    publish_status(p);
                    changed = true;
                }
                break;
            case avail_wanted:
                if (idle && find_listed(name, 6) < 0) {
                    p->avail = avail_prepare;
                    publish_status(p);
                    changed = true;
                    idle = false;
                }
                break;
            case avail_prepare:
            case avail_downloaded:
                if (!p->preparing) {
                    p->preparing = true;
                    program_ptr me = self();
                    tovu::object<session> s(m_session);
                    tovu::pcall_(get_executor(pool_2), [me, s, p] {
                        const tovu::errlog log("prepare_libs");
                        std::string error;
                        plugin_def_ptr result;
                        try {
                            if (p->download_result == 1) {
                                result = plugin_def::prepare_plugin(p->downloaded.to_string(), false,
                                                                    p->properties, error, true);
                            } else if (p->download_result != 0) {
                                error = p->download_error;
                            } else {
                                result = plugin_def::prepare_plugin(
                                    p->get_plugin_path(get_loc_plugins_resource(), "plugin"), true,
                                    p->properties, error, true);
                                if (!result)
                                    result = plugin_def::prepare_plugin(
                                        p->get_plugin_path(get_loc_plugins(), "plugin"), true,
                                        p->properties, error, false);
                            }
                        } catch (...) {
                            tovu::errlog("plugins").caught("prepare_plugin");
                        }
                        me.get()->prepared(p, result, error);
                    });
                }
                break;
            case avail_extracted:
                if (p->auto_start() || wanted) {
                    bind_library(p);
                    changed = true;
                }
                break;
            default:
                break;
        }
    }
    if (changed)
        post_pass();
}

void session_program_ifc_imp::prepared(const plugin_def_ptr& p, const plugin_def_ptr& result,
                                       const std::string& error) {
    const tovu::errlog log("prepare_libs");
    if (stopped())
        return;
    p->preparing = false;
    bool retry_later = false;
    if (result && result->avail == avail_extracted) {
        log.fmt_verbose("prepared lib %1%", result->get_full_name());
        tovu::rec_lock l(m_mutex);
        p->update_def(*result);
    } else if (p->download_result == -2) {
        p->avail = avail_wanted;
        log.fmt_verbose("retrying %1%", p->get_full_name());
    } else if (p->download_result != 0) {
        log.fmt_verbose("unable to extract plugin %1%", p->get_full_name());
        p->avail = avail_invalid;
    } else if (p->avail == avail_prepare) {
        // Set first: the transfer may end before start_download returns.
        p->avail = avail_downloading;
        try {
            static_cast<downloader*>(m_session)->start_download(p);
            log.fmt_verbose("starting plugin transfer %1%", p->get_full_name());
        } catch (...) {
            log.fmt_verbose("retrying2 %1%", p->get_full_name());
            p->avail = avail_wanted;
            retry_later = true;
        }
    } else {
        log.fmt_verbose("ignoring plugin transfer %1%", p->get_full_name());
    }
    if (p->avail == avail_extracted) {
        // A refusal on the way (a cached copy that failed its check, say)
        // is not the final result.
        try {
            m_state.state_del("plugins." + p->get_name() + ".error");
        } catch (...) {
            tovu::errlog("plugins").caught("state_del");
        }
    } else if (!error.empty()) {
        set_plugin_status(p->get_name(), "error", error);
    }
    publish_status(p);
    if (!retry_later) {
        plugin_lib_load();
        return;
    }
    // No download channel now (the server connection is being made again):
    // the next try waits a moment instead of spinning.
    program_ptr me = self();
    tovu::object<session> s(m_session);
    struct later {
        program_ptr program;
        tovu::object<session> owner;
        void run() { program.get()->plugin_lib_load(); }
    };
    tovu::schedule_task_executor(tovu::relative_time() + k_download_retry_ms, tovu::at_time,
                                 get_executor(pool_2),
                                 tovu::runnable_f<later>::make(new later{me, s}));
}

void session_program_ifc_imp::prepare_download(const plugin_def_ptr& p) {
    if (stopped())
        return;
    const int32_t result = p->download_result;
    if (p->avail != avail_downloading || (result != 1 && result != -1 && result != -2))
        return;
    if (result == 1) {
        p->avail = avail_downloaded;
        post_pass();
        return;
    }
    // Only a broken connection is worth another try, and only a few times:
    // a refused or bad transfer would come back the same for ever.
    const int tries = tovu::atoi(p->properties["_dl_tries_"]) + 1;
    p->properties["_dl_tries_"] = std::to_string(tries);
    if (result == -2 && (p->download_error != "Connection broken" || tries > k_download_retries)) {
        p->avail = avail_invalid;
        set_plugin_status(p->get_name(), "error", p->download_error);
        publish_status(p);
        return;
    }
    p->download_result = 0;
    p->avail = avail_wanted;
    post_pass();
}

void session_program_ifc_imp::bind_library(const plugin_def_ptr& p) {
    const std::string name = p->get_name();
    const std::string full = p->get_full_name();
    loaded_tables& t = loaded();
    tovu_abi::refc_obj<plugin_lib> lib;
    {
        std::lock_guard<std::mutex> g(t.mutex);
        if (t.libs.count(full) || t.names.count(name)) {
            p->avail = avail_loaded;
            return;
        }
        const tovu::errlog log("plugin_lib_load");
        const std::string path = plugin_extracted::library_file(full);
        log.fmt_verbose("loading %1% %2% from %3%", name, p->properties["version"], path);
        try {
            lib = new plugin_lib(path);
        } catch (const tovu::exception& e) {
            log.fmt_verbose("failed to load lib: %1%", description(e));
            p->avail = avail_invalid;
            return;
        } catch (...) {
            log.fmt_verbose("failed to load lib error:");
            p->avail = avail_invalid;
            return;
        }
        t.libs[full] = lib;
        t.names.insert(name);
        p->avail = avail_loaded;
        log.fmt_verbose("calling init %1%", path);
        int result = 1;
        try {
            plugin_init_impl* host = plugin_host();
            result = host ? lib.get()->entry()(host) : 1;
        } catch (...) {
            tovu::errlog("plugins").caught("entry");
        }
        // The library stays in the tables even when its entry failed: it may
        // have registered pieces of itself, so it is neither closed nor run
        // a second time.
        lib.get()->keep_mapped();
        if (result != 0) {
            log.fmt_verbose("failed to init lib");
            p->avail = avail_invalid;
            publish_status(p);
            return;
        }
        log.fmt_verbose("done");
    }
    publish_status(p);
    post_plugin_init();
}

// ---------------------------------------------------------------------------
// Plug-in objects

void session_program_ifc_imp::plugin_init() {
    if (stopped())
        return;
    plugin_init_impl* host = plugin_host();
    const std::vector<plugin_init_impl::registered> registry =
        host ? host->registry() : std::vector<plugin_init_impl::registered>();
    std::string features;
    bool features_read = false;
    for (const auto& r : registry) {
        {
            tovu::rec_lock l(m_mutex);
            if (m_stopped)
                continue;
            if (m_sockets.count(r.name)) {
                m_log.fmt_verbose("plugin %1% already registered", r.name);
                continue;
            }
            m_sockets[r.name];
        }
        tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> sip;
        try {
            m_log.fmt_verbose("plugin init: %1%", r.name);
            sip = r.factory(this);
            {
                tovu::rec_lock l(m_mutex);
                if (m_stopped)
                    continue;
                socket_entry& e = m_sockets[r.name];
                if (e.sip) {
                    m_log.fmt_verbose("plugin sip %1% is valid", r.name);
                    throw tovu::exception("plugin_init");
                }
                e.sip = sip;
            }
            if (!sip)
                throw tovu::exception("plugin_init");
            // Read once for the pass: a configuration read per registered
            // plug-in delays the first request.
            if (!features_read) {
                features = m_session->config()->get("options.features");
                features_read = true;
            }
            if (!features.empty()) {
                m_log.fmt_verbose(" checking features ...");
                std::set<std::string> declared;
                vorqjson::element f;
                plugin::state root(host->root_state());
                if (root.state_get("features." + r.name, f) && f.c_array())
                    for (const auto& item : *f.c_array())
                        if (item.c_string())
                            declared.insert(*item.c_string());
                std::set<std::string> unknown;
                for (const auto& feature : m_session->features(r.name))
                    if (!declared.count(feature.first)) {
                        m_log.fmt_verbose("unknown feature %1%", feature.first);
                        unknown.insert(feature.first);
                    }
                if (!unknown.empty()) {
                    try {
                        m_session->rpc()->co_features_unknown(unknown);
                    } catch (...) {
                        tovu::errlog("plugins").caught("co_features_unknown");
                    }
                }
            }
            m_log.fmt_verbose(" initing ...");
            const uint32_t v = sip.get()->init();
            if (v != 0) {
                m_log.fmt_verbose(" my_rver: %1%", v);
                tovu::rec_lock l(m_mutex);
                if (!m_stopped)
                    m_sockets[r.name].want_socket = true;
            }
            // Handler calls waiting for this plug-in go on.
            std::unique_ptr<tovu::fut<bool>> wait;
            {
                tovu::rec_lock l(m_mutex);
                auto w = m_proxy_waits.find(r.name);
                if (w != m_proxy_waits.end())
                    wait.reset(new tovu::fut<bool>(w->second));
            }
            // Unless refused, timed out or ready before.
            if (wait)
                wait->try_set(true);
        } catch (const tovu::exception& e) {
            m_log.fmt_verbose(" error: %1%", description(e));
            if (sip)
                guarded_call(m_log, __LINE__, [&] { sip.get()->stop(); });
        } catch (...) {
            m_log.fmt_verbose(" error: %1%", "na");
            if (sip)
                guarded_call(m_log, __LINE__, [&] { sip.get()->stop(); });
        }
    }
    update_pin_table();
}
}  // namespace velmora
