// A private HOME and system root for the configuration store, and the log
// captured, for the session-core tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovu-rpt/config_store.h"
#include "common/configuration.h"
#include "tovu-rpt/log.h"
#include "common/plugin_client.h"
#include "tovu-rpt/tests/test_support.h"

namespace velmora_test {

// A state watcher that wakes a waiter at each change it hears.
class change_waiter : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    int32_t notify(xapi_in<std::string>) override {
        changes.notify();
        return 0;
    }
    velmora_test::waiter changes;
};

// Waits until pred holds, asking again at each change any of configs
// reports under path (a watcher on "a" hears "a.b").
inline bool wait_config(const std::vector<velmora::configuration_ptr>& configs, const std::string& path,
                        const std::function<bool()>& pred, int ms = 60000) {
    change_waiter* raw = new change_waiter();
    const tovu_abi::refc_obj<plugin_abi::state_notify_ifc> w(raw);
    for (const auto& c : configs) c->notify_manage(path, w, true, false);
    const bool held = raw->changes.wait(pred, ms);
    for (const auto& c : configs) c->notify_manage(path, w, false, false);
    return held;
}

// Waits until the text at path of a state tree node is value, asking again
// at each write the tree reports there.
inline bool wait_state(const plugin::state& node, const std::string& path, const std::string& value,
                       int ms = 60000) {
    change_waiter* raw = new change_waiter();
    const tovu_abi::refc_obj<plugin_abi::state_notify_ifc> w(raw);
    node.state_notify_add(path, raw, false);
    const bool held = raw->changes.wait(
        [&] {
            std::string now;
            return node.state_get(path, now) && now == value;
        },
        ms);
    node.state_notify_del(path, raw);
    return held;
}

// Waits until the value at path is value.
inline bool wait_config(const velmora::configuration_ptr& config, const std::string& path, const std::string& value,
                        int ms = 60000) {
    return wait_config({config}, path, [&] { return config->get(path) == value; }, ms);
}

class session_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "root/etc");
        xstd::init_storage();
        log.reset(new log_capture());
    }
    void TearDown() override { log.reset(); }

    // The lines captured since the last take.
    std::vector<std::string> take_log() { return log->take(); }
    // Whether any captured line contains text.
    bool logged(const std::string& text) { return log->has(text); }
    std::vector<std::string> take_log_keep() { return log->lines(); }

    std::unique_ptr<log_capture> log;

    temp_dir dir;
    scoped_env home{"HOME", dir.path().c_str()};
    scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
};

}  // namespace velmora_test
