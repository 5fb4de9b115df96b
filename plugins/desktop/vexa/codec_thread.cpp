#include "plugins/desktop/vexa/codec_thread.h"

#include <cstdlib>
#include <mutex>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/sysfacts.h"

namespace vexa {

uint32_t g_debug_mask = 0;

namespace {

struct area_name {
    uint32_t bit;
    const char* name;
};
const area_name areas[] = {
    {debug_encoder, "encoder"},
    {debug_encoder_user_active, "encoder_user_active"},
    {debug_decoder, "decoder"},
    {debug_decoder_cursor, "decoder_cursor"},
    {debug_decoder_in_mouse, "decoder_in_mouse"},
    {debug_decoder_in_kbd, "decoder_in_kbd"},
    {debug_encoder_out_kbd, "encoder_out_kbd"},
    {debug_vexa_cb, "vexa_cb"},
    {debug_win8, "win8"},
    {debug_winxp, "winXP"},
    {debug_osx, "osx"},
    {debug_lnx, "lnx"},
    {debug_clipboard, "clipboard"},
    {debug_proxy, "proxy"},
    {debug_encoder_raw_kbd, "encoder_raw_kbd"},
};

const char* const driver_names[8] = {"auto", "poll", "hook", "driver", "injection", "duplication", "stream", "snapshot"};

const tovu::fmt_dbg executor_log("vexa_executor");

// Executors live until the process ends; kept here so that they stay
// reachable.
std::mutex g_executors_mutex;
std::vector<thread_executor*>* g_executors = nullptr;

}  // namespace

void vexa_log_set(const char* value) {
    static const tovu::fmt_dbg log("vexa_log");
    uint32_t mask = 0;
    if (value && *value)
        mask = uint32_t(strtoul(value, nullptr, 10));
    g_debug_mask = mask;
    log.fmt_verbose("log: %1%", mask);
    for (const area_name& a : areas)
        if (mask & a.bit)
            log.fmt_verbose("%1%", a.name);
}

void vexa_log_init() {
    static std::once_flag once;
    std::call_once(once, [] { vexa_log_set(getenv("VORQ_VEXA_DEBUG")); });
}

thread_executor::thread_executor() : tovu::thread(false, "", 0), m_sem(1, 1) {}

void thread_executor::execute(const tovu::runnable& r) {
    {
        tovu::rec_lock lock(m_mutex);
        if (m_running) {
            m_queue.push_back(r);
            if (m_waiter) {
                m_waiter->post();
                m_waiter = nullptr;
            }
            return;
        }
    }
    executor_log.fmt_verbose("not running any more");
    tovu::release_runnable(r);
    throw tovu::exception::function("execute");
}

void thread_executor::stop() {
    tovu::rec_lock lock(m_mutex);
    m_running = 0;
    if (m_waiter) {
        m_waiter->post();
        m_waiter = nullptr;
    }
}

void thread_executor::run() {
    bool idle = false;
    for (;;) {
        if (idle)
            m_sem.wait();
        std::vector<tovu::runnable> work;
        {
            tovu::rec_lock lock(m_mutex);
            work.swap(m_queue);
            if (work.empty()) {
                if (!m_running) {
                    executor_log.fmt_verbose("exiting");
                    return;
                }
                m_waiter = &m_sem;
                idle = true;
                continue;
            }
        }
        idle = false;
        for (const tovu::runnable& r : work) {
            try {
                if (r.run)
                    r.run(r.data);
            } catch (const tovu::exception& e) {
                executor_log.fmt_verbose("exc: %1%", e.description());
            } catch (...) {
                executor_log.fmt_verbose("exc: na");
            }
            tovu::release_runnable(r);
        }
    }
}

tovu::executor create_codec_executor() {
    auto* e = new thread_executor;
    {
        std::lock_guard<std::mutex> lock(g_executors_mutex);
        if (!g_executors)
            g_executors = new std::vector<thread_executor*>;
        g_executors->push_back(e);
    }
    e->detach();
    return tovu::executor_f<thread_executor>::make(e);
}

void stop(const tovu::executor& e) {
    if (e.function == &tovu::executor_f<thread_executor>::execute && e.context)
        static_cast<thread_executor*>(e.context)->stop();
}

tovu::executor codec_pool() {
    static tovu::thread_pool* pool = new tovu::thread_pool(tovu::hardware_threads(), 3000);
    return pool->get_executor();
}

std::string desktop_driver_name(uint32_t kind) { return kind < 8 ? driver_names[kind] : ""; }

uint32_t desktop_driver_from_name(const std::string& text) {
    unsigned long n = strtoul(text.c_str(), nullptr, 10);
    if (text == "0" || n != 0)
        return n < 8 ? uint32_t(n) : 0;
    for (uint32_t k = 1; k < 8; ++k)
        if (text == driver_names[k])
            return k;
    return 0;
}

}  // namespace vexa
