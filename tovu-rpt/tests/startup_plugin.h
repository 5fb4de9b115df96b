// Test tooling: the entry of the test plug-ins and the probes they hand
// their test host. A plug-in is a shared object with its own static copy of
// the framework that exports test_plugin_entry and nothing else; the entry
// starts that copy on the host's runtime API table, as a real plug-in entry
// does, and fills the probes the host uses to see which copy serves what.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tovu-rpt/init.h"
#include "tovu-rpt/refc.h"

extern "C" {

struct test_plugin_probes {
    // Filled by the entry.
    char name[16];
    char error[128];   // the start-up's exception text, when it failed
    char trace[1024];  // the start-up's steps, comma separated

    const bool* (*started_flag)();     // this copy's tovu::init::m_started
    // A second start-up; 1 when it threw, with the text in error.
    int (*start_again)(char* error, size_t size);
    void* (*lock_function)();           // this copy's tovu::tovu_lock
    int* (*thread_error_counter)();     // this copy's tovu::thread_startup_error

    void (*log)(const char* text);      // through a context named after the plug-in
    // A direct line (own copy of the bytes, released through the plug-in).
    void (*log_direct)(const char* text, size_t length, size_t prefix_length);
    int (*direct_released)();
    void (*flush)();                    // errlog::wait_for_flush

    // A buffer body made here: a caller-memory chunk of the plug-in whose
    // free function counts, then the bytes of text in a chunk of its own.
    void* (*make_buffer)(const char* text);
    int (*raw_freed)();
    int (*own_buffer_caches)();         // 1 when this copy's caches were set up

    // An at_time task on the timer thread at the given relative time.
    int64_t (*schedule_at)(int64_t when);
    int (*task_thread)();               // kernel thread id it ran on, 0 before
    int64_t (*task_id_seen)();          // the id as the task saw it when it ran
    int (*own_timer_state)();           // tasks or timer thread of this copy

    int (*random)();
    int64_t (*clock)();
    void (*scheduler_pool_words)(void** function, void** context);
    int (*forbidden_socket)();
    // Sets a final crash function of the plug-in; returns its address.
    void* (*set_crash_function)();
    void (*clear_crash_function)();

    // Registers the object at p in this copy's registry with a deleter that
    // only records, then drops the handle: 1 when the deleter ran.
    int (*registry_probe)(void* p);
};

// 0 when the framework copy started on the table, 1 when not.
typedef int (*test_plugin_entry_fn)(tovu_api_t* table, test_plugin_probes* probes);

}

// Size of the objects handed to registry_probe.
struct test_plugin_object {
    char bytes[64];
};

// A deleter that only records that it ran, for registry probes on either
// side.
class recording_deleter : public tovu::i_deleter {
public:
    explicit recording_deleter(int* ran) : m_ran(ran) {}
    void delete_object() override { *m_ran = 1; }

private:
    int* m_ran;
};
