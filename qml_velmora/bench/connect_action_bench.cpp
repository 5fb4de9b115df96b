// A page's "new.connect" until its session reads "continue", beside
// vsession's headless join (the same session class, no shell) until the same
// status, each against a fresh headless desk through the same local relay.
// Only the join is timed; the desk's code and both ends are not.
#define VELMORA_TEST_DIR VELMORA_SOURCE_DIR "/qml_velmora/tests"

// Before Qt's headers: one of its members is named as Qt's "emit" macro.
#include "common/headless_session.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "qml_velmora/application.h"
#include "qml_velmora/session_cb.h"
#include "tovu-rpt/net/connection_def.h"
#include "qml_velmora/gui_executor.h"
#include "tovu-rpt/log.h"
#include "qml_velmora/qml_files.h"
#include "tovu-rpt/sysfacts.h"
#include "qml_velmora/startup.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "qml_velmora/translations.h"

namespace {

typedef std::chrono::steady_clock clock_type;

struct bench_env {
    at_test::private_store store;
    at_test::no_system_proxies proxies;
    velmora_test::scoped_env platform{"QT_QPA_PLATFORM", "offscreen"};
    velmora_test::scoped_env quick{"QT_QUICK_BACKEND", "software"};
    velmora_test::temp_dir dir{"connectbench"};
    std::unique_ptr<at_test::relay> relay;
    std::string keys = dir / "keys";

    bench_env() {
        velmora_test::write_file(dir / "relay.json", R"({"users": {"alice": "correct horse"}})");
        relay.reset(new at_test::relay({"--settings", dir / "relay.json"}));
        velmora_test::run("'" + at_test::relay::source("scripts/gen-session-keys") + "' '" + keys + "' >/dev/null");
        tovu::connection_def def(xstd::storage_user);
        def.grid_conf = "bench";
        def.set_grid_setting("Velmora::address", relay->address());
        velmora::startup();
        velmora_qml::set_resource_folder(std::string(VELMORA_TEST_DIR) + "/bundle");
        tovu::instant_app = true;
        static int argc = 1;
        static char name[] = "velmora";
        static char* argv[] = {name, nullptr};
        new QMLApplication(argc, argv);
        init_executor();
        init_translations();
        velmora_qml::startup({"velmora"});
        velmora::session::set_default_key_folder(keys);
    }
};

bench_env& env() {
    static bench_env* e = new bench_env();
    return *e;
}

// Handles GUI-thread work until done() holds, a minute at most.
bool run_until(const std::function<bool()>& done) {
    const auto end = clock_type::now() + std::chrono::seconds(60);
    while (!done() && clock_type::now() < end) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return done();
}

// When a session's status first read a word; set on the session's threads.
struct status_seen {
    std::mutex m;
    std::map<std::string, clock_type::time_point> at;
    void saw(const std::string& word) {
        std::lock_guard<std::mutex> l(m);
        at.emplace(word, clock_type::now());
        // Wakes the GUI thread's wait.
        tovu::pcall_(qt_gui_executor(false), [] { return 0; });
    }
    bool has(const std::string& word) {
        std::lock_guard<std::mutex> l(m);
        return at.count(word) != 0;
    }
    clock_type::time_point when(const std::string& word) {
        std::lock_guard<std::mutex> l(m);
        return at[word];
    }
};

struct headless {
    std::shared_ptr<status_seen> seen = std::make_shared<status_seen>();
    std::shared_ptr<std::string> code = std::make_shared<std::string>();
    tovu::object<velmora::headless_session> session;

    explicit headless(const std::string& join_code) {
        velmora::headless_session::options o;
        o.desk = join_code.empty();
        o.relay = env().relay->address();
        o.code = join_code;
        o.key_folder = env().keys;
        if (o.desk) {
            o.username = "alice";
            o.password = "correct horse";
        }
        std::shared_ptr<status_seen> s = seen;
        std::shared_ptr<std::string> c = code;
        session = velmora::headless_session::create(o, [s, c](const std::string& what, const std::string& value) {
            if (what == "code") {
                {
                    std::lock_guard<std::mutex> l(s->m);
                    *c = value;
                }
                s->saw("code");
            } else if (what == "status") {
                s->saw(value);
            }
        });
        session->begin();
    }
    std::string the_code() {
        std::lock_guard<std::mutex> l(seen->m);
        return *code;
    }
    void end() {
        session->end();
        run_until([&] { return seen->has("disconnected"); });
        session = tovu::object<velmora::headless_session>();
    }
};

// The first time the value at a path of the GUI's tree read a word.
class status_watch : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    status_watch(std::string path, std::shared_ptr<status_seen> seen)
        : m_path(std::move(path)), m_seen(std::move(seen)) {}
    int32_t notify(xapi_in<std::string>) override {
        vorqjson::element e;
        std::string word;
        if (velmora_qml::gui_root_state().state_get(m_path, e) && vorqjson::simplify(&e, word)) m_seen->saw(word);
        return 0;
    }

private:
    std::string m_path;
    std::shared_ptr<status_seen> m_seen;
};

std::map<std::string, std::vector<double>> g_joins;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void record(benchmark::State& state, const char* name, clock_type::time_point start, clock_type::time_point end) {
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    g_joins[name].push_back(seconds * 1e3);
}

// The page's action: the session the shell makes, with its page and the
// start-of-session check, joined by code.
void action_connect(benchmark::State& state) {
    const plugin::state root = velmora_qml::gui_root_state();
    for (auto _ : state) {
        headless desk{std::string()};
        if (!run_until([&] { return desk.seen->has("code"); })) {
            state.SkipWithError("no code");
            break;
        }
        vorqjson::element arg;
        arg.make_object();
        *arg.get("grid_conf").make_string() = "bench";
        *arg.get("code").make_string() = desk.the_code();
        const clock_type::time_point start = clock_type::now();
        std::string node;
        bool answered = false;
        tovu::pcall_(qt_gui_executor(false),
                     [&](tovu::pcatch_t<vorqjson::element>& o) {
                         if (o.is1()) vorqjson::simplify(&o.get1(), node);
                         answered = true;
                     },
                     tovu::pcatch(tovu::executor::immediate, root.state_callback_invoke("new.connect", arg, false)));
        if (!run_until([&] { return answered; }) || node.empty()) {
            state.SkipWithError("connect failed");
            break;
        }
        std::shared_ptr<status_seen> seen = std::make_shared<status_seen>();
        tovu_abi::refc_obj<plugin_abi::state_notify_ifc> watch(new status_watch(node + ".status", seen));
        root.state_notify_manage(node + ".status", watch.get(), true, true);
        if (!run_until([&] { return seen->has("continue"); })) {
            state.SkipWithError("no continue");
            break;
        }
        record(state, "action", start, seen->when("continue"));
        root.state_callback_invoke(node + ".force_stop", vorqjson::element(), false);
        run_until([&] { return seen->has("disconnected"); });
        root.state_notify_manage(node + ".status", watch.get(), false, false);
        desk.end();
        run_until([] { return velmora::sessions_count() == 0; });
    }
}

// vsession's join: the headless session alone.
void reference_connect(benchmark::State& state) {
    for (auto _ : state) {
        headless desk{std::string()};
        if (!run_until([&] { return desk.seen->has("code"); })) {
            state.SkipWithError("no code");
            break;
        }
        const std::string code = desk.the_code();
        const clock_type::time_point start = clock_type::now();
        headless client{code};
        if (!run_until([&] { return client.seen->has("continue"); })) {
            state.SkipWithError("no continue");
            break;
        }
        record(state, "reference", start, client.seen->when("continue"));
        client.end();
        desk.end();
    }
}

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::errlog::enable_errlog_stderr(false);
    env();
    // Ours first: its sessions' nodes are numbered before the headless
    // clients', so no name is used twice.
    benchmark::RegisterBenchmark("action/connect_to_continue", action_connect)
        ->UseManualTime()
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("reference/connect_to_continue", reference_connect)
        ->UseManualTime()
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
    velmora_bench::default_arguments args(argc, argv, {"--benchmark_repetitions=3"});
    velmora_bench::twin_reporter reporter("action", true);
    const int status = velmora_bench::run_benchmarks(args.argc(), args.argv(), &reporter);
    const double ours = median(g_joins["action"]), reference = median(g_joins["reference"]);
    std::printf("\nconnect to continue p50: action %.1f ms, headless join %.1f ms, ratio %.3g (goal 1.2)\n", ours,
                reference, reference > 0 ? ours / reference : 0.0);
    std::fflush(stdout);
    // Sessions, grids and the application stay for the process; its end
    // is the program's.
    env().relay.reset();
    _exit(status);
}
