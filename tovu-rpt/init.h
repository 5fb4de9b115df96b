// Framework start-up and the runtime API table.
//
// Every deliverable starts its copy of the framework once, on one thread,
// before anything else of it runs: `tovu::init` with no table starts every
// service of its own in a fixed order and then fills the object itself as
// the runtime API table (the application hands its address to plug-ins).
// With a host's table a plug-in first binds its copy to the host's lock,
// buffer table, clocks, timers, scheduler pool, sockets, random numbers,
// crash hooks and log, then runs the same order, so a process has one of
// each. The table is the only binary interface between framework copies:
// a version and 32 packed 8-byte slots, fixed field by field below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/timer.h"

namespace tovu {

// A time-zone conversion; slots 23 and 24 carry the addresses of holders of
// such functions. Nothing in the system stores or calls one.
typedef int64_t (*tztime_fn)(int64_t);
extern __attribute__((visibility("default"))) tztime_fn* x_tztime_2_time_t;
extern __attribute__((visibility("default"))) tztime_fn* x_time_t_2_tztime;

// The network transports' start-up steps, called in their place in the
// order. Here they are weak and empty, so a deliverable without transports
// (a plug-in, the helper) links; the transports' own definitions replace
// them at link time.
void netmt_tcpip_init();
void init_conn();

typedef int (*find_iso639_fn)(const char* text, void (*callback)(), void*, void*, void*, void*,
                              void*, void*, int* result);

}  // namespace tovu

// The runtime API table: packed, native byte order, 260 bytes. The comment
// of each slot names the lowest table version from which a plug-in reads it
// ("-": never read).
struct __attribute__((packed)) tovu_api_t {
    int32_t version;                                                  // the application: 22
    void (*tovu_lock)();                                              // 0
    void (*tovu_unlock)();                                            // 1
    void (*deprecated_log_line)(const char* text);                    // 2  -
    void* const* netbuf_impl;                                         // 3
    int64_t (*relative_time)();                                       // 4
    int64_t (*absolute_time)();                                       // 5
    tovu::schedule_task_fn schedule_task;                             // 6
    tovu::cancel_task_fn cancel_task;                                 // 7
    int (*make_socket)(int family, int type, int protocol);           // 8
    int (*make_forbidden_socket)(int family, int type, int protocol); // 9
    void (*remove_forbidden_socket)(int descriptor);                  // 10
    void (*drop_dead)();                                              // 11
    int (*rand)();                                                    // 12
    int* thread_startup_error;                                        // 13
    void (*enable_debug_dump)();                                      // 14 from 1
    tovu::find_iso639_fn deprecated_find_iso639;                      // 15 -
    int (*make_socket2)(int, int, int, tovu::socket_fn);              // 16 from 4
    int (*make_forbidden_socket2)(int, int, int, tovu::socket_fn);    // 17 from 4
    int (*make_socket3)(int, int, int, tovu::socket_fn, tovu::close_fn);  // 18 from 5
    void (**final_crash_function)();                                  // 19 from 6
    tovu::schedule_task_executor_fn schedule_task_executor;           // 20 from 7
    tovu::schedule_task2_fn schedule_task2;                           // 21 from 8
    tovu::schedule_task_executor2_fn schedule_task_executor2;         // 22 from 8
    tovu::tztime_fn* tztime_2_time_t;                                 // 23 from 9
    tovu::tztime_fn* time_t_2_tztime;                                 // 24 from 9
    void (*tovu_lock_forbidden)(uint64_t thread_id);                  // 25 from 10
    int64_t (*absolute_system_time)();                                // 26 from 15
    void (*log_line2)(const char* text, size_t length);               // 27 from 16
    void* reserved_28;                                                // 28 -, always 0
    tovu::scheduler_pool_fn scheduler_pool;                           // 29 from 20
    void (*errlog_wait_for_flush)();                                  // 30 from 21
    void (*errlog_log_line_direct)(const char* text, size_t length, size_t prefix_length,
                                   tovu::errlog::release_fn release);  // 31 from 22
};

#define TOVU_API_SLOT(field, k) \
    static_assert(offsetof(tovu_api_t, field) == 4 + 8 * (k), #field " is slot " #k)
static_assert(sizeof(tovu_api_t) == 260, "version and 32 slots, packed");
static_assert(offsetof(tovu_api_t, version) == 0, "version first");
TOVU_API_SLOT(tovu_lock, 0);
TOVU_API_SLOT(tovu_unlock, 1);
TOVU_API_SLOT(deprecated_log_line, 2);
TOVU_API_SLOT(netbuf_impl, 3);
TOVU_API_SLOT(relative_time, 4);
TOVU_API_SLOT(absolute_time, 5);
TOVU_API_SLOT(schedule_task, 6);
TOVU_API_SLOT(cancel_task, 7);
TOVU_API_SLOT(make_socket, 8);
TOVU_API_SLOT(make_forbidden_socket, 9);
TOVU_API_SLOT(remove_forbidden_socket, 10);
TOVU_API_SLOT(drop_dead, 11);
TOVU_API_SLOT(rand, 12);
TOVU_API_SLOT(thread_startup_error, 13);
TOVU_API_SLOT(enable_debug_dump, 14);
TOVU_API_SLOT(deprecated_find_iso639, 15);
TOVU_API_SLOT(make_socket2, 16);
TOVU_API_SLOT(make_forbidden_socket2, 17);
TOVU_API_SLOT(make_socket3, 18);
TOVU_API_SLOT(final_crash_function, 19);
TOVU_API_SLOT(schedule_task_executor, 20);
TOVU_API_SLOT(schedule_task2, 21);
TOVU_API_SLOT(schedule_task_executor2, 22);
TOVU_API_SLOT(tztime_2_time_t, 23);
TOVU_API_SLOT(time_t_2_tztime, 24);
TOVU_API_SLOT(tovu_lock_forbidden, 25);
TOVU_API_SLOT(absolute_system_time, 26);
TOVU_API_SLOT(log_line2, 27);
TOVU_API_SLOT(reserved_28, 28);
TOVU_API_SLOT(scheduler_pool, 29);
TOVU_API_SLOT(errlog_wait_for_flush, 30);
TOVU_API_SLOT(errlog_log_line_direct, 31);
#undef TOVU_API_SLOT

namespace tovu {

class init {
public:
    // Runs the start-up (see init.cpp for the order), with the host's table
    // or without one (null). Throws tovu::exception: "tovu-rpt already
    // initialized" for a second start-up of this deliverable, "tovu-rpt api
    // missing" for a host table older than version 16, or whatever a step
    // throws. Never destroyed: services and the table live to the end.
    explicit init(tovu_api_t* host);
    init(const init&) = delete;
    init& operator=(const init&) = delete;

    // Installs the platform's keychain behind the configuration store's
    // secrets (config_store.h); the start-up does this with the store. Each
    // operation goes to the desktop keyring (the Secret Service), or to the
    // plaintext folder when the user's setting keychain_setting (location
    // 1) holds "plaintext"; a keyring that is locked or missing is the
    // operation's error, never a reason to use the folder. Before its first
    // keyring operation a process moves the plaintext folder's items into
    // the keyring (an item that fails stays, and the log says so).
    static void install_keychain();
    static const char* const keychain_setting;
    // The plaintext folder whatever the setting says: for test programs,
    // whose sandboxes (HOME) each keep their own.
    static void install_plaintext_keychain();

    // The object as the table a host lends its plug-ins (filled only by a
    // start-up without a table).
    tovu_api_t* api() noexcept { return &m_api; }

    // Set by the first start-up of this deliverable, also one that failed.
    static __attribute__((visibility("default"))) bool m_started;

    // Entries that exist to be put in the table: plain C arguments in,
    // framework operation out; no exception leaves them.
    static void deprecated_log_line_(const char* text);
    static void log_line2_(const char* text, size_t length);
    // Return the task id, or 0 when the task could not be scheduled (its
    // release function has then been called).
    static int64_t schedule_task_(int64_t time, int kind, int on_pool, void (*run)(void*),
                                  void (*release)(void*), void* data);
    static int64_t schedule_task2_(int64_t* id, int64_t time, int kind, int on_pool,
                                   void (*run)(void*), void (*release)(void*), void* data);
    static int64_t schedule_task_executor_(int64_t time, int kind, executor::execute_fn function,
                                           void* context, void (*run)(void*),
                                           void (*release)(void*), void* data);
    static int64_t schedule_task_executor2_(int64_t* id, int64_t time, int kind,
                                            executor::execute_fn function, void* context,
                                            void (*run)(void*), void (*release)(void*),
                                            void* data);
    static void scheduler_pool_(executor::execute_fn* function, void** context);
    static int make_socket_(int family, int type, int protocol);
    static int make_socket2_(int family, int type, int protocol, socket_fn make);
    static int make_socket3_(int family, int type, int protocol, socket_fn make, close_fn close);
    static int make_forbidden_socket_(int family, int type, int protocol);
    static int make_forbidden_socket2_(int family, int type, int protocol, socket_fn make);
    static void remove_forbidden_socket_(int descriptor);
    static int deprecated_find_iso639(const char* text, void (*callback)(), void*, void*, void*,
                                      void*, void*, void*, int* result);

    // A plug-in's log filter: hands the line to the host (log_filter_, slot
    // 27) and drops it here.
    static int log_filter(const char* text, size_t length);
    static void (*log_filter_)(const char* text, size_t length);
    // A plug-in's direct-line entry on a host of version 16 to 21: the line
    // without its time stamp and ending goes to the host as an ordinary line
    // (compat_errlog_log_line_direct_, slot 27), then release gets the text.
    static void compat_errlog_log_line_direct(const char* text, size_t length,
                                              size_t prefix_length, errlog::release_fn release);
    static void (*compat_errlog_log_line_direct_)(const char* text, size_t length);

    // Test tooling: called with each step's name just before it runs.
    typedef void (*trace_fn)(const char* step);
    static void set_startup_trace_for_test(trace_fn trace);

private:
    void bind_host(const tovu_api_t& host);
    void fill_table();

    tovu_api_t m_api;
};

static_assert(sizeof(init) == sizeof(tovu_api_t), "the start-up object is the table");

}  // namespace tovu
