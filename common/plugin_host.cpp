#include "common/plugin_host.h"

#include <mutex>

#include "common/abi_guard.h"
#include "tovu-rpt/exception.h"
#include "common/host_startup.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_client.h"
#include "common/plugin_def.h"
#include "common/product.h"
#include "tovu-rpt/refc.h"
#include "common/settings.h"
#include "common/state_host.h"
#include "tovu-rpt/text.h"

namespace velmora {

frame_alloc_fn g_plugin_abi_impl_frame_alloc = nullptr;
int32_t g_session_program_ifc_count = 0;
int32_t g_socket_trans_ifc_count = 0;
int32_t g_plugin_prepare_count = 0;

namespace {

std::mutex g_translator_mutex;
std::function<std::string(const std::string&, const std::string&)> g_translator;

std::string translated(const char* context, const char* text) {
    std::function<std::string(const std::string&, const std::string&)> tr;
    {
        std::lock_guard<std::mutex> l(g_translator_mutex);
        tr = g_translator;
    }
    const std::string source(text ? text : "");
    return tr ? tr(context ? context : "", source) : source;
}

int32_t deliver(const std::string& text, plugin_abi::translate_result result, void* user) {
    netbuf nb;
    nb.append(text);
    result(user, nb.get_ptr());
    return 0;
}

plugin_init_impl* g_host = nullptr;

// Built-in information packets of the application.
void host_counter_registrar(const char* name, int32_t* counter) {
    if (g_host)
        g_host->register_counter(name, counter);
}

}  // namespace

void set_translator(std::function<std::string(const std::string&, const std::string&)> tr) {
    std::lock_guard<std::mutex> l(g_translator_mutex);
    g_translator = std::move(tr);
}

plugin_init_impl::plugin_init_impl(void* runtime_api, plugin_abi::state_ifc* root)
    : m_root(root), m_runtime_api(runtime_api) {}

int32_t plugin_init_impl::translate(const char* context, const char* text,
                                    plugin_abi::translate_result result, void* user) {
    try {
        return deliver(translated(context, text), result, user);
    } catch (...) {
        return 1;
    }
}

int32_t plugin_init_impl::translate_args(const char* context, const char* text,
                                         xapi_in<std::map<std::string, std::string>> args,
                                         plugin_abi::translate_result result, void* user) {
    try {
        std::string out = translated(context, text);
        std::map<std::string, std::string> values;
        args.copy_to(values);
        for (const auto& v : values)
            replace_all(out, v.first, v.second);
        return deliver(out, result, user);
    } catch (...) {
        return 1;
    }
}

void plugin_init_impl::register_info(const std::string& name, plugin_abi::plugin_info info) {
    vorqjson::element e;
    if (info) {
        try {
            int length = 0;
            if (info(length) && length > 0) {
                const char* bytes = info(length);
                e = decode_info_packet(bytes, length);
                tovu::rec_lock l(m_mutex);
                settings::schema_add(name, e);
            }
        } catch (...) {
            tovu::errlog("register_plugin").fmt_verbose("failed to get plugin info");
            e = vorqjson::element();
        }
    }
    plugin::state root(root_state());
    const vorqjson::element* i = e.c_get("info");
    if (i && i->c_object())
        root.state_set("versions." + name, *i, false);
    const vorqjson::element* f = e.c_get("features");
    if (f && f->c_object()) {
        std::vector<std::string> names;
        for (const auto& member : *f->c_object())
            names.push_back(member.first);
        root.state_set("features." + name, vorqjson::elementencode(names), false);
    }
}

int32_t plugin_init_impl::register_plugin(const char* name, plugin_abi::plugin_factory factory,
                                          plugin_abi::plugin_info info) {
    const tovu::errlog log("register_plugin");
    const std::string n(name ? name : "");
    {
        tovu::rec_lock l(m_mutex);
        for (const registered& r : m_registry) {
            if (r.name == n) {
                log.fmt_verbose("failed to register plugin");
                return 1;
            }
        }
        if (factory)
            m_registry.push_back(registered{n, factory});
    }
    try {
        register_info(n, info);
        plugin::state(root_state()).state_set("config.plugins." + n + ".status", "loaded", true);
        return 0;
    } catch (...) {
        log.fmt_verbose("failed to register plugin");
        return 1;
    }
}

int32_t plugin_init_impl::callback_manage(xapi_in<std::string> name,
                                          plugin_abi::callback_ifc* callback, bool add) {
    try {
        const std::string n = name.str();
        tovu::errlog("callback_manage").fmt_verbose("%2% %1% ", n, add ? "register" : "unregister");
        return callback ? m_callbacks.manage(m_mutex, n, callback, add) : 1;
    } catch (...) {
        return 1;
    }
}

int32_t plugin_init_impl::callback_invoke(xapi_in<std::string> name, xapi_in<netbuf> data) {
    const std::string n = name.str();
    const std::vector<callback_registry::entry> list = m_callbacks.list(m_mutex, n);
    const tovu::errlog log("callback_invoke");
    for (const auto& c : list)
        guarded_call(log, __LINE__, [&] { return c.get()->invoke(name, data); });
    if (list.empty() && n == "dump_counters")
        log.fmt_verbose("%1%", counters_snapshot().to_javascript());
    return 0;
}

void plugin_init_impl::register_counter(const char* name, int32_t* counter) {
    if (!name || !counter)
        return;
    tovu::rec_lock l(m_mutex);
    m_counters[name] = counter;
}

tovu_abi::image_frame_ifc* plugin_init_impl::frame_alloc(xapi_in<std::string> path,
                                                          tovu_abi::Size& size,
                                                          tovu_abi::input_event_ifc* input) {
    return g_plugin_abi_impl_frame_alloc ? g_plugin_abi_impl_frame_alloc(path, size, input)
                                         : nullptr;
}

vorqjson::element plugin_init_impl::counters_snapshot() {
    std::map<std::string, int32_t*> copy;
    {
        tovu::rec_lock l(m_mutex);
        copy = m_counters;
    }
    std::map<std::string, long long> values;
    for (const auto& c : copy)
        values[c.first] = tovu::counter_value(c.second);
    return vorqjson::elementencode(values).value;
}

std::vector<plugin_init_impl::registered> plugin_init_impl::registry() {
    tovu::rec_lock l(m_mutex);
    return m_registry;
}

plugin_init_impl* plugin_host() { return g_host; }

plugin_init_impl* plugin_host_startup(void* runtime_api, bool installed_only) {
    if (g_host)
        return g_host;
    plugin_def::g_use_installed_plugins_only = installed_only;
    plugin_def::g_plugins_mtx();
    plugin_abi::state_ifc* root = create_state("");
    g_host = new plugin_init_impl(runtime_api, root);
    plugin_abi::g_init_ifc = g_host;
    static const std::pair<const char*, int32_t*> counters[] = {
        {"state_ifc_count", &g_state_ifc_count},
        {"session_program_ifc_count", &g_session_program_ifc_count},
        {"socket_trans_ifc_count", &g_socket_trans_ifc_count},
        {"plugin_prepare_count", &g_plugin_prepare_count},
        {"broadcast_state_count", &g_broadcast_state_count},
        {"broadcast_return_count", &g_broadcast_return_count},
        {"broadcast_count", &g_broadcast_count},
    };
    for (const auto& c : counters)
        g_host->register_counter(c.first, c.second);
    tovu::set_counter_registrar(host_counter_registrar);
    settings::startup(configuration_simple(""));
    settings::set_changed_hook([](const std::string& key) {
        netbuf empty;
        const std::string name = "settings.changed." + key;
        g_host->callback_invoke(xapi_in<std::string>(name), xapi_in<netbuf>(empty));
    });
    g_host->root_state()->settings_init();
    g_host->register_info("main", plugin_main::info_packet);
    g_host->register_info("customization", plugin_customization::info_packet);
    g_host->register_info("previews", plugin_previews::info_packet);
    vorqjson::element versions;
    vorqjson::encode_map(versions, velmora::version_info());
    plugin::state(g_host->root_state()).state_set("versions.main", versions, false);
    return g_host;
}

void plugin_def::startup(void* runtime_api, bool installed_only) {
    plugin_host_startup(runtime_api, installed_only);
}

}  // namespace velmora

namespace plugin {

void connect_settings() {
    if (velmora::plugin_init_impl* host = velmora::plugin_host())
        host->register_info("connect", plugin_connect::info_packet);
}

}  // namespace plugin
