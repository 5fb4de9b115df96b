// The codec's threads and its debug log: each encoder runs on a worker
// thread of its own, each decoder on a queued executor over one shared pool,
// and debug lines are switched per area by the bit mask in VORQ_VEXA_DEBUG.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"

namespace vexa {

enum debug_area : uint32_t {
    debug_encoder = 0x1,
    debug_encoder_user_active = 0x2,
    debug_decoder = 0x4,
    debug_decoder_cursor = 0x8,
    debug_decoder_in_mouse = 0x10,
    debug_decoder_in_kbd = 0x20,
    debug_encoder_out_kbd = 0x40,
    debug_vexa_cb = 0x80,
    debug_win8 = 0x100,
    debug_winxp = 0x200,
    debug_osx = 0x400,
    debug_lnx = 0x800,
    debug_clipboard = 0x1000,
    debug_proxy = 0x2000,
    debug_encoder_raw_kbd = 0x2000000,
};

extern uint32_t g_debug_mask;
inline bool debug_on(uint32_t area) { return (g_debug_mask & area) != 0; }

// Once per process: reads VORQ_VEXA_DEBUG and logs the areas switched on.
void vexa_log_init();
// The work of vexa_log_init for a given value (null: unset), every time.
void vexa_log_set(const char* value);

// A worker thread with a queue and its own timers; lives until the process
// ends. Its timers keep an idle poll off the framework's timer thread, which
// ends whenever no task is due and so would start afresh on every poll.
class thread_executor : public tovu::thread {
public:
    thread_executor();
    // Throws "execute" (after releasing r) once stopped.
    void execute(const tovu::runnable& r);
    // Queues r at the point at on relative_time; as execute once stopped.
    // Timed work still waiting when the thread ends is released, not run.
    void execute_at(int64_t at, const tovu::runnable& r);
    // Queued work still runs; later execute calls fail.
    void stop();
    void run() override;

private:
    // Under m_mutex.
    void wake_locked();
    [[noreturn]] void refuse(const tovu::runnable& r);

    tovu::rec_mutex m_mutex;
    std::vector<tovu::runnable> m_queue;
    std::multimap<int64_t, tovu::runnable> m_timed;
    tovu::semaphore m_sem;
    tovu::semaphore* m_waiter = nullptr;
    uint8_t m_running = 1;
};

tovu::executor create_codec_executor();
// Stops an executor made by create_codec_executor.
void stop(const tovu::executor& e);
// Hands r to e's own timers when e was made by create_codec_executor (true);
// false leaves r untouched for the framework's timer.
bool execute_at(const tovu::executor& e, int64_t at, const tovu::runnable& r);
// The process-wide decoder pool: one thread per hardware thread at most,
// idle threads kept 3000 ms.
tovu::executor codec_pool();

// A runnable that calls f on owner, holding a reference to it until run or
// released; a failure is logged, never thrown into the executor.
template <class Owner>
tovu::runnable make_owned_task(Owner* owner, std::function<void(Owner&)> f, const tovu::fmt_dbg& log) {
    struct task {
        tovu::refc_obj<Owner> owner;
        std::function<void(Owner&)> f;
        const tovu::fmt_dbg& log;
    };
    return tovu::runnable{[](void* p) {
                              auto* t = static_cast<task*>(p);
                              try {
                                  t->f(*t->owner.get());
                              } catch (const tovu::exception& e) {
                                  t->log.fmt_verbose("task failed: %1%", e.description());
                              } catch (...) {
                                  t->log.fmt_verbose("task failed");
                              }
                          },
                          [](void* p) { delete static_cast<task*>(p); },
                          new task{tovu::refc_obj<Owner>(owner), std::move(f), log}};
}

// Capture methods a viewer may ask of the sharing side.
std::string desktop_driver_name(uint32_t kind);
uint32_t desktop_driver_from_name(const std::string& text);

}  // namespace vexa
