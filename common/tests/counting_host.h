// A host that counts what a plug-in's entry asks of it beyond the runtime
// table, for entries that must refuse a table before registering anything.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/plugin_abi.h"
#include "tovu-rpt/init.h"

namespace velmora_test {

struct counting_host : plugin_abi::init_ifc {
    tovu_api_t* table = nullptr;
    int calls = 0;
    int32_t version() override { return 6; }
    void* runtime_api() override { return table; }
    int32_t reserved_2() override { return 0; }
    int32_t translate(const char*, const char*, plugin_abi::translate_result, void*) override { return 1; }
    int32_t reserved_4() override { return 1; }
    plugin_abi::state_ifc* root_state() override {
        ++calls;
        return nullptr;
    }
    int32_t reserved_6() override { return 1; }
    int32_t translate_args(const char*, const char*, xapi_in<std::map<std::string, std::string>>,
                           plugin_abi::translate_result, void*) override {
        return 1;
    }
    int32_t register_plugin(const char*, plugin_abi::plugin_factory, plugin_abi::plugin_info) override {
        ++calls;
        return 0;
    }
    int32_t callback_manage(xapi_in<std::string>, plugin_abi::callback_ifc*, bool) override {
        ++calls;
        return 0;
    }
    int32_t callback_invoke(xapi_in<std::string>, xapi_in<netbuf>) override { return 1; }
    void register_counter(const char*, int32_t*) override { ++calls; }
    tovu_abi::image_frame_ifc* frame_alloc(xapi_in<std::string>, tovu_abi::Size&, tovu_abi::input_event_ifc*) override {
        return nullptr;
    }
};

// Runs the entry of a fresh copy of library (at copy, whose framework is
// still unbound) on a copy of table claiming version; -1 when the copy does
// not load. The copy is never closed: its entry ran.
inline int run_entry_on_table(const std::string& library, const std::filesystem::path& copy,
                              const tovu_api_t* table, int version, counting_host& host) {
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(library, copy);
    void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = lib ? reinterpret_cast<int (*)(plugin_abi::init_ifc*)>(dlsym(lib, "load_plugin_v4")) : nullptr;
    if (!entry)
        return -1;
    static tovu_api_t old;
    std::memcpy(&old, table, sizeof old);
    old.version = version;
    host.table = &old;
    return entry(&host);
}

}  // namespace velmora_test
