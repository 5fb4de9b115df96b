// A test plug-in (built twice, as two shared objects with a framework copy
// each). See startup_plugin.h.
#include "tovu-rpt/tests/startup_plugin.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/crash.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"

#ifndef TEST_PLUGIN_NAME
#error "TEST_PLUGIN_NAME names the plug-in"
#endif

namespace {

// Only trace_step reads this. The entry sets it before it installs the trace hook, and it points
// into the host's own object.
test_plugin_probes* g_probes = nullptr;
tovu::init* g_framework = nullptr;  // lives as long as the process

// Cuts text that does not fit and always terminates it: name[16] holds at most 15 characters. The
// "%s" keeps percent signs in an exception text from being read as formats.
void copy_text(char* out, size_t size, const std::string& text) {
    snprintf(out, size, "%s", text.c_str());
}

// Appends one step to the trace, with a comma before all but the first, so "x" then "y" gives
// "x,y". The trace must start out zeroed, since strlen finds the end. Once it is full, used is
// 1023 and snprintf has room for the terminator alone, so later steps are dropped.
void trace_step(const char* step) {
    char* t = g_probes->trace;
    const size_t used = strlen(t);
    snprintf(t + used, sizeof g_probes->trace - used, "%s%s", used ? "," : "", step);
}

// Gives the address rather than the value, so that the host can tell the copies' flags apart as
// well as read them.
const bool* started_flag() { return &tovu::init::m_started; }

// Returns 0, leaving error untouched, if the second start-up is accepted; that object is then
// never deleted.
int start_again(char* error, size_t size) {
    try {
        static_cast<void>(new tovu::init(nullptr));
    } catch (const tovu::exception& e) {
        copy_text(error, size, e.what());
        return 1;
    }
    return 0;
}

void* lock_function() { return reinterpret_cast<void*>(tovu::tovu_lock); }
int* thread_error_counter() { return tovu::thread_startup_error; }

void log_line(const char* text) { tovu::errlog(TEST_PLUGIN_NAME).log(0, text, strlen(text)); }

std::atomic<int> g_direct_released{0};

// Must use delete[], to match the new[] in log_direct.
void release_direct(const char* text) {
    delete[] text;
    ++g_direct_released;
}

// The copy belongs to the log from here on and comes back through release_direct, so the caller
// may drop its text at once. It is not terminated; length alone bounds it.
void log_direct(const char* text, size_t length, size_t prefix_length) {
    char* copy = new char[length];
    memcpy(copy, text, length);
    tovu::errlog::log_line_direct(copy, length, prefix_length, &release_direct);
}

int direct_released() { return g_direct_released.load(); }
void flush() { tovu::errlog::wait_for_flush(); }

std::atomic<int> g_raw_freed{0};
char g_raw_block[] = "+raw";

// Only counts, because the block is a static array and must not be freed.
void raw_free(void*) { ++g_raw_freed; }

void* make_buffer(const char* text) {
    netbuf b;
    // Passes 4 bytes, leaving out the array's terminator.
    b.append_raw(g_raw_block, 4, false, &raw_free, nullptr, false);
    b.append(std::string(text));
    // Gives up the body, so b's destructor does not release it and the caller must adopt it, as
    // the host does with netbuf(body, false).
    return b.detach_ptr();
}

int raw_freed() { return g_raw_freed.load(); }
int own_buffer_caches() { return netbuf_imp::size_classes[0].cache != nullptr ? 1 : 0; }

std::atomic<int> g_task_thread{0};
std::atomic<int64_t> g_task_id_seen{0};
int64_t g_task_id = 0;

void task_run(void*) {
    // The id is stored before the thread number. The host waits for a nonzero task_thread() and
    // then reads task_id_seen(), so the other order could show it a stale 0.
    g_task_id_seen = __atomic_load_n(&g_task_id, __ATOMIC_SEQ_CST);
    g_task_thread = int(gettid());
}
void task_release(void*) {}

int64_t schedule_at(int64_t when) {
    // There is one static slot for the id, so a second call reuses it. The atomic loads are there
    // because the timer thread reads the slot too.
    tovu::schedule_task(&g_task_id, when, tovu::at_time, false,
                        tovu::runnable{&task_run, &task_release, nullptr});
    return __atomic_load_n(&g_task_id, __ATOMIC_SEQ_CST);
}

int task_thread() { return g_task_thread.load(); }
int64_t task_id_seen() { return g_task_id_seen.load(); }
int own_timer_state() {
    // Adds the thread, as 1, to the number of scheduled tasks; 0 means that this copy has neither.
    return (tovu::stask_thread_exists() ? 1 : 0) + int(tovu::scheduled_task_count());
}

int random_value() { return tovu::rand(); }
int64_t clock_value() { return tovu::relative_time(); }

void scheduler_pool_words(void** function, void** context) {
    const tovu::executor pool = tovu::scheduler_pool();
    *function = reinterpret_cast<void*>(pool.function);
    *context = pool.context;
}

int forbidden_socket() { return tovu::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0); }

void crash_function() {}
void* set_crash_function() {
    tovu::set_crash_call(&crash_function);
    return reinterpret_cast<void*>(&crash_function);
}
void clear_crash_function() { tovu::set_crash_call(nullptr); }

int registry_probe(void* p) {
    int ran = 0;
    {
        tovu::object<test_plugin_object> handle(static_cast<test_plugin_object*>(p),
                                                new recording_deleter(&ran));
    }
    // Read after the inner block, because the deleter can run only once the handle is gone.
    return ran;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int test_plugin_entry(tovu_api_t* table,
                                                                        test_plugin_probes* p) {
    g_probes = p;
    // Clears the trace and error before use, and leaves a null pointer for any probe not set
    // below.
    memset(p, 0, sizeof *p);
    copy_text(p->name, sizeof p->name, TEST_PLUGIN_NAME);
    // The probes are filled before the start-up, so the host can still call flush and others after
    // a refused table.
    p->started_flag = &started_flag;
    p->start_again = &start_again;
    p->lock_function = &lock_function;
    p->thread_error_counter = &thread_error_counter;
    p->log = &log_line;
    p->log_direct = &log_direct;
    p->direct_released = &direct_released;
    p->flush = &flush;
    p->make_buffer = &make_buffer;
    p->raw_freed = &raw_freed;
    p->own_buffer_caches = &own_buffer_caches;
    p->schedule_at = &schedule_at;
    p->task_thread = &task_thread;
    p->task_id_seen = &task_id_seen;
    p->own_timer_state = &own_timer_state;
    p->random = &random_value;
    p->clock = &clock_value;
    p->scheduler_pool_words = &scheduler_pool_words;
    p->forbidden_socket = &forbidden_socket;
    p->set_crash_function = &set_crash_function;
    p->clear_crash_function = &clear_crash_function;
    p->registry_probe = &registry_probe;

    // As a plug-in's entry does: start on the host's table, and report a
    // failure by the result, never by an exception.
    tovu::init::set_startup_trace_for_test(&trace_step);
    try {
        g_framework = new tovu::init(table);
    } catch (const tovu::exception& e) {
        // Only a tovu::exception leaves its text; anything else also returns 1 but keeps error
        // empty.
        copy_text(p->error, sizeof p->error, e.what());
        return 1;
    } catch (...) {
        return 1;
    }
    return 0;
}
