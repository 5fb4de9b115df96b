#include "tovu-rpt/init.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/crash.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tsource.h"

namespace {

using velmora_test::has_stamp;
using velmora_test::split_lines;

std::vector<std::string>& trace() {
    static std::vector<std::string>* steps = new std::vector<std::string>;
    return *steps;
}

// The steps in their order, each with the effect it leaves that a later
// step can see (null for the steps that prepare nothing visible: empty ones
// and those whose state has no query). The trace checks at every step that
// the effects of all steps before it are there, so a call dropped or moved
// fails even where its label stays in place.
bool signal_is(int signal, void (*handler)(int)) {
    struct sigaction action;
    return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == handler;
}
bool g_tcp_engine_ran = false, g_connection_pools_ran = false;

const struct {
    const char* step;
    bool (*effect)();
} k_steps[] = {
    {"init_unixtime", [] { return tovu::g_has_monotonic; }},
    {"foreign_thread", nullptr},
    {"init_tovulock", [] { return tovu::g_global_mutex != nullptr; }},
    {"netbuf::install", nullptr},
    {"netbuf::init", [] { return netbuf_imp::size_classes[0].cache != nullptr; }},
    {"task_lock", [] { return tovu::task_lock_ready(); }},
    {"init_rand", [] { return tovu::rand_ready(); }},
    {"rwlock_init", nullptr},
    {"init_crypto", nullptr},
    {"init_timer", nullptr},
    {"init_errlog", nullptr},
    {"xfile::init", nullptr},
    {"init_thread", [] { return tovu::thread_startup_error != nullptr; }},
    {"init_util_fs", [] { return tovu::lock_registry_ready(); }},
    {"disable_sigpipe", [] { return signal_is(SIGPIPE, SIG_IGN); }},
    {"disable_sigchild", [] { return !signal_is(SIGCHLD, SIG_IGN) && !signal_is(SIGCHLD, SIG_DFL); }},
    {"ip_address::init", nullptr},
    {"init_storage", [] { return xstd::storage_ready(); }},
    {"enable_errlog_stderr", nullptr},
    {"init_object", [] { return tovu::object_registry_ready(); }},
    {"init_ssl", nullptr},
    {"init_util_sock", nullptr},
    {"netmt_tcpip_init", [] { return g_tcp_engine_ran; }},
    {"init_conn", [] { return g_connection_pools_ran; }},
    {"init_sysmon", nullptr},
    {"init_procmon", nullptr},
    {"init_xml_sax", nullptr},
    {"init_translate", [] { return tovu::translate_rules_ready(); }},
    {"fill_table", nullptr},
};

// The effects of every step before the one named (of all steps for null).
void check_effects_before(const char* step) {
    for (const auto& s : k_steps) {
        if (step && std::strcmp(s.step, step) == 0)
            return;
        if (s.effect && !s.effect())
            ADD_FAILURE() << "at " << (step ? step : "the end") << ": no effect of " << s.step;
    }
    if (step)
        ADD_FAILURE() << "unknown step " << step;
}

void record(const char* step) {
    trace().push_back(step);
    check_effects_before(step);
}

}  // namespace

// The network transports' start-up steps, as a transport library supplies
// them: these definitions replace the framework's empty weak ones.
namespace tovu {
void netmt_tcpip_init() {
    trace().push_back("(tcp engine)");
    g_tcp_engine_ran = true;
}
void init_conn() {
    trace().push_back("(connection pools)");
    g_connection_pools_ran = true;
}
}  // namespace tovu

namespace {

tovu::init& framework() {
    static tovu::init* fw = [] {
        tovu::init::set_startup_trace_for_test(&record);
        tovu::init* f = new tovu::init(nullptr);
        tovu::init::set_startup_trace_for_test(nullptr);
        return f;
    }();
    return *fw;
}

TEST(Startup, RunsItsStepsInTheFixedOrder) {
    framework();
    const std::vector<std::string> expected = {
        "init_unixtime", "foreign_thread", "init_tovulock", "netbuf::install", "netbuf::init",
        "task_lock", "init_rand", "rwlock_init", "init_crypto", "init_timer", "init_errlog",
        "xfile::init", "init_thread", "init_util_fs", "disable_sigpipe", "disable_sigchild",
        "ip_address::init", "init_storage", "enable_errlog_stderr", "init_object", "init_ssl",
        "init_util_sock", "netmt_tcpip_init", "(tcp engine)", "init_conn", "(connection pools)",
        "init_sysmon", "init_procmon", "init_xml_sax", "init_translate", "fill_table"};
    EXPECT_EQ(trace(), expected);
    check_effects_before(nullptr);

    // The application owns the process's signal handling.
    struct sigaction pipe_action, child_action;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &child_action), 0);
    EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
    EXPECT_NE(child_action.sa_handler, SIG_IGN);
    EXPECT_NE(child_action.sa_handler, SIG_DFL);
}

TEST(Startup, SecondStartThrowsAndLeavesTheFirstAlone) {
    tovu::init& fw = framework();
    unsigned char before[sizeof(tovu_api_t)];
    std::memcpy(before, fw.api(), sizeof before);
    void (*lock)() = tovu::tovu_lock;

    for (tovu_api_t* table : {static_cast<tovu_api_t*>(nullptr), fw.api()}) {
        try {
            tovu::init again(table);
            ADD_FAILURE() << "a second start-up went through";
        } catch (const tovu::exception& e) {
            EXPECT_STREQ(e.what(), "tovu-rpt already initialized");
        }
    }
    EXPECT_EQ(std::memcmp(before, fw.api(), sizeof before), 0);
    EXPECT_EQ(tovu::tovu_lock, lock);
    EXPECT_EQ(tovu::x_relative_time, nullptr);
    EXPECT_EQ(tovu::x_schedule_task, nullptr);
}

template <class F>
uint64_t address(F* f) {
    return reinterpret_cast<uint64_t>(reinterpret_cast<void*>(f));
}

TEST(Startup, FillsTheTableByteForByte) {
    tovu::init& fw = framework();
    ASSERT_EQ(static_cast<void*>(fw.api()), static_cast<void*>(&fw));
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(fw.api());
    int32_t version = 0;
    std::memcpy(&version, raw, 4);
    EXPECT_EQ(version, 22);

    using I = tovu::init;
    const uint64_t expected[32] = {
        address(tovu::tovu_lock),
        address(tovu::tovu_unlock),
        address(&I::deprecated_log_line_),
        reinterpret_cast<uint64_t>(&netbuf_impl[0]),
        address(&tovu::relative_time),
        address(&tovu::absolute_time),
        address(&I::schedule_task_),
        address(&tovu::cancel_task),
        address(&I::make_socket_),
        address(&I::make_forbidden_socket_),
        address(&I::remove_forbidden_socket_),
        address(&tovu::drop_dead),
        address(&tovu::rand),
        reinterpret_cast<uint64_t>(tovu::thread_startup_error),
        address(&tovu::enable_debug_dump),
        address(&I::deprecated_find_iso639),
        address(&I::make_socket2_),
        address(&I::make_forbidden_socket2_),
        address(&I::make_socket3_),
        reinterpret_cast<uint64_t>(&tovu::x_final_crash_function_call),
        address(&I::schedule_task_executor_),
        address(&I::schedule_task2_),
        address(&I::schedule_task_executor2_),
        reinterpret_cast<uint64_t>(tovu::x_tztime_2_time_t),
        reinterpret_cast<uint64_t>(tovu::x_time_t_2_tztime),
        address(&tovu::tovu_lock_forbidden),
        address(&tovu::absolute_system_time),
        address(&I::log_line2_),
        0,
        address(&I::scheduler_pool_),
        address(&tovu::errlog::wait_for_flush),
        address(&tovu::errlog::log_line_direct),
    };
    for (int k = 0; k < 32; ++k) {
        uint64_t slot = 0;
        std::memcpy(&slot, raw + 4 + 8 * k, 8);
        EXPECT_EQ(slot, expected[k]) << "slot " << k;
    }
    EXPECT_NE(tovu::thread_startup_error, nullptr);
}

// --- the entries behind the slots ---

struct task_probe {
    int64_t* id_location = nullptr;
    std::atomic<int64_t> id_seen{-1};
    std::atomic<int> released{0};
    std::atomic<int> executed_on{0};  // how many times the executor was used
};

void probe_run(void* p) {
    auto* probe = static_cast<task_probe*>(p);
    probe->id_seen = __atomic_load_n(probe->id_location, __ATOMIC_SEQ_CST);
}
// Woken by each release of a probe.
// Never destroyed: a worker may still notify it while the process ends.
velmora_test::waiter& g_releases = *new velmora_test::waiter;

void probe_release(void* p) {
    ++static_cast<task_probe*>(p)->released;
    g_releases.notify();
}

void probe_executor(void* context, void (*run)(void*), void (*release)(void*), void* data) {
    ++static_cast<task_probe*>(context)->executed_on;
    run(data);
    release(data);
}

bool wait_released(const task_probe& probe) {
    g_releases.wait([&] { return probe.released.load() != 0; });
    return probe.released.load() == 1;
}

TEST(StartupEntries, ScheduleEntriesWriteTheIdBeforeTheTaskRuns) {
    framework();
    {
        task_probe probe;
        int64_t id = 0;
        probe.id_location = &id;
        const int64_t returned = tovu::init::schedule_task2_(&id, tovu::relative_time(),
                                                             tovu::at_time, 1, &probe_run,
                                                             &probe_release, &probe);
        ASSERT_TRUE(wait_released(probe));
        EXPECT_GT(returned, 0);
        EXPECT_EQ(probe.id_seen.load(), returned);
    }
    {
        task_probe probe;
        int64_t id = 0;
        probe.id_location = &id;
        const int64_t returned = tovu::init::schedule_task_executor2_(
            &id, tovu::relative_time(), tovu::at_time, &probe_executor, &probe, &probe_run,
            &probe_release, &probe);
        ASSERT_TRUE(wait_released(probe));
        EXPECT_EQ(probe.id_seen.load(), returned);
        EXPECT_EQ(probe.executed_on.load(), 1);
    }
    {
        // The forms without an out-pointer return the id.
        task_probe probe;
        int64_t unused = 0;
        probe.id_location = &unused;
        const int64_t a = tovu::init::schedule_task_(tovu::relative_time(), tovu::at_time, 0,
                                                     &probe_run, &probe_release, &probe);
        ASSERT_TRUE(wait_released(probe));
        task_probe probe2;
        probe2.id_location = &unused;
        const int64_t b = tovu::init::schedule_task_executor_(tovu::relative_time(), tovu::at_time,
                                                              &probe_executor, &probe2, &probe_run,
                                                              &probe_release, &probe2);
        ASSERT_TRUE(wait_released(probe2));
        EXPECT_GT(a, 0);
        EXPECT_GT(b, a);
    }

    tovu::executor::execute_fn function = nullptr;
    void* context = nullptr;
    tovu::init::scheduler_pool_(&function, &context);
    const tovu::executor pool = tovu::scheduler_pool();
    EXPECT_EQ(function, pool.function);
    EXPECT_EQ(context, pool.context);
}

std::atomic<int> g_sockets_made{0};
std::vector<int> g_closed;

int counting_socket(int family, int type, int protocol) {
    ++g_sockets_made;
    return ::socket(family, type, protocol);
}
int counting_close(int fd) {
    g_closed.push_back(fd);
    return ::close(fd);
}

TEST(StartupEntries, SocketEntriesPassTheirFunctionsToTheRegistry) {
    framework();
    const int reserved = tovu::init::make_forbidden_socket2_(AF_UNIX, SOCK_STREAM, 0,
                                                            &counting_socket);
    ASSERT_GE(reserved, 0);
    ASSERT_EQ(g_sockets_made.load(), 1);
    ::close(reserved);

    // The system hands out the reserved number first; it is put aside and
    // closed through the given close function.
    g_sockets_made = 0;
    g_closed.clear();
    const int fd = tovu::init::make_socket3_(AF_UNIX, SOCK_STREAM, 0, &counting_socket,
                                             &counting_close);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fd, reserved);
    EXPECT_EQ(g_sockets_made.load(), 2);
    EXPECT_EQ(g_closed, std::vector<int>{reserved});
    ::close(fd);

    tovu::init::remove_forbidden_socket_(reserved);
    g_sockets_made = 0;
    const int again = tovu::init::make_socket2_(AF_UNIX, SOCK_STREAM, 0, &counting_socket);
    EXPECT_GE(again, 0);
    EXPECT_EQ(g_sockets_made.load(), 1);
    ::close(again);

    const int plain = tovu::init::make_socket_(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(plain, 0);
    ::close(plain);
    EXPECT_EQ(tovu::init::make_socket_(-1, SOCK_STREAM, 0), -1);
}

TEST(StartupEntries, DeprecatedEntries) {
    framework();
    int result = 7;
    EXPECT_EQ(tovu::init::deprecated_find_iso639("en", nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, &result),
              0);
    EXPECT_EQ(tovu::init::deprecated_find_iso639(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(result, 7);
}

TEST(StartupEntries, LogEntriesWriteUnnamedLines) {
    framework();
    const velmora_test::temp_dir dir("velmora-init");
    const std::string old_log = tovu::errlog::get_log_file();
    tovu::errlog::set_log_file(dir / "trace.out");

    tovu::init::deprecated_log_line_("an old-style line");
    tovu::init::log_line2_("a counted line and what follows", 14);
    tovu::init::deprecated_log_line_(nullptr);
    tovu::errlog::wait_for_flush();
    tovu::errlog::set_log_file(old_log);

    const std::vector<std::string> lines = split_lines(velmora_test::read_file(dir / "trace.out"));
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_TRUE(has_stamp(lines[0]) && has_stamp(lines[1])) << lines[0] << "\n" << lines[1];
    EXPECT_EQ(lines[0].substr(21), "an old-style line");
    EXPECT_EQ(lines[1].substr(21), "a counted line");
}

std::vector<std::string> g_forwarded;
std::vector<const char*> g_released;

void capture_forward(const char* text, size_t length) { g_forwarded.emplace_back(text, length); }
void capture_release(const char* text) { g_released.push_back(text); }

TEST(StartupEntries, CompatDirectLineDropsStampAndEnding) {
    struct {
        const char* line;
        size_t prefix;
        const char* forwarded;
    } const cases[] = {
        {"2001-02-03T04:05:06Z text\n", 20, "text"},
        {"2001-02-03T04:05:06Z two endings\r\n\r\n", 20, "two endings"},
        {"stamp middle\rkept\n", 5, "middle\rkept"},
        // Not longer than the prefix and its blank: nothing is skipped.
        {"abc", 2, "abc"},
        {"ab\n", 2, "ab"},
        {"abcd", 2, "d"},
        {"\n\n", 0, ""},
        {"", 0, ""},
    };
    auto saved = tovu::init::compat_errlog_log_line_direct_;
    tovu::init::compat_errlog_log_line_direct_ = &capture_forward;
    for (const auto& c : cases) {
        g_forwarded.clear();
        g_released.clear();
        tovu::init::compat_errlog_log_line_direct(c.line, strlen(c.line), c.prefix,
                                                  &capture_release);
        EXPECT_EQ(g_forwarded, std::vector<std::string>{c.forwarded}) << c.line;
        EXPECT_EQ(g_released, std::vector<const char*>{c.line}) << c.line;
    }
    tovu::init::compat_errlog_log_line_direct_ = saved;
}

}  // namespace
