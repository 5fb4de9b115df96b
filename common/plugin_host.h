// The plug-in host: the process-wide plugin_abi::init_ifc that every plug-in
// library's load_plugin_v4 receives and the built-in modules register
// through (session types, named callbacks, live counters, information
// packets), and the start-up that creates it with the root state and the
// settings store.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/callback_registry.h"
#include "common/plugin_abi.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/vorqjson.h"

namespace velmora {

class plugin_init_impl : public plugin_abi::init_ifc {
public:
    struct registered {
        std::string name;
        plugin_abi::plugin_factory factory;
    };

    plugin_init_impl(void* runtime_api, plugin_abi::state_ifc* root);

    int32_t version() override { return 6; }
    void* runtime_api() override { return m_runtime_api; }
    int32_t reserved_2() override { return 0; }
    int32_t translate(const char* context, const char* text, plugin_abi::translate_result result,
                      void* user) override;
    int32_t reserved_4() override { return 1; }
    plugin_abi::state_ifc* root_state() override { return m_root.bool_test() ? m_root.get() : nullptr; }
    int32_t reserved_6() override { return 1; }
    int32_t translate_args(const char* context, const char* text,
                           xapi_in<std::map<std::string, std::string>> args,
                           plugin_abi::translate_result result, void* user) override;
    int32_t register_plugin(const char* name, plugin_abi::plugin_factory factory,
                            plugin_abi::plugin_info info) override;
    int32_t callback_manage(xapi_in<std::string> name, plugin_abi::callback_ifc* callback,
                            bool add) override;
    int32_t callback_invoke(xapi_in<std::string> name, xapi_in<netbuf> data) override;
    void register_counter(const char* name, int32_t* counter) override;
    tovu_abi::image_frame_ifc* frame_alloc(xapi_in<std::string> path, tovu_abi::Size& size,
                                           tovu_abi::input_event_ifc* input) override;

    // Step 2 of register_plugin alone: schema, "versions.", "features.".
    void register_info(const std::string& name, plugin_abi::plugin_info info);
    // Counter name to current value.
    vorqjson::element counters_snapshot();
    std::vector<registered> registry();

private:
    tovu::rec_mutex m_mutex;
    std::vector<registered> m_registry;
    tovu_abi::refc_obj<plugin_abi::state_ifc> m_root;
    std::map<std::string, int32_t*> m_counters;
    callback_registry m_callbacks;
    void* m_runtime_api;
};

// Once per process, before any session: the root state, the host in
// plugin_abi::g_init_ifc, its counters, the settings store, the built-in
// information packets and "versions.main". Returns the host.
plugin_init_impl* plugin_host_startup(void* runtime_api, bool installed_only);
plugin_init_impl* plugin_host();


// The process translator (context, text) -> translation; the identity until set.
void set_translator(std::function<std::string(const std::string&, const std::string&)> tr);

typedef tovu_abi::image_frame_ifc* (*frame_alloc_fn)(xapi_in<std::string> path,
                                                      tovu_abi::Size& size,
                                                      tovu_abi::input_event_ifc* input);
extern frame_alloc_fn g_plugin_abi_impl_frame_alloc;

// Live counters of the program interfaces and the preparation runs.
extern int32_t g_session_program_ifc_count;
extern int32_t g_socket_trans_ifc_count;
extern int32_t g_plugin_prepare_count;

}  // namespace velmora

namespace plugin {
// Registers the connection options' information packet as "connect".
void connect_settings();
}  // namespace plugin
