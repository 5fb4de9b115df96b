// The state tree beside direct C++ doing the same work in the same run
// ("ref_" benchmarks): a set heard by 1,000 watchers, and a handler call
// through the plug-in ABI (views, counted interfaces, futures) and back.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/configuration.h"
#include "common/plugin_client.h"
#include "common/plugin_host.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"

namespace {

using vorqjson::element;

void start() {
    static bool started = [] {
        static tovu::init framework(nullptr);
        tovu::errlog::set_log_sink([](const char*, size_t) {});
        velmora::plugin_host_startup(framework.api(), false);
        return true;
    }();
    (void)started;
}

class counting_watcher : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    int32_t notify(xapi_in<std::string> path) override {
        m_bytes += path.size_();
        return 0;
    }
    size_t m_bytes = 0;
};

void BM_state_set_seen_by_1000_watchers(benchmark::State& state) {
    start();
    velmora::configuration_ptr view = velmora::configuration_simple("bench");
    std::vector<tovu_abi::refc_obj<plugin_abi::state_notify_ifc>> watchers;
    for (int i = 0; i < 1000; ++i) {
        watchers.emplace_back(new counting_watcher());
        view->notify_manage("value", watchers.back(), true, false);
    }
    plugin::state node(plugin::get_root_state()->sub(xapi_in<std::string>(std::string("bench"))));
    long long n = 0;
    for (auto _ : state)
        node.state_set("value", ++n);
    for (auto& w : watchers)
        view->notify_manage("value", w, false, false);
}
BENCHMARK(BM_state_set_seen_by_1000_watchers);

// The same work in plain C++: store the value under a lock, then tell 1,000
// listeners the changed path through a virtual call.
class ref_listener {
public:
    virtual ~ref_listener() = default;
    virtual void changed(const std::string& path) { m_bytes += path.size(); }
    size_t m_bytes = 0;
};

void ref_direct_set_seen_by_1000_listeners(benchmark::State& state) {
    std::mutex mutex;
    std::map<std::string, element> values;
    std::vector<std::unique_ptr<ref_listener>> listeners;
    for (int i = 0; i < 1000; ++i)
        listeners.emplace_back(new ref_listener());
    long long n = 0;
    const std::string path = "";
    for (auto _ : state) {
        std::lock_guard<std::mutex> l(mutex);
        *values["bench.value"].make_number() = ++n;
        for (auto& listener : listeners)
            listener->changed(path);
    }
}
BENCHMARK(ref_direct_set_seen_by_1000_listeners);

class echo_handler : public plugin::state_callback_proxy {
public:
    element handle_callback_(const std::string&, const element& args) override { return args; }
};

void BM_handler_call_through_the_abi(benchmark::State& state) {
    start();
    tovu::refc_obj<echo_handler> h(new echo_handler());
    h->state_init(plugin::get_root_state());
    h->state_callback_add("bench.echo");
    plugin::state root(plugin::get_root_state());
    const element args = vorqjson::elementencode("ping").value;
    for (auto _ : state) {
        tovu::fut<element> f = root.state_callback_invoke("bench.echo", args, false);
        benchmark::DoNotOptimize(f.get());
    }
    h->state_callback_clear();
}
BENCHMARK(BM_handler_call_through_the_abi);

class ref_handler {
public:
    virtual ~ref_handler() = default;
    virtual element handle(const std::string&, const element& args) { return args; }
};

void ref_handler_call_direct(benchmark::State& state) {
    std::unique_ptr<ref_handler> h(new ref_handler());
    std::map<std::string, ref_handler*> table{{"bench.echo", h.get()}};
    std::mutex mutex;
    const element args = vorqjson::elementencode("ping").value;
    for (auto _ : state) {
        ref_handler* target;
        {
            std::lock_guard<std::mutex> l(mutex);
            target = table.find("bench.echo")->second;
        }
        benchmark::DoNotOptimize(target->handle("bench.echo", args));
    }
}
BENCHMARK(ref_handler_call_direct);

}  // namespace

BENCHMARK_MAIN();
