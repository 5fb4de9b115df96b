#include "plugins/desktop/vexa/codec_thread.h"

#include <cstdlib>
#include <mutex>

#include "tovu-rpt/clocks.h"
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
            wake_locked();
            return;
        }
    }
    refuse(r);
}

void thread_executor::execute_at(int64_t at, const tovu::runnable& r) {
    {
        tovu::rec_lock lock(m_mutex);
        if (m_running) {
            const bool earliest = m_timed.empty() || at < m_timed.begin()->first;
            m_timed.emplace(at, r);
            // A waiting thread sleeps until the earliest time it knew of.
            if (earliest)
                wake_locked();
            return;
        }
    }
    refuse(r);
}

void thread_executor::wake_locked() {
    if (m_waiter) {
        m_waiter->post();
        m_waiter = nullptr;
    }
}

void thread_executor::refuse(const tovu::runnable& r) {
    executor_log.fmt_verbose("not running any more");
    tovu::release_runnable(r);
    throw tovu::exception::function("execute");
}

void thread_executor::stop() {
    tovu::rec_lock lock(m_mutex);
    m_running = 0;
    wake_locked();
}

void thread_executor::run() {
    bool idle = false;
    int64_t wait = -1;
    for (;;) {
        if (idle) {
            if (wait < 0)
                m_sem.wait();
            else
                m_sem.wait_ms(wait);
        }
        std::vector<tovu::runnable> work;
        std::multimap<int64_t, tovu::runnable> left;
        {
            tovu::rec_lock lock(m_mutex);
            const int64_t now = tovu::relative_time();
            while (!m_timed.empty() && m_timed.begin()->first <= now) {
                m_queue.push_back(m_timed.begin()->second);
                m_timed.erase(m_timed.begin());
            }
            work.swap(m_queue);
            if (work.empty()) {
                if (!m_running) {
                    left.swap(m_timed);
                } else {
                    m_waiter = &m_sem;
                    idle = true;
                    wait = m_timed.empty() ? -1 : m_timed.begin()->first - now;
                    continue;
                }
            }
        }
        if (work.empty()) {
            for (auto& t : left)
                tovu::release_runnable(t.second);
            executor_log.fmt_verbose("exiting");
            return;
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

namespace {
thread_executor* codec_thread_of(const tovu::executor& e) {
    if (e.function == &tovu::executor_f<thread_executor>::execute && e.context)
        return static_cast<thread_executor*>(e.context);
    return nullptr;
}
}  // namespace

void stop(const tovu::executor& e) {
    if (thread_executor* t = codec_thread_of(e))
        t->stop();
}

bool execute_at(const tovu::executor& e, int64_t at, const tovu::runnable& r) {
    thread_executor* t = codec_thread_of(e);
    if (!t)
        return false;
    t->execute_at(at, r);
    return true;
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
