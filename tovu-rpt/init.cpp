#include "tovu-rpt/init.h"

#include <cerrno>
#include <cstring>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/crash.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/process.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/tsource.h"
#include "tovu-rpt/xml.h"

namespace tovu {

tztime_fn* x_tztime_2_time_t = nullptr;
tztime_fn* x_time_t_2_tztime = nullptr;

// Replaced by the network transports' definitions where they are linked in.
__attribute__((weak)) void netmt_tcpip_init() {}
__attribute__((weak)) void init_conn() {}

bool init::m_started = false;
void (*init::log_filter_)(const char*, size_t) = nullptr;
void (*init::compat_errlog_log_line_direct_)(const char*, size_t) = nullptr;

namespace {

init::trace_fn g_trace = nullptr;

inline void step(const char* name) {
    if (init::trace_fn trace = g_trace)
        trace(name);
}

const int32_t k_version = 22;
const int32_t k_oldest_host = 16;

}  // namespace

void init::set_startup_trace_for_test(trace_fn trace) { g_trace = trace; }

init::init(tovu_api_t* host) {
    std::memset(&m_api, 0, sizeof m_api);
    if (m_started)
        throw exception("tovu-rpt already initialized");
    m_started = true;

    if (host) {
        const int32_t version = host->version;
        if (version >= 0) {
            step("bind");
            bind_host(*host);
        }
        if (version < k_oldest_host) {
            fmt_dbg("tovu::init").fmt_verbose("invalid api provided (want=16, got=%1%)", version);
            throw exception("tovu-rpt api missing");
        }
    }

    // A plug-in shares the C library with its host, whose start-up has
    // loaded the time zone and seeded rand() and random() already: doing it
    // again only delays the plug-in's entry (and reseeds the host's draws).
    step("init_unixtime");
    init_unixtime(!host);
    step("foreign_thread");
    if (!host)
        foreign_thread(true);
    step("init_tovulock");
    init_tovulock();
    step("netbuf::install");
    // A plug-in has installed the host's table already: its own stays unused.
    if (netbuf::install(netbuf_impl)) {
        step("netbuf::init");
        netbuf::init(netbuf::init_args{false, true});
    }
    step("task_lock");
    task_lock();
    step("init_rand");
    // A plug-in draws from the host's generator (x_rand); its own is made
    // on first use, should it ever be asked.
    if (!host)
        init_rand();
    step("rwlock_init");
    rwlock_init();
    step("init_crypto");
    // A plug-in seeds its generator on first use: seeding costs more than
    // the rest of its start-up, and many plug-ins never draw from it.
    if (!host)
        xstd::init_crypto();
    step("init_timer");
    init_timer();
    step("init_errlog");
    init_errlog();
    step("xfile::init");
    xfile::init();
    step("init_thread");
    init_thread(!host);
    step("init_util_fs");
    init_util_fs();
    if (!host) {
        // A plug-in leaves the process's signal handling to its host.
        step("disable_sigpipe");
        disable_sigpipe();
        step("disable_sigchild");
        disable_sigchild();
    }
    step("ip_address::init");
    ip_address::init();
    step("init_storage");
    xstd::init_storage();
    install_keychain();
    step("enable_errlog_stderr");
    errlog::enable_errlog_stderr(false);
    step("init_object");
    init_object();
    step("init_ssl");
    init_ssl(false);
    step("init_util_sock");
    init_util_sock();
    step("netmt_tcpip_init");
    netmt_tcpip_init();
    step("init_conn");
    init_conn();
    step("init_sysmon");
    init_sysmon();
    step("init_procmon");
    init_procmon();
    // Both tables are built on first use; a plug-in that never parses or
    // translates does not pay for them in its entry.
    step("init_xml_sax");
    if (!host)
        init_xml_sax();
    step("init_translate");
    if (!host)
        init_translate();

    if (!host) {
        step("fill_table");
        fill_table();
    }
}

// Slots 0, 1 and 3 to 13 always, the rest from the version that brought
// them, in slot order.
void init::bind_host(const tovu_api_t& host) {
    const int32_t version = host.version;
    netbuf::install(host.netbuf_impl);
    tovu_lock = host.tovu_lock;
    tovu_unlock = host.tovu_unlock;
    x_relative_time = host.relative_time;
    x_absolute_time = host.absolute_time;
    x_schedule_task = host.schedule_task;
    x_cancel_task = host.cancel_task;
    x_make_socket = host.make_socket;
    x_make_forbidden_socket = host.make_forbidden_socket;
    x_remove_forbidden_socket = host.remove_forbidden_socket;
    x_drop_dead = host.drop_dead;
    x_rand = host.rand;
    thread_startup_error = host.thread_startup_error;

    if (version >= 1)
        x_enable_debug_dump = host.enable_debug_dump;
    // The host's crash handler, once installed, covers this copy's threads.
    set_thread_start_hook(&install_crash_stack_if_handled);
    if (version >= 4) {
        x_make_socket2 = host.make_socket2;
        x_make_forbidden_socket2 = host.make_forbidden_socket2;
    }
    if (version >= 5)
        x_make_socket3 = host.make_socket3;
    if (version >= 6)
        x_final_crash_function = host.final_crash_function;
    if (version >= 7)
        x_schedule_task_executor = host.schedule_task_executor;
    if (version >= 8) {
        x_schedule_task2 = host.schedule_task2;
        x_schedule_task_executor2 = host.schedule_task_executor2;
    }
    if (version >= 9) {
        x_tztime_2_time_t = host.tztime_2_time_t;
        x_time_t_2_tztime = host.time_t_2_tztime;
    }
    if (version >= 10)
        x_tovu_lock_forbidden = host.tovu_lock_forbidden;
    if (version >= 15)
        x_absolute_system_time = host.absolute_system_time;
    if (version >= 16) {
        log_filter_ = host.log_line2;
        errlog::set_log_filter(&log_filter);
    }
    if (version >= 20)
        x_scheduler_pool = host.scheduler_pool;
    if (version >= 21)
        x_errlog_wait_for_flush = host.errlog_wait_for_flush;
    if (version >= 22) {
        x_errlog_log_line_direct = host.errlog_log_line_direct;
    } else if (version >= 16) {
        compat_errlog_log_line_direct_ = host.log_line2;
        x_errlog_log_line_direct = &compat_errlog_log_line_direct;
    }
}

void init::fill_table() {
    tovu_api_t& t = m_api;
    t.version = k_version;
    t.tovu_lock = tovu_lock;
    t.tovu_unlock = tovu_unlock;
    t.deprecated_log_line = &deprecated_log_line_;
    t.netbuf_impl = netbuf_impl;
    t.relative_time = &relative_time;
    t.absolute_time = &absolute_time;
    t.schedule_task = &schedule_task_;
    t.cancel_task = &cancel_task;
    t.make_socket = &make_socket_;
    t.make_forbidden_socket = &make_forbidden_socket_;
    t.remove_forbidden_socket = &remove_forbidden_socket_;
    t.drop_dead = &drop_dead;
    t.rand = &tovu::rand;
    t.thread_startup_error = thread_startup_error;
    t.enable_debug_dump = &enable_debug_dump;
    t.deprecated_find_iso639 = &deprecated_find_iso639;
    t.make_socket2 = &make_socket2_;
    t.make_forbidden_socket2 = &make_forbidden_socket2_;
    t.make_socket3 = &make_socket3_;
    t.final_crash_function = &x_final_crash_function_call;
    t.schedule_task_executor = &schedule_task_executor_;
    t.schedule_task2 = &schedule_task2_;
    t.schedule_task_executor2 = &schedule_task_executor2_;
    t.tztime_2_time_t = x_tztime_2_time_t;
    t.time_t_2_tztime = x_time_t_2_tztime;
    t.tovu_lock_forbidden = &tovu_lock_forbidden;
    t.absolute_system_time = &absolute_system_time;
    t.log_line2 = &log_line2_;
    t.reserved_28 = nullptr;
    t.scheduler_pool = &scheduler_pool_;
    t.errlog_wait_for_flush = &errlog::wait_for_flush;
    t.errlog_log_line_direct = &errlog::log_line_direct;
}

// ---- table entries ------------------------------------------------------

void init::deprecated_log_line_(const char* text) {
    if (!text)
        return;
    try {
        errlog(nullptr).log(0, text, std::strlen(text));
    } catch (...) {
        // The log has nowhere to report its own failure.
    }
}

void init::log_line2_(const char* text, size_t length) {
    if (!text)
        return;
    try {
        errlog(nullptr).log(0, text, length);
    } catch (...) {
        // The log has nowhere to report its own failure.
    }
}

int64_t init::schedule_task_(int64_t time, int kind, int on_pool, void (*run)(void*),
                             void (*release)(void*), void* data) {
    int64_t id = 0;
    return schedule_task2_(&id, time, kind, on_pool, run, release, data);
}

int64_t init::schedule_task2_(int64_t* id, int64_t time, int kind, int on_pool,
                              void (*run)(void*), void (*release)(void*), void* data) {
    int64_t local = 0;
    int64_t* out = id ? id : &local;
    try {
        schedule_task(out, time, schedule_task_time(kind), on_pool != 0,
                      runnable{run, release, data});
    } catch (...) {
        return 0;
    }
    return *out;
}

int64_t init::schedule_task_executor_(int64_t time, int kind, executor::execute_fn function,
                                      void* context, void (*run)(void*), void (*release)(void*),
                                      void* data) {
    int64_t id = 0;
    return schedule_task_executor2_(&id, time, kind, function, context, run, release, data);
}

int64_t init::schedule_task_executor2_(int64_t* id, int64_t time, int kind,
                                       executor::execute_fn function, void* context,
                                       void (*run)(void*), void (*release)(void*), void* data) {
    int64_t local = 0;
    int64_t* out = id ? id : &local;
    try {
        schedule_task_executor(out, time, schedule_task_time(kind), executor{function, context},
                               runnable{run, release, data});
    } catch (...) {
        return 0;
    }
    return *out;
}

void init::scheduler_pool_(executor::execute_fn* function, void** context) {
    executor pool;
    try {
        pool = scheduler_pool();
    } catch (...) {
        tovu::errlog("init").caught("scheduler_pool");
    }
    if (function)
        *function = pool.function;
    if (context)
        *context = pool.context;
}

namespace {

template <class F>
int socket_call(F f) {
    try {
        return f();
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace

int init::make_socket_(int family, int type, int protocol) {
    return socket_call([&] { return make_socket(family, type, protocol); });
}

int init::make_socket2_(int family, int type, int protocol, socket_fn make) {
    return socket_call([&] { return make_socket(family, type, protocol, make); });
}

int init::make_socket3_(int family, int type, int protocol, socket_fn make, close_fn close) {
    return socket_call([&] { return make_socket(family, type, protocol, make, close); });
}

int init::make_forbidden_socket_(int family, int type, int protocol) {
    return socket_call([&] { return make_forbidden_socket(family, type, protocol); });
}

int init::make_forbidden_socket2_(int family, int type, int protocol, socket_fn make) {
    return socket_call([&] { return make_forbidden_socket(family, type, protocol, make); });
}

void init::remove_forbidden_socket_(int descriptor) {
    try {
        remove_forbidden_socket(descriptor);
    } catch (...) {
        tovu::errlog("init").caught("remove_forbidden_socket");
    }
}

int init::deprecated_find_iso639(const char*, void (*)(), void*, void*, void*, void*, void*,
                                 void*, int*) {
    return 0;
}

// ---- plug-in side -------------------------------------------------------

int init::log_filter(const char* text, size_t length) {
    if (auto host = log_filter_)
        host(text, length);
    return 0;
}

void init::compat_errlog_log_line_direct(const char* text, size_t length, size_t prefix_length,
                                         errlog::release_fn release) {
    const char* rest = text;
    size_t n = text ? length : 0;
    if (n > prefix_length + 1) {
        rest += prefix_length + 1;
        n -= prefix_length + 1;
    }
    while (n > 0 && (rest[n - 1] == '\n' || rest[n - 1] == '\r'))
        --n;
    if (auto host = compat_errlog_log_line_direct_) {
        try {
            host(rest ? rest : "", n);
        } catch (...) {
            // The log has nowhere to report its own failure.
        }
    }
    if (release)
        release(text);
}

}  // namespace tovu
