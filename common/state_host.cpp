#include "common/state_host.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/abi_guard.h"
#include "common/configuration.h"
#include "tovu-rpt/crash.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/refc.h"
#include "common/settings.h"
#include "tovu-rpt/threads.h"

namespace velmora {

int32_t g_state_ifc_count = 0;
int32_t g_broadcast_state_count = 0;
int32_t g_broadcast_return_count = 0;
int32_t g_broadcast_count = 0;
plugin_abi::state_callback_ifc* g_plugin_abi_impl_missing_handler = nullptr;

namespace {

typedef tovu_abi::refc_obj<plugin_abi::state_callback_ifc> handler_ptr;
typedef std::map<std::string, handler_ptr> node_handlers;

const tovu::errlog g_log("state_impl");

xapi_in<std::string> view(const std::string& s) { return xapi_in<std::string>(s); }

void fail_future(const xapi_fut<vorqjson::element>& result, const char* text) {
    if (!result.is_null())
        result.ops->xapi_set_exception(result.object, text);
}

std::string published_key(const std::string& path, bool prefix) {
    std::string key = path;
    for (char& c : key)
        if (c == '.')
            c = '_';
    return prefix ? key + "*" : key;
}

void publish(const std::string& path, bool prefix, bool add) {
    configuration_ptr callbacks = configuration_simple("callbacks");
    if (add)
        callbacks->set(published_key(path, prefix), path);
    else
        callbacks->erase(published_key(path, prefix));
}

int32_t guarded_call(plugin_abi::state_callback_ifc* handler, const std::string& name,
                     const xapi_in<vorqjson::element>& args,
                     const xapi_fut<vorqjson::element>& result, int line) {
    return velmora::guarded_call(g_log, line,
                                 [&] { return handler->state_callback_f(view(name), args, result); });
}

struct entry {
    handler_ptr handler;
    uint64_t name_offset = 0;
    std::string target;
};

class registry {
public:
    static registry& get() {
        static registry* r = new registry();
        return *r;
    }

    // Throws "manage" on a double registration or a removal that does not
    // match; publishes the change after the lock.
    void manage(const std::string& path, const handler_ptr& handler, node_handlers& mine, bool add,
                uint64_t name_offset, bool prefix) {
        std::string removed_group;
        {
            tovu::rec_lock l(m_mutex);
            std::map<std::string, entry>& m = prefix ? m_prefixes : m_exact;
            auto it = m.find(path);
            if (add) {
                if (it != m.end())
                    throw tovu::exception("manage");
                mine[path] = handler;
                m[path] = entry{handler, name_offset, std::string()};
            } else {
                if (it == m.end())
                    throw tovu::exception("manage");
                if (it->second.handler.get() != handler.get()) {
                    if (prefix || it->second.target.empty())
                        throw tovu::exception("manage");
                    auto group = m_groups.find(it->second.target);
                    if (group == m_groups.end())
                        throw tovu::exception("manage");
                    auto member = group->second.find(path);
                    if (member == group->second.end() ||
                        member->second.handler.get() != handler.get())
                        throw tovu::exception("manage");
                    group->second.erase(member);
                    if (group->second.empty()) {
                        removed_group = group->first;
                        m_groups.erase(group);
                    }
                }
                m.erase(it);
                mine.erase(path);
            }
        }
        publish(path, prefix, add);
        if (!removed_group.empty())
            publish(removed_group, false, false);
    }

    // The handler for a path: the exact one, else the longest registered
    // prefix of it.
    bool find(const std::string& path, handler_ptr& handler, uint64_t& name_offset) {
        tovu::rec_lock l(m_mutex);
        auto exact = m_exact.find(path);
        const entry* found = exact != m_exact.end() ? &exact->second : nullptr;
        if (!found && !m_prefixes.empty()) {
            for (size_t len = path.size() + 1; len-- > 0 && !found;) {
                auto it = m_prefixes.find(path.substr(0, len));
                if (it != m_prefixes.end())
                    found = &it->second;
            }
        }
        if (!found)
            return false;
        handler = found->handler;
        name_offset = found->name_offset;
        return true;
    }

    struct member {
        handler_ptr handler;
        std::string name;
    };

    bool group_members(const std::string& group, std::vector<member>& out) {
        tovu::rec_lock l(m_mutex);
        auto g = m_groups.find(group);
        if (g == m_groups.end())
            return false;
        for (const auto& m : g->second)
            out.push_back(member{m.second.handler, m.first.substr(std::min<size_t>(
                                                       m.first.size(), m.second.name_offset))});
        return true;
    }

    // Returns whether the group is new.
    bool join(const std::string& source, const std::string& group, const handler_ptr& proxy) {
        tovu::rec_lock l(m_mutex);
        auto it = m_exact.find(source);
        if (it == m_exact.end())
            throw tovu::exception("broadcast_init");
        auto g = m_groups.find(group);
        const bool fresh = g == m_groups.end();
        if (!fresh && g->second.count(source))
            throw tovu::exception("broadcast_init");
        // A source already in another group keeps its member record there.
        entry member = it->second;
        if (!member.target.empty()) {
            auto old = m_groups.find(member.target);
            if (old != m_groups.end() && old->second.count(source))
                member = old->second[source];
        }
        member.target.clear();
        m_groups[group][source] = member;
        it->second.handler = proxy;
        it->second.target = group;
        return fresh;
    }

    void clear(node_handlers& exact, node_handlers& prefixes) {
        for (int pass = 0; pass < 2; ++pass) {
            node_handlers taken;
            {
                tovu::rec_lock l(m_mutex);
                taken.swap(pass == 0 ? exact : prefixes);
            }
            node_handlers scratch;
            for (const auto& h : taken) {
                try {
                    manage(h.first, h.second, scratch, false, 0, pass == 1);
                } catch (const tovu::exception&) {
                    // Already removed through another node's handle.
                }
            }
        }
    }

private:
    tovu::rec_mutex m_mutex;
    std::map<std::string, entry> m_exact;
    std::map<std::string, entry> m_prefixes;
    std::map<std::string, std::map<std::string, entry>> m_groups;
};

// Collects the answers of one broadcast call.
class call_return : public tovu::refc_obj_class {
public:
    explicit call_return(int32_t pending) : m_pending(pending) {}
    ~call_return() override {
        try {
            tovu::rec_lock l(m_mutex);
            if (!m_done)
                m_result.set_exception(tovu::exception("no handler"));
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }
    void add(const tovu::pcatch_t<vorqjson::element>& outcome) {
        tovu::fut<vorqjson::element> finished;
        vorqjson::element all;
        {
            tovu::rec_lock l(m_mutex);
            if (outcome.tag() == 1)
                m_results.push_back(outcome.get1());
            if (--m_pending != 0 || m_done)
                return;
            m_done = true;
            all.set(m_results);
            finished = m_result;
        }
        finished.set(std::move(all));
    }
    tovu::fut<vorqjson::element> result() const { return m_result; }

private:
    tovu::object_counter<&g_broadcast_return_count> m_counted;
    tovu::rec_mutex m_mutex;
    int32_t m_pending;
    bool m_done = false;
    vorqjson::array_type m_results;
    tovu::fut<vorqjson::element> m_result;
};

class broadcast_proxy : public plugin_abi::counted<plugin_abi::state_callback_ifc> {
public:
    explicit broadcast_proxy(std::string group) : m_group(std::move(group)) {}

    int32_t state_callback_f(xapi_in<std::string> name, xapi_in<vorqjson::element> args,
                             xapi_fut<vorqjson::element> result) override {
        std::vector<registry::member> members;
        registry::get().group_members(m_group, members);
        __atomic_add_fetch(&g_broadcast_count, 1, __ATOMIC_SEQ_CST);
        tovu::refc_obj<call_return> ret(new call_return(static_cast<int32_t>(members.size())));
        tovu::px(tovu::executor::immediate, result, ret->result());
        for (const registry::member& m : members) {
            tovu::fut<vorqjson::element> answer;
            xapi_fut<vorqjson::element> answer_view = tovu::fut_to_xapi(answer);
            tovu::pcall_(
                tovu::executor::immediate,
                [ret](const tovu::pcatch_t<vorqjson::element>& outcome) {
                    ret.get()->add(outcome);
                    return 0;
                },
                tovu::pcatch(tovu::executor::immediate, answer));
            try {
                if (guarded_call(m.handler.get(), m.name, args, answer_view, __LINE__) != 0)
                    answer.set_exception(tovu::exception("no handler"));
            } catch (...) {
                answer_view.ops->xapi_del(answer_view.object);
                throw;
            }
            answer_view.ops->xapi_del(answer_view.object);
        }
        __atomic_sub_fetch(&g_broadcast_count, 1, __ATOMIC_SEQ_CST);
        return 0;
    }

private:
    tovu::object_counter<&g_broadcast_state_count> m_counted;
    std::string m_group;
};

// Passes a watcher's calls on with a reference held for each call.
class state_ifc_impl : public plugin_abi::counted<plugin_abi::state_ifc> {
public:
    explicit state_ifc_impl(std::string path)
        : m_path(std::move(path)), m_config(configuration_simple(m_path)) {
        g_log.fmt_verbose("create %1%", m_path);
    }
    ~state_ifc_impl() override {
        g_log.fmt_verbose("delete %1%", m_path);
        try {
            registry::get().clear(m_exact, m_prefix);
        } catch (...) {
            tovu::drop_dead();
        }
        g_log.fmt_verbose("cleared");
    }

    int32_t version() override { return 6; }

    plugin_abi::state_ifc* sub(xapi_in<std::string> name) override {
        try {
            return new state_ifc_impl(vorqjson::prefix_path(m_path, name.str()));
        } catch (...) {
            return nullptr;
        }
    }
    plugin_abi::state_ifc* clone() override {
        try {
            return new state_ifc_impl(m_path);
        } catch (...) {
            return nullptr;
        }
    }

    int32_t set(xapi_in<std::string> name, xapi_in<vorqjson::element> value, bool) override {
        try {
            vorqjson::element e;
            if (!value.is_null())
                value.make(e);
            m_config->set_element(name.str(), e);
            return 0;
        } catch (...) {
            return 1;
        }
    }
    int32_t get(xapi_in<std::string> name, xapi_out<vorqjson::element> out) override {
        try {
            vorqjson::element e;
            if (!m_config->get_element(name.str(), e))
                return 1;
            out.set(e);
            return 0;
        } catch (...) {
            return 1;
        }
    }
    uint32_t size(xapi_in<std::string> name) override {
        try {
            return m_config->child_count(name.str());
        } catch (...) {
            return 0;
        }
    }
    int32_t del(xapi_in<std::string> name) override {
        try {
            m_config->erase(name.str());
            return 0;
        } catch (...) {
            return 1;
        }
    }
    int32_t notify_manage(xapi_in<std::string> name, plugin_abi::state_notify_ifc* watcher,
                          bool add, bool flush) override {
        try {
            m_config->notify_manage(name.str(),
                                    tovu_abi::refc_obj<plugin_abi::state_notify_ifc>(watcher), add,
                                    flush);
            return 0;
        } catch (...) {
            return 1;
        }
    }
    int32_t callback_manage_plain(xapi_in<std::string> name, plugin_abi::state_callback_ifc* handler,
                                  bool add) override {
        return callback_manage(name, handler, add, 0);
    }
    void callback_invoke(xapi_in<std::string> name, xapi_in<vorqjson::element> args,
                         xapi_fut<vorqjson::element> result) override {
        invoke(vorqjson::prefix_path(m_path, name.str()), args, result, true);
    }
    int32_t callback_manage(xapi_in<std::string> name, plugin_abi::state_callback_ifc* handler,
                            bool add, int32_t flags) override {
        const tovu::errlog log("state_impl");
        try {
            const std::string n = name.str();
            const std::string path = vorqjson::prefix_path(m_path, n);
            const bool prefix = (flags & 0xff) != 0;
            log.fmt_verbose("handler %1% \"%2%%3%\"", add ? "add" : "del", path,
                            prefix ? "*" : "");
            if (!handler)
                throw tovu::exception("manage");
            registry::get().manage(path, handler_ptr(handler), prefix ? m_prefix : m_exact, add,
                                   path.size() - n.size(), prefix);
            return 0;
        } catch (const tovu::exception& e) {
            log.fmt_verbose("failed: %1%", e.description());
        } catch (...) {
            log.fmt_verbose("failed: NA");
        }
        log.fmt_verbose("failed");
        return 1;
    }

    int32_t settings_init() override {
        try {
            if (!current_settings()) {
                tovu::refc_obj<settings> s(new settings(m_path));
                s->paths_load();
                // Two first calls at once (two streams starting): one wins.
                std::lock_guard<std::mutex> l(m_settings_mutex);
                if (!m_settings)
                    m_settings = s;
            }
        } catch (...) {
            g_log.caught("settings_init");
        }
        return 0;
    }
    int32_t settings_get_string(xapi_in<std::string> name, xapi_out<std::string> value,
                                xapi_in<plugin_abi::settings_origin> wanted,
                                xapi_out<plugin_abi::settings_origin> found) override {
        const tovu::refc_obj<settings> current = current_settings();
        if (!current)
            return 1;
        try {
            std::string text;
            plugin_abi::settings_origin o = wanted.get_();
            if (!current->get(name.str(), text, o))
                return 2;
            value = text;
            found.set_(o);
            return 0;
        } catch (...) {
            return 2;
        }
    }
    int32_t settings_set_string(xapi_in<std::string> name, xapi_in<std::string> value,
                                xapi_in<plugin_abi::settings_origin> origin) override {
        const tovu::refc_obj<settings> current = current_settings();
        if (!current)
            return 1;
        try {
            return current->set(name.str(), value.str(), origin.get_()) ? 0 : 2;
        } catch (...) {
            return 2;
        }
    }
    int32_t settings_get(xapi_in<std::string> name, xapi_out<vorqjson::element> value,
                         xapi_in<plugin_abi::settings_origin> wanted,
                         xapi_out<plugin_abi::settings_origin> found) override {
        const tovu::refc_obj<settings> current = current_settings();
        if (!current)
            return 1;
        try {
            vorqjson::element e;
            plugin_abi::settings_origin o = wanted.get_();
            if (!current->get(name.str(), e, o))
                return 2;
            value.set(e);
            found.set_(o);
            return 0;
        } catch (...) {
            return 2;
        }
    }
    int32_t settings_set(xapi_in<std::string> name, xapi_in<vorqjson::element> value,
                         xapi_in<plugin_abi::settings_origin> origin) override {
        const tovu::refc_obj<settings> current = current_settings();
        if (!current)
            return 1;
        try {
            vorqjson::element e;
            if (!value.is_null())
                value.make(e);
            return current->set(name.str(), e, origin.get_()) ? 0 : 2;
        } catch (...) {
            return 2;
        }
    }
    int32_t settings_erase(xapi_in<std::string> name,
                           xapi_in<plugin_abi::settings_origin> origin) override {
        const tovu::refc_obj<settings> current = current_settings();
        if (!current)
            return 1;
        try {
            return current->erase(name.str(), origin.get_()) ? 0 : 2;
        } catch (...) {
            return 2;
        }
    }
    void callback_invoke_ex(xapi_in<std::string> name, xapi_in<vorqjson::element> args,
                            xapi_fut<vorqjson::element> result, bool fallback) override {
        // The root node's paths are the names themselves, read in place.
        const std::string* own_name = name.local();
        if (m_path.empty() && own_name)
            invoke(*own_name, args, result, fallback);
        else
            invoke(vorqjson::prefix_path(m_path, name.str()), args, result, fallback);
    }
    int32_t broadcast_init(xapi_in<std::string> from, xapi_in<std::string> to) override {
        const tovu::errlog log("state_impl");
        try {
            const std::string f = from.str(), t = to.str();
            log.fmt_verbose("broadcast %1% to %2%", f, t);
            const std::string source = vorqjson::prefix_path(m_path, f);
            const std::string group = vorqjson::prefix_path(t, f);
            if (registry::get().join(source, group, handler_ptr(new broadcast_proxy(group))))
                publish(group, false, true);
            return 0;
        } catch (const tovu::exception& e) {
            log.fmt_verbose("failed: %1%", e.description());
        } catch (...) {
            log.fmt_verbose("failed: NA");
        }
        return 1;
    }

private:
    tovu::refc_obj<settings> current_settings() {
        std::lock_guard<std::mutex> l(m_settings_mutex);
        return m_settings;
    }

    static void invoke(const std::string& path, const xapi_in<vorqjson::element>& args,
                       const xapi_fut<vorqjson::element>& result, bool fallback) {
        handler_ptr handler;
        uint64_t offset = 0;
        if (registry::get().find(path, handler, offset)) {
            // Without a name offset the handler gets the path itself, uncopied.
            const int32_t rc =
                offset ? guarded_call(handler.get(), path.substr(offset), args, result, __LINE__)
                       : guarded_call(handler.get(), path, args, result, __LINE__);
            if (rc == 0)
                return;
        } else if (fallback && g_plugin_abi_impl_missing_handler) {
            g_log.fmt_verbose("missing handler for %1%", path);
            handler_ptr missing(g_plugin_abi_impl_missing_handler);
            if (guarded_call(missing.get(), path, args, result, __LINE__) == 0)
                return;
        }
        g_log.fmt_verbose("no handler for %1%", path);
        fail_future(result, "no handler");
    }

    tovu::object_counter<&g_state_ifc_count> m_counted;
    const std::string m_path;
    configuration_ptr m_config;
    node_handlers m_exact;
    node_handlers m_prefix;
    // Made by the first settings_init, on any thread.
    std::mutex m_settings_mutex;
    tovu::refc_obj<settings> m_settings;
};

}  // namespace

plugin_abi::state_ifc* create_state(const std::string& path) { return new state_ifc_impl(path); }

}  // namespace velmora
