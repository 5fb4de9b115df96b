#include "common/plugin_client.h"

#include "tovu-rpt/exception.h"
#include "tovu-rpt/crash.h"
#include "tovu-rpt/netbuf.h"

namespace plugin_abi {
init_ifc* g_init_ifc = nullptr;
}

namespace plugin {

namespace {

xapi_in<std::string> view(const std::string& s) { return xapi_in<std::string>(s); }

}  // namespace

state::state(plugin_abi::state_ifc* node) : m_node(node) {}

void state::state_init(plugin_abi::state_ifc* node) { m_node = node; }

plugin_abi::state_ifc* state::get_state_ifc(const std::string& name) const {
    return m_node.get()->sub(view(name));
}

bool state::state_set(const std::string& name, const vorqjson::element& value, bool notify) const {
    return m_node->set(view(name), xapi_in<vorqjson::element>(value), notify) == 0;
}
bool state::state_set(const std::string& name, bool value, bool notify) const {
    return state_set(name, static_cast<long long>(value ? 1 : 0), notify);
}
bool state::state_set(const std::string& name, int value, bool notify) const {
    return state_set(name, static_cast<long long>(value), notify);
}
bool state::state_set(const std::string& name, long long value, bool notify) const {
    return state_set(name, vorqjson::elementencode(value).value, notify);
}
bool state::state_set(const std::string& name, const std::string& value, bool notify) const {
    return state_set(name, vorqjson::elementencode(value).value, notify);
}
bool state::state_set(const std::string& name, const char* value, bool notify) const {
    return state_set(name, std::string(value ? value : ""), notify);
}
bool state::state_set(const std::string& name, const vorqjson::elementencode& value,
                      bool notify) const {
    return state_set(name, value.value, notify);
}

bool state::state_get(const std::string& name, vorqjson::element& out) const {
    return m_node->get(view(name), xapi_out<vorqjson::element>(out)) == 0;
}

vorqjson::element state::state_get_raw(const std::string& name) const {
    vorqjson::element e;
    state_get(name, e);
    return e;
}

uint32_t state::state_get_size(const std::string& name) const { return m_node->size(view(name)); }

bool state::state_del(const std::string& name) const { return m_node->del(view(name)) == 0; }

bool state::state_notify_manage(const std::string& name, plugin_abi::state_notify_ifc* watcher,
                                bool add, bool flush) const {
    return m_node->notify_manage(view(name), watcher, add, flush) == 0;
}
bool state::state_notify_add(const std::string& name, plugin_abi::state_notify_ifc* watcher,
                             bool flush) const {
    return state_notify_manage(name, watcher, true, flush);
}
bool state::state_notify_del(const std::string& name, plugin_abi::state_notify_ifc* watcher) const {
    return state_notify_manage(name, watcher, false, false);
}

bool state::state_callback_manage(const std::string& name, plugin_abi::state_callback_ifc* handler,
                                  bool add) const {
    return m_node->callback_manage(view(name), handler, add, 0) == 0;
}
bool state::state_callback_add(const std::string& name,
                               plugin_abi::state_callback_ifc* handler) const {
    return state_callback_manage(name, handler, true);
}
bool state::state_callback_del(const std::string& name,
                               plugin_abi::state_callback_ifc* handler) const {
    return state_callback_manage(name, handler, false);
}

tovu::fut<vorqjson::element> state::state_callback_invoke(const std::string& name,
                                                          const vorqjson::element& args,
                                                          bool fallback) const {
    // The node answers through the view during the call or keeps a copy of
    // it to answer later.
    tovu::xapi_answer answer;
    m_node->callback_invoke_ex(view(name), xapi_in<vorqjson::element>(args), answer.view(),
                               fallback);
    return answer.result();
}

void state::state_settings_init() const { m_node->settings_init(); }

vorqjson::element state::state_settings_get(const std::string& name,
                                            plugin_abi::settings_origin* origin) const {
    vorqjson::element out;
    const plugin_abi::settings_origin wanted = origin ? *origin : plugin_abi::DefaultValue;
    plugin_abi::settings_origin found = wanted;
    if (m_node->settings_get(view(name), xapi_out<vorqjson::element>(out),
                             xapi_in<plugin_abi::settings_origin>(wanted),
                             xapi_out<plugin_abi::settings_origin>(found)) != 0)
        return vorqjson::element();
    if (origin)
        *origin = found;
    return out;
}

std::string state::state_settings_get_str(const std::string& name) const {
    std::string out;
    const plugin_abi::settings_origin wanted = plugin_abi::DefaultValue;
    plugin_abi::settings_origin found = wanted;
    if (m_node->settings_get_string(view(name), xapi_out<std::string>(out),
                                    xapi_in<plugin_abi::settings_origin>(wanted),
                                    xapi_out<plugin_abi::settings_origin>(found)) != 0)
        return std::string();
    return out;
}

bool state::state_settings_set(const std::string& name, const vorqjson::element& value,
                               plugin_abi::settings_origin origin) const {
    return m_node->settings_set(view(name), xapi_in<vorqjson::element>(value),
                                xapi_in<plugin_abi::settings_origin>(origin)) == 0;
}

bool state::state_settings_erase(const std::string& name, plugin_abi::settings_origin origin) const {
    return m_node->settings_erase(view(name), xapi_in<plugin_abi::settings_origin>(origin)) == 0;
}

int32_t state::broadcast_init(const std::string& from, const std::string& to) const {
    return m_node->broadcast_init(view(from), view(to));
}

// ---------------------------------------------------------------------------

state_callback_proxy::state_callback_proxy(const tovu::executor& ex)
    : m_executor(ex.function ? ex : tovu::executor::immediate) {}

state_callback_proxy::~state_callback_proxy() = default;

int32_t state_callback_proxy::add_ref() { return m_refc.add(1); }

int32_t state_callback_proxy::release() {
    const int32_t left = m_refc.add(-1);
    if (left == 0)
        tovu::refc_obj_default_destroy::destroy(this);
    return left;
}

int32_t state_callback_proxy::state_callback_f(xapi_in<std::string> name,
                                               xapi_in<vorqjson::element> args,
                                               xapi_fut<vorqjson::element> result) {
    try {
        // A view of an element of our own is read in place; any other is
        // copied first.
        vorqjson::element a;
        const vorqjson::element* in = &a;
        if (args.ops == &xapi_in<vorqjson::element>::local_table && args.object)
            in = static_cast<const vorqjson::element*>(args.object);
        else if (!args.is_null())
            args.make(a);
        const std::string* own_name = name.local();
        tovu::px(tovu::executor::immediate, result,
                 handle_callback_ex(own_name ? *own_name : name.str(), *in));
    } catch (const tovu::exception& e) {
        if (!result.is_null())
            result.ops->xapi_set_exception(result.object, e.description().c_str());
    } catch (...) {
        if (!result.is_null())
            result.ops->xapi_set_exception(result.object, "unhandled");
    }
    return 0;
}

tovu::fut<vorqjson::element> state_callback_proxy::handle_callback_ex(
    const std::string& name, const vorqjson::element& args) {
    if (m_executor.function == tovu::executor::immediate.function &&
        m_executor.context == tovu::executor::immediate.context) {
        // Run here and now, as the task would be: no task, no copies, and
        // the answer goes into a future made resolved.
        try {
            return tovu::fut<vorqjson::element>(handle_callback_(name, args));
        } catch (const tovu::exception& e) {
            tovu::fut<vorqjson::element> out;
            out.set_exception(e);
            return out;
        } catch (...) {
            tovu::fut<vorqjson::element> out;
            out.set_exception(tovu::exception("unhandled"));
            return out;
        }
    }
    tovu::refc_obj<state_callback_proxy> self(this);
    return tovu::pcall_(m_executor, [self, name, args]() -> vorqjson::element {
        try {
            return self.get()->handle_callback_(name, args);
        } catch (const tovu::exception&) {
            throw;
        } catch (...) {
            // Only framework exceptions carry a text across.
            throw tovu::exception("unhandled");
        }
    });
}

bool state_callback_proxy::state_callback_add(const std::string& path) {
    if (!m_state.state_callback_add(path, this))
        return false;
    m_paths.push_back(path);
    return true;
}

void state_callback_proxy::state_callback_clear() {
    std::vector<std::string> paths;
    paths.swap(m_paths);
    for (const std::string& p : paths)
        m_state.state_callback_del(p, this);
}

void state_callback_proxy::state_callback_broadcast(const std::string& path,
                                                    const std::string& to) {
    bool known = false;
    for (const std::string& p : m_paths)
        known = known || p == path;
    if (!known)
        tovu::drop_dead();
    if (m_state.broadcast_init(path, to) != 0)
        throw tovu::exception("state_callback_broadcast");
}

// ---------------------------------------------------------------------------

state_counter::state_counter(std::atomic<int32_t>* shared) : m_shared(shared) {}

state_counter::~state_counter() {
    try {
        stop();
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

bool state_counter::start(plugin_abi::state_ifc* parent, const std::string& path) {
    if (path.empty() || !m_path.empty() || !parent)
        return false;
    m_node.state_init(parent->sub(xapi_in<std::string>(path)));
    m_path = path;
    if (m_shared->fetch_add(1) + 1 == 1)
        m_node.state_set("", 1, false);
    return true;
}

void state_counter::stop() {
    if (m_path.empty())
        return;
    if (m_shared->fetch_sub(1) - 1 == 0)
        m_node.state_set("", 0, false);
    m_path.clear();
}

plugin_abi::state_ifc* get_root_state() {
    return plugin_abi::g_init_ifc ? plugin_abi::g_init_ifc->root_state() : nullptr;
}

std::string info_bytes(const vorqjson::element& tree) {
    netbuf nb;
    tree.push(nb);
    return nb.to_string();
}

void session_base::stop() {
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
    tovu::rec_lock l(m_mutex);
    std::swap(p, m_program);
}

tovu_abi::refc_obj<plugin_abi::session_program_ifc> session_base::program() {
    tovu::rec_lock l(m_mutex);
    return m_program;
}

}  // namespace plugin
