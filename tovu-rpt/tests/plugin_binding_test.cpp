// Plug-in binding with real shared objects: a test host program starts its
// framework, fills the runtime API table and loads two test plug-ins, each
// with its own static copy of the framework (see startup.cmake).
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::has_stamp;
using velmora_test::read_file;
using velmora_test::run;
using velmora_test::split_lines;

struct host_run {
    std::map<std::string, std::string> values;
    std::vector<std::string> log;     // the host's trace.out
    std::string errors;               // the host process's standard error
    int status = -1;

    const std::string& operator[](const std::string& key) const {
        static const std::string missing = "<missing>";
        auto it = values.find(key);
        return it == values.end() ? missing : it->second;
    }
};

host_run run_host(const std::string& scenario) {
    const velmora_test::temp_dir dir("velmora-su");
    host_run r;
    const std::string command = std::string("'") + STARTUP_HOST_PATH + "' " + scenario + " '" +
                                dir.path() + "' '" + STARTUP_TP_A_PATH + "' '" +
                                STARTUP_TP_B_PATH + "' 2>'" + dir.path() + "/stderr.txt'";
    for (const std::string& line : split_lines(run(command, &r.status))) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            r.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    r.log = split_lines(read_file(dir.path() + "/trace.out"));
    r.errors = read_file(dir.path() + "/stderr.txt");
    return r;
}

// Log lines that are a time stamp, a blank and exactly text.
int count_stamped(const std::vector<std::string>& log, const std::string& text) {
    int n = 0;
    for (const std::string& line : log) {
        if (has_stamp(line) && line.compare(21, std::string::npos, text) == 0)
            ++n;
    }
    return n;
}

int count_containing(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A plug-in's start-up: the binding, then the common order without the
// signal steps (the host's business) and without its own buffer set-up,
// and it fills no table.
const char* const k_plugin_steps =
    "bind,init_unixtime,foreign_thread,init_tovulock,netbuf::install,task_lock,init_rand,"
    "rwlock_init,init_crypto,init_timer,init_errlog,xfile::init,init_thread,init_util_fs,"
    "ip_address::init,init_storage,enable_errlog_stderr,init_object,init_ssl,init_util_sock,"
    "netmt_tcpip_init,init_conn,init_sysmon,init_procmon,init_xml_sax,init_translate";

TEST(PluginBinding, PluginsExportOnlyTheirEntry) {
    for (const char* path : {STARTUP_TP_A_PATH, STARTUP_TP_B_PATH}) {
        int status = -1;
        const std::string listing =
            run(std::string("nm -D --defined-only '") + path + "'", &status);
        ASSERT_EQ(status, 0) << path;
        std::set<std::string> names;
        for (const std::string& line : split_lines(listing)) {
            std::istringstream fields(line);
            std::string address, kind, name;
            fields >> address >> kind >> name;
            if (!name.empty())
                names.insert(name);
        }
        EXPECT_EQ(names, std::set<std::string>{"test_plugin_entry"}) << listing;
    }
}

TEST(PluginBinding, PluginsRunOnTheHostTableWithStateOfTheirOwn) {
    const host_run r = run_host("bind");
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r["a.rc"], "0") << r["a.error"];
    EXPECT_EQ(r["b.rc"], "0") << r["b.error"];
    EXPECT_EQ(r["a.trace"], k_plugin_steps);
    EXPECT_EQ(r["b.trace"], k_plugin_steps);

    // Loaded with global symbols, each still reached its own entry.
    EXPECT_EQ(r["entries_distinct"], "1");
    // Own start-up state per copy.
    EXPECT_EQ(r["started"], "111");
    EXPECT_EQ(r["started_distinct"], "1");
    EXPECT_EQ(r["a.start_again"], "1");
    EXPECT_EQ(r["a.start_again_error"], "tovu-rpt already initialized");
    EXPECT_EQ(r["registry_separate"], "1");
    EXPECT_EQ(r["host_registry_released"], "1");

    // The host's services.
    EXPECT_EQ(r["lock_is_host"], "1");
    EXPECT_EQ(r["thread_counter_is_host"], "1");
    EXPECT_EQ(r["rand_from_host"], "1");
    EXPECT_EQ(r["c_random_kept"], "1");
    EXPECT_EQ(r["clock_from_host"], "1");
    EXPECT_EQ(r["pool_is_host"], "1");
    EXPECT_EQ(r["socket_registry_host"], "1");
    EXPECT_EQ(r["crash_holder_host"], "1");

    // A plug-in's buffer: host cache memory, freed by the host, plug-in
    // memory inside it given back through the plug-in's free function.
    EXPECT_EQ(r["buffer_text"], "+rawpayload-a");
    EXPECT_EQ(r["buffer_cache_taken"], "1");
    EXPECT_EQ(r["buffer_cache_returned"], "0");
    EXPECT_EQ(r["buffer_raw_freed"], "1");
    EXPECT_EQ(r["own_buffer_caches"], "0");

    // Tasks run on the host's timer thread with ids from the host's counter.
    EXPECT_EQ(r["task_on_host_timer"], "1");
    EXPECT_EQ(r["task_ids"], "1,2,3");
    EXPECT_EQ(r["task_id_seen"], "1");
    EXPECT_EQ(r["own_timer_state"], "0");

    // Each plug-in line once, written and stamped by the host's writer.
    EXPECT_EQ(count_stamped(r.log, "tp_a: hello from tp_a"), 1);
    EXPECT_EQ(count_stamped(r.log, "tp_b: hello from tp_b"), 1);
    EXPECT_EQ(count_stamped(r.log, "host: started"), 1);
    EXPECT_EQ(count_containing(r.errors, "hello from"), 0) << r.errors;
}

TEST(PluginBinding, OlderHostTablesUseTheCompatibilityEntries) {
    const host_run r = run_host("old");
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r["a.rc"], "0") << r["a.error"];
    EXPECT_EQ(r["b.rc"], "0") << r["b.error"];
    EXPECT_EQ(count_stamped(r.log, "tp_a: hello from tp_a"), 1);
    // Direct lines reach the host as ordinary lines: the plug-in's stamp,
    // its blank and the line endings gone, each released once.
    EXPECT_EQ(count_stamped(r.log, "direct from tp_a"), 1);
    EXPECT_EQ(count_stamped(r.log, "direct from tp_b"), 1);
    for (const std::string& line : r.log)
        EXPECT_EQ(line.find("2001-02-03"), std::string::npos) << line;
    EXPECT_EQ(r["a.direct_released"], "1");
    EXPECT_EQ(r["b.direct_released"], "1");
    EXPECT_EQ(r["flushed"], "1");
    // The scheduler pool is the host's from version 20 on.
    EXPECT_EQ(r["a.pool_is_host"], "0");
    EXPECT_EQ(r["b.pool_is_host"], "1");
}

TEST(PluginBinding, TablesBelowVersionSixteenAreRefused) {
    const host_run r = run_host("refuse");
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r["a.rc"], "1");
    EXPECT_EQ(r["a.error"], "tovu-rpt api missing");
    EXPECT_EQ(r["b.rc"], "1");
    EXPECT_EQ(r["b.error"], "tovu-rpt api missing");
    // Version 15 was bound before the refusal; a negative one is not.
    EXPECT_EQ(r["a.trace"], "bind");
    EXPECT_EQ(r["b.trace"], "");
    // Each refusal is logged once by the plug-in's own log (no host log to
    // hand it to), which still echoes to the standard error stream.
    EXPECT_EQ(count_containing(r.errors, "tovu::init: invalid api provided (want=16, got=15)\n"),
              1)
        << r.errors;
    EXPECT_EQ(count_containing(r.errors, "tovu::init: invalid api provided (want=16, got=-1)\n"),
              1)
        << r.errors;
    for (const std::string& line : r.log)
        EXPECT_EQ(line.find("invalid api"), std::string::npos) << line;
}

}  // namespace
