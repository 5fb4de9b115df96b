// Test host for the plug-in binding tests: starts its framework without a
// table, sets its log file, loads the test plug-ins by absolute path and
// starts each on a table, then prints what it observed as key=value lines.
//
//   startup_host bind   <folder> <plugin a> <plugin b>   both on the version-22 table
//   startup_host old    <folder> <plugin a> <plugin b>   a on version 16, b on version 20
//   startup_host refuse <folder> <plugin a> <plugin b>   a on version 15, b on version -1
//
// The host's log is <folder>/trace.out. The process ends with _exit, as the
// application ends without running static destructors.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/crash.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/tests/startup_plugin.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/xstd.h"

namespace {

void out(const std::string& key, const std::string& value) {
    printf("%s=%s\n", key.c_str(), value.c_str());
}
void out(const std::string& key, long long value) { out(key, std::to_string(value)); }

[[noreturn]] void fail(const std::string& why) {
    fprintf(stderr, "startup_host: %s\n", why.c_str());
    fflush(stdout);
    _exit(2);
}

// Through the framework's own loader (RTLD_NOW | RTLD_GLOBAL), as plug-ins
// are loaded: both export the same entry name, and with global symbols the
// second must still reach its own. Never unloaded once its entry ran.
test_plugin_entry_fn load(const char* path) {
    xstd::auto_lib* lib = nullptr;
    try {
        lib = new xstd::auto_lib(path);
    } catch (const tovu::exception& e) {
        fail(std::string("auto_lib: ") + e.what());
    }
    void* entry = dlsym(lib->handle(), "test_plugin_entry");
    if (!entry)
        fail(std::string("dlsym: ") + dlerror());
    return reinterpret_cast<test_plugin_entry_fn>(entry);
}

// The entries started, in order.
std::vector<test_plugin_entry_fn> g_entries;

// Blocks of the host's size-class caches handed out and not yet back.
int cache_in_use() {
    int used = 0;
    for (const netbuf_imp::size_class* k = netbuf_imp::size_classes; k->size != 0; ++k) {
        if (!k->cache)
            return -1;
        const int items = k->batch_items ? k->batch_items : 64;
        used += (k->batches_left - k->cache->batches_left()) * items - k->cache->free_blocks();
    }
    return used;
}

std::atomic<int> g_host_task_thread{0};

void host_task_run(void*) { g_host_task_thread = int(gettid()); }
void host_task_release(void*) {}

void start(const char* path, tovu_api_t* table, test_plugin_probes& p, const char* key) {
    const test_plugin_entry_fn entry = load(path);
    g_entries.push_back(entry);
    const int rc = entry(table, &p);
    const std::string k = key;
    out(k + ".rc", rc);
    out(k + ".error", p.error);
    out(k + ".trace", p.trace);
}

void run_bind(tovu::init& fw, const char* path_a, const char* path_b) {
    test_plugin_probes a, b;
    // The C library's generators belong to the process: a plug-in's start-up
    // must leave the host's sequences where they are.
    srand(4242);
    srandom(4242);
    start(path_a, fw.api(), a, "a");
    start(path_b, fw.api(), b, "b");
    const int c_rand = ::rand();
    const long c_random = ::random();
    srand(4242);
    srandom(4242);
    out("c_random_kept", c_rand == ::rand() && c_random == ::random());
    if (!a.started_flag || !b.started_flag)
        fail("no probes");
    out("entries_distinct", g_entries.size() == 2 && g_entries[0] != g_entries[1]);

    // Each copy has its own start-up flag: the host's being set did not stop
    // theirs, and a second start-up in a plug-in fails on its own flag.
    const bool* flags[] = {&tovu::init::m_started, a.started_flag(), b.started_flag()};
    out("started", std::string(*flags[0] ? "1" : "0") + (*flags[1] ? "1" : "0") +
                       (*flags[2] ? "1" : "0"));
    out("started_distinct", flags[0] != flags[1] && flags[0] != flags[2] && flags[1] != flags[2]);
    char error[128] = "";
    out("a.start_again", a.start_again(error, sizeof error));
    out("a.start_again_error", error);

    const void* host_lock = reinterpret_cast<void*>(tovu::tovu_lock);
    out("lock_is_host", a.lock_function() == host_lock && b.lock_function() == host_lock);
    out("thread_counter_is_host", a.thread_error_counter() == tovu::thread_startup_error &&
                                      b.thread_error_counter() == tovu::thread_startup_error);

    a.log("hello from tp_a");
    b.log("hello from tp_b");

    // A buffer made in a plug-in: its chunk comes from the host's caches,
    // and the host's release frees it, including the plug-in's own memory.
    const int used_before = cache_in_use();
    void* body = a.make_buffer("payload-a");
    const int used_made = cache_in_use();
    {
        netbuf adopted(body, false);
        out("buffer_text", adopted.to_string());
    }
    out("buffer_cache_taken", used_made - used_before);
    out("buffer_cache_returned", cache_in_use() - used_before);
    out("buffer_raw_freed", a.raw_freed());
    out("own_buffer_caches", a.own_buffer_caches() + b.own_buffer_caches());

    // Tasks: a periodic host task keeps the host's timer thread alive and
    // names it; the plug-ins' tasks must run there too.
    int64_t host_id = 0;
    tovu::schedule_task(&host_id, 20, tovu::periodic, false,
                        tovu::runnable{&host_task_run, &host_task_release, nullptr});
    if (!velmora_test::eventually([] { return g_host_task_thread.load() != 0; }))
        fail("host task did not run");
    const int64_t now = tovu::relative_time();
    const int64_t id_a = a.schedule_at(now + 10);
    const int64_t id_b = b.schedule_at(now + 10);
    velmora_test::eventually([&] { return a.task_thread() && b.task_thread(); });
    const int host_thread = g_host_task_thread.load();
    out("task_on_host_timer", a.task_thread() == host_thread && b.task_thread() == host_thread);
    out("task_ids", std::to_string(host_id) + "," + std::to_string(id_a) + "," +
                        std::to_string(id_b));
    out("task_id_seen", a.task_id_seen() == id_a && b.task_id_seen() == id_b);
    out("own_timer_state", a.own_timer_state() + b.own_timer_state());
    tovu::cancel_task(host_id);

    // One generator: the plug-ins' draws are the host's next values.
    tovu::seed_rand_for_test(12345);
    const int drawn[3] = {a.random(), b.random(), tovu::rand()};
    tovu::seed_rand_for_test(12345);
    bool same = true;
    for (int v : drawn)
        same = same && v == tovu::rand();
    out("rand_from_host", same);

    // One clock: the host has run for a while, a fresh clock would not have.
    const int64_t before = tovu::relative_time();
    const int64_t seen = a.clock();
    const int64_t after = tovu::relative_time();
    out("clock_from_host", before >= 100 && before <= seen && seen <= after);

    void *pf = nullptr, *pc = nullptr;
    a.scheduler_pool_words(&pf, &pc);
    const tovu::executor pool = tovu::scheduler_pool();
    out("pool_is_host", pf == reinterpret_cast<void*>(pool.function) && pc == pool.context);

    // One socket registry: a number a plug-in reserves stays reserved here.
    const int reserved = a.forbidden_socket();
    close(reserved);
    const int next = tovu::make_socket(AF_UNIX, SOCK_STREAM, 0);
    out("socket_registry_host", reserved >= 0 && next >= 0 && next != reserved);
    close(next);
    tovu::remove_forbidden_socket(reserved);

    const void* crash_fn = a.set_crash_function();
    out("crash_holder_host", reinterpret_cast<void*>(tovu::x_final_crash_function_call) == crash_fn);
    a.clear_crash_function();

    // Separate registries: the host holds a handle on the object, yet each
    // plug-in's registry counts it alone, and the host's deleter stays idle.
    static test_plugin_object shared_object;
    int host_deleter_ran = 0;
    {
        tovu::object<test_plugin_object> held(&shared_object,
                                              new recording_deleter(&host_deleter_ran));
        out("registry_separate",
            a.registry_probe(&shared_object) == 1 && b.registry_probe(&shared_object) == 1 &&
                host_deleter_ran == 0);
    }
    out("host_registry_released", host_deleter_ran);
}

// Version-16 and -20 tables: the slots newer than the version are zero, so
// reading one would be caught.
void run_old(tovu::init& fw, const char* path_a, const char* path_b) {
    tovu_api_t v16 = *fw.api();
    v16.version = 16;
    v16.reserved_28 = nullptr;
    v16.scheduler_pool = nullptr;
    v16.errlog_wait_for_flush = nullptr;
    v16.errlog_log_line_direct = nullptr;
    tovu_api_t v20 = *fw.api();
    v20.version = 20;
    v20.errlog_wait_for_flush = nullptr;
    v20.errlog_log_line_direct = nullptr;

    test_plugin_probes a, b;
    start(path_a, &v16, a, "a");
    start(path_b, &v20, b, "b");
    if (!a.started_flag || !b.started_flag)
        fail("no probes");

    a.log("hello from tp_a");
    const std::string direct_a = "2001-02-03T04:05:06Z direct from tp_a\r\n\n";
    a.log_direct(direct_a.data(), direct_a.size(), 20);
    const std::string direct_b = "2001-02-03T04:05:06Z direct from tp_b\n";
    b.log_direct(direct_b.data(), direct_b.size(), 20);
    out("a.direct_released", a.direct_released());
    out("b.direct_released", b.direct_released());
    // Neither plug-in has a writer of its own, so both return at once.
    a.flush();
    b.flush();
    out("flushed", 1);

    const tovu::executor pool = tovu::scheduler_pool();
    void *pf = nullptr, *pc = nullptr;
    a.scheduler_pool_words(&pf, &pc);
    out("a.pool_is_host", pf == reinterpret_cast<void*>(pool.function) && pc == pool.context);
    b.scheduler_pool_words(&pf, &pc);
    out("b.pool_is_host", pf == reinterpret_cast<void*>(pool.function) && pc == pool.context);
}

void run_refuse(tovu::init& fw, const char* path_a, const char* path_b) {
    tovu_api_t v15 = *fw.api();
    v15.version = 15;
    tovu_api_t negative = *fw.api();
    negative.version = -1;
    test_plugin_probes a, b;
    start(path_a, &v15, a, "a");
    start(path_b, &negative, b, "b");
    if (!a.flush || !b.flush)
        fail("no probes");
    // Their refusals went to their own log writers (standard error).
    a.flush();
    b.flush();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        fail("usage: startup_host bind|old|refuse <folder> <plugin a> <plugin b>");
    const std::string scenario = argv[1];
    tovu::init* fw = new tovu::init(nullptr);
    tovu::errlog::set_log_file(std::string(argv[2]) + "/trace.out");
    tovu::errlog("host").log(0, std::string("started"));
    usleep(100 * 1000);

    if (scenario == "bind")
        run_bind(*fw, argv[3], argv[4]);
    else if (scenario == "old")
        run_old(*fw, argv[3], argv[4]);
    else if (scenario == "refuse")
        run_refuse(*fw, argv[3], argv[4]);
    else
        fail("unknown scenario " + scenario);

    tovu::errlog("host").log(0, std::string("done"));
    tovu::errlog::wait_for_flush();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}
