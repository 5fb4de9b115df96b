// Client helpers over plugin_abi::state_ifc, compiled into every
// deliverable (the application and each plug-in, with its own framework
// copy): typed access to a state-tree node, handler objects that serve
// invocations on an executor, and live counters published in the tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "common/plugin_abi.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/vorqjson.h"

namespace plugin {

class state_callback_proxy;

// One state-tree node; copies share it. Operations on an empty state throw
// the integer 1; all others report failure as false or an empty result.
class state {
public:
    state() = default;
    explicit state(plugin_abi::state_ifc* node);
    void state_init(plugin_abi::state_ifc* node);
    plugin_abi::state_ifc* node() const { return m_node.get(); }
    bool empty() const { return !m_node; }

    // A new node for the child path, without a reference: wrap it at once.
    plugin_abi::state_ifc* get_state_ifc(const std::string& name) const;

    bool state_set(const std::string& name, const vorqjson::element& value, bool notify = true) const;
    bool state_set(const std::string& name, bool value, bool notify = true) const;
    bool state_set(const std::string& name, int value, bool notify = true) const;
    bool state_set(const std::string& name, long long value, bool notify = true) const;
    bool state_set(const std::string& name, const std::string& value, bool notify = true) const;
    bool state_set(const std::string& name, const char* value, bool notify = true) const;
    bool state_set(const std::string& name, const vorqjson::elementencode& value,
                   bool notify = true) const;

    bool state_get(const std::string& name, vorqjson::element& out) const;
    template <class T>
    bool state_get(const std::string& name, T& out) const {
        vorqjson::element e;
        return state_get(name, e) && vorqjson::simplify(&e, out);
    }
    vorqjson::element state_get_raw(const std::string& name) const;
    uint32_t state_get_size(const std::string& name) const;
    bool state_del(const std::string& name) const;

    bool state_notify_manage(const std::string& name, plugin_abi::state_notify_ifc* watcher,
                             bool add, bool flush) const;
    bool state_notify_add(const std::string& name, plugin_abi::state_notify_ifc* watcher,
                          bool flush) const;
    bool state_notify_del(const std::string& name, plugin_abi::state_notify_ifc* watcher) const;

    bool state_callback_manage(const std::string& name, plugin_abi::state_callback_ifc* handler,
                               bool add) const;
    bool state_callback_add(const std::string& name, plugin_abi::state_callback_ifc* handler) const;
    bool state_callback_del(const std::string& name, plugin_abi::state_callback_ifc* handler) const;
    tovu::fut<vorqjson::element> state_callback_invoke(const std::string& name,
                                                       const vorqjson::element& args,
                                                       bool fallback = true) const;

    void state_settings_init() const;
    // origin: in, the origin asked for (null: -1); out, the one found.
    vorqjson::element state_settings_get(const std::string& name,
                                         plugin_abi::settings_origin* origin) const;
    std::string state_settings_get_str(const std::string& name) const;
    bool state_settings_set(const std::string& name, const vorqjson::element& value,
                            plugin_abi::settings_origin origin) const;
    bool state_settings_erase(const std::string& name, plugin_abi::settings_origin origin) const;

    int32_t broadcast_init(const std::string& from, const std::string& to) const;

private:
    tovu_abi::refc_obj<plugin_abi::state_ifc> m_node;
};

// Base of every handler object: the state tree calls state_callback_f on any
// thread; the handler runs on the proxy's executor (no executor: the
// invoking thread) and answers the caller's future.
class state_callback_proxy : public plugin_abi::state_callback_ifc, public tovu::refc_obj_class {
public:
    explicit state_callback_proxy(const tovu::executor& ex = tovu::executor());
    ~state_callback_proxy() override;

    // Both counts are the one count of the framework part, so framework
    // handles and ABI references keep the object alive together.
    int32_t add_ref() override;
    int32_t release() override;
    int32_t state_callback_f(xapi_in<std::string> name, xapi_in<vorqjson::element> args,
                             xapi_fut<vorqjson::element> result) override;

    virtual vorqjson::element handle_callback_(const std::string& name,
                                               const vorqjson::element& args) = 0;
    // Default: handle_callback_ on the executor.
    virtual tovu::fut<vorqjson::element> handle_callback_ex(const std::string& name,
                                                            const vorqjson::element& args);

    void state_init(plugin_abi::state_ifc* node) { m_state.state_init(node); }
    const state& get_state() const { return m_state; }
    bool state_callback_add(const std::string& path);
    void state_callback_clear();
    // Joins a path this proxy added into the broadcast group "to"; any other
    // path is a programming error that stops the process.
    void state_callback_broadcast(const std::string& path, const std::string& to);

private:
    state m_state;
    tovu::executor m_executor;
    std::vector<std::string> m_paths;
};

// Publishes at a path whether at least one object of a kind is alive: only
// the 0 -> 1 and 1 -> 0 transitions of the shared counter write the tree.
class state_counter {
public:
    explicit state_counter(std::atomic<int32_t>* shared);
    ~state_counter();
    state_counter(const state_counter&) = delete;
    state_counter& operator=(const state_counter&) = delete;

    bool start(plugin_abi::state_ifc* parent, const std::string& path);
    void stop();

private:
    state m_node;
    std::string m_path;
    std::atomic<int32_t>* m_shared;
};

// The root of the state tree of the process (no reference added).
plugin_abi::state_ifc* get_root_state();

// One live object of a kind, for its constructor and destructor: the
// counter a plug-in registers with the host.
class live_count {
public:
    explicit live_count(int32_t* counter) : m_counter(counter) { __atomic_add_fetch(m_counter, 1, __ATOMIC_SEQ_CST); }
    live_count(const live_count& o) : live_count(o.m_counter) {}
    live_count& operator=(const live_count&) { return *this; }
    ~live_count() { __atomic_sub_fetch(m_counter, 1, __ATOMIC_SEQ_CST); }

private:
    int32_t* m_counter;
};

// Base of a plug-in's session object (interface version 2, plug-in version
// 10, nothing to do at start): it holds the program interface until stop,
// behind m_mutex.
class session_base : public plugin_abi::counted<plugin_abi::session_plugin_ifc> {
public:
    explicit session_base(plugin_abi::session_program_ifc* program) : m_program(program) {}
    int32_t version() override { return 2; }
    uint32_t init() override { return 10; }
    void start() override {}
    // Drops the program interface; its last reference goes outside the lock.
    void stop() override;

protected:
    // The program interface, empty once stopped.
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program();

    tovu::rec_mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
};

// The binary form of a plug-in's info record.
std::string info_bytes(const vorqjson::element& tree);

}  // namespace plugin
